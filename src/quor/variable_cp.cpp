// quor.variable, constraint-programming side: CpVar (CpVarAffine and the
// scaling it uses are in variable_cp_affine.cpp).
#include "variable_cp.h"
#include "cpsolver.h"

#include "backend_common.h"

#include <structmember.h>

#include <array>
#include <cmath>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quor::variable {
namespace {

// ---- CpVar -----------------------------------------------------------------------

bool scaled(py::handle self) { return tk::truth(tk::get_attr(self, QUOR_STR("_enable_scale"))); }

bool valid_version(PyTypeObject *type);

// The function super(CpVar, self).<name> is bound from. For an instance of
// CpVar itself it is the same until CpVar or a base changes (which gives
// CpVar a new version tag), so it is found once per name and tag; null when
// the lookup does not give a plain bound method. Held for the caller: a
// change of the class while it runs empties the cache.
py::object base_function(py::handle cls, py::handle self, py::handle name) {
    static PyObject *owner = nullptr;
    static unsigned int owner_version = 0;
    static auto *found = new std::unordered_map<PyObject *, PyObject *>();  // interned name -> function
    auto *type = Py_TYPE(self.ptr());
    if (reinterpret_cast<PyObject *>(type) != cls.ptr()) return py::object();
    if (owner != cls.ptr() || !owner_version || !valid_version(type) || type->tp_version_tag != owner_version) {
        for (auto &entry : *found) Py_DECREF(entry.second);
        found->clear();
        Py_XSETREF(owner, Py_NewRef(cls.ptr()));
        // a lookup gives the class a version tag when it can have one
        _PyType_Lookup(type, name.ptr());
        owner_version = valid_version(type) ? type->tp_version_tag : 0;
    }
    auto it = found->find(name.ptr());
    if (it != found->end()) return tk::borrow(it->second);
    py::object bound = tk::super_attr(cls, self, name);
    if (!PyMethod_Check(bound.ptr())) return py::object();
    PyObject *f = Py_NewRef(PyMethod_GET_FUNCTION(bound.ptr()));
    found->emplace(name.ptr(), f);
    return tk::borrow(f);
}

// super(owner, self).<name>(*args): OR-tools' IntVar method of the same name
// (owner: CpVar, the class the calling method belongs to).
py::object base_call(py::handle owner, py::handle self, py::handle name, std::initializer_list<py::handle> args) {
    PyObject *argv[5] = {self.ptr()};
    size_t n = 1;
    for (py::handle arg : args) argv[n++] = arg.ptr();
    if (py::object f = base_function(owner, self, name)) return tk::steal(PyObject_Vectorcall(f.ptr(), argv, n, nullptr));
    return tk::steal(PyObject_Vectorcall(tk::super_attr(owner, self, name).ptr(), argv + 1, n - 1, nullptr));
}
py::object base_call(tk::Args &a, py::handle self, py::handle name, std::initializer_list<py::handle> args) {
    return base_call(a.owner(), self, name, args);
}

PyObject *cp_var_class = nullptr;

// CpVar's seven fields. `_solver` and `_name` are slots of their own; the
// other five, which the variables one back end makes mostly have alike, are
// kept together in one tuple held by a hidden slot (`shared`), which such
// variables share: a field set alone gets its variable a tuple of its own.
// The five are data descriptors of the class, so that each reads, is set and
// is deleted as a slot would be.
constexpr const char *kFieldNames[] = {"_solver", "_domain", "_is_bool", "_name", "_enable_scale", "_scale_factor",
                                       "_model"};
constexpr size_t kFields = std::size(kFieldNames);
enum : size_t { kSolver = 0, kDomain = 1, kIsBool = 2, kName = 3, kModel = 6 };
// Where each field sits in the shared tuple; -1 for a slot of its own.
constexpr int kPacked[kFields] = {-1, 0, 1, -1, 2, 3, 4};
constexpr Py_ssize_t kShared = 5;
PyObject *field_name(size_t i) {
    static const auto names = [] {
        std::array<PyObject *, kFields> out{};
        for (size_t k = 0; k < kFields; ++k) out[k] = PyUnicode_InternFromString(kFieldNames[k]);
        return out;
    }();
    return names[i];
}
// The offsets of the two slots and of the shared tuple, the same in
// instances of subclasses.
Py_ssize_t solver_offset = 0, name_offset = 0, shared_offset = 0;
// The class's descriptors of the five shared fields (by field index).
PyObject *shared_descriptors[kFields] = {};
// The class's version tag when its fields were last found to be as made
// (0: not yet, or the class has been changed since).
unsigned int fields_version = 0;

PyObject *&slot_at(PyObject *self, Py_ssize_t offset) {
    return *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + offset);
}

