// quor.cplexcpsolver: CplexCpSolver, the constraint-programming model carried
// out on docplex.cp and the cpoptimizer executable. This file holds the module,
// the declaration of both classes, the model core, the deferred records and the
// expression wrappers; the constraint bodies live in the file beside it.
#include "backend_common.h"
#include "toolkit/exit.h"
#include "cplexcpsolver.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quor::cplexcpsolver {
namespace {

namespace op = tk::op;

#define HANDLE_FIELD(n) QUOR_STR("_CplexCpConstraint__" n)

constexpr double kInf = std::numeric_limits<double>::infinity();

py::object none() { return py::none(); }

// ---- records and handles ----------------------------------------------------------------

// var == 1 for a CPlexCpoVar itself, anything else unchanged.
py::object literal(py::handle item, py::handle var_cls) {
    if (reinterpret_cast<PyObject *>(Py_TYPE(item.ptr())) == var_cls.ptr()) return op::eq(item, py::int_(1));
    return tk::borrow(item.ptr());
}

py::object flatten_list(py::handle x, py::handle var_cls) {
    py::list out;
    for (py::handle item : x) {
        if (PyList_Check(item.ptr()) || PyTuple_Check(item.ptr())) {
            for (py::handle inner : item) out.append(literal(inner, var_cls));
        } else {
            out.append(literal(item, var_cls));
        }
    }
    return out;
}

py::object flatten_body(tk::Args &a) { return flatten(a, a[0]); }

// (self, lazy_constraints, idx, name)
py::object handle_init(tk::Args &a) {
    py::handle self = a[0], records = a[1], idx = a[2];
    tk::set_attr(self, HANDLE_FIELD("lazy_constraints"), records);
    tk::set_attr(self, HANDLE_FIELD("idx"), idx);
    py::object record = tk::steal(PyObject_GetItem(records.ptr(), idx.ptr()));
    // The handle keeps its record, so that it never reaches another one.
    tk::set_attr(self, HANDLE_FIELD("record"), record);
    tk::check(PyList_Check(record.ptr()) ? PyList_Append(record.ptr(), a[3].ptr())
                                         : (tk::steal(PyObject_CallMethodOneArg(record.ptr(), QUOR_STR("append").ptr(),
                                                                                a[3].ptr())),
                                            0));
    return none();
}

// (self, *boolvars)
py::object only_enforce_if(tk::Args &a) {
    py::handle self = a[0];
    py::object records = field(self, HANDLE_FIELD("lazy_constraints"));
    py::object idx = field(self, HANDLE_FIELD("idx"));
    py::object record = field(self, HANDLE_FIELD("record"));
    Py_ssize_t n = PyObject_Size(records.ptr());
    if (n < 0) throw py::error_already_set();
    Py_ssize_t i = PyNumber_AsSsize_t(idx.ptr(), PyExc_IndexError);
    if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (i < 0 || i >= n || tk::steal(PySequence_GetItem(records.ptr(), i)).ptr() != record.ptr())
        tk::raise(PyExc_RuntimeError, "the constraint was removed by clear()");
    if (py::object solver = tk::optional_attr(self, HANDLE_FIELD("solver"))) check_literals(a, solver, a[1]);
    py::object literals = flatten(a, a[1]);
    Py_ssize_t size = PyObject_Size(record.ptr());
    if (size < 0) throw py::error_already_set();
    if (size >= 3) {
        // A further call adds its literals to the conjunction.
        py::object held = tk::steal(PySequence_GetItem(record.ptr(), 2));
        tk::steal(PyObject_CallMethodOneArg(held.ptr(), QUOR_STR("extend").ptr(), literals.ptr()));
    } else {
        tk::steal(PyObject_CallMethodOneArg(record.ptr(), QUOR_STR("append").ptr(), literals.ptr()));
    }
    return none();
}

Py_ssize_t expr_count(py::handle model) {
    Py_ssize_t n = PyObject_Size(tk::get_attr(model, QUOR_STR("expr_list")).ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

// Takes the entries that the previous optimize added out of the model.
void remove_added(py::handle self) {
    py::object added = field(self, CCP_FIELD("added"));
    if (PyList_GET_SIZE(added.ptr()) == 0) return;
    py::object model = model_of(self);
    std::unordered_set<PyObject *> ids;
    for (py::handle entry : added) ids.insert(entry.ptr());
    py::list kept;
    for (py::handle entry : tk::get_attr(model, QUOR_STR("expr_list")))
        if (!ids.count(entry.ptr())) kept.append(entry);
    tk::set_attr(model, QUOR_STR("expr_list"), kept);
    tk::check(PyList_SetSlice(added.ptr(), 0, PY_SSIZE_T_MAX, nullptr));
}

// CplexCpSolver.addConstr as declared.
PyObject *own_add_constr = nullptr;

py::object add_lazy_constraints(tk::Args &a) {
    py::handle self = a[0];
    // The records were looked at when they were made: our own addConstr need
    // not look again.
    const bool checked = tk::is_own(self, QUOR_STR("addConstr"), own_add_constr);
    remove_added(self);
    py::object records = records_of(self);
    py::object model = model_of(self);
    const Py_ssize_t before = expr_count(model);
    for (py::handle record : records) {
        py::object express = tk::steal(PySequence_GetItem(record.ptr(), 0));
        py::object name = tk::steal(PySequence_GetItem(record.ptr(), 1));
        Py_ssize_t size = PyObject_Size(record.ptr());
        if (size < 0) throw py::error_already_set();
        py::object row = express;
        if (size >= 3) {  // enforced by the conjunction of its literals
            py::object literals = tk::steal(PySequence_GetItem(record.ptr(), 2));
            check_own(self, literals, "OnlyEnforceIf");
            row = wrap(self, QUOR_STR("if_then"), wrap(self, QUOR_STR("logical_and"), literals), express);
        }
        if (checked)
            call_method(model, QUOR_STR("add_constraint"), row);
        else
            own_call(a, QUOR_STR("addConstr"), false, {row, name}, QUOR_KWNAMES("name"));
    }
    // what this call added, taken out again by the next
    py::object list = tk::get_attr(model, QUOR_STR("expr_list"));
    py::object added = tk::steal(PySequence_GetSlice(list.ptr(), before, PY_SSIZE_T_MAX));
    tk::check(PyList_SetSlice(field(self, CCP_FIELD("added")).ptr(), 0, PY_SSIZE_T_MAX, added.ptr()));
    return none();
}

// ---- variables of this model ----------------------------------------------------------

// Set when the module is made: CPlexCpoVar, CplexCpSolver, docplex's CpoExpr
// and CpoFunctionCall, and where CpoExpr keeps its `children` slot (0: read
// as an attribute).
PyTypeObject *var_type = nullptr, *solver_type = nullptr, *expr_type = nullptr, *call_type = nullptr,
             *interval_type = nullptr;
Py_ssize_t children_offset = 0;
// docplex.cp's constant node, the operations whose constant is read, and
// where CpoValue and CpoFunctionCall keep `value` and `operation` (0: read as
// an attribute).
PyTypeObject *value_type = nullptr;
PyObject *oper_plus = nullptr, *oper_minus = nullptr, *oper_times = nullptr, *oper_sum = nullptr;
// The comparisons whose sides quor reads: <=, >= and ==.
PyObject *oper_le = nullptr, *oper_ge = nullptr, *oper_eq = nullptr;
Py_ssize_t value_offset = 0, operation_offset = 0;
// Where a CPlexCpoVar keeps its `domain` slot (0: none found, and an indicator
// takes the whole check).
Py_ssize_t domain_offset = 0;

// The CplexCpSolvers alive (a WeakSet), for the intervals each made, and their count.
PyObject *live_solvers = nullptr;
backend::LiveCount live_count;

bool cpo_constant_reader(py::handle e, py::object &c);

void find_types(tk::Module &m) {
    auto type = [&](const char *name) { return reinterpret_cast<PyTypeObject *>(m.get(name).release().ptr()); };
    var_type = type("CPlexCpoVar");
    solver_type = type("CplexCpSolver");
    expr_type = type("CpoExpr");
    call_type = type("CpoFunctionCall");
    interval_type = reinterpret_cast<PyTypeObject *>(
        tk::get_attr(tk::import("docplex.cp.expression"), QUOR_STR("CpoIntervalVar")).release().ptr());
    live_solvers = tk::get_attr(tk::import("weakref"), QUOR_STR("WeakSet"))().release().ptr();
    children_offset = tk::slot_offset(expr_type, QUOR_STR("children"));
    domain_offset = tk::slot_offset(var_type, QUOR_STR("domain"));
    py::object expression = tk::import("docplex.cp.expression"), catalog = tk::import("docplex.cp.catalog");
    value_type = reinterpret_cast<PyTypeObject *>(tk::get_attr(expression, QUOR_STR("CpoValue")).release().ptr());
    for (auto [oper, name] : {std::pair{&oper_plus, "Oper_plus"}, {&oper_minus, "Oper_minus"}, {&oper_times, "Oper_times"},
                              {&oper_sum, "Oper_sum"}, {&oper_le, "Oper_less_or_equal"},
                              {&oper_ge, "Oper_greater_or_equal"}, {&oper_eq, "Oper_equal"}})
        *oper = tk::get_attr(catalog, tk::unicode(name)).release().ptr();
    value_offset = tk::slot_offset(value_type, QUOR_STR("value"));
    operation_offset = tk::slot_offset(call_type, QUOR_STR("operation"));
    static bool registered = false;
    if (!registered) backend::add_constant_object_reader(cpo_constant_reader);
    if (!registered) backend::set_back_end(reinterpret_cast<PyObject *>(solver_type), {.read = read_operand, .any_rows = true});
    registered = true;
}

// The sub-expressions of a docplex expression, as a tuple or list; null for none.
PyObject *children_of(PyObject *o, std::vector<py::object> &held) {
    PyObject *c;
    if (children_offset) {
        c = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(o) + children_offset);
    } else {
        // Read as an attribute, which may run code: hold a copy.
        PyObject *got = PyObject_GetAttr(o, QUOR_STR("children").ptr());
        if (!got) {
            if (!tk::clear_exception()) throw py::error_already_set();
            return nullptr;
        }
        held.push_back(tk::steal(PySequence_Check(got) ? PySequence_Tuple(got) : (Py_INCREF(Py_None), Py_None)));
        Py_DECREF(got);
        c = held.back().ptr();
    }
    return c && (PyTuple_Check(c) || PyList_Check(c)) ? c : nullptr;
}

// A variable made by copy, deepcopy or pickle (marked by its __setstate__).
bool rebuilt(py::handle var) {
    py::object flag = tk::optional_attr(var, QUOR_STR("_rebuilt"));
    return flag && tk::truth(flag);
}

// A variable that is not self's own: a copy (copy, deepcopy or pickle), or
// one of another back end.
bool is_stranger(PyObject *self, PyObject *var, bool &copy) {
    if ((copy = rebuilt(var))) return true;
    py::object owner = tk::optional_attr(var, QUOR_STR("_solver"));
    return owner && owner.ptr() != self && PyObject_TypeCheck(owner.ptr(), solver_type);
}

// The intervals a back end made, by address (they take no weak reference).
py::object intervals_of(PyObject *solver) { return tk::get_attr(solver, CCP_FIELD("intervals")); }

bool made_interval(PyObject *solver, PyObject *iv) {
    PyObject *made = tk::dict_item(solver, CCP_FIELD("intervals"));
    if (!made) return false;
    py::object key = tk::steal(PyLong_FromVoidPtr(iv));
    PyObject *held = PyDict_GetItemWithError(made, key.ptr());
    if (!held && PyErr_Occurred()) throw py::error_already_set();
    return held == iv;
}

// An interval that another back end alive made (one made otherwise is the caller's).
bool is_stranger_interval(PyObject *self, PyObject *iv) {
    if (live_count.count() < 2 || made_interval(self, iv)) return false;
    py::object solvers = tk::steal(PySequence_List(live_solvers));
    for (py::handle other : solvers)
        if (other.ptr() != self && made_interval(other.ptr(), iv)) return true;
    return false;
}

// The nodes a walk has still to see: a few in place, more on the heap.
class Nodes {
public:
    bool empty() const { return size_ == 0; }
    PyObject *pop() { return size_ <= kInline ? inline_[--size_] : heap_[--size_ - kInline]; }
    void push(PyObject *const *first, size_t n) {
        for (size_t i = 0; i < n; ++i, ++size_) {
            if (size_ < kInline) {
                inline_[size_] = first[i];
            } else {
                if (heap_.size() > size_ - kInline) heap_[size_ - kInline] = first[i];
                else heap_.push_back(first[i]);
            }
        }
    }

private:
    static constexpr size_t kInline = 64;
    PyObject *inline_[kInline];
    std::vector<PyObject *> heap_;
    size_t size_ = 0;
};

// Nodes a walk goes through before it looks out for shared ones: past that
// it starts again, taking each node once.
constexpr size_t kPlainWalk = 1 << 16;

// ---- constants of expressions ---------------------------------------------------------

// A slot of a docplex node read at its offset, or as an attribute (None when unset).
py::object slot_of(PyObject *o, Py_ssize_t offset, py::handle name) {
    if (offset) {
        PyObject *v = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(o) + offset);
        return tk::borrow(v ? v : Py_None);
    }
    PyObject *v = PyObject_GetAttr(o, name.ptr());
    if (!v && !tk::clear_exception()) throw py::error_already_set();
    return v ? tk::steal(v) : tk::borrow(Py_None);
}

// A number of a docplex node for cpo_constant, read at the door (NaN kept); false for an array.
bool node_num(py::handle v, backend::Num &n) {
    const bool f = PyFloat_Check(v.ptr());
    if (f || backend::is_nan(v)) return n = backend::num_of(f ? PyFloat_AS_DOUBLE(v.ptr()) : NAN), true;
    return backend::read_num(v, n, "", "");
}

// The constant of a docplex.cp expression: a number has its own, plus and sum (over its array) add their operands',
// minus subtracts or negates, times multiplies; a variable and any other node have 0. Doubles add as doubles, an int
// beyond 2**53, a Fraction or a Decimal exactly (a float beside one as the number it holds); inf - inf is NaN.
// `added` is set where a number other than 0 is added or subtracted, or one is an array (else split_terms finds
// nothing to split). The walk is a loop; past kPlainWalk nodes it starts again, taking each shared node once.
backend::Num cpo_constant(PyObject *root, bool *added = nullptr) {
    enum Kind : unsigned char { kPlus, kMinus, kTimes };
    struct Frame {
        PyObject *node, *items;
        Py_ssize_t next, n;
        size_t base;
        Kind kind;
    };
    auto combine = [](Kind k, const backend::Num &a, const backend::Num &b) {
        double r = k == kPlus ? a.d + b.d : k == kMinus ? a.d - b.d : a.d * b.d;
        if (std::isnan(r) || (!a.exact && !b.exact && !(a.whole && b.whole))) return backend::num_of(r);
        if (k == kTimes) return backend::num_mul(a, b, "", "");
        return k == kPlus ? backend::num_add(a, b, "") : backend::num_sub(a, b, "");
    };
    for (bool once = false;; once = true) {
        std::vector<Frame> frames;
        std::vector<backend::Num> values;
        std::vector<py::object> held;
        std::unordered_map<PyObject *, backend::Num> memo;
        size_t visits = 0;
        bool cut = false;
        auto enter = [&](PyObject *o) {
            PyTypeObject *t = Py_TYPE(o);
            Kind kind = kPlus;
            backend::Num n;
            if (t == value_type || PyLong_Check(o) || PyFloat_Check(o)) {
                py::object v = t == value_type ? slot_of(o, value_offset, QUOR_STR("value")) : tk::borrow(o);
                if (added && !PyFloat_Check(v.ptr()) && !backend::is_real(v)) *added = true;
                if (node_num(v, n)) {
                    values.push_back(std::move(n));
                    return;
                }
                // an array, sum's operand
            } else if (t == call_type || (t != var_type && PyType_IsSubtype(t, call_type))) {
                py::object operation = slot_of(o, operation_offset, QUOR_STR("operation"));
                PyObject *oper = operation.ptr();
                if (oper == oper_minus) kind = kMinus;
                else if (oper == oper_times) kind = kTimes;
                else if (oper != oper_plus && oper != oper_sum) t = nullptr;
            } else {
                t = nullptr;
            }
            PyObject *items = t ? children_of(o, held) : nullptr;
            if (!items || PySequence_Fast_GET_SIZE(items) == 0) {
                values.push_back(backend::num_whole(0.0));
                return;
            }
            if (once) {
                if (auto it = memo.find(o); it != memo.end()) {
                    values.push_back(it->second);
                    return;
                }
            } else if (++visits > kPlainWalk) {
                cut = true;  // perhaps a web of shared nodes
                return;
            }
            frames.push_back({o, items, 0, PySequence_Fast_GET_SIZE(items), values.size(), kind});
        };
        enter(root);
        while (!cut && !frames.empty()) {
            Frame &f = frames.back();
            if (f.next < f.n) {
                enter(PySequence_Fast_GET_ITEM(f.items, f.next++));
                continue;
            }
            backend::Num r = values[f.base];
            for (size_t i = f.base; added && f.kind != kTimes && i < values.size(); ++i)
                *added = *added || values[i].exact || values[i].d != 0.0;
            if (f.kind == kMinus && values.size() == f.base + 1) r = combine(kMinus, backend::num_whole(0.0), r);
            for (size_t i = f.base + 1; i < values.size(); ++i) r = combine(f.kind, r, values[i]);
            values.resize(f.base);
            if (once) memo.emplace(f.node, r);
            values.push_back(std::move(r));
            frames.pop_back();
        }
        if (!cut) return std::move(values.back());
    }
}

// Reads the constant of docplex.cp's expressions for the rules shared by every
// back end, as docplex holds it (an int exactly).
bool cpo_constant_reader(py::handle e, py::object &c) {
    PyTypeObject *t = Py_TYPE(e.ptr());
    if (!expr_type || (t != call_type && t != value_type && !PyType_IsSubtype(t, expr_type))) return false;
    c = backend::num_object(cpo_constant(e.ptr()));  // a variable's is 0
    return true;
}

}  // namespace

