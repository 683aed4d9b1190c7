/*
 * Implements a Python-callable function type whose body is C++. Each function's signature text is
 * parsed once into parameter records, and every call arrives through vectorcall and is bound to a
 * flat array of argument slots, one per parameter, which the body reads through Args. There are
 * three binding paths: function_vectorcall passes plain positional calls straight through;
 * bind_simple handles common keyword calls; vectorcall_bind does full Python-style binding and
 * produces Python's error messages. Calls on threads other than the main one pass through a Gate
 * that counts them, so that the atexit hook registered by init_function_type can stop new entries
 * and wait for running ones. Type slots expose names, docs, annotations and an inspect.Signature,
 * built lazily and cached.
 */
#include "toolkit/function.h"

#include <pybind11/detail/exception_translation.h>
#include <structmember.h>

#include "toolkit/exit.h"

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace quor::tk {

// Per-function state, owned by its FunctionObject through a raw pointer and deleted in fn_dealloc.
// The counts below are derived from params by parse_signature and must be kept in step with it.
struct FunctionData {
    py::object name, qualname, module, doc;
    py::object globals;  // dict
    py::object owner;    // class, or null
    std::vector<Param> params;
    Py_ssize_t n_posonly = 0;
    Py_ssize_t n_positional = 0;  // positional-only + positional-or-keyword
    Py_ssize_t n_required = 0;    // the leading positional parameters without a default
    // Indices into params of the *args and **kwargs parameters, or -1 when absent; vectorcall_bind
    // stores the tuple and dict it builds in those slots.
    Py_ssize_t varargs = -1, varkw = -1;
    // True when every parameter is positional-only or positional-or-keyword and there are at most
    // 12, which is the size of the fixed slot arrays the fast paths use.
    bool fast = true;  // only plain positional parameters, at most 12
    py::object return_annotation;  // text, or null
    // When set, annotation_value hands annotation texts back as strings instead of evaluating them
    // in globals.
    bool postponed = false;
    // Filled on first read by get_signature and get_annotations; deleting the attribute empties
    // the field, so the next read builds the value again.
    py::object signature, annotations;  // caches
    Body body;
};

// Instance layout. The vectorcall pointer, dict and weakref list are found by CPython through the
// offsets published in fn_members.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *dict;
    PyObject *weakrefs;
    FunctionData *data;
};

namespace {

// Set once by init_function_type; while it is null, is_function reports false for everything.
PyTypeObject *function_type = nullptr;

FunctionData *data_of(PyObject *self) { return reinterpret_cast<FunctionObject *>(self)->data; }

// ---- signature text -------------------------------------------------------

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Positions of `sep` at bracket depth 0, outside string literals.
std::vector<size_t> top_level(std::string_view s, char sep) {
    // Example: in "a: int = f(1, 2), b" with sep ',', only the comma before b is reported, because
    // the comma inside f(...) is at depth 1.
    std::vector<size_t> at;
    int depth = 0;
    char quote = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (quote) {
            // Skips the escaped character, so an escaped quote does not end the literal.
            if (c == '\\') ++i;
            else if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            --depth;
        } else if (c == sep && depth == 0) {
            at.push_back(i);
        }
    }
    return at;
}

[[noreturn]] void bad_signature(std::string_view sig, const char *why) {
    throw std::invalid_argument(std::string("malformed signature ") + std::string(sig) + ": " + why);
}

// Turns a default's text into a value. None, True, False and decimal integers with an optional
// leading minus are built directly. Any other text is evaluated as an expression, with globals as
// both the global and the local namespace.
py::object evaluate(std::string_view text, py::handle globals) {
    if (text == "None") return py::none();
    if (text == "True") return py::bool_(true);
    if (text == "False") return py::bool_(false);
    std::string s(text);
    bool integer = !s.empty();
    for (size_t i = 0; i < s.size(); ++i)
        if (!(isdigit(static_cast<unsigned char>(s[i])) || (i == 0 && s[i] == '-' && s.size() > 1))) integer = false;
    if (integer) return steal(PyLong_FromString(s.c_str(), nullptr, 10));
    return steal(PyRun_String(s.c_str(), Py_eval_input, globals.ptr(), globals.ptr()));
}

