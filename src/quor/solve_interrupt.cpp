#include "backend_common.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include <semaphore>
#else
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#endif

namespace quor::backend {
// ---- Ctrl-C during a solve ----------------------------------------------------------

namespace {
struct Watcher;
}

struct WatchedSolve {
    PyObject *stop;    // held by the SolveInterrupt
    unsigned seen;     // the SIGINT count at the last call (or at the start)
    Watcher *watcher;  // the one that watches it
    bool calling = false;
};

namespace {

std::atomic<unsigned> sigint_count{0};
PyOS_sighandler_t python_handler = nullptr;  // the handler in place before ours
int solve_depth = 0;                         // nested solves share one installation

void post_sigint();

extern "C" void on_sigint(int signum) {
    sigint_count.fetch_add(1);
    post_sigint();
    if (python_handler) python_handler(signum);
#ifdef _WIN32
    // The C runtime resets the handler on delivery, and Python's puts itself back.
    std::signal(SIGINT, on_sigint);
#endif
}

// threading.main_thread() is this thread (the module is looked up once).
bool on_main_thread() {
    static PyObject *threading = nullptr;
    if (!threading && !(threading = PyImport_ImportModule("threading"))) throw py::error_already_set();
    py::object main = tk::steal(PyObject_CallMethodNoArgs(threading, QUOR_STR("main_thread").ptr()));
    py::object ident = tk::get_attr(main, QUOR_STR("ident"));
    return PyLong_AsUnsignedLong(ident.ptr()) == PyThread_get_thread_ident();
}

// One thread, made at the first solve that has a stop callable and kept for
// the life of the process, calls the stop callables of the solves running on
// the main thread once a SIGINT came (a solve started inside another's
// callback adds its own). It sleeps until the SIGINT handler posts to it
// (a pipe write, which a signal handler may make), so a solve costs it
// nothing. It never holds the lock while it waits for the GIL or calls a
// stop, so the main thread takes the lock holding the GIL.
struct Watcher {
    std::mutex mutex;
    std::condition_variable wake;         // a stop call has ended
    std::vector<WatchedSolve *> watched;  // under mutex
#ifdef _WIN32
    // (the C runtime runs SIGINT handlers on a thread of their own)
    std::counting_semaphore<> came{0};
    void post() { came.release(); }
    void wait_for_sigint() { came.acquire(); }
#else
    int pipe_[2] = {-1, -1};
    Watcher() {
        if (pipe(pipe_) != 0) {
            PyErr_SetFromErrno(PyExc_OSError);
            throw py::error_already_set();
        }
        for (int fd : pipe_) fcntl(fd, F_SETFD, FD_CLOEXEC);
        // a burst of SIGINTs never blocks the handler: a full pipe already wakes the watcher
        fcntl(pipe_[1], F_SETFL, fcntl(pipe_[1], F_GETFL) | O_NONBLOCK);
    }
    void post() {
        char one = 1;
        ssize_t r = write(pipe_[1], &one, 1);
        (void)r;
    }
    void wait_for_sigint() {
        char drained[64];
        while (read(pipe_[0], drained, sizeof drained) < 0 && errno == EINTR) {
        }
    }
#endif

