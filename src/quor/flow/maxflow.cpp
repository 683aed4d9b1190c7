// quor.flow.maxflow: MaxFlowStatus and SimpleMaxFlow, a facade over OR-tools'
// maximum-flow solver.
#include "flow/flow.h"

namespace quor {
namespace {

// Registers a Python module with a MaxFlowStatus enum and a non-copyable SimpleMaxFlow class whose
// methods forward to an OR-tools SimpleMaxFlow solver kept on each instance. __init__ stores that
// solver, an _is_optimize flag and a cell counting the arcs whose flows the solver holds. Batch
// arc additions check their arrays here before handing them over. optimize empties the cell,
// solves, sets the flag and records the arc count. The flow, flows, min-cut and optimal_flow
// readers then go through flow::read_flows or flow::require_solved with that state.
#define LIST_OR_ARRAY "list[int] | NDArray[_np.int32]"

// The attribute name is what Python's name mangling makes of `__max_flow` inside class
// SimpleMaxFlow, so Python code in that class sees the solver init_ stores.
py::object solver(py::handle self) { return tk::get_attr(self, QUOR_STR("_SimpleMaxFlow__max_flow")); }

// Arcs whose flows the solver holds: those that existed at its last solve.
py::object solved_cell(py::handle self) { return tk::get_attr(self, QUOR_STR("_SimpleMaxFlow__solved_arcs")); }
// The count optimize records in the cell: zero from __init__ until a solve returns.
long long solved_arcs(py::handle self) { return flow::solved_arcs(solved_cell(self)); }

py::object call(py::handle self, py::handle name) { return tk::get_attr(solver(self), name)(); }

// For queries that read solve results: flow::require_solved receives the instance and the error
// message before the call is forwarded.
py::object guarded(tk::Args &a, py::handle name) {
    flow::require_solved(a[0], "请先求解最大流");
    return call(a[0], name);
}

// Sets the three attributes every other method reads; the solver class comes from the
// `_or_max_flow` global that init imports.
py::object init_(tk::Args &a) {
    py::handle self = a[0];
    py::object solver = tk::get_attr(a.global(QUOR_STR("_or_max_flow")), QUOR_STR("SimpleMaxFlow"))();
    tk::set_attr(self, QUOR_STR("_SimpleMaxFlow__max_flow"), solver);
    tk::set_attr(self, QUOR_STR("_is_optimize"), py::bool_(false));
    tk::set_attr(self, QUOR_STR("_SimpleMaxFlow__solved_arcs"), flow::new_solved_arcs());
    return py::none();
}

// If any argument does not form a batch, the raw arguments go to OR-tools unchanged and its own
// conversion applies. Otherwise the lengths must match: tails 3, heads 3, capacities 2 raises with
// the lengths 3, 3, 2. The checked batch arrays, not the original arguments, are then passed on.
py::object add_arcs_with_capacity(tk::Args &a) {
    py::object f = tk::get_attr(solver(a[0]), QUOR_STR("add_arcs_with_capacity"));
    flow::IdBatch tails = flow::node_batch(a[1]), heads = flow::node_batch(a[2]);
    flow::IntBatch caps(a[3], true);
    if (!tails || !heads || !caps) return f(a[1], a[2], a[3]);
    if (tails.size() != heads.size() || tails.size() != caps.size())
        flow::raise_lengths("tails, heads, capacities", {tails.size(), heads.size(), caps.size()});
    flow::check_whole({"tails", "heads", "capacities"}, tails, heads, caps);
    flow::check_nodes(tails);
    flow::check_nodes(heads);
    flow::check_capacities(caps);
    return f(tails.array, heads.array, caps.array);
}

// Each argument passes through its flow helper first, and the solver receives the converted
// values.
py::object add_arc_with_capacity(tk::Args &a) {
    return tk::get_attr(solver(a[0]), QUOR_STR("add_arc_with_capacity"))(flow::new_node(a[1]), flow::new_node(a[2]),
                                                                         flow::capacity(a[3]));
}

py::object optimize(tk::Args &a) {
    py::handle self = a[0];
    py::object s = solver(self);
    py::object cell = solved_cell(self);
    // The solve replaces the flows the solver holds.
    flow::set_solved_arcs(cell, 0);
    // Source and sink pass through ids::integer; if solve raises, the cell stays at zero and
    // _is_optimize keeps its old value.
    py::object status = tk::get_attr(s, QUOR_STR("solve"))(ids::integer(a[1]), ids::integer(a[2]));
    tk::set_attr(self, QUOR_STR("_is_optimize"), py::bool_(true));
    // Arcs added after this point have indices at or above the recorded count, so they are not
    // counted as solved.
    flow::set_solved_arcs(cell, flow::num_arcs(s));
    // The solver's status value is looked up in MaxFlowStatus, whose members are 0 to 3.
    return a.global(QUOR_STR("MaxFlowStatus"))(tk::get_attr(status, QUOR_STR("value")));
}

// flow::arc turns the index argument into an arc id, with this solver at hand, before tail, head
// or capacity reads it.
py::object arc_read(tk::Args &a, py::handle name) {
    py::object s = solver(a[0]);
    return tk::get_attr(s, name)(flow::arc(a[1], s));
}

// flow and flows share flow::read_flows and differ only in the flag: false for the one-arc form,
// true for the batch form.
py::object flow_(tk::Args &a) { return flow::read_flows(a, false, "请先求解最大流", solver, solved_arcs); }
py::object flows(tk::Args &a) { return flow::read_flows(a, true, "请先求解最大流", solver, solved_arcs); }

// Calls the instance's own num_arcs, tail, head and flow, so flow's solve check applies to each
// arc. With flows 3, 0, 2 on arcs 0 to 2, the result holds tuples for arcs 0 and 2 only; with no
// arcs it is empty.
py::object get_solution(tk::Args &a) {
    py::handle self = a[0];
    py::list out;
    py::object n = tk::get_attr(self, QUOR_STR("num_arcs"))();
    py::object count = tk::builtin("range")(n);
    py::object zero = py::int_(0);
    for (py::handle i : count) {
        // Checking signals on each arc lets Ctrl-C stop a long walk with KeyboardInterrupt.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        py::object tail = tk::get_attr(self, QUOR_STR("tail"))(i);
        py::object head = tk::get_attr(self, QUOR_STR("head"))(i);
        py::object f = tk::get_attr(self, QUOR_STR("flow"))(i);
        if (tk::op::test(f, zero, Py_GT)) out.append(py::make_tuple(tail, head, f));
    }
    return out;
}

// The imported names become module globals; init_ and optimize look up `_or_max_flow` and
// `MaxFlowStatus` through a.global.
void init(tk::Module &m) {
    m.import_from("enum", {"Enum"});
    m.import_module("numpy", "_np");
    m.import_from("numpy.typing", {"NDArray"});
    m.import_module("ortools.graph.python.max_flow", "_or_max_flow");

    // Member values match the status codes optimize passes in, 0 through 3.
    auto status = m.cls("MaxFlowStatus", py::make_tuple(m.get("Enum")));
    status.attr("OPTIMAL", py::int_(0));
    status.attr("POSSIBLE_OVERFLOW", py::int_(1));
    status.attr("BAD_INPUT", py::int_(2));
    status.attr("BAD_RESULT", py::int_(3));
    py::object status_cls = status.build();

    auto c = m.cls("SimpleMaxFlow");
    c.no_copies();
    c.doc("最大流");
    flow::unpack_members(c, status_cls, {"OPTIMAL", "POSSIBLE_OVERFLOW", "BAD_INPUT", "BAD_RESULT"});
    c.def({"__init__", "(self) -> None", init_});
    c.def({"add_arcs_with_capacity",
           "(self, tails: " LIST_OR_ARRAY ", heads: " LIST_OR_ARRAY ", capacities: " LIST_OR_ARRAY
           ") -> NDArray[_np.int32]",
           add_arcs_with_capacity,
           "\n"
           "        添加有容量的弧\n"
           "        :param tails: 起始节点列表\n"
           "        :param heads: 终止节点列表\n"
           "        :param capacities: 容量列表\n"
           "        :return: 弧索引列表\n"
           "        "});
    c.def({"add_arc_with_capacity", "(self, tail: int, head: int, capacity: int) -> int", add_arc_with_capacity,
           "\n"
           "        添加单条有容量的弧\n"
           "        :param tail: 起始节点\n"
           "        :param head: 终止节点\n"
           "        :param capacity: 容量\n"
           "        :return: 弧索引\n"
           "        "});
    c.def({"optimize", "(self, source: int, sink: int) -> MaxFlowStatus", optimize,
           "\n"
           "        求解最大流\n"
           "        :param source: 源节点索引\n"
           "        :param sink: 汇节点索引\n"
           "        :return: 求解状态常量\n"
           "        "});
    c.def({"num_nodes", "(self)", [](tk::Args &a) { return call(a[0], QUOR_STR("num_nodes")); },
           "\n"
           "        获取节点数量\n"
           "        :return: 节点数量\n"
           "        "});
    c.def({"num_arcs", "(self)", [](tk::Args &a) { return call(a[0], QUOR_STR("num_arcs")); },
           "\n"
           "        获取弧数量\n"
           "        :return: 弧数量\n"
           "        "});
    c.def({"tail", "(self, arc: int) -> int", [](tk::Args &a) { return arc_read(a, QUOR_STR("tail")); },
           "\n"
           "        获取起始节点\n"
           "        :return: 起始节点\n"
           "        "});
    c.def({"head", "(self, arc: int) -> int", [](tk::Args &a) { return arc_read(a, QUOR_STR("head")); },
           "\n"
           "        获取终止节点\n"
           "        :return: 终止节点\n"
           "        "});
    c.def({"capacity", "(self, arc: int) -> int", [](tk::Args &a) { return arc_read(a, QUOR_STR("capacity")); },
           "\n"
           "        获取容量\n"
           "        :return: 容量\n"
           "        "});
    c.def({"flow", "(self, arc: int) -> int", flow_,
           "\n"
           "        求解成功后才可以使用\n"
           "        获取流\n"
           "        :return: 流\n"
           "        "});
    c.def({"flows", "(self, arcs: " LIST_OR_ARRAY ") -> NDArray[_np.int32]", flows,
           "\n"
           "        求解成功后才可以使用\n"
           "        获取流列表\n"
           "        :return: 流列表\n"
           "        "});
    c.def({"get_source_side_min_cut", "(self) -> NDArray[_np.int32]",
           [](tk::Args &a) { return guarded(a, QUOR_STR("get_source_side_min_cut")); },
           "\n"
           "        求解成功后才可以使用\n"
           "        获取源侧最小割集\n"
           "        :return: 源侧最小割集\n"
           "        "});
    c.def({"get_sink_side_min_cut", "(self) -> NDArray[_np.int32]",
           [](tk::Args &a) { return guarded(a, QUOR_STR("get_sink_side_min_cut")); },
           "\n"
           "        求解成功后才可以使用\n"
           "        获取汇侧最小割集\n"
           "        :return: 汇侧最小割集\n"
           "        "});
    c.def({"optimal_flow", "(self) -> int", [](tk::Args &a) { return guarded(a, QUOR_STR("optimal_flow")); },
           "\n"
           "        获取最大流\n"
           "        :return: 最大流\n"
           "        "});
    c.def({"get_solution", "(self) -> list[tuple[int, int, int]]", get_solution});
    c.build();
}

}  // namespace
QUOR_MODULE("quor.flow.maxflow", init, {});
}  // namespace quor
