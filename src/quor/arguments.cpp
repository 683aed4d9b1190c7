// Every argument of a modelling operation read by its kind before the
// operation builds anything, and handed on as read: a refused call has
// nothing to undo, and the body sees only the values read (numbers as ints,
// floats or Fractions, lists as lists of their read items), so no code of the
// caller's runs between a check and its use. The caller's objects are read
// first; the model's own (ownership, binaries) are judged after the last of them.
#include "backend_common.h"
#include "utilx.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace quor::backend {
namespace {

enum class Kind : unsigned char {
    Name, Sense, Senses, OrSense, BigM, Binval, Bin, Var, Expr, Rhs, Num, Weight, Whole, Item, Row, Lit, Lits,
    Interval, Domain, Hint, Arc, Ints, Triple, Bound, Vtype, Objective, Span, Size, Rowset, Scale, Count
};
// the kinds' words in the table below, in the enum's order
constexpr std::string_view kind_words[] = {
    "name", "sense", "senses", "or_sense", "M", "binval", "bin", "var", "expr", "rhs", "num", "weight", "whole",
    "item", "row", "lit", "lits", "interval", "domain", "hint", "arc", "ints", "triple", "bound", "vtype", "objective", "span",
    "size", "rowset", "scale"};
static_assert(std::size(kind_words) == static_cast<size_t>(Kind::Count));

// The parameters of each operation and their kinds: "param:kind", a list of
// them "param:kind*", None taken too "param:kind?"; lists whose lengths must
// match carry one letter after the '*', a list of a set length '#' and the
// length. A label in brackets names the value (each item of a list) in
// messages, in place of the parameter's name; "+param" where the signature has
// it. Checked when a class declares the operation: an unknown kind or another
// parameter its signature lacks fails the import.
constexpr std::pair<std::string_view, std::string_view> operations[] = {
    {"addVar", "name:name +scale_factor:scale"},  // the bounds and the type: read by each facade and back end
    {"addVars", "lb:bound ub:bound vtype:vtype name:name +scale_factor:scale"},
    {"addConstr", "name:name"},
    {"addConstrs", "lin_exprs:rowset name:name"},
    {"addRange", "expr:expr min_value:rhs max_value:rhs name:name"},
    {"addIndicator", "binvar:bin binval:binval constr:row name:name"},
    {"addGenConstrIndicator",
     "binvar:bin binval:binval lhs:rhs(lhs) sense:sense rhs:rhs(the_right-hand_side) M:M name:name"},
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
    {"addSOS", "vars:var*(a_member) wts:weight*?(a_weight) name:name"},
    {"addNoOverlap", "interval_vars:interval* M:M name:name"},
    {"setObjective", "expr:objective"},
    {"setObjectiveN", "expr:objective index:whole(the_index) priority:whole?(the_priority) weight:num name:name"},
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
    {"addCpMapDomain", "var:var bool_var_array:lit*(a_literal) offset:whole name:name"},
    {"addCpImplication", "a:lit(a_literal) b:lit(a_literal) name:name"},
    {"addCpBoolTrueOr", "literals:lit*(a_literal) name:name"},
    {"addCpBoolTrueAnd", "literals:lit*(a_literal) name:name"},
    {"addCpBoolTrueXor", "literals:lit*(a_literal) name:name"},
    {"addCpAtLeastOneIsTrue", "literals:lit*(a_literal) name:name"},
    {"addCpAtMostOneIsTrue", "literals:lit*(a_literal) name:name"},
    {"addCpExactlyOneIsTrue", "literals:lit*(a_literal) name:name"},
    {"addCpExactlyNumIsTrue", "literals:lit*(a_literal) num:whole name:name"},
    {"addCpGenConstrAllDifferent", "expressions:item* name:name"},
    {"addCpGenConstrCumulative", "intervals:interval*a demands:item*a capacity:item name:name"},
    {"addCpGenConstrAutomaton",
     "transition_expressions:item* starting_state:whole final_states:whole* transition_triples:triple* name:name"},
    {"addCpGenConstrFlowBalance",
     "times:item*a level_changes:item*a min_level:whole max_level:whole activity_vars:lit*a?(a_literal) name:name"},
    {"addCpConstr", "lin_expr:row(the_row) name:name"},
    {"addCpNoOverlap", "interval_vars:interval* name:name"},
    {"addCpNoOverlap2D", "x_interval_vars:interval*a y_interval_vars:interval*a name:name"},
    {"addVarFromDomain", "domain:domain name:name"},
    {"addVarsFromDomain", "domain:domain name:name"},
    {"addCpExprInDomain", "expr:expr domain:domain name:name"},
    {"addCpBoolAssumptions", "boolvars:lit*(a_literal)"},
    {"OnlyEnforceIf", "literals:lits*(a_literal)"},  // a constraint's: its model's literals
    {"only_enforce_if", "literals:lits*(a_literal)"},
};

struct Param {
    std::string name, label;  // the label names the value in messages (each item of a list)
    Kind kind = Kind::Name;
    bool list = false, none = false;
    char group = 0;
    Py_ssize_t count = -1;  // the length a list must have
    size_t slot = 0;        // its place in the signature
    const std::string &what() const { return label.empty() ? name : label; }
};

[[noreturn]] void bad_table(std::string_view operation, const std::string &why) {
    tk::raise(PyExc_ImportError, "the argument table of " + std::string(operation) + ": " + why);
}

// The parameters of `operation` as the row `text` gives them, each found among `signature`'s.
// The most parameters, self included, of an operation the table reads: the values handed on are held in place.
constexpr size_t kMaxParams = 12;

std::vector<Param> params_of(std::string_view operation, std::string_view text, const std::vector<std::string> &signature) {
    if (signature.size() > kMaxParams)
        bad_table(operation, "the signature has more than " + std::to_string(kMaxParams) + " parameters");
    std::vector<Param> params;
    {
        std::string_view rest = text;
        while (!rest.empty()) {
            size_t end = rest.find(' ');
            std::string_view word = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            Param p;
            const bool optional = word.starts_with('+');
            if (optional) word.remove_prefix(1);
            size_t colon = word.find(':');
            if (colon == std::string_view::npos) bad_table(operation, "no kind for " + std::string(word));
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
                if (star + 2 < kind.size() && kind[star + 1] == '#') p.count = kind[star + 2] - '0';
                else if (star + 1 < kind.size()) p.group = kind[star + 1];
                kind = kind.substr(0, star);
            }
            auto k = std::find(std::begin(kind_words), std::end(kind_words), kind);
            if (k == std::end(kind_words)) bad_table(operation, "no reader for the kind '" + std::string(kind) + "'");
            p.kind = static_cast<Kind>(k - std::begin(kind_words));
            auto at = std::find(signature.begin(), signature.end(), p.name);
            if (at == signature.end() && optional) continue;
            if (at == signature.end()) bad_table(operation, "the signature has no parameter " + p.name);
            p.slot = static_cast<size_t>(at - signature.begin());
            params.push_back(std::move(p));
        }
    }
    return params;
}

