// quor.constants: enumerations, P1..P9, Params and CpDomain.
#include "toolkit/module.h"

namespace quor {
namespace {

py::object make_enum(tk::Module &m, const char *name, std::initializer_list<std::pair<const char *, py::object>> members) {
    auto c = m.cls(name, py::make_tuple(m.get("Enum")));
    for (auto &[member, value] : members) c.attr(member, value);
    return c.build();
}

// Adds the items of range(lo, hi + 1) to `out`, with the interpreter's own
// errors for ends that are not integers.
void append_interval(py::handle pair, py::list &out) {
    // PySequence_GetItem keeps the ends as given, so a pair whose ends are not integers fails
    // inside range() with the interpreter's own TypeError. Each pair needs at least two items, and
    // any items after the second are ignored.
    py::object lo = tk::steal(PySequence_GetItem(pair.ptr(), 0));
    py::object hi = tk::steal(PySequence_GetItem(pair.ptr(), 1));
    // The upper end is inclusive, so (3, 5) gives range(3, 6) and appends 3, 4 and 5.
    py::object stop = tk::op::add(hi, py::int_(1));
    py::object r = tk::builtin("range")(lo, stop);
    for (py::handle v : r) out.append(v);
}

py::object all_values(tk::Args &a) {
    py::object domain = tk::get_attr(a[0], QUOR_STR("_domain"));
    py::list values;
    for (py::handle item : domain) {
        // Plain ints and floats go in as they are, and bool does too because it is a subclass of
        // int.
        if (PyLong_Check(item.ptr()) || PyFloat_Check(item.ptr())) {
            values.append(item);
        } else if (PyTuple_Check(item.ptr()) || PyList_Check(item.ptr())) {
            // A tuple or list item is read as a closed interval (lo, hi).
            append_interval(item, values);
        } else if (PyIndex_Check(item.ptr())) {
            // numpy integers and other integral scalars
            values.append(tk::steal(PyNumber_Index(item.ptr())));
        } else {
            tk::raise(PyExc_TypeError, "无法识别的定义域项: " + py::cast<std::string>(tk::repr(item)));
        }
    }
    // Duplicates are dropped by passing the values through a set, so the list comes back in set
    // order, not the domain's order. For example, [1, (3, 5), 3] collects [1, 3, 4, 5, 3] and
    // returns those four distinct values in some order.
    py::object unique = tk::steal(PySet_New(values.ptr()));
    return tk::steal(PySequence_List(unique.ptr()));
}

void init(tk::Module &m) {
    m.import_from("enum", {"Enum"});
    // p starts at 1 and is multiplied by 10 after each name, so P1 = 1, P2 = 10, and so on up to
    // P9 = 10**8.
    long long p = 1;
    for (int i = 1; i <= 9; ++i, p *= 10) {
        // Each name is built as a two-character C string, 'P' followed by the digit i.
        const char name[] = {'P', static_cast<char>('0' + i), '\0'};
        m.set(name, py::int_(p));
    }

    make_enum(m, "Vtype", {{"BINARY", py::str("B")}, {"CONTINUOUS", py::str("C")}, {"INTEGER", py::str("I")}});
    make_enum(m, "ObjType", {{"MINIMIZE", py::str("MIN")}, {"MAXIMIZE", py::str("MAX")}});
    make_enum(m, "OptimizationStatus",
              {{"ERROR", py::int_(-1)},
               {"OPTIMAL", py::int_(0)},
               {"INFEASIBLE", py::int_(1)},
               {"UNBOUNDED", py::int_(2)},
               {"FEASIBLE", py::int_(3)},
               {"INT_INFEASIBLE", py::int_(4)},
               {"NO_SOLUTION_FOUND", py::int_(5)},
               {"LOADED", py::int_(6)},
               {"CUTOFF", py::int_(7)},
               {"OTHER", py::int_(10000)}});
    make_enum(m, "CmpType", {{"LESS_EQUAL", py::int_(0)}, {"EQUAL", py::int_(1)}, {"GREATER_EQUAL", py::int_(2)}});
    make_enum(m, "SOSType", {{"SOS1", py::int_(1)}, {"SOS2", py::int_(2)}});

    // Each Params instance starts with every setting unset (None), except EnableOutput, which
    // starts as False.
    auto params = m.cls("Params");
    params.def({"__init__", "(self)", [](tk::Args &a) -> py::object {
                    py::handle self = a[0];
                    tk::set_attr(self, QUOR_STR("TimeLimit"), py::none());
                    tk::set_attr(self, QUOR_STR("MIPGap"), py::none());
                    tk::set_attr(self, QUOR_STR("EnableOutput"), py::bool_(false));
                    tk::set_attr(self, QUOR_STR("Precision"), py::none());
                    tk::set_attr(self, QUOR_STR("CpoptimizerPath"), py::none());
                    return py::none();
                }});
    params.build();

    auto domain = m.cls("CpDomain");
    domain.def({"__init__", "(self, domain: list[int] | list[tuple[int, int]], is_discrete: bool) -> None",
                [](tk::Args &a) -> py::object {
                    // The domain is stored exactly as it was passed in, and only all_values reads
                    // it.
                    tk::set_attr(a[0], QUOR_STR("_domain"), a[1]);
                    tk::set_attr(a[0], QUOR_STR("_is_discrete"), a[2]);
                    return py::none();
                }});
    // The factories make the module's CpDomain, looked up at call time.
    domain.staticmethod({"fromValue", "(values: list[int])", [](tk::Args &a) -> py::object {
                             return a.global(QUOR_STR("CpDomain"))(a[0], true);
                         }});
    domain.staticmethod({"fromInterval", "(interval: list[tuple[int, int]])", [](tk::Args &a) -> py::object {
                             return a.global(QUOR_STR("CpDomain"))(a[0], false);
                         }});
    domain.def({"all_values", "(self) -> list[int]", all_values});
    py::object cp_domain = domain.build();

    // The two factories are also exported at module level, bound to the built class's static
    // methods.
    m.set("fromValue", cp_domain.attr("fromValue"));
    m.set("fromInterval", cp_domain.attr("fromInterval"));
    py::list all;
    for (const char *n : {"P1", "P2", "P3", "P4", "P5", "P6", "P7", "P8", "P9", "Vtype", "SOSType", "ObjType",
                          "OptimizationStatus", "CmpType", "Params", "fromValue", "fromInterval", "CpDomain"})
        all.append(n);
    m.set("__all__", all);
}

}  // namespace
QUOR_MODULE("quor.constants", init, {});
}  // namespace quor