backend::Num constant_num(py::handle e, std::string_view operation, std::string_view what, bool *added) {
    backend::Num n = cpo_constant(e.ptr(), added);
    if (std::isnan(n.d)) backend::refuse_nan(operation, what);
    return n;
}

namespace {

[[noreturn]] void refuse_stranger(PyObject *var, bool copy, std::string_view operation) {
    py::object v = tk::borrow(var);
    if (PyObject_TypeCheck(var, interval_type))
        tk::raise(PyExc_ValueError, std::string(operation) + ": interval " +
                                        py::cast<std::string>(tk::repr(call_method(v, QUOR_STR("get_name")))) +
                                        " belongs to another CpModel");
    std::string name = py::cast<std::string>(tk::repr(tk::get_attr(v, QUOR_STR("VarName"))));
    if (copy)
        tk::raise(PyExc_ValueError, std::string(operation) + ": variable " + name +
                                        " is a copy (copy, deepcopy or pickle) of a model's variable, which CP "
                                        "Optimizer would take as another variable: use the model's variable itself");
    tk::raise(PyExc_ValueError, std::string(operation) + ": variable " + name + " belongs to another CpModel");
}

// ---- construction ---------------------------------------------------------------------

py::object init(tk::Args &a) {
    py::handle self = a[0];
    tk::super_attr(a.owner(), self, QUOR_STR("__init__"))(QUOR_STR("CPLEX_CP"));
    tk::set_attr(self, QUOR_STR("_name"), a[1]);
    tk::set_attr(self, CCP_FIELD("model"), a.global(QUOR_STR("CpoModel"))(a[1]));
    tk::set_attr(self, QUOR_STR("_solver"), none());
    tk::set_attr(self, CCP_FIELD("line_expr_object"), none());
    tk::set_attr(self, CCP_FIELD("lazy_constraints"), py::list());
    // The model entries the last optimize added, and its result (tested true or not).
    tk::set_attr(self, CCP_FIELD("added"), py::list());
    tk::set_attr(self, CCP_FIELD("last_result"), none());
    // the intervals made here, by address, and this back end among those alive
    tk::set_attr(self, CCP_FIELD("intervals"), py::dict());
    tk::steal(PyObject_CallMethodOneArg(live_solvers, QUOR_STR("add").ptr(), self.ptr()));
    live_count.add(self);
    return none();
}

// ---- executable -------------------------------------------------------------------------

const char *const ENV_NAME = "CPLEX_STUDIO_CPOPTIMIZER_DIR";

py::object os_path() { return tk::get_attr(tk::import("os"), QUOR_STR("path")); }

// A directory stands for the cpoptimizer inside it.
py::object resolve_executable(py::handle path) {
    py::object ospath = os_path();
    if (!tk::truth(method(ospath, QUOR_STR("isdir"))(path))) return tk::borrow(path.ptr());
    py::object sys = tk::import("sys");
    bool windows = op::test(tk::get_attr(sys, QUOR_STR("platform")), QUOR_STR("win32"), Py_EQ);
    py::object exe = windows ? tk::unicode("cpoptimizer.exe") : tk::unicode("cpoptimizer");
    py::object file = method(ospath, QUOR_STR("join"))(path, exe);
    if (!tk::truth(method(ospath, QUOR_STR("isfile"))(file)))
        tk::raise(PyExc_RuntimeError, "目录[" + py::cast<std::string>(tk::str(path)) + "]中没有可执行文件" +
                                          py::cast<std::string>(exe));
    return file;
}

py::object get_execfile_path(tk::Args &) {
    py::object environ = tk::get_attr(tk::import("os"), QUOR_STR("environ"));
    py::object value = method(environ, QUOR_STR("get"))(ENV_NAME);
    if (!tk::truth(value))
        tk::raise(PyExc_RuntimeError, "请设置环境变量[CPLEX_STUDIO_CPOPTIMIZER_DIR]或者设置model.Params.CpoptimizerPath");
    if (!tk::truth(method(os_path(), QUOR_STR("exists"))(value)))
        tk::raise(PyExc_RuntimeError, "环境变量[CPLEX_STUDIO_CPOPTIMIZER_DIR=" + py::cast<std::string>(tk::str(value)) +
                                          "]指定的目录不存在");
    return resolve_executable(value);
}

// ---- objective, solving ------------------------------------------------------------------

// A number among the operands of docplex's arithmetic and comparisons: a
// numpy array of one or more dimensions (docplex keeps it as an array, which
// CP Optimizer cannot add or multiply) is a TypeError, a factor no double
// holds (10**400) or an infinite one (inf * x, whose constant reads as
// inf * 0) a ValueError.
void check_operand(PyObject *value, bool factor, std::string_view operation) {
    // a float, an int that a long long holds or numpy's int (not its array), told without a call
    PyObject *raw = value_offset ? tk::slot_at(value, value_offset) : nullptr;
    int overflow = 0;
    if (raw && PyFloat_Check(raw) && !(factor && std::isinf(PyFloat_AS_DOUBLE(raw)))) return;
    if (raw && PyLong_CheckExact(raw) && (PyLong_AsLongLongAndOverflow(raw, &overflow), !overflow)) return;
    PyNumberMethods *nb = raw ? Py_TYPE(raw)->tp_as_number : nullptr;
    if (nb && nb->nb_index && !PySequence_Check(raw) && std::string_view(Py_TYPE(raw)->tp_name).substr(0, 6) == "numpy.") return;
    py::object v = slot_of(value, value_offset, QUOR_STR("value"));
    backend::Num n;
    if (backend::read_num(v, n, operation, "a number")) {
        if (factor && backend::num_is_inf(n))
            tk::raise(PyExc_ValueError, std::string(operation) + ": a coefficient is infinite");
        if (factor) backend::num_coefficient(n, operation, "a coefficient");
    } else if (std::string_view(Py_TYPE(v.ptr())->tp_name) == "numpy.ndarray") {
        tk::raise(PyExc_TypeError, std::string(operation) + ": a numpy array of shape " +
                                       py::cast<std::string>(tk::str(tk::get_attr(v, QUOR_STR("shape")))) +
                                       " among the numbers of an expression is no number");
    }
}

// ValueError naming `operation` for a NaN: docplex takes it silently.
void refuse_nan_value(py::handle v, std::string_view operation) {
    PyObject *p = v.ptr();
    if (PyFloat_Check(p) ? std::isnan(PyFloat_AS_DOUBLE(p)) : backend::is_real(v) && backend::is_nan(v))
        backend::refuse_nan(operation, "a number");
}

// The first variable or interval under `root` (a docplex expression, or a list or tuple of them) that is not self's
// own, or null. With `numbers`, every number met is read too, naming `operation`: a NaN (a constant, a coefficient,
// a row side) refused, the operands of docplex's arithmetic as check_operand takes them.
PyObject *stranger(PyObject *self, PyObject *root, bool &copy, std::string_view operation = {}, bool numbers = false) {
    if (!var_type) return nullptr;
    for (bool once = false;; once = true) {
        Nodes nodes;
        nodes.push(&root, 1);
        std::vector<py::object> held;
        std::unordered_set<PyObject *> seen;
        size_t visits = 0;
        bool cut = false;
        while (!nodes.empty()) {
            PyObject *o = nodes.pop();
            PyTypeObject *t = Py_TYPE(o);
            const bool node = t == call_type || t == value_type;  // docplex's own, neither variable nor interval
            if (t == var_type || (!node && PyType_IsSubtype(t, var_type))) {
                if (is_stranger(self, o, copy)) return o;
                continue;
            }
            if (t == interval_type || (!node && PyType_IsSubtype(t, interval_type))) {
                copy = false;
                if (is_stranger_interval(self, o)) return o;
                continue;
            }
            PyObject *items;
            if (node || (!PyTuple_Check(o) && !PyList_Check(o) && PyType_IsSubtype(t, expr_type))) {
                if (numbers && t == value_type) refuse_nan_value(slot_of(o, value_offset, QUOR_STR("value")), operation);
                items = children_of(o, held);
                if (!items) continue;
                PyObject *oper = numbers && t == call_type && operation_offset ? tk::slot_at(o, operation_offset) : nullptr;
                if (oper && (oper == oper_plus || oper == oper_minus || oper == oper_times || oper == oper_le ||
                             oper == oper_ge || oper == oper_eq))
                    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items); ++i) {
                        PyObject *child = PySequence_Fast_GET_ITEM(items, i);
                        if (Py_TYPE(child) == value_type && value_offset && tk::slot_at(child, value_offset))
                            check_operand(child, oper == oper_times, operation);
                    }
            } else if (PyTuple_Check(o) || PyList_Check(o)) {
                items = o;
                if (!children_offset && PyList_Check(o)) {
                    held.push_back(tk::steal(PyList_AsTuple(o)));
                    items = held.back().ptr();
                }
            } else {
                if (numbers) refuse_nan_value(o, operation);
                continue;
            }
            Py_ssize_t n = PySequence_Fast_GET_SIZE(items);
            if (n == 0 || (once && !seen.insert(o).second)) continue;
            if (!once && ++visits > kPlainWalk) {
                cut = true;  // perhaps a web of shared nodes
                break;
            }
            nodes.push(PySequence_Fast_ITEMS(items), static_cast<size_t>(n));
        }
        if (!cut) return nullptr;
    }
}

