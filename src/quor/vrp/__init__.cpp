// The package quor.vrp: the public names of its two modules.
#include "toolkit/module.h"

namespace quor {
namespace {

void init(tk::Module &m) {
    for (const char *module : {"quor.vrp.solver", "quor.vrp.params"}) {
        py::object mod = tk::import(module);
        for (py::handle name : tk::get_attr(mod, QUOR_STR("__all__")))
            tk::check(PyDict_SetItem(m.globals().ptr(), name.ptr(), tk::get_attr(mod, name).ptr()));
    }
}

}  // namespace
QUOR_MODULE("quor.vrp", init, {.package = true});
}  // namespace quor
