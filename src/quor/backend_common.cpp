/*
 * Shared helpers for quor's solver back ends. Some register methods on a class builder, either
 * plainly, marked through the module's `override`, or as read-only properties, and wrap their
 * bodies so that they refuse to run while the same model is solving. The global `solving` table
 * ties each running solve to its backend object and thread; a `Solving` guard lives across an
 * optimize call, and its destructor drops the entry. Other helpers read user numbers (big-M, row
 * sides, objective values, settings, SOS weights, names, file names) and build the binary switches
 * and big-M rows behind addConstrOr. Package expressions give up their constants through reader
 * functions registered at run time.
 */
#include "backend_common.h"
#include "bigm.h"
#include "utilx.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace quor::backend {

// Defines the method on the class first, then passes that function through the module's
// `override`, so the class attribute is the marked function.
py::object def_override(tk::Module &m, tk::ClassBuilder &c, const tk::Def &def) {
    py::object f = c.def(def);
    // override() sets __override__ on the function and hands it back.
    m.get("override")(f);
    return f;
}

// Builds the function without attaching it, marks it with `override`, wraps it in a builtin
// `property` with no setter (read-only), and only then sets that property on the class under the
// getter's name.
py::object property_override(tk::Module &m, tk::ClassBuilder &c, const tk::Def &getter) {
    py::object f = m.get("override")(c.function(getter));
    py::object p = tk::builtin("property")(f);
    c.attr(getter.name, p);
    return p;
}

// Dispatches on the op's mark. Mark::None leaves the switch and falls to the plain definition
// below.
py::object declare(tk::Module &m, tk::ClassBuilder &c, const Op &op) {
    switch (op.mark) {
    case Mark::Override: return def_override(m, c, op.def);
    case Mark::Property: return property_override(m, c, op.def);
    case Mark::None: break;
    }
    return c.def(op.def);
}

// One entry per running solve, shared by every model. Entries hold the backend object's pointer
// and the ident of the thread that started the solve. A backend has entries only while a guarded
// optimize body runs.
std::vector<Running> solving;

// Removes at most one entry for this guard's backend.
Solving::~Solving() {
    // A thread that the interpreter ends at exit unwinds without the GIL:
    // the table is left as it is.
    if (!PyGILState_Check()) return;
    // Scans from the back, so when one backend has several entries, only the newest is removed.
    // The break stops the scan right after the erase, so the invalidated iterator is never used.
    for (auto it = solving.end(); it != solving.begin();) {
        if ((--it)->backend == backend_) {
            solving.erase(it);
            break;
        }
    }
}

// Refuses whenever the backend has any entry in `solving`, from whatever thread. This includes the
// solving thread itself, for example code run inside a solution callback.
void refuse_while_solving_slow(py::handle backend, const char *operation) {
    for (const Running &r : solving)
        if (r.backend == backend.ptr())
            tk::raise(PyExc_RuntimeError, std::string(operation) +
                                              " is refused while this model's solve runs (in a solution callback, "
                                              "read values only)");
}

// The facade's instance dict is keyed by the backend object itself and gives the model. In the
// model's dict, an existing entry under `held` is replaced by a new empty list, and a missing one
// is left absent. A lookup that fails, such as an unhashable key, leaves a Python error set.
// PyErr_Occurred turns it into an exception only after both lookups, so a failed first lookup
// skips the second. Without a model, the returned object holds no reference.
py::object let_go(py::handle facade, py::handle backend, py::handle held) {
    PyObject **d = _PyObject_GetDictPtr(facade.ptr());
    py::object model = tk::borrow(d && *d ? PyDict_GetItemWithError(*d, backend.ptr()) : nullptr);
    PyObject **md = model ? _PyObject_GetDictPtr(model.ptr()) : nullptr;
    if (md && *md && PyDict_GetItemWithError(*md, held.ptr()))
        tk::check(PyDict_SetItem(*md, held.ptr(), py::list().ptr()));
    if (PyErr_Occurred()) throw py::error_already_set();
    return model;
}

// Unlike refuse_while_solving_slow, entries from the calling thread pass. A callback running on
// the solving thread may call in, while a second thread may not.
void refuse_while_solving_elsewhere_slow(py::handle backend, const char *operation) {
    unsigned long self = PyThread_get_thread_ident();
    for (const Running &r : solving)
        if (r.backend == backend.ptr() && r.thread != self)
            tk::raise(PyExc_RuntimeError, std::string(operation) +
                                              " is refused while this model's solve runs in another thread (one "
                                              "thread per model)");
}

// Defs without a body are returned unchanged. `name` is captured as the def's pointer, not as a
// copy of the text.
tk::Def one_thread_at_a_time(const tk::Def &def) {
    if (!def.body) return def;
    tk::Def guarded = def;
    const char *name = def.name;
    // optimize refuses any running solve of the same backend, including from its own thread, so a
    // solve cannot start inside another. Every other method only refuses solves running on other
    // threads.
    if (std::string_view(name) == "optimize") {
        guarded.body = [body = def.body, name](tk::Args &a) -> py::object {
            for (const Running &r : solving)
                if (r.backend == a[0].ptr())
                    tk::raise(PyExc_RuntimeError, std::string(name) +
                                                      " is refused while this model's solve runs (one thread per "
                                                      "model)");
            // The guard lives until the body returns or throws. Anything the body calls back into
            // therefore sees this backend as solving.
            Solving running(a[0]);
            return body(a);
        };
    } else {
        guarded.body = [body = read_first(def).body, name](tk::Args &a) {
            refuse_while_solving_elsewhere(a[0], name);
            return body(a);
        };
    }
    return guarded;
}

// Returns an empty object to mean "use the value as given", and a list otherwise. For example,
// {'a': x} gives [x], a generator gives its items, and a float array (dtype kind 'f') gives empty
// because numbers need no unpacking.
py::object iterable_as_list(py::handle o) {
    PyObject *p = o.ptr();
    // Strings and bytes are iterable, but they are kept whole rather than split into characters.
    if (PyList_Check(p) || PyTuple_Check(p) || PyUnicode_Check(p) || PyBytes_Check(p) || PyLong_Check(p) ||
        PyFloat_Check(p) || p == Py_None)
        return py::object();
    PyTypeObject *t = Py_TYPE(p);
    if (!t->tp_iter) return py::object();
    // The exact type name is compared here, so an ndarray subclass goes on to the generic path.
    // Only an object array (kind 'O') is unpacked.
    if (std::string_view(t->tp_name) == "numpy.ndarray") {
        // numbers hold no variable and go on as they are
        py::object kind = tk::get_attr(tk::get_attr(o, QUOR_STR("dtype")), QUOR_STR("kind"));
        if (!PyUnicode_Check(kind.ptr()) || PyUnicode_CompareWithASCIIString(kind.ptr(), "O") != 0) return py::object();
    }
    if (py::object values = mapping_values(o)) return values;
    return tk::steal(PySequence_List(p));
}