// The objective docplex gets for `expr` (an expression or a number, as read): ValueError naming `operation` for an
// infinite constant (or inf - inf), which CP Optimizer answers as a number. Its constants gathered, a 0-d numpy
// array as the number it holds (docplex keeps the array, which CP Optimizer cannot read).
py::object objective_of(py::handle expr, const char *operation) {
    backend::Num c;
    const bool cpo = is_cpo_expr(expr);
    if (cpo) c = constant_num(expr, operation, "the constant of the objective");
    else c = backend::read_number(expr, operation, "the constant of the objective");
    if (backend::num_is_inf(c))
        tk::raise(PyExc_ValueError, std::string(operation) + ": the constant of the objective is infinite");
    py::object terms = cpo ? split_terms(expr) : py::object();
    if (!terms) return cpo ? tk::borrow(expr.ptr()) : package_number(c);
    return backend::num_is_zero(c) ? terms : op::add(terms, package_number(c));
}

py::object set_objective(tk::Args &a) {
    tk::set_attr(a[0], CCP_FIELD("line_expr_object"), objective_of(a[1], "setObjective"));
    return none();
}

// (self, expr, index, priority, weight, name)
py::object set_objective_n(tk::Args &a) {
    py::handle self = a[0];
    backend::Num weight = backend::read_number(a[4], "setObjectiveN", "weight");  // finite, as read
    py::object objective = objective_of(a[1], "setObjectiveN");
    py::object held = field(self, CCP_FIELD("line_expr_object"));
    py::object term = op::mul(objective, package_number(weight));
    tk::set_attr(self, CCP_FIELD("line_expr_object"), held.is_none() ? term : op::add(held, term));
    return none();
}

// The model's starting point without the hints of variables the model does
// not hold (no constraint or objective uses them): CP Optimizer refuses a
// starting point naming a variable it was not given, and such a hint has
// nothing to act on. Null when every hint is kept.
py::object used_hints(py::handle model) {
    py::object start = call_method(model, QUOR_STR("get_starting_point"));
    if (start.is_none()) return py::object();
    py::object hints = call_method(start, QUOR_STR("get_all_var_solutions"));
    if (!tk::truth(hints)) return py::object();
    py::object held = call_method(model, QUOR_STR("get_all_variables"));
    std::unordered_set<PyObject *> used;
    for (py::handle v : held) used.insert(v.ptr());
    py::object kept = call_method(model, QUOR_STR("create_empty_solution"));
    bool dropped = false;
    for (py::handle hint : hints) {
        if (used.count(call_method(hint, QUOR_STR("get_expr")).ptr())) call_method(kept, QUOR_STR("add_var_solution"), hint);
        else dropped = true;
    }
    return dropped ? kept : py::object();
}

py::object optimize(tk::Args &a) {
    py::handle self = a[0], obj_type = a[1];
    py::object params = tk::get_attr(self, QUOR_STR("_params"));
    backend::check_settings(params, {});
    py::object cpo_params = a.global(QUOR_STR("CpoParameters"))();
    py::object time_limit = tk::get_attr(params, QUOR_STR("TimeLimit"));
    if (tk::truth(time_limit)) tk::set_attr(cpo_params, QUOR_STR("TimeLimit"), time_limit);
    py::object model = model_of(self);
    call_method(model, QUOR_STR("set_parameters"), cpo_params);
    py::object objective = field(self, CCP_FIELD("line_expr_object"));
    if (!objective.is_none()) {
        // docplex holds one objective: the previous one goes first.
        py::object old = call_method(model, QUOR_STR("get_objective"));
        if (!old.is_none()) call_method(model, QUOR_STR("remove"), old);
        bool minimize = equals(obj_type, member(a, QUOR_STR("ObjType"), QUOR_STR("MINIMIZE")));
        call_method(model, minimize ? QUOR_STR("minimize") : QUOR_STR("maximize"), objective);
    }
    py::object trace = py::bool_(tk::truth(tk::get_attr(params, QUOR_STR("EnableOutput"))));
    py::object path = tk::get_attr(params, QUOR_STR("CpoptimizerPath"));
    path = path.is_none() ? method(self, QUOR_STR("_get_execfile_path"))() : resolve_executable(path);
    tk::set_attr(params, QUOR_STR("CpoptimizerPath"), path);
    method(self, QUOR_STR("_add_lazy_constraints"))();
    py::object result;
    {
        // the caller's starting point is back in place after the solve
        py::object trimmed = used_hints(model), start;
        if (trimmed) {
            start = call_method(model, QUOR_STR("get_starting_point"));
            call_method(model, QUOR_STR("set_starting_point"), trimmed);
        }
        backend::Solving running(self);
        try {
            result = tk::long_call([&] {
                return backend::call_kw(model, QUOR_STR("solve"), {}, {path, trace}, QUOR_KWNAMES("execfile", "trace_log"));
            });
        } catch (...) {
            if (trimmed) call_method(model, QUOR_STR("set_starting_point"), start);
            throw;
        }
        if (trimmed) call_method(model, QUOR_STR("set_starting_point"), start);
    }
    tk::set_attr(self, CCP_FIELD("last_result"), result);
    py::object statuses = a.global(QUOR_STR("OptimizationStatus"));
    if (!tk::truth(result)) return tk::get_attr(statuses, QUOR_STR("ERROR"));
    tk::set_attr(self, QUOR_STR("_solver"), result);
    // "Feasible" with an objective: a limit stopped the search before the proof.
    py::object status = method(result, QUOR_STR("get_solve_status"))();
    if (!objective.is_none() && op::test(status, QUOR_STR("Feasible"), Py_EQ))
        return tk::get_attr(statuses, QUOR_STR("FEASIBLE"));
    return tk::get_attr(statuses, QUOR_STR("OPTIMAL"));
}

