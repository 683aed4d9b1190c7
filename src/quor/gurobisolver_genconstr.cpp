// quor.gurobisolver's general constraints: gurobipy's own where it has one,
// else quor's rows through the back end's own operations.
#include "gurobisolver.h"
#include "bigm.h"

#include <utility>
#include <vector>

namespace quor::gurobi {
namespace {

// binvar takes the value other than binval: an indicator whose row never holds.
void fix_other_value(py::handle self, py::handle binvar, py::handle binval, py::handle name) {
    own_row(self, tk::op::eq(binvar, py::int_(tk::truth(binval) ? 0 : 1)), name);
}

// gurobipy's indicator binvar = binval (a bool, 0 or 1 as read) -> lhs (sense) rhs, `sense` 1 for <=, -1
// for >=, 0 for ==; without rhs, lhs is a row of gurobipy's.
py::object native_indicator(py::handle self, py::handle binvar, py::handle binval, py::handle name, py::handle lhs,
                            double sense = 0.0, py::handle rhs = py::handle()) {
    py::object m = model_of(self), active = py::bool_(tk::truth(binval));
    py::handle g = sense > 0 ? k.grb_le : sense < 0 ? k.grb_ge : k.grb_eq;
    if (!rhs) return backend::call_kw(m, QUOR_STR("addGenConstrIndicator"), {binvar, active, lhs}, {name}, QUOR_KWNAMES("name"));
    return backend::call_kw(m, QUOR_STR("addGenConstrIndicator"), {binvar, active, lhs, g, rhs}, {name},
                            QUOR_KWNAMES("name"));
}

// The row of an indicator that holds whatever binvar is: its terms + 0·binvar
// against Gurobi's infinity, a row of quor's own (gurobipy still checks that
// binvar is in the model).
void add_open_row(py::handle self, py::handle binvar, py::handle terms, double sense, py::handle name) {
    py::object left = tk::op::add(terms, tk::op::mul(py::int_(0), binvar));
    own_row(self, row_of(left, sense, py::float_(sense * k.infinity)), name);
}

// An indicator on a row read by read_row: binvar = binval forces it.
void add_indicator_row(py::handle self, py::handle binvar, py::handle binval, const Row &r, py::handle name,
                       const char *operation) {
    backend::Judged j = backend::judge_side(r.side, r.constant, r.sense, operation);
    // A side beyond INFINITY against the sense never holds: binvar takes the other value.
    if (j.never) return fix_other_value(self, binvar, binval, name);
    // the constants gathered on the right (none to gather: lhs as it is)
    py::object terms = r.right_terms || !backend::num_is_zero(r.constant) ? terms_of(r) : r.lhs;
    // A side left open holds whatever binvar is.
    if (j.open) return add_open_row(self, binvar, terms, j.sense, name);
    native_indicator(self, binvar, binval, name, terms, j.sense, backend::num_float(j.value));
}

// A bound as a row coefficient: one at or beyond +-INFINITY counts as +-INFINITY.
py::object clamp(py::handle bound) {
    if (!bigm::is_unbounded(bound)) return py::reinterpret_borrow<py::object>(bound);
    py::object inf = py::int_(1000000000000LL);
    return bigm::as_double(bound) < 0 ? tk::op::neg(inf) : inf;
}

}  // namespace

// Gurobi's and / or take variables only: numbers among the members are folded.
tk::Body logical(bool is_and) {
    return [is_and](tk::Args &a) -> py::object {
        py::object m = model_of(a[0]);
        backend::add_logical(a, is_and, [&](py::handle resvar, py::handle vars, py::handle name) {
            backend::call_kw(m, is_and ? QUOR_STR("addGenConstrAnd") : QUOR_STR("addGenConstrOr"), {resvar, vars},
                             {name}, QUOR_KWNAMES("name"));
        });
        return py::none();
    };
}

// r = x xor y through the interface's four rows (varList's two items as read).
py::object add_gen_constr_xor(tk::Args &a) {
    py::handle self = a[0], r = a[1];
    namespace op = tk::op;
    py::handle x = PySequence_Fast_GET_ITEM(a[2].ptr(), 0), y = PySequence_Fast_GET_ITEM(a[2].ptr(), 1);
    for (const py::object &row : {op::ge(r, op::sub(x, y)), op::ge(r, op::sub(y, x)), op::le(r, op::add(x, y)),
                                  op::le(r, op::sub(op::sub(py::int_(2), x), y))})
        own_row(self, row, a[3]);
    return py::none();
}

// (self, binvar, binval, lhs, sense, rhs, M, name): lhs and rhs numbers or expressions of the model.
py::object add_gen_constr_indicator(tk::Args &a) {
    double s = a[4].ptr() == k.cmp_ge ? -1.0 : a[4].ptr() == k.cmp_eq ? 0.0 : 1.0;
    py::handle lhs = a[3], rhs = a[5];
    if (!is_expression(lhs) && is_expression(rhs)) std::swap(lhs, rhs), s = -s;  // a number on the left
    Row r;
    if (read_row(lhs, rhs, s, r, "addGenConstrIndicator"))
        add_indicator_row(a[0], a[1], a[2], r, a[7], "addGenConstrIndicator");
    else  // lhs another object of gurobipy's: gurobipy reads it
        native_indicator(a[0], a[1], a[2], a[7], lhs, s, rhs);
    return py::none();
}

// (self, binvar, binval, constr, name): constr a row of the model's or a bool.
py::object add_indicator(tk::Args &a) {
    Row r;
    if (PyBool_Check(a[3].ptr())) {  // a row that always holds, or never: binvar takes the other value
        if (a[3].ptr() == Py_False) fix_other_value(a[0], a[1], a[2], a[4]);
    } else if (read_temp_constr(a[3], r, "addIndicator")) {
        add_indicator_row(a[0], a[1], a[2], r, a[4], "addIndicator");
    } else {
        native_indicator(a[0], a[1], a[2], a[4], a[3]);
    }
    return py::none();
}

// (self, resvar, var_abs, M, name): an expression goes through a free variable.
py::object add_gen_constr_abs(tk::Args &a) {
    py::handle self = a[0], name = a[4];
    py::object x = tk::borrow(a[2].ptr());
    if (!PyObject_TypeCheck(x.ptr(), reinterpret_cast<PyTypeObject *>(k.var_type))) {
        x = own_call(self, QUOR_STR("addVar"), {tk::op::neg(a.global(QUOR_STR("INFINITY")))}, QUOR_KWNAMES("lb"));
        own_row(self, tk::op::eq(x, a[2]), name);
    }
    backend::call_kw(model_of(self), QUOR_STR("addGenConstrAbs"), {a[1], x}, {name}, QUOR_KWNAMES("name"));
    return py::none();
}

// (self, z, vars_, name)
py::object add_gen_constr_multiply(tk::Args &a) {
    py::handle self = a[0], z = a[1], name = a[3];
    tk::warn("gurobi使用下该方法<addConstrMultiply>可能会影响性能", PyExc_UserWarning);
    forward_base(a, QUOR_STR("addGenConstrMultiply"), QUOR_KWNAMES("name"), {z, a[2], name});
    py::object x = tk::borrow(PySequence_Fast_GET_ITEM(a[2].ptr(), 0));
    py::object y = tk::borrow(PySequence_Fast_GET_ITEM(a[2].ptr(), 1));
    Facts fx = facts_of(self, x), fy = facts_of(self, y);
    auto boolean = [](const Facts &f) { return f.lb == 0.0 && f.ub == 1.0; };
    if (!boolean(fx) && !boolean(fy)) tk::raise(PyExc_RuntimeError, "At least one binary variable is required.");
    if (boolean(fy)) std::swap(x, y), std::swap(fx, fy);
    // Exact over y in [L, U]: x = 1 gives z = y, x = 0 gives z = 0.
    py::object L = clamp(py::float_(fy.lb)), U = clamp(py::float_(fy.ub));
    backend::product_rows(z, x, y, L, U, [&](py::object row) { own_row(self, row, name); });
    return py::none();
}

// (self, constrs, ok_num, cmp_type, M, name)
py::object add_constr_or(tk::Args &a) {
    py::handle self = a[0], constrs = a[1], name = a[5];
    // The sense, ok_num, M and every row are read and judged before anything
    // is added: a refused call leaves the model as it was.
    backend::OrArgs given = backend::or_args(a[3], a[2], a[4], a[0]);
    std::vector<backend::OrRow> rows;
    for (py::handle c : constrs) {
        Row r;
        if (read_temp_constr(c, r, "addConstrOr")) {
            backend::Judged j = backend::judge_side(r.side, r.constant, r.sense, "addConstrOr");
            rows.push_back(backend::or_row(terms_of(r), j));
        } else {
            auto split = tk::unpack(backend::call(self, QUOR_STR("calc_lbub_and_expr"), {c}), 3);
            backend::refuse_nan_sides(split[0], split[1], "addConstrOr");
            backend::gather_split(split[0], split[1], split[2], "addConstrOr");
            rows.push_back(backend::or_row(split[0], split[1], split[2]));
        }
    }
    backend::add_or_rows(self, given, rows, name);
    return py::none();
}

// (self, interval_vars, M, name)
py::object add_no_overlap(tk::Args &a) {
    py::handle self = a[0], M = a[2], name = a[3];
    if (M.is_none()) tk::raise(PyExc_RuntimeError, "gurobi addNoOverlap 需显式指定 M");
    py::list ivs = tk::steal(PySequence_List(a[1].ptr()));
    py::handle binary = k.vt_binary;
    backend::no_overlap_rows(
        ivs, M, [&] { return own_call(self, QUOR_STR("addVar"), {binary}, QUOR_KWNAMES("vtype")); },
        [&](py::object row) { own_row(self, row, name); });
    return py::none();
}

}  // namespace quor::gurobi
