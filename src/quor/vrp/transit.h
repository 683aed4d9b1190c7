// Transit callbacks of a Vrp over the user's distance data (a dict keyed by
// pairs of user ids, or a callable of two user ids), as native callables that
// OR-tools' routing model calls with two routing indices.
//
// OR-tools swallows what a callback raises and reads any non-integer as 0, so
// a callback never raises: it keeps the first error to surface, cancels the
// search and answers 0 from then on; the Vrp raises the error once OR-tools
// has returned.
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
    py::object routing;               // while OR-tools runs: whom to cancel
    py::object error_type, error_value, error_tb;
    unsigned long calls = 0;

    long long indices() const { return static_cast<long long>(position.size()); }
    bool failed() const { return static_cast<bool>(error_type); }
    // Takes the pending Python error as the first to surface and cancels the search.
    void fail();
    // Forgets an earlier error (a new run begins).
    void reset();
    // Raises the recorded error, if any, and forgets it.
    void raise_if_failed();
};

enum class Data : unsigned char { Dict, DictSubclass, Callable };

// How `data` is read; TypeError naming its type when it is neither a dict nor callable.
Data data_kind(py::handle data);

// The value of `data` for the arc between two routing indices, both in range.
// Returns false with the error to surface pending.
// `plain`, when given, tells whether the value was an exact int or a missing pair.
bool transit_value(Search &s, py::handle data, Data kind, long long from, long long to, long long &out,
                   bool *plain = nullptr);

// A callable of (from_index, to_index) for RegisterTransitCallback.
py::object make_transit(const std::shared_ptr<Search> &search, py::handle data);

// A Vrp's search state, kept in a capsule on the instance.
py::object make_search_capsule(std::shared_ptr<Search> search);
std::shared_ptr<Search> search_of(py::handle capsule);

// Runs `run` (an OR-tools call that may call transit callbacks) with the search
// cancellable, then raises the first error a callback recorded.
template <typename F>
auto with_search(Search &s, py::handle routing, F &&run) {
    s.reset();
    s.routing = tk::borrow(routing.ptr());
    struct Clear {
        Search &s;
        ~Clear() { s.routing = py::object(); }
    } clear{s};
    auto result = run();
    s.routing = py::object();
    s.raise_if_failed();
    return result;
}

}  // namespace quor::vrp