// ---- back ends' own objects ---------------------------------------------------------

struct Registered {
    PyTypeObject *type;
    BackEnd back_end;
};
std::deque<Registered> registered;  // a deque: a back end found stays where it is while others register
unsigned registrations = 0;  // each registration makes the types asked before be asked again

// A class no reader is registered for (a model of the caller's own): anything passes to the interface's
// formulations, which read binaries as is_bool_var does.
Operand any_operand(py::handle, py::handle, std::string_view, bool) { return Operand::PackageOther; }
const BackEnd unknown_back_end{.read = any_operand, .of_model = true};

// The registered back end of a type (its own, or its nearest base's); null for none. The last type asked is kept.
const BackEnd *registered_of(PyTypeObject *type) {
    static thread_local PyTypeObject *last_type = nullptr;
    static thread_local const BackEnd *last = nullptr;
    static thread_local unsigned seen = 0;
    if (type == last_type && seen == registrations) return last;
    const BackEnd *found = nullptr;
    for (PyTypeObject *t = type; t && !found; t = t->tp_base)
        for (const Registered &r : registered)
            if (r.type == t) {
                found = &r.back_end;
                break;
            }
    last_type = type, last = found, seen = registrations;
    return found;
}

// The back end that reads `self`'s operands: a facade's is its back end's (held in `kept`).
const BackEnd &back_end_of(py::handle &self, py::object &kept) {
    for (int depth = 0; depth < 4; ++depth) {
        const BackEnd *found = registered_of(Py_TYPE(self.ptr()));
        if (!found) return unknown_back_end;
        if (!found->facade_of) return *found;
        kept = found->facade_of(self);
        self = kept;
    }
    return unknown_back_end;
}

