// Every argument of a modelling operation read by its kind before the
// operation builds anything: a refused call has nothing to undo.
#include "backend_common.h"
#include "utilx.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quor::backend {
namespace {

enum class Kind : unsigned char {
    Name, Sense, Senses, OrSense, BigM, Binval, Bin, Var, Expr, Rhs, Num, Whole, Item, Row, Lit, Interval, Domain,
    Hint, Arc, Ints, Triple, Bound, Vtype, Objective, Span, Size, Rowset, Scale
};
// the kinds' words in the table below, in the enum's order
constexpr std::string_view kind_words[] = {
    "name", "sense", "senses", "or_sense", "M", "binval", "bin", "var", "expr", "rhs", "num", "whole", "item", "row",
    "lit", "interval", "domain", "hint", "arc", "ints", "triple", "bound", "vtype", "objective", "span", "size",
    "rowset", "scale"};

// The parameters of each operation and their kinds: "param:kind", a list of
// them "param:kind*", None taken too "param:kind?"; lists whose lengths must
// match carry one letter after the '*', a list of a set length '#' and the
// length (checked before anything else, as "length of vars must be 2"). A label in brackets names the value
// (each item of a list) in messages, in place of the parameter's name.
constexpr std::pair<std::string_view, const char *> operations[] = {
    {"addVar", "name:name scale_factor:scale"},  // the bounds and the type: read by each facade and back end
    {"addVars", "lb:bound ub:bound vtype:vtype name:name scale_factor:scale"},
    {"addConstr", "name:name"},
    {"addConstrs", "lin_exprs:rowset name:name"},
    {"addRange", "expr:expr min_value:rhs max_value:rhs name:name"},
    {"addIndicator", "binvar:bin binval:binval constr:row name:name"},
    {"addGenConstrIndicator", "binvar:bin binval:binval lhs:expr sense:sense rhs:rhs(the_right-hand_side) M:M name:name"},
    {"addGenConstrAnd", "resvar:bin varList:lit* name:name"},
    {"addGenConstrOr", "resvar:bin varList:lit* name:name"},
    {"addGenConstrXOr", "resvar:bin varList:lit*#2 name:name"},
    {"addGenConstrMax", "target_expr:expr cmp_type:sense max_array:item* name:name M:M"},
    {"addGenConstrMin", "target_expr:expr cmp_type:sense min_array:item* name:name M:M"},
    {"addGenConstrAbs", "resvar:var var_abs:expr M:M name:name"},
    {"addGenConstrPWL",
     "var_x:var var_y:var x_range:num*(a_breakpoint) y_range:num*(a_piece's_value) cmp_type:senses M:M name:name"},
    {"addGenConstrMultiply", "z:var vars_:item* name:name"},
    {"addConstrOr", "constrs:row*(a_row) ok_num:num cmp_type:or_sense M:M name:name"},
    {"addSOS", "vars:var*(a_member) wts:num*?(a_weight) name:name"},
    {"addNoOverlap", "interval_vars:interval* M:M name:name"},
    {"setObjective", "expr:objective"},
    {"setObjectiveN", "expr:objective weight:num name:name"},
    {"setHint", "start:hint*(an_item_of_start)"},
    {"newIntervalVar", "start:span end:span? size:size name:name"},
    {"addCpGenConstrMin", "target:item varList:item*(a_value) name:name"},
    {"addCpGenConstrMax", "target:item varList:item*(a_value) name:name"},
    {"addCpGenConstrMultiplication", "target:item expressions:item*(a_factor) name:name"},
    {"addCpGenConstrDivision", "target:item num:item denom:item name:name"},
    {"addCpGenConstrModulo", "target:item num:item denom:item name:name"},
    {"addCpElement", "index:item(the_index) variables:item*(a_value) target:item(the_target) name:name"},
    {"addCpCircuit", "arcs:arc* name:name"},
    {"addCpMultiCircuit", "arcs:arc* name:name"},
    {"addCpAllowedAssignments", "variables:item* tuples_list:ints* name:name"},
    {"addCpForbiddenAssignments", "variables:item* tuples_list:ints* name:name"},
    {"addCpInverse", "variables:var*a inverse_variables:var*a name:name"},
    {"addCpMapDomain", "var:var bool_var_array:lit* offset:whole name:name"},
    {"addCpImplication", "a:lit b:lit name:name"},
    {"addCpBoolTrueOr", "literals:lit* name:name"},
    {"addCpBoolTrueAnd", "literals:lit* name:name"},
    {"addCpBoolTrueXor", "literals:lit* name:name"},
    {"addCpAtLeastOneIsTrue", "literals:lit* name:name"},
    {"addCpAtMostOneIsTrue", "literals:lit* name:name"},
    {"addCpExactlyOneIsTrue", "literals:lit* name:name"},
    {"addCpExactlyNumIsTrue", "literals:lit* num:whole name:name"},
    {"addCpGenConstrAllDifferent", "expressions:item* name:name"},
    {"addCpGenConstrCumulative", "intervals:interval*a demands:item*a capacity:item name:name"},
    {"addCpGenConstrAutomaton",
     "transition_expressions:item* starting_state:whole final_states:whole* transition_triples:triple* name:name"},
    {"addCpGenConstrFlowBalance",
     "times:item*a level_changes:item*a min_level:whole max_level:whole activity_vars:lit*a? name:name"},
    {"addCpConstr", "lin_expr:row(the_row) name:name"},
    {"addCpNoOverlap", "interval_vars:interval* name:name"},
    {"addCpNoOverlap2D", "x_interval_vars:interval*a y_interval_vars:interval*a name:name"},
    {"addVarFromDomain", "domain:domain name:name"},
    {"addVarsFromDomain", "domain:domain name:name"},
    {"addCpExprInDomain", "expr:expr domain:domain name:name"},
    {"addCpBoolAssumptions", "boolvars:lit*"},
};

struct Param {
    std::string name, label;  // the label names the value in messages (each item of a list)
    Kind kind = Kind::Name;
    bool list = false, none = false;
    char group = 0;
    Py_ssize_t count = -1;     // the length a list must have
    std::ptrdiff_t slot = -2;  // found at the first call
};

std::vector<Param> params_of(std::string_view operation) {
    std::vector<Param> params;
    for (auto &[op, text] : operations) {
        if (op != operation) continue;
        std::string_view rest = text;
        while (!rest.empty()) {
            size_t end = rest.find(' ');
            std::string_view word = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            Param p;
            size_t colon = word.find(':');
            p.name = std::string(word.substr(0, colon));
            std::string_view kind = word.substr(colon + 1);
            if (size_t open = kind.find('('); open != std::string_view::npos) {
                p.label = std::string(kind.substr(open + 1, kind.size() - open - 2));
                std::replace(p.label.begin(), p.label.end(), '_', ' ');
                kind = kind.substr(0, open);
            }
            if (kind.ends_with('?')) p.none = true, kind.remove_suffix(1);
            if (size_t star = kind.find('*'); star != std::string_view::npos) {
                p.list = true;
                if (star + 1 < kind.size() && kind[star + 1] == '#') p.count = kind[star + 2] - '0';
                else if (star + 1 < kind.size()) p.group = kind[star + 1];
                kind = kind.substr(0, star);
            }
            p.kind = static_cast<Kind>(std::find(std::begin(kind_words), std::end(kind_words), kind) - kind_words);
            params.push_back(std::move(p));
        }
    }
    return params;
}

// ---- back ends' own objects ---------------------------------------------------------

struct Registered {
    PyTypeObject *type;
    OperandReader read;
};
std::vector<Registered> registered;

// A class no reader is registered for (a model of the caller's own): anything passes to its formulation.
Operand any_operand(py::handle self, py::handle o, std::string_view operation, bool binary) {
    if (binary && !no_expression(o)) check_binary(self, o, operation);
    return Operand::Unknown;
}

OperandReader reader_of(py::handle self) {
    for (PyTypeObject *t = Py_TYPE(self.ptr()); t; t = t->tp_base)
        for (const Registered &r : registered)
            if (r.type == t) return r.read;
    return any_operand;
}

// ---- reading ------------------------------------------------------------------------------

struct Ctx {
    py::handle self;
    const char *op;
    bool no_end = false;  // an interval given no end
    OperandReader operand = nullptr;
    Operand of(py::handle o, bool binary = false) {
        if (!operand) operand = reader_of(self);
        return operand(self, o, op, binary);
    }
};

[[noreturn]] void refuse(PyObject *type, const Ctx &c, std::string_view what, std::string_view must, py::handle o) {
    tk::raise(type, std::string(c.op) + ": " + std::string(what) + " must be " + std::string(must) + ", got " +
                        py::cast<std::string>(tk::repr(o)));
}

// Whether `o` is a member of quor.constants' CmpType or (any other `cls`) Vtype.
bool is_member(const char *cls, py::handle o) {
    static py::object held[2][3];
    static const char *names[2][3] = {{"LESS_EQUAL", "EQUAL", "GREATER_EQUAL"}, {"BINARY", "CONTINUOUS", "INTEGER"}};
    int k = cls[0] == 'C' ? 0 : 1;
    if (!held[k][0]) {
        py::object c = tk::get_attr(tk::import("quor.constants"), tk::unicode(cls));
        for (int j = 0; j < 3; ++j) held[k][j] = tk::get_attr(c, tk::unicode(names[k][j]));
    }
    return o.is(held[k][0]) || o.is(held[k][1]) || o.is(held[k][2]);
}

constexpr unsigned bit(Operand o) { return 1u << static_cast<unsigned>(o); }
// a negated literal b.Not() is the expression 1 - b
constexpr unsigned VARS = bit(Operand::Variable), EXPRS = VARS | bit(Operand::Expression) | bit(Operand::Literal),
                   NUMBER = 1u << 15;

// `o` as one of the package's own objects of the kinds `ok` (Operand bits), the back end asked first (a number is
// none of its objects), or, with NUMBER among them, as a number read into `n`: whether it is one. TypeError naming
// `must` for anything else; a NaN is refused as such.
bool operand(Ctx &c, py::handle o, std::string_view what, std::string_view must, unsigned ok, Num &n,
             bool binary = false) {
    PyObject *p = o.ptr();
    if (!PyLong_CheckExact(p) && !PyFloat_CheckExact(p)) {
        Operand got = c.of(o, binary);
        if (got == Operand::Unknown || (ok & bit(got))) return false;
    }
    if (read_num(o, n, c.op, what) && (ok & NUMBER)) return true;
    refuse_array(o, c.op, what);
    refuse(PyExc_TypeError, c, what, must, o);
}

void whole(Ctx &c, py::handle o, std::string_view what) {
    Num n;
    if (!read_num(o, n, c.op, what)) refuse(PyExc_TypeError, c, what, "a whole number", o);
    if (num_is_inf(n) || !whole_int(o) || !(std::fabs(n.d) < 0x1p63))
        refuse(PyExc_ValueError, c, what, "a whole number within 64 bits", o);
}

void finite(Ctx &c, py::handle o, std::string_view what) {
    Num n;
    if (!read_num(o, n, c.op, what)) refuse(PyExc_TypeError, c, what, "a number", o);
    if (!std::isfinite(n.d)) refuse(PyExc_ValueError, c, what, "finite", o);
}

// The items of a list given as a list, a tuple, a numpy array or a mapping (its values), or of another iterable
// drawn into a list (`drawn`); null for anything else (text, a number, one of the package's own objects).
py::object items_of(Ctx &c, py::handle o, bool &drawn) {
    drawn = false;
    PyObject *p = o.ptr();
    if (PyList_Check(p) || PyTuple_Check(p)) return tk::borrow(p);
    if (PyDict_Check(p)) return drawn = true, mapping_values(o);
    Num n;
    if (no_expression(o) || !Py_TYPE(p)->tp_iter || read_num(o, n, c.op, "a list")) return py::object();
    if (Operand own = c.of(o); own != Operand::Other && own != Operand::Unknown) return py::object();
    if (py::object list = iterable_as_list(o)) return drawn = true, list;
    return tk::steal(PySequence_List(p));  // a numpy array of numbers goes on as it is
}

// A sequence of `n` items (any when n < 0), each read by `item`; the list to hand on in its place where it was
// drawn from a one-shot iterable, else null.
template <class Item>
py::object fixed(Ctx &c, py::handle o, std::string_view what, Py_ssize_t n, const char *must, Item item,
                 PyObject *length_error = PyExc_ValueError) {
    bool drawn = false;
    py::object items = items_of(c, o, drawn);
    if (!items) refuse(PyExc_TypeError, c, what, must, o);
    if (n >= 0 && PySequence_Fast_GET_SIZE(items.ptr()) != n) refuse(length_error, c, what, must, o);
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.ptr()); ++i)
        item(i, py::handle(PySequence_Fast_GET_ITEM(items.ptr(), i)));
    return drawn ? items : py::object();
}

