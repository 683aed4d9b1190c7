// quor.cplexcpsolver, the operands of CplexCpSolver: docplex's types, the
// variables and intervals of this model told from others', the constants and
// bounds of docplex.cp expressions and the rows quor reads.
#include "cplexcpsolver.h"

#include "backend_common.h"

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


constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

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

PyObject *live_solvers = nullptr;
backend::LiveCount live_count;

namespace {

bool cpo_constant_reader(py::handle e, py::object &c);

}  // namespace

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

namespace {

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

}  // namespace

bool rebuilt(py::handle var) {
    py::object flag = tk::optional_attr(var, QUOR_STR("_rebuilt"));
    return flag && tk::truth(flag);
}

namespace {

// A variable that is not self's own: a copy (copy, deepcopy or pickle), or
// one of another back end.
bool is_stranger(PyObject *self, PyObject *var, bool &copy) {
    if ((copy = rebuilt(var))) return true;
    py::object owner = tk::optional_attr(var, QUOR_STR("_solver"));
    return owner && owner.ptr() != self && PyObject_TypeCheck(owner.ptr(), solver_type);
}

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

namespace {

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

}  // namespace

PyObject *stranger(PyObject *self, PyObject *root, bool &copy, std::string_view operation, bool numbers) {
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

// ---- bounds for big-M formulations ---------------------------------------------------------

namespace {

double mul_bound(double c, double b) { return (c == 0.0) ? 0.0 : c * b; }

// A constant's value (a number, or docplex's node of one), or nothing.
bool constant_of(py::handle expr, double &out) {
    py::object v = Py_TYPE(expr.ptr()) == value_type ? slot_of(expr.ptr(), value_offset, QUOR_STR("value"))
                                                     : tk::borrow(expr.ptr());
    return backend::is_real(v) && backend::as_double(v, out);
}

}  // namespace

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

void check_own(py::handle self, py::handle expr, std::string_view operation, bool numbers) {
    bool copy = false;
    if (PyObject *var = stranger(self.ptr(), expr.ptr(), copy, operation, numbers)) refuse_stranger(var, copy, operation);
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

}  // namespace quor::cplexcpsolver
