// quor.vrp.solver: VehicleCircuit, VrpNode, C and Vrp, a routing model over
// OR-tools that names nodes by the user's own ids.
#include "vrp/model.h"
#include "toolkit/exit.h"

#include <limits>
#include <map>
#include <string>

namespace quor {
namespace {

using namespace vrp;

// Evaluates a Python expression with the module's globals as both globals and locals, so
// annotation strings can name anything the module has already imported (Callable, for instance).
// The result is a new reference that the returned object owns.
py::object eval(tk::Module &m, const char *expr) {
    return tk::steal(PyRun_String(expr, Py_eval_input, m.globals().ptr(), m.globals().ptr()));
}

// A dataclass with the given (field, annotation) pairs, every field but the
// first `required` defaulting to None.
py::object record(tk::Module &m, const char *name, std::initializer_list<std::pair<const char *, const char *>> fields,
                  size_t required, const char *doc) {
    // The class is built bare, given its annotations and defaults, and only then passed through
    // dataclasses.dataclass. The wrapped class, not the bare one, is stored under the name.
    auto c = m.cls(name);
    if (doc) c.doc(doc);
    py::dict ann;
    // Each annotation string is evaluated now, so any names it uses must already be in the module;
    // init imports them first.
    for (auto &f : fields) ann[f.first] = eval(m, f.second);
    c.attr("__annotations__", ann);
    size_t i = 0;
    // Only fields after the first `required` get a None default, because a dataclass refuses a
    // field without a default after one with a default. For example, VrpNode passes required=1:
    // node has no default and demands defaults to None.
    for (auto &f : fields)
        if (i++ >= required) c.attr(f.first, py::none());
    py::object cls = m.get("dataclass")(c.build());
    m.set(name, cls);
    return cls;
}

// ---- construction ------------------------------------------------------------------

py::object vrp_init(tk::Args &a) {
    // a[1] is the node list or count, a[2] the list of VehicleCircuit (one vehicle per entry) and
    // a[3] the optional depot id. The steps run in a fixed order: the id tables, then each
    // vehicle's start and end, then the OR-tools manager and model, then the cached search tables,
    // and last the flag reset through _record.
    py::handle self = a[0], num_nodes = a[1], circuit = a[2], depot = a[3];
    py::list starts, ends;
    // orid maps a user id to its position in num_nodes, and nodeorid maps the position back to the
    // id. For [VrpNode(node=7), 3] they become {7: 0, 3: 1} and {0: 7, 1: 3}.
    py::dict orid, nodeorid;
    tk::set_attr(self, QUOR_STR("_orid_to_node"), orid);
    tk::set_attr(self, QUOR_STR("_node_to_orid"), nodeorid);
    tk::set_attr(self, QUOR_STR("_circuit"), circuit);
    tk::set_attr(self, QUOR_STR("_num_nodes"), num_nodes);

    // OR-tools' index manager takes C ints for its counts; beyond them the
    // tables below would never finish.
    constexpr long long max_count = std::numeric_limits<int>::max();
    auto too_many = [&](const char *what, py::handle n) {
        tk::raise(PyExc_ValueError, what + text(n) + "超出路由库的上限" + std::to_string(max_count));
    };
    // The tables are long for a big model: Ctrl-C is looked for as they grow.
    auto tick = [](long long i) {
        // This fires when the low 16 bits are all set, that is at i = 65535, 131071 and so on,
        // once per 65536 steps. A pending KeyboardInterrupt then aborts the build as a Python
        // error.
        if ((i & 0xFFFF) == 0xFFFF && PyErr_CheckSignals() < 0) throw py::error_already_set();
    };

    py::object count;
    if (PyList_Check(num_nodes.ptr())) {
        Py_ssize_t size = PyList_GET_SIZE(num_nodes.ptr());
        if (size > max_count) too_many("节点数量", py::int_(size));
        py::object node_cls = a.global(QUOR_STR("VrpNode"));
        Py_ssize_t i = 0;
        for (py::handle el : num_nodes) {
            // A VrpNode contributes its node field as the id; any other element is used as the id
            // itself.
            py::object id = tk::check(PyObject_IsInstance(el.ptr(), node_cls.ptr())) ? tk::get_attr(el, QUOR_STR("node"))
                                                                                      : tk::borrow(el.ptr());
            // Duplicate ids are refused, because a second entry would overwrite the first one's
            // position in orid.
            if (tk::check(PyDict_Contains(orid.ptr(), id.ptr())))
                tk::raise(PyExc_ValueError, "节点" + text(tk::format(id)) + "重复");
            py::int_ pos(i);
            tk::check(PyDict_SetItem(orid.ptr(), id.ptr(), pos.ptr()));
            tk::check(PyDict_SetItem(nodeorid.ptr(), pos.ptr(), id.ptr()));
            tick(i++);
        }
        // For a list the model gets one OR-tools node per element, in list order.
        count = py::int_(PyList_GET_SIZE(num_nodes.ptr()));
    } else {
        // PyNumber_Index turns an int-like value into an int and raises TypeError for floats and
        // other non-integers.
        py::object n = tk::steal(PyNumber_Index(num_nodes.ptr()));
        // The index manager takes plain ints only.
        count = n;
        // OR-tools stops the process on a negative node count.
        if (tk::op::test(n, py::int_(0), Py_LT)) tk::raise(PyExc_ValueError, "节点数量" + text(n) + "不能为负");
        if (!ids::in_range(n, 0, max_count + 1)) too_many("节点数量", n);
        // For a plain count, ids and positions are the same: both tables map p to p for each p
        // from 0 to n-1.
        for (long long i = 0, end = ids::to_ll(n); i < end; ++i) {
            py::int_ pos(i);
            tk::check(PyDict_SetItem(orid.ptr(), pos.ptr(), pos.ptr()));
            tk::check(PyDict_SetItem(nodeorid.ptr(), pos.ptr(), pos.ptr()));
            tick(i);
        }
    }
    // Gives a vehicle's start or end as a node position. The circuit's own field is converted
    // through ori_to_node; failing that, the depot id is looked up in orid. With neither, a
    // ValueError with the given message is raised.
    auto end_of = [&](py::handle c, py::handle field, const char *missing) -> py::object {
        py::object node = tk::get_attr(c, field);
        if (!node.is_none()) return ori_to_node(self, node);
        if (!depot.is_none()) return tk::steal(PyObject_GetItem(orid.ptr(), depot.ptr()));
        tk::raise(PyExc_ValueError, missing);
    };
    for (py::handle c : circuit) {
        starts.append(end_of(c, QUOR_STR("start_node"), "circuit 未指定 start_node 时必须提供 depot"));
        ends.append(end_of(c, QUOR_STR("end_node"), "circuit 未指定 end_node 时必须提供 depot"));
    }
    // The vehicle count is the circuit's length, which is the same as the number of starts and
    // ends appended above.
    Py_ssize_t vehicles = PyObject_Size(circuit.ptr());
    if (vehicles < 0) throw py::error_already_set();
    if (vehicles > max_count) too_many("车辆数量", py::int_(vehicles));

    py::object pywrapcp = a.global(QUOR_STR("pywrapcp"));
    // The starts and ends lists are index-aligned with the circuit, so vehicle v starts at
    // starts[v] and ends at ends[v].
    py::object manager = tk::get_attr(pywrapcp, QUOR_STR("RoutingIndexManager"))(count, vehicles, starts, ends);
    tk::set_attr(self, QUOR_STR("_Vrp__manager"), manager);
    py::object routing = tk::get_attr(pywrapcp, QUOR_STR("RoutingModel"))(manager);
    tk::set_attr(self, QUOR_STR("_Vrp__routing"), routing);

    // Tables for the transit callbacks, read once: the manager and the ids are fixed.
    auto search = std::make_shared<Search>();
    Sizes s = sizes_of(routing);
    py::object index_to_node = tk::get_attr(manager, QUOR_STR("IndexToNode"));
    // position[i] is the node position behind routing index i. It is taken from the manager once,
    // so the callbacks need no Python call for each arc.
    search->position.resize(static_cast<size_t>(s.indices()));
    for (long long i = 0; i < s.indices(); ++i) {
        search->position[static_cast<size_t>(i)] = ids::to_ll(index_to_node(i));
        tick(i);
    }
    long long n = ids::to_ll(count);
    search->ids.reserve(static_cast<size_t>(n));
    // ids[p] is the user id at position p, so ids[position[i]] gives the id for routing index i.
    for (long long p = 0; p < n; ++p) {
        search->ids.push_back(tk::steal(PyObject_GetItem(nodeorid.ptr(), py::int_(p).ptr())));
        tick(p);
    }
    // Stops a search once a callback has failed, and is reset with it.
    py::object limit = tk::get_attr(tk::get_attr(routing, QUOR_STR("solver"))(), QUOR_STR("CustomLimit"))(make_stop(search));
    tk::get_attr(routing, QUOR_STR("AddSearchMonitor"))(limit);
    // The Search is kept on the instance inside a capsule; search(self) reads the same object back
    // for callbacks, solve and calc_solution.
    tk::set_attr(self, QUOR_STR("_Vrp__search"), make_search_capsule(std::move(search)));

    // _record is called last so the flags start out in their initial state.
    tk::get_attr(self, QUOR_STR("_record"))();
    return py::none();
}

// Resets the per-model state: no solve done, no dimension names registered, no time limit, and no
// capacity pre-handling done.
py::object record_(tk::Args &a) {
    py::handle self = a[0];
    tk::set_attr(self, QUOR_STR("_is_solve"), py::bool_(false));
    tk::set_attr(self, QUOR_STR("_set_dimension"), tk::steal(PySet_New(nullptr)));
    tk::set_attr(self, QUOR_STR("_time_limit_seconds"), py::none());
    tk::set_attr(self, QUOR_STR("_prehandled"), py::bool_(false));
    return py::none();
}

// ---- arc costs, solving, routes -------------------------------------------------------

py::object set_distance(tk::Args &a) {
    // a[1] is a callable or a dict keyed by (from, to); a[2] is an optional vehicle number.
    py::handle self = a[0], data = a[1], vehicle = a[2];
    check_change(self, "set_distance", true);
    // data_kind is called here only for its check of the data's type, so bad data fails before a
    // callback is registered.
    data_kind(data);
    py::object r = routing(self);
    long long vehicles = num_vehicles(self);
    // OR-tools stops the process on an arc cost without vehicles.
    if (vehicles == 0) tk::raise(PyExc_ValueError, "模型没有车辆");
    // The vehicle number is checked against the model's vehicle count before it is passed to
    // OR-tools.
    py::object v = vehicle.is_none() ? py::none() : vrp::vehicle(vehicle, vehicles);
    // The transit callback reads the cached Search tables. With no vehicle given, the cost applies
    // to every vehicle.
    py::object index = tk::get_attr(r, QUOR_STR("RegisterTransitCallback"))(make_transit(search(self), data, "set_distance"));
    if (v.is_none()) tk::get_attr(r, QUOR_STR("SetArcCostEvaluatorOfAllVehicles"))(index);
    else tk::get_attr(r, QUOR_STR("SetArcCostEvaluatorOfVehicle"))(index, v);
    return py::none();
}

long long index_value(py::handle self, py::handle o, long long end) {
    // as_whole gives a null object when o is not a whole number.
    py::object v = ids::as_whole(o);
    // Not an index: the manager reports it.
    if (!v) tk::get_attr(manager(self), QUOR_STR("IndexToNode"))(o);
    return ids::to_ll(routing_index(v, end));
}

// Works out one arc's transit for (from_index, to_index) through transit_value and the cached
// tables, the same path the registered callbacks use.
py::object distance_callback(tk::Args &a) {
    py::handle self = a[0], data = a[1];
    Data kind = data_kind(data);
    auto s = search(self);
    // Both indices are taken against the Search's index count.
    long long from = index_value(self, a[2], s->indices()), to = index_value(self, a[3], s->indices());
    long long out = 0;
    if (!transit_value(*s, data, kind, from, to, out)) throw py::error_already_set();
    return py::int_(out);
}

// OR-tools' status of a search it did not begin: its parameters are invalid.
constexpr long long routing_invalid = 5;

// A search without a solution, where a soft cost that OR-tools multiplies out
// itself may pass 64 bits: OR-tools finds no solution then, rather than one
// of a cost it cannot hold, so the missing solution may be the overflow's
// doing or the model's own.
void check_soft_costs(const Search &s, py::handle r) {
    // Costs are multiplied as Python ints, so they do not wrap. Anything above the largest int64
    // is then reported as a possible overflow.
    py::int_ largest(std::numeric_limits<long long>::max());
    for (const auto &c : s.soft_costs) {
        py::object most;
        // For a dimension cost, the worst case is the widest span the cumuls still allow, minus
        // the bound. For example, cost 3, bound 10 and span 14 give an excess of 4, so a linear
        // cost can reach 12 and a quadratic one 3·4·4 = 48.
        if (c.dimension) {
            auto cumul = [&](const char *end) {
                py::object index = tk::get_attr(r, py::str(end))(c.vehicle);
                return tk::get_attr(c.dimension, QUOR_STR("CumulVar"))(index);
            };
            py::object span = tk::op::sub(tk::get_attr(cumul("End"), QUOR_STR("Max"))(),
                                          tk::get_attr(cumul("Start"), QUOR_STR("Min"))());
            py::object excess = tk::op::sub(span, c.bound);
            // A span that cannot pass the bound cannot incur this cost, so the entry is skipped.
            if (!tk::op::test(excess, py::int_(0), Py_GT)) continue;
            most = tk::op::mul(c.cost, c.quadratic ? tk::op::mul(excess, excess) : excess);
        } else {
            long long vehicles = ids::to_ll(tk::get_attr(r, QUOR_STR("vehicles"))());
            // For a group cost, the worst case is the group spread over as many vehicles as exist,
            // each vehicle past the first paying once. For example, group 5, 3 vehicles and cost 7
            // give 7·(3−1) = 14.
            most = tk::op::mul(c.cost, py::int_(std::min(c.group, vehicles) - 1));
        }
        if (tk::op::test(most, largest, Py_GT))
            tk::raise(PyExc_OverflowError, std::string(c.call) + ": 成本最多可达 " + text(most) +
                                               ", 超出 64 位整数的范围: 没有找到解, 可能是这项软成本溢出所致");
    }
}

py::object solve(tk::Args &a) {
    py::handle self = a[0];
    // params is taken as a new owned reference because it may be replaced by a default parameter
    // object below.
    py::object params = tk::borrow(a[1].ptr());
    auto s = search(self);
    // Called from one of the model's own callbacks: OR-tools cannot search a
    // model twice at once. The callback may swallow the refusal, so it is
    // also what the running search raises.
    if (s->running) {
        const char *refused = "不能在模型的回调中再次调用同一模型的 solve";
        // The error is set before s->fail() so the failure recorded on the shared Search carries
        // this message.
        PyErr_SetString(PyExc_RuntimeError, refused);
        s->fail();
        tk::raise(PyExc_RuntimeError, refused);
    }
    // OR-tools stops the process on a search without nodes.
    if (ids::to_ll(tk::get_attr(routing(self), QUOR_STR("nodes"))()) == 0) tk::raise(PyExc_ValueError, "模型没有节点");
    // Pre-handling runs before every solve, but _prehandled makes it do its work only once.
    tk::get_attr(self, QUOR_STR("_prehandle"))();
    py::object limit = tk::get_attr(self, QUOR_STR("_time_limit_seconds"));
    if (tk::truth(limit)) {
        // A time limit needs a parameter object to carry it, so default parameters are created
        // when none were given.
        if (!tk::truth(params)) params = a.global(QUOR_STR("VrpRoutingSearchParameters"))();
        tk::get_attr(params, QUOR_STR("set_time_limit_seconds"))(limit);
    }
    py::object r = routing(self);
    // The closed flag is saved so that a refused parameter set can restore it below.
    const bool was_closed = s->closed;
    py::object solution = with_search(*s, r, [&] {
        // OR-tools closes the model as it begins: later changes but a few are ignored.
        s->closed = true;
        if (tk::truth(params)) {
            py::object or_params = tk::get_attr(params, QUOR_STR("_to_or_parameter"))();
            return tk::long_call([&] {
                PyObject *argv[] = {r.ptr(), or_params.ptr()};
                // With PY_VECTORCALL_ARGUMENTS_OFFSET, argv[0] is the routing model the method is
                // called on, and the count includes it.
                return tk::steal(PyObject_VectorcallMethod(QUOR_STR("SolveWithParameters").ptr(), argv,
                                                           2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
            });
        }
        return tk::long_call([&] {
            PyObject *argv[] = {r.ptr()};
            return tk::steal(
                PyObject_VectorcallMethod(QUOR_STR("Solve").ptr(), argv, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        });
    });
    if (!tk::truth(solution)) {
        // Parameters OR-tools refuses leave the model open (it has no cost classes until closed).
        if (!was_closed && ids::to_ll(tk::get_attr(r, QUOR_STR("status"))()) == routing_invalid &&
            ids::to_ll(tk::get_attr(r, QUOR_STR("GetCostClassesCount"))()) == 0)
            s->closed = false;
        // The overflow check runs only when the search found no solution.
        check_soft_costs(*s, r);
    }
    // OR-tools saturates the total cost at the largest int64; its search
    // cannot tell such solutions apart.
    if (tk::truth(solution)) {
        py::object cost = tk::get_attr(solution, QUOR_STR("ObjectiveValue"))();
        // A cost equal to the largest int64 is treated as saturated and raised as OverflowError
        // instead of being returned.
        if (tk::op::test(cost, py::int_(std::numeric_limits<long long>::max()), Py_GE))
            tk::raise(PyExc_OverflowError, "目标值(objective_value)超出 64 位整数的范围: 路由库的总成本饱和于 " +
                                               text(cost));
    }
    // The attributes use Python's mangled form of a double-underscore name in class Vrp. _is_solve
    // becomes true even when no solution was found, and objective_value tells these two cases
    // apart.
    tk::set_attr(self, QUOR_STR("_Vrp__solution"), solution);
    tk::set_attr(self, QUOR_STR("_is_solve"), py::bool_(true));
    if (!tk::truth(solution)) return py::none();
    // With a solution, solve returns the routes from _calc_solution, one list of user ids per
    // vehicle.
    return tk::get_attr(self, QUOR_STR("_calc_solution"))(solution);
}

py::object calc_solution(tk::Args &a) {
    py::handle self = a[0], solution = a[1];
    py::object r = routing(self);
    auto s = search(self);
    Sizes sz = sizes_of(r);
    py::object start = tk::get_attr(r, QUOR_STR("Start")), next_var = tk::get_attr(r, QUOR_STR("NextVar"));
    py::object value = tk::get_attr(solution, QUOR_STR("Value"));
    // Turns a routing index into the user's id via position, then ids, after checking the index is
    // in range.
    auto id_at = [&](long long index) -> py::handle {
        if (index < 0 || index >= s->indices()) tk::raise(PyExc_IndexError, "路由索引" + std::to_string(index) + "不存在");
        return s->ids[static_cast<size_t>(s->position[static_cast<size_t>(index)])];
    };
    py::list routes;
    for (long long v = 0; v < sz.vehicles; ++v) {
        py::list route;
        long long index = ids::to_ll(start(v));
        // Each route follows NextVar values from the vehicle's Start until it reaches an index at
        // or above sz.size. The step count raises an error if the walk takes more than sz.size
        // steps, which would otherwise loop forever on a cycle.
        for (long long steps = 0; index < sz.size; ++steps) {
            route.append(id_at(index));
            if (steps > sz.size) tk::raise(PyExc_RuntimeError, "路线没有终点");
            index = ids::to_ll(value(next_var(index)));
        }
        // The index that ends the walk is appended as well, so each route holds both its start and
        // its end.
        route.append(id_at(index));
        routes.append(route);
    }
    return routes;
}

py::object objective_value(tk::Args &a) {
    py::handle self = a[0];
    // Both checks raise AssertionError: the first when solve was never called, the second when
    // solve found no solution.
    if (!tk::truth(tk::get_attr(self, QUOR_STR("_is_solve")))) tk::raise(PyExc_AssertionError, "未调用 solve 方法");
    py::object solution = tk::get_attr(self, QUOR_STR("_Vrp__solution"));
    if (!tk::truth(solution)) tk::raise(PyExc_AssertionError, "未找到可行解");
    return tk::get_attr(solution, QUOR_STR("ObjectiveValue"))();
}

py::object prehandle(tk::Args &a) {
    py::handle self = a[0];
    // _prehandled is cleared only by _record, so capacity dimensions are added once per model even
    // when solve is called again.
    if (tk::truth(tk::get_attr(self, QUOR_STR("_prehandled")))) return py::none();
    tk::get_attr(self, QUOR_STR("_prehandle_vehicle_capacity"))();
    tk::set_attr(self, QUOR_STR("_prehandled"), py::bool_(true));
    return py::none();
}

// ---- capacities from circuits and node demands ------------------------------------

bool is_taken(py::handle self, py::handle r, py::handle name) {
    // A name counts as taken if it is in the instance's _set_dimension set or among the dimensions
    // the routing model already has.
    if (tk::check(PySequence_Contains(tk::get_attr(self, QUOR_STR("_set_dimension")).ptr(), name.ptr()))) return true;
    py::object names = tk::get_attr(r, QUOR_STR("GetAllDimensionNames"))();
    return tk::check(PySequence_Contains(names.ptr(), name.ptr())) != 0;
}

py::object prehandle_vehicle_capacity(tk::Args &a) {
    py::handle self = a[0];
    py::object circuits = tk::get_attr(self, QUOR_STR("_circuit"));
    std::vector<py::object> caps_of;
    // any and all track whether some circuit, and whether every circuit, sets capacitys. None set
    // means there is nothing to add; a mix of set and unset is an error.
    bool any = false, all = true;
    for (py::handle c : circuits) {
        caps_of.push_back(tk::get_attr(c, QUOR_STR("capacitys")));
        if (caps_of.back().is_none()) all = false;
        else any = true;
    }
    if (!any) return py::none();
    const char *all_vehicles = "若设置车辆容量，则所有车辆均应设置";
    const char *need_demands = "设置车辆容量后，节点需要有需求信息";
    if (!all) tk::raise(PyExc_AssertionError, all_vehicles);

    // Both maps are keyed by capacity kind. Two circuits with capacities [10, 5] and [8, 4] give
    // capacities {0: [10, 8], 1: [5, 4]}, one list per dimension.
    std::map<size_t, py::list> capacities, demands;
    size_t kinds = 0;
    bool first = true;
    for (auto &c : caps_of) {
        auto e = entries(c);
        // OR-tools would read past a kind's shorter capacity list.
        if (!first && e.size() != kinds) tk::raise(PyExc_AssertionError, all_vehicles);
        first = false;
        kinds = e.size();
        for (size_t k = 0; k < e.size(); ++k) capacities[k].append(non_negative(e[k], "容量"));
    }
    py::object nodes = tk::get_attr(self, QUOR_STR("_num_nodes"));
    // Demands come only from VrpNode entries, so a plain count or plain ids are refused.
    if (!PyList_Check(nodes.ptr())) tk::raise(PyExc_AssertionError, need_demands);
    py::object node_cls = a.global(QUOR_STR("VrpNode"));
    for (py::handle n : nodes) {
        if (!tk::check(PyObject_IsInstance(n.ptr(), node_cls.ptr()))) tk::raise(PyExc_AssertionError, need_demands);
        py::object d = tk::get_attr(n, QUOR_STR("demands"));
        if (d.is_none()) tk::raise(PyExc_AssertionError, need_demands);
        auto e = entries(d);
        // Every node needs a demand of each capacity kind.
        if (e.size() < kinds) tk::raise(PyExc_AssertionError, need_demands);
        // PyNumber_Index refuses non-integer demands. Entries beyond `kinds` are collected too,
        // but only kinds that have capacities get a dimension.
        for (size_t k = 0; k < e.size(); ++k) demands[k].append(tk::steal(PyNumber_Index(e[k].ptr())));
    }
    py::object r = routing(self);
    std::vector<py::object> names;
    // Every name is checked before any dimension is added, so a clash leaves the model unchanged.
    for (auto &[k, caps] : capacities) {
        names.push_back(tk::str(py::str("prehandle_vehicle_capacity{}").format(k)));
        // OR-tools would drop a second dimension of a taken name silently.
        if (is_taken(self, r, names.back()))
            tk::raise(PyExc_AssertionError, "维度名称" + text(names.back()) + "重复");
    }
    size_t i = 0;
    for (auto &[k, caps] : capacities) {
        // The demand list is ordered by node position, matching the positions in orid.
        py::object index = tk::get_attr(r, QUOR_STR("RegisterUnaryTransitVector"))(demands[k]);
        // Slack 0, per-vehicle capacities, and start cumuls fixed to zero.
        tk::get_attr(r, QUOR_STR("AddDimensionWithVehicleCapacity"))(index, 0, caps, true, names[i++]);
    }
    return py::none();
}

// ---- ids and counts -------------------------------------------------------------------

void init(tk::Module &m) {
    // The imports come first because record() and the "C" alias evaluate annotation strings in
    // these globals.
    m.import_module("collections");
    m.import_from("dataclasses", {"dataclass"});
    m.import_from("typing", {"Callable"});
    m.import_from("ortools.constraint_solver", {"pywrapcp"});
    m.import_from("quor.vrp.params",
                  {"VrpPickupDeliveryPolicy", "VrpRoutingDimension", "VrpRoutingSearchParameters", "VrpVar"});

    // required is 0, so every VehicleCircuit field defaults to None.
    record(m, "VehicleCircuit",
           {{"name", "str | None"},
            {"start_node", "int | None"},
            {"end_node", "int | None"},
            {"capacitys", "int | list[int] | None"}},
           0, "车辆相关配置");
    // C is the type alias used in the signatures below: a callable of two ints or a dict keyed by
    // int pairs.
    m.set("C", eval(m, "Callable[[int, int], int] | dict[tuple[int, int], int]"));
    // required is 1, so node must be given and demands defaults to None.
    record(m, "VrpNode", {{"node", "int"}, {"demands", "int | list[int] | None"}}, 1, nullptr);

    auto c = m.cls("Vrp");
    c.no_copies();
    c.def({"__init__",
           "(self, num_nodes: list[int] | int | list[VrpNode], circuit: list[VehicleCircuit], depot: int | None = None)",
           vrp_init});
    c.def({"set_distance", "(self, distance_matrix: C, vehicle: int | None = None)", set_distance});
    c.def({"constrain_node_to_loc_range", "(self, loc_range: dict[int, tuple[int, int]])",
           rules::constrain_node_to_loc_range});
    c.def({"add_constr", "(self, expr)", rules::add_constr});
    c.def({"add_dimension",
           "(self, evaluator_callback: C | list[C], slack_max: int, capacity: int | list[int], "
           "fix_start_cumul_to_zero: bool, name: str) -> VrpRoutingDimension",
           rules::add_dimension});
    c.def({"get_dimension", "(self, name: str) -> VrpRoutingDimension", rules::get_dimension});
    c.def({"add_time_dimension",
           "(self, time_callback: C, time_windows: dict[int, tuple[int, int]] | None = None, slack_max: int = 0, "
           "horizon: int = 1000000, fix_start_cumul_to_zero: bool = True, minimize_endpoints: bool = True, "
           "name: str = 'Time') -> VrpRoutingDimension",
           rules::add_time_dimension});
    c.def({"_set_cumul_range", "(self, dim: VrpRoutingDimension, ori_node: int, lb: int, ub: int)",
           rules::set_cumul_range});
    c.def({"add_pickup_and_delivery", "(self, pickup: int, delivery: int, order_dimension_name: str | None = None)",
           rules::add_pickup_and_delivery});
    c.def({"add_disjunction", "(self, ori_nodes: int | list[int], penalty: int, max_cardinality: int = 1) -> int",
           rules::add_disjunction});
    // The value is checked by time_limit and stored; solve applies it to the search parameters.
    c.def({"set_time_limit", "(self, seconds: int) -> None", [](tk::Args &a) {
               time_limit(a[1], "set_time_limit");
               tk::set_attr(a[0], QUOR_STR("_time_limit_seconds"), a[1]);
               return py::none();
           }});
    c.def({"solve", "(self, search_parameters: VrpRoutingSearchParameters | None = None)", solve});
    c.def({"add_variable_by_finalizer",
           "(self, var: VrpVar, maximize: bool = False, weight: int | None = None, target: int | None = None)",
           rules::add_variable_by_finalizer});
    c.def({"active_var", "(self, ori_node: int)", rules::active_var});
    c.def({"next_var", "(self, ori_node: int)", rules::next_var});
    c.def({"vehicle_var", "(self, ori_node: int)", rules::vehicle_var});
    c.def({"objective_value", "(self)", objective_value});
    c.def({"set_fixed_cost_of_all_vehicles", "(self, cost: int)", rules::set_fixed_cost_of_all_vehicles});
    c.def({"set_fixed_cost_of_vehicle", "(self, cost: int, vehicle: int)", rules::set_fixed_cost_of_vehicle});
    c.def({"set_allowed_vehicles", "(self, ori_node: int, vehicles: list[int])", rules::set_allowed_vehicles});
    c.def({"add_pickup_and_delivery_sets",
           "(self, pickup_disjunction: int, delivery_disjunction: int, order_dimension_name: str | None = None)",
           rules::add_pickup_and_delivery_sets});
    c.def({"set_pickup_and_delivery_policy", "(self, policy: VrpPickupDeliveryPolicy, vehicle: int | None = None)",
           rules::set_pickup_and_delivery_policy});
    c.def({"active_vehicle_var", "(self, vehicle: int) -> VrpVar", rules::active_vehicle_var});
    c.def({"cost_var", "(self) -> VrpVar", rules::cost_var});
    c.def({"set_max_active_vehicles", "(self, max_vehicles: int)", rules::set_max_active_vehicles});
    c.def({"set_vehicle_used_when_empty", "(self, is_used: bool, vehicle: int | None = None)",
           rules::set_vehicle_used_when_empty});
    c.def({"is_vehicle_used", "(self, vehicle: int) -> bool", rules::is_vehicle_used});
    c.def({"status", "(self) -> int", rules::status});
    c.def({"add_soft_same_vehicle_constraint", "(self, ori_nodes: list[int], cost: int)",
           rules::add_soft_same_vehicle_constraint});
    c.def({"unperformed_penalty", "(self, ori_node: int) -> int", rules::unperformed_penalty});
    c.def({"add_node_precedence", "(self, dimension_name: str, first_node: int, second_node: int, offset: int = 0)",
           rules::add_node_precedence});
    c.def({"add_constant_dimension",
           "(self, val: int, capacity: int, name: str, slack_max: int = 0, fix_start_cumul_to_zero: bool = True)"
           " -> VrpRoutingDimension",
           rules::add_constant_dimension});
    c.def({"add_vector_dimension",
           "(self, values: list[int], capacity: int, name: str, fix_start_cumul_to_zero: bool = True)"
           " -> VrpRoutingDimension",
           rules::add_vector_dimension});
    c.def({"add_matrix_dimension",
           "(self, values: list[list[int]], capacity: int, name: str, fix_start_cumul_to_zero: bool = True)"
           " -> VrpRoutingDimension",
           rules::add_matrix_dimension});
    c.def({"add_break",
           "(self, vehicle: int, earliest_start: int, latest_start: int, duration: int, dimension_name: str = 'Time', "
           "node_visit_transits: list[int] | None = None, break_distance: int | None = None, "
           "break_min_duration: int | None = None)",
           rules::add_break});
    c.def({"value", "(self, var: VrpVar) -> int", rules::value});
    c.def({"value_min", "(self, var: VrpVar) -> int", rules::value_min});
    c.def({"value_max", "(self, var: VrpVar) -> int", rules::value_max});
    c.def({"num_vehicles", "(self) -> int",
           [](tk::Args &a) { return tk::get_attr(routing(a[0]), QUOR_STR("vehicles"))(); }, "获取车辆数量"});
    c.def({"num_nodes", "(self) -> int", [](tk::Args &a) { return tk::get_attr(routing(a[0]), QUOR_STR("nodes"))(); },
           "获取节点数量"});
    c.def({"get_arc_cost_for_vehicle", "(self, from_ori_node: int, to_ori_node: int, vehicle: int) -> int",
           rules::get_arc_cost_for_vehicle});
    // The underscored methods form the internal steps of solve and the constructor.
    c.def({"_prehandle", "(self) -> None", prehandle});
    c.def({"_prehandle_vehicle_capacity", "(self)", prehandle_vehicle_capacity, "车辆最大容量限制"});
    c.def({"_calc_solution", "(self, solution)", calc_solution, "打印解"});
    c.def({"_distance_callback", "(self, distance_matrix: C, from_index: int, to_index: int) -> int",
           distance_callback});
    c.def({"_record", "(self) -> None", record_});
    c.def({"ori_to_node", "(self, ori_node: int) -> int", [](tk::Args &a) { return ori_to_node(a[0], a[1]); }});
    c.def({"node_to_ori", "(self, node: int) -> int", [](tk::Args &a) { return node_to_ori(a[0], a[1]); }});
    c.def({"node_to_index", "(self, node: int) -> int", [](tk::Args &a) { return node_to_index(a[0], a[1]); }});
    c.def({"index_to_node", "(self, index: int) -> int", [](tk::Args &a) { return index_to_node(a[0], a[1]); }});
    c.def({"ori_to_index", "(self, ori_node: int) -> int", [](tk::Args &a) { return ori_to_index(a[0], a[1]); }});
    c.def({"index_to_ori", "(self, index: int) -> int", [](tk::Args &a) { return index_to_ori(a[0], a[1]); }});
    c.build();

    // Only these three names are exported from the module.
    m.set_all({"Vrp", "VrpNode", "VehicleCircuit"});
}

}  // namespace
QUOR_MODULE("quor.vrp.solver", init, {});
}  // namespace quor