// ---- reading ------------------------------------------------------------------------------

constexpr unsigned bit(Operand o) { return 1u << static_cast<unsigned>(o); }
// a negated literal b.Not() is the expression 1 - b
constexpr unsigned VARS = bit(Operand::Variable), EXPRS = VARS | bit(Operand::Expression) | bit(Operand::Literal),
                   LITS = VARS | bit(Operand::Literal);

// One of the caller's objects that no number was read from, judged once every value is read.
struct Pending {
    py::object o;
    unsigned ok;
    const char *must;
    std::string_view what;
    Binary binary;
};

// The pending objects of a call: the first few held in place.
class PendingList {
public:
    void push_back(Pending p) { n_ < std::size(first_) ? void(first_[n_++] = std::move(p)) : more_.push_back(std::move(p)); }
    Pending &back() { return more_.empty() ? first_[n_ - 1] : more_.back(); }
    bool empty() const { return n_ == 0; }
    template <class F>
    void each(F f) const {
        for (size_t i = 0; i < n_; ++i) f(first_[i]);
        for (const Pending &p : more_) f(p);
    }

private:
    Pending first_[4];
    size_t n_ = 0;
    std::vector<Pending> more_;
};

struct Ctx {
    py::handle self;
    const char *op;
    const BackEnd *back_end = nullptr;
    py::object kept;  // the back end of a facade
    bool no_end = false;  // an interval given no end
    bool logic = false;   // and / or / xor in quor's formulation: their binaries as is_bool_var reads them
    PendingList pending;