// The parameter texts of a signature, and the text after its closing parenthesis (the return annotation).
std::vector<std::string_view> param_pieces(std::string_view sig, std::string_view &rest) {
    std::string_view s = trim(sig);
    if (s.empty() || s.front() != '(') bad_signature(sig, "expected '('");
    size_t close = std::string_view::npos;
    int depth = 0;
    char quote = 0;
    // Stops at the first bracket that brings the depth back to zero. For "(a, b=(1, 2)) -> int",
    // close is 12, inner is "a, b=(1, 2)" and rest is "-> int".
    for (size_t i = 0; i < s.size() && close == std::string_view::npos; ++i) {
        char c = s[i];
        if (quote) {
            if (c == '\\') ++i;
            else if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') quote = c;
        else if (c == '(' || c == '[' || c == '{') ++depth;
        else if ((c == ')' || c == ']' || c == '}') && --depth == 0) close = i;
    }
    if (close == std::string_view::npos) bad_signature(sig, "unbalanced");
    std::string_view inner = s.substr(1, close - 1);
    rest = trim(s.substr(close + 1));
    std::vector<std::string_view> pieces;
    size_t start = 0;
    for (size_t at : top_level(inner, ',')) {
        pieces.push_back(trim(inner.substr(start, at - start)));
        start = at + 1;
    }
    // The last piece is always added, so "()" gives one empty piece and a trailing comma gives an
    // empty last piece; callers skip empty pieces.
    pieces.push_back(trim(inner.substr(start)));
    return pieces;
}

// A parameter's name in its text: without '*' or '**', an annotation or a default.
std::string_view piece_name(std::string_view piece) {
    if (auto eq = top_level(piece, '='); !eq.empty()) piece = trim(piece.substr(0, eq.front()));
    if (auto colon = top_level(piece, ':'); !colon.empty()) piece = trim(piece.substr(0, colon.front()));
    while (!piece.empty() && piece.front() == '*') piece.remove_prefix(1);
    return piece;
}

// Fills params and the derived counts from a signature text such as "(a, /, b=1, *args, k, **kw)
// -> int", following Python's rules for '/', '*' and the star prefixes.
void parse_signature(FunctionData &d, std::string_view sig) {
    std::string_view rest;
    std::vector<std::string_view> pieces = param_pieces(sig, rest);
    if (!rest.empty()) {
        if (rest.substr(0, 2) != "->") bad_signature(sig, "expected '->'");
        // The return annotation is kept only as text; annotation_value decides later whether to
        // evaluate it.
        d.return_annotation = unicode(trim(rest.substr(2)));
    }

    bool keyword_only = false;
    for (std::string_view piece : pieces) {
        if (piece.empty()) continue;
        if (piece == "/") {
            // Every parameter seen so far becomes positional-only, as '/' means in Python.
            for (auto &p : d.params) p.kind = ParamKind::PositionalOnly;
            continue;
        }
        if (piece == "*") {
            keyword_only = true;
            continue;
        }
        ParamKind kind = keyword_only ? ParamKind::KeywordOnly : ParamKind::PositionalOrKeyword;
        if (piece.substr(0, 2) == "**") {
            kind = ParamKind::VarKeyword;
            piece.remove_prefix(2);
        } else if (piece.front() == '*') {
            kind = ParamKind::VarPositional;
            // As in Python, the parameters after *args are keyword-only.
            keyword_only = true;
            piece.remove_prefix(1);
        }
        std::string_view default_text, annotation_text;
        bool has_default = false;
        // The default is split off before the annotation, so in "x: int = 3" the annotation text
        // is "int" and not "int = 3".
        auto eq = top_level(piece, '=');
        if (!eq.empty()) {
            has_default = true;
            default_text = trim(piece.substr(eq.front() + 1));
            piece = trim(piece.substr(0, eq.front()));
        }
        auto colon = top_level(piece, ':');
        if (!colon.empty()) {
            annotation_text = trim(piece.substr(colon.front() + 1));
            piece = trim(piece.substr(0, colon.front()));
        }
        if (piece.empty()) bad_signature(sig, "empty parameter name");
        Param p;
        p.name = steal(PyUnicode_FromStringAndSize(piece.data(), static_cast<Py_ssize_t>(piece.size())));
        // Interning lets bind_simple and the first pass of vectorcall_bind match keyword names by
        // pointer identity.
        PyUnicode_InternInPlace(&p.name.ptr());
        p.kind = kind;
        // Defaults are evaluated once, at definition, in d.globals; make_function sets globals
        // before calling this for that reason.
        if (has_default) p.default_ = evaluate(default_text, d.globals);
        if (!annotation_text.empty()) p.annotation = unicode(annotation_text);
        d.params.push_back(std::move(p));
    }

    for (size_t i = 0; i < d.params.size(); ++i) {
        const Param &p = d.params[i];
        switch (p.kind) {
            case ParamKind::PositionalOnly: ++d.n_posonly; ++d.n_positional; break;
            case ParamKind::PositionalOrKeyword: ++d.n_positional; break;
            case ParamKind::VarPositional: d.varargs = static_cast<Py_ssize_t>(i); break;
            case ParamKind::VarKeyword: d.varkw = static_cast<Py_ssize_t>(i); break;
            case ParamKind::KeywordOnly: break;
        }
    }
    while (d.n_required < d.n_positional && !d.params[d.n_required].default_) ++d.n_required;
    // Example: (a, b=1) is fast; (a, *, k) is not, because k is keyword-only.
    d.fast = d.n_positional == static_cast<Py_ssize_t>(d.params.size()) && d.params.size() <= 12;
}

// ---- argument binding -----------------------------------------------------

std::string qualname_text(FunctionData *d) { return py::cast<std::string>(py::str(d->qualname)); }

// Sets the Python error and then throws, so the catch blocks in the vectorcalls only need to
// restore it.
[[noreturn]] void type_error(const std::string &msg) {
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    throw py::error_already_set();
}

// ["a", "b"] gives "'a' and 'b'"; ["a", "b", "c"] gives "'a', 'b', and 'c'".
std::string quoted_list(const std::vector<std::string> &names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

// Counts every positional parameter without a default, not only the leading ones. For (a, b=1)
// given 3 arguments, the message is "f() takes from 1 to 2 positional arguments but 3 were given".
[[noreturn]] void too_many_positional(FunctionData *d, Py_ssize_t given) {
    Py_ssize_t required = 0;
    for (Py_ssize_t i = 0; i < d->n_positional; ++i)
        if (!d->params[i].default_) ++required;
    std::string takes;
    if (required < d->n_positional)
        takes = "from " + std::to_string(required) + " to " + std::to_string(d->n_positional) + " positional arguments";
    else
        takes = std::to_string(d->n_positional) + " positional argument" + (d->n_positional == 1 ? "" : "s");
    type_error(qualname_text(d) + "() takes " + takes + " but " + std::to_string(given) +
               (given == 1 ? " was given" : " were given"));
}

// Identity first; the text comparison covers keyword names that are equal to a parameter's
// interned name but are not the same object.
bool same_name(PyObject *a, PyObject *b) {
    return a == b || PyUnicode_Compare(a, b) == 0;
}

// ---- interpreter exit --------------------------------------------------------

unsigned long main_thread = 0;
// Set only by on_exit on the main thread, and read only with the GIL held, so plain loads and
// stores are enough.
bool exiting = false;  // under the GIL

#ifdef QUOR_THREAD_POINTER
// The main thread's pointer, kept by its first call here: after that the
// main thread is known without asking for its id.
void *main_thread_pointer = nullptr;

// Kept out of line so the pointer comparison in on_main_thread stays small. It records the thread
// pointer on the main thread's first call.
QUOR_NOINLINE bool on_main_thread_by_id() {
    if (PyThread_get_thread_ident() != main_thread) return false;
    main_thread_pointer = QUOR_THREAD_POINTER();
    return true;
}

bool on_main_thread() {
    return QUOR_THREAD_POINTER() == main_thread_pointer || on_main_thread_by_id();
}
#else
bool on_main_thread() { return PyThread_get_thread_ident() == main_thread; }
#endif
// Changed only through change_calls, with the GIL held; on_exit waits for it to reach zero.
int inside = 0;        // threads other than the main one inside quor functions, outside long calls

// A thread counts toward inside only while it runs a quor function and is not inside a long_call,
// because exit does not wait for long calls.
struct ThreadCalls {
    int depth = 0;       // quor functions running
    int long_calls = 0;  // long_call running
    bool counted() const { return depth > 0 && long_calls == 0; }
};
thread_local ThreadCalls thread_calls;

// Applies the change, then moves inside by the difference in counted(). Going from depth 0 to 1
// with no long call adds 1; entering a long_call at depth 2 subtracts 1; going from depth 1 to 2
// changes nothing.
template <typename F>
void change_calls(F &&change) {
    ThreadCalls &t = thread_calls;
    bool before = t.counted();
    change(t);
    inside += static_cast<int>(t.counted()) - static_cast<int>(before);
}

// One call of a quor function on a thread other than the main one.
struct Gate {
    Gate() {
        // Once exit has begun, a new call on another thread never starts: the thread gives up the
        // GIL and sleeps forever.
        if (exiting) hang_thread(true);
        change_calls([](ThreadCalls &t) { ++t.depth; });
    }
    ~Gate() {
        // A thread that the interpreter ends unwinds without the GIL.
        if (!PyGILState_Check()) return;
        change_calls([](ThreadCalls &t) { --t.depth; });
        // A call that finishes during exit also stops here, so the thread never returns into the
        // interpreter.
        if (exiting) hang_thread(true);
    }
    Gate(const Gate &) = delete;
    Gate &operator=(const Gate &) = delete;
};

// At exit (atexit, main thread): no quor function starts or ends on another
// thread from now on; wait for those running to stop.
py::object on_exit(Args &) {
    // Runs with the GIL held; threads already waiting for the GIL reach a Gate and hang there, and
    // hang_thread removes them from inside.
    exiting = true;
    // At most 1000 rounds of 1 ms, about a second. Each round releases the GIL so that counted
    // threads can run on to a Gate.
    for (int i = 0; inside > 0 && i < 1000; ++i) {
        Py_BEGIN_ALLOW_THREADS
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Py_END_ALLOW_THREADS
    }
    return py::none();
}

// Kept out of line so the Gate's code stays out of call_body, which is inlined into every
// vectorcall.
QUOR_NOINLINE py::object call_gated(FunctionData *d, Args &a) {
    Gate gate;
    return d->body(a);
}

// Inlined into the vectorcalls (the gate is out of line).
QUOR_ALWAYS_INLINE py::object call_body(PyObject *self, FunctionData *d, PyObject *const *slots) {
    // A function without a body returns None without reading its arguments.
    if (!d->body) return py::none();
    Args a(self, d, slots);
    if (QUOR_UNLIKELY(!on_main_thread())) return call_gated(d, a);
    return d->body(a);
}

}  // namespace

// One slot per parameter, including *args and **kwargs.
size_t Args::size() const { return data_->params.size(); }
py::dict Args::globals() const { return py::reinterpret_borrow<py::dict>(data_->globals); }
py::handle Args::owner() const { return data_->owner; }

py::object Args::global(py::handle name) const { return tk::global(data_->globals, name); }

// Gives the parameter names of a signature without '*' prefixes, annotations or defaults, and
// evaluates nothing. A null signature counts as "()". "(a, /, *args, k=1, **kw)" gives a, args, k
// and kw.
std::vector<std::string> parameter_names(const char *signature) {
    std::string_view rest;
    std::vector<std::string> names;
    for (std::string_view piece : param_pieces(signature ? signature : "()", rest))
        if (!piece.empty() && piece != "/" && piece != "*") names.emplace_back(piece_name(piece));
    return names;
}

// Linear search by UTF-8 text; returns -1 when no parameter has the name.
std::ptrdiff_t Args::slot_of(std::string_view name) const {
    for (size_t i = 0; i < data_->params.size(); ++i)
        if (PyUnicode_AsUTF8(data_->params[i].name.ptr()) == name) return static_cast<std::ptrdiff_t>(i);
    return -1;
}

namespace {

// The common binding: no *args or **kwargs, keywords naming parameters by
// their interned names, every missing parameter with a default. False when
// the full binding must decide (it also reports every error).
bool bind_simple(FunctionData *d, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **slots) {
    // Writes only into the caller's 12 slots, so it gives up on more parameters and leaves *args,
    // **kwargs and extra positionals to vectorcall_bind.
    const size_t n = d->params.size();
    if (n > 12 || d->varargs >= 0 || d->varkw >= 0 || nargs > d->n_positional) return false;
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
    for (size_t i = static_cast<size_t>(nargs); i < n; ++i) slots[i] = nullptr;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t j = 0; j < nkw; ++j) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, j);
        // The search starts after the positional-only parameters, so a keyword never binds one of
        // them here.
        size_t i = static_cast<size_t>(d->n_posonly);
        while (i < n && d->params[i].name.ptr() != key) ++i;
        // An unknown name, or a parameter already filled, returns false, so the full binder can
        // report the error.
        if (i == n || slots[i]) return false;
        // In the vectorcall convention, keyword values follow the positional arguments in args.
        slots[i] = args[nargs + j];
    }
    for (size_t i = 0; i < n; ++i)
        if (!slots[i]) {
            if (!d->params[i].default_) return false;
            slots[i] = d->params[i].default_.ptr();
        }
    return true;
}