py::object clear(tk::Args &a) {
    py::handle self = a[0];
    tk::set_attr(self, CCP_FIELD("model"), a.global(QUOR_STR("CpoModel"))(tk::get_attr(self, QUOR_STR("_name"))));
    tk::set_attr(self, QUOR_STR("_solver"), none());
    tk::set_attr(self, CCP_FIELD("line_expr_object"), none());
    py::object records = records_of(self);
    tk::check(PyList_Check(records.ptr()) ? PyList_SetSlice(records.ptr(), 0, PY_SSIZE_T_MAX, nullptr)
                                          : (tk::steal(PyObject_CallMethodNoArgs(records.ptr(), QUOR_STR("clear").ptr())), 0));
    tk::set_attr(self, CCP_FIELD("added"), py::list());
    tk::set_attr(self, CCP_FIELD("last_result"), none());
    return none();
}

// ---- readings -------------------------------------------------------------------------------

py::object obj_val(tk::Args &a) {
    py::object result = field(a[0], QUOR_STR("_solver"));
    // A solve ran and found nothing: no objective values.
    if (result.is_none() && !field(a[0], CCP_FIELD("last_result")).is_none()) return py::int_(0);
    py::object values = call_method(result, QUOR_STR("get_objective_values"));
    if (!tk::truth(values)) return py::int_(0);
    return tk::steal(PySequence_GetItem(values.ptr(), 0));
}

// A reading of the last solve's result, 0 before any.
py::object last_reading(py::handle self, py::object (*read)(py::handle)) {
    py::object result = field(self, CCP_FIELD("last_result"));
    if (result.is_none()) return py::int_(0);
    return read(result);
}

py::object wall_time(tk::Args &a) {
    return last_reading(a[0], [](py::handle r) { return call_method(r, QUOR_STR("get_solve_time")); });
}

py::object nodes(tk::Args &a) {
    return last_reading(a[0], [](py::handle r) {
        return call_method(call_method(r, QUOR_STR("get_infos")), QUOR_STR("get_number_of_branches"));
    });
}

bool is_type(py::handle expr, py::handle type) { return tk::truth(call_method(expr, QUOR_STR("is_type"), type)); }

py::object value_expression(tk::Args &a) {
    py::object drawn = is_cpo_expr(a[1]) ? py::object() : backend::iterable_as_list(a[1]);  // a generator read once
    py::handle self = a[0], expr = drawn ? drawn : a[1];
    // the whole expression once, before its parts are valued one by one
    // (a copied variable is not in the solution, which says so below)
    static thread_local int depth = 0;
    if (depth == 0) {
        bool copy = false;
        if (PyObject *var = stranger(self.ptr(), expr.ptr(), copy); var && !copy)
            refuse_stranger(var, false, "valueExpression");
    }
    struct Depth {
        Depth() { ++depth; }
        ~Depth() { --depth; }
    } inside;
    py::object result = field(self, QUOR_STR("_solver"));
    if (result.is_none()) tk::raise(PyExc_AssertionError, "执行optimize后才能进行值评价");
    if (is_type(expr, a.global(QUOR_STR("Type_Int"))) || is_type(expr, a.global(QUOR_STR("Type_Float"))))
        return tk::get_attr(expr, QUOR_STR("value"));
    if (tk::truth(call_method(expr, QUOR_STR("is_variable")))) {
        PyObject *v = PyObject_GetItem(result.ptr(), expr.ptr());
        if (v) return tk::steal(v);
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
        // A copy of a variable is another variable, which no solution holds.
        if (rebuilt(expr))
            tk::raise(PyExc_KeyError, py::make_tuple(tk::unicode(py::cast<std::string>(tk::str(expr)) +
                                                                 " is not in the solution: a copied or unpickled "
                                                                 "variable is not the model's variable")));
        py::object line = tk::unicode("warning:变量" + py::cast<std::string>(tk::str(expr)) + "未使用");
        tk::print_values(line);
        return tk::get_attr(expr, QUOR_STR("lb"));
    }
    if (!tk::check(PyObject_IsInstance(expr.ptr(), a.global(QUOR_STR("CpoFunctionCall")).ptr())))
        tk::raise(PyExc_AssertionError, "参数`expression`必须是CpoFunctionCall,传入的是:" + py::cast<std::string>(tk::str(expr)));
    py::object children = tk::get_attr(expr, QUOR_STR("children"));
    Py_ssize_t n = PyObject_Size(children.ptr());
    if (n < 0) throw py::error_already_set();
    if (n != 2) tk::raise(PyExc_AssertionError, "CpoFunctionCall下的`expression.children`的长度必须等于2");
    py::object left, right;
    {
        // Sum nests "plus" calls: a long chain ends in RecursionError. Each
        // level goes through the method's dispatch, whose C frames a C
        // recursion limit (3.12 on) lets outgrow the stack: the depth is
        // held to the interpreter's own recursion limit too.
        if (depth > Py_GetRecursionLimit())
            tk::raise(PyExc_RecursionError, "maximum recursion depth exceeded while evaluating an expression");
        tk::RecursionGuard guard(" while evaluating an expression");
        py::object value = method(self, QUOR_STR("valueExpression"));
        left = value(tk::steal(PySequence_GetItem(children.ptr(), 0)));
        right = value(tk::steal(PySequence_GetItem(children.ptr(), 1)));
    }
    py::object operation = tk::get_attr(expr, QUOR_STR("operation"));
    auto name = [&] { return call_method(operation, QUOR_STR("get_cpo_name")); };
    if (op::test(name(), QUOR_STR("plus"), Py_EQ)) return op::add(left, right);
    if (op::test(name(), QUOR_STR("times"), Py_EQ)) return op::mul(left, right);
    if (op::test(name(), QUOR_STR("minus"), Py_EQ)) return op::sub(left, right);
    tk::raise(PyExc_ValueError, "暂不支持的操作符" + py::cast<std::string>(tk::str(name())));
}

// ---- small operations ----------------------------------------------------------------------

// A mapping sums its values, as on CP-SAT.
py::object sum(tk::Args &a) {
    py::object values = backend::mapping_values(a[1]);
    return tk::builtin("sum")(values ? py::handle(values) : a[1], py::int_(0));
}

py::object set_hint(tk::Args &a) {
    py::object model = model_of(a[0]);
    py::object solution = call_method(model, QUOR_STR("create_empty_solution"));
    for (py::handle pair : a[1]) {
        auto items = tk::unpack(pair, 2);
        tk::check(PyObject_SetItem(solution.ptr(), items[0].ptr(), cpo_int(items[1], "setHint", "a start value").ptr()));
    }
    call_method(model, QUOR_STR("set_starting_point"), solution);
    return none();
}

py::object set_time_limit(tk::Args &a) {
    if (!a[1].is_none()) backend::check_setting(a[1], "setTimeLimit: time_limit_seconds", 0.0, HUGE_VAL);
    tk::set_attr(tk::get_attr(a[0], QUOR_STR("_params")), QUOR_STR("TimeLimit"), a[1]);
    return none();
}

py::object num_constraints(tk::Args &a) { return py::int_(expr_count(model_of(a[0]))); }

py::object set_num_threads(tk::Args &) {
    py::object warnings = tk::import("warnings");
    method(warnings, QUOR_STR("warn"))(tk::unicode("不支持设置线程数"));
    return none();
}

// ---- variables and intervals ---------------------------------------------------------------

// A bound of an integer variable, read at the door: the integer at or inside
// it (ceil for a lower bound, floor for an upper one), an open one (at or
// beyond INFINITY, as on Model) INFINITY; None and anything else unchanged.
py::object integral(py::handle bound, bool up) {
    backend::Num n;
    if (!backend::read_num(bound, n, "addVar", up ? "lb" : "ub")) return tk::borrow(bound.ptr());
    if (backend::opens_bound(n.d, up ? -1.0 : 1.0)) return py::int_(up ? -1000000000000LL : 1000000000000LL);
    if (n.whole) return backend::num_int_or_float(n);
    return method(tk::import("math"), up ? QUOR_STR("ceil") : QUOR_STR("floor"))(backend::num_object(n));
}

bool is_member(py::handle vtype, py::handle member) { return vtype.is(member) || equals(vtype, member); }

py::object make_var(tk::Args &a, bool is_integer, py::handle self, py::handle lb, py::handle ub, py::handle name) {
    PyObject *argv[] = {is_integer ? Py_True : Py_False, self.ptr(), lb.ptr(), ub.ptr(), name.ptr()};
    return tk::steal(PyObject_Vectorcall(a.global(QUOR_STR("CPlexCpoVar")).ptr(), argv, 5, nullptr));
}

// (self, lb, ub, vtype, name, scale_factor)
py::object add_var(tk::Args &a) {
    static backend::VtypeMembers members;
    const backend::VtypeMembers &vt = members.of(a.global(QUOR_STR("Vtype")));
    py::handle self = a[0], vtype = a[3], name = a[4];
    py::object lb = a[1].is_none() ? py::int_(0) : tk::borrow(a[1].ptr());
    py::handle ub = a[2];
    // said once a model (a warning a variable would double the cost of addVars)
    if (tk::truth(a[5]) && !tk::optional_attr(self, CCP_FIELD("scale_said")) && !equals(a[5], py::int_(1))) {
        tk::set_attr(self, CCP_FIELD("scale_said"), py::bool_(true));
        tk::warn("addVar: CpModel('CPLEX_CP') does not use scale_factor " + py::cast<std::string>(tk::repr(a[5])) +
                 ": the variable holds the scaled value, and X, ObjVal and valueExpression answer in scaled units");
    }
    if (is_member(vtype, vt.continuous) || is_member(vtype, vt.integer))
        return make_var(a, true, self, integral(lb, true), integral(ub, false), name);
    if (!is_member(vtype, vt.binary)) backend::refuse_vtype(vtype);
    // Binary: the bounds clamped into {0, 1}, and used.
    py::object hi = ub.is_none() || op::test(ub, py::int_(1), Py_GE) ? py::int_(1) : py::int_(0);
    py::object lo = op::test(lb, py::int_(0), Py_LE) ? py::int_(0) : py::int_(1);
    if (equals(lo, py::int_(0)) && equals(hi, py::int_(1))) return make_var(a, false, self, lb, ub, name);
    return make_var(a, true, self, lo, hi, name);
}

