// quor.cpsolver: CpModelSolver, the constraint-programming model carried out
// on OR-tools CP-SAT. This file holds the module, the declaration of the
// class and its model core; the constraint bodies live in the files beside it.
#include "backend_common.h"
#include "toolkit/exit.h"
#include "cpsolver.h"
#include "variable.h"

#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

namespace quor::cpsolver {

// A dropped model's rows and expressions that quor noted and no model took
// go with it (they would hold its variables, and so its data).
backend::LiveCount cp_models{[] {
    variable::forget_own_expression();
    variable::forget_plain_rows();
}};

namespace {

namespace op = tk::op;

// ---- construction -----------------------------------------------------------------

py::object init(tk::Args &a) {
    py::handle self = a[0];
    tk::super_attr(a.owner(), self, QUOR_STR("__init__"))(QUOR_STR("CP"));
    tk::set_attr(self, QUOR_STR("_name"), a[1]);
    tk::set_attr(self, QUOR_STR("_enable_scale"), a[2]);
    tk::set_attr(self, QUOR_STR("global_scale_factor"), a[3]);
    py::object cp_model = a.global(QUOR_STR("cp_model"));
    py::object model = method(cp_model, QUOR_STR("CpModel"))();
    cp_models.add(model);
    // a back end may now stand where a dropped one did (a note keeps its model alive)
    variable::forget_own_expression();
    variable::forget_plain_rows();
    tk::set_attr(self, CPS_FIELD("model"), model);
    tk::set_attr(self, CPS_FIELD("solver"), method(cp_model, QUOR_STR("CpSolver"))());
    tk::set_attr(self, CPS_FIELD("line_expr_object"), py::none());
    tk::set_attr(self, CPS_FIELD("int_num_vars"), py::int_(0));
    tk::set_attr(self, CPS_FIELD("bool_num_vars"), py::int_(0));
    tk::set_attr(self, CPS_FIELD("num_constr"), py::int_(0));
    tk::set_attr(self, CPS_FIELD("solution_callback"), py::none());
    bool change = op::test(a.global(QUOR_STR("or_version")), QUOR_STR("9.15.6755"), Py_EQ);
    tk::set_attr(self, CPS_FIELD("is_cpvar_change"), py::bool_(change));
    // The last solve: CP-SAT's status (None before any) and how many model
    // variables existed then; values are read only within both.
    tk::set_attr(self, CPS_FIELD("last_status"), py::none());
    tk::set_attr(self, CPS_FIELD("solved_vars"), py::int_(0));
    // the proto this model's variables and intervals name (held, so CP-SAT
    // hands back this same object for it)
    tk::set_attr(self, CPS_FIELD("proto"), method(model, QUOR_STR("model_proto")));
    // the intervals newIntervalVar made, by address
    tk::set_attr(self, CPS_FIELD("intervals"), tk::steal(PySet_New(nullptr)));
    // The scale factor of an objective that is one scaled variable, at the last solve.
    tk::set_attr(self, CPS_FIELD("objective_factor"), py::none());
    tk::set_attr(self, CPS_FIELD("objective_unit"), py::none());  // check_objective's, of the held objective
    tk::set_attr(self, CPS_FIELD("scaled"), tk::steal(PySet_New(nullptr)));  // see note_scaled
    tk::set_attr(self, CPS_FIELD("hinted"), py::dict());  // setHint's values by the proto's index
    tk::set_attr(self, CPS_FIELD("vars"), py::list());  // see make_var
    tk::set_attr(self, CPS_FIELD("var_fields"), py::tuple());  // see make_var
    return py::none();
}

// ---- variables ------------------------------------------------------------------------

// The handle new variables are made on, by the version flag. The proto
// handle is the same object for the model's life, so it is kept.
py::object handle_of(const tk::Fields &fields, py::handle self, bool change) {
    py::object model = fields.get(CPS_FIELD("model"));
    if (!change) return method(model, QUOR_STR("_CpModel__model"));
    py::object kept = fields.get(CPS_FIELD("proto"));
    if (!kept.is_none()) return kept;
    py::object proto = method(model, QUOR_STR("model_proto"));
    tk::set_attr(self, CPS_FIELD("proto"), proto);
    return proto;
}

// (self, lb, ub, vtype, name, scale_factor)
py::object add_var(tk::Args &a) { return add_var_body(a.globals(), a[0], a[1], a[2], a[3], a[4], a[5]); }

// (self, *indices, lb, ub, vtype, name, scale_factor)
py::object add_vars(tk::Args &a) {
    py::object base = tk::super_attr(a.owner(), a[0], QUOR_STR("addVars"));
    py::dict kw(py::arg("lb") = a[2], py::arg("ub") = a[3], py::arg("vtype") = a[4], py::arg("name") = a[5]);
    return tk::steal(PyObject_Call(base.ptr(), a[1].ptr(), kw.ptr()));
}

// ---- objectives, parameters, solving ---------------------------------------------------

// ValueError when a coefficient or the constant of an objective is NaN or
// infinite (CP-SAT takes it and its solve ends in an error).
void refuse_objective_number(py::handle n, const char *operation, const char *what) {
    backend::Num v;
    if (!backend::read_num(n, v, operation, what)) return;
    if (backend::num_is_inf(v)) tk::raise(PyExc_ValueError, std::string(operation) + ": " + what + " is infinite");
}
// A float coefficient or constant as a fraction: by its decimal text (0.1 is 1/10, as the scaled rows read numbers),
// or as the binary fraction the double is.
py::object objective_number(py::handle c, bool decimal) {
    return decimal ? fraction_type()(tk::str(c)) : fraction_type()(c);
}

// The numbers of a flattened float objective as whole multiples of `unit` (a fraction read as objective_number reads
// them): the coefficients as ints, the constant as the double it is over the unit. False where one is not whole or
// the constant leaves a double.
bool objective_in_units(py::handle flat, py::handle unit, bool decimal, std::vector<long long> &ks, double &offset) {
    ks.clear();
    for (py::handle c : tk::get_attr(flat, QUOR_STR("coeffs"))) {
        py::object k = op::truediv(objective_number(c, decimal), unit);
        if (!equals(tk::get_attr(k, QUOR_STR("denominator")), py::int_(1))) return false;
        int overflow = 0;
        ks.push_back(PyLong_AsLongLongAndOverflow(tk::get_attr(k, QUOR_STR("numerator")).ptr(), &overflow));
        if (overflow) return false;
    }
    PyObject *o = PyNumber_Float(op::truediv(objective_number(tk::get_attr(flat, QUOR_STR("offset")), decimal), unit).ptr());
    if (!o && !tk::clear_exception()) throw py::error_already_set();
    if (!o) return false;  // beyond a double
    offset = PyFloat_AS_DOUBLE(o);
    Py_DECREF(o);
    return std::isfinite(offset);
}

// An objective that CP-SAT's solve would end in an error for, refused at the call and judged over its own terms: an
// infinite number, a float coefficient beyond 1e20 (CP-SAT's largest), or an
// integer sum that could leave CP-SAT's 64-bit ints over the variables' domains, bounded as its validation bounds it.
// Gives (unit, decimal) where CP-SAT's floating objective could lose float coefficients and their whole multiples of
// unit (the largest whose multiples they all are, objective_number reading them) fit instead (put_objective), else
// None: the objective goes as it is, with a RuntimeWarning where that could lose the answer.
py::object check_objective(py::handle globals, py::handle expr, const char *operation) {
    if (is_number(expr) || backend::is_real(expr)) return refuse_objective_number(expr, operation, "the constant"), py::none();
    py::object cp_model = tk::global(globals, QUOR_STR("cp_model"));  // expr: a linear expression of the model, as read
    // CP-SAT's flattening of an integer expression, or of one with a float in it (told first: a failed integer
    // flattening writes the whole expression into its message)
    PyObject *as_int = tk::truth(call_method(expr, QUOR_STR("is_integer")))
                           ? PyObject_CallOneArg(method(cp_model, QUOR_STR("FlatIntExpr")).ptr(), expr.ptr())
                           : nullptr;
    if (!as_int && PyErr_Occurred() && !tk::clear_exception()) throw py::error_already_set();
    const bool whole = as_int;
    py::object flat = whole ? tk::steal(as_int) : method(cp_model, QUOR_STR("FlatFloatExpr"))(expr);
    py::object vars = tk::get_attr(flat, QUOR_STR("vars")), coeffs = tk::get_attr(flat, QUOR_STR("coeffs"));
    const Py_ssize_t n = length(coeffs);
    constexpr long long top = std::numeric_limits<long long>::max();
    // the constant is CP-SAT's double beside the sum, which its validation leaves out
    if (!whole) refuse_objective_number(tk::get_attr(flat, QUOR_STR("offset")), operation, "the constant");
    // each term over its own variable's domain, as CP-SAT's validation bounds it: c * lb and c * ub
    __int128 lo = 0, hi = 0;
    auto leaves = [&](long long k, long long d0, long long d1) {
        const __int128 p = static_cast<__int128>(d0) * k, q = static_cast<__int128>(d1) * k;
        lo += std::min<__int128>(0, std::min(p, q));
        hi += std::max<__int128>(0, std::max(p, q));
        bool out = k == -top - 1;
        for (__int128 v : {p, q, lo, hi}) out = out || v >= top || v <= -top - 1;
        return out;
    };
    struct Term { double c; long long d0, d1; };
    std::vector<Term> terms;
    bool overflow = false;
    for (Py_ssize_t i = 0; i < n && !overflow; ++i) {
        py::object c = tk::steal(PySequence_GetItem(coeffs.ptr(), i));
        if (!whole) refuse_objective_number(c, operation, "a coefficient");
        // a CpVar's domain as made, any other variable's as its proto holds it
        py::object v = tk::steal(PySequence_GetItem(vars.ptr(), i)), domain;
        if (!variable::cp_var_solver(v.ptr())) domain = tk::get_attr(tk::get_attr(v, QUOR_STR("proto")), QUOR_STR("domain"));
        auto end = [&](bool last) {
            if (!domain) return py::cast<long long>(tk::get_attr(v, last ? QUOR_STR("UB") : QUOR_STR("LB")));
            return py::cast<long long>(tk::steal(PySequence_GetItem(domain.ptr(), last ? PyObject_Size(domain.ptr()) - 1 : 0)));
        };
        if (whole) overflow = leaves(py::cast<long long>(c), end(false), end(true));
        else terms.push_back({PyFloat_AsDouble(c.ptr()), end(false), end(true)}), overflow = std::fabs(terms.back().c) > 1e20;
    }
    if (overflow || lo < -(top / 2) || hi > top / 2)
        tk::raise(PyExc_ValueError, std::string(operation) + ": the objective could leave CP-SAT's 64-bit integers");
    if (whole) return py::none();
    // CP-SAT scales float coefficients to whole numbers by the largest power of 2 that keeps the sum within 2**53 over
    // the domains (a fixed variable's term is its constant): within its precision there (its absolute gap, 1e-4), held
    auto reach = [](const Term &t) { return t.d0 == t.d1 ? 0.0 : std::max(std::fabs(double(t.d0)), std::fabs(double(t.d1))); };
    double sum = 0.0, error = 0.0;
    for (const Term &t : terms) sum += std::fabs(t.c) * reach(t);
    int e = 0;
    std::frexp(sum, &e);
    const double s = std::ldexp(1.0, std::min(53 - e, 1000));
    for (const Term &t : terms) error += std::fabs(std::round(t.c * s) - t.c * s) * reach(t);
    if (error / s <= 1e-4) return py::none();
    // else the coefficients as whole multiples of a unit, read by their decimal text, else as the doubles they are,
    // where those multiples fit 64-bit ints over the domains; beyond, CP-SAT gets the floating objective as it is
    // (its presolve may narrow the domains enough)
    py::object math = tk::import("math"), lcm = method(math, QUOR_STR("lcm")), gcd = method(math, QUOR_STR("gcd"));
    std::vector<long long> ks;
    double shifted = 0.0;
    for (bool decimal : {true, false}) {
        // the least common multiple of the denominators over the greatest common divisor of the whole numbers
        py::object l = py::int_(1), g = py::int_(0);
        for (py::handle c : coeffs) l = lcm(l, tk::get_attr(objective_number(c, decimal), QUOR_STR("denominator")));
        for (py::handle c : coeffs) g = gcd(g, tk::get_attr(op::mul(objective_number(c, decimal), l), QUOR_STR("numerator")));
        py::object unit = fraction_type()(tk::truth(g) ? g : py::int_(1), l);
        if (!objective_in_units(flat, unit, decimal, ks, shifted)) continue;
        lo = hi = 0;
        overflow = false;
        for (size_t i = 0; i < terms.size() && !overflow; ++i) overflow = leaves(ks[i], terms[i].d0, terms[i].d1);
        if (!overflow && lo >= -(top / 2) && hi <= top / 2) return py::make_tuple(unit, py::bool_(decimal));
    }
    tk::warn(std::string(operation) + ": CP-SAT's floating objective may lose the answer: no whole multiple of its "
                                      "coefficients fits CP-SAT's 64-bit integers over the variables' domains",
             PyExc_RuntimeWarning, 1);
    return py::none();
}

// The objective on CP-SAT's model; float coefficients with a unit (check_objective) as the whole multiples of it
// they are, CP-SAT's scaling factor the unit.
void put_objective(py::handle self, py::handle globals, py::handle expr, bool minimize, py::handle plan) {
    py::handle how = minimize ? QUOR_STR("minimize") : QUOR_STR("maximize");
    py::object cp_model = tk::global(globals, QUOR_STR("cp_model"));
    py::object flat = plan.is_none() ? py::object() : method(cp_model, QUOR_STR("FlatFloatExpr"))(expr);
    std::vector<long long> ks;
    double offset = 0.0;
    py::object unit = plan.is_none() ? py::object() : tk::steal(PySequence_GetItem(plan.ptr(), 0));
    if (!flat || !objective_in_units(flat, unit, tk::truth(tk::steal(PySequence_GetItem(plan.ptr(), 1))), ks, offset))
        return void(on_model(self, how, expr));
    py::list coefficients;
    for (long long k : ks) coefficients.append(py::int_(k));
    py::object sum = method(method(cp_model, QUOR_STR("LinearExpr")), QUOR_STR("weighted_sum"));
    on_model(self, how, sum(tk::get_attr(flat, QUOR_STR("vars")), coefficients));
    py::object objective = tk::get_attr(method(cp_model_of(self), QUOR_STR("model_proto")), QUOR_STR("objective"));
    const double sign = minimize ? 1.0 : -1.0;
    tk::set_attr(objective, QUOR_STR("scaling_factor"), py::float_(sign * PyFloat_AsDouble(tk::steal(PyNumber_Float(unit.ptr())).ptr())));
    tk::set_attr(objective, QUOR_STR("offset"), py::float_(sign * offset));
}

py::object set_objective(tk::Args &a) {
    py::handle self = a[0];
    if (!others_alive()) check_own(self, a[1], "setObjective");  // else walked as read (read_operand)
    py::object expr = method(self, QUOR_STR("_change_cpvaraffine_to_expression"))(a[1], false);
    py::object plan = check_objective(a.globals(), expr, "setObjective");
    put_objective(self, a.globals(), expr, true, plan);
    tk::set_attr(self, CPS_FIELD("line_expr_object"), expr);
    tk::set_attr(self, CPS_FIELD("objective_unit"), plan);
    return py::none();
}

// (self, expr, index, priority, weight, name)
py::object set_objective_n(tk::Args &a) {
    py::handle self = a[0];
    py::object held = field(self, CPS_FIELD("line_expr_object"));
    if (!others_alive()) check_own(self, a[1], "setObjectiveN");
    // the weight, a finite number as read, as the int or float CP-SAT's operators take: a 64-bit int or a double
    py::object weight = variable::door_number(a[4], "setObjectiveN", "weight", true);
    int overflow = 0;
    if (PyLong_Check(weight.ptr()) && (PyLong_AsLongLongAndOverflow(weight.ptr(), &overflow), overflow))
        tk::raise(PyExc_ValueError, "setObjectiveN: weight must lie within 64-bit integers, got " +
                                        py::cast<std::string>(tk::repr(a[4])));
    py::object term = op::mul(a[1], weight);
    term = held.is_none() ? term : op::add(held, term);
    py::object plan =
        check_objective(a.globals(), method(self, QUOR_STR("_change_cpvaraffine_to_expression"))(term, false), "setObjectiveN");
    tk::set_attr(self, CPS_FIELD("line_expr_object"), term);
    tk::set_attr(self, CPS_FIELD("objective_unit"), plan);
    return py::none();
}

py::object set_objective_on_model(tk::Args &a) {
    py::handle self = a[0];
    py::object held = field(self, CPS_FIELD("line_expr_object"));
    if (held.is_none()) return py::none();
    // A held scaled expression reaches CP-SAT converted, as setObjective converts it.
    held = method(self, QUOR_STR("_change_cpvaraffine_to_expression"))(held, false);
    bool minimize = equals(a[1], member(a, QUOR_STR("ObjType"), QUOR_STR("MINIMIZE")));
    put_objective(self, a.globals(), held, minimize, field(self, CPS_FIELD("objective_unit")));
    return py::none();
}

py::object set_params(tk::Args &a) {
    py::handle self = a[0];
    py::object params = tk::get_attr(self, QUOR_STR("_params"));
    py::object time_limit = tk::get_attr(params, QUOR_STR("TimeLimit"));
    if (tk::truth(time_limit)) method(self, QUOR_STR("setTimeLimit"))(time_limit);
    if (tk::truth(tk::get_attr(params, QUOR_STR("EnableOutput"))))
        tk::set_attr(method(solver_of(self), QUOR_STR("parameters")), QUOR_STR("log_search_progress"), py::bool_(true));
    py::object gap = tk::get_attr(params, QUOR_STR("MIPGap"));
    if (tk::truth(gap))
        tk::set_attr(method(solver_of(self), QUOR_STR("parameters")), QUOR_STR("relative_gap_limit"), gap);
    return py::none();
}

py::object map_status(tk::Args &a) {
    py::handle status = a[1];
    py::object cp_model = a.global(QUOR_STR("cp_model"));
    py::object statuses = a.global(QUOR_STR("OptimizationStatus"));
    for (auto [cp, ours] : {std::pair{"OPTIMAL", "OPTIMAL"}, std::pair{"INFEASIBLE", "INFEASIBLE"},
                            std::pair{"FEASIBLE", "FEASIBLE"}, std::pair{"UNKNOWN", "NO_SOLUTION_FOUND"}})
        if (equals(status, tk::get_attr(cp_model, tk::unicode(cp)))) return tk::get_attr(statuses, tk::unicode(ours));
    return tk::get_attr(statuses, QUOR_STR("ERROR"));
}

py::object optimize(tk::Args &a) {
    py::handle self = a[0];
    backend::check_settings(tk::get_attr(self, QUOR_STR("_params")), {});
    py::object solver = solver_of(self);
    method(self, QUOR_STR("_set_objective"))(a[1]);
    method(self, QUOR_STR("_set_params"))();
    py::object model = cp_model_of(self);
    Py_ssize_t n_vars = length(tk::get_attr(method(model, QUOR_STR("model_proto")), QUOR_STR("variables")));
    py::object callback = field(self, CPS_FIELD("solution_callback"));
    py::object solve = method(solver, QUOR_STR("solve"));
    py::object status;
    backend::Solving running(self);
    // Ctrl-C: CP-SAT would catch SIGINT itself and return as if nothing came;
    // ours stops the search instead, and the interrupt then reaches the caller.
    backend::SolveInterrupt interrupt(method(solver, QUOR_STR("stop_search")));
    if (interrupt.active())
        tk::set_attr(method(solver, QUOR_STR("parameters")), QUOR_STR("catch_sigint_signal"), py::bool_(false));
    status = tk::long_call([&] {
        return tk::steal(callback.is_none() ? PyObject_CallOneArg(solve.ptr(), model.ptr())
                                            : PyObject_CallFunctionObjArgs(solve.ptr(), model.ptr(), callback.ptr(), nullptr));
    });
    tk::set_attr(self, CPS_FIELD("last_status"), status);
    tk::set_attr(self, CPS_FIELD("solved_vars"), py::int_(n_vars));
    py::object factor = var_factor(a, field(self, CPS_FIELD("line_expr_object")));
    tk::set_attr(self, CPS_FIELD("objective_factor"), factor ? factor : py::none());
    py::object result = method(self, QUOR_STR("_map_status"))(status);
    interrupt.finish();
    return result;
}

py::object clear(tk::Args &a) {
    py::handle self = a[0];
    tk::set_attr(self, CPS_FIELD("line_expr_object"), py::none());
    tk::set_attr(self, CPS_FIELD("solution_callback"), py::none());
    py::object model = cp_model_of(self);
    method(model, QUOR_STR("clear_objective"))();
    method(model, QUOR_STR("clear_hints"))();
    PyDict_Clear(field(self, CPS_FIELD("hinted")).ptr());
    method(model, QUOR_STR("clear_assumptions"))();
    return py::none();
}

py::object close(tk::Args &a) {
    method(a[0], QUOR_STR("clear"))();
    tk::set_attr(a[0], CPS_FIELD("solver"), py::none());
    return py::none();
}

// ---- values -------------------------------------------------------------------------------

// Values exist only after a solve that found a solution.
void require_solution(py::handle self, tk::Args &a) {
    py::object status = field(self, CPS_FIELD("last_status"));
    if (status.is_none()) return;  // CP-SAT itself says that solve() has not been called
    py::object cp_model = a.global(QUOR_STR("cp_model"));
    if (equals(status, tk::get_attr(cp_model, QUOR_STR("OPTIMAL"))) ||
        equals(status, tk::get_attr(cp_model, QUOR_STR("FEASIBLE"))))
        return;
    py::object text = tk::str(tk::get_attr(status, QUOR_STR("name")));
    tk::raise(PyExc_RuntimeError, "no solution to read: the last solve ended " + py::cast<std::string>(text));
}

[[noreturn]] void raise_new_var(py::handle var) {
    py::object name = tk::str(var);
    tk::raise(PyExc_RuntimeError,
              "no value for '" + py::cast<std::string>(tk::str(name)) + "': the variable was made after the last solve");
}

// A variable index of CP-SAT (negative for a negated literal) is within the last solve.
void check_index(py::handle var, py::handle index, long long solved) {
    long long i = PyLong_AsLongLong(index.ptr());
    if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (i < 0) i = -i - 1;
    if (i >= solved) raise_new_var(var);
}

// Every variable of the expression existed at the last solve.
void check_solved_vars(py::handle self, py::handle expr, tk::Args &a) {
    if (field(self, CPS_FIELD("last_status")).is_none()) return;
    long long solved = PyLong_AsLongLong(field(self, CPS_FIELD("solved_vars")).ptr());
    if (solved == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (is_number(expr)) return;
    PyObject *index = PyObject_GetAttr(expr.ptr(), QUOR_STR("index").ptr());
    if (index) {
        py::object idx = tk::steal(index);
        if (PyLong_Check(index)) check_index(expr, idx, solved);
        return;
    }
    if (!tk::clear_exception()) throw py::error_already_set();
    // CP-SAT's flattening takes None for a null expression and crashes.
    if (expr.is_none()) tk::raise(PyExc_TypeError, "None is not a CP-SAT expression");
    py::object flat = method(a.global(QUOR_STR("cp_model")), QUOR_STR("FlatFloatExpr"))(expr);
    for (py::handle var : tk::get_attr(flat, QUOR_STR("vars")))
        check_index(var, tk::get_attr(var, QUOR_STR("index")), solved);
}

py::object value_expression(tk::Args &a) {
    py::handle self = a[0];
    (others_alive() ? check_own : check_own_loose)(self, a[1], "valueExpression");
    py::object expr = tk::borrow(a[1].ptr());
    py::object solver = solver_of(self);
    require_solution(self, a);
    if (exact_type(expr, a.global(QUOR_STR("CpVarAffine")))) {
        // CP-SAT values only integral expressions: a scaled one read so and divided
        py::object factor = method(expr, QUOR_STR("get_scale_factor"))();
        const bool one = equals(factor, py::int_(1));
        py::object e = method(expr, QUOR_STR("new_constr"))(py::arg("enable_scale") = !one);
        check_solved_vars(self, e, a);
        py::object v = method(solver, QUOR_STR("value"))(e);
        return one ? v : op::truediv(v, factor);
    }
    check_solved_vars(self, expr, a);
    // a scaled variable in the caller's units, as its X reads it
    if (py::object f = var_factor(a, expr)) return op::truediv(method(solver, QUOR_STR("value"))(expr), f);
    if (tk::check(PyObject_IsInstance(expr.ptr(), method(a.global(QUOR_STR("cp_model")), QUOR_STR("LinearExpr")).ptr())) &&
        !tk::truth(method(expr, QUOR_STR("is_integer"))()))
        return method(solver, QUOR_STR("float_value"))(expr);
    return method(solver, QUOR_STR("value"))(expr);
}

// ---- scale helpers -----------------------------------------------------------------------

py::object check_same_scale(tk::Args &a) {
    py::object known;
    for (py::handle item : a[1]) {
        py::object f = own_factor(a, item);
        if (!known || known.is_none()) {
            known = f ? f : py::none();
            continue;
        }
        if (!equals(f ? f : py::int_(1), known))
            tk::raise(PyExc_AssertionError, py::make_tuple(tk::steal(PyUnicode_Concat(a[2].ptr(), tk::unicode("缩放比例不一致").ptr()))));
    }
    return known && !known.is_none() ? known : py::int_(1);
}

py::object change_affine(tk::Args &a) {
    py::handle self = a[0], var = a[1];
    if (scale_enabled(self) && exact_type(var, a.global(QUOR_STR("CpVarAffine"))))
        return method(var, QUOR_STR("new_constr"))(py::arg("enable_scale") = a[2]);
    return tk::borrow(var.ptr());
}

// ---- small operations ----------------------------------------------------------------------

// (self, start): every pair read before (a variable of the model, a finite number), and each value here before any
// reaches CP-SAT: a refused pair leaves the model's hints as they were.
py::object set_hint(tk::Args &a) {
    std::vector<std::pair<py::object, py::object>> hints;
    for (py::handle pair : a[1]) {
        auto items = tk::unpack(pair, 2);
        backend::Num n;
        backend::read_num(items[1], n, "setHint", "a start value");
        // a scaled variable's hint in CP-SAT's units, as its values are
        py::object value;
        if (py::object f = var_factor(a, items[0])) value = scaled_whole(items[1], f, "setHint");
        else value = tk::steal(PyNumber_Long(backend::num_object(n).ptr()));  // CP-SAT's int(value)
        int overflow = 0;
        PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (overflow)
            tk::raise(PyExc_ValueError, "setHint: a start value must lie within 64-bit integers, got " +
                                            py::cast<std::string>(tk::repr(items[1])));
        hints.emplace_back(items[0], value);
    }
    // CP-SAT keeps every hint given, and a variable hinted twice ends its solve in an error: the hints are
    // kept by the proto's index, a later one replacing the earlier; once one does, CP-SAT gets them anew
    py::object model = cp_model_of(a[0]), hinted = field(a[0], CPS_FIELD("hinted"));
    py::list vars, values;
    bool again = false;
    for (auto &[var, value] : hints) {
        long long i = PyLong_AsLongLong(tk::get_attr(var, QUOR_STR("index")).ptr());
        py::object at = py::int_(i < 0 ? -i - 1 : i), v = i < 0 ? py::int_(!tk::truth(value)) : value;  // b.Not()'s on b
        again = again || tk::check(PyDict_Contains(hinted.ptr(), at.ptr()));
        tk::check(PyDict_SetItem(hinted.ptr(), at.ptr(), v.ptr()));
        vars.append(at);
        values.append(v);
    }
    if (again) call_method(model, QUOR_STR("clear_hints"));
    py::object hint = tk::get_attr(method(model, QUOR_STR("model_proto")), QUOR_STR("solution_hint"));
    call_method(tk::get_attr(hint, QUOR_STR("vars")), QUOR_STR("extend"), again ? tk::steal(PySequence_List(hinted.ptr())) : vars);
    call_method(tk::get_attr(hint, QUOR_STR("values")), QUOR_STR("extend"), again ? tk::steal(PyDict_Values(hinted.ptr())) : values);
    return py::none();
}

void set_parameter(py::handle self, py::handle name, py::handle value) {
    tk::set_attr(method(solver_of(self), QUOR_STR("parameters")), name, value);
}

py::object num_vars(tk::Args &a) {
    py::handle self = a[0], vtype = a[1];
    if (equals(vtype, member(a, QUOR_STR("Vtype"), QUOR_STR("CONTINUOUS")))) return py::int_(0);
    if (equals(vtype, member(a, QUOR_STR("Vtype"), QUOR_STR("INTEGER")))) return field(self, CPS_FIELD("int_num_vars"));
    if (equals(vtype, member(a, QUOR_STR("Vtype"), QUOR_STR("BINARY")))) return field(self, CPS_FIELD("bool_num_vars"));
    return op::add(field(self, CPS_FIELD("bool_num_vars")), field(self, CPS_FIELD("int_num_vars")));
}

py::object write(tk::Args &a) {
    backend::check_filename(a[1]);
    py::object done = on_model(a[0], QUOR_STR("export_to_file"), a[1]);
    if (!tk::truth(done))
        tk::raise(PyExc_OSError, "could not write the model to " + py::cast<std::string>(tk::repr(a[1])));
    return py::none();
}

py::object get_var_type(tk::Args &a) {
    py::handle var = a[1];
    if (!tk::truth(method(var, QUOR_STR("is_integer"))())) return member(a, QUOR_STR("Vtype"), QUOR_STR("CONTINUOUS"));
    if (equals(tk::get_attr(var, QUOR_STR("LB")), py::int_(0)) && equals(tk::get_attr(var, QUOR_STR("UB")), py::int_(1)))
        return member(a, QUOR_STR("Vtype"), QUOR_STR("BINARY"));
    return member(a, QUOR_STR("Vtype"), QUOR_STR("INTEGER"));
}

// ---- declaration -------------------------------------------------------------------------------

using backend::Mark;
using backend::Op;

// a CP-SAT builder
#define BUILD(op, n) [](tk::Args &a) { return build(a, QUOR_STR(op), n); }

// The terms of a sum, each looked at before CP-SAT merges those of one index:
// a variable of another model, even negated or scaled (z - x), would cancel or
// stand for one of this model's. This model's variables and plain numbers pass
// at once; anything but a list or tuple (a numpy array) is walked whole and
// handed to CP-SAT as it is.
void own_terms(py::handle self, py::handle terms) {
    if (!PyList_Check(terms.ptr()) && !PyTuple_Check(terms.ptr())) return check_own(self, terms, "Sum");
    Py_ssize_t n = PySequence_Fast_GET_SIZE(terms.ptr());
    PyObject **at = PySequence_Fast_ITEMS(terms.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *p = at[i];
        if (variable::cp_var_solver(p) == self.ptr() || PyLong_CheckExact(p) || PyFloat_CheckExact(p)) continue;
        check_own(self, p, "Sum");
    }
}

// ---- constraints handed back ------------------------------------------------------------

// CP-SAT's constraint class, and quor's subclass of it whose OnlyEnforceIf
// looks at the literals first (CP-SAT would read another model's literal as
// this model's of its index).
PyObject *cp_constraint_type = nullptr;
PyObject *checked_constraint_type = nullptr;

// (self, *literals): CP-SAT's own method of the same name, after each literal is read (those of a list too, as
// CP-SAT takes them): 0, 1, True, False or a 0-1 literal of the model.
py::object enforce_if(tk::Args &a, py::handle name) {
    py::object f = tk::super_attr(a.owner(), a[0], name);
    return tk::steal(PyObject_Call(f.ptr(), a[1].ptr(), nullptr));
}

void declare_checked_constraint(tk::Module &m) {
    py::object base = tk::get_attr(tk::import("ortools.sat.python.cp_model_helper"), QUOR_STR("Constraint"));
    auto c = m.cls("CheckedConstraint", py::make_tuple(base));
    c.doc("CP-SAT 的约束；OnlyEnforceIf 只接受本模型的文字。");
    c.attr("__slots__", py::make_tuple(QUOR_STR("_solver")));
    c.def(backend::read_first(
        {"OnlyEnforceIf", "(self, *literals)", [](tk::Args &a) { return enforce_if(a, QUOR_STR("OnlyEnforceIf")); }}));
    c.def(backend::read_first({"only_enforce_if", "(self, *literals)",
                               [](tk::Args &a) { return enforce_if(a, QUOR_STR("only_enforce_if")); }}));
    py::object cls = c.build(false);
    backend::set_back_end(cls, {.read = nullptr,
                                .facade_of = [](py::handle self) { return tk::get_attr(self, QUOR_STR("_solver")); }});
    // Both classes live as long as the interpreter.
    Py_XSETREF(cp_constraint_type, base.release().ptr());
    Py_XSETREF(checked_constraint_type, cls.release().ptr());
}

// A constraint CP-SAT has just made, as quor hands it back: while another
// CpModel is alive (whose literals could reach it) or the model has scaled
// variables (which are no literals), the checked subclass over the same model
// and index; else CP-SAT's own, which costs nothing more.
py::object checked(py::handle self, py::object ct) {
    if ((!others_alive() && !has_scaled(self)) || reinterpret_cast<PyObject *>(Py_TYPE(ct.ptr())) != cp_constraint_type)
        return ct;
    py::object index = tk::get_attr(ct, QUOR_STR("index"));
    py::object model = cp_model_of(self);
    PyObject *argv[] = {model.ptr(), index.ptr()};
    py::object out = tk::steal(PyObject_Vectorcall(checked_constraint_type, argv, 2, nullptr));
    tk::set_attr(out, QUOR_STR("_solver"), self);
    return out;
}

// A constraint CP-SAT makes (addCp...) comes back checked. The operands were
// read before (read_operand): CP-SAT would read another model's variable as this
// model's of its index.
Op own_operands(const Op &op) {
    if (!op.def.body || !std::string_view(op.def.name).starts_with("addCp")) return op;
    Op guarded = op;
    guarded.def.body = [body = op.def.body](tk::Args &a) -> py::object { return checked(a[0], body(a)); };
    return guarded;
}

// CP-SAT adds the constraint before it reads the demands and the capacity:
// they are read first.
py::object add_cp_cumulative(tk::Args &a) {
    py::object demands = sat_operands(a[2], "addCpGenConstrCumulative", "a demand");
    py::object capacity = sat_operand(a[3], "addCpGenConstrCumulative", "capacity", false);
    count_constraint(a[0]);
    return named(on_model(a[0], QUOR_STR("add_cumulative"), a[1], demands, capacity), a[4]);
}

const char *const MAP_STATUS_DOC =
    "将 CP-SAT 的求解状态映射为 OptimizationStatus。\n"
    "CP-SAT 的 UNKNOWN 表示搜索没有完成（到达时间限制仍未找到解），并不表示模型无界，\n"
    "因此映射为 NO_SOLUTION_FOUND，而不是 UNBOUNDED。";

void declare(tk::Module &m) {
    declare_checked_constraint(m);
    constexpr Mark N = Mark::None, O = Mark::Override, P = Mark::Property;
    auto c = m.cls("CpModelSolver", py::make_tuple(m.get("ICpModel")));
    const Op ops[] = {
        {N, {"__init__", "(self, name='', enable_scale: bool = False, global_scale_factor: float | None = None)", init}},
        {O, {"Sum", "(self, expr_array)", [](tk::Args &a) {
                 // a mapping's values, which CP-SAT would read by the indices 0, 1,
                 // ..., and any other one-shot iterable (a view, a generator) as a list
                 py::object values = is_cp_sat_object(a[1].ptr()) ? py::object() : backend::iterable_as_list(a[1]);
                 py::handle terms = values ? py::handle(values) : a[1];
                 if (others_alive()) own_terms(a[0], terms);
                 return method(method(a.global(QUOR_STR("cp_model")), QUOR_STR("LinearExpr")), QUOR_STR("sum"))(terms);
             }}},
        {O, {"setHint", "(self, start: list[tuple[IVar, Real]])", set_hint}},
        {O, {"setTimeLimit", "(self, time_limit_seconds: int)", [](tk::Args &a) -> py::object {
                 backend::check_setting(a[1], "setTimeLimit: time_limit_seconds", 0.0, HUGE_VAL);
                 set_parameter(a[0], QUOR_STR("max_time_in_seconds"), a[1]);
                 return py::none();
             }}},
        {O, {"wall_time", "(self) -> Real", [](tk::Args &a) {
                 return op::mul(tk::get_attr(solver_of(a[0]), QUOR_STR("wall_time")), py::int_(1000));
             }}},
        {O, {"iterations", "(self) -> Real", [](tk::Args &) -> py::object { return py::int_(0); }}},
        {O, {"nodes", "(self) -> Real", [](tk::Args &a) { return tk::get_attr(solver_of(a[0]), QUOR_STR("num_branches")); }}},
        {O, {"addVar",
             "(self, lb: int = 0, ub: int = INFINITY, vtype: Vtype = Vtype.BINARY, name: str = '', "
             "scale_factor: float | None = None) -> IVar",
             add_var,
             "创建变量\n:param lb: 变量下界\n:param ub: 变量上界\n:param vtype: 变量类型\n:param name: 变量名\n"
             ":param scale_factor: 缩放比例\n:return: 变量"}},
        {O, {"addVars",
             "(self, *indices, lb: int = 0, ub: int = INFINITY, vtype: Vtype = Vtype.INTEGER, name: str = '', "
             "scale_factor: float | None = None)",
             add_vars}},
        {O, {"getVars", "(self) -> list[IVar]", [](tk::Args &) -> py::object { tk::raise(PyExc_NotImplementedError, py::tuple()); }}},
        {O, {"getConstrs", "(self) -> list", [](tk::Args &) -> py::object { tk::raise(PyExc_NotImplementedError, py::tuple()); }}},
        {O, {"addConstr", "(self, lin_expr, name: str)", add_constr}},
        {O, {"addConstrs", "(self, lin_exprs, name: str)", add_constrs}},
        {O, {"setObjective", "(self, expr)", set_objective}},
        {O, {"setObjectiveN", "(self, expr, index: int, priority: int = 0, weight: float = 1, name: str = '')",
             set_objective_n,
             "多目标优化，各目标按权重相加\n:param expr: 表达式\n:param index: 目标序号\n:param priority: 优先级【未实现】\n"
             ":param weight: 权重\n:param name: 名称"}},
        {O, {"addGenConstrAnd", "(self, resvar, varList: list[IVar], name: str)", [](tk::Args &a) { return add_gen_constr_logic(a, "addGenConstrAnd"); },
             "and 运算\n:param resvar: 结果变量\n:param varList: 0-1变量列表\n:param name: 名称"}},
        {O, {"addGenConstrOr", "(self, resvar: IVar, varList: list[IVar], name: str)", [](tk::Args &a) { return add_gen_constr_logic(a, "addGenConstrOr"); }}},
        {O, {"addGenConstrXOr", "(self, resvar: IVar, varList: list[IVar], name: str)", [](tk::Args &a) { return add_gen_constr_logic(a, "addGenConstrXOr"); }}},
        {O, {"addGenConstrPWL",
             "(self, var_x: IVar, var_y: IVar, x_range: list[float], y_range: list, cmp_type, M, name: str)",
             add_gen_constr_pwl}},
        {N, {"calc_ava_m", "(self, expr)", calc_ava_m}},
        {O, {"addGenConstrIndicator", "(self, binvar: IVar, binval: bool, lhs: IVar, sense: CmpType, rhs: int, M, name: str)",
             add_gen_constr_indicator}},
        {O, {"addIndicator", "(self, binvar: IVar, binval: bool, constr, name: str)", add_indicator}},
        {O, {"addGenConstrAbs", "(self, resvar, var_abs: Any, M=None, name: str = '')", add_gen_constr_abs}},
        {O, {"addGenConstrMultiply", "(self, z: IVar, vars_: tuple[IVar, IVar], name: str)", add_gen_constr_multiply,
             "x * y = z"}},
        {O, {"addRange", "(self, expr, min_value: float | int, max_value: float | int, name: str)", add_range}},
        {O, {"calc_lbub_and_expr", "(self, constr)", calc_lbub_and_expr}},
        {O, {"addConstrOr", "(self, constrs: list, ok_num: int = 1, cmp_type: CmpType = CmpType.EQUAL, M=None, name='')",
             add_constr_or,
             "约束的满足情况,满足的次数\n:param constrs: 所有的约束\n:param ok_num: 需要满足的个数\n"
             ":param cmp_type: 比较方式\n:param M: 大M\n:param name: 名称"}},
        {O, {"numVars", "(self, vtype: Vtype | None = None) -> int", num_vars}},
        {O, {"numConstraints", "(self) -> int", [](tk::Args &a) { return field(a[0], CPS_FIELD("num_constr")); }}},
        {O, {"write", "(self, filename: str, obfuscated=False)", write}},
        {O, {"read", "(self, path: str)", [](tk::Args &) -> py::object { tk::raise(PyExc_RuntimeError, "not implemented"); }}},
        {P, {"ObjVal", "(self) -> Real", [](tk::Args &a) {
                 py::object value = tk::get_attr(solver_of(a[0]), QUOR_STR("objective_value"));
                 // an objective that is one scaled variable reads in the caller's units, as the variable does
                 py::object factor = field(a[0], CPS_FIELD("objective_factor"));
                 return factor.is_none() ? value : op::truediv(value, factor);
             }}},
        {N, {"_map_status", "(self, status) -> OptimizationStatus", map_status, MAP_STATUS_DOC}},
        {O, {"optimize", "(self, obj_type: ObjType = ObjType.MINIMIZE) -> OptimizationStatus", optimize}},
        {O, {"clear", "(self)", clear}},
        {O, {"close", "(self)", close}},
        {N, {"_set_objective", "(self, obj_type: ObjType)", set_objective_on_model}},
        {N, {"_set_params", "(self)", set_params}},
        {O, {"addNoOverlap", "(self, interval_vars, M, name: str)", add_no_overlap,
             "互相之间不重复\n:param interval_vars: 间隔变量\n:param M: 不使用\n:param name: 名称"}},
        {O, {"newIntervalVar", "(self, start, size, end=None, is_present=None, name: str = '') -> Any", new_interval_var}},
        {O, {"valueExpression", "(self, expression)", value_expression}},
        {O, {"setNumThreads", "(self, num_theads: int)", [](tk::Args &a) -> py::object {
                 set_parameter(a[0], QUOR_STR("num_workers"), a[1]);
                 return py::none();
             }}},
        {O, {"addSOS", "(self, type: SOSType, vars: Sequence[IVar], wts=None, name=None)", add_sos}},
        {O, {"getVarType", "(self, var: IVar) -> Vtype", get_var_type}},
        {O, {"addCpGenConstrMin", "(self, target: IVar, varList: list[IVar | int | float], name: str) -> ICpConstraint",
             add_cp_min}},
        {N, {"_check_is_same_scale_fator", "(self, varList, msg: str)", check_same_scale}},
        {N, {"_for_scale_min_max", "(self, target: IVar, varList: list[IVar | int | float])", for_scale_min_max}},
        {N, {"_check_cpvar_scale_change", "(self, vars: list, desc: str)", check_cpvar_scale_change}},
        {N, {"_change_cpvaraffine_to_expression", "(self, var, enable_scale: bool)", change_affine,
             "将 CpVarAffine 转换为 CP-SAT 的线性表达式\n:param var: 表达式\n:param enable_scale: 是否按缩放比例取整"}},
        {O, {"addCpGenConstrMax", "(self, target: IVar, varList: list[IVar | int | float], name: str) -> ICpConstraint",
             add_cp_max, "最大值约束: target = max(varList)"}},
        {O, {"addCpGenConstrDivision", "(self, target, num, denom, name) -> ICpConstraint", add_cp_division,
             "Adds `target == num // denom` (integer division rounded towards 0)."}},
        {O, {"addCpGenConstrModulo", "(self, target, num, denom, name) -> ICpConstraint", add_cp_modulo,
             "Adds `target = expr % mod`."}},
        {O, {"addCpGenConstrMultiplication", "(self, target, expressions, name: str) -> ICpConstraint",
             add_cp_multiplication, "Adds `target == expressions[0] * .. * expressions[n]`."}},
        {O, {"addCpElement", "(self, index, variables, target, name) -> ICpConstraint", add_cp_element}},
        {O, {"addCpCircuit", "(self, arcs, name: str) -> ICpConstraint", BUILD("add_circuit", 1)}},
        {O, {"addCpMultiCircuit", "(self, arcs, name) -> ICpConstraint", BUILD("add_multiple_circuit", 1)}},
        {O, {"addCpAllowedAssignments", "(self, variables, tuples_list, name) -> ICpConstraint", add_cp_allowed}},
        {O, {"addCpForbiddenAssignments", "(self, variables, tuples_list, name) -> ICpConstraint",
             add_cp_forbidden}},
        {O, {"addCpInverse", "(self, variables, inverse_variables, name) -> ICpConstraint", add_cp_inverse}},
        {O, {"addCpMapDomain", "(self, var, bool_var_array, offset, name)", add_cp_map_domain}},
        {O, {"addCpImplication", "(self, a, b, name) -> ICpConstraint", BUILD("add_implication", 2)}},
        {O, {"addCpBoolTrueOr", "(self, literals, name) -> ICpConstraint", BUILD("add_bool_or", 1)}},
        {O, {"addCpAtLeastOneIsTrue", "(self, literals, name) -> ICpConstraint", BUILD("add_at_least_one", 1)}},
        {O, {"addCpAtMostOneIsTrue", "(self, literals, name) -> ICpConstraint", BUILD("add_at_most_one", 1)}},
        {O, {"addCpExactlyNumIsTrue", "(self, literals, num: int = 1, name='')", add_cp_exactly_num}},
        {O, {"addCpBoolTrueAnd", "(self, literals, name) -> ICpConstraint", BUILD("add_bool_and", 1)}},
        {O, {"addCpGenConstrAllDifferent", "(self, expressions, name) -> ICpConstraint", add_cp_all_different}},
        {O, {"addCpGenConstrCumulative", "(self, intervals, demands, capacity, name) -> ICpConstraint",
             add_cp_cumulative}},
        {O, {"addCpGenConstrAutomaton",
             "(self, transition_expressions: Sequence, starting_state, final_states: Sequence, "
             "transition_triples: Sequence[tuple], name) -> ICpConstraint",
             add_cp_automaton}},
        {O, {"addCpGenConstrFlowBalance",
             "(self, times, level_changes, min_level: int, max_level: int, activity_vars, name) -> ICpConstraint",
             add_cp_flow_balance}},
        {O, {"addCpBoolTrueXor", "(self, literals, name) -> ICpConstraint", BUILD("add_bool_xor", 1)}},
        {O, {"addCpConstr", "(self, lin_expr, name: str) -> ICpConstraint", add_cp_constr}},
        {O, {"addCpExactlyOneIsTrue", "(self, literals, name) -> ICpConstraint", add_cp_exactly_one}},
        {O, {"addCpNoOverlap", "(self, interval_vars, name) -> ICpConstraint", BUILD("add_no_overlap", 1)}},
        {O, {"addCpNoOverlap2D", "(self, x_interval_vars, y_interval_vars, name) -> ICpConstraint",
             BUILD("add_no_overlap_2d", 2)}},
        {O, {"addVarFromDomain", "(self, domain: CpDomain, name='') -> IVar", add_var_from_domain}},
        {O, {"addVarsFromDomain", "(self, *indices, domain: CpDomain, name: str = '') -> ITupledict",
             add_vars_from_domain}},
        {O, {"addCpExprInDomain", "(self, expr, domain: CpDomain, name) -> ICpConstraint", add_cp_expr_in_domain}},
        {O, {"addCpBoolAssumptions", "(self, boolvars: Iterable[IVar])", add_cp_bool_assumptions}},
        {O, {"debugHint", "(self, enable: bool = True)", debug_hint}},
        {O, {"showCpAssumptionResult", "(self)", show_cp_assumption_result}},
        {O, {"setCpSolutionCallback", "(self, callback)", set_cp_solution_callback}},
        // The bounds big-M formulations ask for.
        {N, {"_expr_bounds", "(self, expr)", expr_bounds}},
    };
    for (const Op &o : ops) {
        py::object f = backend::declare(m, c, own_operands(backend::idle_only(o)));
        if (std::string_view(o.def.name) == "addVar") {
            Py_XDECREF(add_var_function);
            add_var_function = f.inc_ref().ptr();
        } else if (std::string_view(o.def.name) == "valueExpression") {
            Py_XSETREF(variable::cp_value_expression, f.inc_ref().ptr());
        }
    }
    backend::set_back_end(c.build(), {.read = read_operand});
    Py_XDECREF(module_globals);
    module_globals = m.globals().inc_ref().ptr();
}

PyObject *sat_linear_expr = nullptr;  // cp_model.LinearExpr
PyObject *sat_flat_expr = nullptr;    // cp_model.FlatFloatExpr
PyObject *sat_flat_int_expr = nullptr;  // cp_model_helper.FlatIntExpr

// The constant of a CP-SAT expression as CP-SAT holds it: the exact int of
// an integer expression (a variable's is 0), else its float.
bool sat_constant(py::handle e, py::object &c) {
    if (variable::cp_var_solver(e.ptr())) {
        c = py::int_(0);
        return true;
    }
    if (!sat_linear_expr || !tk::check(PyObject_IsInstance(e.ptr(), sat_linear_expr))) return false;
    const bool whole = tk::truth(call_method(e, QUOR_STR("is_integer")));
    c = tk::get_attr(tk::borrow(whole ? sat_flat_int_expr : sat_flat_expr)(e), QUOR_STR("offset"));
    return true;
}

void init_module(tk::Module &m) {
    m.import_from("collections.abc", {"Iterable", "Sequence"});
    m.import_from("typing", {"Any"});
    py::object ortools = tk::import("ortools");
    m.set("or_version", tk::get_attr(ortools, QUOR_STR("__version__")));
    m.import_from("ortools.sat.python", {"cp_model"});
    m.import_from("ortools.util.python.sorted_interval_list", {"Domain"});
    m.import_from("typing_extensions", {"override"});
    m.import_from("quor.constants", {"CmpType", "CpDomain", "ObjType", "OptimizationStatus", "SOSType", "Vtype"});
    m.import_from("quor.func", {"name_str", "name_str_filter_empty"});
    m.import_from("quor.interface_", {"ICpConstraint", "ICpModel", "IVar"});
    m.import_from("quor.tupledict", {"ITupledict", "tupledict"});
    m.import_from("quor.utilx", {"INFINITY", "get_combinations", "is_bool_var", "is_generator", "is_list_or_tuple"});
    m.import_from("quor.variable", {"CpVar", "CpVarAffine"});
    m.set("Real", tk::steal(PyNumber_Or(reinterpret_cast<PyObject *>(&PyFloat_Type),
                                        reinterpret_cast<PyObject *>(&PyLong_Type))));
    if (!sat_linear_expr) {
        py::object cp_model = m.get("cp_model");
        sat_flat_expr = tk::get_attr(cp_model, QUOR_STR("FlatFloatExpr")).release().ptr();
        sat_linear_expr = tk::get_attr(cp_model, QUOR_STR("LinearExpr")).release().ptr();
        sat_flat_int_expr =
            tk::get_attr(tk::import("ortools.sat.python.cp_model_helper"), QUOR_STR("FlatIntExpr")).release().ptr();
        backend::add_constant_object_reader(sat_constant);
    }
    declare(m);
}

}  // namespace

PyObject *add_var_function = nullptr;
PyObject *module_globals = nullptr;

py::object add_var_body(py::handle globals, py::handle self, py::handle lb, py::handle ub, py::handle vtype,
                        py::handle name, py::handle scale_factor) {
    backend::refuse_while_solving(self, "addVar");
    static VtypeMembers members;
    const VtypeMembers &vt = members.of(tk::global(globals, QUOR_STR("Vtype")));
    bool is_bool;
    if (vtype.is(vt.integer) || vtype.is(vt.continuous)) is_bool = false;
    else if (vtype.is(vt.binary)) is_bool = true;
    else if (equals(vtype, vt.continuous) || equals(vtype, vt.integer)) is_bool = false;
    else if (equals(vtype, vt.binary)) is_bool = true;
    else backend::refuse_vtype(vtype);
    return make_var(self, tk::global(globals, QUOR_STR("CpVar")), tk::global(globals, QUOR_STR("Domain")), lb, ub, is_bool,
                    tk::Fields(self).get(QUOR_STR("_enable_scale")), scale_factor, name);
}

namespace {

// Numbers, or lists and tuples of them, that make the same domain: ints and
// floats equal and of one type, as CP-SAT's Domain reads them.
bool same_numbers(PyObject *x, PyObject *y) {
    if (x == y) return true;
    if (Py_TYPE(x) != Py_TYPE(y)) return false;
    if (PyLong_CheckExact(x)) return tk::check(PyObject_RichCompareBool(x, y, Py_EQ)) == 1;
    if (PyFloat_CheckExact(x)) return PyFloat_AS_DOUBLE(x) == PyFloat_AS_DOUBLE(y);
    if (!PyList_CheckExact(x) && !PyTuple_CheckExact(x)) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(x);
    if (PySequence_Fast_GET_SIZE(y) != n) return false;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!same_numbers(PySequence_Fast_GET_ITEM(x, i), PySequence_Fast_GET_ITEM(y, i))) return false;
    return true;
}

}  // namespace

py::object make_var(py::handle self, py::handle cls, py::handle maker, py::handle x, py::handle y, bool is_bool,
                    py::handle enable_scale, py::handle scale_factor, py::handle name) {
    const tk::Fields fields(self);
    py::object flag = fields.get(CPS_FIELD("is_cpvar_change"));
    const bool change = tk::truth(flag);
    py::object handle = handle_of(fields, self, change);
    py::handle bool_flag = is_bool ? Py_True : Py_False, second = y ? y : py::none();
    // Variables of the same domain share one Domain, and their other fields (variable::cp_var_fields): those of the
    // last two domains made are kept, each as (maker, x, y, fields), and taken where the maker, numbers and other
    // values are the same.
    py::object kept = fields.get(CPS_FIELD("var_fields")), shared, domain;  // a tuple of them, the last first
    const Py_ssize_t n = PyTuple_Check(kept.ptr()) ? PyTuple_GET_SIZE(kept.ptr()) : 0;
    for (Py_ssize_t i = 0; !shared && i < n; ++i) {
        PyObject *t = PyTuple_GET_ITEM(kept.ptr(), i);
        if (PyTuple_CheckExact(t) && PyTuple_GET_SIZE(t) == 4 && PyTuple_GET_ITEM(t, 0) == maker.ptr() &&
            variable::cp_var_fields_are(PyTuple_GET_ITEM(t, 3), bool_flag, enable_scale, scale_factor, handle) &&
            same_numbers(PyTuple_GET_ITEM(t, 1), x.ptr()) && same_numbers(PyTuple_GET_ITEM(t, 2), second.ptr()))
            shared = tk::borrow(PyTuple_GET_ITEM(t, 3));
    }
    if (shared) {
        domain = tk::borrow(variable::cp_var_fields_domain(shared).ptr());
    } else {
        PyObject *bounds[] = {x.ptr(), y.ptr()};
        domain = tk::steal(PyObject_Vectorcall(maker.ptr(), bounds, y ? 2 : 1, nullptr));
        shared = variable::cp_var_fields(domain, bool_flag, enable_scale, scale_factor, handle);
        py::object made = py::make_tuple(maker, x, second, shared);
        fields.set(CPS_FIELD("var_fields"), n ? py::tuple(py::make_tuple(made, py::handle(PyTuple_GET_ITEM(kept.ptr(), 0))))
                                              : py::tuple(py::make_tuple(made)));
    }
    PyObject *argv[] = {handle.ptr(), domain.ptr(), bool_flag.ptr(), name.ptr(), self.ptr(),
                        enable_scale.ptr(), scale_factor.ptr(), flag.ptr()};
    py::object var = variable::new_cp_var(cls, argv, 8, shared);
    if (tk::truth(enable_scale)) note_scaled(self, var, scale_factor);
    count(self, is_bool ? CPS_FIELD("bool_num_vars") : CPS_FIELD("int_num_vars"));
    // held by its model while another CpModel is alive, so that CP-SAT's rows hand back this CpVar (whose model a
    // slot tells) when the caller dropped it; alone, no row is walked and nothing need be held
    if (!change) on_model(self, QUOR_STR("_append_int_var"), var);
    else if (others_alive()) tk::check(PyList_Append(fields.get(CPS_FIELD("vars")).ptr(), var.ptr()));
    return var;
}

py::object own_call(py::handle self, const char *op, std::initializer_list<py::handle> args, py::handle kwnames,
                    py::handle owner) {
    py::object name = tk::steal(PyUnicode_InternFromString(op));
    py::object f = owner ? tk::super_attr(owner, self, name) : tk::get_attr(self, name);
    PyObject *stack[9];
    size_t n = 1;
    for (py::handle h : args) stack[n++] = h.ptr();
    const size_t positional = n - 1 - (kwnames ? PyTuple_GET_SIZE(kwnames.ptr()) : 0);
    backend::OwnCall own(self, op);
    return tk::steal(PyObject_Vectorcall(f.ptr(), stack + 1, positional | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr()));
}

bool unnamed_is_kept(py::handle constraint, py::handle name) {
    if (!PyUnicode_CheckExact(name.ptr()) || PyUnicode_GET_LENGTH(name.ptr()) != 0) return false;
    // CP-SAT's constraint class and its with_name, as first seen
    static PyObject *constraint_type = nullptr, *with_name = nullptr;
    if (!constraint_type) {
        py::object cls = tk::get_attr(tk::import("ortools.sat.python.cp_model_helper"), QUOR_STR("Constraint"));
        if (!PyType_Check(cls.ptr())) return false;
        PyObject *f = _PyType_Lookup(reinterpret_cast<PyTypeObject *>(cls.ptr()), QUOR_STR("with_name").ptr());
        // OR-tools' own is a native method
        if (!f || !PyInstanceMethod_Check(f) || !PyCFunction_Check(PyInstanceMethod_GET_FUNCTION(f))) return false;
        with_name = Py_NewRef(f);
        constraint_type = cls.release().ptr();
    }
    PyTypeObject *type = Py_TYPE(constraint.ptr());
    return reinterpret_cast<PyObject *>(type) == constraint_type &&
           _PyType_Lookup(type, QUOR_STR("with_name").ptr()) == with_name;
}

py::object own_factor(tk::Args &a, py::handle item) {
    if (exact_type(item, a.global(QUOR_STR("CpVar")))) {
        py::object f = tk::get_attr(item, QUOR_STR("_scale_factor"));
        return tk::truth(f) ? f : py::int_(1);
    }
    if (exact_type(item, a.global(QUOR_STR("CpVarAffine")))) return method(item, QUOR_STR("get_scale_factor"))();
    return py::object();
}

void note_scaled(py::handle self, py::handle var, py::handle factor) {
    if (tk::truth(factor) && !equals(factor, py::int_(1)))
        tk::check(PySet_Add(field(self, CPS_FIELD("scaled")).ptr(), tk::get_attr(var, QUOR_STR("index")).ptr()));
}

bool has_scaled(py::handle self) { return PySet_GET_SIZE(field(self, CPS_FIELD("scaled")).ptr()) > 0; }

bool scaled_literal(py::handle self, py::handle item) {
    PyObject *p = item.ptr();
    if (!has_scaled(self) || (!is_sat_int_var(p) && !is_negated_literal(p))) return false;
    const long long i = py::cast<long long>(tk::get_attr(item, QUOR_STR("index")));  // b.Not()'s is -1 - b's
    return tk::check(PySet_Contains(field(self, CPS_FIELD("scaled")).ptr(), py::int_(i < 0 ? -i - 1 : i).ptr()));
}

void refuse_scaled_literals(py::handle self, py::handle o) {
    if (!scaled_literal(self, o)) return;
    const bool own = variable::cp_var_solver(o.ptr());
    backend::refuse_non_binary(py::cast<std::string>(tk::str(own ? tk::get_attr(o, QUOR_STR("VarName")) : tk::borrow(o.ptr()))));
}

QUOR_MODULE("quor.cpsolver", init_module, {.doc = "约束规划", .postponed = true});

}  // namespace quor::cpsolver