// Dicts take the fast path. Other types are tested against collections.abc.Mapping, so any
// registered or subclassed mapping also gives its values() as a list. Lists, tuples, numbers and
// non-iterables are never mappings here.
py::object mapping_values(py::handle o) {
    PyObject *p = o.ptr();
    if (PyDict_Check(p)) return tk::steal(PyDict_Values(p));
    if (PyList_Check(p) || PyTuple_Check(p) || PyLong_Check(p) || PyFloat_Check(p) || !Py_TYPE(p)->tp_iter)
        return py::object();
    // The Mapping class is fetched once and released from its py::object, so this reference is
    // held for the life of the process.
    static PyObject *mapping = nullptr;
    if (!mapping) mapping = tk::get_attr(tk::import("collections.abc"), QUOR_STR("Mapping")).release().ptr();
    if (!tk::check(PyObject_IsInstance(p, mapping))) return py::object();
    return tk::steal(PySequence_List(call(o, QUOR_STR("values")).ptr()));
}

// Ops named in `readers` keep their body and may run during a solve. Any other op with a body
// refuses while its own backend solves in any thread.
Op idle_only(const Op &op) {
    static constexpr std::string_view readers[] = {
        "__init__", "Sum", "wall_time", "iterations", "nodes", "getVars", "getConstrs", "numVars", "numConstraints",
        "write", "ObjVal", "valueExpression", "getVarType", "calc_ava_m", "calc_lbub_and_expr", "_expr_bounds",
        "_map_status", "_check_is_same_scale_fator", "_check_cpvar_scale_change", "_change_cpvaraffine_to_expression",
        "showCpAssumptionResult", "_get_execfile_path",
        // expression builders of CPLEX_CP
        "logical_and", "logical_or", "if_then", "m_no_overlap", "m_max", "m_min", "m_div", "m_mod", "m_times",
        "m_all_diff", "m_element", "m_allowed_assignments", "m_forbidden_assignments", "m_inverse"};
    std::string_view name = op.def.name;
    // A body-less op has nothing to guard. This test comes before the name scan, so such ops
    // return unchanged whatever their name.
    if (!op.def.body) return op;
    for (std::string_view r : readers)
        if (r == name) return op;
    Op guarded = op;
    const char *op_name = op.def.name;
    guarded.def.body = [body = read_first(op.def).body, op_name](tk::Args &a) {
        refuse_while_solving(a[0], op_name);
        return body(a);
    };
    return guarded;
}

// Calls IModel.addVars unbound. The positional arguments are self followed by the items of a[1]
// (joined by sequence concatenation), and lb, ub, vtype and name are passed by keyword.
py::object interface_add_vars(tk::Args &a) {
    py::object body = tk::get_attr(a.global(QUOR_STR("IModel")), QUOR_STR("addVars"));
    py::object args = tk::steal(PySequence_Concat(py::make_tuple(a[0]).ptr(), a[1].ptr()));
    py::dict kw;
    kw[QUOR_STR("lb")] = a[2];
    kw[QUOR_STR("ub")] = a[3];
    kw[QUOR_STR("vtype")] = a[4];
    kw[QUOR_STR("name")] = a[5];
    return tk::steal(PyObject_Call(body.ptr(), args.ptr(), kw.ptr()));
}

// Rows keep their given order, each as a (solver status, member) 2-tuple. map_status reads them by
// position without checking their type.
py::tuple status_table(std::initializer_list<std::pair<py::handle, py::handle>> rows) {
    py::tuple t(rows.size());
    size_t i = 0;
    for (auto &[solver_status, member] : rows) t[i++] = py::make_tuple(solver_status, member);
    return t;
}

// Linear scan using Python ==. The first matching row wins, so with duplicate solver statuses the
// earlier row shadows the later. An unmatched status returns `fallback`.
py::object map_status(py::handle status, py::handle table, py::handle fallback) {
    for (py::handle row : table) {
        PyObject *solver_status = PyTuple_GET_ITEM(row.ptr(), 0);
        if (tk::op::test(status, solver_status, Py_EQ)) return tk::borrow(PyTuple_GET_ITEM(row.ptr(), 1));
    }
    return tk::borrow(fallback.ptr());
}

// Widens `r` by the interval coeff*[lb, ub]. A zero coefficient is skipped, so an infinite bound
// never meets 0 * inf. For example, coeff -2 with bounds [1, 3] swaps the ends to lo 3 and hi 1,
// then adds -6 to r.lo and -2 to r.hi.
void add_term(Range &r, double coeff, double lb, double ub) {
    if (coeff == 0.0) return;
    double lo = is_open_bound(lb) ? -HUGE_VAL : lb;
    double hi = is_open_bound(ub) ? HUGE_VAL : ub;
    if (coeff < 0) std::swap(lo, hi);
    // An infinite end carries its sign through the coefficient's sign rather than a
    // multiplication. With coeff -2, lb 0 and an open ub, the swap gives lo +inf, so r.lo gains
    // -inf and r.hi gains 0.
    r.lo += std::isinf(lo) ? (coeff > 0 ? lo : -lo) : coeff * lo;
    r.hi += std::isinf(hi) ? (coeff > 0 ? hi : -hi) : coeff * hi;
}

py::object range_tuple(const Range &r) { return py::make_tuple(py::float_(r.lo), py::float_(r.hi)); }

// The message joins operation, reason and `what`: for example, "X: the last solve found no
// solution, which left no Y".
void refuse_no_value(std::string_view operation, NoValue why, std::string_view what) {
    std::string text(operation);
    switch (why) {
    case NoValue::NotSolved: text += ": the model has not been solved yet"; break;
    case NoValue::NoSolution: text += ": the last solve found no solution"; break;
    case NoValue::Changed: text += ": the model changed since its last solve"; break;
    }
    text += ", which left no ";
    text += what;
    tk::raise(PyExc_RuntimeError, text);
}

// repr keeps the quotes, so the name x gives "value of variable 'x'".
std::string value_of_variable(py::handle name) { return "value of variable " + py::cast<std::string>(tk::repr(name)); }

namespace {
std::string bound_text(double v) {
    char text[32];
    // %g keeps six significant digits: 1e15 prints as "1e+15" and 1e20 as "1e+20".
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}
}  // namespace

