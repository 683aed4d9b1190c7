// Evaluation, failure and status code shared by the evolutionary back ends.
#include "evo/shared.h"

#include <cmath>
#include <limits>

namespace quor::evo {
namespace {

// Holds a strong reference to the native _unpack registered by set_native_unpack. It stays null
// until then. The evaluation paths compare a problem's _unpack to it by identity to pick the
// direct native split.
PyObject *native_unpack = nullptr;

// Exact floats are read directly. Anything else, including float subclasses, goes through
// float(o), so __float__ or __index__ decides the value and raises its own errors.
double to_double(py::handle o) {
    if (PyFloat_CheckExact(o.ptr())) return PyFloat_AS_DOUBLE(o.ptr());
    // float(o), with its own errors
    py::object f = tk::steal(PyNumber_Float(o.ptr()));
    return PyFloat_AS_DOUBLE(f.ptr());
}

// Appends each item of `items` as a double to `out`. Exact lists and tuples are indexed; any other
// iterable is stepped through with the iterator protocol.
void append_floats(py::handle items, std::vector<double> &out) {
    if (PyList_CheckExact(items.ptr()) || PyTuple_CheckExact(items.ptr())) {
        // Holding a reference of our own keeps the sequence alive even if user code run by float()
        // drops the other references to it.
        py::object seq = tk::borrow(items.ptr());
        // a list may change while float() runs user code: index it each time
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i)
            out.push_back(to_double(tk::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), i))));
        return;
    }
    // PyIter_Next returns null both at the end and on an error, so the loop stops either way and
    // the next line tells the two apart.
    py::object it = tk::steal(PyObject_GetIter(items.ptr()));
    while (PyObject *v = PyIter_Next(it.ptr())) out.push_back(to_double(tk::steal(v)));
    if (PyErr_Occurred()) throw py::error_already_set();
}

// A real number: an int or a float, or another object with __float__ or
// __index__ that is no complex number; of numpy's, a scalar or 0-d array of a
// boolean, integer or floating kind.
bool is_number(py::handle r) {
    PyObject *o = r.ptr();
    if (PyLong_Check(o) || PyFloat_Check(o)) return true;
    if (PyComplex_Check(o)) return false;
    PyNumberMethods *nb = Py_TYPE(o)->tp_as_number;
    if (!nb || (!nb->nb_float && !nb->nb_index)) return false;
    // An object with no dtype attribute counts as a number (for example fractions.Fraction). Any
    // lookup error other than AttributeError propagates.
    PyObject *dtype = PyObject_GetAttr(o, QUOR_STR("dtype").ptr());
    if (!dtype) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return true;
    }
    py::object kind = tk::get_attr(tk::steal(dtype), QUOR_STR("kind"));
    // Only a one-character dtype kind is accepted.
    if (!PyUnicode_Check(kind.ptr()) || PyUnicode_GetLength(kind.ptr()) != 1) return false;
    Py_UCS4 k = PyUnicode_READ_CHAR(kind.ptr(), 0);
    if (k != 'b' && k != 'i' && k != 'u' && k != 'f') return false;
    // The dtype test alone lets arrays through, so ndim must be 0: numpy.float64(2.5) passes,
    // while numpy.array([2.5]) has ndim 1 and is treated as a three-part result.
    return tk::op::test(tk::get_attr(r, QUOR_STR("ndim")), py::int_(0), Py_EQ);
}

// The split of one evaluate result into `ev`.
void split_into(py::handle r, Evaluation &ev) {
    // The three lists are cleared first because evaluate_population reuses one Evaluation for
    // every row.
    ev.obj.clear();
    ev.eq.clear();
    ev.ineq.clear();
    if (is_number(r)) {
        ev.obj.push_back(to_double(r));
        return;
    }
    // Anything that is not a number must unpack into exactly three iterables. For example, ([1.0,
    // 2.0], [], [0.5]) gives obj {1, 2}, eq {} and ineq {0.5}. A bare 2.0 as the first part fails,
    // because a float is not iterable.
    auto parts = tk::unpack(r, 3);
    append_floats(parts[0], ev.obj);
    append_floats(parts[1], ev.eq);
    append_floats(parts[2], ev.ineq);
}

