// quor.cplexcpsolver, the variables and intervals of CplexCpSolver.
#include "cplexcpsolver.h"

#include "backend_common.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace quor::cplexcpsolver {
namespace {

namespace op = tk::op;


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

}  // namespace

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

namespace {

// The intervals a back end made, by address (they take no weak reference).
py::object intervals_of(PyObject *solver) { return tk::get_attr(solver, CCP_FIELD("intervals")); }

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

}  // namespace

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

}  // namespace quor::cplexcpsolver
