// The package quor.flow: the maximum-flow and minimum-cost-flow facades.
#include "toolkit/module.h"

namespace quor {
namespace {

void init(tk::Module &m) {
    m.import_from("quor.flow.maxflow", {"MaxFlowStatus", "SimpleMaxFlow"});
    m.import_from("quor.flow.mincost", {"MinCostStatus", "SimpleMinCostFlow"});
}

}  // namespace
QUOR_MODULE("quor.flow", init, {.package = true});
}  // namespace quor