// The size from which a back end of Model's package reads a big-M as infinite,
// or refuses it: gurobipy's infinity, HiGHS's limit of coefficients, else SCIP's
// and docplex's infinity (OR-tools' other engines fail from about there too).
// CP-SAT's validation refuses a coefficient of half its 64-bit ints (2**62) or
// more; CPLEX_CP has its own rules. With `objective`, the size of an
// objective's coefficient that SCIP and HiGHS read as infinite.
double big_m_limit(py::handle self, bool objective = false, bool constant = false) {
    // The id is read as str(solver_id).upper(), so "highs" and "HiGHS" both match. `constant` is
    // tested first, so `objective` matters only when `constant` is false.
    std::string id = py::cast<std::string>(call(tk::str(tk::get_attr(self, QUOR_STR("solver_id"))), QUOR_STR("upper")));
    // rfind from position 0 is a prefix test: "HIGHS_MIP" counts as HiGHS, "XHIGHS" does not.
    bool highs = id.rfind("HIGHS", 0) == 0;
    // an objective's constant: SCIP's infinity, and what CBC and GLOP take as one
    if (constant) return id.rfind("SCIP", 0) == 0 ? 1e20 : id == "CBC" || id == "GLOP" ? 1e30 : HUGE_VAL;
    if (objective) return highs || id.rfind("SCIP", 0) == 0 ? 1e20 : HUGE_VAL;
    if (id == "CP") return 0x1p62;
    if (id == "CPLEX_CP") return HUGE_VAL;
    // Each finite limit returned with both flags false is at least 1e15 (GUROBI 1e100, HiGHS 1e15,
    // CP 2**62, otherwise 1e20). big_m_number relies on this to skip the lookup below 1e15.
    return id == "GUROBI" ? 1e100 : highs ? 1e15 : 1e20;
}

// None passes through untouched as an open big-M. Any other M must read as a number whose absolute
// value is finite.
py::object big_m_number(py::handle M, std::string_view operation, py::handle self) {
    if (M.is_none()) return tk::borrow(M.ptr());
    Num n;
    if (!read_num(M, n, operation, "M")) {
        py::object type = tk::borrow(reinterpret_cast<PyObject *>(Py_TYPE(M.ptr())));
        tk::raise(PyExc_TypeError, std::string(operation) + ": M must be a number or None, not " +
                                       py::cast<std::string>(tk::get_attr(type, QUOR_STR("__name__"))));
    }
    double m = std::fabs(num_coefficient(n, operation, "M"));
    if (!std::isfinite(m))
        tk::raise(PyExc_ValueError,
                  std::string(operation) + ": M must be finite, got " + py::cast<std::string>(tk::repr(M)));
    // The 1e15 test avoids looking up solver_id for ordinary values. For example, M = 1e15 is
    // refused on HiGHS (1e15 >= 1e15) but kept on GUROBI.
    if (self && m >= 1e15 && m >= big_m_limit(self))
        tk::raise(PyExc_ValueError, std::string(operation) + ": M " + py::cast<std::string>(tk::repr(M)) +
                                        " is at or beyond what the solver takes as finite (" +
                                        bound_text(big_m_limit(self)) + ")");
    // An exact int is returned as given, even on CP-SAT, before the flooring below.
    if (PyLong_CheckExact(M.ptr())) return tk::borrow(M.ptr());
    // CP-SAT's rows take integers: M as its floor there
    if (self && tk::op::test(tk::get_attr(self, QUOR_STR("solver_id")), QUOR_STR("CP"), Py_EQ))
        return tk::steal(PyLong_FromDouble(std::floor(n.d)));
    return PyFloat_CheckExact(M.ptr()) ? tk::borrow(M.ptr()) : num_int_or_float(n);
}

// The fourth argument is unused. Identity with the CmpType members decides the comparison: EQUAL
// gives Py_EQ, GREATER_EQUAL gives Py_GE, and anything else gives Py_LE. read_num's result is
// ignored here.
OrArgs or_args(py::handle cmp_type, py::handle ok_num, py::handle M, py::handle) {
    // each read by addConstrOr's reader: a CmpType member, a finite number and M as big_m_number gives it
    py::object cmp = tk::get_attr(tk::import("quor.constants"), QUOR_STR("CmpType"));
    int how = cmp_type.is(tk::get_attr(cmp, QUOR_STR("EQUAL")))           ? Py_EQ
              : cmp_type.is(tk::get_attr(cmp, QUOR_STR("GREATER_EQUAL"))) ? Py_GE
                                                                          : Py_LE;
    Num ok;
    read_num(ok_num, ok, "addConstrOr", "ok_num");
    return {how, num_float(ok), tk::borrow(M.ptr()), ok};
}

// Turns ok_num into a whole count k of switches, clamped to [-1, n+1]. Both ends lie outside the
// counts 0..n that can occur. For example, with n = 4, ">= 2.3" gives 3, "<= 2.3" gives 2, "==
// 2.5" gives -1, and ">= 10" gives 5.
py::object or_count(const OrArgs &given, Py_ssize_t n) {
    const Num &ok = given.ok;
    const double top = static_cast<double>(n) + 1.0;
    const bool up = given.how != Py_LE;  // ceil for >= and ==, floor for <=
    double k = std::clamp(up ? std::ceil(ok.d) : std::floor(ok.d), -1.0, top);
    // the double of an exact number may round to the wrong side of k
    if (up ? k < top && num_cmp(ok, k) > 0 : k > -1.0 && num_cmp(ok, k) < 0) k += up ? 1.0 : -1.0;
    // A non-whole target for == can never be met, so k becomes -1.
    if (given.how == Py_EQ && num_cmp(ok, k) != 0) k = -1.0;
    return py::int_(static_cast<long long>(k));
}

// A side counts only when it lies strictly inside ±INFINITY_BOUND under Python comparison. Only
// sides that count are converted to doubles; the others keep their default doubles.
OrRow or_row(py::object lb, py::object ub, py::object expr) {
    OrRow r{std::move(expr), std::move(lb), std::move(ub)};
    r.never = never_holds(r.lb, r.ub);
    r.has_lb = tk::op::test(r.lb, py::float_(-INFINITY_BOUND), Py_GT);
    r.has_ub = tk::op::test(r.ub, py::float_(INFINITY_BOUND), Py_LT);
    if (r.has_lb) r.lb_d = bigm::as_double(r.lb);
    if (r.has_ub) r.ub_d = bigm::as_double(r.ub);
    return r;
}

// Both sides hold the judged value. A sense of 0 gives both sides (an equality), a negative sense
// only the lower side, and a positive sense only the upper side. An open judgement gives neither
// side.
OrRow or_row(py::object expr, const Judged &j) {
    py::object side = num_float(j.value);
    OrRow r{std::move(expr), side, side, j.value.d, j.value.d};
    r.has_lb = !j.open && j.sense <= 0.0;
    r.has_ub = !j.open && j.sense >= 0.0;
    r.never = j.never;
    return r;
}

py::object add_row(py::handle self, py::handle row, py::handle name) {
    // Calls self.addConstr(row, name=name).
    return call_kw(self, QUOR_STR("addConstr"), {row}, {name}, QUOR_KWNAMES("name"));
}

py::object add_own_row(py::handle self, py::handle row, py::handle name) {
    // Both guards are scoped to exactly the one addConstr call below.
    OwnRow own(row);
    OwnCall read(self, "addConstr");
    return add_row(self, row, name);
}

// a holds (self, start, size, end, name). The row start + size == end is added before IntervalVar
// is built from the module's globals, so a row that fails leaves no interval.
py::object interval_var(tk::Args &a) {
    py::handle start = a[1], size = a[2], end = a[3];
    // the row start + size == end (each a finite number where it is one, as the reader took it): an end of None is none
    if (end.is_none())
        refuse_no_expression(end, "newIntervalVar", "end must be a number or an expression of the model");
    OwnCall read(a[0], "addConstr");
    add_row(a[0], tk::op::eq(tk::op::add(start, size), end), a[4]);
    return a.global(QUOR_STR("IntervalVar"))(start, size, end);
}