// Binds keywords, defaults, *args and **kwargs, then calls the body.
QUOR_NOINLINE PyObject *vectorcall_bind(PyObject *self, FunctionData *d, PyObject *const *args, Py_ssize_t nargs,
                                        PyObject *kwnames) {
    try {
        {
            // Scoped to this block, so this stack array is released before the full binding sets
            // up its own.
            PyObject *slots[12];
            if (bind_simple(d, args, nargs, kwnames, slots)) return call_body(self, d, slots).release().ptr();
        }
        const size_t n = d->params.size();
        // Zeroed because a null slot marks a parameter that is still unfilled.
        PyObject *small[12] = {};
        std::vector<PyObject *> large;
        PyObject **slots = small;
        // More than 12 parameters use a heap array of the same shape.
        if (n > 12) {
            large.assign(n, nullptr);
            slots = large.data();
        }
        py::object varargs, varkw;
        if (nargs > d->n_positional && d->varargs < 0) too_many_positional(d, nargs);
        // Example: for (a, b, *rest) called with 5 positional arguments, npos is 2 and the varargs
        // tuple holds arguments 2 to 4.
        const Py_ssize_t npos = nargs < d->n_positional ? nargs : d->n_positional;
        for (Py_ssize_t i = 0; i < npos; ++i) slots[i] = args[i];
        if (d->varargs >= 0) {
            varargs = steal(PyTuple_New(nargs - npos));
            for (Py_ssize_t i = npos; i < nargs; ++i)
                PyTuple_SET_ITEM(varargs.ptr(), i - npos, Py_NewRef(args[i]));
            slots[d->varargs] = varargs.ptr();
        }
        if (d->varkw >= 0) {
            varkw = steal(PyDict_New());
            slots[d->varkw] = varkw.ptr();
        }
        std::vector<std::string> posonly_as_keyword;
        const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        for (Py_ssize_t j = 0; j < nkw; ++j) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, j);
            PyObject *value = args[nargs + j];
            Py_ssize_t found = -1;
            // Two passes: the first by identity, the second by text. Both skip *args and **kwargs,
            // so a keyword named like one of them goes to **kwargs or is reported as unexpected.
            for (size_t i = 0; i < n && found < 0; ++i) {
                const Param &p = d->params[i];
                if (p.kind == ParamKind::VarPositional || p.kind == ParamKind::VarKeyword) continue;
                if (p.name.ptr() == key) found = static_cast<Py_ssize_t>(i);
            }
            for (size_t i = 0; i < n && found < 0; ++i) {
                const Param &p = d->params[i];
                if (p.kind == ParamKind::VarPositional || p.kind == ParamKind::VarKeyword) continue;
                if (same_name(p.name.ptr(), key)) found = static_cast<Py_ssize_t>(i);
            }
            // As in Python, a keyword naming a positional-only parameter goes into **kwargs when
            // there is one. Otherwise it is collected, and one error lists all such keywords.
            if (found >= 0 && d->params[found].kind == ParamKind::PositionalOnly) {
                if (d->varkw < 0) posonly_as_keyword.push_back(py::cast<std::string>(py::str(key)));
                found = -1;
                if (d->varkw < 0) continue;
            }
            if (found >= 0) {
                // The slot was already filled by a positional argument or by an earlier keyword.
                if (slots[found])
                    type_error(qualname_text(d) + "() got multiple values for argument '" +
                               py::cast<std::string>(py::str(key)) + "'");
                slots[found] = value;
            } else if (d->varkw >= 0) {
                check(PyDict_SetItem(varkw.ptr(), key, value));
            } else {
                type_error(qualname_text(d) + "() got an unexpected keyword argument '" +
                           py::cast<std::string>(py::str(key)) + "'");
            }
        }
        if (!posonly_as_keyword.empty()) {
            std::string names;
            for (size_t i = 0; i < posonly_as_keyword.size(); ++i)
                names += (i ? ", '" : "'") + posonly_as_keyword[i] + "'";
            type_error(qualname_text(d) + "() got some positional-only arguments passed as keyword arguments: " + names);
        }
        // Missing parameters are reported in two groups, and positional ones are reported first.
        std::vector<std::string> missing_pos, missing_kw;
        for (size_t i = 0; i < n; ++i) {
            if (slots[i]) continue;
            const Param &p = d->params[i];
            if (p.default_) {
                slots[i] = p.default_.ptr();
            } else if (p.kind == ParamKind::KeywordOnly) {
                missing_kw.push_back(py::cast<std::string>(py::str(p.name)));
            } else {
                missing_pos.push_back(py::cast<std::string>(py::str(p.name)));
            }
        }
        if (!missing_pos.empty())
            type_error(qualname_text(d) + "() missing " + std::to_string(missing_pos.size()) + " required positional argument" +
                       (missing_pos.size() == 1 ? "" : "s") + ": " + quoted_list(missing_pos));
        if (!missing_kw.empty())
            type_error(qualname_text(d) + "() missing " + std::to_string(missing_kw.size()) + " required keyword-only argument" +
                       (missing_kw.size() == 1 ? "" : "s") + ": " + quoted_list(missing_kw));
        return call_body(self, d, slots).release().ptr();
    } catch (py::error_already_set &e) {
        e.restore();
    }
    QUOR_CATCH_FORCED_UNWIND
    catch (...) {
        // Other C++ exceptions go through pybind11's registered translators.
        py::detail::try_translate_exceptions();
    }
    return nullptr;
}

}  // namespace

