// The package quor.knapsack: the knapsack facade.
#include "toolkit/module.h"

namespace quor {
namespace {

void init(tk::Module &m) { m.import_from("quor.knapsack.knapsack", {"KnapsackState", "SimpleKnapsack", "SolverType"}); }

}  // namespace
QUOR_MODULE("quor.knapsack", init, {.package = true});
}  // namespace quor