// Puts a binary factor first. When both are binary, y is also binary, so the pair swaps. For
// example, (x binary, y binary) returns (y, x), and (x binary, y not) returns (x, y).
std::pair<py::object, py::object> binary_first(py::handle factors) {
    auto factor = [&](long i) { return tk::steal(PyObject_GetItem(factors.ptr(), py::int_(i).ptr())); };
    py::object x = factor(0), y = factor(1);
    bool x_binary = utilx::is_bool_var(x), y_binary = utilx::is_bool_var(y);
    if (!x_binary && !y_binary) tk::raise(PyExc_RuntimeError, "At least one binary variable is required.");
    if (y_binary) std::swap(x, y);
    return {x, y};
}

// Each pair is read with PySequence_Fast_GET_ITEM and no conversion, so it must already be a list
// or tuple of at least two items. The two result lists stay parallel by index.
std::pair<py::list, py::list> hint_pairs(py::handle start) {
    py::list vars, values;  // each pair read: a variable and a finite number
    for (py::handle pair : start) {
        vars.append(PySequence_Fast_GET_ITEM(pair.ptr(), 0));
        values.append(num_float(read_number(PySequence_Fast_GET_ITEM(pair.ptr(), 1), "setHint", "a start value")));
    }
    return {vars, values};
}

// Adds one binary switch per row, plus the rows that bind each switch to its row, then requires
// the number of switches set to 1 to meet ok_num under given.how.
void add_or_rows(py::handle self, const OrArgs &given, const std::vector<OrRow> &rows, py::handle name,
                 bool no_empty_row) {
    namespace op = tk::op;
    auto add = [&](py::handle row) { add_own_row(self, row, name); };
    std::optional<bigm::Rows> open;
    // Only an open M needs per-row bounds. In that case `open` reads the expression's bounds and
    // turns each gap into a big-M.
    if (bigm::is_open(given.M)) open.emplace(self, "addConstrOr", name);
    py::object binary = tk::get_attr(tk::get_attr(tk::import("quor.constants"), QUOR_STR("Vtype")), QUOR_STR("BINARY"));
    py::list switches;
    for (const OrRow &r : rows) {
        OwnCall read(self, "addVar");
        py::object x = call_kw(self, QUOR_STR("addVar"), {}, {py::int_(0), py::int_(1), binary},
                               QUOR_KWNAMES("lb", "ub", "vtype"));
        switches.append(x);
        // expr + M(1 - x) >= lb needs M >= lb - lo(expr); the <= row hi(expr) - ub.
        auto [lo, hi] = open && (r.has_lb || r.has_ub) ? open->bounds(r.expr) : std::pair(-HUGE_VAL, HUGE_VAL);
        if (r.never || bigm::beyond_reach(r.has_lb, r.lb_d, r.has_ub, r.ub_d, {lo, hi})) {  // never holds: false
            // A row that can never hold gets a switch fixed at 0, so it is never counted toward
            // ok_num.
            add(op::le(x, py::int_(0)));
            continue;
        }
        py::object m_ge = given.M, m_le = given.M;
        // For example, lb 5 with lo(expr) -3 gives M from 8: expr + 8(1 - x) >= 5 still holds at x
        // = 0, because expr >= -3.
        if (open && r.has_lb) m_ge = open->m(r.lb_d - lo);
        if (open && r.has_ub) m_le = open->m(hi - r.ub_d);
        py::object off = op::sub(py::int_(1), x);
        // At x = 1 the big-M term vanishes and the side is enforced exactly. At x = 0 it is
        // relaxed by M.
        if (r.has_lb) add(op::ge(op::add(r.expr, op::mul(m_ge, off)), r.lb));
        if (r.has_ub) add(op::le(op::sub(r.expr, op::mul(m_le, off)), r.ub));
    }
    // no rows where the package's sum of nothing is the number 0 (SCIP), or where it takes no row without terms
    py::object sum = switches.empty() && no_empty_row ? py::object(py::int_(0)) : call(self, QUOR_STR("Sum"), {switches});
    // When the sum is the plain number 0, the comparison gives a Python bool. For example, 0 >= 1
    // is False and raises below, while 0 >= 0 is True and adds no row.
    py::object count = op::cmp(sum, given.ok_num, given.how);
    if (count.ptr() == Py_False)
        tk::raise(PyExc_ValueError, "addConstrOr: constrs is empty, so the count of those that hold (0) never meets ok_num");
    if (count.ptr() != Py_True) add(count);
}

// Returns the side for the package. Non-numbers go to number(). A number that opens the bound
// becomes sign * package_infinity.
py::object package_side(py::handle o, double sign, double package_infinity, std::string_view operation,
                        std::string_view what, bool *opened) {
    Num n;
    if (!read_num(o, n, operation, what)) return number(o, operation, what);
    if (opens_bound(n.d, sign)) {
        // an infinity given as such is no bound quor opened
        if (opened && std::isfinite(n.d)) *opened = true;
        return py::float_(sign * package_infinity);
    }
    // an int as it is; a Fraction or a Decimal as the double the package holds
    if (n.whole || (n.exact && PyLong_Check(n.exact.ptr()))) return num_int_or_float(n);
    return py::float_(n.d);
}

namespace {
// Readers that give a package expression's constant as a double.
std::vector<ConstantReader> constant_readers;
// Readers that give the constant as a Python object. The flag marks packages that hold constants
// as doubles, and expr_constant_num marks their inexact values as rounded.
std::vector<std::pair<ConstantObjectReader, bool>> constant_object_readers;
}

// Readers are tried in the order they were registered.
void add_constant_reader(ConstantReader reader) { constant_readers.push_back(reader); }