// (self, *indices, lb, ub, vtype, name, scale_factor): the interface's own, key by key through self.addVar
py::object add_vars(tk::Args &a) {
    py::object base = tk::super_attr(a.owner(), a[0], QUOR_STR("addVars"));
    py::dict kw;
    kw["lb"] = a[2];
    kw["ub"] = a[3];
    kw["vtype"] = a[4];
    kw["name"] = a[5];
    return tk::steal(PyObject_Call(base.ptr(), a[1].ptr(), kw.ptr()));
}

py::object num_vars(tk::Args &a) { return tk::builtin("len")(call_method(model_of(a[0]), QUOR_STR("get_all_variables"))); }

py::object get_var_type(tk::Args &a) {
    py::handle var = a[1];
    if (equals(tk::get_attr(var, QUOR_STR("LB")), py::int_(0)) && equals(tk::get_attr(var, QUOR_STR("UB")), py::int_(1)))
        return member(a, QUOR_STR("Vtype"), QUOR_STR("BINARY"));
    return member(a, QUOR_STR("Vtype"), QUOR_STR("INTEGER"));
}

// An attribute, None when missing; called when callable.
py::object bound_of(py::handle o, py::handle name) {
    PyObject *v = PyObject_GetAttr(o.ptr(), name.ptr());
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return none();
    }
    py::object value = tk::steal(v);
    if (PyCallable_Check(v)) return value();
    return value;
}

// An integer of any type (__index__, not a float), as a long long.
bool as_integer(py::handle o, long long &out) {
    if (!PyLong_Check(o.ptr()) && (PyFloat_Check(o.ptr()) || !PyIndex_Check(o.ptr()))) return false;
    py::object i = tk::steal(PyNumber_Index(o.ptr()));
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (out == -1 && PyErr_Occurred()) throw py::error_already_set();
    return overflow == 0;
}

// An integer, or an (lo, hi) pair of integers, as a range; false for anything else.
bool int_range(py::handle v, long long &lo, long long &hi) {
    if (as_integer(v, lo)) {
        hi = lo;
        return true;
    }
    if ((PyTuple_Check(v.ptr()) || PyList_Check(v.ptr())) && PyObject_Size(v.ptr()) == 2)
        return as_integer(tk::steal(PySequence_GetItem(v.ptr(), 0)), lo) &&
               as_integer(tk::steal(PySequence_GetItem(v.ptr(), 1)), hi);
    return false;
}

// CP Optimizer's bounds of interval starts, ends and sizes.
constexpr long long kIntervalMax = ((1LL << 53) - 1) / 2 - 1;

long long clamp_time(long long v) { return std::clamp(v, -kIntervalMax, kIntervalMax); }

// CP Optimizer gives an interval the end range [0, kIntervalMax] unless told
// otherwise: the range that start and size allow, when it reaches below 0;
// None when the default holds it or a range is unknown.
py::object end_range(py::handle start, py::handle size) {
    long long slo, shi, dlo = 0, dhi = kIntervalMax;
    if (!int_range(start, slo, shi) || (!size.is_none() && !int_range(size, dlo, dhi))) return none();
    slo = clamp_time(slo), shi = clamp_time(shi), dlo = clamp_time(dlo), dhi = clamp_time(dhi);
    if (slo + dlo >= 0) return none();
    return py::make_tuple(clamp_time(slo + dlo), clamp_time(shi + dhi));
}

struct Bounds { double lo, hi; };

Bounds bounds_of(py::handle root);

// (self, start, size, end, is_present, name)
py::object new_interval_var(tk::Args &a) {
    py::handle self = a[0], name = a[5];
    if (!a[4].is_none()) tk::raise(PyExc_AssertionError, "不支持is_present参数");
    // the size, unread where no end is given: an iterable drawn once, its variables the model's own
    py::object drawn = is_cpo_expr(a[2]) ? py::object() : backend::iterable_as_list(a[2]);
    py::handle given = drawn ? drawn : a[2];
    if (a[3].is_none()) check_own(self, given, "newIntervalVar");
    // a number as the int it is: no start, size or end of CP Optimizer's meets a fraction or an infinity
    py::object start = cpo_int(a[1], "newIntervalVar", "start"), size = cpo_int(given, "newIntervalVar", "size"),
               end = cpo_int(a[3], "newIntervalVar", "end");
    long long slo, shi, dlo, dhi, elo, ehi;  // docplex takes a size below 0, and the solve fails
    if (int_range(size, dlo, dhi) && dlo < 0)
        tk::raise(PyExc_ValueError, "newIntervalVar: the size of an interval always present must not go below 0, got " +
                                        py::cast<std::string>(tk::repr(given)));
    py::object model = model_of(self), range = start;
    // docplex's start and end of an interval are numbers: an expression start, and an expression end beside a start
    // of numbers, are tied to the interval by a constraint
    const bool fixed = PyLong_Check(start.ptr()) || PyTuple_Check(start.ptr()) || PyList_Check(start.ptr());
    const bool tied_end = !end.is_none() && (!fixed || is_cpo_expr(end));
    // an interval of numbers alone reaches the model only through an expression that uses it: refused here
    if (fixed && !tied_end && !end.is_none() && int_range(start, slo, shi) && int_range(size, dlo, dhi) &&
        int_range(end, elo, ehi) && (slo + dlo > ehi || shi + dhi < elo))
        tk::raise(PyExc_ValueError, "newIntervalVar: start " + py::cast<std::string>(tk::str(start)) + " + size " +
                                        py::cast<std::string>(tk::str(size)) + " can never equal end " +
                                        py::cast<std::string>(tk::str(end)));
    if (!fixed) {
        py::object lb = bound_of(start, QUOR_STR("lb")), ub = bound_of(start, QUOR_STR("ub"));
        if (lb.is_none()) {
            // An expression reaches below 0 as far as its bounds go.
            double lo = bounds_of(start).lo;
            lb = std::isfinite(lo) && lo < 0 ? py::int_(clamp_time(static_cast<long long>(std::ceil(lo)))) : py::int_(0);
        }
        range = py::make_tuple(lb, ub.is_none() ? infinity_of(self) : ub);
    }
    py::object iv = method(model, QUOR_STR("interval_var"))(  // end=None is docplex's default
        py::arg("start") = range, py::arg("end") = end.is_none() || tied_end ? end_range(range, size) : end,
        py::arg("size") = size, py::arg("name") = name);
    if (!fixed) call_method(model, QUOR_STR("add"), op::eq(call_method(model, QUOR_STR("start_of"), iv), start));
    if (tied_end) call_method(model, QUOR_STR("add"), op::eq(call_method(model, QUOR_STR("end_of"), iv), end));
    tk::check(PyDict_SetItem(intervals_of(self.ptr()).ptr(), tk::steal(PyLong_FromVoidPtr(iv.ptr())).ptr(), iv.ptr()));
    return iv;
}

// ---- bounds for big-M formulations ---------------------------------------------------------

double mul_bound(double c, double b) { return (c == 0.0) ? 0.0 : c * b; }

// A constant's value (a number, or docplex's node of one), or nothing.
bool constant_of(py::handle expr, double &out) {
    py::object v = Py_TYPE(expr.ptr()) == value_type ? slot_of(expr.ptr(), value_offset, QUOR_STR("value"))
                                                     : tk::borrow(expr.ptr());
    return backend::is_real(v) && backend::as_double(v, out);
}

// Walks the expression with a stack of (term, coefficient), so that a long
// nested sum needs no recursion. The constants are summed apart from the
// terms (compensated), so that constants far out that cancel (x + T - (y + T))
// leave the terms' bounds as they are.
Bounds bounds_of(py::handle root) {
    const Bounds open{-kInf, kInf};
    std::vector<std::pair<py::object, double>> stack;
    stack.emplace_back(tk::borrow(root.ptr()), 1.0);
    double lo = 0.0, hi = 0.0, constant = 0.0, carry = 0.0;  // Neumaier's sum of the constants
    auto add = [&](double x, double y) { lo += std::min(x, y), hi += std::max(x, y); };
    while (!stack.empty()) {
        auto [expr, c] = std::move(stack.back());
        stack.pop_back();
        double v, l, h;
        if (constant_of(expr, v)) {
            double k = mul_bound(c, v), t = constant + k;
            if (std::isfinite(t))
                carry += std::fabs(constant) >= std::fabs(k) ? (constant - t) + k : (k - t) + constant;
            constant = t;
            continue;
        }
        if (!is_cpo_expr(expr)) return open;
        if (tk::truth(call_method(expr, QUOR_STR("is_variable")))) {
            py::object lb = bound_of(expr, QUOR_STR("lb")), ub = bound_of(expr, QUOR_STR("ub"));
            auto number = [](py::handle n) { return PyLong_Check(n.ptr()) || PyFloat_Check(n.ptr()); };
            if (!number(lb) || !number(ub) || !backend::as_double(lb, l) || !backend::as_double(ub, h)) return open;
            add(mul_bound(c, l), mul_bound(c, h));
            continue;
        }
        std::vector<py::object> held;
        PyObject *items = is_cpo_call(expr) ? children_of(expr.ptr(), held) : nullptr;
        if (!items) return open;
        Py_ssize_t n = PySequence_Fast_GET_SIZE(items);
        PyObject *oper = slot_of(expr.ptr(), operation_offset, QUOR_STR("operation")).ptr();
        auto child = [&](Py_ssize_t i) { return tk::borrow(PySequence_Fast_GET_ITEM(items, i)); };
        if (n == 1 && oper == oper_minus) {
            stack.emplace_back(child(0), -c);
        } else if (n == 2 && (oper == oper_plus || oper == oper_minus)) {
            stack.emplace_back(child(1), oper == oper_plus ? c : -c);
            stack.emplace_back(child(0), c);
        } else if (n == 2 && oper == oper_times) {
            py::object left = child(0), right = child(1);
            if (constant_of(left, v)) stack.emplace_back(right, c * v);
            else if (constant_of(right, v)) stack.emplace_back(left, c * v);
            else return open;
        } else {
            return open;
        }
    }
    constant += carry;
    // an end whose last sum rounded inward steps outward (TwoSum's error): a
    // big-M made from it must not fall short in the engine's doubles
    auto end = [constant](double v, double to) {
        double s = v + constant, t = s - v, err = (v - (s - t)) + (constant - t);
        return (to > 0.0 ? err > 0.0 : err < 0.0) ? std::nextafter(s, to) : s;
    };
    return {end(lo, -HUGE_VAL), end(hi, HUGE_VAL)};
}