// Whether `o` is quor.variable's IntervalVar (the module loaded).
bool is_interval_record(py::handle o) {
    static PyObject *name = PyUnicode_InternFromString("quor.variable");
    PyObject *module = PyImport_GetModule(name);
    if (!module) return PyErr_Occurred() ? throw py::error_already_set() : false;
    py::object held = tk::steal(module);
    py::object cls = tk::optional_attr(held, QUOR_STR("IntervalVar"));
    return cls && PyObject_TypeCheck(o.ptr(), reinterpret_cast<PyTypeObject *>(cls.ptr()));
}

// One value of its kind; a value to hand on in its place, or null.
py::object read_one(Ctx &c, Kind kind, py::handle o, std::string_view what) {
    Num n;
    switch (kind) {
    case Kind::Name:
        if (o.is_none()) return std::string_view(c.op).starts_with("addVars") ? py::object() : tk::borrow(QUOR_STR("").ptr());
        if (!PyUnicode_Check(o.ptr())) refuse(PyExc_TypeError, c, what, "a str", o);
        check_name(c.op, o);
        return py::object();
    case Kind::Sense:
        if (!is_member("CmpType", o)) refuse(PyExc_TypeError, c, what, "a CmpType member", o);
        return py::object();
    case Kind::Senses:
        for (py::handle s : PyList_Check(o.ptr()) ? tk::borrow(o.ptr()) : py::object(py::make_tuple(o)))
            if (!is_member("CmpType", s)) refuse(PyExc_TypeError, c, what, "a CmpType member or a list of them", s);
        return py::object();
    case Kind::OrSense:
        if (!is_member("CmpType", o)) tk::raise(PyExc_Exception, "error value of cmpType");
        return py::object();
    case Kind::BigM: {
        if (o.is_none()) return py::object();
        py::object m = big_m_number(o, c.op, c.self);
        if (read_num(m, n, c.op, what) && !(num_cmp(n, 0.0) > 0))
            refuse(PyExc_ValueError, c, what, "a positive number", o);
        return m;
    }
    case Kind::Binval:
        check_binval(o, c.op);
        return py::object();
    case Kind::Bin:  // the binvar of the call that hands it on is read already
        if (!CheckedIndicator::is_binvar(c.self, o))
            operand(c, o, what, "a binary variable", VARS | bit(Operand::Literal), n, true);
        return py::object();
    case Kind::Lit:
        // a number among the members is a constant of the formulation
        if (operand(c, o, what, "a binary variable", VARS | bit(Operand::Literal) | NUMBER, n, true) && num_is_inf(n))
            refuse(PyExc_ValueError, c, what, "a finite number", o);
        return py::object();
    case Kind::Var:
        operand(c, o, what, "a variable", VARS, n);
        return py::object();
    case Kind::Expr:
        operand(c, o, what, "a variable or linear expression", EXPRS, n);
        return py::object();
    case Kind::Rowset:  // the rows are each back end's to read; a back end may take any iterable (Unknown)
        if (!utilx::is_list_or_tuple(o) && !utilx::is_generator(o) &&
            !(Py_TYPE(o.ptr())->tp_iter && c.of(o) == Operand::Unknown))
            tk::raise(PyExc_RuntimeError, "constraint conditions are not a set or list");
        return py::object();
    case Kind::Scale:  // None or a false number: none; a list or tuple: quor's own, already scaled
        if (o.is_none() || PyList_Check(o.ptr()) || PyTuple_Check(o.ptr())) return py::object();
        if (!read_num(o, n, c.op, what)) refuse(PyExc_TypeError, c, what, "a finite number or None", o);
        if (!std::isfinite(n.d)) refuse(PyExc_ValueError, c, what, "a finite number or None", o);
        return py::object();
    case Kind::Size:
        if (c.no_end) return py::object();  // the back end's own rule for an interval given no end
        [[fallthrough]];
    case Kind::Span:
        if (PyTuple_Check(o.ptr()) || PyList_Check(o.ptr()))
            return fixed(c, o, what, 2, "a number, an expression or a pair (min, max)",
                         [&](Py_ssize_t, py::handle v) { finite(c, v, what); }, PyExc_TypeError);
        return read_one(c, Kind::Item, o, what);
    case Kind::Objective:
    case Kind::Rhs:
    case Kind::Item:
        if (operand(c, o, what, kind == Kind::Objective ? "an expression or a number" : "a number", EXPRS | NUMBER, n) &&
            kind == Kind::Item && !std::isfinite(n.d))
            refuse(PyExc_ValueError, c, what, "finite", o);
        return py::object();
    case Kind::Num:
        finite(c, o, what);
        return py::object();
    case Kind::Whole:
        whole(c, o, what);
        return py::object();
    case Kind::Bound:
        if (PyLong_CheckExact(o.ptr()) || (PyFloat_CheckExact(o.ptr()) && !std::isnan(PyFloat_AS_DOUBLE(o.ptr()))))
            return py::object();  // the everyday bound, as each back end reads it
        if (!o.is_none() && !read_num(o, n, c.op, what)) refuse(PyExc_TypeError, c, what, "a number or None", o);
        return py::object();
    case Kind::Vtype:
        if (!is_member("Vtype", o))
            refuse(PyExc_ValueError, c, what, "Vtype.BINARY, Vtype.CONTINUOUS or Vtype.INTEGER", o);
        return py::object();
    case Kind::Row:
        operand(c, o, what, "a constraint", bit(Operand::Row), n);
        return py::object();
    case Kind::Interval:
        if (is_interval_record(o)) {  // Model's: start + size == end over the model's variables
            for (py::handle field : {QUOR_STR("start"), QUOR_STR("size"), QUOR_STR("end")})
                read_one(c, Kind::Item, tk::get_attr(o, field), "an interval's start, size or end");
            return py::object();
        }
        operand(c, o, what, "an interval", bit(Operand::Interval), n);
        return py::object();
    case Kind::Domain: {
        static PyObject *domain = nullptr;
        if (!domain) domain = tk::get_attr(tk::import("quor.constants"), QUOR_STR("CpDomain")).release().ptr();
        if (!tk::check(PyObject_IsInstance(o.ptr(), domain))) refuse(PyExc_TypeError, c, what, "a CpDomain", o);
        return py::object();
    }
    case Kind::Hint:
        return fixed(c, o, what, 2, "a pair (variable, value)", [&](Py_ssize_t i, py::handle v) {
            i == 0 ? (void)operand(c, v, "a hinted variable", "a variable", VARS | bit(Operand::Literal), n)
                   : finite(c, v, "a start value");
        });
    case Kind::Arc:
        return fixed(c, o, what, 3, "an arc (tail, head, literal)", [&](Py_ssize_t i, py::handle v) {
            i < 2 ? whole(c, v, "a node") : (void)read_one(c, Kind::Lit, v, "the literal of an arc");
        });
    case Kind::Triple:
        return fixed(c, o, what, 3, "a triple (state, value, next state)",
                     [&](Py_ssize_t, py::handle v) { whole(c, v, "a transition's number"); });
    case Kind::Ints:
        return fixed(c, o, what, -1, "a tuple of numbers", [&](Py_ssize_t, py::handle v) { finite(c, v, "a value"); });
    }
    return py::object();
}