    const BackEnd &be() {
        if (!back_end) {
            py::handle s = self;
            back_end = &back_end_of(s, kept);
            if (!kept) kept = tk::borrow(s.ptr());
        }
        return *back_end;
    }
    py::handle reader_self() { return be(), kept; }
    void judge_later(py::handle o, unsigned ok, const char *must, std::string_view what, Binary binary = Binary::No) {
        pending.push_back({tk::borrow(o.ptr()), ok, must, what, binary});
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

// Whether `o` is a number whose reading runs no code of the caller's: an int, float or bool, a Fraction, or a
// scalar of numpy's own types (a float32 keeps the number written, as scaled rows read it).
bool plain_number(py::handle o) {
    PyObject *p = o.ptr();
    if (PyLong_CheckExact(p) || PyFloat_CheckExact(p) || PyBool_Check(p)) return true;
    static PyObject *fraction = tk::get_attr(tk::import("fractions"), QUOR_STR("Fraction")).release().ptr();
    const char *type = Py_TYPE(p)->tp_name;
    return p && (reinterpret_cast<PyObject *>(Py_TYPE(p)) == fraction ||
                 (std::strncmp(type, "numpy.", 6) == 0 && std::strcmp(type, "numpy.ndarray") != 0));
}

// The number as handed on: a plain one as it is, a 0-d array as the scalar it holds, any other as the int,
// float or Fraction it holds.
py::object as_read(py::handle o, const Num &n) {
    if (plain_number(o)) return py::object();
    if (std::strcmp(Py_TYPE(o.ptr())->tp_name, "numpy.ndarray") == 0)
        if (py::object item = tk::steal(PyObject_GetItem(o.ptr(), py::tuple().ptr())); plain_number(item)) return item;
    return num_object(n);
}

bool is_bool(py::handle o) { return PyBool_Check(o.ptr()) || is_numpy_bool(o); }
py::object as_bool(py::handle o) { return PyBool_Check(o.ptr()) ? py::object() : py::object(py::bool_(tk::truth(o))); }

// `o` as a number read into `n`, or, being none, left for the judge as one of the package's objects of the
// kinds `ok`. A numpy array of numbers is refused as such.
bool number_or_later(Ctx &c, py::handle o, std::string_view what, const char *must, unsigned ok, Num &n,
                     Binary binary = Binary::No) {
    if (read_num(o, n, c.op, what)) return true;
    refuse_array(o, c.op, what);
    c.judge_later(o, ok, must, what, binary);
    return false;
}

py::object whole(Ctx &c, py::handle o, std::string_view what) {
    Num n;
    if (!read_num(o, n, c.op, what)) refuse(PyExc_TypeError, c, what, "a number", o);
    py::object i = num_is_inf(n) ? py::object() : whole_int(num_object(n));
    if (!i || !(std::fabs(n.d) < 0x1p63)) refuse(PyExc_ValueError, c, what, "a whole number within 64 bits", o);
    return PyLong_CheckExact(o.ptr()) ? py::object() : i;
}

py::object finite(Ctx &c, py::handle o, std::string_view what) {
    Num n;
    if (!read_num(o, n, c.op, what)) refuse(PyExc_TypeError, c, what, "a number", o);
    if (!std::isfinite(n.d)) refuse(PyExc_ValueError, c, what, "finite", o);
    return as_read(o, n);
}

// The items of a list given as a list or tuple (its own items, a subclass's too), a numpy array or a mapping (its
// values), or another iterable, drawn once; null for anything else (text, a number, one of the package's objects).
py::object items_of(py::handle o) {
    PyObject *p = o.ptr();
    if (PyList_CheckExact(p)) return tk::steal(PyList_GetSlice(p, 0, PyList_GET_SIZE(p)));
    if (PyTuple_CheckExact(p)) return tk::borrow(p);
    if (PyList_Check(p) || PyTuple_Check(p)) return tk::steal(PySequence_List(tk::steal(PySequence_Tuple(p)).ptr()));
    if (PyDict_Check(p)) return mapping_values(o);
    Num n;
    if (no_expression(o) || !Py_TYPE(p)->tp_iter || is_real(o)) return py::object();
    if (py::object list = iterable_as_list(o)) return list;
    return tk::steal(PySequence_List(p));  // a numpy array of numbers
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

py::object read_one(Ctx &c, Kind kind, py::handle o, std::string_view what);

// A sequence of `n` items (any when n < 0) read by `item`: a list as a list of its own, anything else as a tuple
// (a tuple whose items read as they are as it is).
template <class Item>
py::object fixed(Ctx &c, py::handle o, std::string_view what, Py_ssize_t n, const char *must, Item item,
                 PyObject *length_error = PyExc_ValueError) {
    py::object items = items_of(o);
    if (!items || is_interval_record(o)) refuse(PyExc_TypeError, c, what, must, o);
    Py_ssize_t size = PySequence_Fast_GET_SIZE(items.ptr());
    if (n >= 0 && size != n) refuse(length_error, c, what, must, o);
    if (!PyList_Check(items.ptr()) && !PyTuple_CheckExact(o.ptr())) items = tk::steal(PySequence_Tuple(items.ptr()));
    for (Py_ssize_t i = 0; i < size; ++i) {
        py::object r = item(i, PySequence_Fast_GET_ITEM(items.ptr(), i));
        if (!r) continue;
        if (items.is(o)) {  // the caller's tuple: a new one
            py::tuple copy(size);
            for (Py_ssize_t j = 0; j < size; ++j) PyTuple_SET_ITEM(copy.ptr(), j, Py_NewRef(PyTuple_GET_ITEM(o.ptr(), j)));
            items = copy;
        }
        Py_SETREF(PySequence_Fast_ITEMS(items.ptr())[i], r.release().ptr());
    }
    return items.is(o) ? py::object() : items;
}

constexpr const char *LITERAL = "0, 1, True, False or a 0-1 variable of the model";

// A literal or binary: a variable of the model (as the judge reads it) or a number, 0 and 1 of any whole type as
// False and True (the literal they are) in a constraint program, as the ints 0 and 1 on Model (a constant of its
// formulations), another finite number there as read. `binary` the rule of its variables.
py::object literal(Ctx &c, py::handle o, std::string_view what, Binary binary) {
    Num n;
    const bool model = c.be().of_model;
    if (is_bool(o) && !model) return as_bool(o);
    if (!number_or_later(c, o, what, model ? "a binary variable" : LITERAL, LITS, n, binary)) return py::object();
    if (n.whole && (n.d == 0.0 || n.d == 1.0))
        return model ? (PyLong_CheckExact(o.ptr()) ? py::object() : py::object(py::int_(n.d == 1.0 ? 1 : 0)))
                     : py::object(py::bool_(n.d == 1.0));
    // a constant of Model's formulations; a literal of a constraint program is 0 or 1
    if (!c.be().of_model) refuse(PyExc_ValueError, c, what, LITERAL, o);
    if (num_is_inf(n)) refuse(PyExc_ValueError, c, what, "a finite number", o);
    return as_read(o, n);
}

// One value of its kind: the value to hand on in its place, or null to hand on the value given.
py::object read_one(Ctx &c, Kind kind, py::handle o, std::string_view what) {
    Num n;
    PyObject *p = o.ptr();
    switch (kind) {
    case Kind::Name: {
        if (o.is_none()) return std::string_view(c.op).starts_with("addVars") ? py::object() : tk::borrow(QUOR_STR("").ptr());
        if (!PyUnicode_Check(p)) refuse(PyExc_TypeError, c, what, "a str", o);
        check_name(c.op, o);
        if (Py_ssize_t limit = c.be().name_limit) {
            Py_ssize_t bytes = 0;
            PyUnicode_AsUTF8AndSize(p, &bytes);
            if (bytes > limit)
                tk::raise(PyExc_ValueError, std::string(c.op) + ": name is " + std::to_string(bytes) +
                                                " bytes long in UTF-8, more than the " + std::to_string(limit) +
                                                " the solver takes");
        }
        if (PyUnicode_CheckExact(p)) return py::object();
        if (PyObject *text = PyUnicode_FromObject(p)) return tk::steal(text);  // a subclass's text as a str
        throw py::error_already_set();
    }
    case Kind::Sense:
        if (!is_member("CmpType", o)) refuse(PyExc_TypeError, c, what, "a CmpType member", o);
        return py::object();
    case Kind::Senses: {
        if (!PyList_Check(p)) {
            if (!is_member("CmpType", o)) refuse(PyExc_TypeError, c, what, "a CmpType member or a list of them", o);
            return py::object();
        }
        py::object items = items_of(o);
        for (py::handle s : items)
            if (!is_member("CmpType", s)) refuse(PyExc_TypeError, c, what, "a CmpType member or a list of them", s);
        return items;
    }
    case Kind::OrSense:
        if (!is_member("CmpType", o)) tk::raise(PyExc_Exception, "error value of cmpType");
        return py::object();
    case Kind::BigM: {
        if (o.is_none()) return py::object();
        py::object m = big_m_number(o, c.op, c.reader_self());
        if (read_num(m, n, c.op, what) && !(num_cmp(n, 0.0) > 0))
            refuse(PyExc_ValueError, c, what, "a positive number", o);
        return m.is(o) ? py::object() : m;
    }
    case Kind::Binval:
        if (PyBool_Check(p)) return py::object();
        check_binval(o, c.op);
        return door_binval(o, c.op);
    case Kind::Bin:
        if (is_bool(o) || number_or_later(c, o, what, "a binary variable", LITS, n, Binary::AsPackage))
            refuse(PyExc_TypeError, c, what, "a binary variable", o);
        if (c.logic) c.pending.back().binary = Binary::ByBounds;
        return py::object();
    case Kind::Lit:
        return literal(c, o, what, c.logic ? Binary::ByBounds : Binary::AsPackage);
    case Kind::Lits: {  // a literal, or a list of them
        if (!PyList_Check(p) && !PyTuple_Check(p)) return literal(c, o, what, Binary::AsPackage);
        py::list read = tk::steal(PySequence_List(p));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(read.ptr()); ++i)
            if (py::object r = literal(c, PyList_GET_ITEM(read.ptr(), i), what, Binary::AsPackage))
                PyList_SetItem(read.ptr(), i, r.release().ptr());
        return read;
    }
    case Kind::Var:
        if (number_or_later(c, o, what, "a variable", VARS, n)) refuse(PyExc_TypeError, c, what, "a variable", o);
        return py::object();
    case Kind::Expr:
        if (number_or_later(c, o, what, "a variable or linear expression", EXPRS, n))
            refuse(PyExc_TypeError, c, what, "a variable or linear expression", o);
        return py::object();
    case Kind::Rowset: {
        // a list, a tuple or a generator; any iterable where the package takes one (the rows are the back end's)
        if (PyGen_Check(p) && c.be().named_rows) return py::object();
        if (utilx::is_list_or_tuple(o) || utilx::is_generator(o)) return items_of(o);
        if (c.be().any_rows && Py_TYPE(p)->tp_iter && !is_real(o)) {
            Operand got = c.be().read(c.reader_self(), o, c.op, false);
            if (got == Operand::NotPackage || got == Operand::PackageOther)
                if (py::object rows = items_of(o)) return rows;
        }
        tk::raise(PyExc_RuntimeError, "constraint conditions are not a set or list");
    }
    case Kind::Scale:  // None or a false number: none; a list or tuple: quor's own, already scaled
        if (o.is_none() || PyList_Check(p) || PyTuple_Check(p)) return py::object();
        if (!read_num(o, n, c.op, what)) refuse(PyExc_TypeError, c, what, "a finite number or None", o);
        if (!std::isfinite(n.d)) refuse(PyExc_ValueError, c, what, "a finite number or None", o);
        return as_read(o, n);
    case Kind::Size:
        if (c.no_end) return py::object();  // the back end's own rule for an interval given no end
        [[fallthrough]];
    case Kind::Span:
        if (PyTuple_Check(p) || PyList_Check(p))
            return fixed(c, o, what, 2, "a number, an expression or a pair (min, max)",
                         [&](Py_ssize_t, py::handle v) { return finite(c, v, what); }, PyExc_TypeError);
        return read_one(c, Kind::Item, o, what);
    case Kind::Objective:
    case Kind::Rhs:
    case Kind::Item:
        if (!number_or_later(c, o, what, kind == Kind::Objective ? "an expression or a number" : "a number", EXPRS, n))
            return py::object();
        if (kind == Kind::Item && !std::isfinite(n.d)) refuse(PyExc_ValueError, c, what, "finite", o);
        return as_read(o, n);
    case Kind::Num:
        return finite(c, o, what);
    case Kind::Weight:  // weights only order: NaN alone has no place
        if (!read_num(o, n, c.op, what)) refuse(PyExc_TypeError, c, what, "a number", o);
        return as_read(o, n);
    case Kind::Whole:
        return whole(c, o, what);
    case Kind::Bound:
        if (PyLong_CheckExact(p) || o.is_none() || (PyFloat_CheckExact(p) && !std::isnan(PyFloat_AS_DOUBLE(p))))
            return py::object();  // the everyday bound
        refuse_array(o, c.op, what);
        if (!read_num(o, n, c.op, what)) refuse(PyExc_TypeError, c, what, "a number or None", o);
        return as_read(o, n);
    case Kind::Vtype:
        if (!is_member("Vtype", o))
            refuse(PyExc_ValueError, c, what, "Vtype.BINARY, Vtype.CONTINUOUS or Vtype.INTEGER", o);
        return py::object();
    case Kind::Row:  // a bool, Python's or numpy's, is a row of a CP model, and an indicator's where the package takes one
        if (is_bool(o) && (!c.be().of_model || (c.be().bool_indicator && std::string_view(c.op) == "addIndicator")))
            return as_bool(o);
        if (number_or_later(c, o, what, "a constraint", bit(Operand::Row), n))
            refuse(PyExc_TypeError, c, what, "a constraint", o);
        return py::object();
    case Kind::Interval:
        if (is_interval_record(o)) {  // Model's: start + size == end over the model's variables
            for (py::handle field : {QUOR_STR("start"), QUOR_STR("size"), QUOR_STR("end")})
                read_one(c, Kind::Item, tk::get_attr(o, field), "an interval's start, size or end");
            return py::object();
        }
        if (number_or_later(c, o, what, "an interval", bit(Operand::Interval), n))
            refuse(PyExc_TypeError, c, what, "an interval", o);
        return py::object();
    case Kind::Domain: {
        static PyObject *domain = nullptr;
        if (!domain) domain = tk::get_attr(tk::import("quor.constants"), QUOR_STR("CpDomain")).release().ptr();
        if (!PyObject_TypeCheck(p, reinterpret_cast<PyTypeObject *>(domain))) refuse(PyExc_TypeError, c, what, "a CpDomain", o);
        return py::object();
    }
    case Kind::Hint:
        return fixed(c, o, what, 2, "a pair (variable, value)", [&](Py_ssize_t i, py::handle v) -> py::object {
            if (i == 1) return finite(c, v, "a start value");
            if (number_or_later(c, v, "a hinted variable", "a variable", LITS, n))
                refuse(PyExc_TypeError, c, "a hinted variable", "a variable", v);
            return py::object();
        });
    case Kind::Arc:
        return fixed(c, o, what, 3, "an arc (tail, head, literal)", [&](Py_ssize_t i, py::handle v) {
            return i < 2 ? whole(c, v, "a node") : literal(c, v, "the literal of an arc", Binary::AsPackage);
        });
    case Kind::Triple:
        return fixed(c, o, what, 3, "a triple (state, value, next state)",
                     [&](Py_ssize_t, py::handle v) { return whole(c, v, "a transition's number"); });
    case Kind::Ints:
        return fixed(c, o, what, -1, "a tuple of numbers", [&](Py_ssize_t, py::handle v) { return finite(c, v, "a value"); });
    case Kind::Count:
        break;
    }
    return py::object();
}

// A list given for `p`, drawn once and its items read into a list. TypeError for anything that is no list
// (text, a number, a variable).
py::object read_list(Ctx &c, const Param &p, py::handle o) {
    py::object items = items_of(o);
    if (!items) refuse(PyExc_TypeError, c, p.name, "a list", o);
    Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
    const bool tuple = PyTuple_Check(items.ptr());  // handed on as a tuple (a *args one too)
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object value = read_one(c, p.kind, PySequence_Fast_GET_ITEM(items.ptr(), i), p.what());
        if (!value) continue;
        if (!PyList_CheckExact(items.ptr())) items = tk::steal(PySequence_List(items.ptr()));
        PyList_SetItem(items.ptr(), i, value.release().ptr());
    }
    if (tuple && PyList_CheckExact(items.ptr())) items = tk::steal(PyList_AsTuple(items.ptr()));
    return items;
}

// The call of quor's own code marked on this thread (OwnCall): it reads nothing.
struct Own {
    PyObject *self = nullptr;
    const char *op = nullptr;
};
thread_local Own own_call;

bool logical(std::string_view op) {
    return op == "addGenConstrAnd" || op == "addGenConstrOr" || op == "addGenConstrXOr";
}

// addGenConstrPWL's lists drawn and counted, its own assertion before any breakpoint is read.
void pwl_lengths(const std::vector<Param> &params, tk::Args &a, py::object *held) {
    py::object x = items_of(a[params[2].slot]), y = items_of(a[params[3].slot]);
    if (!x || !y) return;  // no list: its reader says so
    held[params[2].slot] = x, held[params[3].slot] = y;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(y.ptr());
    py::handle senses = a[params[4].slot];
    if (PySequence_Fast_GET_SIZE(x.ptr()) != n - 1 || (PyList_Check(senses.ptr()) && PyList_GET_SIZE(senses.ptr()) != n))
        tk::raise(PyExc_AssertionError, "分段函数设置异常");
}

// addRange's sides, each given as an int or a float, compared as written: min_value above max_value refused.
void range_sides(const std::vector<Param> &params, tk::Args &a, py::object *held) {
    size_t lo = params[1].slot, hi = params[2].slot;
    Num l, h;
    auto read = [&](size_t slot, Num &n) { return read_num(held[slot] ? held[slot] : a[slot], n, "addRange", ""); };
    if (read(lo, l) && read(hi, h)) refuse_range_above(a[lo], a[hi], l, h);
}

}  // namespace