// The item of a shared tuple that stands for a field not set.
PyObject *unset() {
    static PyObject *marker = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
    return marker;
}

// A new shared tuple of the five values, in the order of kPacked.
py::object pack(PyObject *domain, PyObject *is_bool, PyObject *enable_scale, PyObject *scale_factor, PyObject *model) {
    return tk::steal(PyTuple_Pack(kShared, domain, is_bool, enable_scale, scale_factor, model));
}

// The descriptor's get, set and delete, as a slot's (T_OBJECT_EX).
PyObject *shared_get(PyObject *self, void *closure) {
    const auto i = reinterpret_cast<size_t>(closure);
    PyObject *t = slot_at(self, shared_offset);
    PyObject *v = t ? PyTuple_GET_ITEM(t, kPacked[i]) : unset();
    if (v == unset()) {
        PyErr_Format(PyExc_AttributeError, "'%.200s' object has no attribute '%s'", Py_TYPE(self)->tp_name, kFieldNames[i]);
        return nullptr;
    }
    return Py_NewRef(v);
}

int shared_set(PyObject *self, PyObject *value, void *closure) {
    const auto i = reinterpret_cast<size_t>(closure);
    PyObject *&slot = slot_at(self, shared_offset);
    const Py_ssize_t k = kPacked[i];
    if (!value && (!slot || PyTuple_GET_ITEM(slot, k) == unset())) {
        PyErr_SetString(PyExc_AttributeError, kFieldNames[i]);
        return -1;
    }
    PyObject *t = PyTuple_New(kShared);
    if (!t) return -1;
    for (Py_ssize_t j = 0; j < kShared; ++j)
        PyTuple_SET_ITEM(t, j, Py_NewRef(j == k ? (value ? value : unset()) : slot ? PyTuple_GET_ITEM(slot, j) : unset()));
    Py_XSETREF(slot, t);
    return 0;
}

PyGetSetDef shared_fields[] = {
    {kFieldNames[1], shared_get, shared_set, nullptr, reinterpret_cast<void *>(size_t{1})},
    {kFieldNames[2], shared_get, shared_set, nullptr, reinterpret_cast<void *>(size_t{2})},
    {kFieldNames[4], shared_get, shared_set, nullptr, reinterpret_cast<void *>(size_t{4})},
    {kFieldNames[5], shared_get, shared_set, nullptr, reinterpret_cast<void *>(size_t{5})},
    {kFieldNames[6], shared_get, shared_set, nullptr, reinterpret_cast<void *>(size_t{6})},
};

