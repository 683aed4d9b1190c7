// Declaring quor's modules and classes from C++.
//
//   static void init(tk::Module &m) {
//       m.import_from("quor.constants", {"Vtype"});
//       m.def({"f", "(a, b=1, *args, c, **kw) -> int", [](tk::Args &a) { ... }, "doc"});
//       auto c = m.cls("C", py::make_tuple(base));
//       c.def({"method", "(self, x)", body});
//       c.build();
//   }
//   QUOR_MODULE("quor.example", init, {.doc = "module doc"});
#pragma once

#include "toolkit/function.h"

#include <initializer_list>
#include <optional>
#include <string>

namespace quor::tk {

class ClassBuilder;

// A module being initialised: its namespace and the defaults of its declarations.
class Module {
public:
    Module(py::module_ module, bool postponed);

    const std::string &name() const { return name_; }
    py::module_ &object() { return module_; }
    py::dict globals() const { return globals_; }
    bool postponed() const { return postponed_; }

    // Binds `name` in the module namespace.
    void set(const char *name, py::handle value);
    // __all__ = [names...]
    void set_all(std::initializer_list<const char *> names);
    py::object get(const char *name) const;
    // Makes a function of this module and binds it.
    py::object def(const Def &def);
    // `from module import a, b` (each name bound under its own name).
    py::object import_from(const char *module, std::initializer_list<const char *> names);
    // `import module` / `import module as alias` (alias == nullptr binds the top name).
    py::object import_module(const char *module, const char *alias = nullptr);
    // A class of this module; build() binds it.
    ClassBuilder cls(const char *name, py::tuple bases = py::tuple(), py::dict kwds = py::dict());

private:
    py::module_ module_;
    py::dict globals_;
    std::string name_;
    bool postponed_;
};

// Makes a class the way a class statement does: resolves the bases (generic
// aliases included), prepares the namespace through the metaclass, fills it
// in declaration order and calls the metaclass.
class ClassBuilder {
public:
    ClassBuilder(Module &module, const char *name, py::tuple bases, py::dict kwds = py::dict());

    ClassBuilder &doc(const char *text);
    ClassBuilder &attr(const char *name, py::handle value);
    // An instance method (or any function stored as is).
    py::object def(const Def &def);
    // A method marked abstract (`abc.abstractmethod`).
    py::object abstract(const Def &def);
    py::object staticmethod(const Def &def);
    py::object classmethod(const Def &def);
    // property(getter, setter); the getter's doc is the property's doc.
    py::object property(const Def &getter, const std::optional<Def> &setter = std::nullopt);
    // Makes a function with this class's qualname prefix without storing it.
    py::object function(const Def &def);
    // Instances cannot be copied or pickled: copy.copy, copy.deepcopy and
    // every pickle protocol raise TypeError naming the class (for instances
    // that own an object a copy would share, such as a solver). With
    // `held`, a deep copy of something else that holds an instance (a
    // variable holding its model) keeps the instance itself in the copy.
    ClassBuilder &no_copies(bool held = false);

    // Qualified name of the class (and prefix of its methods'), for a class
    // made inside a function; call before declaring methods.
    ClassBuilder &qualname(std::string qualname);
    // Creates the class, binds it in the module (unless `bind` is false) and returns it.
    py::object build(bool bind = true);

private:
    Module &module_;
    std::string name_, qualname_;
    py::tuple bases_, resolved_;
    py::dict kwds_;
    py::object meta_, ns_;
    std::vector<py::object> functions_;
};

struct ModuleOptions {
    const char *doc = nullptr;
    bool package = false;    // a subpackage with modules of its own
    bool postponed = false;  // annotations stay text
};

using ModuleInit = void (*)(Module &);

// Registers a submodule; it is initialised the first time it is imported.
struct ModuleRegistration {
    ModuleRegistration(const char *name, ModuleInit init, ModuleOptions options = {});
};

#define QUOR_MODULE_CAT2(a, b) a##b
#define QUOR_MODULE_CAT(a, b) QUOR_MODULE_CAT2(a, b)
#define QUOR_MODULE(dotted, init, ...)                                                     \
    static ::quor::tk::ModuleRegistration QUOR_MODULE_CAT(quor_module_registration_, __LINE__)( \
        dotted, init, ::quor::tk::ModuleOptions __VA_ARGS__)

// Makes `package` the quor package: its search path and the finder for the
// registered submodules.
void install_package(py::module_ &package);

}  // namespace quor::tk
