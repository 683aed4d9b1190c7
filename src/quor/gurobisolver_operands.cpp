// gurobipy's objects read at the door: the model of each variable, the numbers
// of each expression, and the type and bounds of the variables quor made since
// the model's last update.
#include "gurobisolver.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <vector>

namespace quor::gurobi {

Consts k{};

// ---- gurobipy's expressions ---------------------------------------------------------

// In one call from a LinExpr's pickled state where it holds them so (numbers
// beside gurobipy's variables), else one getCoeff and getVar a term.
std::pair<py::object, py::object> linexpr_terms(py::handle e, py::object *constant) {
    PyObject *r = PyObject_CallMethodNoArgs(e.ptr(), QUOR_STR("__reduce__").ptr());
    if (!r && !tk::clear_exception()) throw py::error_already_set();
    py::object reduced = py::reinterpret_steal<py::object>(r);
    PyObject *state = r && PyTuple_Check(r) && PyTuple_GET_SIZE(r) >= 3 ? PyTuple_GET_ITEM(r, 2) : nullptr;
    if (state && PyTuple_Check(state) && PyTuple_GET_SIZE(state) >= 4) {
        PyObject *coeffs = PyTuple_GET_ITEM(state, 0), *vars = PyTuple_GET_ITEM(state, 3);
        bool held = PyList_CheckExact(coeffs) && PyList_CheckExact(vars) && PyList_GET_SIZE(coeffs) == PyList_GET_SIZE(vars);
        for (Py_ssize_t i = 0; held && i < PyList_GET_SIZE(coeffs); ++i) {
            PyObject *c = PyList_GET_ITEM(coeffs, i);
            held = is_type(PyList_GET_ITEM(vars, i), k.var_type) && (PyFloat_CheckExact(c) || PyLong_CheckExact(c));
        }
        if (held && constant && PyFloat_CheckExact(PyTuple_GET_ITEM(state, 1)))
            *constant = tk::borrow(PyTuple_GET_ITEM(state, 1));
        if (held) return {tk::borrow(coeffs), tk::borrow(vars)};
    }
    Py_ssize_t n = PyLong_AsSsize_t(backend::call(e, QUOR_STR("size")).ptr());
    if (n < 0 && PyErr_Occurred()) throw py::error_already_set();
    py::list coeffs, vars;
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object idx = tk::steal(PyLong_FromSsize_t(i));
        coeffs.append(backend::call(e, QUOR_STR("getCoeff"), {idx}));
        vars.append(backend::call(e, QUOR_STR("getVar"), {idx}));
    }
    return {coeffs, vars};
}

// NaN: Gurobi drops the term without a word; an infinity: a number beyond a
// double, which gurobipy holds as inf.
void check_coefficients(py::handle coeffs, std::string_view operation, const char *what) {
    for (Py_ssize_t i = 0; coeffs && i < PyList_GET_SIZE(coeffs.ptr()); ++i) {
        PyObject *c = PyList_GET_ITEM(coeffs.ptr(), i);
        double d = PyFloat_Check(c) ? PyFloat_AS_DOUBLE(c) : 0.0;
        if (std::isnan(d)) backend::refuse_nan(operation, what);
        if (std::isinf(d)) tk::raise(PyExc_ValueError, std::string(operation) + ": " + what + " is beyond the range of a double");
    }
}

