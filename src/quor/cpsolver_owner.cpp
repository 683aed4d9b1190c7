// quor.cpsolver, the variables, literals and intervals of other models.
//
// A CP-SAT variable carries only its index: CP-SAT reads a variable of another
// model as this model's variable of that index. Every object that enters the
// model is walked as the caller wrote it (lists, quor's scaled expressions,
// affine expressions, negated literals, intervals); CP-SAT's sums are read
// through its flattening, which merges the terms of one index. A CpVar tells
// its model by a slot; any other CP-SAT variable or interval by its proto.
#include "cpsolver.h"

#include "backend_common.h"
#include "variable.h"
#include "variable_cp.h"

#include <cmath>
#include <string>
#include <vector>

namespace quor::cpsolver {
namespace {

// CP-SAT's classes, found once.
struct CpTypes {
    PyTypeObject *int_var = nullptr, *not_bool = nullptr, *int_affine = nullptr, *float_affine = nullptr,
                 *linear_expr = nullptr, *bounded = nullptr, *interval = nullptr;
    PyObject *flat = nullptr;  // FlatFloatExpr
};

PyTypeObject *type_of(py::handle module, const char *name) {
    py::object t = tk::get_attr(module, tk::unicode(name));
    if (!PyType_Check(t.ptr())) tk::raise(PyExc_TypeError, std::string("cp_model_helper.") + name + " is not a class");
    return reinterpret_cast<PyTypeObject *>(t.release().ptr());
}

const CpTypes &cp_types() {
    static const CpTypes types = [] {
        py::object h = tk::import("ortools.sat.python.cp_model_helper");
        CpTypes t;
        t.int_var = type_of(h, "IntVar");
        t.not_bool = type_of(h, "NotBooleanVariable");
        t.int_affine = type_of(h, "IntAffine");
        t.float_affine = type_of(h, "FloatAffine");
        t.linear_expr = type_of(h, "LinearExpr");
        t.bounded = type_of(h, "BoundedLinearExpression");
        t.interval = type_of(h, "IntervalVar");
        t.flat = reinterpret_cast<PyObject *>(type_of(h, "FlatFloatExpr"));
        return t;
    }();
    return types;
}

bool is_cp_var(PyObject *o) { return variable::cp_var_solver(o) != nullptr; }
bool made_interval(PyObject *intervals, PyObject *iv);

std::string label(PyObject *o) {
    py::handle v(o);
    py::object name = is_cp_var(o) ? tk::get_attr(v, QUOR_STR("VarName")) : tk::get_attr(v, QUOR_STR("name"));
    return py::cast<std::string>(tk::repr(name));
}

[[noreturn]] void refuse(PyObject *o, const char *operation, const char *what = "variable") {
    tk::raise(PyExc_ValueError, std::string(operation) + ": " + what + " " + label(o) + " belongs to another CpModel");
}

// A walk of one operand; `held` keeps what the walk made alive until it ends.
class Walk {
public:
    Walk(py::handle self, const char *operation) : self_(self.ptr()), operation_(operation) {}

    void operator()(PyObject *root) {
        stack_.push_back(root);
        while (!stack_.empty()) {
            PyObject *o = stack_.back();
            stack_.pop_back();
            visit(o);
        }
    }

private:
    PyObject *self_;
    const char *operation_;
    PyObject *proto_ = nullptr;
    PyObject *intervals_ = nullptr;
    std::vector<PyObject *> stack_;
    std::vector<py::object> held_;

    PyObject *keep(py::object o) {
        held_.push_back(std::move(o));
        return held_.back().ptr();
    }

    void push_items(PyObject *seq) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
        PyObject **items = PySequence_Fast_ITEMS(seq);
        for (Py_ssize_t i = n; i-- > 0;) stack_.push_back(items[i]);
    }

    // This model's CP-SAT proto, which its own variables and intervals name.
    PyObject *own_proto() {
        if (!proto_) proto_ = keep(field(self_, CPS_FIELD("proto")));
        return proto_;
    }

    // An interval this model's newIntervalVar made, at once; any other by its proto.
    void interval(PyObject *iv) {
        if (!intervals_) intervals_ = keep(field(self_, CPS_FIELD("intervals")));
        if (made_interval(intervals_, iv)) return;
        by_proto(iv, "interval");
    }

    // Another CP-SAT object that names its model's proto (a variable that is
    // no CpVar, an interval).
    void by_proto(PyObject *o, const char *what) {
        py::object proto = tk::get_attr(o, QUOR_STR("model_proto"));
        if (proto.ptr() != own_proto()) refuse(o, operation_, what);
    }

    void variable(PyObject *v) {
        if (PyObject *owner = variable::cp_var_solver(v)) {
            if (owner == self_) return;
            if (PyObject_TypeCheck(owner, Py_TYPE(self_))) refuse(v, operation_);
        }
        by_proto(v, "variable");
    }

    // The variables CP-SAT's flattening keeps (a list).
    void variables(PyObject *vars) {
        if (!PyList_Check(vars)) return;
        Py_ssize_t n = PyList_GET_SIZE(vars);
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *v = PyList_GET_ITEM(vars, i);
            if (variable::cp_var_solver(v) == self_) continue;  // the everyday case, at once
            variable(v);
        }
    }