// The native split of what `problem`'s evaluate returned; a result that is
// neither a number nor three sequences of numbers is reported with the
// problem's evaluate named.
void split(py::handle problem, py::handle r, Evaluation &ev) {
    try {
        split_into(r, ev);
    } catch (py::error_already_set &e) {
        // Only TypeError and ValueError are reworded; every other error propagates unchanged.
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        // The message names the problem's class, its evaluate, the result's type name and the
        // original error text.
        py::object type = tk::borrow(reinterpret_cast<PyObject *>(Py_TYPE(problem.ptr())));
        py::object result_type = tk::borrow(reinterpret_cast<PyObject *>(Py_TYPE(r.ptr())));
        py::object text = tk::get_attr(type, QUOR_STR("__name__"));
        auto add = [&text](py::handle part) { text = tk::steal(PyUnicode_Concat(text.ptr(), part.ptr())); };
        add(tk::unicode(".evaluate 须返回一个实数，或 (objectives, eq, ineq) 三项（各为数的序列），收到 "));
        add(tk::get_attr(result_type, QUOR_STR("__name__")));
        add(tk::unicode("："));
        add(tk::str(e.value()));
        // The original exception type is kept, with the caught error chained as the cause.
        raise_from(e.type().ptr(), text, e.value());
    }
}

py::object to_list(const std::vector<double> &v) {
    // PyList_SET_ITEM steals the item's reference, hence the release of each new float.
    py::object out = tk::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
    for (size_t i = 0; i < v.size(); ++i)
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), tk::steal(PyFloat_FromDouble(v[i])).release().ptr());
    return out;
}

// A C-contiguous float64 matrix made by numpy.zeros, written in place.
class Matrix {
public:
    Matrix(py::handle np, Py_ssize_t rows, Py_ssize_t cols) {
        // numpy.zeros defaults to float64 in C order, which is what the writable C-contiguous
        // buffer request below relies on.
        array = np.attr("zeros")(py::make_tuple(rows, cols));
        // An empty matrix takes no buffer. held_ records whether one must be released.
        if (cols > 0 && rows > 0) {
            tk::check(PyObject_GetBuffer(array.ptr(), &view_, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS | PyBUF_FORMAT));
            held_ = true;
        }
        cols_ = cols;
    }
    ~Matrix() {
        if (held_) PyBuffer_Release(&view_);
    }
    Matrix(const Matrix &) = delete;
    Matrix &operator=(const Matrix &) = delete;

    // Row i set from `values` as numpy's row assignment does: the same length
    // or one value broadcast; any other length goes to numpy for its error.
    void set_row(Py_ssize_t i, const std::vector<double> &values) {
        auto n = static_cast<Py_ssize_t>(values.size());
        // In an empty matrix, lengths numpy would accept need no write. Other lengths fall through
        // to numpy's assignment so numpy raises its own error.
        if (!held_ && (n == cols_ || n == 1)) return;  // nothing to write
        if (held_ && n == cols_) {
            // Rows are cols_ doubles apart in the C-contiguous buffer. With cols_ 3, row 2 starts
            // at offset 6.
            double *row = static_cast<double *>(view_.buf) + i * cols_;
            for (Py_ssize_t j = 0; j < n; ++j) row[j] = values[static_cast<size_t>(j)];
            return;
        }
        if (held_ && n == 1) {
            double *row = static_cast<double *>(view_.buf) + i * cols_;
            for (Py_ssize_t j = 0; j < cols_; ++j) row[j] = values[0];
            return;
        }
        // Any other length is handed to numpy's row assignment, which raises for the mismatch.
        py::object index = tk::steal(PyLong_FromSsize_t(i));
        tk::check(PyObject_SetItem(array.ptr(), index.ptr(), to_list(values).ptr()));
    }
    // Python values always go through numpy's own assignment, so conversion and broadcasting
    // follow numpy.
    void set_row(Py_ssize_t i, py::handle values) {
        py::object index = tk::steal(PyLong_FromSsize_t(i));
        tk::check(PyObject_SetItem(array.ptr(), index.ptr(), values.ptr()));
    }

    // Public so that evaluate_population can return the filled arrays.
    py::object array;

private:
    Py_buffer view_{};
    bool held_ = false;
    Py_ssize_t cols_ = 0;
};


