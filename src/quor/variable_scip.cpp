// quor.variable_scip: SCIPVar, the SCIP back end's variable. It derives from
// pyscipopt's Variable so that its reflected operators win over pyscipopt's
// own, but its own native variable is empty: every member works through the
// wrapped `var`. The wrapper carries a copy of var's term table, so pyscipopt
// code that reads the table (in-place sums, quicksum) sees the variable.
#include "scipsolver.h"

#include <structmember.h>

#include <deque>
#include <string>

namespace quor::scip {
namespace {

PyObject *wrapper_type = nullptr;  // SCIPVar
PyObject *wrapper_init = nullptr;  // SCIPVar.__init__ as made
newfunc wrapper_new = nullptr;     // its tp_new as made

PyObject *empty_tuple() {
    static PyObject *t = PyTuple_New(0);
    return t;
}

py::object attr(py::handle o, py::handle name) { return tk::get_attr(o, name); }

// Where a SCIPVar keeps its var and model slots (0 before the class is made).
Py_ssize_t var_offset = 0, model_offset = 0;

PyObject *&slot(py::handle self, Py_ssize_t offset) {
    return *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self.ptr()) + offset);
}

// self.var, read from the slot when self is exactly a SCIPVar; null when unset.
PyObject *var_slot(py::handle self) {
    return Py_IS_TYPE(self.ptr(), reinterpret_cast<PyTypeObject *>(wrapper_type)) ? slot(self, var_offset) : nullptr;
}

// u(a): the SCIP variable of a wrapper, anything else unchanged (a complex
// number refused: pyscipopt would take its real part).
py::handle unwrap(py::handle a) {
    if (!is_wrapper(a)) backend::refuse_complex(a);
    return wrapped(a);
}

py::object var_of(py::handle self) {
    if (PyObject *v = var_slot(self)) return tk::borrow(v);
    return attr(self, QUOR_STR("var"));
}

void fill(py::handle self, py::handle var, py::handle model) {
    if (Py_IS_TYPE(self.ptr(), reinterpret_cast<PyTypeObject *>(wrapper_type))) {
        Py_XSETREF(slot(self, var_offset), Py_NewRef(var.ptr()));
        Py_XSETREF(slot(self, model_offset), Py_NewRef(model.ptr()));
    } else {
        tk::set_attr(self, QUOR_STR("var"), var);
        tk::set_attr(self, QUOR_STR("model"), model);
    }
    // pyscipopt's in-place sums read the term table of the operand itself.
    PyObject *terms = PyObject_GetAttr(var.ptr(), QUOR_STR("terms").ptr());
    if (terms) {
        py::object own = tk::steal(PyDict_Check(terms) ? PyDict_Copy(terms) : Py_NewRef(terms));
        Py_DECREF(terms);
        tk::set_attr(self, QUOR_STR("terms"), own);
    } else if (!tk::clear_exception()) {
        throw py::error_already_set();
    }
}

// What the class statement made of __le__, __ge__ and __eq__ (and the
// comparisons SCIPVar leaves to its bases).
richcmpfunc class_richcompare = nullptr;

// x <= e, x >= e and x == e answered from the slot as __le__, __ge__ and __eq__
// answer them, without looking up and calling the method.
PyObject *wrapper_richcompare(PyObject *self, PyObject *other, int op) {
    if (op == Py_LE || op == Py_GE || op == Py_EQ) {
        PyObject *v = var_slot(self);
        PyObject *o = is_wrapper(other) ? var_slot(other) : other;
        if (v && o) {
            // a complex number: TypeError, as unwrap gives
            if (o == other) {
                try {
                    backend::refuse_complex(other);
                } catch (py::error_already_set &e) {
                    e.restore();
                    return nullptr;
                }
            }
            return PyObject_RichCompare(v, o, op);
        }
    }
    return class_richcompare(self, other, op);
}

py::object init_(tk::Args &a) {
    fill(a[0], a[1], a[2]);
    return py::none();
}

// (a weak reference that takes the entry out when the model goes,
// what replaced it, whether every use is refused).
ByModel replaced;

