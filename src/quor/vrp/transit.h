// Transit callbacks of a Vrp over the user's distance data (a dict keyed by
// pairs of user ids, or a callable of two user ids), as native callables that
// OR-tools' routing model calls with two routing indices.
//
// OR-tools swallows what a callback raises and reads any non-integer as 0, so
// a callback never raises: it keeps the first error to surface and answers 0
// from then on; a search limit of the Vrp's own stops the search, and the Vrp
// raises the error once OR-tools has returned, after clearing the arc costs
// OR-tools kept from those answers. (The routing model's own cancel flag is
// never cleared, so it would leave the model unable to search again.)
#pragma once

#include "vrp/vrp.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace quor::vrp {

// What a missing pair or a failing callable is worth.
constexpr long long missing_arc = 10000000000LL;

// Shared by a Vrp and all its transit callables.
struct Search {
    std::vector<long long> position;  // routing index -> position
    std::vector<py::object> ids;      // position -> user id
    bool running = false;             // OR-tools is working on the model
    bool closed = false;              // a solve has closed the model: OR-tools ignores most changes since
    py::object error_type, error_value, error_tb;
    unsigned long calls = 0;
    // Soft costs that OR-tools multiplies out itself: a product beyond 64 bits
    // leaves it without a solution.
    struct SoftCost {
        const char *call = nullptr;
        py::object dimension;  // the routing dimension of a soft span bound; null: a same-vehicle group
        long long vehicle = 0;
        py::object bound, cost;
        bool quadratic = false;
        long long group = 0;  // nodes of a same-vehicle group
    };
    std::vector<SoftCost> soft_costs;

    long long indices() const { return static_cast<long long>(position.size()); }
    bool failed() const { return static_cast<bool>(error_type); }
    // Takes the pending Python error as the first to surface; the search stops.
    void fail();
    // Forgets an earlier error (a new run begins).
    void reset();
    // Raises the recorded error, if any, and forgets it unless `keep`.
    void raise_if_failed(bool keep = false);
};

enum class Data : unsigned char { Dict, DictSubclass, Callable };

// How `data` is read; TypeError naming its type when it is neither a dict nor callable.
Data data_kind(py::handle data);

// The value of `data` for the arc between two routing indices, both in range.
// Returns false with the error to surface pending.
// `plain`, when given, tells whether the value was an exact int or a missing pair.
bool transit_value(Search &s, py::handle data, Data kind, long long from, long long to, long long &out,
                   bool *plain = nullptr);

// A callable of (from_index, to_index) for RegisterTransitCallback. For an
// arc cost, `cost_call` names the call that set it: a negative value is refused.
py::object make_transit(const std::shared_ptr<Search> &search, py::handle data, const char *cost_call = nullptr);

// A callable of no arguments for the solver's CustomLimit: true once the
// search has failed.
py::object make_stop(const std::shared_ptr<Search> &search);

// A Vrp's search state, kept in a capsule on the instance.
py::object make_search_capsule(std::shared_ptr<Search> search);
std::shared_ptr<Search> search_of(py::handle capsule);

// Refuses a change of the routing model of `vrp` (a Vrp, or None: nothing is
// checked) named `call`: from the model's own callback while OR-tools works
// on it, and, where `ignored_once_closed`, once a solve has closed the model.
void check_change(py::handle vrp, const char *call, bool ignored_once_closed);

// Replaces the arc costs that the routing model keeps (the last one asked for
// from each index) after a failed run, without calling back.
void forget_arc_costs(py::handle routing);

// Runs `run` (an OR-tools call that may call transit callbacks) with the
// search state fresh, then raises the first error a callback recorded. Called
// from a callback while OR-tools already works on the model, it leaves the
// state to that outer run.
template <typename F>
auto with_search(Search &s, py::handle routing, F &&run) {
    if (s.running) {
        auto result = run();
        s.raise_if_failed(true);
        return result;
    }
    s.reset();
    s.running = true;
    struct Clear {
        Search &s;
        ~Clear() { s.running = false; }
    } clear{s};
    auto result = run();
    s.running = false;
    if (s.failed()) forget_arc_costs(routing);
    s.raise_if_failed();
    return result;
}

}  // namespace quor::vrp
