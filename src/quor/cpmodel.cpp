// quor.cpmodel: CpModel, the constraint-programming model users build. It
// owns one back end, chosen by solver identifier, and forwards every
// operation to it by name; variables get their bounds scaled here.
#include "backend_common.h"
#include "cplexcpsolver.h"
#include "cpsolver.h"
#include "interface_.h"
#include "utilx.h"

#include <algorithm>
#include <string>
#include <vector>

namespace quor {
namespace {

namespace op = tk::op;

PyTypeObject *cp_model_type = nullptr;

py::object backend(py::handle self) { return tk::own_field(self, cp_model_type, QUOR_STR("_model")); }

// Refused before the facade's own bookkeeping while its back end solves.
void idle_only(py::handle self, const char *operation) {
    // The common case, with no solve under way anywhere, costs one emptiness test. Otherwise the
    // slow path is handed the back end rather than the facade, because a solve runs on the back
    // end.
    if (QUOR_UNLIKELY(!backend::solving.empty())) backend::refuse_while_solving_slow(backend(self), operation);
}

// self._model.<name>(positional..., **{kwnames: values}), kwnames naming the last values.
py::object forward(py::handle self, py::handle name, std::initializer_list<py::handle> args, py::handle kwnames = {}) {
    // Positional values go first. When kwnames is given, it names the trailing values by keyword.
    // For example, {a1, a2, a3} with ("name") passes a1 and a2 positionally and a3 as name=a3.
    return tk::call_method(backend(self), name, args, {}, kwnames);
}

// ---- construction ---------------------------------------------------------------

// from <module> import <name>, at call time.
py::object import_name(tk::Args &a, const char *module, const char *name) {
    // Level 0 makes this an absolute import. The module's globals are passed in, and the fromlist
    // holds the single requested name.
    py::list fromlist;
    fromlist.append(name);
    py::object mod = tk::steal(PyImport_ImportModuleLevel(module, a.globals().ptr(), nullptr, fromlist.ptr(), 0));
    PyObject *v = PyObject_GetAttrString(mod.ptr(), name);
    if (!v) {
        // Only a missing attribute is reworded. Any other failure while reading it propagates
        // unchanged.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        // The message follows Python's own from-import wording. The caller at the CPLEX branch
        // catches ImportError, so a module without the class is treated like a module that is not
        // installed.
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
        throw py::error_already_set();
    }
    return tk::steal(v);
}

// CplexCpSolver.addVar as the class gave it when first imported.
PyObject *cplex_add_var = nullptr;

// (self, solver_id, name, enable_scale). The id is compared with ==, and 'CP' is tested first.
// 'CPLEX_CP' is only tested when the id is not 'CP'.
py::object init(tk::Args &a) {
    py::handle self = a[0], solver_id = a[1], name = a[2], enable_scale = a[3];
    const bool cp = op::test(solver_id, QUOR_STR("CP"), Py_EQ);
    const bool cplex_cp = !cp && op::test(solver_id, QUOR_STR("CPLEX_CP"), Py_EQ);
    // A facade without a back end could do nothing.
    if (!cp && !cplex_cp)
        tk::raise(PyExc_ValueError, "unknown solver_id " + py::cast<std::string>(tk::repr(solver_id)) +
                                        ": CpModel takes 'CP' or 'CPLEX_CP'");
    // Nothing is set on self before the solver id is validated. An unknown id therefore raises
    // before the parent's __init__ runs.
    tk::super_attr(a.owner(), self, QUOR_STR("__init__"))(solver_id);
    tk::set_attr(self, QUOR_STR("solver_id"), solver_id);
    tk::set_attr(self, QUOR_STR("_enable_scale"), enable_scale);
    // The global factor starts out as None. calc reads it as its fallback factor for non-binary
    // variables when no factor of their own is given.
    tk::set_attr(self, QUOR_STR("_global_scale_factor"), py::none());
    if (cp) {
        // The CP back end is given the scale switch and a global factor of None. The CPLEX back
        // end below is given only the name.
        py::object cls = import_name(a, "quor.cpsolver", "CpModelSolver");
        tk::set_attr(self, QUOR_STR("_model"),
                     cls(py::arg("name") = name, py::arg("enable_scale") = enable_scale,
                         py::arg("global_scale_factor") = py::none()));
        return py::none();
    }
    backend::check_name("CpModel", name, true);  // docplex writes it at the solve
    py::object cls;
    try {
        cls = import_name(a, "quor.cplexcpsolver", "CplexCpSolver");
    } catch (py::error_already_set &e) {
        // Only ImportError is rewrapped. The replacement keeps the original error as its context,
        // and every other error from the import propagates unchanged.
        if (!e.matches(PyExc_ImportError)) throw;
        tk::raise_in_context(PyExc_ImportError,
                             py::make_tuple(tk::unicode("Docplex not detected, please install docplex and rerun the program.")),
                             e.value());
    }
    // The class's addVar is captured once, at the first CPLEX_CP construction. It is looked up
    // along the MRO without binding, and kept only if it is a plain function. The added reference
    // keeps it alive. add_to_backend compares it by identity, so an overriding addVar takes the
    // generic call instead.
    if (!cplex_add_var) {
        if (PyObject *f = _PyType_Lookup(reinterpret_cast<PyTypeObject *>(cls.ptr()), QUOR_STR("addVar").ptr());
            f && tk::is_function(f))
            cplex_add_var = py::handle(f).inc_ref().ptr();
    }
    tk::set_attr(self, QUOR_STR("_model"), cls(py::arg("name") = name));
    return py::none();
}

// ---- variables and bound scaling -------------------------------------------------------

bool equals(py::handle x, py::handle y) { return op::test(x, y, Py_EQ); }

// A single function-static VtypeMembers serves every call. It is filled from the module's Vtype
// global through of().
const cpsolver::VtypeMembers &vtypes(tk::Args &a) {
    static cpsolver::VtypeMembers members;
    return members.of(a.global(QUOR_STR("Vtype")));
}

// Identity is checked first, then ==. A value that merely compares equal to a member still counts
// as that member.
bool is_member(py::handle vtype, py::handle member) { return vtype.is(member) || equals(vtype, member); }

// CONTINUOUS is made INTEGER.
py::object integral_vtype(const cpsolver::VtypeMembers &vt, py::handle vtype) {
    // Any vtype that is neither INTEGER, BINARY nor CONTINUOUS, by identity or ==, is refused
    // before anything else happens.
    if (!is_member(vtype, vt.integer) && !is_member(vtype, vt.binary) && !is_member(vtype, vt.continuous))
        backend::refuse_vtype(vtype);
    // A value equal to CONTINUOUS becomes INTEGER, because CP variables are integral. A value
    // identical to INTEGER or BINARY is kept as is, even if it also compares equal to CONTINUOUS.
    if (!vtype.is(vt.integer) && !vtype.is(vt.binary) && equals(vtype, vt.continuous)) return vt.integer;
    return tk::borrow(vtype.ptr());
}

// The messages are raised as a plain Exception, not one of its subclasses.
[[noreturn]] void fail(const char *message) { tk::raise(PyExc_Exception, message); }

// A bound as read at the door, numpy's numbers as the int or float they hold:
// one beyond CP-SAT's domains (2**62 - 1) on the open side (`open` -1 for lb,
// 1 for ub), an infinity included, is an open bound, +-INFINITY as for a bound
// of None; on the other side it leaves no value CP-SAT holds, and is refused naming `op`.
py::object bound_of(tk::Args &a, py::handle v, const char *what, double open, const char *op = "addVar") {
    // The fast path covers exact ints strictly inside (-2**62, 2**62), which are returned
    // untouched. For example, 5 comes back as 5, while 2**62 falls through to the checks below.
    if (PyLong_CheckExact(v.ptr())) {  // the everyday bound: an int well inside
        int overflow = 0;
        const long long i = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (!overflow && i > -(1LL << 62) && i < (1LL << 62)) return tk::borrow(v.ptr());
    }
    backend::Num n;
    // A None bound stays None. calc later makes a missing lb 0, and get_update_lub handles the
    // rest.
    if (v.is_none()) return tk::borrow(v.ptr());
    if (!backend::read_num(v, n, op, what))
        tk::raise(PyExc_TypeError, std::string(op) + ": " + what + " must be a number or None, got " +
                                       py::cast<std::string>(tk::repr(v)));
    // A bound past the limit on its closed side leaves no value CP-SAT can hold, and is refused.
    // For example, ub=-2**62 or lb=2**62 raises ValueError.
    if (open > 0 ? backend::num_cmp(n, -0x1p62) <= 0 : backend::num_cmp(n, 0x1p62) >= 0)
        tk::raise(PyExc_ValueError, std::string(op) + ": " + what + " " + py::cast<std::string>(tk::repr(v)) +
                                        " lies beyond CP-SAT's domains, +-(2**62 - 1)");
    // Past the limit on its open side, a bound means no bound. For example, ub=2**62 or
    // ub=float('inf') becomes INFINITY, and lb=-1e300 becomes -INFINITY.
    if (open > 0 ? backend::num_cmp(n, 0x1p62) >= 0 : backend::num_cmp(n, -0x1p62) <= 0)
        return open > 0 ? a.global(QUOR_STR("INFINITY")) : op::neg(a.global(QUOR_STR("INFINITY")));
    // Anything else, such as a numpy integer or a float within range, is converted by
    // backend::number into a Python int or float.
    return PyLong_CheckExact(v.ptr()) ? tk::borrow(v.ptr()) : backend::number(v, op, what);
}

// The bounds after scaling, together with the factor that was applied. The factor is falsy when no
// scaling took place.
struct Scaled {
    py::object lb, ub, factor;
};

// A bound times the factor, each read as written (a float by its decimal text, as rows read numbers; the product's
// float noise left out by Fraction.limit_denominator), rounded inward by `how`. A bound other than quor's INFINITY
// (no bound) that leaves CP-SAT's domains (2**62 and more in size) once scaled is refused, naming `given`.
py::object scaled_bound(tk::Args &a, py::handle x, py::handle factor, py::handle given, const char *what, const char *how) {
    py::object fraction = a.global(QUOR_STR("Fraction"));
    // Each float goes through Fraction(str(v)), so it is read by its decimal text. For example,
    // 0.1 is taken as 1/10 rather than the nearest binary value.
    auto written = [&](py::handle v) { return PyFloat_Check(v.ptr()) ? fraction(tk::str(v)) : tk::borrow(v.ptr()); };
    py::object q = op::mul(written(x), written(factor));
    // A non-int product is tidied with limit_denominator and then rounded by math.ceil or
    // math.floor, as `how` names. For example, ub 2.55 with factor 10 gives Fraction(51, 2), which
    // floors to 25. lb 0.15 with factor 10 gives 3/2, which ceils to 2.
    if (!PyLong_Check(q.ptr()))
        q = tk::get_attr(a.global(QUOR_STR("math")), tk::unicode(how))(tk::get_attr(fraction(q), QUOR_STR("limit_denominator"))());
    auto size = [](py::handle v) { return tk::steal(PyNumber_Absolute(v.ptr())); };
    // The limit applies to the scaled size. For example, ub 2**61 with factor 2 reaches 2**62 and
    // is refused, unless the unscaled bound's size equals INFINITY.
    if (op::test(size(q), py::int_(1LL << 62), Py_GE) && !equals(size(x), a.global(QUOR_STR("INFINITY"))))
        tk::raise(PyExc_ValueError, std::string("addVar: ") + what + " " + py::cast<std::string>(tk::repr(given)) +
                                        " times the scale factor " + py::cast<std::string>(tk::repr(factor)) +
                                        " leaves CP-SAT's domains (below 2**62 in size)");
    return q;
}

// A true factor is a finite number of at least 1; a false one is none. The model's global factor, read alike,
// stands for a missing one but on a binary.
Scaled calc(tk::Args &a, const cpsolver::VtypeMembers &vt, py::handle self, py::handle lb0, py::handle ub0,
            py::handle factor0, py::handle vtype, const char *op = "addVar") {
    // Both bounds are read, and checked against CP-SAT's range, before any factor is looked at. A
    // bad bound is therefore refused even on an unscaled variable.
    py::object lb = bound_of(a, lb0, "lb", -1.0, op), ub = bound_of(a, ub0, "ub", 1.0, op);
    const tk::Fields fields(self);
    const py::object &binary = vt.binary;
    // `own` is true for the caller's scale_factor and false for the model's global one. Values
    // other than None or an exact int are read as numbers. For example, numpy.float64(10.0)
    // becomes 10.0.
    auto read = [&](py::handle given, bool own) {
        backend::Num f;
        const bool read = !given.is_none() && !PyLong_CheckExact(given.ptr()) && backend::read_num(given, f, "addVar", "scale_factor");
        py::object factor = read ? backend::num_int_or_float(f) : tk::borrow(given.ptr());
        // A falsy factor (None, 0 or 0.0) means no scaling and is returned as is. So 0 never meets
        // the at-least-1 check.
        if (!tk::truth(factor)) return factor;
        // the switch matters only for a factor
        if (own && !tk::truth(fields.get(QUOR_STR("_enable_scale")))) fail("请先设置允许缩放");
        // A number that reads as infinite raises ValueError. A value that is neither a number nor
        // an exact int raises TypeError.
        if (read ? backend::num_is_inf(f) : !PyLong_CheckExact(given.ptr()))
            tk::raise(read ? PyExc_ValueError : PyExc_TypeError, "addVar: scale_factor must be a finite number or None, got " +
                                                                     py::cast<std::string>(tk::repr(given)));
        // A factor below 1 is refused, for example 0.5 or -2. Exact ints and read numbers are both
        // compared against int 1.
        if (op::test(factor, py::int_(1), Py_LT)) fail("缩放比例应大于等于1");
        // Only a binary's own factor is refused. A global factor is never applied to a binary,
        // because the fallback below skips binaries.
        if (own && is_member(vtype, binary)) fail("禁止设置0-1变量的缩放比例");
        return factor;
    };
    py::object factor = read(factor0, true);
    // The global factor stands in only when the variable has no factor of its own and is not
    // binary. It goes through the same checks, except for the scale switch.
    if (!tk::truth(factor) && !is_member(vtype, binary)) {
        py::object global = read(fields.get(QUOR_STR("_global_scale_factor")), false);
        if (tk::truth(global)) factor = global;
    }
    if (tk::truth(factor)) {
        // The lower bound is scaled up with ceil, and the upper bound down with floor, so both
        // round inward. For example, lb None, ub 3.3 and factor 10 give lb 0 and ub 33. A falsy
        // ub, None or 0, is left unscaled.
        if (lb.is_none()) lb = py::int_(0);  // a missing lower bound means 0, scaled or not
        lb = scaled_bound(a, lb, factor, lb0, "lb", "ceil");
        if (tk::truth(ub)) ub = scaled_bound(a, ub, factor, ub0, "ub", "floor");
    }
    return {lb, ub, factor};
}

// (self, lb, ub, scale_factor, vtype)
py::object calc_lb_ub_scale(tk::Args &a) {
    // This is the facade's _calc_lb_ub_scale. It returns (lb, ub, factor) as a tuple, so a
    // subclass override can call it and keep the same shape.
    Scaled s = calc(a, vtypes(a), a[0], a[1], a[2], a[3], a[4]);
    return py::make_tuple(s.lb, s.ub, s.factor);
}

// Both are set by declare and given a reference of their own there. They are compared by identity
// to tell the facade's own methods from a subclass's overrides.
PyObject *facade_calc = nullptr;     // CpModel._calc_lb_ub_scale
PyObject *facade_add_var = nullptr;  // CpModel.addVar

using tk::class_attr;
using tk::is_own;

// self._calc_lb_ub_scale(lb, ub, scale_factor, vtype)
Scaled scale_bounds(tk::Args &a, const cpsolver::VtypeMembers &vt, py::handle self, py::handle lb, py::handle ub,
                    py::handle factor, py::handle vtype, const char *op = "addVar") {
    // When self still uses the facade's own _calc_lb_ub_scale, calc runs directly, without a
    // Python call. Otherwise the override is called with four positional arguments and must return
    // three values. `op` only reaches the direct path.
    if (is_own(self, QUOR_STR("_calc_lb_ub_scale"), facade_calc)) return calc(a, vt, self, lb, ub, factor, vtype, op);
    py::object bound = tk::get_attr(self, QUOR_STR("_calc_lb_ub_scale"));
    PyObject *argv[] = {lb.ptr(), ub.ptr(), factor.ptr(), vtype.ptr()};
    auto t = tk::unpack(tk::steal(PyObject_Vectorcall(bound.ptr(), argv, 4, nullptr)), 3);
    return {t[0], t[1], t[2]};
}

// Python's int(o): floats are truncated, and ints pass through.
py::object to_int(py::handle o) { return tk::steal(PyNumber_Long(o.ptr())); }

// get_update_lub(lb, ub, vtype), as ints.
std::pair<py::object, py::object> int_bounds(tk::Args &a, py::handle lb0, py::handle ub0, py::handle vtype,
                                             const char *op = "addVar") {
    // The bounds are first read as bound_of reads them, so a too-large value becomes ±INFINITY or
    // is refused before get_update_lub sees it.
    py::object lb = bound_of(a, lb0, "lb", -1.0, op), ub = bound_of(a, ub0, "ub", 1.0, op);
    py::object f = a.global(QUOR_STR("get_update_lub"));
    // When the module's get_update_lub is still utilx's own function, the C++ version runs. A
    // replaced function is called through Python with (lb, ub, vtype). Either way, both results go
    // through int().
    if (f.ptr() == utilx::update_lub_function) {
        auto [l, u] = utilx::update_lub(lb, ub, vtype);
        return {to_int(l), to_int(u)};
    }
    PyObject *argv[] = {lb.ptr(), ub.ptr(), vtype.ptr()};
    auto bounds = tk::unpack(tk::steal(PyObject_Vectorcall(f.ptr(), argv, 3, nullptr)), 2);
    return {to_int(bounds[0]), to_int(bounds[1])};
}

// The back end's addVar with bounds already normalised, as quor's own call: the name and factor were read here.
py::object add_to_backend(py::handle self, py::handle ilb, py::handle iub, py::handle vtype, py::handle name,
                          py::handle factor) {
    py::object target = backend(self);
    PyObject *own = class_attr(target, QUOR_STR("addVar"));
    // cpsolver's own addVar body is run directly when it is the back end's class attribute. There
    // a None name becomes "", as it does through the method.
    if (own && own == cpsolver::add_var_function)  // a name of None is no name, as through the method
        return cpsolver::add_var_body(cpsolver::module_globals, target, ilb, iub, vtype, name.is_none() ? QUOR_STR("") : name, factor);
    // The own-call marker covers the two remaining paths and lives until this function returns.
    backend::OwnCall read(target, "addVar");
    if (own && own == cplex_add_var) {
        // Its parameters in order: positional binding is the same.
        PyObject *argv[] = {target.ptr(), ilb.ptr(), iub.ptr(), vtype.ptr(), name.ptr(), factor.ptr()};
        return tk::steal(PyObject_Vectorcall(cplex_add_var, argv, 6, nullptr));
    }
    py::object bound = tk::get_attr(target, QUOR_STR("addVar"));
    PyObject *argv[] = {ilb.ptr(), iub.ptr(), vtype.ptr(), name.ptr(), factor.ptr()};
    // For any other addVar, the zero positional count makes all five values keywords. That call
    // depends only on the parameter names, not their order.
    return tk::steal(PyObject_Vectorcall(bound.ptr(), argv, 0, QUOR_KWNAMES("lb", "ub", "vtype", "name", "scale_factor").ptr()));
}

// Normalised int bounds, then the back end's addVar.
py::object make_var(tk::Args &a, py::handle self, py::handle lb, py::handle ub, py::handle vtype, py::handle name,
                    py::handle factor) {
    auto [ilb, iub] = int_bounds(a, lb, ub, vtype);
    return add_to_backend(self, ilb, iub, vtype, name, factor);
}

// (self, lb, ub, vtype, name, scale_factor)
py::object add_var(tk::Args &a) {
    py::handle self = a[0];
    const auto &vt = vtypes(a);
    py::object vtype = integral_vtype(vt, a[3]);
    py::handle factor = a[5];
    // A list or tuple factor holds a factor that has already been applied. addVars passes one, as
    // (factor,). Its first item is passed on and the bounds are left unscaled. For example, lb 10,
    // ub 50 and scale_factor (10,) create the variable with 10..50 and factor 10. An empty list or
    // tuple is falsy and goes to the scaling below.
    if (tk::truth(factor) && (PyList_Check(factor.ptr()) || PyTuple_Check(factor.ptr()))) {
        py::object first = tk::steal(PySequence_GetItem(factor.ptr(), 0));
        return make_var(a, self, a[1], a[2], vtype, a[4], first);
    }
    Scaled s = scale_bounds(a, vt, self, a[1], a[2], factor, vtype);
    // Otherwise the bounds are scaled here, then normalised to ints by make_var.
    return make_var(a, self, s.lb, s.ub, vtype, a[4], s.factor);
}

// (self, *indices, lb, ub, vtype, name, scale_factor)
py::object add_vars(tk::Args &a) {
    py::handle self = a[0], indices = a[1], name = a[5];  // the name read before: a str or None
    // addVars needs at least one index argument. With none, pre_condition is called with a false
    // condition and the message.
    a.global(QUOR_STR("pre_condition"))(py::bool_(PyTuple_GET_SIZE(indices.ptr()) > 0), QUOR_STR("addVars中多维参数缺失"));
    const auto &vt = vtypes(a);
    py::object vtype = integral_vtype(vt, a[4]);
    // Scaling and int bounds are computed once for the whole set, under the name addVars, rather
    // than once per key.
    Scaled t = scale_bounds(a, vt, self, a[2], a[3], a[6], vtype, "addVars");
    auto [lb, ub] = int_bounds(a, t.lb, t.ub, vtype, "addVars");
    // The precomputed ints can skip renormalisation only when get_update_lub is still utilx's own
    // and the vtype is exactly INTEGER or BINARY. CONTINUOUS has already become INTEGER at this
    // point.
    const bool normalised = (vtype.is(vt.integer) || vtype.is(vt.binary)) &&
                            a.global(QUOR_STR("get_update_lub")).ptr() == utilx::update_lub_function;
    py::list keys = interface_::var_keys(indices, a.global(QUOR_STR("get_combinations")));
    py::list names = interface_::key_names(a.global(QUOR_STR("name_str")), name, keys);
    // The one-item tuple tells an overriding addVar, through the list-or-tuple branch of add_var,
    // that the factor has already been applied.
    py::tuple wrapped = py::make_tuple(t.factor);
    // what tupledict would store from (key, variable) pairs, without the pairs
    py::dict entries;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.ptr()); ++i) {
        py::handle key = PyList_GET_ITEM(keys.ptr(), i), var_name = PyList_GET_ITEM(names.ptr(), i);
        py::object var;
        // The check runs for each key. The facade's own addVar is bypassed and the back end is
        // called directly.
        if (is_own(self, QUOR_STR("addVar"), facade_add_var)) {
            // Our own addVar with a wrapped factor: no check and no scaling;
            // ints normalised for INTEGER or BINARY come out of it unchanged.
            var = normalised ? add_to_backend(self, lb, ub, vtype, var_name, t.factor)
                             : make_var(a, self, lb, ub, vtype, var_name, t.factor);
        } else {
            py::object bound = tk::get_attr(self, QUOR_STR("addVar"));
            // An overriding addVar gets lb, ub, vtype and name positionally, and
            // scale_factor=(factor,) by keyword, because nargs is 4 with one keyword name.
            PyObject *argv[] = {lb.ptr(), ub.ptr(), vtype.ptr(), var_name.ptr(), wrapped.ptr()};
            var = tk::steal(PyObject_Vectorcall(bound.ptr(), argv, 4, QUOR_KWNAMES("scale_factor").ptr()));
        }
        tk::check(PyDict_SetItem(entries.ptr(), key.ptr(), var.ptr()));
    }
    // The tupledict is built from a dict of key to variable, with keys in the order var_keys
    // produced them.
    return a.global(QUOR_STR("tupledict"))(entries);
}

