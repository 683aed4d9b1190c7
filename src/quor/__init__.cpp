// The package `quor`: PyInit_quor and the package body.
#include "toolkit/module.h"

#include <string>

namespace quor {
namespace {

// from <module> import *, for a module with __all__.
void star_import(tk::Module &pkg, const char *module) {
    // Imports the module and copies onto the package every name its __all__ lists, each bound to
    // the module's attribute of that name. A module without __all__ makes the attribute lookup
    // throw, and the package body stops there.
    py::object mod = tk::import(module);
    for (py::handle name : mod.attr("__all__")) pkg.set(py::cast<std::string>(name).c_str(), mod.attr(name));
}

// All the imports run first, because the lines after them read names back from the package: Vtype,
// ObjType, CmpType, SOSType, OptimizationStatus and success/name_str. pkg.get finds a name only
// once an import has placed it.
void body(tk::Module &pkg) {
    star_import(pkg, "quor.constants");
    pkg.import_from("quor.model", {"Model"});
    pkg.import_from("quor.cpmodel", {"CpModel"});
    pkg.import_from("quor.tupledict", {"tupledict"});
    pkg.import_from("quor.func", {"debugVar", "success", "name_str", "name_str_filter_empty"});
    pkg.import_from("quor._version", {"__version__"});
    pkg.import_from("quor.types", {"TupleDict"});
    pkg.import_from("quor.analysis", {"consConflictAnalysis"});
    pkg.import_from("quor.utilx", {"INFINITY"});
    // Camel-case aliases bound to the very objects imported under their snake-case names just
    // above.
    pkg.set("succ", pkg.get("success"));
    pkg.set("nameStr", pkg.get("name_str"));
    py::object vtype = pkg.get("Vtype");
    pkg.set("BINARY", vtype.attr("BINARY"));
    pkg.set("CONTINUOUS", vtype.attr("CONTINUOUS"));
    pkg.set("INTEGER", vtype.attr("INTEGER"));
    // Unpacked in definition order, as `a, b = Enum` does.
    auto unpack = [&](const char *enum_name, std::initializer_list<const char *> names) {
        // Takes exactly as many members from the enum as names are given, then binds them in
        // order. With ObjType, the first member becomes MINIMIZE and the second MAXIMIZE.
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

// The function type and the package support are set up on m before body runs, so every definition
// and import made in body comes after them.
PYBIND11_MODULE(quor, m) {
    quor::tk::init_function_type(m);
    quor::tk::install_package(m);
    quor::tk::Module pkg(m, false);
    quor::body(pkg);
}
