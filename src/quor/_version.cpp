#include "toolkit/module.h"

// QUOR_VERSION and QUOR_DESCRIPTION come from pyproject.toml through CMakeLists.txt.
#if !defined(QUOR_VERSION) || !defined(QUOR_DESCRIPTION)
#error "QUOR_VERSION and QUOR_DESCRIPTION are defined by the build"
#endif

namespace quor {
namespace {

void init(tk::Module &m) {
    m.set("__title__", py::str("quor"));
    m.set("__description__", py::str(QUOR_DESCRIPTION));
    m.set("__version__", py::str(QUOR_VERSION));
}

}  // namespace
QUOR_MODULE("quor._version", init, {});
}  // namespace quor