    void visit(PyObject *o) {
        PyTypeObject *t = Py_TYPE(o);
        if (PyLong_Check(o) || PyFloat_Check(o) || o == Py_None || PyUnicode_Check(o)) return;
        if (is_cp_var(o)) return variable(o);
        if (PyList_Check(o) || PyTuple_Check(o)) return push_items(o);
        const CpTypes &cp = cp_types();
        if (t == cp.interval) return interval(o);
        // an expression a CpVar's operator built of this model's variables alone
        if ((t == cp.int_affine || t == cp.bounded || t == cp.float_affine) &&
            variable::take_own_expression(o, self_) == variable::Noted::Own)
            return;
        if (t == reinterpret_cast<PyTypeObject *>(variable::cp_var_affine_class)) {
            // quor's scaled expression: its terms as written
            py::object infos = tk::get_attr(o, QUOR_STR("_infos"));
            if (PyList_Check(infos.ptr())) push_items(keep(std::move(infos)));
            return;
        }
        if (PyType_IsSubtype(t, cp.int_var)) return by_proto(o, "variable");
        if (PyType_IsSubtype(t, cp.not_bool)) {
            // the negated variable, made anew by CP-SAT
            return variable(keep(tk::get_attr(o, QUOR_STR("Not"))()));
        }
        if (PyType_IsSubtype(t, cp.int_affine) || PyType_IsSubtype(t, cp.float_affine)) {
            stack_.push_back(keep(tk::get_attr(o, QUOR_STR("expression"))));
            return;
        }
        if (PyType_IsSubtype(t, cp.bounded)) return variables(keep(tk::get_attr(o, QUOR_STR("vars"))));
        if (PyType_IsSubtype(t, cp.linear_expr)) {
            PyObject *flat = PyObject_CallOneArg(cp.flat, o);
            if (!flat) throw py::error_already_set();
            return variables(keep(tk::get_attr(tk::steal(flat), QUOR_STR("vars"))));
        }
        if (PyType_IsSubtype(t, cp.interval)) return interval(o);
        if (PyObject *items = drawn(o)) return push_items(items);
        // anything else goes to CP-SAT as given, for its own error
    }

    // The items of a numpy array of objects or another collection, as a
    // list; null for anything else.
    PyObject *drawn(PyObject *o) {
        // a one-shot iterable inside a list would be read up here
        if (PyIter_Check(o)) return nullptr;
        py::object items = backend::iterable_as_list(o);
        return items ? keep(std::move(items)) : nullptr;
    }
};

// The intervals a back end's newIntervalVar made, held in a set: CP-SAT's
// IntervalVar hashes and compares by identity, and a subclass, which might
// not, is never one of them.
bool made_interval(PyObject *intervals, PyObject *iv) {
    if (Py_TYPE(iv) != cp_types().interval) return false;
    int found = PySet_Contains(intervals, iv);
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// Whether `o` is CP-SAT's own variable (no CpVar: a copy, b.Not().Not(), a
// presence literal), a negated literal or an interval.
bool is_loose(PyObject *o) {
    const CpTypes &cp = cp_types();
    PyTypeObject *t = Py_TYPE(o);
    return (!is_cp_var(o) && PyType_IsSubtype(t, cp.int_var)) || PyType_IsSubtype(t, cp.not_bool) ||
           PyType_IsSubtype(t, cp.interval);
}

}  // namespace

void check_own(py::handle self, py::handle o, const char *operation) {
    // the everyday cases, at once
    PyObject *p = o.ptr();
    if (variable::cp_var_solver(p) == self.ptr() || PyLong_CheckExact(p) || PyFloat_CheckExact(p) || p == Py_None) return;
    // a row CpVar's operators built of this model's variables alone
    if (variable::take_own_expression(p, self.ptr()) == variable::Noted::Own) return;
    Walk walk(self, operation);
    walk(o.ptr());
}

void check_own_loose(py::handle self, py::handle o, const char *operation) {
    if (PyList_Check(o.ptr()) || PyTuple_Check(o.ptr()))
        for (py::handle item : o) check_own_loose(self, item, operation);
    else if (is_loose(o.ptr())) check_own(self, o, operation);
}

bool is_cp_sat_object(PyObject *o) {
    if (is_cp_var(o)) return true;
    PyTypeObject *t = Py_TYPE(o);
    const CpTypes &cp = cp_types();
    return PyType_IsSubtype(t, cp.linear_expr) || PyType_IsSubtype(t, cp.bounded) || PyType_IsSubtype(t, cp.interval) ||
           t == reinterpret_cast<PyTypeObject *>(variable::cp_var_affine_class);
}

bool is_negated_literal(PyObject *o) { return !is_cp_var(o) && PyObject_TypeCheck(o, cp_types().not_bool); }

bool is_sat_int_var(PyObject *o) { return PyObject_TypeCheck(o, cp_types().int_var); }