// Whether a package's reader knows `expr` as its expression or variable; its constant in c.
static bool package_constant(py::handle expr, double &c) {
    // Object readers are tried before double readers, and the first reader that knows the
    // expression decides. An object constant that as_double cannot read goes through float(), and
    // a failure there is raised.
    py::object o;
    for (auto [read, doubles] : constant_object_readers)
        if (read(expr, o)) {
            if (as_double(o, c)) return true;
            c = PyFloat_AsDouble(o.ptr());
            if (c == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            return true;
        }
    for (ConstantReader read : constant_readers)
        if (read(expr, c)) return true;
    return false;
}

// An exact float is its own constant. Otherwise the package readers go first, then the number
// protocols through as_double. Anything unread counts as 0.0.
double expr_constant(py::handle expr) {
    double c = 0.0;
    if (PyFloat_CheckExact(expr.ptr())) return PyFloat_AS_DOUBLE(expr.ptr());
    // the packages' expressions first: as_double asks a number's protocols of them
    return package_constant(expr, c) || as_double(expr, c) ? c : 0.0;
}

// Whether a package's reader knows `o`, or `o` is a variable of quor's.
static bool known_expression(py::handle o) {
    // VarName is looked up on the type along its MRO, not on the instance.
    double c = 0.0;
    return package_constant(o, c) || _PyType_Lookup(Py_TYPE(o.ptr()), QUOR_STR("VarName").ptr());
}

// Plain numbers go to number(), and other readable numbers become floats. An expression passes
// when it is known to a package, or when the other side is not. For example, with a package
// variable on the other side, an unknown object is refused with TypeError.
py::object side_number(py::handle o, std::string_view operation, std::string_view what, py::handle other) {
    if (PyFloat_Check(o.ptr()) || PyLong_Check(o.ptr()) || is_real(o)) return number(o, operation, what);
    Num n;
    if (read_num(o, n, operation, what)) return num_float(n);
    refuse_array(o, operation, what);
    // an expression: one a package knows where the other side is one (else of a model of the caller's own)
    if (!no_expression(o) && (known_expression(o) || !known_expression(other))) return tk::borrow(o.ptr());
    tk::raise(PyExc_TypeError, std::string(operation) + ": " + std::string(what) + " " +
                                   py::cast<std::string>(tk::repr(o)) + " is no number and no expression");
}

// Walks the base types, so ndarray subclasses count too. A 0-d array is a scalar here and not an
// array.
bool is_array(py::handle o) {
    bool array = false;
    for (PyTypeObject *t = Py_TYPE(o.ptr()); t && !array; t = t->tp_base)
        array = std::string_view(t->tp_name) == "numpy.ndarray";
    return array && py::cast<long>(tk::get_attr(o, QUOR_STR("ndim"))) != 0;
}

void refuse_array(py::handle o, std::string_view operation, std::string_view what) {
    if (!is_array(o)) return;
    tk::raise(PyExc_TypeError, std::string(operation) + ": " + std::string(what) + " must not be an array: " +
                                   py::cast<std::string>(tk::repr(o)));
}

// A null row_type accepts no row by type. Bools pass only when takes_bool is set. Arrays get their
// own message before the general TypeError.
void refuse_no_row(py::handle row, py::handle row_type, std::string_view operation, bool takes_bool) {
    auto *type = reinterpret_cast<PyTypeObject *>(row_type.ptr());
    if ((type && PyObject_TypeCheck(row.ptr(), type)) || (takes_bool && PyBool_Check(row.ptr()))) return;
    refuse_array(row, operation, "the row");
    tk::raise(PyExc_TypeError, std::string(operation) + ": the row must be a constraint, got " +
                                   py::cast<std::string>(tk::repr(row)));
}

// Only when both bounds are plain Python ints or floats, otherwise nothing is checked. With an
// infinite end, the bounds are out of order only if lo is +inf and hi is not, or if hi is -inf.
// For example, +inf > -inf is refused, while +inf with +inf passes. Finite pairs are compared
// exactly through l - h.
void refuse_range_above(py::handle lo, py::handle hi, const Num &l, const Num &h) {
    auto plain = [](py::handle v) { return PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()); };
    if (!plain(lo) || !plain(hi)) return;
    bool above = num_is_inf(l) || num_is_inf(h) ? (num_is_inf(l) ? l.d > 0 && !(num_is_inf(h) && h.d > 0) : h.d < 0)
                                                 : num_cmp(num_sub(l, h, "addRange"), 0.0) > 0;
    if (above) tk::raise(PyExc_ValueError, "min_value is bigger than max_value");
}

// Judges the gathered side (side - constant) of a row whose sense is >0 for <=, <0 for >= and 0
// for ==. The result says whether the side is open, can never hold, or is a real bound.
Judged judge_side(const Num &side, const Num &constant, double sense, std::string_view operation) {
    // the caller's number less one the package rounded means nothing exactly: as doubles
    Num g = constant.rounded && side.exact && std::isfinite(constant.d) && constant.d != 0.0
                ? num_of(side.d - constant.d) : num_sub(side, constant, operation, "a side of the row");
    // a side written at exactly +-INFINITY keeps its meaning
    bool at_infinity = num_cmp(side, INFINITY_BOUND) == 0 || num_cmp(side, -INFINITY_BOUND) == 0;
    const Num &judged = at_infinity ? side : g;
    Judged j{g, sense, false, false};
    // An equality with an infinite target can never hold.
    if (sense == 0.0) {
        if (num_is_inf(judged)) {
            j.never = true;
            return j;
        }
        // an equality far out keeps its other side
        if (num_cmp(judged, INFINITY_BOUND) >= 0) j.sense = -1.0;
        else if (num_cmp(judged, -INFINITY_BOUND) <= 0) j.sense = 1.0;
        else return j;
    }
    if (j.sense > 0) {
        // For <=, the side is open at or above +INFINITY_BOUND, and can never hold below
        // -INFINITY_BOUND. The >= branch mirrors this.
        j.open = num_cmp(judged, INFINITY_BOUND) >= 0;
        j.never = num_cmp(judged, -INFINITY_BOUND) < 0;
    } else {
        j.open = num_cmp(judged, -INFINITY_BOUND) <= 0;
        j.never = num_cmp(judged, INFINITY_BOUND) > 0;
    }
    // the number INFINITY against the sense, moved by an infinite constant
    if (!j.open && !j.never && num_is_inf(g)) (g.d > 0) == (j.sense > 0) ? j.open = true : j.never = true;
    return j;
}

void add_constant_object_reader(ConstantObjectReader reader, bool doubles) {
    constant_object_readers.emplace_back(reader, doubles);
}

// Like expr_constant, but keeps exact values and marks doubles from packages as rounded, so that
// judge_side knows when the difference can only be taken in doubles.
Num expr_constant_num(py::handle expr, std::string_view operation) {
    Num out;
    if (PyFloat_CheckExact(expr.ptr()) || PyLong_CheckExact(expr.ptr())) {
        read_num(expr, out, operation, "the constant of the row");
        return out;
    }
    py::object c;
    for (auto [read, doubles] : constant_object_readers)
        if (read(expr, c)) {
            // An object constant that does not read as a number counts as 0.
            if (!read_num(c, out, operation, "the constant of the row")) out = num_of(0.0);
            out.rounded = doubles && !out.is_exact();
            return out;
        }
    double d = 0.0;
    for (ConstantReader read : constant_readers)
        if (read(expr, d)) {
            // A NaN constant is refused rather than carried into the row's sides.
            if (std::isnan(d)) refuse_nan(operation, "the constant of the row");
            return num_rounded(d);
        }
    if (read_num(expr, out, operation, "the constant of the row")) return out;
    return num_of(0.0);
}

// Refuses NaN and ±inf alike, since neither is finite. A non-number is left to read_number.
py::object finite_float(py::handle o, std::string_view operation, std::string_view what) {
    Num n = read_number(o, operation, what);
    if (!std::isfinite(n.d))
        tk::raise(PyExc_ValueError, std::string(operation) + ": " + std::string(what) + " must be finite, got " +
                                        py::cast<std::string>(tk::repr(o)));
    return num_float(n);
}