// A C-contiguous float64 copy (or view) of `values`, read through its buffer.
class Doubles {
public:
    explicit Doubles(py::handle values) {
        // The builtin float as dtype means float64. ascontiguousarray returns at least one
        // dimension, so a scalar becomes a one-element array.
        array_ = tk::import("numpy").attr("ascontiguousarray")(values, py::arg("dtype") = tk::builtin("float"));
        tk::check(PyObject_GetBuffer(array_.ptr(), &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_ND));
        data_ = static_cast<const double *>(view_.buf);
        // size_ counts every element, whatever the shape.
        size_ = view_.len / static_cast<Py_ssize_t>(sizeof(double));
        ndim_ = view_.ndim;
        // Anything that is not two-dimensional is read as a single column with size_ rows.
        cols_ = view_.ndim == 2 ? view_.shape[1] : 1;
        rows_ = view_.ndim == 2 ? view_.shape[0] : size_;
    }
    ~Doubles() { PyBuffer_Release(&view_); }
    Doubles(const Doubles &) = delete;
    Doubles &operator=(const Doubles &) = delete;
    const double *data() const { return data_; }
    Py_ssize_t size() const { return size_; }
    int ndim() const { return ndim_; }
    Py_ssize_t cols() const { return cols_; }
    Py_ssize_t rows() const { return rows_; }

private:
    py::object array_;
    Py_buffer view_{};
    const double *data_ = nullptr;
    Py_ssize_t size_ = 0, cols_ = 1, rows_ = 0;
    int ndim_ = 1;
};

}  // namespace

// Elements are scanned in memory order. Strict < keeps the first of equal values, and NaN and +inf
// never beat the starting +inf. For example, [3, nan, 1, 1] gives 2, and [inf, nan] gives -1.
Py_ssize_t best_index(py::handle values) {
    Doubles v(values);
    Py_ssize_t best = -1;
    double least = std::numeric_limits<double>::infinity();
    for (Py_ssize_t i = 0; i < v.size(); ++i)
        if (v.data()[i] < least) {
            least = v.data()[i];
            best = i;
        }
    return best;
}

std::vector<char> usable_rows(py::handle F, const std::vector<double> &signs, size_t n_obj) {
    Doubles m(F);
    if (m.ndim() != 2) tk::raise(PyExc_ValueError, "expected a matrix");
    Py_ssize_t cols = m.cols(), rows = m.rows();
    // The width is capped at the column count, so an n_obj above it cannot read into the next row.
    auto width = static_cast<Py_ssize_t>(std::min<size_t>(n_obj, static_cast<size_t>(cols)));
    std::vector<char> keep(static_cast<size_t>(rows), 1);
    for (Py_ssize_t i = 0; i < rows; ++i)
        for (Py_ssize_t j = 0; j < width; ++j) {
            // Columns beyond `signs` default to 1, that is, minimised. A maximised column holding
            // +inf becomes -inf and stays usable.
            double sign = static_cast<size_t>(j) < signs.size() ? signs[static_cast<size_t>(j)] : 1.0;
            if (!usable(sign * m.data()[i * cols + j])) {
                keep[static_cast<size_t>(i)] = 0;
                // One unusable column is enough to drop the row.
                break;
            }
        }
    return keep;
}

void set_native_unpack(py::handle function) {
    // Py_XDECREF accepts the null of the first call. The old function's reference is dropped
    // before the new one is kept.
    Py_XDECREF(native_unpack);
    native_unpack = Py_NewRef(function.ptr());
}

py::object unpack(py::handle r) {
    // A number r becomes ([float(r)], [], []). Otherwise the same three-part rule as split_into
    // applies, but fresh Python lists are returned.
    if (is_number(r)) return py::make_tuple(to_list({to_double(r)}), py::list(), py::list());
    auto parts = tk::unpack(r, 3);
    std::vector<double> values[3];
    for (int k = 0; k < 3; ++k) append_floats(parts[k], values[k]);
    return py::make_tuple(to_list(values[0]), to_list(values[1]), to_list(values[2]));
}

Evaluation evaluate_split(py::handle problem, py::handle x) {
    py::object evaluate = tk::get_attr(problem, QUOR_STR("evaluate"));
    py::object r = tk::steal(PyObject_CallOneArg(evaluate.ptr(), x.ptr()));
    // _unpack is looked up on the problem at each call, so a subclass override is honoured. Only
    // the registered function takes the native split.
    py::object unpack_fn = tk::get_attr(problem, QUOR_STR("_unpack"));
    Evaluation ev;
    if (unpack_fn.ptr() == native_unpack) {
        split(problem, r, ev);
    } else {
        // An overriding _unpack must itself return three iterables of numbers.
        auto parts = tk::unpack(unpack_fn(r), 3);
        append_floats(parts[0], ev.obj);
        append_floats(parts[1], ev.eq);
        append_floats(parts[2], ev.ineq);
    }
    return ev;
}

