// quor.lineExpr: a growable linear expression over OR-tools linear variables,
// derived from the OR-tools natural API's SumArray.
#include "utilx.h"
#include "variable_linear.h"

namespace quor::line_expr {
namespace {

// OR-tools objects the fast paths compare with; set at load, never released.
struct Natural {
    PyObject *cast = nullptr;      // CastToLinExp as imported
    PyObject *constant = nullptr;  // the Constant class CastToLinExp makes
    PyObject *number = nullptr;    // the numbers.Number CastToLinExp tests
    PyObject *variable = nullptr;  // pywraplp.Variable
} natural;

// Message of the TypeError that add_terms raises when the coefficients and the variables differ in
// kind or in length.
const char *const BAD_ARGS = "传参异常";

// This is the list object that SumArray keeps its terms in, which init publishes as _array.
// Appending to it or deleting from it changes this expression in place.
py::object array_of(py::handle self) { return tk::get_attr(self, QUOR_STR("_array")); }

// The result is used as a mapping from each variable, or from OFFSET_KEY for the constant, to its
// coefficient. The getters and mul below read it through get, containment and items.
py::object coeffs_of(py::handle self) {
    return tk::steal(PyObject_CallMethodNoArgs(self.ptr(), QUOR_STR("GetCoeffs").ptr()));
}

// CastToLinExp(value); OR-tools' own function is done inline.
py::object cast(tk::Args &a, py::handle value) {
    // The name is looked up in the module globals on every call, so a rebound CastToLinExp is
    // honoured. Only the function captured at load takes the inline path.
    py::object f = a.global(QUOR_STR("CastToLinExp"));
    if (f.ptr() != natural.cast) return f(value);
    // A number becomes an instance of the same Constant class the captured function would build.
    // Anything else, such as a variable or an expression, comes back unchanged: 3 becomes
    // Constant(3), while x stays x.
    if (tk::check(PyObject_IsInstance(value.ptr(), natural.number)))
        return tk::steal(PyObject_CallOneArg(natural.constant, value.ptr()));
    return tk::borrow(value.ptr());
}

// Only an exact list takes PyList_Append directly. A subclass or any other container goes through
// its own append method, so an override still runs.
void append(py::handle list, py::handle item) {
    if (PyList_CheckExact(list.ptr())) tk::check(PyList_Append(list.ptr(), item.ptr()));
    else tk::steal(PyObject_CallMethodOneArg(list.ptr(), QUOR_STR("append").ptr(), item.ptr()));
}

// LineExpr is looked up in the globals at call time, so the class constructed is whatever the name
// is bound to then.
py::object make(tk::Args &a, py::handle array) { return a.global(QUOR_STR("LineExpr"))(array); }

py::object sum_expr(tk::Args &a, py::handle first, py::handle second) {
    return a.global(QUOR_STR("SumExpr"))(first, second);
}

py::object init(tk::Args &a) {
    py::handle self = a[0], array = a[1];
    py::object terms;
    // A list or tuple is handed to SumArray unchanged. A single term is wrapped in a one-item
    // list, and None gives an empty list, so LineExpr() starts with no terms.
    if (utilx::is_list_or_tuple(array)) {
        terms = tk::borrow(array.ptr());
    } else {
        py::list one;
        if (!array.is_none()) one.append(array);
        terms = one;
    }
    // SumArray.__init__ stores the terms under its name-mangled attribute. The next step aliases
    // that same object as _array, so add, clear and copy all act on the list SumArray reads.
    tk::super_attr(a.owner(), self, QUOR_STR("__init__"))(terms);
    tk::set_attr(self, QUOR_STR("_array"), tk::get_attr(self, QUOR_STR("_SumArray__array")));
    return py::none();
}

py::object add(tk::Args &a) {
    // The appended term is arg * mult, so add(x, 2.0) appends x*2.0. With the default mult of 1.0,
    // add(3) appends Constant(3.0).
    py::object product = tk::op::mul(a[1], a[2]);
    append(array_of(a[0]), cast(a, product));
    return py::none();
}

py::object add_constant(tk::Args &a) {
    // The constant is only cast, not multiplied, so a number becomes a Constant term.
    append(array_of(a[0]), cast(a, a[1]));
    return py::none();
}

py::object add_terms(tk::Args &a) {
    py::handle self = a[0], coeffs = a[1], vars = a[2];
    const bool seq_coeffs = utilx::is_list_or_tuple(coeffs);
    // Either both arguments are lists or tuples, or neither is. Mixing the two raises the BAD_ARGS
    // TypeError before anything is added.
    if (seq_coeffs != utilx::is_list_or_tuple(vars)) tk::raise(PyExc_TypeError, BAD_ARGS);
    // Each pair goes through the instance's own add, so a subclass override applies. The call
    // order is add(var, coeff).
    py::object add = tk::get_attr(self, QUOR_STR("add"));
    // For scalars, addTerms(1.0, x) becomes add(x, 1.0).
    if (!seq_coeffs) {
        add(vars, coeffs);
        return py::none();
    }
    const Py_ssize_t n = PySequence_Size(coeffs.ptr());
    if (n < 0) throw py::error_already_set();
    const Py_ssize_t m = PySequence_Size(vars.ptr());
    if (m < 0) throw py::error_already_set();
    // The lengths are compared before the loop, so [1.0, 2.0] with [x] raises without adding any
    // term.
    if (n != m) tk::raise(PyExc_TypeError, BAD_ARGS);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object var = tk::steal(PySequence_GetItem(vars.ptr(), i));
        py::object coeff = tk::steal(PySequence_GetItem(coeffs.ptr(), i));
        add(var, coeff);
    }
    return py::none();
}

py::object get_coeff(tk::Args &a) {
    py::object coeffs = coeffs_of(a[0]);
    // This is the mapping's get with no default, so a variable that is absent yields whatever get
    // returns for a missing key, which is None for a dict.
    return tk::steal(PyObject_CallMethodOneArg(coeffs.ptr(), QUOR_STR("get").ptr(), a[1].ptr()));
}

py::object get_constant(tk::Args &a) {
    py::object coeffs = coeffs_of(a[0]);
    tk::print_values(coeffs);
    py::object offset = a.global(QUOR_STR("OFFSET_KEY"));
    // An expression with no constant entry reports the int 0 instead of raising.
    if (!tk::check(PySequence_Contains(coeffs.ptr(), offset.ptr()))) return py::int_(0);
    return tk::steal(PyObject_GetItem(coeffs.ptr(), offset.ptr()));
}

py::object get_value(tk::Args &a) {
    py::object coeffs = coeffs_of(a[0]);
    py::object offset = a.global(QUOR_STR("OFFSET_KEY"));
    // X of an OR-tools linear variable is quor.variable's property, which
    // calls solution_value(): made directly while the class still holds it.
    PyTypeObject *direct = nullptr;
    // direct is set only when the X found in the variable class's own dict is the quor.variable
    // property. If X has been replaced, or the key's type is a subclass, the key goes through
    // getattr.
    if (PyObject *x = variable::linear_x_property()) {
        auto *type = reinterpret_cast<PyTypeObject *>(natural.variable);
        PyObject *found = PyDict_GetItemWithError(type->tp_dict, QUOR_STR("X").ptr());
        // A null result with no error set only means that X is absent from the class dict.
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        if (found == x) direct = type;
    }
    // Running value, kept as a C double while every step is float arithmetic
    // (the same results as Python's float * and +).
    py::object value = py::int_(0);
    // sum gathers terms while every one so far is an exact float. any records that at least one
    // term was summed, so an empty expression returns the int 0.
    double sum = 0.0;
    bool in_double = true, any = false;
    auto add_object = [&](py::object term) {
        // At the first term that is not a float, the float total is moved into value and later
        // terms use Python addition. For example, 1.5, then 2.0, then Fraction(1, 2) gives 3.5 +
        // Fraction(1, 2).
        if (in_double && PyFloat_CheckExact(term.ptr())) {
            sum += PyFloat_AS_DOUBLE(term.ptr());
            any = true;
            return;
        }
        if (in_double && any) value = py::float_(sum);
        in_double = false;
        tk::op::add_to(value, term);
    };
    auto step = [&](py::handle key, py::handle coeff) {
        // The constant entry is added as its coefficient, with no X read.
        if (key.is(offset)) return add_object(tk::borrow(coeff.ptr()));
        // Only the direct path calls check_live, because it skips the X property and calls
        // solution_value itself.
        if (Py_TYPE(key.ptr()) == direct) variable::check_live(key.ptr(), "X");
        py::object x = Py_TYPE(key.ptr()) == direct
                           ? tk::steal(PyObject_CallMethodNoArgs(key.ptr(), QUOR_STR("solution_value").ptr()))
                           : tk::get_attr(key, QUOR_STR("X"));
        // A float coefficient times a float value is summed in C, which rounds the same way as
        // Python's float * followed by +.
        if (in_double && PyFloat_CheckExact(coeff.ptr()) && PyFloat_CheckExact(x.ptr())) {
            sum += PyFloat_AS_DOUBLE(coeff.ptr()) * PyFloat_AS_DOUBLE(x.ptr());
            any = true;
            return;
        }
        add_object(tk::op::mul(coeff, x));
    };
    // PyDict_Check also accepts dict subclasses, which are walked with PyDict_Next instead of
    // building items(). Other mappings go through their items().
    if (PyDict_Check(coeffs.ptr())) {
        Py_ssize_t pos = 0;
        PyObject *key = nullptr, *coeff = nullptr;
        while (PyDict_Next(coeffs.ptr(), &pos, &key, &coeff)) {
            // The borrowed pointers become owned references, so key and coefficient stay alive
            // while step runs Python code.
            py::object k = tk::borrow(key), c = tk::borrow(coeff);
            step(k, c);
        }
    } else {
        py::object items = tk::steal(PyObject_CallMethodNoArgs(coeffs.ptr(), QUOR_STR("items").ptr()));
        for (py::handle item : items) {
            py::object key = tk::steal(PySequence_GetItem(item.ptr(), 0));
            py::object coeff = tk::steal(PySequence_GetItem(item.ptr(), 1));
            step(key, coeff);
        }
    }
    if (in_double && any) return py::float_(sum);
    return value;
}

py::object size(tk::Args &a) {
    py::object coeffs = coeffs_of(a[0]);
    // The size is the number of mapping entries. A constant counts as one entry, and a variable
    // appears once however many terms name it.
    const Py_ssize_t n = PyObject_Size(coeffs.ptr());
    if (n < 0) throw py::error_already_set();
    return py::int_(n);
}

// A new expression: each coefficient and the constant times a number.
py::object mul(tk::Args &a) {
    py::handle self = a[0], factor = a[1];
    // numbers.Number is read from the module global on each call. A factor that is not a Number
    // raises the same TypeError text Python uses for an unsupported *.
    py::object number = tk::get_attr(a.global(QUOR_STR("numbers")), QUOR_STR("Number"));
    if (!tk::check(PyObject_IsInstance(factor.ptr(), number.ptr()))) {
        tk::raise(PyExc_TypeError, std::string("unsupported operand type(s) for *: '") + Py_TYPE(self.ptr())->tp_name +
                                       "' and '" + Py_TYPE(factor.ptr())->tp_name + "'");
    }
    py::object coeffs = coeffs_of(self);
    py::object offset = a.global(QUOR_STR("OFFSET_KEY"));
    py::object items = tk::steal(PyObject_CallMethodNoArgs(coeffs.ptr(), QUOR_STR("items").ptr()));
    py::list terms;
    for (py::handle item : items) {
        py::object key = tk::steal(PySequence_GetItem(item.ptr(), 0));
        py::object coeff = tk::op::mul(tk::steal(PySequence_GetItem(item.ptr(), 1)), factor);
        // The offset entry becomes a Constant through cast, and every other entry becomes var *
        // coeff. For example, 2*x + 3 times 2 gives the terms x*4 and Constant(6).
        terms.append(key.is(offset) ? cast(a, coeff) : tk::op::mul(key, coeff));
    }
    return make(a, terms);
}

void init_module(tk::Module &m) {
    m.import_module("numbers");
    // The natural API is tried at two module paths. The second is tried only after an Exception
    // from the first; anything that is not an Exception propagates at once.
    try {
        m.import_from("ortools.linear_solver.linear_solver_natural_api", {"CastToLinExp", "OFFSET_KEY"});
    } catch (py::error_already_set &first) {
        if (!first.matches(PyExc_Exception)) throw;
        try {
            m.import_from("ortools.linear_solver.python.linear_solver_natural_api", {"CastToLinExp", "OFFSET_KEY"});
        } catch (py::error_already_set &second) {
            // raised while handling the first, as an `except` block chains it
            PyException_SetContext(second.value().ptr(), first.value().inc_ref().ptr());
            throw;
        }
    }
    py::object pywraplp = m.import_from("ortools.linear_solver.pywraplp", {"SumArray"});
    m.import_from("quor.utilx", {"is_list_or_tuple"});
    m.import_from("quor.interface_", {"IVar"});

    // Constant is taken from CastToLinExp's own globals, so cast() builds exactly the class the
    // captured function would build.
    py::object cast_fn = m.get("CastToLinExp");
    py::dict cast_globals = cast_fn.attr("__globals__");
    // keep releases ownership, so these four objects stay referenced for the life of the process
    // and the raw pointers in natural stay valid.
    auto keep = [](py::object o) { return o.release().ptr(); };
    natural = Natural{keep(cast_fn), keep(cast_globals["Constant"]), keep(m.get("numbers").attr("Number")),
                      keep(pywraplp.attr("Variable"))};

    // a[0] is the *args tuple, so SumExpr(p, q) builds LineExpr((p, q)) with both as terms.
    m.def({"SumExpr", "(*args)", [](tk::Args &a) { return make(a, a[0]); }});

    // LineExpr subclasses the imported SumArray, whose __init__, private term list and GetCoeffs
    // the functions above rely on.
    auto c = m.cls("LineExpr", py::make_tuple(m.get("SumArray")));
    c.def({"__init__", "(self, array=None)", init});
    c.def({"add", "(self, arg, mult=1.0)", add});
    c.def({"addConstant", "(self, constant)", add_constant,
           "\n"
           "        添加常量\n"
           "        :param constant:\n"
           "        :return:\n"
           "        "});
    c.def({"addTerms", "(self, newcoeffs, newvars)", add_terms,
           "\n"
           "        通过系数和变量来添加线性表达式\n"
           "        addTerms(1.0, x)\n"
           "        addTerms([1.0, 2.0], [x, y])\n"
           "        :param newcoeffs: 系数集合或者系数\n"
           "        :param newvars: 变量集合或者变量\n"
           "        "});
    c.def({"clear", "(self)", [](tk::Args &a) -> py::object {
               // Deleting the whole slice empties the shared list in place instead of rebinding
               // _array, so SumArray's attribute and _array remain one object.
               tk::check(PySequence_DelSlice(array_of(a[0]).ptr(), 0, PY_SSIZE_T_MAX));
               return py::none();
           }});
    // The current term list goes to a new LineExpr through init's list-or-tuple path.
    c.def({"copy", "(self)", [](tk::Args &a) { return make(a, array_of(a[0])); }});
    c.def({"getCoeff", "(self, x: IVar)", get_coeff,
           "\n"
           "        获取第i个系数\n"
           "        :param x:\n"
           "        :return:\n"
           "        "});
    c.def({"getConstant", "(self)", get_constant});
    c.def({"getValue", "(self) -> numbers.Number", get_value,
           "\n"
           "        表达式的值\n"
           "        :return:\n"
           "        "});
    c.def({"size", "(self)", size});
    // Both additions build SumExpr(self, other), whichever side self was on.
    c.def({"__add__", "(self, expr)", [](tk::Args &a) { return sum_expr(a, a[0], a[1]); }});
    c.def({"__radd__", "(self, cst)", [](tk::Args &a) { return sum_expr(a, a[0], a[1]); }});
    // Subtraction negates the right operand, or self in __rsub__, and then sums, so c - e becomes
    // SumExpr(-e, c).
    c.def({"__sub__", "(self, expr)", [](tk::Args &a) { return sum_expr(a, a[0], tk::op::neg(a[1])); }});
    c.def({"__rsub__", "(self, cst)", [](tk::Args &a) { return sum_expr(a, tk::op::neg(a[0]), a[1]); }});
    c.def({"__mul__", "(self, other)", mul});
    c.build();
}

}  // namespace
QUOR_MODULE("quor.lineExpr", init_module, {});
}  // namespace quor::line_expr