double objective_limit(py::handle self, bool constant) { return big_m_limit(self, true, constant); }

// Numbers are read directly. Otherwise v must be a linear expression, and its constant is what
// gets checked.
void objective_number(py::handle v, std::string_view operation, std::string_view what, double limit, py::handle self) {
    Num n;
    if (!read_num(v, n, operation, what)) {
        refuse_array(v, operation, "the objective");
        refuse_no_expression(v, operation, "the objective must be a linear expression");
        n = expr_constant_num(v, operation);
    }
    // The solver's objective limit is looked up only for values of at least 1e15, and the smaller
    // limit applies. For example, on SCIP with limit inf, 1e20 meets min(inf, 1e20) and is
    // refused. NaN fails the < test too.
    if (!(std::fabs(n.d) < (self && std::fabs(n.d) >= 1e15 ? std::min(limit, big_m_limit(self, true)) : limit)))
        tk::raise(PyExc_ValueError, std::string(operation) + ": " + std::string(what) +
                                        (num_is_inf(n) ? " is infinite" : " is beyond the package's range"));
}

// A whole number from `lowest` to 2**31 - 1 (a C int) of setObjectiveN, read at the door, as its int.
static py::object objective_int(py::handle v, double lowest, const char *what) {
    Num n = read_number(v, "setObjectiveN", what);
    py::object p = num_int_or_float(n);
    // num_int_or_float gives an int only for whole values. So 3.0 is accepted as 3, while 2.5
    // stays a float and is refused.
    if (!PyLong_Check(p.ptr()) || !(n.d >= lowest && n.d <= 2147483647.0))
        tk::raise(PyExc_ValueError, "setObjectiveN: " + std::string(what) + " must be a whole number from " +
                                        std::to_string(static_cast<long long>(lowest)) + " to 2147483647, got " +
                                        py::cast<std::string>(tk::repr(v)));
    return p;
}

ObjectiveN objective_n(py::handle index, py::handle priority, py::handle weight, double lowest, py::handle absent) {
    py::object i = objective_int(index, 0.0, "the index");
    // A priority of None returns `absent` as given, with no range check.
    py::object p = priority.is_none() ? tk::borrow(absent.ptr()) : objective_int(priority, lowest, "the priority");
    return {i, p, finite_float(weight, "setObjectiveN", "the weight")};
}

// A side at exactly ±INFINITY_BOUND is judged by itself; any other side by side - constant. A NaN
// difference is refused.
bool gathered_opens(double side, double constant, double sign, std::string_view operation) {
    double g = side - constant;
    if (std::isnan(g)) refuse_nan(operation, "a side of the row");
    return opens_bound(std::fabs(side) == INFINITY_BOUND ? side : g, sign);
}

// Moves the expression's constant onto the sides. Sides that do not read as doubles, or that sit
// at exactly -INFINITY (lb) or +INFINITY (ub), are left untouched.
void gather_split(py::object &lb, py::object &ub, double constant, std::string_view operation) {
    double l = 0.0, u = 0.0;
    // a side at exactly -+INFINITY is no side (or one that keeps its meaning)
    bool has_l = as_double(lb, l) && l != -INFINITY_BOUND, has_u = as_double(ub, u) && u != INFINITY_BOUND;
    // With no constant and both sides strictly inside ±INFINITY_BOUND there is nothing to move. A
    // side that did not read counts as 0 in this test.
    if (constant == 0.0 && std::fabs(l) < INFINITY_BOUND && std::fabs(u) < INFINITY_BOUND) return;
    if (std::isnan(l) || std::isnan(u) || std::isnan(constant)) refuse_nan(operation, "a side of the row");
    // An opened side becomes the int ±1e12, the big-M default that warn_open_big_m names.
    auto open_side = [](double sign) { return py::object(py::int_(sign < 0 ? -1000000000000LL : 1000000000000LL)); };
    // For example, lb = ub = 10 with constant 3 judges to 7, so both become 7.0. An equality
    // judged past +INFINITY_BOUND turns into lb = value with ub opened to +1e12.
    if (has_l && has_u && l == u) {
        Judged s = judge_side(num_of(l), num_of(constant), 0.0, operation);
        lb = s.never || s.sense <= 0.0 ? py::object(py::float_(s.value.d)) : open_side(-1.0);
        ub = s.never || s.sense >= 0.0 ? py::object(py::float_(s.value.d)) : open_side(1.0);
        return;
    }
    // For example, lb 2 and ub 8 with constant 3 become -1.0 and 5.0.
    if (has_l) lb = gathered_opens(l, constant, -1.0, operation) ? open_side(-1.0) : py::object(py::float_(l - constant));
    if (has_u) ub = gathered_opens(u, constant, 1.0, operation) ? open_side(1.0) : py::object(py::float_(u - constant));
}

void gather_split(py::object &lb, py::object &ub, py::object &expr, std::string_view operation) {
    double c = expr_constant(expr);
    gather_split(lb, ub, c, operation);
    // The expression loses the same constant its sides lost, so the row keeps its meaning. An
    // infinite constant stays in the expression.
    if (c != 0.0 && std::isfinite(c)) expr = tk::op::sub(expr, py::float_(c));
}

void fix_other_value(py::handle self, py::handle binvar, py::handle binval, py::handle name) {
    // Fixes binvar to the value binval does not name: a truthy binval gives binvar == 0, a falsy
    // one gives binvar == 1.
    add_own_row(self, tk::op::eq(binvar, py::int_(tk::truth(binval) ? 0 : 1)), name);
}

void check_binval(py::handle binval, std::string_view operation) {
    if (plain_binval(binval.ptr())) return;
    // any number read at the door (a Fraction, a Decimal, a 0-d array): 0 or 1
    Num n;
    if (read_num(binval, n, operation, "binval") && (num_cmp(n, 0.0) == 0 || num_cmp(n, 1.0) == 0)) return;
    tk::raise(PyExc_ValueError, std::string(operation) + ": binval must be 0, 1, True or False, got " +
                                    py::cast<std::string>(tk::repr(binval)));
}

py::object door_binval(py::handle binval, std::string_view operation) {
    Num n;
    // Plain values, and values that do not read as numbers, are returned unchecked. Numbers equal
    // to 1 or 0 become True or False. Any other number reaches check_binval, which raises.
    if (plain_binval(binval.ptr()) || !read_num(binval, n, operation, "binval")) return tk::borrow(binval.ptr());
    if (num_cmp(n, 1.0) == 0) return py::bool_(true);
    if (num_cmp(n, 0.0) == 0) return py::bool_(false);
    check_binval(binval, operation);
    return tk::borrow(binval.ptr());
}

bool is_binary(py::handle vtype, py::handle lb, py::handle ub) {
    // A continuous type (value "C") is never binary. Otherwise both bounds must read as doubles
    // within [0, 1]: for example, an integer variable with bounds 0..1 is binary, while one with
    // 0..2 is not.
    if (tk::op::test(tk::get_attr(vtype, QUOR_STR("value")), QUOR_STR("C"), Py_EQ)) return false;
    double l = 0.0, u = 0.0;
    return as_double(lb, l) && as_double(ub, u) && l >= 0.0 && u <= 1.0;
}

