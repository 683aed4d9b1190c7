/*
 * Builds quor's Python modules and classes from C++ the way the matching Python statements would.
 * Module wraps a module's namespace dict and binds functions, imported names and values into it.
 * ClassBuilder resolves the bases and prepares a namespace through the metaclass, then collects
 * methods whose qualnames carry the class's prefix; build() calls the metaclass and only then sets
 * each collected function's owner to the new class. Submodules register an init function in a
 * process-wide map keyed by dotted name, and install_package puts a finder on sys.meta_path that
 * makes a spec for each registered name and runs its init when the module is executed.
 */
#include "toolkit/module.h"

#include <map>

namespace quor::tk {

// ---- Module -----------------------------------------------------------------

Module::Module(py::module_ module, bool postponed)
    : module_(std::move(module)),
      globals_(py::reinterpret_borrow<py::dict>(PyModule_GetDict(module_.ptr()))),
      name_(py::cast<std::string>(module_.attr("__name__"))),
      postponed_(postponed) {}

void Module::set(const char *name, py::handle value) { check(PyDict_SetItemString(globals_.ptr(), name, value.ptr())); }

void Module::set_all(std::initializer_list<const char *> names) {
    py::list all;
    for (const char *n : names) all.append(n);
    set("__all__", all);
}

// Looks only in the module's own dict, with no fallback to builtins; a missing name raises
// AttributeError worded as attribute access on the module would word it.
py::object Module::get(const char *name) const {
    PyObject *v = PyDict_GetItemString(globals_.ptr(), name);
    if (!v) {
        PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%s'", name_.c_str(), name);
        throw py::error_already_set();
    }
    return borrow(v);
}

// A module-level function's qualname is its bare name, and it shares this module's namespace and
// postponed setting.
py::object Module::def(const Def &def) {
    py::object f = make_function(def, {globals_, def.name, postponed_});
    set(def.name, f);
    return f;
}

py::object Module::import_from(const char *module, std::initializer_list<const char *> names) {
    py::list fromlist;
    for (const char *n : names) fromlist.append(n);
    // A non-empty fromlist makes the call return the named module itself rather than its top
    // package: for "quor.constants" it returns quor.constants, not quor.
    py::object mod = steal(PyImport_ImportModuleLevel(module, globals_.ptr(), nullptr, fromlist.ptr(), 0));
    for (const char *n : names) {
        // Each name is read as an attribute of that module; with the fromlist, the import system
        // has already tried to import a submodule of that name.
        PyObject *v = PyObject_GetAttrString(mod.ptr(), n);
        if (!v) {
            // As `from m import n` reports a missing name.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", n, module);
            throw py::error_already_set();
        }
        py::object value = steal(v);
        check(PyDict_SetItemString(globals_.ptr(), n, value.ptr()));
    }
    return mod;
}

py::object Module::import_module(const char *module, const char *alias) {
    if (alias) {
        py::object mod = import(module);
        set(alias, mod);
        return mod;
    }
    // `import a.b` binds `a`.
    py::object top = steal(PyImport_ImportModuleLevel(module, globals_.ptr(), nullptr, nullptr, 0));
    // For "quor.constants" first becomes "quor"; a name with no dot stays whole, since find gives
    // npos and substr(0, npos) keeps every character.
    std::string first(module);
    first = first.substr(0, first.find('.'));
    set(first.c_str(), top);
    return top;
}

ClassBuilder Module::cls(const char *name, py::tuple bases, py::dict kwds) {
    return ClassBuilder(*this, name, std::move(bases), std::move(kwds));
}

// ---- ClassBuilder -------------------------------------------------------------

ClassBuilder::ClassBuilder(Module &module, const char *name, py::tuple bases, py::dict kwds)
    : module_(module), name_(name), qualname_(name), bases_(std::move(bases)), kwds_(std::move(kwds)) {
    py::object types = import("types");
    // resolve_bases replaces bases that define __mro_entries__ and returns the very same tuple
    // when none does; build() relies on that identity.
    resolved_ = types.attr("resolve_bases")(bases_);
    // prepare_class returns the metaclass, the namespace from its __prepare__, and the keywords
    // with "metaclass" removed, so kwds_ is replaced to avoid passing it again at build.
    py::tuple prepared = types.attr("prepare_class")(name_, resolved_, kwds_);
    meta_ = prepared[0];
    ns_ = prepared[1];
    kwds_ = prepared[2];
    // What a class statement puts first.
    check(PyObject_SetItem(ns_.ptr(), QUOR_STR("__module__").ptr(), unicode(module_.name()).ptr()));
    check(PyObject_SetItem(ns_.ptr(), QUOR_STR("__qualname__").ptr(), unicode(name_).ptr()));
}

ClassBuilder &ClassBuilder::doc(const char *text) { return attr("__doc__", unicode(text)); }

// Must come before any def: function() reads qualname_, and functions made earlier keep the old
// prefix.
ClassBuilder &ClassBuilder::qualname(std::string qualname) {
    qualname_ = std::move(qualname);
    return attr("__qualname__", unicode(qualname_));
}

ClassBuilder &ClassBuilder::attr(const char *name, py::handle value) {
    // PyObject_SetItem, not a dict call, because __prepare__ may return any mapping.
    check(PyObject_SetItem(ns_.ptr(), unicode(name).ptr(), value.ptr()));
    return *this;
}

py::object ClassBuilder::function(const Def &def) {
    // With qualname "f.<locals>.C" and a def named "m", the function's qualname is
    // "f.<locals>.C.m"; it is kept in functions_ so build() can give it its owner.
    py::object f = make_function(def, {module_.globals(), qualname_ + "." + def.name, module_.postponed()});
    functions_.push_back(f);
    return f;
}

py::object ClassBuilder::def(const Def &def) {
    py::object f = function(def);
    attr(def.name, f);
    return f;
}

namespace {

[[noreturn]] void refuse_copy(py::handle self, const char *what) {
    PyErr_Format(PyExc_TypeError, "cannot %s '%s' object", what, Py_TYPE(self.ptr())->tp_name);
    throw py::error_already_set();
}

}  // namespace

ClassBuilder &ClassBuilder::no_copies(bool held) {
    // refuse_copy never returns, so these lambdas need no return statement.
    def({"__copy__", "(self)", [](Args &a) -> py::object { refuse_copy(a[0], "copy"); }});
    def({"__deepcopy__", "(self, memo)", [held](Args &a) -> py::object {
             // copy.deepcopy's memo is empty only when the instance itself is copied
             if (held && PyDict_Check(a[1].ptr()) && PyDict_GET_SIZE(a[1].ptr()) > 0) return borrow(a[0].ptr());
             refuse_copy(a[0], "copy");
         }});
    // pickle passes the protocol to __reduce_ex__, so this one method refuses every protocol.
    def({"__reduce_ex__", "(self, protocol)", [](Args &a) -> py::object { refuse_copy(a[0], "pickle"); }});
    return *this;
}

py::object ClassBuilder::abstract(const Def &def) {
    py::object f = function(def);
    // Marked before it enters the namespace, so an abc metaclass sees it when the class is
    // created.
    set_attr(f, QUOR_STR("__isabstractmethod__"), py::bool_(true));
    attr(def.name, f);
    return f;
}

py::object ClassBuilder::staticmethod(const Def &def) {
    // The bare function, not the wrapper, is what function() stored in functions_, so build() sets
    // the owner on the function itself.
    py::object f = steal(PyStaticMethod_New(function(def).ptr()));
    attr(def.name, f);
    return f;
}

py::object ClassBuilder::classmethod(const Def &def) {
    py::object f = steal(PyClassMethod_New(function(def).ptr()));
    attr(def.name, f);
    return f;
}

py::object ClassBuilder::property(const Def &getter, const std::optional<Def> &setter) {
    py::object fget = function(getter);
    // Without a setter the property gets None, so assignment to it fails.
    py::object fset = setter ? function(*setter) : py::none();
    py::object p = builtin("property")(fget, fset);
    attr(getter.name, p);
    return p;
}

py::object ClassBuilder::build(bool bind) {
    // For bases (Generic[T],) the resolved tuple is (Generic,), a different object, so the
    // originals are kept as a class statement keeps them.
    if (!resolved_.is(bases_)) attr("__orig_bases__", bases_);
    py::object cls = meta_(name_, resolved_, ns_, **kwds_);
    // Owners can only be set once the class exists; the list is cleared so no references stay held
    // after build.
    for (auto &f : functions_) set_function_owner(f, cls);
    functions_.clear();
    if (bind) module_.set(name_.c_str(), cls);
    return cls;
}

// ---- submodule registry and finder -------------------------------------------

namespace {

struct Entry {
    ModuleInit init;
    ModuleOptions options;
};

std::map<std::string, Entry, std::less<>> &registry() {
    // A function-local static exists before any ModuleRegistration in another file runs;
    // std::less<> lets find take a string_view without making a std::string.
    static std::map<std::string, Entry, std::less<>> r;
    return r;
}

const Entry *find_entry(py::handle name) {
    Py_ssize_t size = 0;
    // A name that is not a str, or whose UTF-8 conversion fails, has its error cleared and counts
    // as not registered.
    const char *text = PyUnicode_Check(name.ptr()) ? PyUnicode_AsUTF8AndSize(name.ptr(), &size) : nullptr;
    if (!text) {
        PyErr_Clear();
        return nullptr;
    }
    auto &r = registry();
    auto it = r.find(std::string_view(text, static_cast<size_t>(size)));
    return it == r.end() ? nullptr : &it->second;
}

}  // namespace

ModuleRegistration::ModuleRegistration(const char *name, ModuleInit init, ModuleOptions options) {
    // A second registration under the same name replaces the first.
    registry()[name] = Entry{init, options};
}

void install_package(py::module_ &package) {
    Module pkg(package, false);
    // A package: submodules are searched for under it.
    package.attr("__path__") = py::list();
    package.attr("__package__") = "quor";
    py::object spec = package.attr("__spec__");
    // An empty search list still marks the package as one, so imports of its submodules reach the
    // meta_path finders.
    if (!spec.is_none()) spec.attr("submodule_search_locations") = py::list();

    py::object sys = import("sys");
    py::list meta_path = sys.attr("meta_path");
    // A finder already installed ends the call here, so calling it again adds no second finder.
    for (auto finder : meta_path)
        if (py::hasattr(finder, "_quor_finder")) return;

    // The finder is a class of the package, deliberately not bound in it.
    py::object origin = py::getattr(package, "__file__", py::none());
    ClassBuilder finder(pkg, "_BuiltinSubmoduleFinder", py::make_tuple());
    finder.doc("Finds and loads the modules built into the quor extension.");
    finder.attr("_quor_finder", py::bool_(true));
    finder.attr("_origin", origin);
    // Every registered module's dotted name, sorted (for tools that walk the package).
    py::list names;
    for (auto &item : registry()) names.append(unicode(item.first));
    finder.attr("_module_names", py::tuple(names));
    finder.def({"find_spec", "(self, fullname, path=None, target=None)", [](Args &a) -> py::object {
                    // An unregistered name gives None, letting the later finders try; the finder
                    // instance is passed as the spec's loader.
                    const Entry *e = find_entry(a[1]);
                    if (!e) return py::none();
                    py::object machinery = import("importlib.machinery");
                    return machinery.attr("ModuleSpec")(a[1], a[0], py::arg("origin") = get_attr(a[0], QUOR_STR("_origin")),
                                                        py::arg("is_package") = e->options.package);
                }});
    // The empty body returns None, which asks the import system for its default module creation.
    finder.def({"create_module", "(self, spec)", nullptr});
    finder.def({"exec_module", "(self, module)", [](Args &a) -> py::object {
                    if (!PyModule_Check(a[1].ptr())) tk::raise(PyExc_TypeError, "exec_module() expects a module");
                    py::module_ module = py::reinterpret_borrow<py::module_>(a[1]);
                    py::object name = get_attr(module, QUOR_STR("__name__"));
                    const Entry *e = find_entry(name);
                    if (!e) {
                        PyErr_Format(PyExc_ImportError, "no built-in module named %R", name.ptr());
                        throw py::error_already_set();
                    }
                    // Set before init runs, so init can still replace the docstring.
                    set_attr(module, QUOR_STR("__doc__"), e->options.doc ? unicode(e->options.doc) : py::none());
                    Module m(module, e->options.postponed);
                    // what `from __future__ import annotations` binds
                    if (e->options.postponed) m.import_from("__future__", {"annotations"});
                    e->init(m);
                    return py::none();
                }});
    // build() binds the class in the package namespace; take it back out.
    py::object cls = finder.build();
    check(PyDict_DelItemString(pkg.globals().ptr(), "_BuiltinSubmoduleFinder"));
    // Inserted at the front, so it is consulted before the path-based finders.
    meta_path.insert(0, cls());
}

}  // namespace quor::tk
