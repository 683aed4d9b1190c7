// CplexMpSolver's general constraints: the interface's formulations reached as
// quor's own calls, docplex's logical operators and indicators, and the rows
// written here (absolute value, product, range, either-or, no-overlap, SOS).
#include "bigm.h"
#include "cplexmpsolver.h"
#include "interface_.h"

#include <string_view>
#include <vector>

namespace quor::cplexmpsolver {
namespace {

// docplex's logical operators and indicators take binary variables only: an
// integer variable within [0, 1] (checked binary before) goes through a binary
// tied to it.
py::object as_binary(py::handle self, py::handle var, py::handle name) {
    if (!tk::check(PyObject_IsInstance(var.ptr(), docplex_var)) ||
        equals(attr(var, QUOR_STR("cplex_typecode")), QUOR_STR("B")))
        return tk::borrow(var.ptr());
    py::object b = add_binary(self);
    own_row(self, op::eq(b, var), name);
    return b;
}

}  // namespace

// ---- general constraints ---------------------------------------------------------------

// IModel's own body of `operation` (IModel.<operation>(*args), self first) on values already read, as quor's
// own call (backend::OwnCall): it reads nothing again.
py::object interface_body(tk::Args &a, py::handle operation, std::initializer_list<py::handle> args) {
    backend::OwnCall own(a[0], PyUnicode_AsUTF8(operation.ptr()));
    return backend::call_object(attr(a.global(QUOR_STR("IModel")), operation), args, {}, py::handle());
}

// (self, resvar, varList, name): resvar == model.<logical>(*varList), the
// numbers among the members folded first.
tk::Body logical(const char *method) {
    return [method](tk::Args &a) -> py::object {
        py::handle self = a[0];
        bool is_and = std::string_view(method) == "logical_and";
        backend::add_logical(a, is_and, [&](py::handle resvar, py::handle vars, py::handle name) {
            py::list members;
            for (py::handle v : vars) members.append(as_binary(self, v, name));
            py::object f = attr(model_of(self), py::str(method));
            py::object rhs = tk::steal(PyObject_CallObject(f.ptr(), tk::steal(PySequence_Tuple(members.ptr())).ptr()));
            own_row(self, op::eq(resvar, rhs), name);
        });
        return py::none();
    };
}

// (self, binvar, binval, lhs, sense, rhs, M, name)
py::object add_gen_constr_indicator(tk::Args &a) {
    // A row that never holds or is left open is told here; the interface's
    // big-M rows take the rest.
    py::object cmp = a.global(QUOR_STR("CmpType"));
    double sense = equals(a[4], attr(cmp, QUOR_STR("GREATER_EQUAL"))) ? -1.0
                   : equals(a[4], attr(cmp, QUOR_STR("EQUAL")))        ? 0.0
                                                                       : 1.0;
    Row r;
    py::object lhs = tk::borrow(a[3].ptr()), how = tk::borrow(a[4].ptr()), rhs = tk::borrow(a[5].ptr());
    if (read_sides(a[3], a[5], sense, r, "addGenConstrIndicator") && !r.plain) {
        backend::Judged j = backend::judge_side(r.side, r.constant, r.sense, "addGenConstrIndicator");
        if (j.open && r.ambiguous) refuse_ambiguous_open("addGenConstrIndicator");
        py::object terms = terms_of(r, "addGenConstrIndicator");
        if (j.never) {
            backend::fix_other_value(a[0], a[1], a[2], a[7]);
            return py::none();
        }
        if (j.open) {
            own_row(a[0], j.sense > 0 ? op::le(terms, judged_value(j)) : op::ge(terms, judged_value(j)), a[7]);
            return py::none();
        }
        // the terms against the judged number
        lhs = terms;
        rhs = backend::num_float(j.value);
        how = attr(cmp, j.sense > 0 ? QUOR_STR("LESS_EQUAL") : j.sense < 0 ? QUOR_STR("GREATER_EQUAL") : QUOR_STR("EQUAL"));
    }
    return interface_body(a, QUOR_STR("addGenConstrIndicator"), {a[0], a[1], a[2], lhs, how, rhs, a[6], a[7]});
}

// (self, binvar, binval, constr, name)
py::object add_indicator(tk::Args &a) {
    py::object name = tk::truth(a[4]) ? tk::borrow(a[4].ptr()) : py::none();
    // docplex takes the active value as the int 0 or 1 only
    py::object binval = py::int_(tk::truth(a[2]) ? 1 : 0);
    backend::Judged j{backend::num_of(0.0), 0.0, false, false};
    checked_row(a[3], "addIndicator", &j);
    // A side beyond INFINITY against the sense never holds: binvar takes the other value.
    if (j.never) {
        backend::fix_other_value(a[0], a[1], a[2], a[4]);
        return py::none();
    }
    // A row left open holds whatever binvar is: it goes as a row of its own.
    if (j.open) {
        own_row(a[0], a[3], a[4]);
        return py::none();
    }
    py::object binvar = as_binary(a[0], a[1], a[4]);
    call_kw(model_of(a[0]), QUOR_STR("add_indicator"), {binvar, a[3], binval}, {name}, QUOR_KWNAMES("name"));
    return py::none();
}

// (self, resvar, var_abs, M, name): M is not needed.
py::object add_gen_constr_abs(tk::Args &a) {
    py::object abs = call(model_of(a[0]), QUOR_STR("abs"), {a[2]});
    own_row(a[0], op::eq(a[1], abs), a[4]);
    return py::none();
}

// (self, z, vars_, name): z = x * y with x binary, exact over y's bounds [L, U]:
// z <= U x, z >= L x, z <= y - L (1 - x), z >= y - U (1 - x).
py::object add_gen_constr_multiply(tk::Args &a) {
    py::handle self = a[0], z = a[1], vars = a[2], name = a[3];
    interface_body(a, QUOR_STR("addGenConstrMultiply"), {self, z, vars, name});  // two factors
    auto [x, y] = backend::binary_first(vars);
    bigm::Rows rows(self, "addGenConstrMultiply", name);
    auto [lo, hi] = rows.bounds(y);
    py::object L = rows.end(lo), U = rows.end(hi);
    backend::product_rows(z, x, y, L, U, [&](py::object row) { own_row(self, row, name); });
    return py::none();
}

// (self, target_expr, cmp_type, max_array, name, M): the interface's
// formulation, the numbers of the list handed on as floats.
py::object extreme(tk::Args &a, py::handle operation) {
    py::list items = interface_::package_floats(a[3], PyUnicode_AsUTF8(operation.ptr()));
    return interface_body(a, operation, {a[0], a[1], a[2], items, a[4], a[5]});
}

// (self, expr, min_value, max_value, name)
py::object add_range(tk::Args &a) {
    py::object model = model_of(a[0]);
    Row lo, hi;
    if (!read_sides(a[1], a[2], -1.0, lo, "addRange") || !read_sides(a[1], a[3], 1.0, hi, "addRange")) {
        // an expression that is no linear one of docplex's (a quadratic one): docplex's to take or refuse
        py::object l = side(a[2], -1.0, "addRange"), h = side(a[3], 1.0, "addRange");
        call_kw(model, QUOR_STR("add_range"), {l, a[1], h}, {a[4]}, QUOR_KWNAMES("rng_name"));
        return py::none();
    }
    auto row_against = [&](py::handle terms, const backend::Judged &j) {
        return call(model, QUOR_STR("linear_constraint"),
                    {terms, judged_value(j), j.sense < 0 ? QUOR_STR("ge") : QUOR_STR("le")});
    };
    auto add = [&](py::handle row) { call_kw(model, QUOR_STR("add_constraint"), {row}, {a[4]}, QUOR_KWNAMES("ctname")); };
    if (lo.right_terms || hi.right_terms) {
        // an expression side: no range holds it (docplex takes numbers only).
        // Each side is a row of its own, its terms against its judged side,
        // both built before either is added
        py::object rows[2];
        for (int i = 0; i < 2; ++i) {
            Row &r = i ? hi : lo;
            backend::Judged j = backend::judge_side(r.side, r.constant, r.sense, "addRange");
            if (j.open && r.ambiguous) refuse_ambiguous_open("addRange");
            rows[i] = row_against(terms_of(r, "addRange"), j);
        }
        for (py::handle row : rows) add(row);
        return py::none();
    }
    if (lo.plain && hi.plain && backend::num_is_zero(lo.constant)) {
        call_kw(model, QUOR_STR("add_range"), {a[2], a[1], a[3]}, {a[4]}, QUOR_KWNAMES("rng_name"));
        return py::none();
    }
    backend::Judged l = backend::judge_side(lo.side, lo.constant, -1.0, "addRange");
    backend::Judged h = backend::judge_side(hi.side, hi.constant, 1.0, "addRange");
    if (l.open && h.open && lo.ambiguous) refuse_ambiguous_open("addRange");
    py::object terms = terms_of(lo, "addRange");
    auto add_side = [&](const backend::Judged &j) { add(row_against(terms, j)); };
    if (!l.open && !h.open && backend::num_cmp(backend::num_sub(lo.side, hi.side, "addRange"), 0.0) > 0) {
        // sides that cross never hold: each a row of its own (docplex refuses such a range)
        add_side(l), add_side(h);
    } else if (l.never || l.open || h.never || h.open) {
        // one side: the one that never holds (an infeasible row of its own),
        // else the one not open (docplex misreads a range with an infinite side)
        add_side(l.never ? l : h.never ? h : h.open && !l.open ? l : h);
    } else {
        call_kw(model, QUOR_STR("add_range"), {judged_value(l), terms, judged_value(h)}, {a[4]},
                QUOR_KWNAMES("rng_name"));
    }
    return py::none();
}

// (self, constrs, ok_num=1, cmp_type=CmpType.EQUAL, M=None, name='')
py::object add_constr_or(tk::Args &a) {
    py::handle self = a[0], constrs = a[1], name = a[5];
    // the sense, ok_num, M and every constraint are read before anything is added
    backend::OrArgs given = backend::or_args(a[3], a[2], a[4], a[0]);
    std::vector<backend::OrRow> rows;
    for (py::handle c : constrs) {
        Row r;
        if (!read_row(c, r, "addConstrOr")) {
            call(self, QUOR_STR("calc_lbub_and_expr"), {c});  // refuses it
            tk::raise(PyExc_TypeError, "addConstrOr: " + py::cast<std::string>(tk::repr(c)) + " is no linear row");
        }
        backend::Judged j = backend::judge_side(r.side, r.constant, r.sense, "addConstrOr");
        if (j.open && r.ambiguous) refuse_ambiguous_open("addConstrOr");
        rows.push_back(backend::or_row(terms_of(r, "addConstrOr"), j));
    }
    backend::add_or_rows(self, given, rows, name, true);
    return py::none();
}

// (self, interval_vars, M, name)
py::object add_no_overlap(tk::Args &a) {
    py::handle self = a[0], M = a[2], name = a[3];
    if (M.is_none()) tk::raise(PyExc_RuntimeError, "cplex addNoOverlap 需显式指定 M");
    py::list intervals = tk::steal(PySequence_List(a[1].ptr()));
    backend::no_overlap_rows(intervals, M, [&] { return add_binary(self); },
                             [&](py::object row) { own_row(self, row, name); });
    return py::none();
}

// (self, type, vars, wts=None, name=None)
py::object add_sos(tk::Args &a) {
    py::object k = py::int_(backend::sos_kind(a[1], a.global(QUOR_STR("SOSType"))) == 1 ? 1 : 2);
    backend::SosMembers set = backend::sos_members(a[2], a[3]);
    call_kw(model_of(a[0]), QUOR_STR("add_sos"), {set.vars}, {k, set.ranks, a[4]},
            QUOR_KWNAMES("sos_arg", "weights", "name"));
    return py::none();
}

}  // namespace quor::cplexmpsolver