// ---- forwarding -------------------------------------------------------------------------------

py::object none_after(py::object) { return py::none(); }

// M None becomes the back end's INFINITY.
py::object big_m(py::handle self, py::handle M) {
    // Used by PWL and indicator: a None M is replaced by the back end's own INFINITY attribute
    // before forwarding.
    if (M.is_none()) return tk::get_attr(backend(self), QUOR_STR("INFINITY"));
    return tk::borrow(M.ptr());
}

// The interface's own body of an operation, run on the facade.
py::object interface_op(tk::Args &a, py::handle name) { return tk::get_attr(a.global(QUOR_STR("IModel")), name); }

// The interface's objective bookkeeping, then the back end's objective: a
// refusal puts the bookkeeping back as it was.
void forward_kept(tk::Args &a, py::handle name, std::initializer_list<py::handle> args, py::handle kwnames = {}) {
    // The flag and a shallow copy of _multi_object_expr's contents are taken before the
    // interface's body changes them.
    py::handle self = a[0];
    py::object flag = tk::get_attr(self, QUOR_STR("_flag_objective_n")), held = tk::get_attr(self, QUOR_STR("_multi_object_expr"));
    py::object kept = tk::steal(PySequence_List(held.ptr()));
    std::vector<PyObject *> argv{self.ptr()};
    for (py::handle h : args) argv.push_back(h.ptr());
    // IModel's body runs on the facade with self first. If it raises, the error propagates, and
    // nothing is restored.
    tk::steal(PyObject_Vectorcall(interface_op(a, name).ptr(), argv.data(), argv.size(), nullptr));
    try {
        // The back end runs inside an own-call marker, because the facade has already read the
        // arguments.
        backend::OwnCall own(backend(self), PyUnicode_AsUTF8(name.ptr()));
        forward(self, name, args, kwnames);
    } catch (py::error_already_set &) {
        // On a back end failure, the flag object is put back and the list is refilled in place.
        // Code holding the same list object sees the restored contents.
        tk::set_attr(self, QUOR_STR("_flag_objective_n"), flag);
        tk::check(PySequence_SetSlice(held.ptr(), 0, PY_SSIZE_T_MAX, kept.ptr()));
        throw;
    }
}