// Entry point for every call. The fast path covers positional-only calls of fast functions;
// everything else goes to vectorcall_bind.
PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    FunctionData *d = data_of(self);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (!(d->fast && !kwnames && nargs <= d->n_positional && nargs >= d->n_required))
        return vectorcall_bind(self, d, args, nargs, kwnames);
    try {
        // With exactly n_positional arguments, args already has the slot layout and is passed
        // without copying.
        if (nargs == d->n_positional) return call_body(self, d, args).release().ptr();
        // Only trailing defaults left out.
        PyObject *slots[12];
        // Example: for (a, b=1, c=2) called as f(5), slots becomes [5, 1, 2]. The defaults are
        // present because nargs is at least n_required.
        for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
        for (Py_ssize_t i = nargs; i < d->n_positional; ++i) slots[i] = d->params[i].default_.ptr();
        return call_body(self, d, slots).release().ptr();
    } catch (py::error_already_set &e) {
        e.restore();
    }
    QUOR_CATCH_FORCED_UNWIND
    catch (...) {
        py::detail::try_translate_exceptions();
    }
    return nullptr;
}

namespace {

// ---- type slots ------------------------------------------------------------

int fn_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    // Instances of a heap type hold a reference to their type, so the type is visited too. Only
    // the object references that can take part in cycles are visited; the string fields are not.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->dict);
    if (FunctionData *d = f->data) {
        Py_VISIT(d->globals.ptr());
        Py_VISIT(d->owner.ptr());
        Py_VISIT(d->doc.ptr());
        Py_VISIT(d->module.ptr());
        Py_VISIT(d->signature.ptr());
        Py_VISIT(d->annotations.ptr());
        for (const Param &p : d->params) Py_VISIT(p.default_.ptr());
    }
    return 0;
}