void refuse_non_binary(std::string_view name) {
    tk::raise(PyExc_RuntimeError, std::string(name) + " is not a binary variable.");
}

void refuse_binvar(py::handle binvar, std::string_view operation) {
    tk::raise(PyExc_TypeError, std::string(operation) + ": binvar must be a binary variable, got " +
                                   py::cast<std::string>(tk::repr(binvar)));
}

void check_binary(py::handle self, py::handle binvar, std::string_view operation) {
    // Calls self.getVarType(binvar). An AttributeError or TypeError means binvar is no variable
    // and becomes the binvar message; other errors propagate as raised.
    PyObject *read = PyObject_CallMethodOneArg(self.ptr(), QUOR_STR("getVarType").ptr(), binvar.ptr());
    if (!read) {
        // a number or an expression in place of the variable
        if (!PyErr_ExceptionMatches(PyExc_AttributeError) && !PyErr_ExceptionMatches(PyExc_TypeError))
            throw py::error_already_set();
        PyErr_Clear();
        refuse_binvar(binvar, operation);
    }
    py::object vtype = tk::steal(read);
    if (!is_binary(vtype, tk::get_attr(binvar, QUOR_STR("LB")), tk::get_attr(binvar, QUOR_STR("UB"))))
        refuse_non_binary(py::cast<std::string>(tk::format(tk::get_attr(binvar, QUOR_STR("VarName")))));
}

void refuse_vtype(py::handle vtype) {
    tk::raise(PyExc_ValueError, "addVar: vtype must be Vtype.BINARY, Vtype.CONTINUOUS or Vtype.INTEGER, got " +
                                    py::cast<std::string>(tk::repr(vtype)));
}

void check_setting(py::handle value, const char *what, double lo, double hi, bool whole) {
    double d = 0.0;
    bool number = as_double(value, d);
    // an int beyond a double lies beyond every range
    if (number && std::isinf(d) && !PyFloat_Check(value.ptr()) && !is_numpy_real(value.ptr())) d = NAN;
    std::string range = std::isinf(hi) ? ">= " + bound_text(lo) : "from " + bound_text(lo) + " to " + bound_text(hi);
    std::string kind = whole ? "a whole number " : "a number ";
    if (!number)
        tk::raise(PyExc_TypeError, std::string(what) + " must be " + kind + range + ", got " +
                                       py::cast<std::string>(tk::repr(value)));
    // The negated test also refuses NaN, which fails both comparisons.
    if (!(d >= lo && d <= hi) || (whole && std::floor(d) != d))
        tk::raise(PyExc_ValueError, std::string(what) + " must be " + kind + range + ", got " +
                                        py::cast<std::string>(tk::repr(value)));
}

void check_settings(py::handle params, const SettingRanges &ranges) {
    auto check = [&](py::handle field, const char *what, double lo, double hi) {
        py::object value = tk::get_attr(params, field);
        // A falsy value such as 0, 0.0 or None is skipped and never range-checked.
        if (tk::truth(value)) check_setting(value, what, lo, hi);
    };
    check(QUOR_STR("TimeLimit"), "Params.TimeLimit", 0.0, ranges.time_hi);
    check(QUOR_STR("MIPGap"), "Params.MIPGap", 0.0, ranges.gap_hi);
    check(QUOR_STR("Precision"), "Params.Precision", ranges.precision_lo, ranges.precision_hi);
}

int sos_kind(py::handle type, py::handle sos_types) {
    // A member matches by equality. An index int matches by its value, except that bools are
    // excluded, so 2 gives SOS2 while True is refused.
    auto is_type = [&](const char *member, long value) {
        if (tk::op::test(type, tk::get_attr(sos_types, py::str(member)), Py_EQ)) return true;
        return PyIndex_Check(type.ptr()) && !PyBool_Check(type.ptr()) && tk::op::test(type, py::int_(value), Py_EQ);
    };
    if (is_type("SOS1", 1)) return 1;
    if (is_type("SOS2", 2)) return 2;
    tk::raise(PyExc_ValueError, "addSOS: type must be SOSType.SOS1 or SOSType.SOS2, got " + tk::repr(type).cast<std::string>());
}