OwnCall::OwnCall(py::handle self, const char *operation) : self_(own_call.self), op_(own_call.op) {
    own_call = {self.ptr(), operation};
}
OwnCall::~OwnCall() { own_call = {self_, op_}; }

void set_back_end(py::handle cls, const BackEnd &back_end) {
    registered.push_back({reinterpret_cast<PyTypeObject *>(cls.ptr()), back_end});
    ++registrations;
}

// An operation's parameters as read, with what its calls need to know of them.
struct Reader {
    std::vector<Param> params;
    const char *operation;
    bool grouped = false, pwl = false, logic = false, range = false;
};

void check_operation_row(std::string_view operation, std::string_view row, const char *signature) {
    params_of(operation, row, tk::parameter_names(signature));
}

std::vector<std::string_view> table_operations() {
    std::vector<std::string_view> names;
    for (auto &o : operations) names.push_back(o.first);
    return names;
}

tk::Def read_first(const tk::Def &def) {
    auto row = std::find_if(std::begin(operations), std::end(operations), [&](auto &o) { return o.first == def.name; });
    if (!def.body || row == std::end(operations)) return def;
    // CP-SAT's snake-case alias is named as the method users read of
    const char *named = std::string_view(def.name) == "only_enforce_if" ? "OnlyEnforceIf" : def.name;
    auto r = std::make_shared<Reader>(Reader{params_of(def.name, row->second, tk::parameter_names(def.signature)), named});
    for (const Param &p : r->params) r->grouped = r->grouped || p.group;
    r->pwl = std::string_view(def.name) == "addGenConstrPWL";
    r->range = std::string_view(def.name) == "addRange";
    r->logic = logical(def.name);
    tk::Def read = def;
    read.body = [body = def.body, r](tk::Args &a) -> py::object {
        PyObject *self = a[0].ptr();
        if (own_call.self == self && (own_call.op == r->operation || std::strcmp(own_call.op, r->operation) == 0)) {
            OwnCall none(py::handle(), nullptr);  // what this body calls is read again
            return body(a);
        }
        py::object held[kMaxParams];  // the values handed on in place of those given
        bool replaced = false;
        Ctx c{a[0], r->operation, nullptr, py::object(), false, false, {}};
        c.logic = r->logic && c.be().of_model &&
                  !(c.be().native_and_or && std::strcmp(r->operation, "addGenConstrXOr") != 0);
        // the caller's objects: every number converted, every list drawn and its items read
        if (r->pwl) pwl_lengths(r->params, a, held);
        for (const Param &p : r->params) {
            py::handle v = held[p.slot] ? held[p.slot] : a[p.slot];
            if (p.none && v.is_none()) {
                c.no_end = c.no_end || p.name == "end";
                continue;
            }
            py::object value = p.list ? read_list(c, p, v) : read_one(c, p.kind, v, p.what());
            if (!value) continue;
            replaced = true;
            held[p.slot] = std::move(value);
        }
        if (r->range && c.be().of_model) range_sides(r->params, a, held);
        for (const Param &p : r->params) {
            py::handle list = held[p.slot];
            if (!p.list || !list || (p.count < 0 && !p.group)) continue;
            Py_ssize_t n = PySequence_Fast_GET_SIZE(list.ptr());
            if (p.count >= 0 && n != p.count)
                tk::raise(PyExc_ValueError, "length of vars must be " + std::to_string(p.count));
            for (const Param &q : r->params) {
                if (&q == &p) break;
                if (q.group != p.group || !held[q.slot]) continue;
                Py_ssize_t m = PySequence_Fast_GET_SIZE(held[q.slot].ptr());
                if (m != n)
                    tk::raise(PyExc_ValueError, std::string(c.op) + ": " + p.name +
                                                    " must have as many items as the list it goes with, got " +
                                                    std::to_string(n) + " for " + std::to_string(m));
            }
        }
        // the model's own objects, after the last of the caller's code
        if (!c.pending.empty()) {
            const BackEnd &b = c.be();
            py::handle reader_self = c.kept;
            c.pending.each([&](const Pending &e) {
                Operand got = b.read(reader_self, e.o, c.op, e.binary == Binary::AsPackage);
                if (got != Operand::PackageOther && !(e.ok & bit(got))) refuse(PyExc_TypeError, c, e.what, e.must, e.o);
                if (e.binary == Binary::ByBounds && (got == Operand::Variable || got == Operand::PackageOther))
                    b.bounds_binary(reader_self, e.o);
            });
        }
        if (!replaced) return body(a);
        PyObject *slots[kMaxParams];
        for (size_t i = 0; i < a.size(); ++i) slots[i] = held[i] ? held[i].ptr() : a[i].ptr();
        tk::Args given = a.with_slots(slots);
        return body(given);
    };
    return read;
}

void bounds_binary(py::handle, py::handle var) {
    if (!utilx::is_bool_var(var))
        refuse_non_binary(py::cast<std::string>(tk::format(tk::get_attr(var, QUOR_STR("VarName")))));
}

}  // namespace quor::backend