// Moves the references into locals, so they are released only at the end of the function, after
// the fields already hold their replacements. From then on the defaults are empty, so later calls
// treat those parameters as required.
int fn_clear(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_CLEAR(f->dict);
    if (FunctionData *d = f->data) {
        // Drop references that may form cycles; the objects stay usable as
        // far as CPython's clearing order lets anything still call them.
        py::object globals = std::move(d->globals), owner = std::move(d->owner), doc = std::move(d->doc),
                   module = std::move(d->module), sig = std::move(d->signature), ann = std::move(d->annotations);
        std::vector<py::object> defaults;
        for (Param &p : d->params) defaults.push_back(std::move(p.default_));
        d->globals = py::dict();
        d->doc = py::none();
        d->module = py::none();
    }
    return 0;
}

// Untracks the object before tearing it down, frees the memory, and only then drops the instance's
// reference to its heap type.
void fn_dealloc(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    Py_CLEAR(f->dict);
    delete f->data;
    f->data = nullptr;
    tp->tp_free(self);
    Py_DECREF(tp);
}

// Access through an instance gives a bound method; access through the class (obj null or None)
// gives the function itself.
PyObject *fn_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject *fn_repr(PyObject *self) {
    return PyUnicode_FromFormat("<function %U at %p>", data_of(self)->qualname.ptr(), self);
}