bool valid_version(PyTypeObject *type) {
#ifdef Py_TPFLAGS_VALID_VERSION_TAG
    if (!(type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) return false;
#endif
    return type->tp_version_tag != 0;
}

// True when self.<field> = value on an exact CpVar stores straight into the
// slot or shared tuple: the class, its bases and its metaclass are as we made them.
bool plain_slots(PyTypeObject *type) {
    if (reinterpret_cast<PyObject *>(type) != cp_var_class || type->tp_setattro != PyObject_GenericSetAttr)
        return false;
    if (fields_version && valid_version(type) && type->tp_version_tag == fields_version) return true;
    for (size_t i = 0; i < kFields; ++i) {
        PyObject *d = _PyType_Lookup(type, field_name(i));
        if (kPacked[i] >= 0) {
            if (!d || d != shared_descriptors[i]) return false;
            continue;
        }
        if (!d || Py_TYPE(d) != &PyMemberDescr_Type) return false;
        auto *member = reinterpret_cast<PyMemberDescrObject *>(d);
        if (member->d_common.d_type != type || member->d_member->type != T_OBJECT_EX ||
            member->d_member->offset != (i == kSolver ? solver_offset : name_offset))
            return false;
    }
    // the lookups gave the class a version tag if it can have one
    fields_version = valid_version(type) ? type->tp_version_tag : 0;
    return true;
}

// The seven fields in order; on an exact CpVar, the five shared ones as
// `shared` when given (a tuple made by pack of the same values).
void set_fields(py::handle self, const std::array<PyObject *, kFields> &values, py::handle shared = py::handle()) {
    if (plain_slots(Py_TYPE(self.ptr()))) {
        PyObject *p = self.ptr();
        Py_XSETREF(slot_at(p, solver_offset), Py_NewRef(values[kSolver]));
        Py_XSETREF(slot_at(p, name_offset), Py_NewRef(values[kName]));
        py::object t = shared ? tk::borrow(shared.ptr())
                              : pack(values[1], values[2], values[4], values[5], values[6]);
        Py_XSETREF(slot_at(p, shared_offset), t.release().ptr());
        return;
    }
    for (size_t i = 0; i < kFields; ++i) tk::set_attr(self, field_name(i), values[i]);
}

// CpVar.__init__'s body: args are (model, domain, is_bool, name, solver,
// enable_scale, scale_factor, is_var_change), `shared` as for set_fields.
void init_var(py::handle owner, py::handle self, PyObject *const *args, py::handle shared = py::handle()) {
    py::handle model = args[0], domain = args[1], is_bool = args[2], name = args[3];
    set_fields(self, {args[4], domain.ptr(), is_bool.ptr(), name.ptr(), args[5], args[6], model.ptr()}, shared);

    if (tk::truth(args[7])) {
        base_call(owner, self, QUOR_STR("__init__"), {model});
        PyObject *named_argv[] = {self.ptr(), name.ptr()};
        py::object named = tk::steal(PyObject_VectorcallMethod(QUOR_STR("with_name").ptr(), named_argv,
                                                               2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        PyObject *domain_argv[] = {named.ptr(), domain.ptr()};
        tk::steal(PyObject_VectorcallMethod(QUOR_STR("with_domain").ptr(), domain_argv, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                            nullptr));
        return;
    }
    try {
        base_call(owner, self, QUOR_STR("__init__"), {model, domain, is_bool, name});
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        base_call(owner, self, QUOR_STR("__init__"), {model, domain, name});
    }
}

py::object var_init(tk::Args &a) {
    PyObject *args[8];
    for (size_t i = 0; i < 8; ++i) args[i] = a[i + 1].ptr();
    init_var(a.owner(), a[0], args);
    return py::none();
}

// A CpVar of another model on the other side: CP-SAT reads a variable by its
// index alone, and would take it as this model's of that index wherever the
// expression goes.
void refuse_other_model(py::handle self, py::handle other, const char *operation) {
    PyObject *theirs = cp_var_solver(other.ptr());
    if (!theirs || theirs == cp_var_solver(self.ptr())) return;
    auto name = [](py::handle v) { return py::cast<std::string>(tk::repr(tk::get_attr(v, QUOR_STR("VarName")))); };
    tk::raise(PyExc_ValueError, std::string(operation) + ": variable " + name(other) + " belongs to another CpModel than " +
                                    name(self));
}

// The operand of OR-tools' operator, read at the door: CP-SAT reads a number
// that is neither an int nor a float as an int first, cutting its fraction
// (x * np.float32(0.5) was x * 0, x * np.array(2.5) x * 2): such a number goes
// as the int or float it stands for (held in `kept`). A NaN is refused, and a
// coefficient beyond a double.
py::handle sat_operand(py::handle other, py::object &kept, const char *operation, const char *what, bool coefficient) {
    PyObject *p = other.ptr();
    int overflow = 0;
    if (PyLong_CheckExact(p) && (PyLong_AsLongLongAndOverflow(p, &overflow), !overflow)) return other;
    if (PyFloat_CheckExact(p) && !std::isnan(PyFloat_AS_DOUBLE(p))) return other;
    backend::Num n;
    if (cpsolver::is_cp_sat_object(p) || !backend::read_num(other, n, operation, what)) return other;
    if (coefficient) backend::num_coefficient(n, operation, what);
    kept = backend::num_int_or_float(n);
    return kept;
}

// Whether the other operand of CpVar v's operator brings only v's model's
// variables: a number, a CpVar of that model, or the expression noted for it.
// The expression noted for another model is refused: CP-SAT would merge its
// variables with v's model's of the same index.
bool own_operand(py::handle v, py::handle other, const char *operation) {
    PyObject *p = other.ptr();
    if (PyLong_Check(p) || PyFloat_Check(p)) return true;
    PyObject *owner = cp_var_solver(v.ptr());
    if (!owner) return false;
    if (PyObject *theirs = cp_var_solver(p)) return theirs == owner;
    Noted noted = take_own_expression(p, owner);
    if (noted == Noted::Other) {
        py::object var = PyObject_HasAttr(p, QUOR_STR("expression").ptr()) ? tk::get_attr(other, QUOR_STR("expression"))
                                                                           : py::none();
        std::string name = cp_var_solver(var.ptr()) ? py::cast<std::string>(tk::repr(tk::get_attr(var, QUOR_STR("VarName"))))
                                                    : "an expression's variable";
        tk::raise(PyExc_ValueError, std::string(operation) + ": " + (cp_var_solver(var.ptr()) ? "variable " : "") +
                                        name + " belongs to another CpModel than " +
                                        py::cast<std::string>(tk::repr(tk::get_attr(v, QUOR_STR("VarName")))));
    }
    return noted == Noted::Own;
}

// CP-SAT's expression for v's operator, noted as v's model's when the other
// operand brings no other variables.
py::object noted(py::handle v, py::handle other, py::object expr, const char *operation) {
    // with one CpModel alive, no variable of another can meet this one (and
    // the notes left from when others were alive go)
    if (!cpsolver::others_alive()) {
        forget_own_expression();
        return expr;
    }
    if (expr.ptr() != Py_NotImplemented && own_operand(v, other, operation))
        note_own_expression(expr, cp_var_solver(v.ptr()));
    return expr;
}

py::object var_op(tk::Args &a, py::handle name, const char *sign, bool reflected) {
    const char *operation = sign[0] == '*' ? "CpVar *" : sign[0] == '+' ? "CpVar +" : "CpVar -";
    const char *what = sign[0] == '*' ? "the coefficient" : "the constant";
    refuse_other_model(a[0], a[1], operation);
    if (!scaled(a[0])) {
        // Python asks a subclass's reflected operator first (0 * x is CP-SAT's
        // LinearExpr): the left operand's own operator then builds the sum.
        PyObject *other = a[1].ptr();
        if (reflected && !PyLong_Check(other) && !PyFloat_Check(other) && Py_TYPE(other) != Py_TYPE(a[0].ptr()) &&
            PyType_IsSubtype(Py_TYPE(a[0].ptr()), Py_TYPE(other)))
            return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        py::object kept;
        return noted(a[0], a[1], base_call(a, a[0], name, {sat_operand(a[1], kept, operation, what, sign[0] == '*')}), operation);
    }
    return reflected ? affine_new(a, a[1], sign, a[0]) : affine_new(a, a[0], sign, a[1]);
}

// Notes CP-SAT's row for a variable against another (sides 0) or the int `side` when
// it lies well inside INFINITY: the row then reads as written (cpsolver::take_plain_row).
void note_plain_row(py::handle row, py::handle side);

// OR-tools' comparison against a side read at the door: an int within CP-SAT's
// ints goes as it is; a side beyond them, or infinite, is judged by the
// INFINITY rules (the row holds always or never); a side that is not whole is
// refused as CP-SAT refuses 2.5. Scaled: (1 * self) compared with other.
py::object var_compare(tk::Args &a, py::handle name, int how) {
    const char *operation = "CpVar comparison";
    refuse_other_model(a[0], a[1], operation);
    if (!scaled(a[0])) {
        py::object kept;
        py::handle side = a[1];
        PyObject *p = side.ptr();
        int overflow = 0;
        backend::Num n;
        if (!(PyLong_CheckExact(p) && (PyLong_AsLongLongAndOverflow(p, &overflow), !overflow)) &&
            !cpsolver::is_cp_sat_object(p) && backend::read_num(side, n, operation, "the row side")) {
            constexpr double top = 0x1.fffffffffffffp62;  // the double next below 2**63
            if (backend::num_cmp(n, top) > 0 || backend::num_cmp(n, -top) < 0) {
                const double sense = how == Py_LE || how == Py_LT ? 1.0 : how == Py_EQ ? 0.0 : -1.0;
                return constant_row(a, how == Py_NE || backend::judge_side(n, backend::num_whole(0.0), sense, operation).open);
            }
            side = kept = backend::num_int_or_float(n);
            if (PyFloat_Check(kept.ptr()))
                tk::raise(PyExc_TypeError, std::string(operation) + ": the row side " + py::cast<std::string>(tk::str(a[1])) +
                                               " is not a whole number");
        }
        py::object row = noted(a[0], side, base_call(a, a[0], name, {side}), operation);
        if (how != Py_NE && (PyLong_CheckExact(side.ptr()) || cp_var_solver(side.ptr()))) note_plain_row(row, side);
        return row;
    }
    return tk::op::cmp(tk::op::mul(py::int_(1), a[0]), a[1], how);
}

py::object var_domain_bound(tk::Args &a, py::handle upper, py::handle lower) {
    py::object domain = tk::get_attr(a[0], QUOR_STR("_domain"));
    static PyObject *sat = tk::get_attr(tk::import("ortools.util.python.sorted_interval_list"), QUOR_STR("Domain")).release().ptr();
    try {  // CP-SAT's own Domain has the lower-case names alone
        if (reinterpret_cast<PyObject *>(Py_TYPE(domain.ptr())) != sat) return tk::get_attr(domain, upper)();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return tk::get_attr(domain, lower)();
}

// CpVar's own __init__, once the class is made.
PyObject *cp_var_init = nullptr;

}  // namespace

py::object new_cp_var(py::handle cls, PyObject *const *args, size_t n, py::handle shared) {
    if (cls.ptr() == cp_var_class && n == 8) {
        auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
        if (_PyType_Lookup(type, QUOR_STR("__init__").ptr()) == cp_var_init) {
            static PyObject *no_args = PyTuple_New(0);
            py::object self = tk::steal(type->tp_new(type, no_args, nullptr));
            init_var(cls, self, args, shared);
            return self;
        }
    }
    return tk::steal(PyObject_Vectorcall(cls.ptr(), args, n, nullptr));
}

void define_cp_var(tk::Module &m) {
    auto c = m.cls("CpVar", py::make_tuple(m.get("IntVar"), m.get("IVar")));
    c.attr("__slots__", py::make_tuple(py::handle(field_name(kSolver)), py::handle(field_name(kName)), QUOR_STR("_CpVar__shared"),
                                       QUOR_STR("__dict__")));
    py::object init = c.def({"__init__",
                             "(self, model, domain, is_bool: bool, name, solver, enable_scale: bool, "
                             "scale_factor: float | None, is_var_change: bool)",
                             var_init});
    c.def({"__add__", "(self, expr) -> Any", [](tk::Args &a) { return var_op(a, QUOR_STR("__add__"), "+", false); }});
    c.def({"__radd__", "(self, cst) -> Any", [](tk::Args &a) { return var_op(a, QUOR_STR("__radd__"), "+", true); }});
    c.def({"__sub__", "(self, expr) -> Any", [](tk::Args &a) { return var_op(a, QUOR_STR("__sub__"), "-", false); }});
    c.def({"__rsub__", "(self, cst) -> Any", [](tk::Args &a) { return var_op(a, QUOR_STR("__rsub__"), "-", true); }});
    c.def({"__mul__", "(self, other) -> Any", [](tk::Args &a) { return var_op(a, QUOR_STR("__mul__"), "*", false); }});
    c.def({"__rmul__", "(self, other) -> Any", [](tk::Args &a) { return var_op(a, QUOR_STR("__rmul__"), "*", true); }});
    c.def({"__truediv__", "(self, other) -> Any", affine_truediv});
    c.def({"__ge__", "(self, other) -> Any", [](tk::Args &a) { return var_compare(a, QUOR_STR("__ge__"), Py_GE); }});
    c.def({"__le__", "(self, other) -> Any", [](tk::Args &a) { return var_compare(a, QUOR_STR("__le__"), Py_LE); }});
    c.def({"__eq__", "(self, other: object) -> bool",
           [](tk::Args &a) { return var_compare(a, QUOR_STR("__eq__"), Py_EQ); }});
    c.def({"__gt__", "(self, other) -> Any", [](tk::Args &a) { return var_compare(a, QUOR_STR("__gt__"), Py_GT); }});
    c.def({"__lt__", "(self, other) -> Any", [](tk::Args &a) { return var_compare(a, QUOR_STR("__lt__"), Py_LT); }});
    c.def({"__ne__", "(self, other: object) -> bool",
           [](tk::Args &a) { return var_compare(a, QUOR_STR("__ne__"), Py_NE); }});
    c.def({"__neg__", "(self) -> Any", [](tk::Args &a) -> py::object {
               // -x, as x * -1, of x's model alone
               if (!scaled(a[0])) return noted(a[0], py::int_(-1), base_call(a, a[0], QUOR_STR("__neg__"), {}), "CpVar -");
               return affine_new(a, py::int_(-1), "*", a[0]);
           }});
    c.def({"__invert__", "(self)", [](tk::Args &a) { return tk::get_attr(a[0], QUOR_STR("Not"))(); }});
    // a deep copy is the same CP-SAT variable of the same model and back end, with fields of its own
    c.def({"__deepcopy__", "(self, memo)", [](tk::Args &a) -> py::object {
               auto *type = Py_TYPE(a[0].ptr());
               py::object copy = tk::steal(type->tp_new(type, py::tuple().ptr(), nullptr));
               std::array<py::object, kFields> held;
               std::array<PyObject *, kFields> values{};
               for (size_t i = 0; i < kFields; ++i) values[i] = (held[i] = tk::get_attr(a[0], field_name(i))).ptr();
               base_call(a, copy, QUOR_STR("__init__"), {held[6], tk::get_attr(a[0], QUOR_STR("index"))});
               set_fields(copy, values);
               return copy;
           }});
    c.property({"X", "(self)", [](tk::Args &a) -> py::object {
                    py::handle self = a[0];
                    py::object solver = tk::get_attr(self, QUOR_STR("_solver"));
                    py::object value = tk::get_attr(solver, QUOR_STR("valueExpression"))(self);
                    if (tk::is_own(solver, QUOR_STR("valueExpression"), cp_value_expression)) return value;
                    if (has_factor(self)) return tk::op::truediv(value, tk::get_attr(self, QUOR_STR("_scale_factor")));
                    return value;
                }});
    c.property({"VarName", "(self)", [](tk::Args &a) { return tk::get_attr(a[0], QUOR_STR("Name"))(); }});
    c.property({"LB", "(self)", [](tk::Args &a) { return var_domain_bound(a, QUOR_STR("Min"), QUOR_STR("min")); }});
    c.property({"UB", "(self)", [](tk::Args &a) { return var_domain_bound(a, QUOR_STR("Max"), QUOR_STR("max")); }});
    py::object cls = c.build();
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    auto offset = [&](py::handle name) {
        PyObject *d = _PyType_Lookup(type, name.ptr());
        if (!d || Py_TYPE(d) != &PyMemberDescr_Type) tk::raise(PyExc_RuntimeError, "CpVar has no field slots");
        return reinterpret_cast<PyMemberDescrObject *>(d)->d_member->offset;
    };
    solver_offset = offset(field_name(kSolver));
    name_offset = offset(field_name(kName));
    // the shared tuple is reached from here alone
    shared_offset = offset(QUOR_STR("_CpVar__shared"));
    tk::check(PyObject_DelAttr(cls.ptr(), QUOR_STR("_CpVar__shared").ptr()));
    for (PyGetSetDef &def : shared_fields) {
        const auto i = reinterpret_cast<size_t>(def.closure);
        py::object d = tk::steal(PyDescr_NewGetSet(type, &def));
        tk::check(PyObject_SetAttr(cls.ptr(), field_name(i), d.ptr()));
        Py_XSETREF(shared_descriptors[i], d.release().ptr());
    }
    // the class lists its seven fields
    py::list names;
    for (size_t i = 0; i < kFields; ++i) names.append(field_name(i));
    names.append(QUOR_STR("__dict__"));
    tk::check(PyObject_SetAttr(cls.ptr(), QUOR_STR("__slots__").ptr(), py::tuple(names).ptr()));
    fields_version = 0;
    // The class, and so its __init__, live as long as the interpreter.
    Py_XSETREF(cp_var_class, cls.inc_ref().ptr());
    Py_XSETREF(cp_var_init, init.inc_ref().ptr());
    if (!plain_slots(reinterpret_cast<PyTypeObject *>(cls.ptr()))) tk::raise(PyExc_RuntimeError, "CpVar has no field slots");
}

PyObject *cp_value_expression = nullptr;

PyObject *cp_var_solver(PyObject *v) {
    if (!cp_var_class || !PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject *>(cp_var_class))) return nullptr;
    // the slot sits at the same place in instances of subclasses
    return slot_at(v, solver_offset);
}

bool cp_var_is_bool(PyObject *v) {
    PyObject *t = slot_at(v, shared_offset);
    return t && PyTuple_GET_ITEM(t, kPacked[kIsBool]) == Py_True;
}

py::object cp_var_fields(py::handle domain, py::handle is_bool, py::handle enable_scale, py::handle scale_factor,
                         py::handle model) {
    return pack(domain.ptr(), is_bool.ptr(), enable_scale.ptr(), scale_factor.ptr(), model.ptr());
}

bool cp_var_fields_are(py::handle fields, py::handle is_bool, py::handle enable_scale, py::handle scale_factor,
                       py::handle model) {
    PyObject *t = fields.ptr();
    return PyTuple_CheckExact(t) && PyTuple_GET_SIZE(t) == kShared && PyTuple_GET_ITEM(t, 1) == is_bool.ptr() &&
           PyTuple_GET_ITEM(t, 2) == enable_scale.ptr() && PyTuple_GET_ITEM(t, 3) == scale_factor.ptr() &&
           PyTuple_GET_ITEM(t, 4) == model.ptr();
}

py::handle cp_var_fields_domain(py::handle fields) { return PyTuple_GET_ITEM(fields.ptr(), 0); }

namespace {

// The expressions noted (held) with their models' back ends (borrowed). At
// most kMaxNotes: an expression built but never handed to a model stays
// until the table is full, and is then forgotten with the rest.
std::unordered_map<PyObject *, PyObject *> &notes() {
    static auto *table = new std::unordered_map<PyObject *, PyObject *>();
    return *table;
}
constexpr size_t kMaxNotes = 4096;

// CP-SAT's expressions that no operation changes in place (a sum does: +=).
bool unchangeable(PyObject *expr) {
    static const std::array<PyTypeObject *, 3> types = [] {
        py::object h = tk::import("ortools.sat.python.cp_model_helper");
        auto type = [&](const char *name) {
            py::object t = tk::get_attr(h, tk::unicode(name));
            return PyType_Check(t.ptr()) ? reinterpret_cast<PyTypeObject *>(t.release().ptr()) : nullptr;
        };
        return std::array<PyTypeObject *, 3>{type("BoundedLinearExpression"), type("IntAffine"), type("FloatAffine")};
    }();
    PyTypeObject *t = Py_TYPE(expr);
    return t == types[0] || t == types[1] || t == types[2];
}

}  // namespace

void note_own_expression(py::handle expr, PyObject *owner) {
    if (!unchangeable(expr.ptr())) return;
    auto &table = notes();
    if (table.size() >= kMaxNotes) forget_own_expression();
    auto [at, added] = table.try_emplace(expr.ptr(), owner);
    if (added) Py_INCREF(expr.ptr());
    else at->second = owner;
}

Noted take_own_expression(PyObject *expr, PyObject *owner) {
    auto &table = notes();
    if (table.empty()) return Noted::No;
    auto at = table.find(expr);
    if (at == table.end()) return Noted::No;
    Noted noted = at->second == owner ? Noted::Own : Noted::Other;
    table.erase(at);
    Py_DECREF(expr);
    return noted;
}

// CP-SAT's rows noted as plain (held), at most kMaxNotes: a row built but
// never handed to a model stays until the table is full, and is then
// forgotten with the rest.
std::unordered_map<PyObject *, char> &plain_rows() {
    static auto *table = new std::unordered_map<PyObject *, char>();
    return *table;
}

void forget_plain_rows() {
    auto &table = plain_rows();
    std::unordered_map<PyObject *, char> old;
    old.swap(table);  // a release below may note or take
    for (auto &entry : old) Py_DECREF(entry.first);
}

namespace {

py::handle bounded_type() {
    static py::handle type =
        tk::get_attr(tk::import("ortools.sat.python.cp_model_helper"), QUOR_STR("BoundedLinearExpression")).release();
    return type;
}

void note_plain_row(py::handle row, py::handle side) {
    if (reinterpret_cast<PyObject *>(Py_TYPE(row.ptr())) != bounded_type().ptr()) return;
    int overflow = 0;
    const long long v = cp_var_solver(side.ptr()) ? 0 : PyLong_AsLongLongAndOverflow(side.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow || v <= -backend::INFINITY_BOUND || v >= backend::INFINITY_BOUND) return;
    auto &table = plain_rows();
    if (table.size() >= kMaxNotes) forget_plain_rows();
    if (table.try_emplace(row.ptr(), 0).second) Py_INCREF(row.ptr());
}

}  // namespace

void forget_own_expression() {
    auto &table = notes();
    if (table.empty()) return;
    std::unordered_map<PyObject *, PyObject *> old;
    old.swap(table);  // a release below may note or take
    for (auto &entry : old) Py_DECREF(entry.first);
}

}  // namespace quor::variable

namespace quor::cpsolver {

bool take_plain_row(PyObject *row) {
    auto &table = variable::plain_rows();
    if (table.empty()) return false;
    auto at = table.find(row);
    if (at == table.end()) return false;
    table.erase(at);
    Py_DECREF(row);
    return true;
}

}  // namespace quor::cpsolver
