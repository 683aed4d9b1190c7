// quor.vrp.params: the routing enumerations, the search parameters and the
// wrappers of a routing dimension and of a routing variable.
#include "vrp/transit.h"

namespace quor {
namespace {

using vrp::Sizes;

// ---- VrpRoutingSearchParameters -----------------------------------------------

py::object or_parameters(py::handle self) {
    return tk::get_attr(self, QUOR_STR("_VrpRoutingSearchParameters__or_parameters"));
}

py::object params_init(tk::Args &a) {
    py::handle self = a[0];
    // Starts from the library's defaults. Each optional argument is applied only when truthy, so
    // None, and also a time limit of 0, leaves the default in place. Enum members contribute their
    // .value, the number that init copies from routing_enums_pb2.
    py::object p = tk::get_attr(a.global(QUOR_STR("pywrapcp")), QUOR_STR("DefaultRoutingSearchParameters"))();
    tk::set_attr(self, QUOR_STR("_VrpRoutingSearchParameters__or_parameters"), p);
    if (tk::truth(a[1])) tk::set_attr(p, QUOR_STR("first_solution_strategy"), tk::get_attr(a[1], QUOR_STR("value")));
    if (tk::truth(a[2])) tk::set_attr(p, QUOR_STR("local_search_metaheuristic"), tk::get_attr(a[2], QUOR_STR("value")));
    // Goes through the public method, so the time limit gets the same check as a later
    // set_time_limit_seconds call.
    if (tk::truth(a[3])) tk::get_attr(self, QUOR_STR("set_time_limit_seconds"))(a[3]);
    return py::none();
}

py::object set_time_limit_seconds(tk::Args &a) {
    // The check runs before the parameters are touched, so when it raises the previous limit
    // stays.
    vrp::time_limit(a[1], "time_limit_seconds");
    py::object limit = tk::get_attr(or_parameters(a[0]), QUOR_STR("time_limit"));
    // FromSeconds writes into the time_limit message held by the stored parameters. Nothing is
    // returned or kept here.
    tk::get_attr(limit, QUOR_STR("FromSeconds"))(ids::integer(a[1]));
    return py::none();
}

// ---- VrpRoutingDimension ----------------------------------------------------------

py::object dim(py::handle self) { return tk::get_attr(self, QUOR_STR("_VrpRoutingDimension__di")); }

// The dimension of a Vrp, refusing the change `call` that OR-tools ignores
// once the Vrp's first solve has closed the model.
py::object dim_to_change(py::handle self, const char *call) {
    // True marks a change that must come before the Vrp's first solve. VrpVar.set_range passes
    // false for a change that only must not happen during a search.
    vrp::check_change(tk::get_attr(self, QUOR_STR("_VrpRoutingDimension__owner")), call, true);
    return dim(self);
}

// Vehicle count, Size() and index count come from the model the dimension belongs to, so every
// bound check here follows that model.
Sizes dim_sizes(py::handle d) { return vrp::sizes_of(tk::get_attr(d, QUOR_STR("model"))()); }

// A VrpVar around `var` that keeps the wrapper's owner alive.
py::object wrap_var(tk::Args &a, py::handle var) {
    // The owner is copied from the dimension. A variable obtained here is therefore checked
    // against the same Vrp when set_range is called, and stays None for a dimension no Vrp
    // wrapped.
    py::object v = a.global(QUOR_STR("VrpVar"))(var);
    tk::set_attr(v, QUOR_STR("_VrpVar__owner"), tk::get_attr(a[0], QUOR_STR("_VrpRoutingDimension__owner")));
    return v;
}

// A variable getter: `end` is Size() (+ vehicles() where ends have the variable).
template <bool WithEnds>
py::object var_getter(tk::Args &a, py::handle name) {
    py::object d = dim(a[0]);
    Sizes s = dim_sizes(d);
    // Cumul variables exist at every routing index, vehicle ends included, so cumul_var accepts up
    // to indices(). Slack, transit and fixed-transit variables stop at Size(). Example: with
    // Size() 12 and 2 vehicles, cumul index 13 is accepted while slack index 12 is refused.
    py::object i = vrp::routing_index(a[1], WithEnds ? s.indices() : s.size);
    return wrap_var(a, tk::get_attr(d, name)(i));
}

py::object call(py::handle d, py::handle name, std::initializer_list<py::handle> args) {
    // Builds the positional tuple by hand; PyTuple_SET_ITEM steals a reference, hence Py_NewRef on
    // each handle. The call's result is dropped and None returned, which is what every setter here
    // gives back.
    py::tuple t(args.size());
    size_t k = 0;
    for (py::handle h : args) PyTuple_SET_ITEM(t.ptr(), k++, Py_NewRef(h.ptr()));
    tk::steal(PyObject_Call(tk::get_attr(d, name).ptr(), t.ptr(), nullptr));
    return py::none();
}

py::object dim_init(tk::Args &a) {
    // The owner starts as None. The Vrp sets it when it wraps a dimension, which turns on the
    // solve checks and the soft-cost recording.
    tk::set_attr(a[0], QUOR_STR("_VrpRoutingDimension__di"), a[1]);
    tk::set_attr(a[0], QUOR_STR("_VrpRoutingDimension__owner"), py::none());
    return py::none();
}

py::object soft_cumul_bound(tk::Args &a, const char *method, py::handle name) {
    py::object d = dim_to_change(a[0], method);
    // The index may be any routing index, ends included, as for cumul_var. The bound goes through
    // as an integer without a sign check, while the coefficient must be non-negative.
    py::object i = vrp::routing_index(a[1], dim_sizes(d).indices());
    py::object c = vrp::non_negative(a[3], "系数");
    return call(d, name, {i, ids::integer(a[2]), c});
}

// dim.<method>(value[, vehicle]) for `operation`: the value non-negative
// (named `what`), the vehicle one of the dimension's.
tk::Body dim_setter(const char *operation, const char *method, const char *what, bool per_vehicle) {
    // The closure captures the three C strings and the flag by value. The method name becomes a
    // Python string on each call.
    return [=](tk::Args &a) -> py::object {
        py::object d = dim_to_change(a[0], operation);
        py::object value = vrp::non_negative(a[1], what);
        if (!per_vehicle) return call(d, tk::unicode(method), {value});
        // A per-vehicle setter takes the vehicle as its second argument, checked against the
        // dimension's own vehicle count.
        return call(d, tk::unicode(method), {value, vrp::vehicle(a[2], dim_sizes(d).vehicles)});
    };
}

py::object soft_span(tk::Args &a) {
    py::object d = dim_to_change(a[0], "set_soft_span_upper_bound_for_vehicle");
    py::object bound = vrp::non_negative(a[1], "跨度上界");
    py::object cost = vrp::non_negative(a[2], "系数");
    py::object v = vrp::vehicle(a[3], dim_sizes(d).vehicles);
    // OR-tools takes the bound and cost as one BoundCost record, filled field by field.
    py::object bc = tk::get_attr(a.global(QUOR_STR("pywrapcp")), QUOR_STR("BoundCost"))();
    tk::set_attr(bc, QUOR_STR("bound"), bound);
    tk::set_attr(bc, QUOR_STR("cost"), cost);
    const bool quadratic = tk::truth(a[4]);
    call(d, quadratic ? QUOR_STR("SetQuadraticCostSoftSpanUpperBoundForVehicle") : QUOR_STR("SetSoftSpanUpperBoundForVehicle"),
         {bc, v});
    // The soft cost is recorded in the owning Vrp's search state only after the library call
    // returned, only for a dimension a Vrp wrapped, and only when bound and cost are Python ints.
    py::object owner = tk::get_attr(a[0], QUOR_STR("_VrpRoutingDimension__owner"));
    if (!owner.is_none() && PyLong_Check(bound.ptr()) && PyLong_Check(cost.ptr())) {
        vrp::Search::SoftCost c;
        c.call = "set_soft_span_upper_bound_for_vehicle";
        c.dimension = d;
        c.vehicle = ids::to_ll(v);
        c.bound = bound;
        c.cost = cost;
        c.quadratic = quadratic;
        vrp::search_of(tk::get_attr(owner, QUOR_STR("_Vrp__search")))->soft_costs.push_back(std::move(c));
    }
    return py::none();
}

py::object break_intervals(tk::Args &a) {
    py::object d = dim_to_change(a[0], "set_break_intervals_of_vehicle");
    Sizes s = dim_sizes(d);
    py::object v = vrp::vehicle(a[2], s.vehicles);
    py::object transits;
    // Without node visit transits, a list of Size() zeros is passed, e.g. [0]*7 for Size() 7. A
    // given list is made integers and must have exactly Size() entries, or ValueError names both
    // lengths.
    if (a[3].is_none()) {
        transits = tk::steal(PyList_New(0));
        py::int_ zero(0);
        for (long long i = 0; i < s.size; ++i) tk::check(PyList_Append(transits.ptr(), zero.ptr()));
    } else {
        transits = ids::integers(a[3]);
        Py_ssize_t n = PyObject_Size(transits.ptr());
        if (n < 0 && !tk::clear_exception()) throw py::error_already_set();
        if (n >= 0 && n != s.size)
            tk::raise(PyExc_ValueError, "node_visit_transits 的长度" + std::to_string(n) + "应为" + std::to_string(s.size));
    }
    // The breaks argument is handed over as given; only the vehicle and the transits were checked.
    return call(d, QUOR_STR("SetBreakIntervalsOfVehicle"), {a[1], v, transits});
}

// ---- VrpVar ----------------------------------------------------------------------------

py::object var_of(py::handle self) { return tk::get_attr(self, QUOR_STR("_VrpVar__var")); }

py::object other(tk::Args &a, py::handle value) {
    // a.owner() is the VrpVar class, so only a VrpVar, or an instance of a subclass, is unwrapped.
    if (tk::check(PyObject_IsInstance(value.ptr(), a.owner().ptr()))) return var_of(value);
    return tk::borrow(value.ptr());
}

py::object compare(tk::Args &a, int how) {
    py::object var = var_of(a[0]);
    // Two VrpVars compare their underlying variables. Any other value is first made an integer by
    // ids::integer. The result is whatever the underlying variable's comparison returns, not a
    // value built here.
    bool wrapped = tk::check(PyObject_IsInstance(a[1].ptr(), a.owner().ptr()));
    // The library's operators take plain ints only.
    return tk::op::cmp(var, wrapped ? var_of(a[1]) : ids::integer(a[1]), how);
}

// Pads a docstring with a leading newline and method-level indentation.
#define DOC(text) "\n        " text "\n        "

void init(tk::Module &m) {
    // The two strategy enums below copy each member's value by name from routing_enums_pb2, so a
    // member's .value is the number the search parameters expect.
    m.import_from("enum", {"Enum"});
    m.import_from("ortools.constraint_solver", {"routing_enums_pb2", "pywrapcp", "routing_parameters_pb2"});
    py::object enums = m.get("routing_enums_pb2");
    py::tuple enum_base = py::make_tuple(m.get("Enum"));

    {
        // Each listed name is looked up on the protobuf enum, so a name it lacks makes the module
        // import fail.
        py::object src = tk::get_attr(enums, QUOR_STR("FirstSolutionStrategy"));
        auto c = m.cls("VrpFirstSolutionStrategy", enum_base);
        for (const char *n : {"UNSET", "AUTOMATIC", "PATH_CHEAPEST_ARC", "PATH_MOST_CONSTRAINED_ARC", "EVALUATOR_STRATEGY",
                              "SAVINGS", "PARALLEL_SAVINGS", "SWEEP", "CHRISTOFIDES", "ALL_UNPERFORMED", "BEST_INSERTION",
                              "PARALLEL_CHEAPEST_INSERTION", "SEQUENTIAL_CHEAPEST_INSERTION",
                              "LOCAL_CHEAPEST_INSERTION", "LOCAL_CHEAPEST_COST_INSERTION", "GLOBAL_CHEAPEST_ARC",
                              "LOCAL_CHEAPEST_ARC", "FIRST_UNBOUND_MIN_VALUE"})
            c.attr(n, src.attr(n));
        c.build();
    }
    {
        py::object src = tk::get_attr(enums, QUOR_STR("LocalSearchMetaheuristic"));
        auto c = m.cls("VrpLocalSearchMetaheuristic", enum_base);
        for (const char *n : {"UNSET", "AUTOMATIC", "GREEDY_DESCENT", "GUIDED_LOCAL_SEARCH", "SIMULATED_ANNEALING",
                              "TABU_SEARCH", "GENERIC_TABU_SEARCH"})
            c.attr(n, src.attr(n));
        c.build();
    }
    {
        auto c = m.cls("VrpPickupDeliveryPolicy", enum_base);
        c.doc("取送先后策略");
        // These numbers reach the routing model's pickup and delivery policy setters unchanged,
        // through .value.
        c.attr("NO_ORDER", py::int_(0));
        c.attr("LIFO", py::int_(1));
        c.attr("FIFO", py::int_(2));
        c.build();
    }
    {
        auto c = m.cls("VrpRoutingSearchParameters");
        c.def({"__init__",
               "(self, first_solution_strategy: VrpFirstSolutionStrategy | None = None, "
               "metaheuristic: VrpLocalSearchMetaheuristic | None = None, time_limit_seconds: int | None = None)",
               params_init});
        c.def({"set_time_limit_seconds", "(self, seconds: int)", set_time_limit_seconds});
        // Returns the stored parameters object itself, so edits made to it change these parameters
        // too.
        c.def({"_to_or_parameter", "(self)", [](tk::Args &a) { return or_parameters(a[0]); }});
        c.build();
    }
    {
        auto c = m.cls("VrpRoutingDimension");
        c.def({"__init__", "(self, di: pywrapcp.RoutingDimension) -> None", dim_init});
        c.def({"set_global_span_cost_coefficient", "(self, coefficient: int)",
               dim_setter("set_global_span_cost_coefficient", "SetGlobalSpanCostCoefficient", "系数", false),
               DOC("设置全局跨度成本系数：系数乘以最晚的路线终点累积量与最早的路线起点累积量之差")});
        c.def({"cumul_var", "(self, index: int) -> 'VrpVar'",
               [](tk::Args &a) { return var_getter<true>(a, QUOR_STR("CumulVar")); },
               DOC("获取路由索引处的累积量变量")});
        c.def({"slack_var", "(self, index: int) -> 'VrpVar'",
               [](tk::Args &a) { return var_getter<false>(a, QUOR_STR("SlackVar")); },
               DOC("获取路由索引处的松弛变量（如时间维度中的等待时间）")});
        c.def({"fixed_transit_var", "(self, index: int) -> 'VrpVar'",
               [](tk::Args &a) { return var_getter<false>(a, QUOR_STR("FixedTransitVar")); },
               DOC("获取路由索引处的固定转移量变量（不受松弛影响）")});
        c.def({"set_cumul_var_soft_upper_bound", "(self, index: int, bound: int, coefficient: int)",
               [](tk::Args &a) {
                   return soft_cumul_bound(a, "set_cumul_var_soft_upper_bound", QUOR_STR("SetCumulVarSoftUpperBound"));
               },
               DOC("设置累积量软上界：超出部分按系数计成本（软时间窗的迟到）")});
        c.def({"set_cumul_var_soft_lower_bound", "(self, index: int, bound: int, coefficient: int)",
               [](tk::Args &a) {
                   return soft_cumul_bound(a, "set_cumul_var_soft_lower_bound", QUOR_STR("SetCumulVarSoftLowerBound"));
               },
               DOC("设置累积量软下界：不足部分按系数计成本（早到）")});
        c.def({"set_span_cost_coefficient_for_all_vehicles", "(self, coefficient: int)",
               dim_setter("set_span_cost_coefficient_for_all_vehicles", "SetSpanCostCoefficientForAllVehicles", "系数", false),
               DOC("设置所有车辆的跨度成本系数")});
        c.def({"set_span_cost_coefficient_for_vehicle", "(self, coefficient: int, vehicle: int)",
               dim_setter("set_span_cost_coefficient_for_vehicle", "SetSpanCostCoefficientForVehicle", "系数", true),
               DOC("设置单辆车的跨度成本系数")});
        c.def({"set_span_upper_bound_for_vehicle", "(self, upper_bound: int, vehicle: int)",
               dim_setter("set_span_upper_bound_for_vehicle", "SetSpanUpperBoundForVehicle", "跨度上界", true),
               DOC("设置单辆车的跨度硬上界（最长行驶距离或工作时间）")});
        c.def({"set_slack_cost_coefficient_for_all_vehicles", "(self, coefficient: int)",
               dim_setter("set_slack_cost_coefficient_for_all_vehicles", "SetSlackCostCoefficientForAllVehicles", "系数", false),
               DOC("设置所有车辆的松弛（等待时间）成本系数，系数不能为负")});
        c.def({"set_slack_cost_coefficient_for_vehicle", "(self, coefficient: int, vehicle: int)",
               dim_setter("set_slack_cost_coefficient_for_vehicle", "SetSlackCostCoefficientForVehicle", "系数", true),
               DOC("设置单辆车的松弛成本系数")});
        c.def({"set_soft_span_upper_bound_for_vehicle",
               "(self, bound: int, coefficient: int, vehicle: int, quadratic: bool = False)", soft_span,
               DOC("设置单辆车的跨度软上界：超出部分按系数（或其平方）计成本")});
        c.def({"transit_var", "(self, index: int) -> 'VrpVar'",
               [](tk::Args &a) { return var_getter<false>(a, QUOR_STR("TransitVar")); },
               DOC("获取路由索引处的转移量变量（固定部分加受松弛影响的部分）")});
        c.def({"set_break_intervals_of_vehicle",
               "(self, breaks: list, vehicle: int, node_visit_transits: list | None = None)", break_intervals,
               DOC("设置车辆的休息区间，可附带每个节点的访问时间")});
        c.def({"set_break_distance_duration_of_vehicle", "(self, distance: int, duration: int, vehicle: int)",
               [](tk::Args &a) {
                   py::object d = dim_to_change(a[0], "set_break_distance_duration_of_vehicle");
                   py::object v = vrp::vehicle(a[3], dim_sizes(d).vehicles);
                   return call(d, QUOR_STR("SetBreakDistanceDurationOfVehicle"),
                               {ids::integer(a[1]), ids::integer(a[2]), v});
               },
               DOC("两次休息之间车辆最多行驶 distance，每次休息至少持续 duration")});
        c.def({"_raw", "(self) -> pywrapcp.RoutingDimension", [](tk::Args &a) { return dim(a[0]); },
               DOC("返回底层的维度对象")});
        c.build();
    }
    {
        auto c = m.cls("VrpVar");
        c.def({"__init__", "(self, var: pywrapcp.IntVar) -> None", [](tk::Args &a) {
                   tk::set_attr(a[0], QUOR_STR("_VrpVar__var"), a[1]);
                   tk::set_attr(a[0], QUOR_STR("_VrpVar__owner"), py::none());
                   return py::none();
               }});
        c.property({"IntVar", "(self)", [](tk::Args &a) { return var_of(a[0]); }});
        c.def({"set_range", "(self, lb: int, ub: int) -> None", [](tk::Args &a) {
                   // False here: a range may still be set after a solve, only not during a search.
                   vrp::check_change(tk::get_attr(a[0], QUOR_STR("_VrpVar__owner")), "set_range", false);
                   tk::get_attr(var_of(a[0]), QUOR_STR("SetRange"))(ids::integer(a[1]), ids::integer(a[2]));
                   return py::none();
               }});
        c.def({"_other", "(self, value: object)", [](tk::Args &a) { return other(a, a[1]); },
               "取出用于比较的底层对象：VrpVar 解包，其余原样返回。"});
        c.def({"__eq__", "(self, value: object)", [](tk::Args &a) { return compare(a, Py_EQ); }});
        c.def({"__ne__", "(self, value: object)", [](tk::Args &a) { return compare(a, Py_NE); }});
        c.def({"__ge__", "(self, value: object)", [](tk::Args &a) { return compare(a, Py_GE); }});
        c.def({"__gt__", "(self, value: object)", [](tk::Args &a) { return compare(a, Py_GT); }});
        c.def({"__le__", "(self, value: object)", [](tk::Args &a) { return compare(a, Py_LE); }});
        c.def({"__lt__", "(self, value: object)", [](tk::Args &a) { return compare(a, Py_LT); }});
        c.def({"__hash__", "(self) -> int", [](tk::Args &a) {
                   // Hashes by the address of the wrapped Python object, so two wrappers share a
                   // hash only when they hold the same variable object.
                   py::object var = var_of(a[0]);
                   return tk::steal(PyLong_FromVoidPtr(var.ptr()));
               }});
        c.build();
    }
    // The package quor.vrp re-exports exactly these names through __all__.
    m.set_all({"VrpVar", "VrpRoutingDimension", "VrpFirstSolutionStrategy", "VrpLocalSearchMetaheuristic",
               "VrpPickupDeliveryPolicy", "VrpRoutingSearchParameters"});
}

}  // namespace
QUOR_MODULE("quor.vrp.params", init, {});
}  // namespace quor