py::object expr_bounds(tk::Args &a) {
    Bounds b = bounds_of(a[1]);
    return py::make_tuple(py::float_(b.lo), py::float_(b.hi));
}

// ---- pass-throughs ----------------------------------------------------------------------------

// The row docplex gets for a constraint of the caller's, its sides judged as
// quor judges a row (a comparison only; anything else as it is): true() for a
// row that holds whatever the variables are, false() for one whose side is
// infinite against its sense. A row quor writes itself goes as it is.
py::object row_of(py::handle constr, const char *operation) {
    if (plain_row(constr) || !is_cpo_call(constr) || backend::OwnRow::is(constr)) return tk::borrow(constr.ptr());
    Row row;
    if (!read_row(constr, row, operation)) return tk::borrow(constr.ptr());
    bool never = false;
    py::object judged = judged_row(constr, row, operation, true, never);
    return judged ? judged : always(!never);
}

py::object add_constr(tk::Args &a) {
    // its numbers well inside INFINITY (no NaN), its variables self's own: the row as written
    const bool plain = plain_row(a[1], a[0].ptr());
    py::object row = backend::is_numpy_bool(a[1]) ? py::bool_(tk::truth(a[1])) : tk::borrow(a[1].ptr());  // a constraint
    if (!plain && !PyBool_Check(row.ptr()) && read_operand(a[0], row, "addConstr", false) != backend::Operand::Row)
        tk::raise(PyExc_TypeError, "addConstr: lin_expr must be a constraint, got " + py::cast<std::string>(tk::repr(a[1])));
    call_method(model_of(a[0]), QUOR_STR("add"), plain ? row : row_of(row, "addConstr"));
    return none();
}

// Every constraint (of the list as read) is looked at before docplex takes any.
py::object add_constrs(tk::Args &a) {
    for (py::handle e : a[1]) backend::refuse_no_row_or_bool(e, reinterpret_cast<PyObject *>(expr_type), "addConstrs");
    check_own(a[0], a[1], "addConstrs", true);
    py::list rows;
    for (py::handle e : a[1]) rows.append(row_of(e, "addConstrs"));
    call_method(model_of(a[0]), QUOR_STR("add"), rows);
    return none();
}

#define PASS1(op_name) [](tk::Args &a) -> py::object { return on_model(a[0], QUOR_STR(op_name), a[1]); }
#define PASS2(op_name) [](tk::Args &a) -> py::object { return on_model(a[0], QUOR_STR(op_name), a[1], a[2]); }

// ---- declaration -------------------------------------------------------------------------------

using backend::Mark;
using backend::Op;

void declare_constraint(tk::Module &m) {
    m.def({"_flatten_to_expression_list", "(x)", flatten_body});
    auto c = m.cls("CplexCpConstraint", py::make_tuple(m.get("ICpConstraint")));
    c.def({"__init__", "(self, lazy_constraints, idx: int, name)", handle_init});
    c.def({"OnlyEnforceIf", "(self, *boolvars: IVar)", only_enforce_if});
    c.build();
}

void declare_solver(tk::Module &m) {
    constexpr Mark N = Mark::None, O = Mark::Override, P = Mark::Property;
    auto c = m.cls("CplexCpSolver", py::make_tuple(m.get("ICpModel")));
    c.doc("CPLEX CP Optimizer 约束规划模型");
    const Op ops[] = {
        {N, {"__init__", "(self, name='')", init}},
        {N, {"_get_execfile_path", "(self) -> str", get_execfile_path}},
        {O, {"Sum", "(self, expr_array)", sum}},
        {O, {"setHint", "(self, start: list[tuple[IVar, Real]])", set_hint}},
        {O, {"setTimeLimit", "(self, time_limit_seconds: int)", set_time_limit}},
        {O, {"wall_time", "(self) -> int", wall_time}},
        {O, {"iterations", "(self) -> Real", [](tk::Args &) -> py::object { return py::int_(0); }}},
        {O, {"nodes", "(self) -> Real", nodes}},
        {O, {"addVar",
             "(self, lb: Real = 0.0, ub: Real = INFINITY, vtype: Vtype = Vtype.INTEGER, name: str = '', "
             "scale_factor: float | None = None) -> IVar",
             add_var,
             "创建变量\n:param lb: 变量下界\n:param ub: 变量上界\n:param vtype: 变量类型\n:param name: 变量名\n"
             ":param scale_factor: 缩放比例（不使用）\n:return: 变量"}},
        {O, {"addVars",
             "(self, *indices, lb: Real = 0.0, ub: Real = INFINITY, vtype: Vtype = Vtype.INTEGER, name: str = '', "
             "scale_factor: float | None = None)",
             add_vars}},
        {O, {"getVars", "(self) -> list[IVar]", [](tk::Args &a) { return on_model(a[0], QUOR_STR("get_all_variables")); }}},
        {O, {"getConstrs", "(self)", [](tk::Args &a) { return on_model(a[0], QUOR_STR("get_all_expressions")); }}},
        {O, {"addConstr", "(self, lin_expr, name: str)", add_constr}},
        {O, {"addConstrs", "(self, lin_exprs, name: str)", add_constrs}},
        {O, {"setObjective", "(self, expr)", set_objective}},
        {O, {"setObjectiveN", "(self, expr, index: int, priority=None, weight: float = 1, name: str = '')",
             set_objective_n,
             "多目标优化，各目标按权重相加\n:param expr: 表达式\n:param index: 目标序号\n:param priority: 优先级（不使用）\n"
             ":param weight: 权重\n:param name: 名称"}},
        {O, {"addGenConstrAnd", "(self, resvar, varList: list[IVar], name: str)", interface_default,
             "and 运算\n:param resvar: 结果变量\n:param varList: 0-1变量列表\n:param name: 名称"}},
        {O, {"addGenConstrOr", "(self, resvar: IVar, varList: list[IVar], name: str)", interface_default}},
        {O, {"addGenConstrXOr", "(self, resvar: IVar, varList: list[IVar], name: str)", interface_default}},
        {O, {"addGenConstrPWL",
             "(self, var_x: IVar, var_y: IVar, x_range: list, y_range: list, cmp_type, M, name: str = '')",
             interface_default}},
        {O, {"addGenConstrIndicator",
             "(self, binvar: IVar, binval: bool, lhs: IVar, sense: CmpType, rhs: int, M, name: str)",
             add_gen_constr_indicator}},
        {O, {"addIndicator", "(self, binvar: IVar, binval: bool, constr, name: str)", add_indicator}},
        {O, {"addGenConstrAbs", "(self, resvar, var_abs: IVar, M, name: str)", add_gen_constr_abs}},
        {O, {"addGenConstrMultiply", "(self, z: IVar, vars_: tuple[IVar, IVar], name: str)", add_gen_constr_multiply,
             "x * y = z"}},
        {O, {"addRange", "(self, expr, min_value: float | int, max_value: float | int, name: str)", add_range}},
        {O, {"calc_lbub_and_expr", "(self, constr) -> tuple[Real, Real, Any]", calc_lbub_and_expr}},
        {O, {"addConstrOr", "(self, constrs: list, ok_num: int = 1, cmp_type: CmpType = CmpType.EQUAL, M=None, name='')",
             add_constr_or,
             "约束的满足情况,满足的次数\n:param constrs: 所有的约束\n:param ok_num: 需要满足的个数\n"
             ":param cmp_type: 比较方式\n:param M: 大M\n:param name: 名称"}},
        {O, {"numVars", "(self, vtype: Vtype | None = None) -> int", num_vars}},
        {O, {"numConstraints", "(self) -> int", num_constraints}},
        {O, {"write", "(self, filename: str, obfuscated=False)", refused}},
        {O, {"read", "(self, path: str)", refused}},
        {P, {"ObjVal", "(self) -> Real", obj_val}},
        {N, {"logical_and", "(self, a, b=None)", PASS2("logical_and")}},
        {N, {"if_then", "(self, a, b)", PASS2("if_then")}},
        {N, {"logical_or", "(self, a, b=None)", PASS2("logical_or")}},
        {N, {"m_no_overlap", "(self, interval_vars)", PASS1("no_overlap")}},
        {N, {"m_max", "(self, arr)", PASS1("max")}},
        {N, {"m_min", "(self, arr)", PASS1("min")}},
        // Truncating integer division, as addCpGenConstrDivision promises.
        {N, {"m_div", "(self, e1, e2)", PASS2("int_div")}},
        {N, {"m_mod", "(self, e1, e2)", PASS2("mod")}},
        {N, {"m_times", "(self, e1, e2)", PASS2("times")}},
        {N, {"m_all_diff", "(self, arrs)", PASS1("all_diff")}},
        {N, {"m_element", "(self, array, index)", PASS2("element")}},
        {N, {"m_allowed_assignments", "(self, exprs, values)", PASS2("allowed_assignments")}},
        {N, {"m_forbidden_assignments", "(self, exprs, values)", PASS2("forbidden_assignments")}},
        {N, {"m_inverse", "(self, f, invf)", PASS2("inverse")}},
        {N, {"_add_lazy_constraints", "(self)", add_lazy_constraints}},
        {O, {"optimize", "(self, obj_type: ObjType = ObjType.MINIMIZE) -> OptimizationStatus", optimize}},
        {O, {"clear", "(self)", clear}},
        {O, {"close", "(self)", refused}},
        {O, {"addNoOverlap", "(self, interval_vars, M, name: str)", add_no_overlap,
             "互相之间不重复\n:param interval_vars: 间隔变量\n:param M: 不使用\n:param name: 名称"}},
        {O, {"newIntervalVar", "(self, start, size, end, is_present, name: str)", new_interval_var}},
        {O, {"valueExpression", "(self, expression: CpoExpr) -> Real", value_expression}},
        {O, {"setNumThreads", "(self, num_theads: int)", set_num_threads}},
        {O, {"addSOS", "(self, type: SOSType, vars: Sequence[IVar], wts=None, name=None)", interface_default}},
        {O, {"getVarType", "(self, var: IVar) -> Vtype", get_var_type}},
        {O, {"addCpElement",
             "(self, index: IVar | int, variables: Sequence[IVar | int], target: IVar | int, name)", add_cp_element}},
        {O, {"addCpCircuit", "(self, arcs, name)", refused}},
        {O, {"addCpAllowedAssignments", "(self, variables, tuples_list, name)", add_cp_allowed}},
        {O, {"addCpForbiddenAssignments", "(self, variables, tuples_list, name)", add_cp_forbidden}},
        {O, {"addCpInverse", "(self, variables, inverse_variables, name)", add_cp_inverse}},
        {O, {"addCpMapDomain", "(self, var, bool_var_array, offset, name)", refused}},
        {O, {"addCpImplication", "(self, a, b, name) -> ICpConstraint", add_cp_implication}},
        {O, {"addCpBoolTrueOr", "(self, literals, name) -> ICpConstraint", add_cp_bool_true_or}},
        {O, {"addCpAtLeastOneIsTrue", "(self, literals, name)", refused}},
        {O, {"addCpAtMostOneIsTrue", "(self, literals, name)", refused}},
        {O, {"addCpExactlyNumIsTrue", "(self, literals, num: int = 1, name='')", refused}},
        {O, {"addCpBoolTrueAnd", "(self, literals, name)", add_cp_bool_true_and}},
        {O, {"addCpGenConstrMax", "(self, target: IVar, varList: list[IVar | int | float], name) -> ICpConstraint",
             add_cp_max, "\n        最大值约束\n        "}},
        {O, {"addCpGenConstrMin", "(self, target: IVar, varList: list[IVar | int | float], name)", add_cp_min,
             "\n        最小值约束\n        "}},
        {O, {"addCpGenConstrDivision", "(self, target, num, denom, name)", add_cp_division,
             "Adds `target == num // denom` (integer division rounded towards 0)."}},
        {O, {"addCpGenConstrModulo", "(self, target, num, denom, name)", add_cp_modulo, "Adds `target = expr % mod`."}},
        {O, {"addCpGenConstrMultiplication", "(self, target, expressions, name)", add_cp_multiplication,
             "Adds `target == expressions[0] * .. * expressions[n]`."}},
        {O, {"addCpGenConstrAllDifferent", "(self, expressions, name)", add_cp_all_different,
             "强制列表中的所有表达式取互不相同的值。\n:param expressions: 表达式列表"}},
        {O, {"addCpGenConstrCumulative", "(self, intervals: Iterable, demands: Iterable, capacity, name)", refused}},
        {O, {"addCpGenConstrAutomaton",
             "(self, transition_expressions: Sequence, starting_state, final_states: Sequence, "
             "transition_triples: Sequence[tuple], name)",
             refused}},
        {O, {"addCpGenConstrFlowBalance",
             "(self, times: Iterable, level_changes: Iterable, min_level: int, max_level: int, "
             "activity_vars: Iterable | None = None, name='')",
             refused}},
        {O, {"addCpBoolTrueXor", "(self, literals, name)", refused}},
        {O, {"addCpConstr", "(self, lin_expr, name: str) -> ICpConstraint", add_cp_constr}},
        {O, {"addCpExactlyOneIsTrue", "(self, literals, name)", refused}},
        {O, {"addCpMultiCircuit", "(self, arcs, name)", refused}},
        {O, {"addCpNoOverlap", "(self, interval_vars, name)", add_cp_no_overlap}},
        {O, {"addCpNoOverlap2D", "(self, x_interval_vars, y_interval_vars, name)", refused}},
        {O, {"addVarFromDomain", "(self, domain, name: str = '') -> IVar", refused}},
        {O, {"addVarsFromDomain", "(self, *indices, domain, name: str = '') -> ITupledict", refused}},
        {O, {"addCpExprInDomain", "(self, expr, domain: CpDomain, name) -> ICpConstraint", add_cp_expr_in_domain}},
        {O, {"addCpBoolAssumptions", "(self, boolvars: Iterable[IVar])", refused}},
        {O, {"debugHint", "(self, enable: bool = True)", refused}},
        {O, {"showCpAssumptionResult", "(self)", refused}},
        {O, {"setCpSolutionCallback", "(self, callback)", refused}},
        // The bounds big-M formulations ask for.
        {N, {"_expr_bounds", "(self, expr)", expr_bounds}},
    };
    for (const Op &o : ops) {
        py::object f = backend::declare(m, c, o.def.body.is(refused) ? o : backend::idle_only(o));
        if (std::string_view(o.def.name) == "addConstr") own_add_constr = f.release().ptr();
    }
    c.build();
}