template <py::object FunctionData::*Field>
PyObject *get_field(PyObject *self, void *) {
    return Py_NewRef(((data_of(self))->*Field).ptr());
}

// Deletion is refused. StrOnly is used for __name__ and __qualname__, which must stay strings.
template <py::object FunctionData::*Field, bool StrOnly>
int set_field(PyObject *self, PyObject *value, void *) {
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "cannot delete this attribute");
        return -1;
    }
    if (StrOnly && !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "value must be set to a string object");
        return -1;
    }
    (data_of(self)->*Field) = borrow(value);
    return 0;
}

// Annotation text as the function reports it: text when its module postpones
// annotations, else the value evaluated in the defining module.
py::object annotation_value(FunctionData *d, const py::object &text) {
    if (d->postponed) return text;
    return steal(PyRun_String(py::cast<std::string>(text).c_str(), Py_eval_input, d->globals.ptr(), d->globals.ptr()));
}

PyObject *get_annotations(PyObject *self, void *) {
    FunctionData *d = data_of(self);
    try {
        // Built once from the stored texts. Deleting __annotations__ clears the cache, so the next
        // read builds it again.
        if (!d->annotations) {
            py::dict ann;
            for (const Param &p : d->params)
                if (p.annotation) ann[p.name] = annotation_value(d, p.annotation);
            if (d->return_annotation) ann[QUOR_STR("return")] = annotation_value(d, d->return_annotation);
            d->annotations = ann;
        }
        return Py_NewRef(d->annotations.ptr());
    } catch (py::error_already_set &e) {
        e.restore();
        return nullptr;
    }
}

