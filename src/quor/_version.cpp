#include "toolkit/module.h"

namespace quor {
namespace {

void init(tk::Module &m) {
    m.set("__title__", py::str("quor"));
    m.set("__description__", py::str("Python (Mixed-Integer Linear Programming Constraint Programming) Optimization Tools"));
    m.set("__version__", py::str("0.10.2"));
}

}  // namespace
QUOR_MODULE("quor._version", init, {});
}  // namespace quor