// A list given for `p`, its items read: the list to hand on in its place where it was drawn from a one-shot
// iterable or a mapping, else null. TypeError for anything that is no list (text, a number, a variable).
py::object read_list(Ctx &c, const Param &p, py::handle o, Py_ssize_t &length) {
    bool drawn = false;
    py::object items = items_of(c, o, drawn);
    if (!items) refuse(PyExc_TypeError, c, p.name, "a list", o);
    length = PySequence_Fast_GET_SIZE(items.ptr());
    const std::string &what = p.label.empty() ? p.name : p.label;
    py::list given;  // with the items drawn from one-shot iterables, where any is
    for (Py_ssize_t i = 0; i < length; ++i) {
        py::handle item = PySequence_Fast_GET_ITEM(items.ptr(), i);
        py::object read = read_one(c, p.kind, item, what);
        if (read && !given.size())
            for (Py_ssize_t j = 0; j < i; ++j) given.append(PySequence_Fast_GET_ITEM(items.ptr(), j));
        if (read || given.size()) given.append(read ? read : tk::borrow(item.ptr()));
    }
    if (given.size()) return given;
    return drawn ? items : py::object();
}

// The call being read on this thread: an override that calls the interface's body (or a formulation that calls
// the operation again on itself) reads nothing twice.
struct Current {
    PyObject *self = nullptr;
    const char *op = nullptr;
};
thread_local Current current;