SosMembers sos_members(py::handle vars, py::handle wts) {
    // Without weights, the variables are returned as given with None. Otherwise each variable gets
    // a rank from 1 to n by ascending weight.
    if (wts.is_none()) return {tk::borrow(vars.ptr()), py::none()};
    py::list members = tk::steal(PySequence_List(vars.ptr()));
    py::object weights = tk::steal(PySequence_List(wts.ptr()));
    Py_ssize_t n = PyList_GET_SIZE(members.ptr());
    if (PyList_GET_SIZE(weights.ptr()) != n)
        tk::raise(PyExc_ValueError, "addSOS: wts must hold one weight per variable, got " +
                                        std::to_string(PyList_GET_SIZE(weights.ptr())) + " for " + std::to_string(n));
    std::vector<std::pair<Num, Py_ssize_t>> order(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        order[static_cast<size_t>(i)] = {read_number(PyList_GET_ITEM(weights.ptr(), i), "addSOS", "a weight"), i};
    // by value, exactly where the doubles tie (an exact number lies inside a float's infinity)
    std::stable_sort(order.begin(), order.end(), [](const auto &p, const auto &q) {
        const Num &x = p.first, &y = q.first;
        // Different doubles, or two inexact values, compare by their doubles. Equal weights keep
        // their input order because the sort is stable.
        if (x.d != y.d || (!x.exact && !y.exact)) return x.d < y.d;
        // An exact number whose double is ±inf lies inside the float's infinity. At +inf the exact
        // one sorts first, and at -inf the float -inf sorts first.
        if (std::isinf(x.d) && !(x.exact && y.exact)) return static_cast<bool>(x.exact) == (x.d > 0);
        return num_cmp(num_sub(x, y, "addSOS", "a weight"), 0.0) < 0;
    });
    py::list ranks(n);
    for (Py_ssize_t r = 0; r < n; ++r)
        PyList_SET_ITEM(ranks.ptr(), order[static_cast<size_t>(r)].second, PyLong_FromSsize_t(r + 1));
    return {members, ranks};
}

// Members reading as 0 or 1 are settled here. For example, and over [x, 1, y] calls native with
// [x, y]; and over [x, 0] fixes resvar == 0; an empty member list has no numbers and goes to
// native as an empty list.
void add_logical(tk::Args &a, bool is_and,
                 const std::function<void(py::handle, py::handle, py::handle)> &native) {
    py::handle self = a[0], resvar = a[1], members = a[2], name = a[3];
    py::list vars;
    bool decided = false, numbers = false;
    for (py::handle m : members) {
        double d = 0.0;
        if (!as_double(m, d)) {
            vars.append(m);
            continue;
        }
        numbers = true;
        if (d != 0.0 && d != 1.0) {
            // only the rows say what such a member means
            const char *op = is_and ? "addGenConstrAnd" : "addGenConstrOr";
            py::object body = tk::get_attr(a.global(QUOR_STR("IModel")), tk::unicode(op));
            OwnCall own(self, op);
            call_object(body, {self, resvar, members}, {name}, QUOR_KWNAMES("name"));
            return;
        }
        // A 0 in an and, or a 1 in an or, decides the result whatever the other members are.
        if ((d == 0.0) == is_and) decided = true;
    }
    if (numbers && (decided || PyList_GET_SIZE(vars.ptr()) == 0)) {
        // a deciding member fixes resvar, as does an empty and (1) or or (0)
        bool value = decided ? !is_and : is_and;
        add_own_row(self, tk::op::eq(resvar, py::int_(value ? 1 : 0)), name);
        return;
    }
    native(resvar, vars, name);
}

py::object name_text(py::handle name) {
    // None and "" both give "". Anything else is formatted with str.
    if (name.is_none() || tk::op::test(name, QUOR_STR(""), Py_EQ)) return py::str("");
    return tk::format(name);
}

void check_name(const char *operation, py::handle name, bool text) {
    if (text && !PyUnicode_Check(name.ptr()) && !name.is_none())
        tk::raise(PyExc_TypeError,
                  std::string(operation) + ": name must be a str, got " + py::cast<std::string>(tk::repr(name)));
    // Non-str names stop here. A str fails only if it cannot be encoded as UTF-8, such as one
    // holding a lone surrogate, and any other error is raised as it is.
    if (!PyUnicode_Check(name.ptr()) || PyUnicode_AsUTF8AndSize(name.ptr(), nullptr)) return;
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    tk::raise(PyExc_ValueError, std::string(operation) + ": name " + py::cast<std::string>(tk::repr(name)) +
                                    " cannot be encoded as UTF-8");
}

void check_filename(py::handle filename) {
    if (!PyUnicode_Check(filename.ptr()))
        tk::raise(PyExc_TypeError, "write: filename must be a str, got " + py::cast<std::string>(tk::repr(filename)));
    // the packages' writers stop a name at a NUL or write no file for ""
    Py_ssize_t n = PyUnicode_GET_LENGTH(filename.ptr());
    // PyUnicode_FindChar returns -1 when no NUL is found and -2 on error. An empty name skips the
    // search and is refused below.
    if (n > 0 && PyUnicode_FindChar(filename.ptr(), 0, 0, n, 1) == -1) return;
    if (PyErr_Occurred()) throw py::error_already_set();
    tk::raise(PyExc_ValueError, "write: filename " + py::cast<std::string>(tk::repr(filename)) +
                                    (n == 0 ? " is empty" : " holds a NUL character"));
}

void check_not_a_folder(py::handle path) {
    py::object isdir = tk::get_attr(tk::import("os.path"), QUOR_STR("isdir"));
    if (tk::truth(isdir(path)))
        tk::raise(PyExc_ValueError, "read: " + py::cast<std::string>(tk::repr(path)) + " is a folder, not a model file");
}

bool names_a_model_section(py::handle path) {
    // os.fspath may give bytes; then the extension test is skipped and the file is read.
    py::object name = tk::steal(PyOS_FSPath(path.ptr()));
    if (PyUnicode_Check(name.ptr())) {
        py::object lower = call(name, QUOR_STR("lower"));
        for (const char *c : {".gz", ".bz2", ".zip", ".7z", ".xz"})
            if (tk::truth(call(lower, QUOR_STR("endswith"), {py::str(c)}))) return true;
    }
    py::object file = tk::builtin("open")(path, QUOR_STR("rb"));
    py::object head;
    try {
        // Reads at most the first 64 KiB as bytes. The file is closed on both paths, and a read
        // error is raised again after closing.
        head = call(file, QUOR_STR("read"), {py::int_(1 << 16)});
    } catch (...) {
        call(file, QUOR_STR("close"));
        throw;
    }
    call(file, QUOR_STR("close"));
    static const char *const sections[] = {"minimize", "maximize", "minimum", "maximum", "min", "max", "rows", "endata"};
    // Only whole whitespace-separated words match, lowercased: "Minimize" matches, but "max:" does
    // not.
    for (py::handle w : call(call(head, QUOR_STR("lower")), QUOR_STR("split")))
        for (const char *s : sections)
            if (tk::op::test(w, py::bytes(s), Py_EQ)) return true;
    return false;
}

void refuse_no_model(py::handle path) {
    tk::raise(PyExc_ValueError, "read: " + py::cast<std::string>(tk::repr(path)) + " holds no model");
}

namespace {

// Weak-reference callback. The capsule holds a plain pointer to the LiveCount with no destructor,
// so that LiveCount must outlive every weak reference it made. A Python error from forget is
// restored and reported by returning null.
PyObject *live_gone(PyObject *capsule, PyObject *ref) {
    auto *live = static_cast<LiveCount *>(PyCapsule_GetPointer(capsule, nullptr));
    if (!live) return nullptr;
    try {
        live->forget(ref);
    } catch (py::error_already_set &e) {
        e.restore();
        return nullptr;
    }
    Py_RETURN_NONE;
}
PyMethodDef live_gone_def{"gone", live_gone, METH_O, nullptr};

}  // namespace

// The callback is created once and shared by every reference. The set keeps the weak-reference
// objects alive, since a callback fires only while its weak reference exists. Adding the same
// object twice makes two references and counts twice.
void LiveCount::add(py::handle o) {
    if (!callback_) {
        py::object capsule = tk::steal(PyCapsule_New(this, nullptr, nullptr));
        if (!capsule) throw py::error_already_set();
        if (!(callback_ = PyCFunction_New(&live_gone_def, capsule.ptr()))) throw py::error_already_set();
    }
    if (!refs_ && !(refs_ = PySet_New(nullptr))) throw py::error_already_set();
    // An object that takes no weak references makes this fail, and the error is thrown.
    PyObject *ref = PyWeakref_NewRef(o.ptr(), callback_);
    if (!ref) throw py::error_already_set();
    py::object held = tk::steal(ref);
    tk::check(PySet_Add(refs_, ref));
    ++count_;
}

void LiveCount::forget(PyObject *ref) {
    // Runs once per dead reference: lowers the count, drops that reference from the set, then
    // calls gone_ if one is set.
    --count_;
    if (refs_) tk::check(PySet_Discard(refs_, ref));
    if (gone_) gone_();
}

// For example, operation "X" and name "c1" give "X: constraint 'c1' relaxes a side...". The
// warning is a RuntimeWarning issued at stack level 1.
void warn_open_big_m(std::string_view operation, py::handle name) {
    std::string text(operation);
    text += ": constraint '";
    text += py::cast<std::string>(name_text(name));
    text += "' relaxes a side that has no finite bound, so big-M stays at 1e12, which solvers cannot hold exactly; "
            "bound the variables or pass M";
    tk::warn(text, PyExc_RuntimeWarning, 1);
}

}  // namespace quor::backend
