// The package quor.evo: the evolutionary tool set's public names.
#include "toolkit/module.h"

namespace quor {
namespace {

void init(tk::Module &m) {
    m.import_from("quor.evo.constants", {"AlgoType", "ObjType", "OptimizationStatus", "Vtype", "success"});
    m.import_from("quor.evo.interface_", {"IEvoModel"});
    m.import_from("quor.evo.model", {"Model"});
    m.import_from("quor.evo.problem", {"Problem"});
    m.set_all({"Problem", "Model", "IEvoModel", "AlgoType", "ObjType", "Vtype", "OptimizationStatus", "success"});
}

}  // namespace
QUOR_MODULE("quor.evo", init, {.package = true});
}  // namespace quor