// A member of the wrapper that reads its model, refused once read() replaced
// it; a `value` of the last solve, once clear() or close() did too.
py::object checked_var(py::handle self, const char *operation, bool value = false) {
    py::object var = var_of(self);
    py::object model = attr(self, QUOR_STR("model"));
    backend::refuse_while_solving_elsewhere(model, operation);
    check_not_replaced(model, "variable", attr(var, QUOR_STR("name")), operation, value);
    return var;
}

// LB and UB: SCIP's infinity, which open bounds reach SCIP as, reads as INFINITY.
py::object bound(py::handle self, py::handle method, const char *operation) {
    py::object v = backend::call(checked_var(self, operation), method);
    double d = 0.0;
    if (!backend::as_double(v, d) || std::fabs(d) < backend::INFINITY_BOUND) return v;
    py::object model = attr(self, QUOR_STR("model"));
    if (!tk::truth(backend::call(model, QUOR_STR("isInfinity"), {py::float_(std::fabs(d))}))) return v;
    return py::float_(std::copysign(backend::INFINITY_BOUND, d));
}

// ValueError for a coefficient beyond a double (pyscipopt would raise
// OverflowError, or hold a Decimal's as inf). A NaN is the row's to refuse.
void refuse_wide(py::handle c) {
    backend::Num n;
    if (!backend::is_nan(c) && backend::read_num(c, n, "SCIPVar *", "the coefficient"))
        backend::num_coefficient(n, "SCIPVar *", "the coefficient");
}

// x op other; x * c refuses a c beyond a double, a float's or an int's told
// by pyscipopt's OverflowError (at no cost to the others).
template <PyObject *(*F)(PyObject *, PyObject *)>
py::object binary(tk::Args &a) {
    py::handle other = unwrap(a[1]);
    if (F == PyNumber_Multiply) {
        if (!PyFloat_Check(other.ptr()) && !PyLong_CheckExact(other.ptr())) refuse_wide(other);
        PyObject *r = F(var_of(a[0]).ptr(), other.ptr());
        if (QUOR_UNLIKELY(!r) && PyErr_ExceptionMatches(PyExc_OverflowError)) {
            py::error_already_set overflow;
            refuse_wide(other);
            throw overflow;
        }
        return tk::steal(r);
    }
    return tk::steal(F(var_of(a[0]).ptr(), other.ptr()));
}

py::object rsub(tk::Args &a) { return tk::steal(PyNumber_Subtract(unwrap(a[1]).ptr(), var_of(a[0]).ptr())); }

template <int Op>
py::object compare(tk::Args &a) {
    return tk::steal(PyObject_RichCompare(var_of(a[0]).ptr(), unwrap(a[1]).ptr(), Op));
}

// A public member of Variable that SCIPVar leaves alone answers for var.
std::deque<std::string> forwarded_names;

void forward_member(tk::ClassBuilder &c, py::handle key, py::handle member) {
    forwarded_names.emplace_back(py::cast<std::string>(key));
    const char *name = forwarded_names.back().c_str();
    py::object interned = tk::steal(PyUnicode_InternFromString(name));
    if (Py_IS_TYPE(member.ptr(), &PyGetSetDescr_Type) || Py_IS_TYPE(member.ptr(), &PyMemberDescr_Type)) {
        tk::Body get = [interned](tk::Args &a) { return attr(var_of(a[0]), interned); };
        tk::Body set = [interned](tk::Args &a) -> py::object {
            tk::set_attr(var_of(a[0]), interned, a[1]);
            return py::none();
        };
        c.property({name, "(self)", get}, tk::Def{name, "(self, value)", set});
        return;
    }
    if (!PyCallable_Check(member.ptr())) return;
    c.def({name, "(self, /, *args, **kwargs)", [interned](tk::Args &a) {
               py::object f = attr(var_of(a[0]), interned);
               PyObject *kw = PyDict_GET_SIZE(a[2].ptr()) ? a[2].ptr() : nullptr;
               return tk::steal(PyObject_Call(f.ptr(), a[1].ptr(), kw));
           }});
}

