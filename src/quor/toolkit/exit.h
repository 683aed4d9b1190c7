// Interpreter exit and quor's threads.
#pragma once

#include "toolkit/py.h"

namespace quor::tk {

// ---- interpreter exit ------------------------------------------------------
// At exit the interpreter ends the daemon threads that wait for the GIL, and
// the unwinding would release quor's references without the GIL. So once exit
// has begun, a thread other than the main one stops for good (holding
// nothing) when it enters or leaves a quor function, and exit waits, a second
// at most, for the threads inside quor functions to get there.

// Blocks this thread for good; with `gil`, gives the GIL up first. Callers
// must not know that it never returns: before a call that does not return,
// ASan unpoisons the stack with a call of its own, and on a thread that the
// interpreter is unwinding at exit that call lands on the poison left by the
// frames unwound (the unwinding starts in the interpreter, which ASan does not
// see) and reports a stack-buffer-overflow that is not there.
QUOR_OPAQUE void hang_thread(bool gil);
void long_call_enter();
void long_call_leave();

// Runs `call`, a package call that may run long with the GIL given up (a
// solve): exit does not wait for it, and a thread that the interpreter ends
// inside it stops here instead of unwinding. `call` must own nothing while
// the package runs (its arguments are made before).
// (No UBSan here: the forced unwinding binds the handler's reference to null.)
template <typename F>
QUOR_NO_SANITIZE_UNDEFINED
auto long_call(F &&call) -> decltype(call()) {
    long_call_enter();
    try {
        auto result = call();
        long_call_leave();
        return result;
    }
#if defined(__GLIBCXX__)
    catch (abi::__forced_unwind &) {
        hang_thread(false);
        throw;  // not reached
    }
#endif
    catch (...) {
        long_call_leave();
        throw;
    }
}

}  // namespace quor::tk