namespace {

// ---- the variables quor made since the model's last update ----------------------------

struct Made {
    Facts facts;
    PyObject *name;  // owned; null for none
};
// The variables made since the last update of a back end, each owned, with
// the index of what they were made with (one for all of addVars).
struct Fresh {
    std::unordered_map<PyObject *, uint32_t> vars;
    std::vector<Made> made;
    PyObject *ref = nullptr;  // the weak reference to the back end, whose callback lets this go
    void add(PyObject *var) {  // made with made.back()
        if (vars.try_emplace(var, static_cast<uint32_t>(made.size() - 1)).second) Py_INCREF(var);
    }
    void clear() {
        std::unordered_map<PyObject *, uint32_t> held;
        std::vector<Made> names;
        held.swap(vars), names.swap(made);
        for (auto &[var, m] : held) Py_DECREF(var);
        for (Made &m : names) Py_XDECREF(m.name);
    }
};
// Each back end's, told by its address; an entry goes with its back end, before
// another object can take the address (never destroyed: it outlives the interpreter).
auto &fresh_by_back_end = *new std::unordered_map<PyObject *, Fresh *>();

PyObject *forget_fresh(PyObject *key, PyObject *) {
    auto it = fresh_by_back_end.find(static_cast<PyObject *>(PyLong_AsVoidPtr(key)));
    if (it == fresh_by_back_end.end()) Py_RETURN_NONE;
    Fresh *fresh = it->second;
    fresh_by_back_end.erase(it);
    fresh->clear();
    Py_XDECREF(fresh->ref);
    delete fresh;
    Py_RETURN_NONE;
}
PyMethodDef forget_fresh_def = {"_forget_made", forget_fresh, METH_O, nullptr};

Fresh *fresh_of(py::handle self) {
    if (auto it = fresh_by_back_end.find(self.ptr()); it != fresh_by_back_end.end()) return it->second;
    py::object key = tk::steal(PyLong_FromVoidPtr(self.ptr()));
    py::object forget = tk::steal(PyCFunction_New(&forget_fresh_def, key.ptr()));
    PyObject *ref = PyWeakref_NewRef(self.ptr(), forget.ptr());
    if (!ref) throw py::error_already_set();
    Fresh *fresh = new Fresh;
    fresh->ref = ref;
    return fresh_by_back_end[self.ptr()] = fresh;
}

const Made *made_of(py::handle self, py::handle var) {
    Fresh *fresh = fresh_of(self);
    auto it = fresh->vars.find(var.ptr());
    return it == fresh->vars.end() ? nullptr : &fresh->made[it->second];
}

double as_bound(py::handle v) {
    double d = 0.0;
    backend::as_double(v, d);
    return d;
}

// The type and bounds Gurobi gives a variable made with these: a bound at or
// beyond 1e20 infinite; an integer's bounds rounded inward (1e-5 from a whole
// number counting as it), a binary's within [0, 1], unless both are one number.
Facts gurobi_facts(py::handle vtype, py::handle lb_given, py::handle ub_given) {
    Py_UCS4 t = PyUnicode_Check(vtype.ptr()) && PyUnicode_GET_LENGTH(vtype.ptr()) == 1
                    ? PyUnicode_READ_CHAR(vtype.ptr(), 0) : 'C';
    double lb = as_bound(lb_given), ub = as_bound(ub_given);
    if (lb <= -1e20) lb = -HUGE_VAL;
    if (ub >= 1e20) ub = HUGE_VAL;
    if (t != 'C' && lb != ub) {
        lb = std::ceil(lb - 1e-5);
        ub = std::floor(ub + 1e-5);
        if (t == 'B') lb = std::max(lb, 0.0), ub = std::min(ub, 1.0);
    }
    return {static_cast<char>(t), lb, ub};
}

// A variable's name where quor or gurobipy knows it, else null.
py::object var_name(py::handle var, py::handle self) {
    if (const Made *made = self ? made_of(self, var) : nullptr; made && made->name) return tk::borrow(made->name);
    for (int tries = 0; tries < 2; ++tries) {
        PyObject *name = PyObject_GetAttr(var.ptr(), QUOR_STR("VarName").ptr());
        if (name) return tk::steal(name);
        // gurobipy's own errors too: a variable removed, a model freed
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        bool unlisted = PyErr_ExceptionMatches(PyExc_AttributeError);
        PyErr_Clear();
        if (!unlisted || tries > 0 || !update_to_name(var)) break;
    }
    return py::object();
}

// A LinExpr of self's model: no NaN or infinity among its coefficients, no NaN constant.
void read_linexpr(py::handle self, py::handle e, std::string_view operation) {
    py::object constant;
    auto [coeffs, vars] = linexpr_terms(e, &constant);
    check_own(self, vars, operation);
    check_coefficients(coeffs, operation, "a coefficient of the expression");
    if (!constant) constant = backend::call(e, QUOR_STR("getConstant"));
    if (PyFloat_Check(constant.ptr()) && std::isnan(PyFloat_AS_DOUBLE(constant.ptr())))
        backend::refuse_nan(operation, "the constant of the expression");
}

// Whether `o` is another object of gurobipy's (a quadratic or general
// expression, a matrix variable): gurobipy's to read.
bool is_gurobipy(py::handle o) {
    py::object module = tk::optional_attr(tk::borrow(reinterpret_cast<PyObject *>(Py_TYPE(o.ptr()))), QUOR_STR("__module__"));
    return module && PyUnicode_Check(module.ptr()) &&
           PyUnicode_Tailmatch(module.ptr(), QUOR_STR("gurobipy").ptr(), 0, 8, -1) == 1;
}

}  // namespace

