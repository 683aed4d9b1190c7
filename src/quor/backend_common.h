// What the back ends of Model share: the override marker, fast calls on the
// solver package's objects, status tables, bound reading and element names.
#pragma once

#include "toolkit/module.h"
#include "num.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace quor::backend {

// ---- objects told by their addresses --------------------------------------------------

// A set of objects' addresses: open addressing with linear probing, at most
// half full.
class IdentitySet {
public:
    bool count(PyObject *p) const {
        for (size_t i = slot(p);; i = (i + 1) & mask()) {
            if (slots_[i] == p) return true;
            if (!slots_[i]) return false;
        }
    }
    bool insert(PyObject *p) {  // whether p is new
        if (2 * (size_ + 1) > slots_.size()) grow();
        size_t i = slot(p);
        for (; slots_[i]; i = (i + 1) & mask())
            if (slots_[i] == p) return false;
        slots_[i] = p;
        ++size_;
        return true;
    }
    void erase(PyObject *p) {
        size_t i = slot(p);
        for (; slots_[i] != p; i = (i + 1) & mask())
            if (!slots_[i]) return;
        // move back the entries of the run after it that may sit at i
        for (size_t j = (i + 1) & mask(); slots_[j]; j = (j + 1) & mask()) {
            size_t home = slot(slots_[j]);
            if (((j - home) & mask()) >= ((j - i) & mask())) {
                slots_[i] = slots_[j];
                i = j;
            }
        }
        slots_[i] = nullptr;
        --size_;
    }

private:
    std::vector<PyObject *> slots_ = std::vector<PyObject *>(16, nullptr);
    size_t size_ = 0;
    size_t mask() const { return slots_.size() - 1; }
    size_t slot(PyObject *p) const {
        return static_cast<size_t>((reinterpret_cast<uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull >> 20) & mask();
    }
    void grow() {
        std::vector<PyObject *> old(slots_.size() * 2, nullptr);
        old.swap(slots_);
        size_ = 0;
        for (PyObject *p : old)
            if (p) insert(p);
    }
};

// A new T held by a capsule named `name`, which deletes it.
template <class T>
py::object new_capsule(const char *name) {
    auto held = std::make_unique<T>();
    PyObject *c = PyCapsule_New(held.get(), name, [](PyObject *c) { delete static_cast<T *>(PyCapsule_GetPointer(c, PyCapsule_GetName(c))); });
    if (!c) throw py::error_already_set();
    return held.release(), tk::steal(c);
}

// ---- declaring operations -----------------------------------------------------

// Declares a method and gives it typing_extensions' override marker. The
// module must have bound `override` (from typing_extensions import override).
py::object def_override(tk::Module &m, tk::ClassBuilder &c, const tk::Def &def);
// A read-only property whose getter carries the override marker.
py::object property_override(tk::Module &m, tk::ClassBuilder &c, const tk::Def &getter);

// One row of a class's operation table: a plain method, one with the override
// marker, or a read-only property whose getter carries it.
enum class Mark { None, Override, Property };
struct Op {
    Mark mark;
    tk::Def def;
};
// Declares op as its mark says; the function made (the property for Property).
py::object declare(tk::Module &m, tk::ClassBuilder &c, const Op &op);

// ---- a solve that calls back into Python ----------------------------------------

// The back ends whose solve runs now, each with the thread that runs it. A
// solution callback runs inside the solve and may call back into its model,
// and another thread may call the model while the solve has given up the GIL;
// the solver packages abort or answer wrongly when the model changes under a
// solve.
struct Running {
    PyObject *backend;
    unsigned long thread;
};
extern std::vector<Running> solving;
// Registers a back end for the time of its solve.
class Solving {
public:
    explicit Solving(py::handle backend) : backend_(backend.ptr()) {
        solving.push_back({backend_, PyThread_get_thread_ident()});
    }
    ~Solving();
    Solving(const Solving &) = delete;
    Solving &operator=(const Solving &) = delete;

private:
    PyObject *backend_;
};
// RuntimeError when `backend` is solving: `operation` is refused.
void refuse_while_solving_slow(py::handle backend, const char *operation);
inline void refuse_while_solving(py::handle backend, const char *operation) {
    if (QUOR_UNLIKELY(!solving.empty())) refuse_while_solving_slow(backend, operation);
}
// The operation of a constraint-programming back end, refused while that back
// end solves unless it only reads (values, counts, bounds, the model file).
// Its name of None is no name (""), as in one_thread_at_a_time.
Op idle_only(const Op &op);

// facade.<backend>.<held> = []: objects that hold the back end let go, so that a dropped
// model is freed at once, not when the garbage collector comes by. Returns the back end.
py::object let_go(py::handle facade, py::handle backend, py::handle held);

// RuntimeError when another thread solves `backend`: `operation` is refused.
void refuse_while_solving_elsewhere_slow(py::handle backend, const char *operation);
inline void refuse_while_solving_elsewhere(py::handle backend, const char *operation) {
    if (QUOR_UNLIKELY(!solving.empty())) refuse_while_solving_elsewhere_slow(backend, operation);
}
// An operation of a linear back end (nothing calls back into it during a
// solve): refused while another thread solves the model; `optimize` is
// refused while any solve of the model runs and registers the back end for
// the time of its own. A `name` of None is taken as no name ("").
tk::Def one_thread_at_a_time(const tk::Def &def);

// ---- arguments read before anything is built (arguments.cpp) ---------------------------

// What an argument is to a back end's package.
enum class Operand : unsigned char { NotPackage, Variable, Expression, Row, Interval, Literal, PackageOther };
// The rule a binary operand is judged by: none, the package's own (a variable within [0, 1] that is not
// continuous), or is_bool_var's (bounds 0 and 1, whatever the type), which quor's and / or / xor go by.
enum class Binary : unsigned char { No, AsPackage, ByBounds };
// Tells the package's own objects of the back end `self`: a variable, a linear expression, a constraint or
// an interval of its model, a negated literal. One of another model or one dropped is refused (ValueError or
// RuntimeError naming `operation`), and so is NaN among an expression's numbers; with `binary`, a variable that
// is not binary by the package's rule (RuntimeError "<name> is not a binary variable."). Anything else is
// NotPackage, or PackageOther for an object of the package it lets through. A constraint may be told by its
// type alone: every operation that takes one reads it before it builds.
using OperandReader = Operand (*)(py::handle self, py::handle o, std::string_view operation, bool binary);
// RuntimeError "<name> is not a binary variable." for a variable whose bounds are not exactly 0 and 1.
void bounds_binary(py::handle self, py::handle var);
// What the argument readers ask of a back end.
struct BackEnd {
    OperandReader read;
    Py_ssize_t name_limit = 0;     // the longest name (UTF-8 bytes) the package takes; 0: any
    bool any_rows = false;         // addConstrs takes any iterable of rows
    bool named_rows = false;       // ... and names the rows of a generator expression by its loop: drawn by its body
    bool of_model = false;         // Model's: and / or / xor read their binaries as is_bool_var does (their
                                   // formulations are quor's), addRange refuses min_value above max_value
    bool native_and_or = false;    // ... but and / or are the package's own
    bool bool_indicator = false;   // ... and addIndicator's row may be a bool (the package's indicator takes one)
    void (*bounds_binary)(py::handle self, py::handle var) = backend::bounds_binary;
    py::object (*facade_of)(py::handle self) = nullptr;  // a facade: the back end it forwards to
};
// Registers the back end of class `cls` and its subclasses (once, when its module loads).
void set_back_end(py::handle cls, const BackEnd &back_end);
// `def` with every argument of its operation read by its kind first and handed on as read, a name of None as ""
// (addVars names its variables "None_<key>"); an operation the table does not list as it is. ImportError where the
// table names a parameter the signature lacks or a kind without a reader.
tk::Def read_first(const tk::Def &def);
// The operations of that table; and a row of it (such as "x:num name:name") checked against a signature as a
// class declaring the operation checks it: ImportError for a kind without a reader or a parameter not there.
std::vector<std::string_view> table_operations();
void check_operation_row(std::string_view operation, std::string_view row, const char *signature);
// While alive, the next call of `operation` on `self` is quor's own: it reads nothing (its values are read).
class OwnCall {
public:
    OwnCall(py::handle self, const char *operation);
    ~OwnCall();
    OwnCall(const OwnCall &) = delete;
    OwnCall &operator=(const OwnCall &) = delete;

private:
    PyObject *self_;
    const char *op_;
};

// ---- operands of a constraint program ---------------------------------------------

// `o` drawn into a list when it is an iterable that a package would read once
// or not at all as a sequence (a generator, a view, a set, a numpy array of
// objects, a mapping such as a tupledict, drawn as its values); null for a
// list, tuple, string, bytes, number, None, numpy array of numbers or anything
// that is not iterable. The caller leaves out the package's own objects first.
py::object iterable_as_list(py::handle o);

// The values of a mapping (a dict, a tupledict) as a list, which a sum or a
// constraint over it means; null for anything else.
py::object mapping_values(py::handle o);

// (self, *indices, lb, ub, vtype, name): the interface's own addVars, which
// makes the variables through self.addVar key by key.
py::object interface_add_vars(tk::Args &a);

// ---- calls ----------------------------------------------------------------------

// obj.name(*args), looked up and called as the interpreter does.
inline py::object call(py::handle obj, py::handle name, std::initializer_list<py::handle> args = {}) {
    PyObject *stack[8];
    size_t n = 0;
    stack[n++] = obj.ptr();
    for (py::handle h : args) stack[n++] = h.ptr();
    return tk::steal(PyObject_VectorcallMethod(name.ptr(), stack, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// obj.name(*positional, **dict(zip(kwnames, keywords))).
inline py::object call_kw(py::handle obj, py::handle name, std::initializer_list<py::handle> positional,
                          std::initializer_list<py::handle> keywords, py::handle kwnames) {
    PyObject *stack[12];
    size_t n = 0;
    stack[n++] = obj.ptr();
    for (py::handle h : positional) stack[n++] = h.ptr();
    for (py::handle h : keywords) stack[n++] = h.ptr();
    size_t npos = 1 + positional.size();
    return tk::steal(
        PyObject_VectorcallMethod(name.ptr(), stack, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr()));
}

// f(*positional, **dict(zip(kwnames, keywords))).
inline py::object call_object(py::handle f, std::initializer_list<py::handle> positional,
                              std::initializer_list<py::handle> keywords, py::handle kwnames) {
    PyObject *stack[12];
    size_t n = 1;
    for (py::handle h : positional) stack[n++] = h.ptr();
    for (py::handle h : keywords) stack[n++] = h.ptr();
    return tk::steal(PyObject_Vectorcall(f.ptr(), stack + 1, positional.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         kwnames.ptr()));
}

// ---- statuses ------------------------------------------------------------------

// A status table: a tuple of (solver status, OptimizationStatus member) pairs,
// kept in the back end's module namespace.
py::tuple status_table(std::initializer_list<std::pair<py::handle, py::handle>> rows);
// The member of the first row whose solver status equals `status`, else `fallback`.
py::object map_status(py::handle status, py::handle table, py::handle fallback);

// ---- bounds --------------------------------------------------------------------

inline constexpr double INFINITY_BOUND = 1e12;  // quor's INFINITY

// Whether a number lies well inside INFINITY (its double decides): a row of such goes as written.
inline bool well_inside(const Num &n) { return std::fabs(n.d) < 0.5 * INFINITY_BOUND; }
// A bound quor reads as absent: NaN, infinite, or at least INFINITY in size.
inline bool is_open_bound(double v) { return !(std::fabs(v) < INFINITY_BOUND); }

// Range of a value over a box; open sides are -inf / +inf.
struct Range {
    double lo = 0.0, hi = 0.0;
    bool bounded() const { return std::isfinite(lo) && std::isfinite(hi); }
};

// Adds coeff * v for v in [lb, ub]; an open bound that the coefficient
// reaches opens the side it moves.
void add_term(Range &r, double coeff, double lb, double ub);
// Adds a constant term.
inline void add_constant(Range &r, double c) {
    r.lo += c;
    r.hi += c;
}
// (lo, hi) as a tuple of two floats.
py::object range_tuple(const Range &r);

// ---- numbers handed to a package ---------------------------------------------------

// ValueError naming `operation` when a side of a row split by
// calc_lbub_and_expr is NaN (which would read as no side at all).
inline void refuse_nan_sides(py::handle lb, py::handle ub, std::string_view operation) {
    if (is_nan(lb) || is_nan(ub)) refuse_nan(operation, "a side of the row");
}

// The big-M `M` of `operation`, read at the door before anything is added
// (every formulation multiplies it): None as it is, an int or float as it is,
// another real number as num_int_or_float gives it; TypeError naming the
// operation and M for anything else, ValueError for NaN, an infinity and, with
// the back end `self`, a size its package reads as infinite or refuses.
py::object big_m_number(py::handle M, std::string_view operation, py::handle self = py::handle());
// addConstrOr's cmp_type (`how` Py_EQ, Py_GE or Py_LE), ok_num (as a float; `ok` as read) and M, as its
// reader took them.
struct OrArgs {
    int how;
    py::object ok_num, M;
    Num ok;
};
OrArgs or_args(py::handle cmp_type, py::handle ok_num, py::handle M, py::handle self = py::handle());
// ok_num as an int that the sum of n switches meets alike (a package of
// integers): rounded inward, held to [-1, n + 1]; -1 for an equality none meets.
py::object or_count(const OrArgs &given, Py_ssize_t n);

// Marks the row that quor writes for a general constraint while the back
// end's addConstr takes it: its sides are quor's numbers (a side at or beyond
// INFINITY there comes from a big-M, not from a caller who left it open). The
// row is told by identity, so a row that caller code adds meanwhile is not
// marked, nor is a row whose side the caller wrote.
class OwnRow {
public:
    explicit OwnRow(py::handle row) : previous_(row_) { row_ = row.ptr(); }
    ~OwnRow() { row_ = previous_; }
    OwnRow(const OwnRow &) = delete;
    OwnRow &operator=(const OwnRow &) = delete;
    static bool is(py::handle row) { return row.ptr() == row_; }

private:
    static inline thread_local PyObject *row_ = nullptr;
    PyObject *previous_;
};

// self.addConstr(row, name=name); the same for a row of quor's own (OwnRow).
py::object add_row(py::handle self, py::handle row, py::handle name);
py::object add_own_row(py::handle self, py::handle row, py::handle name);
// newIntervalVar (self, start, size, end, name): the row start + size == end through self.addConstr, the IntervalVar.
py::object interval_var(tk::Args &a);
// addGenConstrMultiply's factors, the binary one (is_bool_var) first; RuntimeError when neither is.
std::pair<py::object, py::object> binary_first(py::handle factors);
// setHint's variables and values, every value read (finite_float) before any reaches the package.
std::pair<py::list, py::list> hint_pairs(py::handle start);

// Whether a bound is open: at or beyond INFINITY in the direction `sign` (-1
// for a lower bound, +1 for an upper bound).
inline bool opens_bound(double v, double sign) { return sign * v >= INFINITY_BOUND; }
// Whether a side of `row` is open, as a bound is; no side of a row marked
// OwnRow is.
inline bool opens(double v, double sign, py::handle row) { return opens_bound(v, sign) && !OwnRow::is(row); }
// Whether a side the caller wrote can never be met: beyond INFINITY (larger in
// size) against the direction `sign` in which it would open (-1 for a lower
// side, +1 for an upper side), such as a lower side of inf or an upper side of
// -1e15. A side of exactly INFINITY there is that number.
inline bool never_met(double v, double sign) { return -sign * v > INFINITY_BOUND; }
// The same for a side given as a number (anything else is no side).
inline bool never_met_number(py::handle side, double sign) {
    double d = 0.0;
    return as_double(side, d) && never_met(d, sign);
}
// Whether the row lb <= expr <= ub, as calc_lbub_and_expr splits it, can never
// hold. Inside an indicator or addConstrOr such a row is false; a row of its
// own stays as written (infeasible).
inline bool never_holds(py::handle lb, py::handle ub) {
    return never_met_number(lb, -1.0) || never_met_number(ub, 1.0);
}
// Whether one side of a row, `sign` -1 lower or +1 upper, is open once the
// constant is gathered on it: at exactly +-INFINITY as written, else after
// side - constant (NaN refused).
bool gathered_opens(double side, double constant, double sign, std::string_view operation);
// Gathers the constants of a split row lb <= expr <= ub whose expr holds the
// constant `constant`: each present side becomes side - constant, or
// -+INFINITY when open (an equality far out keeps its other side). Where nothing
// moves, lb and ub come back as they are. NaN refused naming `operation`.
void gather_split(py::object &lb, py::object &ub, double constant, std::string_view operation);
// The same for the split (lb, ub, expr) of a package's row: the constant read
// by expr_constant and taken out of expr.
void gather_split(py::object &lb, py::object &ub, py::object &expr, std::string_view operation);

// Reads the constant of an expression of its back end's package; false for
// an object of another package.
using ConstantReader = bool (*)(py::handle expr, double &constant);
// Registers a back end's reader (once, when its module loads).
void add_constant_reader(ConstantReader reader);
// The constant of a linear expression of any back end's package: a number is
// its own, a variable or anything no reader knows has 0.
double expr_constant(py::handle expr);
// A side of a general constraint as quor hands it on: a number of any type (a Fraction, a Decimal, a 0-d array) as
// number() or a float gives it; an expression as it is, one a package knows (a constant reader, or a variable of
// quor's) where the `other` side is one; TypeError naming `operation` and `what` for anything else.
py::object side_number(py::handle o, std::string_view operation, std::string_view what, py::handle other);
// Whether `o` is a numpy array of one dimension or more.
bool is_array(py::handle o);
// TypeError naming `operation` and `what` for a numpy array of other than 0
// dimensions (a 1-element one too), which read_num reads as no number: no
// number, nor a row or an expression of the back end's package.
void refuse_array(py::handle o, std::string_view operation, std::string_view what);
// TypeError naming `operation` for a row that is no instance of `row_type` (when given), nor a bool where the
// package takes one (`takes_bool`); an array as refuse_array says.
void refuse_no_row(py::handle row, py::handle row_type, std::string_view operation, bool takes_bool = true);
// As refuse_no_row, for a package whose add takes any bool (numpy's too).
inline void refuse_no_row_or_bool(py::handle row, py::handle row_type, std::string_view operation) {
    if (!PyObject_TypeCheck(row.ptr(), reinterpret_cast<PyTypeObject *>(row_type.ptr())) && !is_numpy_bool(row))
        refuse_no_row(row, row_type, operation, true);
}
// addRange's ValueError for min_value above max_value, both given as an int or
// a float and read as l and h: compared exactly (an infinity beyond any int).
void refuse_range_above(py::handle lo, py::handle hi, const Num &l, const Num &h);

// An indicator whose row can never hold: binvar takes the value other than
// binval, by a row of quor's own through self.addConstr.
void fix_other_value(py::handle self, py::handle binvar, py::handle binval, py::handle name);
// ValueError naming `operation` for a binval other than 0, 1, True or False.
void check_binval(py::handle binval, std::string_view operation);
// The binval a facade hands on: a number of any type that is 0 or 1 as False
// or True (a back end reads an object's truth, or its own type's), NaN and any
// other number refused as check_binval does; anything else as it is.
py::object door_binval(py::handle binval, std::string_view operation);
// The everyday binval, told without a call: True or False, or an int (not a
// subclass) 0 or 1. check_binval takes each; false says nothing.
inline bool plain_binval(PyObject *binval) {
    if (PyBool_Check(binval)) return true;
    if (!PyLong_CheckExact(binval)) return false;
    int overflow = 0;
    long v = PyLong_AsLongAndOverflow(binval, &overflow);
    return !overflow && (v == 0 || v == 1);
}
// Whether a variable of type `vtype` (a Vtype member) with bounds [lb, ub] is
// binary as the packages read one: not continuous, within [0, 1] (a binary
// fixed at 0 or 1 is one).
bool is_binary(py::handle vtype, py::handle lb, py::handle ub);
// TypeError naming `operation` for a binvar that is no variable (a number, an expression).
[[noreturn]] void refuse_binvar(py::handle binvar, std::string_view operation);
// RuntimeError "<name> is not a binary variable.", as and / or say.
// binvar: self.getVarType and its LB and UB read by is_binary, else refuse_non_binary; refuse_binvar for no variable.
void check_binary(py::handle self, py::handle binvar, std::string_view operation);
[[noreturn]] void refuse_non_binary(std::string_view name);

// A bound or a range's side as a package takes it: a NaN refused, an open one
// (see opens_bound) the package's own infinity `package_infinity` with the side's
// sign, anything else as number() gives it. `opened` tells which.
py::object package_side(py::handle o, double sign, double package_infinity, std::string_view operation,
                        std::string_view what, bool *opened = nullptr);

// One side of a row, judged once the row's constants are gathered on it:
// `side` the number written there, `constant` the constant of the expression it
// bounds, `sense` 1 for <=, -1 for >=, 0 for ==. A side written at exactly
// +-INFINITY keeps its meaning (open on the side of the sense, the number
// against it); any other side is judged by the INFINITY rules after
// side - constant, exactly where both are exact, as doubles where the package
// rounded the constant (`rounded`). NaN there (inf - inf) is refused naming `operation`.
struct Judged {
    Num value;     // side - constant: the number the package gets
    double sense;  // the sense kept: an equality far out keeps one side
    bool open;     // holds whatever the expression is
    bool never;    // never holds (a row of its own keeps `value`: infeasible)
};
Judged judge_side(const Num &side, const Num &constant, double sense, std::string_view operation);
// One row of addConstrOr, read and judged before anything is added: expr
// against lb (has_lb) and ub (has_ub), lb_d and ub_d their doubles; a row that
// never holds counts as false.
struct OrRow {
    py::object expr, lb, ub;
    double lb_d = 0.0, ub_d = 0.0;
    bool has_lb = false, has_ub = false, never = false;
};
// From a split (lb, ub, expr): a side inside -+INFINITY is present.
OrRow or_row(py::object lb, py::object ub, py::object expr);
// From the judged side of expr's row.
OrRow or_row(py::object expr, const Judged &j);
// The rows of addConstrOr through self's addVar and addConstr: a binary x per
// row, expr + M(1 - x) >= lb and expr - M(1 - x) <= ub (M left open: the
// smallest that keeps the row valid, bigm::Rows) and sum(x) against ok_num; with no rows and `no_empty_row`
// (a package that holds no row without terms), 0 against ok_num: ValueError where it never holds, else nothing.
void add_or_rows(py::handle self, const OrArgs &given, const std::vector<OrRow> &rows, py::handle name,
                 bool no_empty_row = false);

// The factors of z = x * y as (x, y), x binary by is_bool_var (the second when
// both are); RuntimeError "At least one binary variable is required." for none.
std::pair<py::object, py::object> binary_first(py::handle factors);
// The rows of z = x * y with x binary, exact over y in [lo, hi]: z <= hi x,
// z >= lo x, z <= y - lo (1 - x), z >= y - hi (1 - x), each given to `add`.
template <class Add>
void product_rows(py::handle z, py::handle x, py::handle y, py::handle lo, py::handle hi, Add add) {
    py::object off = tk::op::sub(py::int_(1), x);
    add(tk::op::le(z, tk::op::mul(hi, x)));
    add(tk::op::ge(z, tk::op::mul(lo, x)));
    add(tk::op::le(z, tk::op::sub(y, tk::op::mul(lo, off))));
    add(tk::op::ge(z, tk::op::sub(y, tk::op::mul(hi, off))));
}

// The rows of addNoOverlap over the list `intervals` with big-M `M`: for each
// ordered pair (i, j) a new binary t from `binary()`, start_i >= end_j - (1 - t) M
// and start_j >= end_i - t M, each given to `add`.
template <class Binary, class Add>
void no_overlap_rows(py::handle intervals, py::handle M, Binary binary, Add add) {
    namespace op = tk::op;
    Py_ssize_t n = PyList_GET_SIZE(intervals.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::handle vi = PyList_GET_ITEM(intervals.ptr(), i);
        for (Py_ssize_t j = 0; j < n; ++j) {
            if (i == j) continue;
            py::handle vj = PyList_GET_ITEM(intervals.ptr(), j);
            py::object t = binary();
            py::object si = tk::get_attr(vi, QUOR_STR("start")), ei = tk::get_attr(vi, QUOR_STR("end"));
            py::object sj = tk::get_attr(vj, QUOR_STR("start")), ej = tk::get_attr(vj, QUOR_STR("end"));
            add(op::ge(si, op::sub(ej, op::mul(op::sub(py::int_(1), t), M))));
            add(op::ge(sj, op::sub(ei, op::mul(t, M))));
        }
    }
}

// Reads the constant of an expression of its back end's package as the
// package holds it (any number type); false for an object of another package.
// `doubles`: the package holds every constant as a double of its own.
using ConstantObjectReader = bool (*)(py::handle expr, py::object &constant);
void add_constant_object_reader(ConstantObjectReader reader, bool doubles = false);
// The constant of a linear expression of any back end's package, read at the
// door: a number is its own, a variable or anything no reader knows has 0; a
// package's own double is `rounded`.
Num expr_constant_num(py::handle expr, std::string_view operation);
// A number for a package of doubles where only a finite one makes sense (a
// hint, an objective's weight), read at the door: a float. TypeError naming
// `what` for anything that is no real number, ValueError for NaN and for a
// number no double holds finitely (an infinity, an int beyond a double).
py::object finite_float(py::handle o, std::string_view operation, std::string_view what);
// A number of an objective, or a package's objective's constant (expr_constant_num),
// read at the door: NaN refused, a ValueError naming `what` for one `limit` or more in size (an infinity, or
// beyond the package; with `self`, one its solver reads as infinite). An array or a str is a TypeError.
void objective_number(py::handle v, std::string_view operation, std::string_view what, double limit = HUGE_VAL,
                      py::handle self = py::handle());
// The size at which the solver of the back end `self` reads an objective's coefficient, or its constant, as
// infinite (HUGE_VAL: none).
double objective_limit(py::handle self, bool constant);
// setObjectiveN's index, priority and weight read at the door: the index a whole number from 0 and the priority (None
// as `absent`) one from `lowest`, each to 2**31 - 1 (a C int), as its int; the weight as finite_float reads it.
struct ObjectiveN {
    py::object index, priority, weight;
};
ObjectiveN objective_n(py::handle index, py::handle priority, py::handle weight, double lowest = -2147483648.0,
                       py::handle absent = py::none());

// ---- variable types and settings ---------------------------------------------------

// ValueError naming a variable type that is none of the Vtype members.
[[noreturn]] void refuse_vtype(py::handle vtype);

// Refuses a setting before it reaches the package: TypeError naming `what`
// when `value` is no real number, ValueError naming it when the value lies
// outside [lo, hi] (NaN included) or, with `whole`, has a fraction.
void check_setting(py::handle value, const char *what, double lo, double hi, bool whole = false);

// The ranges a package gives the settings of Params that optimize hands it.
struct SettingRanges {
    double time_hi = HUGE_VAL, gap_hi = HUGE_VAL;
    double precision_lo = 0.0, precision_hi = HUGE_VAL;
};
// Checks TimeLimit, MIPGap and Precision of a Params record wherever
// optimize applies them (a true value), all before the first reaches the
// package: a refused one leaves the package's settings as they were.
void check_settings(py::handle params, const SettingRanges &ranges);

// ---- SOS weights ----------------------------------------------------------------------

// 1 or 2 for an SOS type (SOSType.SOS1 or SOS2, or the plain int 1 or 2; a
// bool is none), `sos_types` being SOSType; ValueError naming addSOS for any other.
int sos_kind(py::handle type, py::handle sos_types);
// The members of an SOS and the weights handed to a package: with wts None,
// vars and None as given; otherwise the members as a list and, in place of
// the weights, their ranks 1..n in the order of the weights, a tie in the
// order of the list. TypeError for a weight that is no real number,
// ValueError for a NaN or a count other than the members'.
struct SosMembers {
    py::object vars, ranks;
};
SosMembers sos_members(py::handle vars, py::handle wts);

// ---- and / or with numbers among the members ------------------------------------------

// (self, resvar, varList, name) of addGenConstrAnd (`is_and`) or addGenConstrOr
// for a package whose own and / or takes variables only. The numbers among the
// members are folded: the neutral one (1 for and, 0 for or) drops out, the
// other fixes resvar; a number other than 0 and 1 leaves the whole constraint
// to the interface's rows. `native(resvar, vars, name)` gets the rest as a list.
void add_logical(tk::Args &a, bool is_and,
                 const std::function<void(py::handle, py::handle, py::handle)> &native);

// ---- values no solve gave ----------------------------------------------------------

// Why a back end has no value to give: no solve since the model was made or
// emptied, a last solve that found no solution, or a change since the last
// solve, which gave no value for what was added.
enum class NoValue { NotSolved, NoSolution, Changed };
// RuntimeError "<operation>: <why>, which left no <what>", `what` such as
// "objective value", "dual value" or value_of_variable(name).
[[noreturn]] void refuse_no_value(std::string_view operation, NoValue why, std::string_view what);
// "value of variable <repr(name)>".
std::string value_of_variable(py::handle name);


// ---- names ----------------------------------------------------------------------

// The text of a row or variable name: None and "" give "", anything else its
// format() text.
py::object name_text(py::handle name);
// ValueError naming `name` when it is a str that UTF-8 cannot hold (a lone
// surrogate), which the packages' native code cannot take; with `text`, a
// TypeError naming `operation` for a name that is neither a str nor None.
void check_name(const char *operation, py::handle name, bool text = false);
// Whether `o` can be no expression of any package: None, a str, bytes or a container.
inline bool no_expression(py::handle o) {
    PyObject *p = o.ptr();
    return o.is_none() || PyUnicode_Check(p) || PyBytes_Check(p) || PyByteArray_Check(p) || PyList_Check(p) ||
           PyTuple_Check(p) || PyDict_Check(p) || PyAnySet_Check(p);
}
// ValueError naming `operation` for a divisor that is a number equal to 0 (of any type), which no solution meets.
inline void refuse_zero_divisor(py::handle denom, const char *operation) {
    Num n;
    if (read_num(denom, n, operation, "denom") && num_is_zero(n))
        tk::raise(PyExc_ValueError, std::string(operation) + ": denom is 0, a division by zero");
}
// TypeError "<operation>: <must>, got <repr(o)>" where no_expression(o).
inline void refuse_no_expression(py::handle o, std::string_view operation, std::string_view must) {
    if (no_expression(o))
        tk::raise(PyExc_TypeError, std::string(operation) + ": " + std::string(must) + ", got " +
                                       py::cast<std::string>(tk::repr(o)));
}
// TypeError naming the argument when write's `filename` is no str, ValueError
// naming it when it is empty or holds a NUL character.
void check_filename(py::handle filename);

// ValueError naming read's `path` when it is a folder (gurobipy reads one as
// an empty model).
void check_not_a_folder(py::handle path);
// Whether the file at `path`, which a package read as an empty model, names an
// LP objective sense or an MPS section (a compressed file is taken as it is):
// SCIP and gurobipy read text and binary bytes they cannot parse as an empty
// model without a word.
bool names_a_model_section(py::handle path);
// ValueError: read's `path` holds no model (the current model is kept).
[[noreturn]] void refuse_no_model(py::handle path);

// ---- package models alive ----------------------------------------------------------

// Counts the objects given to it while they live (a weak reference's callback
// counts each out). A back end's variables keep its package model alive: while
// it counts one model, no variable of another model can reach that one.
// Instances live as long as the module.
class LiveCount {
public:
    // `gone`, when given, runs each time a counted object is collected.
    explicit LiveCount(void (*gone)() = nullptr) : gone_(gone) {}
    // Counts `o`, which must take weak references, until it is collected.
    void add(py::handle o);
    Py_ssize_t count() const { return count_; }
    // The weak reference `ref`'s object is gone.
    void forget(PyObject *ref);

private:
    Py_ssize_t count_ = 0;
    PyObject *refs_ = nullptr;      // the weak references, kept for their callbacks
    PyObject *callback_ = nullptr;  // forget, bound to this
    void (*gone_)();
};

// ---- big-M left open -------------------------------------------------------------

// The warning for a big-M row whose bound quor cannot compute: RuntimeWarning
// naming the operation and the constraint.
void warn_open_big_m(std::string_view operation, py::handle name);

// ---- Ctrl-C during a solve ----------------------------------------------------------

// While alive, on the main thread and with Python's SIGINT handler in place,
// notes every SIGINT (and passes it on to Python's handler). With a `stop`
// callable, a watcher thread calls it (holding the GIL) once a SIGINT came:
// the way to stop a solve that runs with the GIL released. Packages that
// catch SIGINT themselves during their solve report it through their status.
struct WatchedSolve;
class SolveInterrupt {
public:
    explicit SolveInterrupt(py::handle stop = py::handle());
    ~SolveInterrupt();
    SolveInterrupt(const SolveInterrupt &) = delete;
    SolveInterrupt &operator=(const SolveInterrupt &) = delete;

    // After the solve: when a SIGINT came here, or the package says it
    // stopped on one (`package_stopped`), Python's handler runs now, which by
    // default raises KeyboardInterrupt.
    void finish(bool package_stopped = false);
    // Whether SIGINT comes here (main thread, Python's handler in place).
    bool active() const { return installed_; }

private:
    bool installed_ = false;
    unsigned start_ = 0;
    WatchedSolve *watched_ = nullptr;  // this solve's entry with the watcher thread
    void release();
};

// Held around a call of the cplex package that puts its own SIGINT handler in place for its time (a solve, the
// conflict refiner): cplex swaps handlers without a lock, and two threads at once abort the process. Another
// thread waits with the GIL given up; a Ctrl-C meanwhile raises KeyboardInterrupt. The holding thread passes
// (a solve inside a callback or a __del__ of another's).
struct CplexSigintLock {
    CplexSigintLock();
    ~CplexSigintLock();
    CplexSigintLock(const CplexSigintLock &) = delete;
    CplexSigintLock &operator=(const CplexSigintLock &) = delete;

private:
    PyOS_sighandler_t before_;  // put back at the end
};

// Vtype's members, read again whenever the module's Vtype is another object.
struct VtypeMembers {
    py::object cls, binary, continuous, integer;
    const VtypeMembers &of(py::handle vtype_cls) {
        if (!cls || !cls.is(vtype_cls)) {
            binary = tk::get_attr(vtype_cls, QUOR_STR("BINARY"));
            continuous = tk::get_attr(vtype_cls, QUOR_STR("CONTINUOUS"));
            integer = tk::get_attr(vtype_cls, QUOR_STR("INTEGER"));
            cls = tk::borrow(vtype_cls.ptr());
        }
        return *this;
    }
};

}  // namespace quor::backend