py::object allowed_assignments(tk::Args &a) {
    // By this point variables and tuples are fast sequences, since read_first ran for this
    // operation in declare.
    py::handle self = a[0], variables = a[1], tuples = a[2];  // lists (or tuples) as read, the tuples' items too
    const Py_ssize_t nv = PySequence_Fast_GET_SIZE(variables.ptr());
    // Only the first tuple's length is compared with the variable count. The check is skipped when
    // either sequence is empty. For example, 3 variables with [[1, 2]] raises AssertionError.
    if (nv && PySequence_Fast_GET_SIZE(tuples.ptr()) &&
        PySequence_Fast_GET_SIZE(PySequence_Fast_GET_ITEM(tuples.ptr(), 0)) != nv)
        tk::raise(PyExc_AssertionError, "变量集合和赋值集合长度不一致");
    backend::OwnCall own(backend(self), "addCpAllowedAssignments");
    return forward(self, QUOR_STR("addCpAllowedAssignments"), {variables, tuples, a[3]});
}

using backend::Mark;
using backend::Op;

// Forwards every parameter positionally; the result is the back end's.
#define FWD(name, sig, n, ...) \
    {Mark::Override, {name, sig, [](tk::Args &a) { return fwd_n<n>(a, QUOR_STR(name)); }, ##__VA_ARGS__}}
// The same, returning None.
#define FWD_NONE(name, sig, n, ...) \
    {Mark::Override, {name, sig, [](tk::Args &a) { return none_after(fwd_n<n>(a, QUOR_STR(name))); }, ##__VA_ARGS__}}

// The N parameters after self positionally; with Named, the next as name=... .
template <size_t N, bool Named = false>
py::object fwd_n(tk::Args &a, py::handle name) {
    // The argv slots are the back end, N positional values and an optional name. The count passed
    // is N + 1 because it includes the target. With Named, the extra slot is named by the "name"
    // keyword. For example, fwd_n<2, true> for addGenConstrAnd passes (backend, resvar, varList)
    // plus name=name.
    py::object target = backend(a[0]);
    PyObject *argv[N + 2];
    argv[0] = target.ptr();
    for (size_t i = 0; i < N + Named; ++i) argv[i + 1] = a[i + 1].ptr();
    return tk::call_method(name, argv, N + 1, Named ? QUOR_KWNAMES("name").ptr() : nullptr);
}
#define FWD_KWNAME(name, sig, n, ...) \
    {Mark::Override, {name, sig, [](tk::Args &a) { return none_after(fwd_n<n, true>(a, QUOR_STR(name))); }, ##__VA_ARGS__}}

#define DOC(...) __VA_ARGS__

void declare(tk::Module &m) {
    // N marks a plain method, O an override wrapped by typing's override decorator, and P a
    // property.
    constexpr Mark N = Mark::None, O = Mark::Override, P = Mark::Property;
    // CpModel subclasses the module's ICpModel and is declared with no_copies.
    auto c = m.cls("CpModel", py::make_tuple(m.get("ICpModel")));
    c.no_copies();
    c.doc("模型接口");
    const Op ops[] = {
        {N, {"__del__", "(self)", [](tk::Args &a) {  // a dropped model's back end lets go of its variables
                 // let_go works on the facade's _model and its _CpModelSolver__vars. When it
                 // returns a back end object, cplexcpsolver::let_go is called on that object as
                 // well.
                 if (py::object b = backend::let_go(a[0], QUOR_STR("_model"), QUOR_STR("_CpModelSolver__vars")))
                     cplexcpsolver::let_go(b.ptr());
                 return py::none();
             }}},
        {N, {"__init__", "(self, solver_id: Literal['CP', 'CPLEX_CP'] = 'CP', name='', enable_scale: bool = False)", init,
             "约束规划接口\n"
             ":param Literal[CP,CPLEX_CP] solver_id: 求解器ID, defaults to \"CP\"\n"
             ":param str name: 模型名称, defaults to \"\"\n"
             ":param bool enable_scale: 是否允许缩放, defaults to False\n"
             ":param float | None global_scale_factor: 全局缩放比例,可单独设置变量缩放比例, defaults to None"}},
        {P, {"Params", "(self) -> Params", [](tk::Args &a) { return tk::get_attr(backend(a[0]), QUOR_STR("Params")); },
             "获取参数设置\n:return:"}},
        {O, {"Sum", "(self, expr_array) -> Any", [](tk::Args &a) {
                 py::object arr = tk::borrow(a[1].ptr());
                 // Only a Generator is turned into a list before forwarding. Lists, tuples and
                 // other iterables reach the back end's Sum as given.
                 if (tk::check(PyObject_IsInstance(arr.ptr(), a.global(QUOR_STR("Generator")).ptr())))
                     arr = tk::steal(PySequence_List(arr.ptr()));
                 return forward(a[0], QUOR_STR("Sum"), {arr});
             }}},
        FWD_NONE("setHint", "(self, start: list[tuple[IVar, Real]])", 1),
        FWD_NONE("setTimeLimit", "(self, time_limit_seconds: int)", 1, "设置程序最大运行时间\n:param time_limit_seconds: 秒"),
        FWD("wall_time", "(self) -> float", 0, "求解所花费的时间\n:return: 求解所花费的时间，单位毫秒"),
        FWD("iterations", "(self)", 0, ":return: 算法迭代的次数"),
        FWD("nodes", "(self) -> Real", 0, ":return: 节点数"),
        {O, {"addVar",
             "(self, lb: Real = 0, ub=None, vtype: Vtype = Vtype.INTEGER, name: str = '', "
             "scale_factor: float | None = None) -> IVar",
             add_var,
             "创建变量\n:param lb: 变量下界\n:param ub: 变量上界\n"
             ":param vtype: 变量类型： Vtype.CONTINUOUS（连续）,Vtype.BINARY(0-1变量), Vtype.BINARY（整数变量）\n"
             ":param name:变量名\n:param scale_factor: 缩放比例\n:return:变量实体"}},
        {N, {"_calc_lb_ub_scale", "(self, lb, ub, scale_factor: float | None, vtype: Vtype)", calc_lb_ub_scale}},
        {O, {"addVars",
             "(self, *indices, lb: Real = 0, ub=None, vtype: Vtype = Vtype.INTEGER, name: str = '', "
             "scale_factor: float | None = None)",
             add_vars,
             "创建多维变量\n"
             ":param indices:多维的参数，如addVars(1,2),addVars(mList,nList),addVars([1,2,3],[3,4,5])等。\n"
             ":param lb:变量下界\n:param ub:变量上界\n"
             ":param vtype:变量类型： Vtype.CONTINUOUS（连续）,Vtype.BINARY(0-1变量), Vtype.BINARY（整数变量）\n"
             ":param name:变量名\n:param scale_factor: 缩放比例\n:return:tupledict类型"}},
        FWD("getVars", "(self) -> list[IVar]", 0, "获取所有的变量对象\n:return:"),
        FWD("getConstrs", "(self) -> list", 0),
        {O, {"addConstr", "(self, lin_expr, name='')", [](tk::Args &a) { return fwd_n<1, true>(a, QUOR_STR("addConstr")); },
             "向模型添加约束条件，\n:param lin_expr:线性约束表达式\n:return:"}},
        {O, {"addConstrs", "(self, lin_exprs: list | Generator | tuple, name='')",
             [](tk::Args &a) { return fwd_n<1, true>(a, QUOR_STR("addConstrs")); },
             "向模型添加多个约束条件，\n:param lin_exprs: 线性约束表达式集合 可以为列表或者元组。\n:return:"}},
        {O, {"setObjective", "(self, expr)", [](tk::Args &a) -> py::object {
                 // This is checked again here, although the read_first wrapper already checked it,
                 // so both the interface's bookkeeping and the back end are guarded.
                 idle_only(a[0], "setObjective");
                 forward_kept(a, QUOR_STR("setObjective"), {a[1]});
                 return py::none();
             },
             "设置模型的单一目标\n:param expr: 目标表达式\n优化方向。ObjType.MINIMIZE（最小值），ObjType.MAXIMIZE(最大值)\n:return:"}},
        {O, {"setObjectiveN", "(self, expr, index: int, priority: int = 0, weight: float = 1, name: str = '')",
             [](tk::Args &a) -> py::object {
                 idle_only(a[0], "setObjectiveN");
                 // The index and the priority are each checked by themselves, before forward_kept
                 // changes any bookkeeping.
                 backend::objective_n(a[2], a[3], py::int_(1));  // the index and priority, read alone
                 // expr and index are passed positionally, and priority, weight and name by
                 // keyword.
                 forward_kept(a, QUOR_STR("setObjectiveN"), {a[1], a[2], a[3], a[4], a[5]}, QUOR_KWNAMES("priority", "weight", "name"));
                 return py::none();
             },
             "多目标优化，优化最小值\n:param expr: 表达式\n"
             ":param index: 目标函数对应的序号 (默认 0，1，2，…), 以 index=0 作为目标函数的值, 其余值需要另外设置参数\n"
             ":param priority: 分层序列法多目标决策优先级(整数值), 值越大优先级越高【未实现】\n"
             ":param weight: 线性加权多目标决策权重(在优先级相同时发挥作用)\n:param name: 名称\n:return:"}},
        FWD_KWNAME("addGenConstrAnd", "(self, resvar, varList: list[IVar], name='')", 2,
                   "and 运算。\naddGenConstrAnd(y, [x1, x2]) 表示y = min(x1,x2)。 所有变量均为0-1变量\n"
                   ":param resvar:\n:param varList:\n:return:"),
        FWD_KWNAME("addGenConstrOr", "(self, resvar: IVar, varList: list[IVar], name='')", 2,
                   "或运算\naddGenConstrOr(y, [x1, x2]) 表示y = max(x1,x2)。 所有变量均为0-1变量\n"
                   ":param resvar:\n:param varList:\n:return:"),
        FWD_KWNAME("addGenConstrXOr", "(self, resvar: IVar, varList: list[IVar], name='')", 2,
                   "异或运算\naddGenConstrXOr(y, [x1, x2])。 所有变量均为0-1变量\n"
                   "x1 x2 y\n1  1  0\n1  0  1\n0  1  1\n0  0  0\n:param resvar:\n:param varList:\n:return:"),
        {O, {"addGenConstrPWL",
             "(self, var_x: IVar, var_y: IVar, x_range: list[float], y_range: list, "
             "cmp_type: list[CmpType] | CmpType = CmpType.EQUAL, M=None, name='')",
             [](tk::Args &a) -> py::object {
                 // Only M goes through big_m. The other values are forwarded as given, with
                 // cmp_type, M and name by keyword.
                 forward(a[0], QUOR_STR("addGenConstrPWL"), {a[1], a[2], a[3], a[4], a[5], big_m(a[0], a[6]), a[7]},
                         QUOR_KWNAMES("cmp_type", "M", "name"));
                 return py::none();
             },
             "设置分段约束\n:param var_y: f(x)\n:param var_x:指定变量的目标函数是分段线性\n"
             ":param x:  定义分段线性变量的点的范围边界(非减序列)，要求x的范围大于0\n"
             ":param y:定义分段线性变量的范围所对应的目标函数的值\n:return:"}},
        {O, {"addGenConstrIndicator",
             "(self, binvar: IVar, binval: bool, lhs: IVar, sense: CmpType, rhs, M=None, name='')",
             [](tk::Args &a) -> py::object {
                 // As with PWL, a None M becomes the back end's INFINITY. M and name are passed by
                 // keyword.
                 forward(a[0], QUOR_STR("addGenConstrIndicator"), {a[1], a[2], a[3], a[4], a[5], big_m(a[0], a[6]), a[7]},
                         QUOR_KWNAMES("M", "name"));
                 return py::none();
             },
             "若 binvar 为binval ,则 lhs 与 rhs 之间有sense 的关系\n"
             "若M不指定，则程序会给与默认。但仍推荐给出M。程序自动给出的可能会存在问题。\n"
             ":param binvar: 0-1变量\n:param binval: bool 常量\n:param lhs:  左侧变量\n"
             ":param sense: 等号，大于等于，小于等于\n:param rhs: 右侧常量\n:param M: 大M\n:return:"}},
        FWD_KWNAME("addIndicator", "(self, binvar: IVar, binval: bool, constr, name='')", 3),
        {O, {"addGenConstrAbs", "(self, resvar, var_abs: IVar, M=None, name='')", [](tk::Args &a) -> py::object {
                 // Here M is forwarded unchanged, None included.
                 forward(a[0], QUOR_STR("addGenConstrAbs"), {a[1], a[2], a[3], a[4]}, QUOR_KWNAMES("M", "name"));
                 return py::none();
             },
             "绝对值 resvar = |var_abs|\n:param resvar:\n:param var_abs:\n:return:"}},
        FWD_KWNAME("addGenConstrMultiply", "(self, z: IVar, vars_: tuple[IVar, IVar], name='')", 2,
                   "满足 z = x * y\n其中 x 为0,1变量\n:param vars_:\n:param z: 变量\n:return:"),
        FWD_KWNAME("addRange", "(self, expr, min_value: float | int, max_value: float | int, name='')", 3,
                   "添加范围约束\n:param expr: 表达式\n:param min_value: 最小值\n:param max_value: 最大值\n:return:"),
        {O, {"addConstrOr", "(self, constrs: list, ok_num: int = 1, cmp_type: CmpType = CmpType.EQUAL, M=None, name='')",
             [](tk::Args &a) -> py::object {
                 // The facade has already read the constraints through its read_first wrapper, so
                 // the back end's call is marked as the facade's own.
                 backend::OwnCall own(backend(a[0]), "addConstrOr");
                 // constrs is passed positionally, and ok_num, cmp_type and M by keyword.
                 forward(a[0], QUOR_STR("addConstrOr"), {a[1], a[2], a[3], a[4]}, QUOR_KWNAMES("ok_num", "cmp_type", "M"));
                 return py::none();
             },
             "约束的满足情况,满足的次数\n:param constr: 所有的约束\n:param ok_num:  需要满足的个数，具体则根据cmpType\n"
             ":param cmpType: CmpType.LESS_EQUAL CmpType.EQUAL,CmpType.GREATER_EQUAL\n:param M: M值，推荐指定M值。\n:return:"}},
        FWD("numVars", "(self, vtype: Vtype | None = None) -> int", 1, "变量个数\n:return:"),
        FWD("numConstraints", "(self) -> int", 0, "约束个数\n:return:"),
        {O, {"write", "(self, filename: str, obfuscated=False)", [](tk::Args &a) -> py::object {
                 forward(a[0], QUOR_STR("write"), {a[1], a[2]}, QUOR_KWNAMES("obfuscated"));
                 return py::none();
             },
             "写入到文件\n:param filename:文件名，支持后缀 .lp .mps .proto(目前有问题)\n:param obfuscated: 是否混淆，默认不混淆\n:return:"}},
        FWD_NONE("read", "(self, path: str)", 1),
        {P, {"ObjVal", "(self) -> Real", [](tk::Args &a) { return tk::get_attr(backend(a[0]), QUOR_STR("ObjVal")); }, "目标值"}},
        {O, {"optimize", "(self, obj_type: ObjType = ObjType.MINIMIZE) -> OptimizationStatus",
             [](tk::Args &a) { return forward(a[0], QUOR_STR("optimize"), {a[1]}, QUOR_KWNAMES("obj_type")); },
             "优化目标\n:param time_limit_milliseconds:最大运行时长\n"
             ":param obj_type:优化目标。ObjType.MINIMIZE（最小值），ObjType.MAXIMIZE(最大值)\n"
             ":param enable_output: 是否显示gap日志。\n:return:"}},
        FWD("calc_lbub_and_expr", "(self, constr) -> tuple[Real, Real, Any]", 1),
        {O, {"clear", "(self)", [](tk::Args &a) -> py::object {
                 // The order is the interface's own clear on the facade, then the KPI clear, then
                 // the back end's clear.
                 idle_only(a[0], "clear");
                 interface_op(a, QUOR_STR("clear"))(a[0]);
                 tk::get_attr(a[0], QUOR_STR("clearKpis"))();
                 forward(a[0], QUOR_STR("clear"), {});
                 return py::none();
             }}},
        FWD_NONE("close", "(self)", 0),
        {O, {"valueExpression", "(self, expression)", [](tk::Args &a) -> py::object {
                 // A plain int or float, bool included since bool subclasses int, is its own value
                 // and is returned without asking the back end.
                 if (PyLong_Check(a[1].ptr()) || PyFloat_Check(a[1].ptr())) return tk::borrow(a[1].ptr());
                 return forward(a[0], QUOR_STR("valueExpression"), {a[1]});
             },
             "计算表达式的值。\n:param expression:\n:return:"}},
        {O, {"newIntervalVar", "(self, start, size, end=None, name='', *, is_present: IVar | None = None)",
             [](tk::Args &a) {
                 // The order swaps a[5] and a[4], so is_present and name line up with the keyword
                 // names. start, size and end are positional.
                 return forward(a[0], QUOR_STR("newIntervalVar"), {a[1], a[2], a[3], a[5], a[4]}, QUOR_KWNAMES("is_present", "name"));
             },
             "创建变量： start+size=end\nArgs:\nstart (_type_): 开始\nsize (_type_): 大小\nend (_type_): 结束\n"
             "name (str, optional): 名称. Defaults to \"\".\n"
             "is_present (IVar | None, optional): 是否存在（关键字传入）. Defaults to None."}},
        {O, {"addNoOverlap", "(self, interval_vars: list, M=None, name='')", [](tk::Args &a) -> py::object {
                 forward(a[0], QUOR_STR("addNoOverlap"), {a[1], a[2], a[3]}, QUOR_KWNAMES("name"));
                 return py::none();
             },
             "互相之间不重复\nArgs:\ninterval_vars (List): 间隔变量"}},
        FWD_NONE("setNumThreads", "(self, num_theads: int)", 1, "设置线程的个数\nArgs:\nnum_theads (int): 线程个数"),
        FWD_NONE("addSOS", "(self, type: SOSType, vars: Sequence[IVar], wts=None, name=None)", 4),
        FWD("getVarType", "(self, var: IVar) -> Vtype", 1),

        // constraint-programming operations
        FWD("addCpGenConstrMin", "(self, target: IVar, varList: list[IVar | int | float], name='') -> ICpConstraint", 3),
        FWD("addCpGenConstrMax", "(self, target: IVar, varList: list[IVar | int | float], name='') -> ICpConstraint", 3),
        FWD("addCpGenConstrMultiplication", "(self, target, expressions, name='') -> ICpConstraint", 3,
            "Adds `target == expressions[0] * .. * expressions[n]`."),
        FWD("addCpGenConstrDivision", "(self, target, num, denom, name='') -> ICpConstraint", 4,
            "Adds `target == num // denom` (integer division rounded towards 0)."),
        FWD("addCpGenConstrModulo", "(self, target, num, denom, name='') -> ICpConstraint", 4, "Adds `target = expr % mod`."),
        FWD("addCpElement",
            "(self, index: IVar | int, variables: Sequence[IVar | int], target: IVar | int, name='') -> ICpConstraint", 4,
            "variables[index] = target\n:param IVar | int index: 指针\n:param Sequence[IVar | int] variables: 变量集合\n"
            ":param IVar | int target: 目标值"),
        FWD("addCpCircuit", "(self, arcs: Sequence[ArcT], name='') -> ICpConstraint", 2),
        FWD("addCpMultiCircuit", "(self, arcs, name='') -> ICpConstraint", 2),
        {O, {"addCpAllowedAssignments",
             "(self, variables: Sequence[VariableT], tuples_list: Iterable[Sequence[Real]], name='') -> ICpConstraint",
             allowed_assignments,
             "限制允许的赋值\n要求：variables=[x1,x2,x3] 可选的值为tuples_list=[[1,2,3],[4,5,6],[7,8,9]]\n"
             ":param Sequence[VariableT] variables: 待赋值的变量集合\n"
             ":param Iterable[Sequence[IntegralT]] tuples_list: 可选的赋值集合"}},
        FWD("addCpForbiddenAssignments",
            "(self, variables: Sequence[VariableT], tuples_list: Iterable[Sequence[IntegralT]], name='') -> ICpConstraint", 3,
            "禁止的赋值\n要求：variables=[x1,x2,x3] 不可选的值为tuples_list=[[1,2,3],[4,5,6],[7,8,9]]\n"
            ":param Sequence[VariableT] variables: 待赋值的变量集合\n"
            ":param Iterable[Sequence[IntegralT]] tuples_list: 不可选的赋值集合"),
        FWD("addCpInverse",
            "(self, variables: Sequence[VariableT], inverse_variables: Sequence[VariableT], name='') -> ICpConstraint", 3,
            "可逆约束\nx[i]=j and x[j]=i"),
        FWD_NONE("addCpMapDomain", "(self, var: IVar, bool_var_array: Iterable[IVar], offset: IntegralT = 0, name='')", 4,
                 "Adds `var == i + offset <=> bool_var_array[i] == true for all i`."),
        FWD("addCpImplication", "(self, a: LiteralT, b: LiteralT, name='') -> ICpConstraint", 3,
            "Adds `a => b` (`a` implies `b`).\n即：若a为真，则b一定为真。"),
        FWD("addCpBoolTrueOr", "(self, literals: Iterable[LiteralT], name='') -> ICpConstraint", 2,
            "Adds `Or(literals) == true`: sum(literals) >= 1."),
        FWD("addCpBoolTrueAnd", "(self, literals: Iterable[LiteralT], name='') -> ICpConstraint", 2, "全部都是真"),
        FWD("addCpAtLeastOneIsTrue", "(self, literals: Iterable[LiteralT], name='') -> ICpConstraint", 2),
        FWD("addCpAtMostOneIsTrue", "(self, literals: Iterable[LiteralT], name='') -> ICpConstraint", 2),
        FWD("addCpExactlyNumIsTrue", "(self, literals: Iterable[LiteralT], num: int = 1, name='') -> ICpConstraint", 3),
        FWD("addCpGenConstrAllDifferent", "(self, expressions, name='') -> ICpConstraint", 2),
        FWD("addCpGenConstrCumulative", "(self, intervals: Iterable, demands: Iterable, capacity, name='') -> ICpConstraint", 4),
        FWD("addCpGenConstrAutomaton",
            "(self, transition_expressions: Sequence, starting_state, final_states: Sequence, "
            "transition_triples: Sequence[tuple], name='') -> ICpConstraint",
            5),
        FWD("addCpGenConstrFlowBalance",
            "(self, times: Iterable, level_changes: Iterable, min_level: int, max_level: int, "
            "activity_vars: Iterable | None = None, name='') -> ICpConstraint",
            6),
        FWD("addCpBoolTrueXor", "(self, literals, name='') -> ICpConstraint", 2),
        FWD("addCpConstr", "(self, lin_expr, name: str = '') -> ICpConstraint", 2),
        FWD("addCpExactlyOneIsTrue", "(self, literals, name='') -> ICpConstraint", 2),
        FWD("addCpNoOverlap", "(self, interval_vars, name='') -> ICpConstraint", 2),
        FWD("addCpNoOverlap2D", "(self, x_interval_vars, y_interval_vars, name='') -> ICpConstraint", 3),
        {O, {"addVarFromDomain", "(self, domain: CpDomain, name: str = '')",
             [](tk::Args &a) { return forward(a[0], QUOR_STR("addVarFromDomain"), {a[1], a[2]}, QUOR_KWNAMES("name")); }}},
        {O, {"addVarsFromDomain", "(self, *indices, domain: CpDomain, name: str = '')", [](tk::Args &a) {
                 py::object target = backend(a[0]);
                 py::object f = tk::get_attr(target, QUOR_STR("addVarsFromDomain"));
                 py::dict kw;
                 // The index tuple a[1] becomes the back end's *indices as it stands. domain and
                 // name are given by keyword.
                 kw["domain"] = a[2];
                 kw["name"] = a[3];
                 return tk::steal(PyObject_Call(f.ptr(), a[1].ptr(), kw.ptr()));
             }}},
        FWD("addCpExprInDomain", "(self, expr, domain: CpDomain, name='') -> ICpConstraint", 3),
        FWD_NONE("addCpBoolAssumptions", "(self, boolvars: Iterable[IVar])", 1),
        FWD_NONE("debugHint", "(self, enable: bool = True)", 1),
        FWD_NONE("showCpAssumptionResult", "(self)", 0),
        FWD_NONE("setCpSolutionCallback", "(self, callback)", 1,
                 "设置cp求解回调函数\ncallback 须继承 `from quor.callback import ICpSolutionCallback`,并实现`def on_solution_callback`\n"
                 ":param callback:\n:type callback:"),
        // The bounds big-M formulations ask for, from the back end.
        {N, {"_expr_bounds", "(self, expr)", [](tk::Args &a) { return forward(a[0], QUOR_STR("_expr_bounds"), {a[1]}); }}},
    };
    // This is typing_extensions' override. It is applied to each function marked Override before
    // the function is set on the class.
    py::object override_ = m.get("override");
    // what the facade reads itself; the back end reads the rest
    constexpr std::string_view reads[] = {"addVar", "addVars", "addConstrOr", "addCpAllowedAssignments", "setObjective",
                                          "setObjectiveN"};
    for (const Op &given : ops) {
        Op o = given;
        // Each operation the facade reads itself gets read_first's body. That body is wrapped so a
        // solve in progress is refused before any argument is read or converted.
        if (std::find(std::begin(reads), std::end(reads), std::string_view(o.def.name)) != std::end(reads))
            o.def.body = [body = backend::read_first(o.def).body, op = o.def.name](tk::Args &a) {
                idle_only(a[0], op);  // refused during a solve before anything is read
                return body(a);
            };
        if (o.mark == Mark::Override) {
            py::object f = override_(c.function(o.def));
            c.attr(o.def.name, f);
            // The decorated function stored on the class is the one is_own compares against in
            // add_vars.
            if (std::string_view(o.def.name) == "addVar") facade_add_var = f.ptr();
        } else if (o.mark == Mark::Property) {
            c.property(o.def);
        } else {
            py::object f = c.def(o.def);
            // The plain method's function is kept so scale_bounds can tell whether a subclass
            // replaced it.
            if (std::string_view(o.def.name) == "_calc_lb_ub_scale") facade_calc = f.ptr();
        }
    }
    // The built class is released, not dropped. This raw pointer then holds the only reference
    // taken here, and backend() uses it to reach the _model field.
    cp_model_type = reinterpret_cast<PyTypeObject *>(c.build().release().ptr());
    // the interface's formulations that run on the facade read their operands as its back end does
    backend::BackEnd facade{.read = nullptr};
    facade.facade_of = [](py::handle self) { return backend(self); };
    backend::set_back_end(reinterpret_cast<PyObject *>(cp_model_type), facade);
    // The class, and so the functions, live as long as the interpreter.
    Py_XINCREF(facade_add_var);
    Py_XINCREF(facade_calc);
}

void init_module(tk::Module &m) {
    // Fraction and math are used by scaled_bound, and INFINITY and get_update_lub by the bound
    // readers, all through the module's globals.
    m.import_from("fractions", {"Fraction"});
    m.import_module("math");
    m.import_from("collections.abc", {"Generator", "Iterable", "Sequence"});
    m.import_from("typing", {"Any", "Literal"});
    m.import_from("typing_extensions", {"override"});
    m.import_from("quor.constants", {"CmpType", "CpDomain", "ObjType", "OptimizationStatus", "Params", "SOSType", "Vtype"});
    m.import_from("quor.func", {"name_str"});
    m.import_from("quor.interface_", {"ICpConstraint", "ICpModel", "IModel", "IVar"});
    m.import_from("quor.tupledict", {"tupledict"});
    m.import_from("quor.utilx", {"INFINITY", "get_combinations", "get_update_lub", "pre_condition"});

    py::object eval = tk::builtin("eval");
    // Each alias is evaluated in the module's globals. The imports above must therefore come
    // first, for example IVar for LiteralT.
    auto alias = [&](const char *name, const char *text) { m.set(name, eval(text, m.globals())); };
    alias("Real", "float | int");
    alias("IntegralT", "int");
    alias("IntegralTypes", "(int,)");
    alias("NumberT", "int | float");
    alias("NumberTypes", "(int, float)");
    // The aliases depend on one another in order: LiteralT and VariableT use IntegralT, and ArcT
    // uses LiteralT, so each must be defined after the aliases it names.
    alias("LiteralT", "IVar | IntegralT | bool");
    alias("BoolVarT", "IVar");
    alias("VariableT", "IVar | IntegralT");
    alias("ArcT", "tuple[IntegralT, IntegralT, LiteralT]");
    // The class is declared last, once every import and alias it may refer to is in the module's
    // globals.
    declare(m);
}

}  // namespace

// The module is registered under quor.cpmodel with init_module as its initialiser and the
// postponed option set.
QUOR_MODULE("quor.cpmodel", init_module, {.postponed = true});

}  // namespace quor