// gurobipy keeps the Gurobi model behind its Model and each Var in their dict
// (borrowed), and empties a variable's when its model is closed; a removed one
// (by clear()) is marked by its column -2 (gurobipy 13 keeps its model).
void check_own(py::handle self, py::handle vars, std::string_view operation) {
    PyObject *model = tk::dict_item(self.ptr(), QUOR_STR("_GurobiSolver__model"));
    PyObject *own = model ? tk::dict_item(model, QUOR_STR("_cmodel")) : nullptr;
    own = own ? own : Py_None;
    bool one = is_type(vars, k.var_type);
    for (Py_ssize_t i = 0; i < (one ? 1 : PyList_GET_SIZE(vars.ptr())); ++i) {
        py::handle var = one ? vars : PyList_GET_ITEM(vars.ptr(), i);
        PyObject *of = tk::dict_item(var.ptr(), QUOR_STR("_cmodel")), *column = tk::dict_item(var.ptr(), QUOR_STR("_colno"));
        if (column && PyLong_CheckExact(column) && PyLong_AsLong(column) == -2) of = Py_None;
        if (of == own) continue;
        if (of != Py_None)
            tk::raise(PyExc_ValueError, std::string(operation) + ": variable " + var_label(var) + " belongs to another model");
        tk::raise(PyExc_RuntimeError, std::string(operation) + ": variable " + var_label(var) +
                                          " was dropped by clear(), read() or close() of its model and cannot be used");
    }
}

void made(py::handle self, py::handle vars, py::handle vtype, py::handle lb, py::handle ub, py::handle name) {
    bool named = name && PyUnicode_GET_LENGTH(name.ptr()) > 0;  // a str, as read
    Fresh *fresh = fresh_of(self);
    fresh->made.push_back({gurobi_facts(vtype, lb, ub), named ? Py_NewRef(name.ptr()) : nullptr});
    if (!PyDict_Check(vars.ptr())) return fresh->add(vars.ptr());
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *var = nullptr;
    while (PyDict_Next(vars.ptr(), &pos, &key, &var)) fresh->add(var);
}

void forget_made(py::handle self) { fresh_of(self)->clear(); }

py::object updated(py::handle self) {
    py::object m = model_of(self);
    backend::call(m, QUOR_STR("update"));
    forget_made(self);
    return m;
}

Facts facts_of(py::handle self, py::handle var) {
    if (const Made *made = made_of(self, var)) return made->facts;
    auto read = [&](py::handle name) { return PyObject_CallMethodOneArg(var.ptr(), QUOR_STR("getAttr").ptr(), name.ptr()); };
    PyObject *t = read(QUOR_STR("VType"));
    // a variable gurobipy lists after the next update (gurobipy 13 misreads its type: ValueError)
    if (!t && (PyErr_ExceptionMatches(PyExc_AttributeError) || PyErr_ExceptionMatches(PyExc_ValueError))) {
        PyErr_Clear();
        updated(self);
        t = read(QUOR_STR("VType"));
    }
    if (!t) throw py::error_already_set();
    py::object vtype = tk::steal(t);
    Py_UCS4 c = PyUnicode_Check(t) && PyUnicode_GET_LENGTH(t) == 1 ? PyUnicode_READ_CHAR(t, 0) : 'C';
    return {static_cast<char>(c), as_bound(tk::steal(read(QUOR_STR("LB")))), as_bound(tk::steal(read(QUOR_STR("UB"))))};
}

std::string var_label(py::handle var) {
    py::object name = var_name(var, py::handle());
    return py::cast<std::string>(tk::repr(name ? name : tk::borrow(var.ptr())));
}

void bounds_binary(py::handle self, py::handle var) {
    Facts f = facts_of(self, var);
    if (f.lb == 0.0 && f.ub == 1.0) return;
    py::object name = var_name(var, self);
    backend::refuse_non_binary(py::cast<std::string>(tk::format(name ? name : tk::repr(var))));
}

backend::Operand read_operand(py::handle self, py::handle o, std::string_view operation, bool binary) {
    using backend::Operand;
    if (is_type(o, k.var_type)) {
        check_own(self, o, operation);
        if (!binary) return Operand::Variable;
        Facts f = facts_of(self, o);  // an integer variable within [0, 1] is binary
        if ((f.vtype == 'B' || f.vtype == 'I') && f.lb >= 0.0 && f.ub <= 1.0) return Operand::Variable;
        py::object name = var_name(o, self);
        backend::refuse_non_binary(py::cast<std::string>(tk::format(name ? name : tk::repr(o))));
    }
    if (is_type(o, k.linexpr_type)) {
        read_linexpr(self, o, operation);
        return Operand::Expression;
    }
    if (is_type(o, k.tempconstr_type)) {
        for (py::handle side : {QUOR_STR("_lhs"), QUOR_STR("_rhs")})
            if (py::object e = tk::get_attr(o, side); is_type(e, k.var_type) || is_type(e, k.linexpr_type))
                read_operand(self, e, operation, false);
        return Operand::Row;
    }
    return is_gurobipy(o) ? Operand::PackageOther : Operand::NotPackage;
}

}  // namespace quor::gurobi