    void run() {
        std::vector<WatchedSolve *> due;
        for (;;) {
            wait_for_sigint();
            std::unique_lock<std::mutex> lock(mutex);
            unsigned now = sigint_count.load();
            due.clear();
            for (WatchedSolve *w : watched)
                if (w->seen != now) {
                    w->calling = true;
                    due.push_back(w);
                }
            if (due.empty()) continue;
            lock.unlock();
            PyGILState_STATE gil = PyGILState_Ensure();
            for (WatchedSolve *w : due) {
                PyObject *r = PyObject_CallNoArgs(w->stop);
                if (r)
                    Py_DECREF(r);
                else
                    PyErr_WriteUnraisable(w->stop);
            }
            lock.lock();
            for (WatchedSolve *w : due) {
                w->calling = false;
                w->seen = now;
            }
            wake.notify_all();
            lock.unlock();
            PyGILState_Release(gil);
        }
    }
};

// Never freed: the thread waits on it until the process ends. A child made by
// fork() has no such thread and makes its own.
std::atomic<Watcher *> watcher{nullptr};

#ifndef _WIN32
void forget_watcher_in_child() { watcher.store(nullptr); }
#endif

Watcher &the_watcher() {
    Watcher *w = watcher.load();
    if (!w) {
#ifndef _WIN32
        static bool registered = (pthread_atfork(nullptr, nullptr, forget_watcher_in_child), true);
        (void)registered;
#endif
        w = new Watcher;
        std::thread([w] { w->run(); }).detach();
        watcher.store(w);
    }
    return *w;
}

void post_sigint() {
    if (Watcher *w = watcher.load()) w->post();
}

std::recursive_timed_mutex cplex_sigint;  // CplexSigintLock's

}  // namespace

CplexSigintLock::CplexSigintLock() {
    std::unique_lock held(cplex_sigint, std::try_to_lock);
    while (!held) {
        Py_BEGIN_ALLOW_THREADS
        (void)held.try_lock_for(std::chrono::milliseconds(50));
        Py_END_ALLOW_THREADS
        if (!held && PyErr_CheckSignals() < 0) throw py::error_already_set();
    }
    held.release();
    before_ = PyOS_getsig(SIGINT);
}

// cplex saves one handler: a call inside another's leaves cplex's own in place after both
CplexSigintLock::~CplexSigintLock() {
    PyOS_setsig(SIGINT, before_);
    cplex_sigint.unlock();
}

SolveInterrupt::SolveInterrupt(py::handle stop) {
    PyOS_sighandler_t current = PyOS_getsig(SIGINT);
    if (solve_depth > 0) {
        installed_ = true;
    } else if (current != SIG_IGN && current != SIG_DFL && current != nullptr && on_main_thread()) {
        python_handler = current;
        PyOS_setsig(SIGINT, on_sigint);
        installed_ = true;
    }
    if (!installed_) return;
    ++solve_depth;
    start_ = sigint_count.load();
    if (stop && !stop.is_none()) {
        Watcher &w = the_watcher();
        auto entry = std::make_unique<WatchedSolve>(WatchedSolve{Py_NewRef(stop.ptr()), start_, &w});
        {
            std::lock_guard<std::mutex> lock(w.mutex);
            w.watched.push_back(entry.get());
        }
        watched_ = entry.release();
        // a SIGINT between the count read above and the entry's place in the list
        if (sigint_count.load() != start_) w.post();
    }
}

void SolveInterrupt::release() {
    if (watched_) {
        Watcher &w = *watched_->watcher;
        std::unique_lock<std::mutex> lock(w.mutex);
        if (watched_->calling) {
            // The watcher calls the stop now, or waits for the GIL to.
            lock.unlock();
            Py_BEGIN_ALLOW_THREADS
            lock.lock();
            w.wake.wait(lock, [this] { return !watched_->calling; });
            lock.unlock();
            Py_END_ALLOW_THREADS
            lock.lock();
        }
        w.watched.erase(std::find(w.watched.begin(), w.watched.end(), watched_));
        lock.unlock();
        Py_DECREF(watched_->stop);
        delete watched_;
        watched_ = nullptr;
    }
    if (installed_) {
        installed_ = false;
        if (--solve_depth == 0) {
            PyOS_setsig(SIGINT, python_handler);
            python_handler = nullptr;
        }
    }
}

SolveInterrupt::~SolveInterrupt() { release(); }

void SolveInterrupt::finish(bool package_stopped) {
    bool came = installed_ && sigint_count.load() != start_;
    release();
    if (package_stopped && !came) PyErr_SetInterruptEx(SIGINT);
    if ((came || package_stopped) && PyErr_CheckSignals() < 0) throw py::error_already_set();
}

}  // namespace quor::backend