py::object evaluate_population(py::handle problem, py::handle X) {
    py::object np = tk::import("numpy");
    py::object shape = tk::get_attr(X, QUOR_STR("shape"));
    // n is X.shape[0], and X is indexed row by row below.
    py::object n_rows = tk::steal(PySequence_GetItem(shape.ptr(), 0));
    Py_ssize_t n = as_index(n_rows);
    // Each count is int(attribute) converted to an index.
    auto count = [&](const char *name) { return as_index(tk::steal(PyNumber_Long(tk::get_attr(problem, tk::unicode(name)).ptr()))); };
    Py_ssize_t n_obj = count("n_obj"), n_eq = count("n_eq_cons"), n_ineq = count("n_ineq_cons");
    // All three matrices are created zero-filled before any evaluation, so an empty population
    // still returns three arrays with zero rows.
    Matrix objs(np, n, n_obj), eqs(np, n, n_eq), ineqs(np, n, n_ineq);
    // With no rows, evaluate and _unpack are not even looked up.
    if (n > 0) {
        py::object evaluate = tk::get_attr(problem, QUOR_STR("evaluate"));
        py::object unpack_fn = tk::get_attr(problem, QUOR_STR("_unpack"));
        bool native = unpack_fn.ptr() == native_unpack;
        Evaluation ev;
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object row = tk::steal(PySequence_GetItem(X.ptr(), i));
            py::object r = tk::steal(PyObject_CallOneArg(evaluate.ptr(), row.ptr()));
            if (native) {
                split(problem, r, ev);
                objs.set_row(i, ev.obj);
                // With no equality constraints, any eq values a result gives are ignored rather
                // than checked.
                if (n_eq != 0) eqs.set_row(i, ev.eq);
                if (n_ineq != 0) ineqs.set_row(i, ev.ineq);
            } else {
                auto parts = tk::unpack(unpack_fn(r), 3);
                // The non-native path passes the Python parts straight to numpy's row assignment.
                objs.set_row(i, parts[0]);
                if (n_eq != 0) eqs.set_row(i, parts[1]);
                if (n_ineq != 0) ineqs.set_row(i, parts[2]);
            }
        }
    }
    return py::make_tuple(objs.array, eqs.array, ineqs.array);
}