void init_module(tk::Module &m) {
    m.import_module("warnings");
    m.import_from("collections.abc", {"Iterable", "Sequence"});
    m.import_from("typing", {"Any"});
    m.import_from("docplex.cp.config", {"CpoParameters"});
    m.import_from("docplex.cp.expression", {"CpoExpr", "CpoFunctionCall", "Type_Float"});
    m.import_from("docplex.cp.model", {"CpoModel", "Type_Int"});
    m.import_from("typing_extensions", {"override"});
    m.import_from("quor.constants", {"CmpType", "CpDomain", "ObjType", "OptimizationStatus", "SOSType", "Vtype"});
    m.import_from("quor.interface_", {"ICpConstraint", "ICpModel", "IVar"});
    m.import_from("quor.tupledict", {"ITupledict"});
    m.import_from("quor.utilx", {"INFINITY", "is_bool_var"});
    m.import_from("quor.variable_cplex", {"CPlexCpoVar"});
    m.set("Real", tk::steal(PyNumber_Or(reinterpret_cast<PyObject *>(&PyFloat_Type),
                                        reinterpret_cast<PyObject *>(&PyLong_Type))));
    declare_constraint(m);
    declare_solver(m);
    find_types(m);
}

}  // namespace

py::object refused(tk::Args &a) {
    std::string name = py::cast<std::string>(tk::str(tk::get_attr(a.function(), QUOR_STR("__name__"))));
    tk::raise(PyExc_NotImplementedError, name + ": CP Optimizer's back end (CpModel('CPLEX_CP')) does not offer it");
}

void check_own(py::handle self, py::handle expr, std::string_view operation, bool numbers) {
    bool copy = false;
    if (PyObject *var = stranger(self.ptr(), expr.ptr(), copy, operation, numbers)) refuse_stranger(var, copy, operation);
}

// Its variables hold the back end, and the model's rows hold the variables:
// without this a dropped model would wait for the garbage collector. A back end
// that solved keeps all: its variables read their values through it. The
// records stay: the constraints handed back hold them.
void let_go(PyObject *self) {
    if (Py_TYPE(self) != solver_type || tk::dict_item(self, CCP_FIELD("last_result")) != Py_None) return;
    for (const backend::Running &r : backend::solving)
        if (r.backend == self) return;
    tk::set_attr(self, CCP_FIELD("model"), none());
    tk::set_attr(self, CCP_FIELD("line_expr_object"), none());
}

bool own_binary(PyObject *self, PyObject *var) {
    if (!var_type || Py_TYPE(var) != var_type || !domain_offset) return false;
    if (tk::optional_attr(var, QUOR_STR("_solver")).ptr() != self) return false;
    PyObject *d = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(var) + domain_offset);
    if (!d || !PyTuple_CheckExact(d) || PyTuple_GET_SIZE(d) != 2) return false;
    PyObject *lo = PyTuple_GET_ITEM(d, 0), *hi = PyTuple_GET_ITEM(d, 1);
    // the interpreter's shared 0 and 1, as addVar puts them; any other goes the long way
    static PyObject *const zero = PyLong_FromLong(0), *const one = PyLong_FromLong(1);
    return lo == zero && hi == one;
}

backend::Operand read_operand(py::handle self, py::handle o, std::string_view operation, bool binary) {
    using backend::Operand;
    PyTypeObject *t = Py_TYPE(o.ptr());
    if (t == var_type || t == interval_type) {  // no number in it: its owner alone is judged
        bool copy = false;
        if (t == var_type ? is_stranger(self.ptr(), o.ptr(), copy) : is_stranger_interval(self.ptr(), o.ptr()))
            refuse_stranger(o.ptr(), copy, operation);
    } else {
        if (!is_cpo_expr(o)) return Operand::NotPackage;
        check_own(self, o, operation, true);
    }
    if (PyObject_TypeCheck(o.ptr(), interval_type)) return Operand::Interval;
    if (PyObject_TypeCheck(o.ptr(), var_type)) {
        // an implication of CP Optimizer's is a <= b over any variables
        if (binary && operation != "addCpImplication" && !own_binary(self.ptr(), o.ptr()))
            backend::check_binary(self, o, operation);
        return Operand::Variable;
    }
    static py::handle boolean = tk::get_attr(tk::import("docplex.cp.expression"), QUOR_STR("Type_BoolExpr")).release(),
                      constraint = tk::get_attr(tk::import("docplex.cp.expression"), QUOR_STR("Type_Constraint")).release();
    // a boolean expression is a constraint, and a literal where one is asked for
    if (tk::truth(backend::call(o, QUOR_STR("is_kind_of"), {boolean}))) return binary ? Operand::Literal : Operand::Row;
    return tk::truth(backend::call(o, QUOR_STR("is_kind_of"), {constraint})) ? Operand::Row : Operand::Expression;
}

py::object own_call(py::handle self, py::handle name, py::handle fn, PyObject *const *args, size_t n,
                    py::handle kwnames) {
    backend::OwnCall own(self, PyUnicode_AsUTF8(name.ptr()));
    const size_t keywords = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames.ptr())) : 0;
    return tk::steal(PyObject_Vectorcall(fn.ptr(), args, n - keywords, kwnames.ptr()));
}

py::object own_call(tk::Args &a, py::handle name, bool base, std::initializer_list<py::handle> args,
                    py::handle kwnames) {
    PyObject *argv[8];
    size_t n = 0;
    for (py::handle h : args) argv[n++] = h.ptr();
    return own_call(a[0], name, base ? base_op(a, name) : method(a[0], name), argv, n, kwnames);
}

void add_row(tk::Args &a, py::handle expr, py::handle name) {
    backend::OwnRow own(expr);
    own_call(a, QUOR_STR("addConstr"), false, {expr, name}, QUOR_KWNAMES("name"));
}

py::object add_record(tk::Args &a, py::handle expr, py::handle name) {
    py::object records = records_of(a[0]);
    py::list record;
    record.append(expr);
    tk::steal(PyObject_CallMethodOneArg(records.ptr(), QUOR_STR("append").ptr(), record.ptr()));
    Py_ssize_t n = PyObject_Size(records.ptr());
    if (n < 0) throw py::error_already_set();
    py::object handle = a.global(QUOR_STR("CplexCpConstraint"))(records, py::int_(n - 1), name);
    tk::set_attr(handle, HANDLE_FIELD("solver"), a[0]);  // whose variables OnlyEnforceIf takes
    return handle;
}

py::object flatten(tk::Args &a, py::handle x) { return flatten_list(x, a.global(QUOR_STR("CPlexCpoVar"))); }

bool is_cpo_expr(py::handle o) { return expr_type && PyObject_TypeCheck(o.ptr(), expr_type); }

bool is_cpo_call(py::handle o) {
    PyTypeObject *t = Py_TYPE(o.ptr());
    return call_type && (t == call_type || (t != var_type && PyType_IsSubtype(t, call_type)));
}

