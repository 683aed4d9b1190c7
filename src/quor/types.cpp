// quor.types: the keyed-container interface under its public name.
#include "toolkit/module.h"

namespace quor {
namespace {

void init(tk::Module &m) {
    py::object mod = tk::import("quor.tupledict");
    m.set("TupleDict", mod.attr("ITupledict"));
}

}  // namespace
QUOR_MODULE("quor.types", init, {});
}  // namespace quor