Py_ssize_t as_index(py::handle o) {
    py::object i = tk::steal(PyNumber_Index(o.ptr()));
    // -1 is a valid result, so only a pending error marks failure. Values out of Py_ssize_t range
    // raise OverflowError.
    Py_ssize_t v = PyLong_AsSsize_t(i.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

py::object member(tk::Args &a, const char *enumeration, const char *name) {
    return tk::get_attr(a.global(tk::unicode(enumeration)), tk::unicode(name));
}

void init_model(tk::Args &a, const char *table_name, const char *prefix, const char *no_sa) {
    py::handle self = a[0], algorithm = a[1];
    // The base __init__ returns None, which is discarded.
    tk::steal(PyObject_CallOneArg(a.global(QUOR_STR("IEvoModel")).attr("__init__").ptr(), self.ptr()));
    // The SA refusal is checked before table membership, so SA gets the `no_sa` text even when the
    // table holds it.
    if (no_sa && tk::op::test(algorithm, member(a, "AlgoType", "SA"), Py_EQ)) tk::raise(PyExc_NotImplementedError, no_sa);
    py::object table = a.global(tk::unicode(table_name));
    // PySequence_Contains returns -1 on error, which tk::check turns into an exception.
    if (!tk::check(PySequence_Contains(table.ptr(), algorithm.ptr()))) {
        py::list names;
        // The message lists the name of each key in the table, joined with "/".
        for (py::handle key : table) names.append(tk::get_attr(key, QUOR_STR("name")));
        tk::raise(PyExc_NotImplementedError,
                  py::make_tuple(tk::concat({tk::unicode(prefix), tk::get_attr(algorithm, QUOR_STR("name")),
                                         tk::unicode("，可选："), tk::unicode("/").attr("join")(names)})));
    }
    tk::set_attr(self, QUOR_STR("algorithm"), algorithm);
    // pop_size and max_iter are stored as int(...); the seed is stored as given.
    tk::set_attr(self, QUOR_STR("pop_size"), tk::steal(PyNumber_Long(a[2].ptr())));
    tk::set_attr(self, QUOR_STR("max_iter"), tk::steal(PyNumber_Long(a[3].ptr())));
    tk::set_attr(self, QUOR_STR("seed"), a[4]);
}

double perf_counter(tk::Args &a) {
    py::object t = tk::get_attr(a.global(QUOR_STR("time")), QUOR_STR("perf_counter"))();
    return to_double(t);
}

py::object with_error_text(const char *prefix, py::handle e) {
    return tk::steal(PyUnicode_Concat(tk::unicode(prefix).ptr(), tk::str(e).ptr()));
}

void fail_run(tk::Args &a, py::handle model, const char *prefix, double t0, py::error_already_set &e, bool clear_frames) {
    // BaseExceptions that are not Exceptions, such as KeyboardInterrupt, are rethrown without
    // recording a result.
    if (!e.matches(PyExc_Exception)) throw e;
    // The wall time is taken before the result is recorded.
    double wall = perf_counter(a) - t0;
    py::object error = e.value();
    if (clear_frames) {
        // Clearing the traceback's frames releases the locals they hold.
        if (PyObject *tb = PyException_GetTraceback(error.ptr())) {
            py::object traceback = tk::steal(tb);
            tk::import("traceback").attr("clear_frames")(traceback);
        }
    }
    tk::get_attr(model, QUOR_STR("_apply_result"))(
        py::arg("status") = tk::get_attr(a.global(QUOR_STR("OptimizationStatus")), QUOR_STR("ERROR")),
        py::arg("best_x") = py::none(), py::arg("best_y") = std::numeric_limits<double>::infinity(),
        py::arg("wall_time") = wall);
    // The RuntimeError chains the original error, whose text follows `prefix`.
    raise_from(PyExc_RuntimeError, with_error_text(prefix, error), error);
}

void apply_result(py::handle model, py::handle status, py::handle best_x, py::handle best_y, py::handle history,
                  py::handle n_evals, double wall, py::handle front, py::handle set, py::handle raw) {
    tk::get_attr(model, QUOR_STR("_apply_result"))(
        py::arg("status") = status, py::arg("best_x") = best_x, py::arg("best_y") = best_y, py::arg("history") = history,
        py::arg("n_evals") = n_evals, py::arg("wall_time") = wall, py::arg("pareto_front") = front,
        py::arg("pareto_set") = set, py::arg("raw") = raw);
}

py::object run_status(tk::Args &a, py::handle problem, py::handle x) {
    py::object status = a.global(QUOR_STR("OptimizationStatus"));
    if (x.is_none()) return tk::get_attr(status, QUOR_STR("NO_SOLUTION_FOUND"));
    auto count = [&](const char *name) { return to_double(tk::get_attr(problem, tk::unicode(name))); };
    // The counts are read as floats, so for example 0 and 0.0 both mean unconstrained.
    if (count("n_eq_cons") > 0 || count("n_ineq_cons") > 0) {
        // This costs one more call to evaluate, at x converted to a float array.
        py::object point = tk::import("numpy").attr("array")(x, py::arg("dtype") = tk::builtin("float"));
        Evaluation ev = evaluate_split(problem, point);
        for (double h : ev.eq)
            if (!(std::fabs(h) <= feasibility_tolerance)) return tk::get_attr(status, QUOR_STR("INFEASIBLE"));
        for (double g : ev.ineq)
            if (!(g <= feasibility_tolerance)) return tk::get_attr(status, QUOR_STR("INFEASIBLE"));
    }
    return tk::get_attr(status, QUOR_STR("OPTIMAL"));
}

}  // namespace quor::evo

namespace quor::evo {
void raise_from(PyObject *type, py::handle message, py::handle cause) {
    py::object exc = tk::steal(PyObject_CallOneArg(type, message.ptr()));
    // PyException_SetCause steals a reference, hence Py_NewRef. It also sets __suppress_context__,
    // as `raise ... from` does.
    PyException_SetCause(exc.ptr(), Py_NewRef(cause.ptr()));
    PyException_SetContext(exc.ptr(), Py_NewRef(cause.ptr()));
    PyObject *t = Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())));
    // PyErr_Restore steals all three references, and no traceback is attached. The throw then
    // carries the restored error out as error_already_set.
    PyErr_Restore(t, exc.release().ptr(), nullptr);
    throw py::error_already_set();
}
}  // namespace quor::evo