int set_annotations(PyObject *self, PyObject *value, void *) {
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    data_of(self)->annotations = value ? borrow(value) : py::object();
    return 0;
}

PyObject *get_signature(PyObject *self, void *) {
    FunctionData *d = data_of(self);
    try {
        if (!d->signature) {
            py::object inspect = import("inspect");
            py::object parameter = inspect.attr("Parameter");
            py::object empty = parameter.attr("empty");
            // Indexed by the numeric ParamKind value, so this order must match the order of the
            // enum.
            static const char *kinds[] = {"POSITIONAL_ONLY", "POSITIONAL_OR_KEYWORD", "VAR_POSITIONAL",
                                          "KEYWORD_ONLY", "VAR_KEYWORD"};
            py::list params;
            for (const Param &p : d->params) {
                py::object kind = parameter.attr(kinds[static_cast<int>(p.kind)]);
                // A parameter without a default or annotation gets inspect's Parameter.empty
                // marker.
                params.append(parameter(p.name, kind, py::arg("default") = p.default_ ? p.default_ : empty,
                                        py::arg("annotation") = p.annotation ? annotation_value(d, p.annotation) : empty));
            }
            py::object ret = d->return_annotation ? annotation_value(d, d->return_annotation) : empty;
            d->signature = inspect.attr("Signature")(params, py::arg("return_annotation") = ret);
        }
        return Py_NewRef(d->signature.ptr());
    } catch (py::error_already_set &e) {
        e.restore();
        return nullptr;
    }
}

// Any value is accepted; deleting the attribute clears the cache, so the next read builds the
// signature again.
int set_signature(PyObject *self, PyObject *value, void *) {
    data_of(self)->signature = value ? borrow(value) : py::object();
    return 0;
}

PyObject *get_globals(PyObject *self, void *) { return Py_NewRef(data_of(self)->globals.ptr()); }

