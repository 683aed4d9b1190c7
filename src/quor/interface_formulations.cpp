// Default big-M formulations of IModel's general constraints. Every variable
// and row goes through self's own operations, looked up as attributes, and
// every row is built by the operands' own operators. The rows that carry
// quor's numbers are marked backend::OwnRow: a big-M side at INFINITY keeps
// its number there. A side the caller wrote open stays open.
#include "interface_.h"

#include "backend_common.h"
#include "bigm.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace quor::interface_ {
namespace {

namespace op = tk::op;

py::object method(py::handle self, py::handle name) { return tk::get_attr(self, name); }

// self.addConstr(row, name) for a row of the caller's.
void add_caller_row(py::handle self, py::handle row, py::handle name) {
    method(self, QUOR_STR("addConstr"))(row, name);
}

// self.addConstr(row, name) for a row of quor's own.
void add_row(py::handle self, py::handle row, py::handle name) {
    backend::OwnRow own(row);
    add_caller_row(self, row, name);
}

// self.addConstr(row, name=name) for a row of quor's own.
void add_row_kw(py::handle self, py::handle row, py::handle name) {
    backend::OwnRow own(row);
    method(self, QUOR_STR("addConstr"))(row, py::arg("name") = name);
}

py::object item(py::handle seq, Py_ssize_t i) {
    return tk::steal(PyObject_GetItem(seq.ptr(), py::int_(i).ptr()));
}

Py_ssize_t length(py::handle o) {
    Py_ssize_t n = PyObject_Size(o.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

py::object enum_member(tk::Args &a, py::handle enum_name, py::handle member) {
    return tk::get_attr(a.global(enum_name), member);
}

bool equals(py::handle x, py::handle y) { return op::test(x, y, Py_EQ); }

// (1 - z) * M
py::object relax(py::handle z, py::handle M) {
    return op::mul(op::sub(py::int_(1), z), M);
}

// sum(items): starts from the integer 0 and adds with +.
py::object sum_from_zero(const py::list &items) {
    py::object total = py::int_(0);
    for (py::handle v : items) op::add_to(total, v);
    return total;
}

// Max and min share their loop: the plain row of an item needs no binary
// (>= for max, <= for min); the relaxed row goes the other way.
enum class Extreme { Max, Min };

py::object add_extreme(tk::Args &a, Extreme kind) {
    py::handle self = a[0], target = a[1], cmp_type = a[2], name = a[4];
    bool is_max = kind == Extreme::Max;
    py::object M = tk::borrow(a[5].ptr());  // read by the operation's reader
    py::object ge = enum_member(a, QUOR_STR("CmpType"), QUOR_STR("GREATER_EQUAL"));
    py::object le = enum_member(a, QUOR_STR("CmpType"), QUOR_STR("LESS_EQUAL"));
    // Senses tested >= first, then <=; any other value is handled as ==.
    bool is_ge = equals(cmp_type, ge);
    bool is_le = !is_ge && equals(cmp_type, le);
    bool plain_only = is_max ? is_ge : is_le;
    bool relaxed_only = is_max ? is_le : is_ge;
    py::list items = tk::steal(PySequence_List(a[3].ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        py::object v = backend::number(PyList_GET_ITEM(items.ptr(), i), is_max ? "addGenConstrMax" : "addGenConstrMin",
                                       "a constant");
        tk::check(PyList_SetItem(items.ptr(), i, v.release().ptr()));
    }
    if (!plain_only && items.empty())
        tk::raise(PyExc_ValueError, is_max ? "addGenConstrMax: max_array must not be empty"
                                           : "addGenConstrMin: min_array must not be empty");

    std::optional<bigm::Rows> open;
    if (!plain_only && bigm::is_open(M)) open.emplace(self, is_max ? "addGenConstrMax" : "addGenConstrMin", name);
    // The relaxed row of item v holds over the bounds with M at least
    // hi(target - v) for the max, -lo(target - v) for the min.
    auto big_m = [&](py::handle v) -> py::object {
        if (!open) return M;
        if (!open->has_hook()) return open->open();
        auto [lo, hi] = open->bounds(op::sub(target, v));
        return open->m(is_max ? hi : -lo);
    };

    py::object name_str = a.global(QUOR_STR("_name_str"));
    long long k = 0;
    auto add = [&](py::handle row) { add_row_kw(self, row, name_str(name, ++k)); };
    auto plain = [&](py::handle v) { return is_max ? op::ge(target, v) : op::le(target, v); };
    py::object binary = enum_member(a, QUOR_STR("Vtype"), QUOR_STR("BINARY"));
    py::list binaries;
    for (py::handle v : items) {
        if (!relaxed_only) add(plain(v));
        if (plain_only) continue;
        py::object u = method(self, QUOR_STR("addVar"))(py::arg("lb") = 0, py::arg("ub") = 1,
                                                         py::arg("vtype") = binary);
        binaries.append(u);
        py::object Mv = big_m(v);
        if (is_max)
            add(op::le(target, op::add(v, relax(u, Mv))));
        else
            add(op::ge(target, op::sub(v, relax(u, Mv))));
    }
    if (!plain_only) add(op::ge(sum_from_zero(binaries), py::int_(1)));
    return py::none();
}

}  // namespace

py::list package_floats(py::handle items, const char *operation) {
    py::list out = tk::steal(PySequence_List(items.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(out.ptr()); ++i) {
        PyObject *v = PyList_GET_ITEM(out.ptr(), i);
        backend::Num n;
        // an int stays one: docplex keeps ints exactly in its expressions
        if (PyFloat_CheckExact(v) || PyLong_CheckExact(v) || !backend::read_num(v, n, operation, "a constant")) continue;
        py::object f = py::float_(backend::num_coefficient(n, operation, "a constant"));
        tk::check(PyList_SetItem(out.ptr(), i, f.release().ptr()));
    }
    return out;
}

py::object add_gen_constr_max(tk::Args &a) { return add_extreme(a, Extreme::Max); }
py::object add_gen_constr_min(tk::Args &a) { return add_extreme(a, Extreme::Min); }

py::object add_gen_constr_and(tk::Args &a) {
    py::handle self = a[0], r = a[1], vars = a[2], name = a[3];
    for (py::handle x : vars) add_row(self, op::le(r, x), name);
    py::object total = method(self, QUOR_STR("Sum"))(vars);
    py::object rhs = op::add(op::sub(total, py::int_(length(vars))), py::int_(1));
    add_row(self, op::ge(r, rhs), name);
    return py::none();
}

py::object add_gen_constr_or(tk::Args &a) {
    py::handle self = a[0], r = a[1], vars = a[2], name = a[3];
    for (py::handle x : vars) add_row(self, op::ge(r, x), name);
    add_row(self, op::le(r, method(self, QUOR_STR("Sum"))(vars)), name);
    return py::none();
}

py::object add_gen_constr_xor(tk::Args &a) {
    py::handle self = a[0], r = a[1], vars = a[2], name = a[3];
    py::object x = item(vars, 0), y = item(vars, 1);
    add_row(self, op::ge(r, op::sub(x, y)), name);
    add_row(self, op::ge(r, op::sub(y, x)), name);
    add_row(self, op::le(r, op::add(x, y)), name);
    add_row(self, op::le(r, op::sub(op::sub(py::int_(2), x), y)), name);
    return py::none();
}

// The breakpoints of addGenConstrPWL read at the door: an int when whole, else a float.
py::list breakpoints(py::handle values) {
    py::list read;
    for (py::handle v : values) {
        backend::Num n;  // a number, as the operation's reader took it
        backend::read_num(v, n, "addGenConstrPWL", "a breakpoint");
        read.append(backend::num_int_or_float(n));
    }
    return read;
}

py::object add_gen_constr_pwl(tk::Args &a) {
    py::handle self = a[0], var_x = a[1], var_y = a[2], name = a[7];
    py::object M = a[6].is_none() ? tk::get_attr(self, QUOR_STR("INFINITY")) : tk::borrow(a[6].ptr());
    py::list x_range = breakpoints(a[3]), y_range = breakpoints(a[4]);
    Py_ssize_t n = length(y_range);
    // a sense per piece, or one for all (the lengths are the reader's to check)
    py::object senses = tk::borrow(a[5].ptr());
    if (!PyList_Check(senses.ptr())) {
        py::list repeated;
        for (Py_ssize_t k = 0; k < n; ++k) repeated.append(a[5]);
        senses = repeated;
    }

    py::object binary = enum_member(a, QUOR_STR("Vtype"), QUOR_STR("BINARY"));
    py::object z = method(self, QUOR_STR("addVars"))(n, py::arg("vtype") = binary, py::arg("lb") = 0,
                                                     py::arg("ub") = 1);
    add_row(self, op::eq(method(z, QUOR_STR("quicksum"))(), py::int_(1)), name);

    // M left open: the outer pieces end at the bounds of var_x (widened to
    // their breakpoints) and each value row gets its own M.
    std::optional<bigm::Rows> open;
    if (bigm::is_open(a[6])) open.emplace(self, "addGenConstrPWL", name);
    bool hooked = open && open->has_hook();
    py::object first_lo = op::neg(M), last_hi = M;
    if (open && !hooked) {
        first_lo = op::neg(open->open());
        last_hi = open->open();
    } else if (hooked) {
        auto [lo, hi] = open->bounds(var_x);
        first_lo = open->end(lo);
        last_hi = open->end(hi);
        if (n > 1) {
            py::object first = item(x_range, 0), last = item(x_range, n - 2);
            if (op::test(first, first_lo, Py_LT)) first_lo = first;
            if (op::test(last, last_hi, Py_GT)) last_hi = last;
        }
    }

    Py_ssize_t count = length(z);
    py::dict upper, lower;
    for (Py_ssize_t k = 0; k < count; ++k) {
        upper[py::int_(k)] = k < count - 1 ? item(x_range, k) : last_hi;
        lower[py::int_(k)] = k == 0 ? first_lo : item(x_range, k - 1);
    }
    py::str star("*");
    // A sum whose coefficients are all 0 comes back as numpy's 0.0, which
    // solver packages may refuse in a row: a plain number takes its place.
    auto piece_end = [&](py::handle coeff) {
        py::object e = method(z, QUOR_STR("quickprod"))(coeff, star);
        if (!PyLong_CheckExact(e.ptr()) && !PyFloat_CheckExact(e.ptr()) && backend::is_real(e))
            e = bigm::number(bigm::as_double(e));
        return e;
    };
    add_row(self, op::le(var_x, piece_end(upper)), name);
    add_row(self, op::ge(var_x, piece_end(lower)), name);

    py::object eq = enum_member(a, QUOR_STR("CmpType"), QUOR_STR("EQUAL"));
    py::object le = enum_member(a, QUOR_STR("CmpType"), QUOR_STR("LESS_EQUAL"));
    for (Py_ssize_t k = 0; k < n; ++k) {
        py::object c = item(senses, k), value = item(y_range, k), zk = item(z, k);
        bool is_eq = equals(c, eq), is_le = is_eq || equals(c, le), is_ge = is_eq || !is_le;
        py::object m_le = M, m_ge = M;
        if (open && !hooked) {
            m_le = m_ge = open->open();
        } else if (hooked) {
            // var_y <= value + (1 - z)·M needs M >= hi(var_y - value); the >= row -lo.
            auto [lo, hi] = open->bounds(op::sub(var_y, value));
            if (is_le) m_le = open->m(hi);
            if (is_ge) m_ge = open->m(-lo);
        }
        if (is_le) add_row(self, op::le(var_y, op::add(value, relax(zk, m_le))), name);
        if (is_ge) add_row(self, op::ge(var_y, op::sub(value, relax(zk, m_ge))), name);
    }
    return py::none();
}

py::object add_gen_constr_indicator(tk::Args &a) {
    py::handle self = a[0], binvar = a[1], sense = a[4], name = a[7];
    py::object M = tk::borrow(a[6].ptr()), lhs = tk::borrow(a[3].ptr());
    py::object rhs = backend::side_number(a[5], "addGenConstrIndicator", "the right-hand side", lhs);
    // The row holds when z is 0.
    py::object z = tk::truth(a[2]) ? op::sub(py::int_(1), binvar) : py::reinterpret_borrow<py::object>(binvar);
    bool is_ge = equals(sense, enum_member(a, QUOR_STR("CmpType"), QUOR_STR("GREATER_EQUAL")));
    bool is_eq = !is_ge && equals(sense, enum_member(a, QUOR_STR("CmpType"), QUOR_STR("EQUAL")));
    // The side is judged with the row's constants gathered on it, every number read at the door.
    backend::Num w;
    bool number_side = backend::read_num(a[5], w, "addGenConstrIndicator", "the right-hand side");
    backend::Num c = backend::expr_constant_num(lhs, "addGenConstrIndicator");
    if (!number_side) {
        c = backend::num_sub(c, backend::expr_constant_num(rhs, "addGenConstrIndicator"), "addGenConstrIndicator");
        w = backend::num_whole(0.0);
    }
    backend::Judged g = backend::judge_side(w, c, is_ge ? -1.0 : is_eq ? 0.0 : 1.0, "addGenConstrIndicator");
    // A side beyond INFINITY against the sense, or far beyond what the row reaches over the
    // variables' bounds (no M of its size), never holds: binvar takes the other value.
    bool far = !g.open && !g.never && std::fabs(g.value.d) >= backend::INFINITY_BOUND;
    auto [reach_lo, reach_hi] =
        far ? bigm::Rows(self, "addGenConstrIndicator", name).bounds(op::sub(lhs, rhs)) : std::pair(0.0, 0.0);
    if (g.never || (g.sense <= 0.0 && reach_hi < 0.0) || (g.sense >= 0.0 && reach_lo > 0.0)) {
        backend::fix_other_value(self, binvar, a[2], name);
        return py::none();
    }
    bool ge_row = is_ge || is_eq, le_row = !is_ge;
    py::object written_lhs = lhs, written_rhs = rhs;
    if ((!backend::num_is_zero(c) || !number_side) && !g.open) {
        // the constants gathered on the right before M joins them, whole numbers
        // as ints (CP-SAT's expressions take no float), a Fraction as it is
        lhs = op::sub(number_side ? lhs : op::sub(lhs, rhs), c.exact ? c.exact : backend::num_int_or_float(c));
        rhs = backend::num_int_or_float(g.value);
    }
    // A right-hand side the caller left open holds whatever binvar is: its row goes as the caller's, which
    // leaves it open. The switch stays in it, for the model to check binvar; being open, the row needs no
    // big-M. An equality far out keeps its other side: this one is open.
    bool ge_open = ge_row && (g.open || g.sense > 0.0), le_open = le_row && (g.open || g.sense < 0.0);
    py::object m_ge = M, m_le = m_ge;
    if (bigm::is_open(M) && ((ge_row && !ge_open) || (le_row && !le_open))) {
        // lhs + M·z >= rhs needs M >= hi(rhs - lhs); lhs - M·z <= rhs needs hi(lhs - rhs).
        bigm::Rows open(self, "addGenConstrIndicator", name);
        if (!open.has_hook()) {
            m_ge = m_le = open.open();
        } else {
            auto [lo, hi] = open.bounds(op::sub(lhs, rhs));
            if (ge_row && !ge_open) m_ge = open.m(-lo);
            if (le_row && !le_open) m_le = open.m(hi);
        }
    }
    if (ge_open) m_ge = py::int_(1);
    if (le_open) m_le = py::int_(1);
    if (backend::num_is_inf(c)) {
        // an infinite constant on an open row: the switch alone (inf - inf has no row)
        written_lhs = written_rhs = py::int_(0);
    }
    if (ge_row) {
        py::object row = ge_open ? op::ge(op::add(written_lhs, op::mul(m_ge, z)), written_rhs)
                                 : op::ge(op::add(lhs, op::mul(m_ge, z)), rhs);
        ge_open ? add_caller_row(self, row, name) : add_row(self, row, name);
    }
    if (le_row) {
        py::object row = le_open ? op::le(op::sub(written_lhs, op::mul(m_le, z)), written_rhs)
                                 : op::le(op::sub(lhs, op::mul(m_le, z)), rhs);
        le_open ? add_caller_row(self, row, name) : add_row(self, row, name);
    }
    return py::none();
}

py::object add_indicator(tk::Args &a) {
    py::handle self = a[0], binvar = a[1], binval = a[2], name = a[4];
    auto parts = tk::unpack(method(self, QUOR_STR("calc_lbub_and_expr"))(a[3]), 3);
    const py::object &lb = parts[0], &ub = parts[1], &expr = parts[2];
    py::object inf = a.global(QUOR_STR("INFINITY"));
    auto guard = [&](const char *sense, py::handle rhs) {
        backend::OwnCall own(self, "addGenConstrIndicator");
        method(self, QUOR_STR("addGenConstrIndicator"))(
            binvar, binval, expr, enum_member(a, QUOR_STR("CmpType"), py::str(sense)), rhs,
            py::arg("M") = tk::get_attr(self, QUOR_STR("INFINITY")), py::arg("name") = name);
    };
    // a NaN side is a side, which addGenConstrIndicator refuses
    bool has_lb = !op::test(lb, op::neg(inf), Py_LE);
    bool has_ub = !op::test(ub, inf, Py_GE);
    if (has_lb && has_ub) {
        if (equals(lb, ub)) {
            guard("EQUAL", lb);
        } else {
            guard("GREATER_EQUAL", lb);
            guard("LESS_EQUAL", ub);
        }
    } else if (has_lb) {
        guard("GREATER_EQUAL", lb);
    } else {
        guard("LESS_EQUAL", ub);
    }
    return py::none();
}

py::object add_gen_constr_multiply(tk::Args &a) {
    if (length(a[2]) != 2) tk::raise(PyExc_RuntimeError, "Only need two variables");
    return py::none();
}

py::object add_range(tk::Args &a) {
    py::handle self = a[0], expr = a[1], name = a[4];
    // a number as the reader handed it on, an exact one kept exact; an expression as it is
    backend::Num l, h;
    bool l_number = backend::read_num(a[2], l, "addRange", "min_value");
    bool h_number = backend::read_num(a[3], h, "addRange", "max_value");
    py::object lo = l_number ? backend::num_object(l) : tk::borrow(a[2].ptr());
    py::object hi = h_number ? backend::num_object(h) : tk::borrow(a[3].ptr());
    bool add_lo = true, add_hi = true;
    if (l_number && h_number) {
        // both sides judged before either row is added: a refused one leaves the model as it was
        backend::Num c = backend::expr_constant_num(expr, "addRange");
        backend::Judged low = backend::judge_side(l, c, -1.0, "addRange");
        backend::Judged high = backend::judge_side(h, c, 1.0, "addRange");
        // beside an infinite constant an open side has no row to write (inf - inf)
        add_lo = !(low.open && backend::num_is_inf(c));
        add_hi = !(high.open && backend::num_is_inf(c));
    }
    if (add_lo) add_caller_row(self, op::ge(expr, lo), name);
    if (add_hi) add_caller_row(self, op::le(expr, hi), name);
    return py::none();
}

// The members of an SOS in the order of their weights (ties keep the order
// given): a set is ordered by its weights, not by the list.
py::object by_weight(py::handle vars, py::handle wts) {
    backend::SosMembers set = backend::sos_members(vars, wts);
    if (set.ranks.is_none()) return set.vars;
    Py_ssize_t n = PyList_GET_SIZE(set.vars.ptr());
    py::list sorted(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_ssize_t rank = PyLong_AsSsize_t(PyList_GET_ITEM(set.ranks.ptr(), i));
        PyList_SET_ITEM(sorted.ptr(), rank - 1, Py_NewRef(PyList_GET_ITEM(set.vars.ptr(), i)));
    }
    return sorted;
}

py::object add_sos(tk::Args &a) {
    py::handle self = a[0], type = a[1], name = a[4];
    bool sos1 = backend::sos_kind(type, a.global(QUOR_STR("SOSType"))) == 1;

    py::object name_str = a.global(QUOR_STR("_name_str"));
    py::object binary = enum_member(a, QUOR_STR("Vtype"), QUOR_STR("BINARY"));
    long long j = 0;
    auto next_name = [&]() { return name_str(name, ++j); };
    // Each variable's UB is its big-M; an unbounded UB counts as M left open.
    std::optional<bigm::Rows> open;
    auto bound = [&](py::handle x) -> py::object {
        py::object ub = tk::get_attr(x, QUOR_STR("UB"));
        if (!bigm::is_unbounded(ub)) return ub;
        if (!open) open.emplace(self, "addSOS", name);
        if (!open->has_hook()) return open->open();
        return open->m(open->bounds(x).second);
    };
    // A negative LB is the indicator's big-M from below (v >= indicator * LB);
    // an unbounded one takes the open path as an unbounded UB does. None for
    // a variable that cannot go below 0.
    auto lower = [&](py::handle x) -> py::object {
        py::object lb = tk::get_attr(x, QUOR_STR("LB"));
        if (!bigm::is_unbounded(lb)) return op::test(lb, py::int_(0), Py_LT) ? lb : py::object();
        if (!open) open.emplace(self, "addSOS", name);
        if (!open->has_hook()) return op::neg(open->open());
        double lo = open->bounds(x).first;
        if (lo >= 0) return py::object();
        return op::neg(open->m(-lo));
    };

    py::object members = by_weight(a[2], a[3]);
    if (sos1) {
        py::list vars = tk::steal(PySequence_List(members.ptr()));
        if (vars.empty()) tk::raise(PyExc_ValueError, "addSOS: SOS1 needs at least one variable");
        py::list indicators;
        for (py::handle x : vars) {
            ++j;
            // A binary variable is its own indicator.
            if (equals(method(self, QUOR_STR("getVarType"))(x), binary)) {
                indicators.append(x);
                continue;
            }
            py::object t = method(self, QUOR_STR("addVar"))(py::arg("lb") = 0, py::arg("ub") = 1,
                                                             py::arg("vtype") = binary,
                                                             py::arg("name") = name_str(name, j));
            add_row_kw(self, op::le(x, op::mul(t, bound(x))), next_name());
            if (py::object lb = lower(x)) add_row_kw(self, op::ge(x, op::mul(t, lb)), next_name());
            indicators.append(t);
        }
        add_row_kw(self, op::le(sum_from_zero(indicators), py::int_(1)), next_name());
        return py::none();
    }

    py::handle vars = members;
    Py_ssize_t n = length(vars);
    if (n < 2) tk::raise(PyExc_ValueError, "addSOS: SOS2 needs at least two variables");
    py::object y = method(self, QUOR_STR("addVars"))(n - 1, py::arg("lb") = 0, py::arg("ub") = 1,
                                                     py::arg("vtype") = binary, py::arg("name") = next_name());
    add_row_kw(self, op::eq(method(y, QUOR_STR("quicksum"))(), py::int_(1)), next_name());
    // The indicators that open vars[i], made afresh for each row.
    auto opener = [&](Py_ssize_t i) -> py::object {
        if (i == 0) return item(y, 0);
        if (i == n - 1) return item(y, n - 2);
        return op::add(item(y, i - 1), item(y, i));
    };
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object x = item(vars, i);
        add_row_kw(self, op::le(x, op::mul(opener(i), bound(x))), next_name());
        if (py::object lb = lower(x)) add_row_kw(self, op::ge(x, op::mul(opener(i), lb)), next_name());
    }
    return py::none();
}

}  // namespace quor::interface_