void init(tk::Module &m) {
    m.import_from("typing", {"Any"});
    m.import_from("pyscipopt", {"Variable", "Model"});
    m.import_from("quor.interface_", {"IVar"});

    py::object variable = m.get("Variable");
    auto c = m.cls("SCIPVar", py::make_tuple(variable, m.get("IVar")));
    // var and model in slots: Variable's allocator leaves the instance's
    // attribute storage unset, so a first attribute would make a whole dict.
    c.attr("__slots__", py::make_tuple(QUOR_STR("var"), QUOR_STR("model")));
    py::object init_function = c.def({"__init__", "(self, var, model)", init_});
    c.property({"X", "(self)", [](tk::Args &a) {
                    py::object var = checked_var(a[0], "X", true);
                    py::object model = attr(a[0], QUOR_STR("model"));
                    if (PyObject *entry = kept_solution(model)) return kept_value(entry, var, "X");
                    return solution_value(model, var, var, "X");
                }});
    c.property({"VarName", "(self)", [](tk::Args &a) { return attr(checked_var(a[0], "VarName"), QUOR_STR("name")); }});
    c.property({"LB", "(self)", [](tk::Args &a) { return bound(a[0], QUOR_STR("getLbOriginal"), "LB"); }});
    c.property({"UB", "(self)", [](tk::Args &a) { return bound(a[0], QUOR_STR("getUbOriginal"), "UB"); }});
    // numpy's scalars leave x * c and c * x to the variable
    c.attr("__array_ufunc__", py::none());
    c.def({"__add__", "(self, other)", binary<PyNumber_Add>});
    c.def({"__radd__", "(self, cst)", binary<PyNumber_Add>});
    c.def({"__sub__", "(self, other)", binary<PyNumber_Subtract>});
    c.def({"__rsub__", "(self, other)", rsub});
    c.def({"__mul__", "(self, other)", binary<PyNumber_Multiply>});
    c.def({"__rmul__", "(self, other)", binary<PyNumber_Multiply>});
    c.def({"__ge__", "(self, other)", compare<Py_GE>});
    c.def({"__le__", "(self, other)", compare<Py_LE>});
    c.def({"__eq__", "(self, value)", compare<Py_EQ>});
    c.def({"__truediv__", "(self, other)", binary<PyNumber_TrueDivide>});
    c.def({"__repr__", "(self)", [](tk::Args &a) { return tk::repr(var_of(a[0])); }});
    c.def({"__neg__", "(self)", [](tk::Args &a) { return tk::steal(PyNumber_Negative(var_of(a[0]).ptr())); }});
    c.def({"__pos__", "(self)", [](tk::Args &a) { return var_of(a[0]); }});
    // x += e is x + e: the inherited in-place sum would change the wrapper.
    c.def({"__iadd__", "(self, other)", binary<PyNumber_Add>});

    // The class's own namespace (a dict; __dict__ is a read-only proxy of it).
    py::dict own = py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject *>(variable.ptr())->tp_dict);
    for (auto item : own) {
        py::handle key = item.first;
        if (!PyUnicode_Check(key.ptr()) || PyUnicode_READ_CHAR(key.ptr(), 0) == '_') continue;
        forward_member(c, key, item.second);
    }
    py::object cls = c.build();
    var_offset = slot_offset(cls, "var");
    model_offset = slot_offset(cls, "model");
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    class_richcompare = type->tp_richcompare;
    type->tp_richcompare = wrapper_richcompare;
    PyType_Modified(type);
    Py_XSETREF(wrapper_init, init_function.release().ptr());
    wrapper_new = type->tp_new;
    Py_XSETREF(wrapper_type, cls.release().ptr());
}

}  // namespace

bool is_wrapper(py::handle o) {
    return wrapper_type && PyObject_TypeCheck(o.ptr(), reinterpret_cast<PyTypeObject *>(wrapper_type));
}

py::handle wrapped(py::handle o) {
    if (!is_wrapper(o)) return o;
    if (PyObject *v = var_slot(o)) return v;
    PyObject *v = PyObject_GetAttr(o.ptr(), QUOR_STR("var").ptr());
    if (!v) throw py::error_already_set();
    // The instance holds its var, so the borrowed handle stays valid.
    Py_DECREF(v);
    return v;
}