PyGetSetDef fn_getset[] = {
    {"__name__", get_field<&FunctionData::name>, set_field<&FunctionData::name, true>, nullptr, nullptr},
    {"__qualname__", get_field<&FunctionData::qualname>, set_field<&FunctionData::qualname, true>, nullptr, nullptr},
    {"__module__", get_field<&FunctionData::module>, set_field<&FunctionData::module, false>, nullptr, nullptr},
    {"__doc__", get_field<&FunctionData::doc>, set_field<&FunctionData::doc, false>, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Pickled and copied by reference, as Python functions are: the qualified
// name, which pickle looks up in the function's module.
PyObject *fn_reduce(PyObject *self, PyObject *) { return Py_NewRef(data_of(self)->qualname.ptr()); }

PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Spec-made types find the vectorcall pointer, instance dict and weakref list only through these
// offsets.
PyMemberDef fn_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace

// Creates the type and registers the exit hook; later calls return at once.
void init_function_type(py::module_ &package) {
    if (function_type) return;
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void *>(fn_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void *>(fn_traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(fn_clear)},
        {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
        {Py_tp_descr_get, reinterpret_cast<void *>(fn_descr_get)},
        {Py_tp_repr, reinterpret_cast<void *>(fn_repr)},
        {Py_tp_getset, fn_getset},
        {Py_tp_members, fn_members},
        {Py_tp_methods, fn_methods},
        {0, nullptr},
    };
    PyType_Spec spec = {
        "quor.function",
        sizeof(FunctionObject),
        0,
        // immutable: the interpreter then caches method lookups through it
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
            Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
        slots,
    };
    function_type = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&spec));
    if (!function_type) throw py::error_already_set();
    // The main thread's id is asked of threading, so this works from any thread; on_main_thread
    // compares against it.
    py::object main = import("threading").attr("main_thread")();
    main_thread = PyLong_AsUnsignedLong(main.attr("ident").ptr());
    if (PyErr_Occurred()) throw py::error_already_set();
    // The exit hook is itself a quor function, defined in the package's globals.
    py::dict globals = package.attr("__dict__");
    import("atexit").attr("register")(make_function({"_on_exit", "()", on_exit}, {globals, "_on_exit"}));
}

// With gil, sets depth to 0, which drops this thread out of inside so on_exit can stop waiting,
// then releases the GIL for good. Without gil, only the sleeping is done.
void hang_thread(bool gil) {
    if (gil) {
        change_calls([](ThreadCalls &t) { t.depth = 0; });
        PyEval_SaveThread();
    }
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// On the main thread nothing is counted, so nothing is changed.
void long_call_enter() {
    if (!on_main_thread()) change_calls([](ThreadCalls &t) { ++t.long_calls; });
}

void long_call_leave() {
    if (!on_main_thread()) change_calls([](ThreadCalls &t) { --t.long_calls; });
}

bool is_function(py::handle o) { return function_type && Py_IS_TYPE(o.ptr(), function_type); }

// Lays out obj and the arguments as a vectorcall stack of at most 12 entries, with the keyword
// values last. For obj, two positionals and one keyword, n is 4 and nargs is 3.
py::object call_method(py::handle obj, py::handle name, std::initializer_list<py::handle> positional,
                       std::initializer_list<py::handle> keywords, py::handle kwnames) {
    PyObject *stack[12];
    if (1 + positional.size() + keywords.size() > 12) throw std::length_error("too many arguments");
    size_t n = 0;
    stack[n++] = obj.ptr();
    for (py::handle h : positional) stack[n++] = h.ptr();
    for (py::handle h : keywords) stack[n++] = h.ptr();
    return call_method(name, stack, n - (kwnames ? PyTuple_GET_SIZE(kwnames.ptr()) : 0), kwnames.ptr());
}

// For a quor function found on the type under generic attribute lookup, binds it with args[0] as
// self and calls the body directly, without making a bound method. Other cases use the method
// vectorcall.
py::object call_method(py::handle name, PyObject *const *args, size_t nargs, PyObject *kwnames) {
    PyObject *self = args[0];
    PyTypeObject *type = Py_TYPE(self);
    PyObject *f = type->tp_getattro == PyObject_GenericGetAttr ? _PyType_Lookup(type, name.ptr()) : nullptr;
    // A quor function of the class, unless the instance holds its own under the name.
    PyObject **dict = f && Py_IS_TYPE(f, function_type) ? _PyObject_GetDictPtr(self) : nullptr;
    // A value of the same name in the instance dict shadows the class's function, as ordinary
    // lookup would.
    if (f && Py_IS_TYPE(f, function_type) && !(dict && *dict && PyDict_GetItemWithError(*dict, name.ptr()))) {
        // A null from the dict lookup together with a set error means the lookup failed.
        if (PyErr_Occurred()) throw py::error_already_set();
        PyObject *slots[12];
        if (bind_simple(data_of(f), args, static_cast<Py_ssize_t>(nargs), kwnames, slots)) {
            py::object keep = borrow(f);  // the call may replace the class attribute
            return call_body(f, data_of(f), slots);
        }
    }
    return steal(PyObject_VectorcallMethod(name.ptr(), args, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// Builds the data first and the object last. The unique_ptr frees the data if parsing or
// allocation throws.
py::object make_function(const Def &def, const FunctionOptions &options) {
    auto data = std::make_unique<FunctionData>();
    // Set before parse_signature, which evaluates defaults in these globals.
    data->globals = borrow(options.globals.ptr());
    data->postponed = options.postponed;
    data->name = unicode(def.name);
    data->qualname = options.qualname.empty() ? data->name : unicode(options.qualname);
    {
        PyObject *mod = PyDict_GetItemWithError(options.globals.ptr(), QUOR_STR("__name__").ptr());
        if (!mod && PyErr_Occurred()) throw py::error_already_set();
        // __module__ comes from the globals' __name__, or is None when that key is absent.
        data->module = mod ? borrow(mod) : py::none();
    }
    data->doc = def.doc ? unicode(def.doc) : py::none();
    data->body = def.body;
    parse_signature(*data, def.signature ? def.signature : "()");

    PyObject *obj = function_type->tp_alloc(function_type, 0);
    if (!obj) throw py::error_already_set();
    auto *f = reinterpret_cast<FunctionObject *>(obj);
    f->vectorcall = function_vectorcall;
    f->dict = nullptr;
    f->weakrefs = nullptr;
    f->data = data.release();
    return steal(obj);
}

// Does nothing when the handle is not a quor function.
void set_function_owner(py::handle function, py::handle owner) {
    if (is_function(function)) data_of(function.ptr())->owner = borrow(owner.ptr());
}

}  // namespace quor::tk