struct Marked {
    Current previous = current;
    Marked(PyObject *self, const char *op) { current = {self, op}; }
    ~Marked() { current = previous; }
};

}  // namespace

void set_operand_reader(py::handle cls, OperandReader read) {
    registered.push_back({reinterpret_cast<PyTypeObject *>(cls.ptr()), read});
}

bool reads_arguments(std::string_view operation) {
    return std::any_of(std::begin(operations), std::end(operations), [&](auto &o) { return o.first == operation; });
}

Operand operand_of(py::handle self, py::handle o, std::string_view operation, bool binary) {
    return reader_of(self)(self, o, operation, binary);
}

// An operation's parameters as read, with what its calls need to know of them.
struct Reader {
    std::vector<Param> params;
    const char *operation;
    bool indicator = false, counted = false, grouped = false;
};

tk::Body reading(const char *operation, tk::Body body) {
    if (operation[0] == '_') return body;
    auto r = std::make_shared<Reader>(Reader{params_of(operation), operation});
    if (r->params.empty()) r->params.push_back(Param{"name", ""});  // a name of None is no name everywhere
    for (const Param &p : r->params) {
        // an indicator's binvar and binval, read here, are not checked again by its formulation
        r->indicator = r->indicator || p.name == "binvar";
        r->counted = r->counted || p.count >= 0;
        r->grouped = r->grouped || p.group;
    }
    return [body = std::move(body), r](tk::Args &a) -> py::object {
        Current &now = current;
        PyObject *self = a[0].ptr();
        const bool inner = now.self == self;
        if (inner && (now.op == r->operation || std::strcmp(now.op, r->operation) == 0)) return body(a);
        // inside another operation of the same object (a formulation's own call) messages name the caller's call
        Ctx c{a[0], inner ? now.op : r->operation};
        for (Param &p : r->params)
            if (p.slot == -2) p.slot = a.slot_of(p.name);
        if (r->counted)
            for (const Param &p : r->params) {
                if (p.count < 0 || p.slot < 0) continue;
                Py_ssize_t n = PyObject_Length(a[static_cast<size_t>(p.slot)].ptr());
                if (n < 0) PyErr_Clear();  // no list at all: the list's reader says so
                else if (n != p.count) tk::raise(PyExc_ValueError, "length of vars must be " + std::to_string(p.count));
            }
        constexpr size_t kMax = 16;
        std::unique_ptr<py::object[]> held;  // the values handed on in place of those given, where any is
        std::pair<char, Py_ssize_t> lengths[4] = {};
        for (const Param &p : r->params) {
            if (p.slot < 0 || static_cast<size_t>(p.slot) >= kMax) continue;
            py::handle v = a[static_cast<size_t>(p.slot)];
            if (p.none && v.is_none()) {
                c.no_end = c.no_end || p.name == "end";
                continue;
            }
            Py_ssize_t length = 0;
            py::object given = p.list ? read_list(c, p, v, length) : read_one(c, p.kind, v, p.label.empty() ? p.name : p.label);
            for (auto &[group, seen] : lengths) {
                if (!r->grouped || !p.group) break;
                if (group && group != p.group) continue;
                if (group && seen != length)
                    tk::raise(PyExc_ValueError, std::string(c.op) + ": " + p.name +
                                                    " must have as many items as the list it goes with, got " +
                                                    std::to_string(length) + " for " + std::to_string(seen));
                group = p.group, seen = length;
                break;
            }
            if (!given) continue;
            if (!held) held.reset(new py::object[kMax]);
            held[static_cast<size_t>(p.slot)] = std::move(given);
        }
        Marked marked(self, r->operation);
        std::optional<CheckedIndicator> checked;
        if (r->indicator && r->params[0].slot > 0 && r->params[1].slot > 0)
            checked.emplace(a[0], a[static_cast<size_t>(r->params[0].slot)], a[static_cast<size_t>(r->params[1].slot)]);
        if (!held) return body(a);
        PyObject *slots[kMax];
        for (size_t i = 0; i < a.size() && i < kMax; ++i) slots[i] = held[i] ? held[i].ptr() : a[i].ptr();
        tk::Args given = a.with_slots(slots);
        return body(given);
    };
}

}  // namespace quor::backend
