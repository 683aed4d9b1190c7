// The package `quor`: PyInit_quor and the package body.
#include "toolkit/module.h"

#include <string>

namespace quor {
namespace {

// from <module> import *, for a module with __all__.
void star_import(tk::Module &pkg, const char *module) {
    py::object mod = tk::import(module);
    for (py::handle name : mod.attr("__all__")) pkg.set(py::cast<std::string>(name).c_str(), mod.attr(name));
}

// Whether the extension holds a module of that name.
bool built_in(const char *module) {
    py::object spec = tk::import("importlib.util").attr("find_spec")(module);
    return !spec.is_none();
}

// Stand-ins for names whose modules this build does not hold yet; using one
// raises NotImplementedError.
[[noreturn]] void not_built(const char *what) {
    tk::raise(PyExc_NotImplementedError, std::string(what) + " is not available in this build of quor");
}

void bind_cp_model(tk::Module &pkg) {
    if (built_in("quor.cpmodel")) {
        pkg.import_from("quor.cpmodel", {"CpModel"});
        return;
    }
    auto c = pkg.cls("CpModel");
    c.def({"__init__", "(self, solver_id='CP', name='', enable_scale=False)",
           [](tk::Args &) -> py::object { not_built("CpModel"); }});
    c.build();
}

void bind_conflict_analysis(tk::Module &pkg) {
    if (built_in("quor.analysis")) {
        pkg.import_from("quor.analysis", {"consConflictAnalysis"});
        return;
    }
    pkg.def({"consConflictAnalysis", "(model)", [](tk::Args &) -> py::object { not_built("consConflictAnalysis"); }});
}

void body(tk::Module &pkg) {
    star_import(pkg, "quor.constants");
    pkg.import_from("quor.model", {"Model"});
    bind_cp_model(pkg);
    pkg.import_from("quor.tupledict", {"tupledict"});
    pkg.import_from("quor.func", {"debugVar", "success", "name_str", "name_str_filter_empty"});
    pkg.import_from("quor._version", {"__version__"});
    pkg.import_from("quor.types", {"TupleDict"});
    bind_conflict_analysis(pkg);
    pkg.import_from("quor.utilx", {"INFINITY"});
    pkg.set("succ", pkg.get("success"));
    pkg.set("nameStr", pkg.get("name_str"));
    py::object vtype = pkg.get("Vtype");
    pkg.set("BINARY", vtype.attr("BINARY"));
    pkg.set("CONTINUOUS", vtype.attr("CONTINUOUS"));
    pkg.set("INTEGER", vtype.attr("INTEGER"));
    // Unpacked in definition order, as `a, b = Enum` does.
    auto unpack = [&](const char *enum_name, std::initializer_list<const char *> names) {
        auto members = tk::unpack(pkg.get(enum_name), names.size());
        size_t i = 0;
        for (const char *n : names) pkg.set(n, members[i++]);
    };
    unpack("ObjType", {"MINIMIZE", "MAXIMIZE"});
    unpack("CmpType", {"LESS_EQUAL", "EQUAL", "GREATER_EQUAL"});
    unpack("SOSType", {"SOS1", "SOS2"});
    py::object status = pkg.get("OptimizationStatus");
    pkg.set("OPTIMAL", status.attr("OPTIMAL"));
    pkg.set("FEASIBLE", status.attr("FEASIBLE"));
    pkg.set("name", py::str("quor"));
}

}  // namespace
}  // namespace quor

PYBIND11_MODULE(quor, m) {
    quor::tk::init_function_type(m);
    quor::tk::install_package(m);
    quor::tk::Module pkg(m, false);
    quor::body(pkg);
}
