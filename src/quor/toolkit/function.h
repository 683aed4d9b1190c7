// quor's own function type: a vectorcall callable that carries what a Python
// function carries (__name__, __qualname__, __module__, __doc__, __signature__,
// __annotations__, __dict__) and binds as a method like one.
#pragma once

#include "toolkit/py.h"

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quor::tk {

class Args;

// A function's body: any callable taking Args& and returning a py::object
// (or something convertible). Captureless lambdas of the exact signature are
// kept as plain function pointers, called without the std::function hop.
class Body {
public:
    using Fn = py::object (*)(Args &);
    using Any = std::function<py::object(Args &)>;

    Body() = default;
    Body(std::nullptr_t) {}
    template <typename F, typename D = std::decay_t<F>,
              typename = std::enable_if_t<!std::is_same_v<D, Body> && std::is_invocable_r_v<py::object, D &, Args &>>>
    Body(F &&f) {
        if constexpr (std::is_convertible_v<D, Fn>) {
            fn_ = static_cast<Fn>(f);
        } else if constexpr (std::is_same_v<D, Any>) {
            if (f) any_ = std::forward<F>(f);
        } else {
            any_ = std::forward<F>(f);
        }
    }
    explicit operator bool() const { return fn_ || any_; }
    py::object operator()(Args &a) const { return fn_ ? fn_(a) : any_(a); }
    bool is(Fn f) const { return fn_ && fn_ == f; }

private:
    Fn fn_ = nullptr;
    Any any_;
};

// One function as declared: `signature` is a Python parameter list with an
// optional return annotation, e.g. "(self, lb=0, *args, name: str = '', **kw) -> bool".
// Defaults are evaluated once, in the defining module's namespace.
// An empty body makes a function that returns None.
struct Def {
    const char *name;
    const char *signature;
    Body body;
    const char *doc = nullptr;
};

enum class ParamKind : unsigned char {
    PositionalOnly = 0,
    PositionalOrKeyword = 1,
    VarPositional = 2,
    KeywordOnly = 3,
    VarKeyword = 4,
};

struct Param {
    py::object name;        // interned str
    ParamKind kind;
    py::object default_;    // null: required
    py::object annotation;  // text (str), null: none
};

struct FunctionData;

// The bound arguments of one call, one slot per declared parameter in order;
// the *args slot holds a tuple and the **kwargs slot a dict.
class Args {
public:
    py::handle operator[](size_t i) const { return slots_[i]; }
    size_t size() const;
    py::handle function() const { return self_; }
    // The defining module's namespace and, for a method, its class.
    py::dict globals() const;
    py::handle owner() const;
    // A name of the defining module, looked up at call time (then builtins).
    py::object global(py::handle name) const;
    // The slot of the parameter called `name`, -1 when there is none.
    std::ptrdiff_t slot_of(std::string_view name) const;

    // The same call with other arguments, one per slot as here: what a
    // wrapper hands on after replacing some of them. `slots` must outlive it.
    Args with_slots(PyObject *const *slots) const { return Args(self_, data_, slots); }

    // Made by the function type for each call.
    Args(PyObject *self, FunctionData *data, PyObject *const *slots)
        : self_(self), data_(data), slots_(slots) {}

private:
    PyObject *self_;
    FunctionData *data_;
    PyObject *const *slots_;
};

struct FunctionOptions {
    py::handle globals;     // module namespace (dict)
    std::string qualname;   // defaults to the name
    bool postponed = false; // annotations stay text
};

// The names of a signature's parameters in order (slots of Args), '*' and '**' left off.
std::vector<std::string> parameter_names(const char *signature);

// Makes a function object. Throws on a malformed signature.
py::object make_function(const Def &def, const FunctionOptions &options);

// Sets the class a method belongs to (for Args::owner and super()).
void set_function_owner(py::handle function, py::handle owner);

bool is_function(py::handle o);

// args[0].<name>(*args[1:nargs], **dict(zip(kwnames, args[nargs:]))), as
// PyObject_VectorcallMethod does it; a quor function that the lookup finds on
// the type is bound and called here. args[0] may be overwritten.
py::object call_method(py::handle name, PyObject *const *args, size_t nargs, PyObject *kwnames = nullptr);
// obj.<name>(*positional, **dict(zip(kwnames, keywords))) the same way; the
// values named by kwnames are the last ones, in either list.
py::object call_method(py::handle obj, py::handle name, std::initializer_list<py::handle> positional,
                       std::initializer_list<py::handle> keywords = {}, py::handle kwnames = {});

// Creates the function type; called once by the package's init.
void init_function_type(py::module_ &package);

}  // namespace quor::tk
