// Vrp: dimensions, visit and vehicle rules, model variables and solution values.
#include "vrp/model.h"

#include <string>

namespace quor::vrp::rules {

namespace {

py::object method(py::handle o, py::handle name) { return tk::get_attr(o, name); }

// Fetched from the routing model on each call.
py::object solver_of(py::handle self) { return method(routing(self), QUOR_STR("solver"))(); }

// Wrappers handed out by a Vrp keep it alive.
py::object wrap_var(tk::Args &a, py::handle var) {
    // Unlike the dimension's wrap_var in params, the owner here is the Vrp itself, a[0].
    py::object v = a.global(QUOR_STR("VrpVar"))(var);
    tk::set_attr(v, QUOR_STR("_VrpVar__owner"), a[0]);
    return v;
}

py::object wrap_dim(tk::Args &a, py::handle raw) {
    py::object d = a.global(QUOR_STR("VrpRoutingDimension"))(raw);
    // With the owner set, the dimension's setters refuse changes after this Vrp's first solve, and
    // its soft span costs reach this Vrp's search state.
    tk::set_attr(d, QUOR_STR("_VrpRoutingDimension__owner"), a[0]);
    return d;
}

py::object dimension_names(py::handle self) { return method(routing(self), QUOR_STR("GetAllDimensionNames"))(); }

bool is_dimension(py::handle self, py::handle name) {
    // Asks the model on each call, so dimensions added directly on the routing model count too.
    return tk::check(PySequence_Contains(dimension_names(self).ptr(), name.ptr())) != 0;
}

// The wrapped dimension of that name; ValueError when the model has none.
py::object dimension(tk::Args &a, py::handle name) {
    if (!is_dimension(a[0], name)) tk::raise(PyExc_ValueError, "维度" + text(tk::format(name)) + "不存在");
    // Checked first, so an unknown name gives ValueError before GetDimensionOrDie is reached.
    return wrap_dim(a, method(routing(a[0]), QUOR_STR("GetDimensionOrDie"))(name));
}

py::object raw(py::handle dim) { return method(dim, QUOR_STR("_raw"))(); }

// A name is taken by a dimension made here or by any dimension of the model.
void check_name(py::handle self, py::handle name) {
    py::object names = tk::get_attr(self, QUOR_STR("_set_dimension"));
    // A duplicate raises AssertionError. Every adding method calls this before its other checks.
    if (tk::check(PySequence_Contains(names.ptr(), name.ptr())) || is_dimension(self, name))
        tk::raise(PyExc_AssertionError, "维度名称" + text(tk::format(name)) + "重复");
}

// OR-tools crashes on a dimension of a model without vehicles.
void require_vehicles(py::handle self) {
    if (num_vehicles(self) == 0) tk::raise(PyExc_ValueError, "模型没有车辆");
}

// Records a name once its dimension exists, and returns the dimension.
py::object made(tk::Args &a, py::handle name) {
    // The name joins _set_dimension before the lookup. The dimension is fetched through the public
    // get_dimension, so it comes back wrapped with this Vrp as owner.
    tk::check(PySet_Add(tk::get_attr(a[0], QUOR_STR("_set_dimension")).ptr(), name.ptr()));
    return method(a[0], QUOR_STR("get_dimension"))(name);
}

Py_ssize_t size_of(py::handle o) {
    Py_ssize_t n = PyObject_Size(o.ptr());
    // A negative size means Python already set an exception, which is raised as is.
    if (n < 0) throw py::error_already_set();
    return n;
}

// A capacity: a non-negative integer, or for a list one per vehicle.
void check_capacity(py::handle capacity, long long vehicles, bool per_vehicle_allowed) {
    // Only a list counts as per-vehicle; a tuple is checked as one capacity. Example: with 3
    // vehicles, [10, 10] raises AssertionError, and [10, -1, 5] is refused at -1.
    if (per_vehicle_allowed && PyList_Check(capacity.ptr())) {
        if (size_of(capacity) != vehicles) tk::raise(PyExc_AssertionError, "per-vehicle capacity 长度需等于车辆数");
        for (py::handle c : capacity) non_negative(c, "容量");
        return;
    }
    non_negative(capacity, "容量");
}

py::object call(py::handle o, py::handle name, py::tuple args) {
    return tk::steal(PyObject_Call(method(o, name).ptr(), args.ptr(), nullptr));
}

// Changes OR-tools ignores once the first solve has closed the model.
void fixed_after_solve(py::handle self, const char *call) { check_change(self, call, true); }
// Changes that still count after it, but not during a search.
void not_while_solving(py::handle self, const char *call) { check_change(self, call, false); }

// A truth value as the routing library's bool parameters take it.
py::object flag(py::handle o) { return py::bool_(tk::truth(o)); }

// A capacity as handed over: an int, or for a list one int per vehicle.
py::object capacity_arg(py::handle capacity) {
    // Mirrors check_capacity: a list becomes a list of ints, anything else one int.
    return PyList_Check(capacity.ptr()) ? ids::integers(capacity) : ids::integer(capacity);
}

}  // namespace

// ---- dimensions -------------------------------------------------------------------------

py::object add_dimension(tk::Args &a) {
    py::handle self = a[0], data = a[1], slack_max = a[2], capacity = a[3], fix = a[4], name = a[5];
    // All checks run before any transit callback is registered, so a refused call registers
    // nothing.
    check_name(self, name);
    fixed_after_solve(self, "add_dimension");
    require_vehicles(self);
    long long vehicles = num_vehicles(self);
    // A list of data gives one transit callback per vehicle. Each entry is checked by data_kind
    // before any is registered.
    bool per_vehicle = PyList_Check(data.ptr());
    if (per_vehicle) {
        if (size_of(data) != vehicles) tk::raise(PyExc_AssertionError, "per-vehicle transit 回调数需等于车辆数");
        for (py::handle d : data) data_kind(d);
    } else {
        data_kind(data);
    }
    check_capacity(capacity, vehicles, true);
    bool per_vehicle_capacity = PyList_Check(capacity.ptr());

    py::object r = routing(self);
    auto s = search(self);
    py::object reg = method(r, QUOR_STR("RegisterTransitCallback"));
    py::object transits;
    if (per_vehicle) {
        py::list indices;
        // Every callback made by make_transit shares this Vrp's search state s.
        for (py::handle d : data) indices.append(reg(make_transit(s, d)));
        transits = indices;
    } else {
        transits = reg(make_transit(s, data));
    }
    // The routing method follows from the two list choices. Example: one data with capacity [5, 5]
    // picks AddDimensionWithVehicleCapacity, and per-vehicle data with capacity 5 picks
    // AddDimensionWithVehicleTransits.
    py::handle call_name = per_vehicle ? (per_vehicle_capacity ? QUOR_STR("AddDimensionWithVehicleTransitAndCapacity")
                                                               : QUOR_STR("AddDimensionWithVehicleTransits"))
                                       : (per_vehicle_capacity ? QUOR_STR("AddDimensionWithVehicleCapacity")
                                                               : QUOR_STR("AddDimension"));
    // fix_start_cumul_to_zero goes over as a real bool, and slack_max as an integer.
    call(r, call_name,
         py::make_tuple(transits, ids::integer(slack_max), capacity_arg(capacity), flag(fix), name));
    return made(a, name);
}

py::object get_dimension(tk::Args &a) { return dimension(a, a[1]); }

py::object add_time_dimension(tk::Args &a) {
    py::handle self = a[0], windows = a[2];
    // Arguments: data, windows, slack_max, capacity, fix_start_cumul_to_zero, a finalize flag and
    // the name, in that order. The dimension itself comes from the public add_dimension with
    // keyword arguments.
    check_name(self, a[7]);
    fixed_after_solve(self, "add_time_dimension");
    py::object dim = method(self, QUOR_STR("add_dimension"))(a[1], py::arg("slack_max") = a[3],
                                                            py::arg("capacity") = a[4],
                                                            py::arg("fix_start_cumul_to_zero") = a[5],
                                                            py::arg("name") = a[7]);
    // windows maps a user id to a (lower, upper) pair. Each pair goes through _set_cumul_range,
    // which also covers vehicle starts on that id.
    if (tk::truth(windows)) {
        py::object set_range = method(self, QUOR_STR("_set_cumul_range"));
        for (py::handle item : method(windows, QUOR_STR("items"))()) {
            auto kv = tk::unpack(item, 2);
            auto window = tk::unpack(kv[1], 2);
            set_range(dim, kv[0], window[0], window[1]);
        }
    }
    // With the flag set, the cumul variable at each vehicle's start and end goes to
    // add_variable_by_finalizer, with its other arguments left at their defaults.
    if (tk::truth(a[6])) {
        py::object r = routing(self);
        py::object finalize = method(self, QUOR_STR("add_variable_by_finalizer"));
        py::object cumul = method(dim, QUOR_STR("cumul_var"));
        for (long long v = 0, n = num_vehicles(self); v < n; ++v) {
            finalize(cumul(method(r, QUOR_STR("Start"))(v)));
            finalize(cumul(method(r, QUOR_STR("End"))(v)));
        }
    }
    return dim;
}

py::object set_cumul_range(tk::Args &a) {
    py::handle self = a[0], dim = a[1], ori = a[2], lb = a[3], ub = a[4];
    // Allowed after a solve, only not during a search.
    not_while_solving(self, "_set_cumul_range");
    py::object idx = ori_to_index(self, ori);
    py::object cumul = method(dim, QUOR_STR("cumul_var"));
    // A negative index, for an id that is only some vehicle's end, sets nothing here.
    if (!idx.is_none() && tk::op::test(idx, py::int_(0), Py_GE)) method(cumul(idx), QUOR_STR("set_range"))(lb, ub);
    py::object r = routing(self);
    // Every vehicle whose start lies on this user id gets the same range on its start cumul; ends
    // are not visited. Example: a depot where vehicles 0 and 1 start bounds both start indices.
    for (long long v = 0, n = num_vehicles(self); v < n; ++v) {
        py::object start = method(r, QUOR_STR("Start"))(v);
        if (tk::op::test(index_to_ori(self, start), ori, Py_EQ)) method(cumul(start), QUOR_STR("set_range"))(lb, ub);
    }
    return py::none();
}

py::object add_constant_dimension(tk::Args &a) {
    py::handle self = a[0], val = a[1], capacity = a[2], name = a[3], slack_max = a[4], fix = a[5];
    check_name(self, name);
    fixed_after_solve(self, "add_constant_dimension");
    require_vehicles(self);
    // A vehicle count of 0 with per-vehicle off: the capacity must be one non-negative integer.
    check_capacity(capacity, 0, false);
    py::object r = routing(self);
    py::object v = ids::integer(val), cap = ids::integer(capacity), slack = ids::integer(slack_max);
    // A slack_max above zero picks the slack form. A slack_max of 0 or less uses
    // AddConstantDimension, which takes no slack argument.
    if (tk::op::test(slack, py::int_(0), Py_GT))
        call(r, QUOR_STR("AddConstantDimensionWithSlack"), py::make_tuple(v, cap, slack, flag(fix), name));
    else
        call(r, QUOR_STR("AddConstantDimension"), py::make_tuple(v, cap, flag(fix), name));
    return made(a, name);
}

namespace {

// The node count of the routing model, which is the length the value lists are checked against.
long long node_count(py::handle self) { return ids::to_ll(method(routing(self), QUOR_STR("nodes"))()); }

[[noreturn]] void wrong_length(const char *what, Py_ssize_t got, long long want) {
    tk::raise(PyExc_ValueError, std::string(what) + "的长度" + std::to_string(got) + "应为节点数量" + std::to_string(want));
}

// Callers do the solve check. This adds the name, vehicle and capacity checks, registers the
// values, and adds a dimension with slack 0.
py::object add_values_dimension(tk::Args &a, py::handle register_name, py::handle values) {
    py::handle self = a[0], capacity = a[2], name = a[3], fix = a[4];
    check_name(self, name);
    require_vehicles(self);
    check_capacity(capacity, 0, false);
    py::object r = routing(self);
    py::object index = method(r, register_name)(values);
    call(r, QUOR_STR("AddDimension"), py::make_tuple(index, 0, ids::integer(capacity), flag(fix), name));
    return made(a, name);
}

}  // namespace

py::object add_vector_dimension(tk::Args &a) {
    check_name(a[0], a[3]);
    fixed_after_solve(a[0], "add_vector_dimension");
    long long n = node_count(a[0]);
    Py_ssize_t got = size_of(a[1]);
    // One value per node: 5 nodes with 4 values raise ValueError naming both lengths.
    if (got != n) wrong_length("values", got, n);
    return add_values_dimension(a, QUOR_STR("RegisterUnaryTransitVector"), ids::integers(a[1]));
}

py::object add_matrix_dimension(tk::Args &a) {
    check_name(a[0], a[3]);
    fixed_after_solve(a[0], "add_matrix_dimension");
    long long n = node_count(a[0]);
    Py_ssize_t got = size_of(a[1]);
    // The matrix must be square in the node count. A short row raises with its row number, e.g.
    // values[2].
    if (got != n) wrong_length("values", got, n);
    Py_ssize_t i = 0;
    py::list rows;
    for (py::handle row : a[1]) {
        Py_ssize_t len = size_of(row);
        if (len != n) wrong_length(("values[" + std::to_string(i) + "]").c_str(), len, n);
        rows.append(ids::integers(row));
        ++i;
    }
    return add_values_dimension(a, QUOR_STR("RegisterTransitMatrix"), rows);
}

py::object constrain_node_to_loc_range(tk::Args &a) {
    py::handle self = a[0], ranges = a[1];
    // The dimension always gets this fixed name, so a second call on one Vrp fails the duplicate
    // check.
    py::object name = tk::borrow(QUOR_STR("constrain_node_to_loc_range").ptr());
    check_name(self, name);
    fixed_after_solve(self, "constrain_node_to_loc_range");
    require_vehicles(self);
    py::object r = routing(self);
    // Transit 1 on every arc, natively.
    py::list ones;
    for (long long p = 0, n = node_count(self); p < n; ++p) ones.append(1);
    py::object index = method(r, QUOR_STR("RegisterUnaryTransitVector"))(ones);
    // Slack 0, start cumul fixed to zero and a capacity of 100000. A cumul therefore counts the
    // arcs from the route start, that is the visit position, up to 100000.
    call(r, QUOR_STR("AddDimension"), py::make_tuple(index, 0, 100000, true, name));
    py::object dim = made(a, name);
    py::object cumul = method(dim, QUOR_STR("cumul_var"));
    for (py::handle item : method(ranges, QUOR_STR("items"))()) {
        auto kv = tk::unpack(item, 2);
        auto range = tk::unpack(kv[1], 2);
        // ranges maps a user id to (min, max), and max < min raises AssertionError. The dimension
        // already exists when this check runs.
        if (!tk::op::test(range[1], range[0], Py_GE))
            tk::raise(PyExc_AssertionError, "constrain_node_to_loc_range位置范围需要max>=min");
        // An id that is only a vehicle end has no routing index of its own and raises ValueError.
        py::object idx = own_index(self, kv[0]);
        method(cumul(idx), QUOR_STR("set_range"))(range[0], range[1]);
    }
    return py::none();
}

// ---- model variables ---------------------------------------------------------------------

py::object add_constr(tk::Args &a) {
    // Constraints still count after a solve; they are refused only during a search.
    not_while_solving(a[0], "add_constr");
    method(solver_of(a[0]), QUOR_STR("Add"))(a[1]);
    return py::none();
}

py::object add_variable_by_finalizer(tk::Args &a) {
    py::handle self = a[0], maximize = a[2];
    fixed_after_solve(self, "add_variable_by_finalizer");
    // The tests below treat a None result as an argument not given.
    py::object weight = ids::integer(a[3]), target = ids::integer(a[4]);
    py::object var = tk::get_attr(a[1], QUOR_STR("IntVar"));
    py::object r = routing(self);
    // A target wins over maximize, and a weight picks the weighted variant. Example: target 5 with
    // weight 2 calls AddWeightedVariableTargetToFinalizer(var, 5, 2), whatever maximize is.
    if (!target.is_none()) {
        if (weight.is_none()) return method(r, QUOR_STR("AddVariableTargetToFinalizer"))(var, target);
        return method(r, QUOR_STR("AddWeightedVariableTargetToFinalizer"))(var, target, weight);
    }
    if (tk::truth(maximize)) {
        if (weight.is_none()) return method(r, QUOR_STR("AddVariableMaximizedByFinalizer"))(var);
        return method(r, QUOR_STR("AddWeightedVariableMaximizedByFinalizer"))(var, weight);
    }
    if (weight.is_none()) return method(r, QUOR_STR("AddVariableMinimizedByFinalizer"))(var);
    return method(r, QUOR_STR("AddWeightedVariableMinimizedByFinalizer"))(var, weight);
}

namespace {

py::object node_var(tk::Args &a, py::handle getter) {
    // own_index refuses ids that are only a vehicle end, so these getters never reach an end
    // index.
    py::object idx = own_index(a[0], a[1]);
    return wrap_var(a, method(routing(a[0]), getter)(idx));
}

py::object checked_vehicle(py::handle self, py::handle v) { return vehicle(v, num_vehicles(self)); }

void require_solve_called(py::handle self) {
    if (!tk::truth(tk::get_attr(self, QUOR_STR("_is_solve")))) tk::raise(PyExc_AssertionError, "未调用 solve 方法");
}

// Value, Min or Max of a variable in the stored solution. The solution holds
// next, vehicle, active and cumul variables; the cost variable reads as the
// objective; any other variable is refused (OR-tools would read garbage).
py::object read(tk::Args &a, const char *getter, const char *objective) {
    // solution() raises AssertionError before a solve, or when the solve found no solution.
    py::object s = solution(a[0]);
    py::object var = tk::get_attr(a[1], QUOR_STR("IntVar"));
    py::object cost = method(routing(a[0]), QUOR_STR("CostVar"))();
    py::object var_this = tk::get_attr(var, QUOR_STR("this"));
    // The cost variable is recognised by comparing `this` attributes rather than Python objects,
    // and reads as the solution's objective through the matching objective getter.
    if (!cost.is_none() && tk::op::test(tk::get_attr(cost, QUOR_STR("this")), var_this, Py_EQ))
        return tk::get_attr(s, py::str(objective))();
    py::object held = method(s, QUOR_STR("IntVarContainer"))();
    // A variable that the solution's IntVarContainer lacks raises ValueError naming it.
    if (!tk::truth(method(held, QUOR_STR("Contains"))(var)))
        tk::raise(PyExc_ValueError, "解中没有变量" + text(method(var, QUOR_STR("Name"))()));
    return tk::get_attr(s, py::str(getter))(var);
}

}  // namespace

py::object active_var(tk::Args &a) { return node_var(a, QUOR_STR("ActiveVar")); }
py::object next_var(tk::Args &a) { return node_var(a, QUOR_STR("NextVar")); }
py::object vehicle_var(tk::Args &a) { return node_var(a, QUOR_STR("VehicleVar")); }

py::object active_vehicle_var(tk::Args &a) {
    // The vehicle number is checked against the Vrp's vehicle count before the library is asked.
    py::object v = checked_vehicle(a[0], a[1]);
    return wrap_var(a, method(routing(a[0]), QUOR_STR("ActiveVehicleVar"))(v));
}

py::object cost_var(tk::Args &a) {
    // The cost variable exists once the first solve has closed the model.
    require_solve_called(a[0]);
    return wrap_var(a, method(routing(a[0]), QUOR_STR("CostVar"))());
}

py::object is_vehicle_used(tk::Args &a) {
    // Needs a stored solution; IsVehicleUsed reads the vehicle's route from it.
    py::object s = solution(a[0]);
    py::object v = checked_vehicle(a[0], a[1]);
    return method(routing(a[0]), QUOR_STR("IsVehicleUsed"))(s, v);
}

py::object status(tk::Args &a) { return method(routing(a[0]), QUOR_STR("status"))(); }

// Value, Min and Max differ only in the getter name and its objective counterpart.
py::object value(tk::Args &a) { return read(a, "Value", "ObjectiveValue"); }
py::object value_min(tk::Args &a) { return read(a, "Min", "ObjectiveMin"); }
py::object value_max(tk::Args &a) { return read(a, "Max", "ObjectiveMax"); }

py::object get_arc_cost_for_vehicle(tk::Args &a) {
    py::handle self = a[0];
    // OR-tools crashes on this before the model is closed (first solve).
    require_solve_called(self);
    // Both ends of the arc must have their own routing index, so an id that is only a vehicle end
    // raises ValueError.
    py::object from = own_index(self, a[1]);
    py::object to = own_index(self, a[2]);
    py::object v = checked_vehicle(self, a[3]);
    py::object r = routing(self);
    // The cost is evaluated inside with_search, which gives the call this Vrp's search state.
    return with_search(*search(self), r, [&] { return method(r, QUOR_STR("GetArcCostForVehicle"))(from, to, v); });
}

// ---- visit and vehicle rules ------------------------------------------------------------------

namespace {

bool is_start(py::handle self, py::handle index) {
    return tk::truth(method(routing(self), QUOR_STR("IsStart"))(index));
}

// The routing index of a pickup or a delivery: OR-tools crashes on one at a vehicle's start.
py::object visit_index(py::handle self, py::handle ori) {
    py::object i = own_index(self, ori);
    // A user id whose index is a vehicle start is refused with ValueError.
    if (is_start(self, i)) tk::raise(PyExc_ValueError, "取送节点" + text(tk::format(ori)) + "不能是车辆的起点");
    return i;
}

}  // namespace

py::object add_pickup_and_delivery(tk::Args &a) {
    py::handle self = a[0], pickup = a[1], delivery = a[2], dim_name = a[3];
    fixed_after_solve(self, "add_pickup_and_delivery");
    // Both indices and the dimension are looked up before the model changes, so a refused argument
    // changes nothing.
    py::object p = visit_index(self, pickup);
    py::object d = visit_index(self, delivery);
    py::object dim = dim_name.is_none() ? py::none() : dimension(a, dim_name);
    method(routing(self), QUOR_STR("AddPickupAndDelivery"))(p, d);
    py::object add = method(self, QUOR_STR("add_constr"));
    py::object vehicle_var = method(self, QUOR_STR("vehicle_var"));
    // Besides OR-tools' own pairing, the two visits are tied to one vehicle through add_constr,
    // using vehicle_var on the user ids.
    add(tk::op::eq(vehicle_var(pickup), vehicle_var(delivery)));
    if (!dim.is_none()) {
        py::object cumul = method(dim, QUOR_STR("cumul_var"));
        // With a dimension, the pickup's cumul must not exceed the delivery's. Comparing the two
        // VrpVars builds that constraint.
        add(tk::op::le(cumul(p), cumul(d)));
    }
    return py::none();
}

py::object add_disjunction(tk::Args &a) {
    py::handle self = a[0], nodes = a[1], penalty = a[2], max_cardinality = a[3];
    fixed_after_solve(self, "add_disjunction");
    // When as_whole gives no value, max_cardinality goes to AddDisjunction unchanged. A whole
    // value below 1 raises ValueError.
    py::object card = ids::as_whole(max_cardinality);
    // OR-tools stops the process on a disjunction that takes no node.
    if (card && tk::op::test(card, py::int_(1), Py_LT))
        tk::raise(PyExc_ValueError, "max_cardinality" + text(card) + "必须至少为1");
    py::list indices;
    // Each node must have its own routing index. The list keeps the given order.
    for (auto &n : entries(nodes)) indices.append(own_index(self, n));
    return method(routing(self), QUOR_STR("AddDisjunction"))(indices, ids::integer(penalty),
                                                            card ? card : tk::borrow(max_cardinality.ptr()));
}

py::object set_fixed_cost_of_all_vehicles(tk::Args &a) {
    not_while_solving(a[0], "set_fixed_cost_of_all_vehicles");
    // Allowed after a solve. The cost must be non-negative.
    py::object cost = non_negative(a[1], "成本", "set_fixed_cost_of_all_vehicles");
    method(routing(a[0]), QUOR_STR("SetFixedCostOfAllVehicles"))(cost);
    return py::none();
}

py::object set_fixed_cost_of_vehicle(tk::Args &a) {
    not_while_solving(a[0], "set_fixed_cost_of_vehicle");
    py::object cost = non_negative(a[1], "成本", "set_fixed_cost_of_vehicle");
    py::object v = checked_vehicle(a[0], a[2]);
    method(routing(a[0]), QUOR_STR("SetFixedCostOfVehicle"))(cost, v);
    return py::none();
}

py::object set_allowed_vehicles(tk::Args &a) {
    py::handle self = a[0], vehicles = a[2];
    not_while_solving(self, "set_allowed_vehicles");
    // A falsy vehicles argument, None or empty, adds nothing and leaves the node open to every
    // vehicle.
    if (!tk::truth(vehicles)) return py::none();
    py::object idx = own_index(self, a[1]);
    // A set built from the iterable, so each vehicle number below costs one membership test.
    py::object allowed = tk::steal(PySet_New(vehicles.ptr()));
    py::object solver = solver_of(self);
    py::object var = method(routing(self), QUOR_STR("VehicleVar"))(idx);
    py::object add = method(solver, QUOR_STR("Add"));
    // Each vehicle number missing from the set is excluded with VehicleVar != v. Example: 3
    // vehicles and {0, 2} add one constraint, != 1. Numbers outside 0..n-1 are ignored, and -1,
    // the unperformed value, stays possible.
    for (long long v = 0, n = num_vehicles(self); v < n; ++v) {
        py::int_ number(v);
        if (!tk::check(PySet_Contains(allowed.ptr(), number.ptr()))) add(tk::op::ne(var, number));
    }
    return py::none();
}

namespace {

// A disjunction index the model holds.
py::object disjunction(py::handle self, py::handle d) {
    long long n = ids::to_ll(method(routing(self), QUOR_STR("GetNumberOfDisjunctions"))());
    return in_range(d, n, "析取", "不存在");
}

// Members of a disjunction: the routing indices whose disjunctions hold it, in
// index order; none may be a vehicle's start (OR-tools crashes on it).
std::vector<py::object> members(py::handle self, py::handle d) {
    py::object r = routing(self);
    py::object of = method(r, QUOR_STR("GetDisjunctionIndices"));
    long long size = sizes_of(r).size;
    std::vector<py::object> out;
    // Scans every routing index from 0 to Size() - 1 and asks each for its disjunctions. A vehicle
    // start among the members raises ValueError.
    for (long long i = 0; i < size; ++i) {
        py::object ds = of(i);
        if (!tk::check(PySequence_Contains(ds.ptr(), d.ptr()))) continue;
        out.push_back(py::int_(i));
        if (is_start(self, out.back())) tk::raise(PyExc_ValueError, "析取" + text(d) + "的成员不能是车辆的起点");
    }
    return out;
}

}  // namespace

py::object add_pickup_and_delivery_sets(tk::Args &a) {
    py::handle self = a[0], dim_name = a[3];
    fixed_after_solve(self, "add_pickup_and_delivery_sets");
    // Both disjunctions, the dimension and every member are checked before
    // AddPickupAndDeliverySets, so a refused call leaves the model unchanged.
    py::object pd = disjunction(self, a[1]);
    py::object dd = disjunction(self, a[2]);
    py::object dim = dim_name.is_none() ? py::none() : dimension(a, dim_name);
    auto pickups = members(self, pd), deliveries = members(self, dd);
    py::object r = routing(self);
    method(r, QUOR_STR("AddPickupAndDeliverySets"))(pd, dd);
    py::object add = method(solver_of(self), QUOR_STR("Add"));
    py::object vehicle_var = method(r, QUOR_STR("VehicleVar")), active_var = method(r, QUOR_STR("ActiveVar"));
    py::int_ zero(0);
    // Each rule binds only when both members are performed (an unperformed
    // member's vehicle is -1).
    for (auto &p : pickups)
        for (auto &d : deliveries) {
            // both is 1 only when both members are performed. Example: pickup performed and
            // delivery not gives both = 0, the product is 0, and the rule holds for any vehicles.
            py::object both = tk::op::mul(active_var(p), active_var(d));
            add(tk::op::eq(tk::op::mul(tk::op::sub(vehicle_var(p), vehicle_var(d)), both), zero));
        }
    if (!dim.is_none()) {
        py::object cumul = method(dim, QUOR_STR("cumul_var"));
        for (auto &p : pickups)
            for (auto &d : deliveries) {
                py::object both = tk::op::mul(active_var(p), active_var(d));
                // The raw IntVars are used so that the arithmetic goes to the library directly.
                // When both is 0, the rule reduces to 0 <= the delivery's cumul.
                py::object cp = tk::get_attr(cumul(p), QUOR_STR("IntVar"));
                py::object cd = tk::get_attr(cumul(d), QUOR_STR("IntVar"));
                add(tk::op::le(tk::op::mul(cp, both), cd));
            }
    }
    return py::none();
}

py::object set_pickup_and_delivery_policy(tk::Args &a) {
    fixed_after_solve(a[0], "set_pickup_and_delivery_policy");
    // a[1] is a VrpPickupDeliveryPolicy member; its number, 0, 1 or 2, goes to OR-tools.
    py::object value = tk::get_attr(a[1], QUOR_STR("value"));
    py::object r = routing(a[0]);
    // Without a vehicle, the policy is set for all vehicles in one call.
    if (a[2].is_none()) {
        method(r, QUOR_STR("SetPickupAndDeliveryPolicyOfAllVehicles"))(value);
    } else {
        py::object v = checked_vehicle(a[0], a[2]);
        method(r, QUOR_STR("SetPickupAndDeliveryPolicyOfVehicle"))(value, v);
    }
    return py::none();
}

py::object set_max_active_vehicles(tk::Args &a) {
    fixed_after_solve(a[0], "set_max_active_vehicles");
    method(routing(a[0]), QUOR_STR("SetMaximumNumberOfActiveVehicles"))(ids::integer(a[1]));
    return py::none();
}

py::object set_vehicle_used_when_empty(tk::Args &a) {
    fixed_after_solve(a[0], "set_vehicle_used_when_empty");
    py::object r = routing(a[0]);
    py::object set = method(r, QUOR_STR("SetVehicleUsedWhenEmpty"));
    py::object used = flag(a[1]);
    if (a[2].is_none()) {
        // Without a vehicle, the flag is set on each vehicle one by one.
        for (long long v = 0, n = num_vehicles(a[0]); v < n; ++v) set(used, v);
    } else {
        set(used, checked_vehicle(a[0], a[2]));
    }
    return py::none();
}

py::object add_soft_same_vehicle_constraint(tk::Args &a) {
    fixed_after_solve(a[0], "add_soft_same_vehicle_constraint");
    py::list indices;
    for (py::handle n : a[1]) indices.append(own_index(a[0], n));
    py::object cost = non_negative(a[2], "成本", "add_soft_same_vehicle_constraint");
    method(routing(a[0]), QUOR_STR("AddSoftSameVehicleConstraint"))(indices, cost);
    // The soft cost is recorded only when it is a Python int, with group set to the number of
    // nodes in the constraint, e.g. 3 for three nodes.
    if (PyLong_Check(cost.ptr())) {
        Search::SoftCost c;
        c.call = "add_soft_same_vehicle_constraint";
        c.cost = cost;
        c.group = static_cast<long long>(PyList_GET_SIZE(indices.ptr()));
        search(a[0])->soft_costs.push_back(std::move(c));
    }
    return py::none();
}

py::object unperformed_penalty(tk::Args &a) {
    py::object idx = own_index(a[0], a[1]);
    // The penalty OR-tools reports for the node's own routing index.
    return method(routing(a[0]), QUOR_STR("UnperformedPenalty"))(idx);
}

py::object add_node_precedence(tk::Args &a) {
    fixed_after_solve(a[0], "add_node_precedence");
    py::object dim = dimension(a, a[1]);
    py::object first = own_index(a[0], a[2]);
    py::object second = own_index(a[0], a[3]);
    // The precedence is added on the raw dimension, and the offset goes through as an integer.
    method(raw(dim), QUOR_STR("AddNodePrecedence"))(first, second, ids::integer(a[4]));
    return py::none();
}

py::object add_break(tk::Args &a) {
    // After the vehicle come the break's start min, start max and duration, then the dimension
    // name, the node visit transits, and an optional distance and minimum duration.
    py::handle self = a[0], transits_arg = a[6], distance = a[7], min_duration = a[8];
    fixed_after_solve(self, "add_break");
    py::object v = checked_vehicle(self, a[1]);
    py::object dim = dimension(a, a[5]);
    long long size = sizes_of(routing(self)).size;
    py::object transits;
    // OR-tools crashes on a node-visit-transit list of another length.
    if (transits_arg.is_none()) {
        py::list zeros;
        // Without transits, a list of Size() zeros is used. A given list must have exactly Size()
        // entries.
        for (long long i = 0; i < size; ++i) zeros.append(0);
        transits = zeros;
    } else {
        Py_ssize_t n = size_of(transits_arg);
        if (n != size)
            tk::raise(PyExc_ValueError, "node_visit_transits 的长度" + std::to_string(n) + "应为" + std::to_string(size));
        transits = ids::integers(transits_arg);
    }
    py::object name = py::str("break_v{}").format(v);
    // A fixed-duration interval, not optional, named after the vehicle, e.g. break_v0.
    py::object interval = method(solver_of(self), QUOR_STR("FixedDurationIntervalVar"))(
        ids::integer(a[2]), ids::integer(a[3]), ids::integer(a[4]), false, name);
    // OR-tools keeps only the last list given for a vehicle: pass all of its breaks.
    if (!py::hasattr(self, "_Vrp__breaks")) tk::set_attr(self, QUOR_STR("_Vrp__breaks"), py::dict());
    py::object breaks = tk::get_attr(self, QUOR_STR("_Vrp__breaks"));
    // Breaks are kept per (dimension name, vehicle). Example: a second add_break for vehicle 0 on
    // one dimension passes [first, second], not only the new break.
    py::object key = py::make_tuple(a[5], v);
    PyObject *earlier = PyDict_GetItemWithError(breaks.ptr(), key.ptr());
    if (!earlier && PyErr_Occurred()) throw py::error_already_set();
    py::list intervals;
    if (earlier)
        for (py::handle i : py::reinterpret_borrow<py::object>(earlier)) intervals.append(i);
    intervals.append(interval);
    py::object raw_dim = raw(dim);
    method(raw_dim, QUOR_STR("SetBreakIntervalsOfVehicle"))(intervals, v, transits);
    // The stored list is updated only after the library call returned.
    tk::check(PyDict_SetItem(breaks.ptr(), key.ptr(), intervals.ptr()));
    // The distance rule is set only when both distance and min_duration are given.
    if (!distance.is_none() && !min_duration.is_none())
        method(raw_dim, QUOR_STR("SetBreakDistanceDurationOfVehicle"))(ids::integer(distance), ids::integer(min_duration),
                                                                       v);
    return py::none();
}

}  // namespace quor::vrp::rules