py::handle wrapper_class() { return wrapper_type; }


void mark_replaced(py::handle model, const char *how, bool every_use) {
    replaced.set(model, {py::str(how), py::bool_(every_use)});
}

py::object wrapper_model(py::handle o) {
    if (var_slot(o)) return tk::borrow(slot(o, model_offset));
    return attr(o, QUOR_STR("model"));
}

bool any_replaced() { return !replaced.empty(); }

void check_not_replaced(py::handle model, const char *kind, py::handle name, const char *operation, bool value) {
    PyObject *entry = replaced.entry(model);
    if (!entry || (!value && PyTuple_GET_ITEM(entry, 2) != Py_True)) return;
    tk::raise(PyExc_RuntimeError, std::string(operation) + ": " + kind + " " + py::cast<std::string>(tk::repr(name)) +
                                      " was dropped by " + py::cast<std::string>(PyTuple_GET_ITEM(entry, 1)) +
                                      " of its model and cannot be used");
}

// (weak reference, objective, values) of the models changed since their solve.
ByModel kept;

void keep_solution(py::handle model, py::handle objective, py::handle values) { kept.set(model, {objective, values}); }
void drop_solution(py::handle model) { kept.drop(model); }
PyObject *kept_solution(py::handle model) { return kept.entry(model); }

void refuse_without_solution(py::handle model, const char *operation, const std::string &what) {
    if (tk::truth(backend::call(model, QUOR_STR("getNSols")))) return;
    bool solved = !tk::op::test(backend::call(model, QUOR_STR("getStatus")), QUOR_STR("unknown"), Py_EQ);
    backend::refuse_no_value(operation, solved ? backend::NoValue::NoSolution : backend::NoValue::NotSolved, what);
}

py::object solution_value(py::handle model, py::handle e, py::handle var, const char *operation) {
    PyObject *value = e ? PyObject_CallMethodOneArg(model.ptr(), QUOR_STR("getVal").ptr(), e.ptr())
                        : PyObject_CallMethodNoArgs(model.ptr(), QUOR_STR("getObjVal").ptr());
    if (value) return tk::steal(value);
    // pyscipopt raises Warning("No solution available")
    if (!PyErr_ExceptionMatches(PyExc_Warning)) throw py::error_already_set();
    py::error_already_set error;
    refuse_without_solution(model, operation, var ? backend::value_of_variable(attr(var, QUOR_STR("name")))
                                              : e ? "value of this expression" : "objective value");
    throw error;
}

py::object kept_value(PyObject *entry, py::handle var, const char *operation) {
    PyObject *values = PyTuple_GET_ITEM(entry, 2);
    std::string what = backend::value_of_variable(attr(var, QUOR_STR("name")));
    // none kept: the last solve found no solution
    if (values == Py_None) backend::refuse_no_value(operation, backend::NoValue::NoSolution, what);
    py::object address = backend::call(var, QUOR_STR("ptr"));
    PyObject *v = PyDict_GetItemWithError(values, address.ptr());
    if (!v) {
        if (PyErr_Occurred()) throw py::error_already_set();
        backend::refuse_no_value(operation, backend::NoValue::Changed, what);
    }
    return tk::borrow(v);
}

py::object make_wrapper(py::handle var, py::handle model) {
    auto *type = reinterpret_cast<PyTypeObject *>(wrapper_type);
    if (type->tp_new != wrapper_new || _PyType_Lookup(type, QUOR_STR("__init__").ptr()) != wrapper_init)
        return tk::steal(PyObject_CallFunctionObjArgs(wrapper_type, var.ptr(), model.ptr(), nullptr));
    // What SCIPVar(var, model) does, without looking up and binding __init__.
    py::object self = tk::steal(type->tp_new(type, empty_tuple(), nullptr));
    fill(self, var, model);
    return self;
}

QUOR_MODULE("quor.variable_scip", init, {.doc = "\n变量\n"});
}  // namespace quor::scip