namespace {

using backend::Operand;

// Whether `o` is a 0-1 literal of the model `self`, the one place that decides it: a negated literal b.Not(), a CpVar
// made BINARY, or any variable whose domain lies in [0, 1] (an INTEGER CpVar, CP-SAT's own: a copy, b.Not().Not(), an
// interval's presence), but a scaled_literal. False for anything that is no variable or literal.
bool is_binary_literal(py::handle self, py::handle o) {
    PyObject *p = o.ptr();
    if (scaled_literal(self, o)) return false;
    if (is_negated_literal(p) || (is_cp_var(p) && variable::cp_var_is_bool(p))) return true;
    return (is_cp_var(p) || is_sat_int_var(p)) && tk::truth(tk::get_attr(o, QUOR_STR("is_boolean")));
}

// What `o` is to CP-SAT, its model unread. A bool is a constraint: CP-SAT's add takes one, as addConstr does.
Operand kind_of(PyObject *o) {
    if (is_cp_var(o)) return Operand::Variable;
    const CpTypes &cp = cp_types();
    PyTypeObject *t = Py_TYPE(o);
    // the everyday ones by their own type
    if (t == cp.int_affine || t == reinterpret_cast<PyTypeObject *>(variable::cp_var_affine_class)) return Operand::Expression;
    if (t == cp.interval) return Operand::Interval;
    if (t == cp.bounded || PyBool_Check(o) || backend::is_numpy_bool(o)) return Operand::Row;
    if (PyType_IsSubtype(t, cp.int_var)) return Operand::Variable;
    if (PyType_IsSubtype(t, cp.not_bool)) return Operand::Literal;
    if (PyType_IsSubtype(t, cp.linear_expr)) return Operand::Expression;
    if (PyType_IsSubtype(t, cp.bounded)) return Operand::Row;
    if (PyType_IsSubtype(t, cp.interval)) return Operand::Interval;
    return Operand::NotPackage;
}

bool nan(py::handle n) { return PyFloat_Check(n.ptr()) && std::isnan(PyFloat_AS_DOUBLE(n.ptr())); }

// An expression CP-SAT cannot hold, refused naming `operation`: NaN among the numbers of one of its own with a
// float in it; a scaled expression whose coefficients its ints do not hold once scaled.
void check_expression(py::handle o, const char *operation) {
    const CpTypes &cp = cp_types();
    PyTypeObject *t = Py_TYPE(o.ptr());
    if (t == reinterpret_cast<PyTypeObject *>(variable::cp_var_affine_class)) {
        if (variable::affine_terms_fit(o)) return;  // the everyday expression, told without its terms
        // an infinite constant leaves the row open or never met, which the operation judges without its terms
        const backend::Num c = backend::expr_constant_num(o, operation);
        if (!std::isfinite(c.d)) return;
        // its terms, as the operation takes them: the constant apart
        py::object terms = backend::num_is_zero(c) ? tk::borrow(o.ptr()) : tk::op::sub(o, backend::num_object(c));
        variable::AffineOperation naming(operation);
        call_method(terms, QUOR_STR("new_constr"));
        return;
    }
    if (t == cp.int_affine || tk::truth(call_method(o, QUOR_STR("is_integer")))) return;
    py::object flat = tk::borrow(cp.flat)(o);
    bool found = nan(tk::get_attr(flat, QUOR_STR("offset")));
    for (py::handle c : tk::get_attr(flat, QUOR_STR("coeffs"))) found = found || nan(c);
    if (found) backend::refuse_nan(operation, "a number of the expression");
}

}  // namespace

backend::Operand read_operand(py::handle self, py::handle o, std::string_view operation, bool binary) {
    PyObject *p = o.ptr();
    // the everyday operand, at once
    if (variable::cp_var_solver(p) == self.ptr() && (!binary || variable::cp_var_is_bool(p))) return Operand::Variable;
    const Operand kind = kind_of(p);
    // CP-SAT's integer affine expression (q + 1) holds nothing to read while no other model is alive
    if (kind == Operand::NotPackage || (Py_TYPE(p) == cp_types().int_affine && !others_alive())) return kind;
    char op[64] = {};  // the operation's name as check_own takes it, without a string made each time
    operation.copy(op, sizeof op - 1);
    // alone, only what names its proto is looked at (check_own_loose)
    if (others_alive() || (kind != Operand::Expression && kind != Operand::Row && is_loose(p))) check_own(self, o, op);
    if (kind == Operand::Expression) check_expression(o, op);
    if (!binary || (kind != Operand::Variable && kind != Operand::Literal) || is_binary_literal(self, o)) return kind;
    refuse_scaled_literals(self, o);
    std::string name = py::cast<std::string>(tk::format(tk::get_attr(o, is_cp_var(p) ? QUOR_STR("VarName") : QUOR_STR("name"))));
    // CP-SAT's own operations name the call; those shared with Model say it as theirs do
    if (operation.starts_with("addCp")) tk::raise(PyExc_ValueError, std::string(op) + ": " + name + " is not a binary variable");
    backend::refuse_non_binary(name);
}

}  // namespace quor::cpsolver