namespace {

// Numbers this far inside INFINITY leave a row as written whatever the judge
// would gather: side - constant stays well inside it.
constexpr double kWellInside = 1e11;
constexpr int kQuickDepth = 2000;

// The constant of an expression of this model's variables, docplex's numbers,
// plus, minus and times, as a double read without a call: false for anything
// else (a number no int or float well inside INFINITY, a tree deeper than
// kQuickDepth or of more than `budget` paths, another node, with `self` a
// variable not self's own), which the general reader reads.
bool quick_constant(PyObject *o, double &c, int depth, long &budget, PyObject *self) {
    PyTypeObject *t = Py_TYPE(o);
    if (t == var_type) {
        bool copy = false;
        c = 0.0;
        return !self || !is_stranger(self, o, copy);
    }
    if (t == value_type) {
        PyObject *v = value_offset ? tk::slot_at(o, value_offset) : nullptr;
        if (!v) return false;
        int overflow = 0;
        if (PyFloat_Check(v)) c = PyFloat_AS_DOUBLE(v);  // numpy's float64 too
        else if (PyLong_CheckExact(v) || std::string_view(Py_TYPE(v)->tp_name) == "numpy.int64")
            c = static_cast<double>(PyLong_AsLongLongAndOverflow(v, &overflow));
        else return false;
        return !overflow && std::fabs(c) < kWellInside;
    }
    if (t != call_type || depth > kQuickDepth || --budget < 0 || !operation_offset || !children_offset) return false;
    PyObject *oper = tk::slot_at(o, operation_offset), *items = tk::slot_at(o, children_offset);
    if (!items || !PyTuple_Check(items)) return false;
    Py_ssize_t n = PyTuple_GET_SIZE(items);
    double a = 0.0, b = 0.0;
    if (n < 1 || n > 2 || !quick_constant(PyTuple_GET_ITEM(items, 0), a, depth + 1, budget, self) ||
        (n == 2 && !quick_constant(PyTuple_GET_ITEM(items, 1), b, depth + 1, budget, self)))
        return false;
    if (oper == oper_plus && n == 2) c = a + b;
    else if (oper == oper_minus) c = n == 2 ? a - b : -a;
    else if (oper == oper_times && n == 2) c = a * b;
    else return false;
    return std::fabs(c) < kWellInside;
}

}  // namespace

namespace {

// A docplex.cp expression without its constants (as cpo_constant reads them):
// `zero` when nothing is left, `ok` false where no such split is made (a
// product of two expressions, a sum over an array, a deep tree); `split`
// when a number other than 0 was taken out (a subtree without one is kept
// as it is).
struct Terms {
    py::object e;
    bool zero = false, ok = true, split = false;
};

Terms without_constant(PyObject *o, int depth) {
    PyTypeObject *t = Py_TYPE(o);
    if (t == value_type) {
        Terms r;
        py::object v = slot_of(o, value_offset, QUOR_STR("value"));
        r.zero = backend::is_real(v);
        r.ok = r.zero;
        r.split = r.zero && tk::truth(v);
        return r;
    }
    if (!(t == call_type || (t != var_type && PyType_IsSubtype(t, call_type)))) return {tk::borrow(o)};
    py::object operation = slot_of(o, operation_offset, QUOR_STR("operation"));
    PyObject *oper = operation.ptr();
    if (oper != oper_plus && oper != oper_minus && oper != oper_times) return {tk::borrow(o)};
    Terms fail;
    fail.ok = false;
    std::vector<py::object> held;
    PyObject *items = children_of(o, held);
    if (!items || depth > 5000) return fail;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(items);
    if (n < 1 || n > 2) return fail;
    PyObject *first = PySequence_Fast_GET_ITEM(items, 0), *second = n == 2 ? PySequence_Fast_GET_ITEM(items, 1) : nullptr;
    if (oper == oper_times) {
        // a number times an expression: the number times its terms
        if (n != 2) return fail;
        bool number_first = Py_TYPE(first) == value_type;
        PyObject *number = number_first ? first : second, *other = number_first ? second : first;
        if (Py_TYPE(number) != value_type) return fail;
        py::object v = slot_of(number, value_offset, QUOR_STR("value"));
        // a 0-d array (docplex keeps one on the left of *) is the number it holds
        backend::Num k;
        const bool array = !backend::is_real(v);
        if (array && !backend::read_num(v, k, "", "")) return fail;
        if (array) v = package_number(k);
        Terms inner = without_constant(other, depth + 1);
        if (!inner.ok || inner.zero) return inner;
        if (!inner.split && !array) return {tk::borrow(o)};
        py::object e = inner.split ? inner.e : tk::borrow(other);
        return {number_first ? op::mul(v, e) : op::mul(e, v), false, true, true};
    }
    Terms a = without_constant(first, depth + 1);
    if (!a.ok) return a;
    if (n == 1) {
        if (a.zero) return a;
        return a.split ? Terms{op::neg(a.e), false, true, true} : Terms{tk::borrow(o)};
    }
    Terms b = without_constant(second, depth + 1);
    if (!b.ok) return b;
    const bool split = a.split || b.split;
    if (b.zero) {
        if (a.zero) return {py::object(), true, true, split};
        a.split = split;
        return a;
    }
    if (!split) return {tk::borrow(o)};
    if (a.zero) return {oper == oper_plus ? b.e : op::neg(b.e), false, true, true};
    return {oper == oper_plus ? op::add(a.e, b.e) : op::sub(a.e, b.e), false, true, true};
}

}  // namespace

py::object split_terms(py::handle expr) {
    Terms t = without_constant(expr.ptr(), 0);
    return t.ok && !t.zero && t.split ? t.e : py::object();
}

py::object Row::split_terms() const { return constants ? cplexcpsolver::split_terms(expr()) : py::object(); }

bool plain_row(py::handle constr, PyObject *self) {
    PyObject *c = constr.ptr();
    if (Py_TYPE(c) != call_type || !operation_offset || !children_offset) return false;
    PyObject *oper = tk::slot_at(c, operation_offset), *items = tk::slot_at(c, children_offset);
    if ((oper != oper_le && oper != oper_ge && oper != oper_eq) || !items || !PyTuple_Check(items) ||
        PyTuple_GET_SIZE(items) != 2)
        return false;
    double left = 0.0, right = 0.0;
    long budget = kPlainWalk;  // a web of shared nodes goes to the general reader
    return quick_constant(PyTuple_GET_ITEM(items, 0), left, 0, budget, self) &&
           quick_constant(PyTuple_GET_ITEM(items, 1), right, 0, budget, self);
}

py::object Row::expr() const { return number_side ? left : op::sub(left, right); }

bool read_row(py::handle constr, Row &row, std::string_view operation, std::string *why) {
    PyObject *c = constr.ptr();
    py::object oper = Py_TYPE(c) == call_type && operation_offset
                          ? slot_of(c, operation_offset, QUOR_STR("operation"))
                          : tk::get_attr(constr, QUOR_STR("operation"));
    std::vector<py::object> held;
    PyObject *items = nullptr;
    if (oper.ptr() == oper_le || oper.ptr() == oper_ge || oper.ptr() == oper_eq) {
        row.sense = oper.ptr() == oper_le ? 1.0 : oper.ptr() == oper_ge ? -1.0 : 0.0;
        items = children_of(c, held);
    } else {
        py::object cpo_name = tk::get_attr(oper, QUOR_STR("cpo_name"));
        py::object name = method(cpo_name, QUOR_STR("lower"))();
        if (equals(name, QUOR_STR("greaterorequal"))) row.sense = -1.0;
        else if (equals(name, QUOR_STR("lessorequal"))) row.sense = 1.0;
        else if (equals(name, QUOR_STR("equal"))) row.sense = 0.0;
        else {
            if (why) {
                const char *shown = equals(name, QUOR_STR("diff"))      ? "!="
                                    : equals(name, QUOR_STR("greater")) ? ">"
                                    : equals(name, QUOR_STR("less"))    ? "<"
                                                                        : nullptr;
                *why = shown ? std::string("a ") + shown + " constraint"
                             : "'" + py::cast<std::string>(tk::str(cpo_name)) + "'";
                *why += " has no lower and upper bound: use <=, >= or ==";
            }
            return false;
        }
        items = children_of(c, held);
    }
    if (!items || PySequence_Fast_GET_SIZE(items) != 2) {
        if (why) *why = "the comparison has no two sides";
        return false;
    }
    row.left = tk::borrow(PySequence_Fast_GET_ITEM(items, 0));
    row.right = tk::borrow(PySequence_Fast_GET_ITEM(items, 1));
    row.number_side = false;
    PyObject *r = row.right.ptr();
    if (Py_TYPE(r) == value_type) {
        py::object v = slot_of(r, value_offset, QUOR_STR("value"));
        if (backend::is_real(v) && backend::read_num(v, row.side, operation, "a side of the row")) {
            row.number_side = true;
            row.side_object = std::move(v);
        }
    }
    row.constants = false;
    backend::Num left = constant_num(row.left, operation, "the constant of the row", &row.constants);
    if (row.number_side) {
        row.constant = std::move(left);
        if (row.constant.exact) row.side = backend::num_held(row.side);  // beside the exact constant
    } else {
        row.side_object = py::int_(0);
        backend::read_num(row.side_object, row.side, operation, "a side of the row");
        backend::Num right = constant_num(row.right, operation, "the constant of the row", &row.constants);
        row.constant = backend::num_sub(left, right, operation);
    }
    return true;
}

py::object judged_row(py::handle constr, const Row &row, std::string_view operation, bool own_row, bool &never) {
    backend::Judged j = backend::judge_side(row.side, row.constant, row.sense, operation);
    never = j.never;
    if (j.open || (j.never && (!own_row || backend::num_is_inf(j.value)))) return py::object();
    // the constants gathered on the side, even where they cancel: the package sees no large number
    const int how = j.sense > 0 ? Py_LE : j.sense < 0 ? Py_GE : Py_EQ;
    if (py::object terms = row.split_terms()) return op::cmp(terms, package_number(j.value), how);
    // an equality far out keeps its other side; a side of numpy's goes as the number it holds
    // (docplex writes a float32 as the shortest text that float32 reads back)
    PyObject *side = row.side_object.ptr();
    if (j.sense == row.sense && (!row.number_side || PyFloat_CheckExact(side) || PyLong_CheckExact(side)))
        return tk::borrow(constr.ptr());
    return op::cmp(row.left, row.number_side ? package_number(row.side) : row.right, how);
}

py::object package_number(const backend::Num &n) {
    return n.is_exact() ? backend::num_int_or_float(n) : backend::num_float(n);
}

py::object always(bool holds) {
    static PyObject *yes = nullptr, *no = nullptr;
    if (!yes) {
        py::object modeler = tk::import("docplex.cp.modeler");
        yes = tk::get_attr(modeler, QUOR_STR("true")).release().ptr();
        no = tk::get_attr(modeler, QUOR_STR("false")).release().ptr();
    }
    return tk::steal(PyObject_CallNoArgs(holds ? yes : no));
}

QUOR_MODULE("quor.cplexcpsolver", init_module, {.doc = "约束规划", .postponed = true});

}  // namespace quor::cplexcpsolver
