// quor.analysis: consConflictAnalysis, which writes a model to a temporary LP
// file and prints what CPLEX's conflict refiner finds in it.
#include "backend_common.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace quor::analysis {
namespace {

// Fetches an attribute by its C-string name.
py::object attr(py::handle o, const char *name) { return tk::get_attr(o, py::str(name)); }

// The parts are joined into one value before printing, so one call prints one line.
void print_line(std::initializer_list<py::handle> parts) { tk::print_values(tk::concat(parts)); }

// The temporary file of one call; removed when the call ends.
struct TempLp {
    py::object file;  // null until made

    // Valid only once file has been set.
    py::object name() const { return attr(file, "name"); }

    void clear(tk::Args &a) const {
        // Removes the file through Path(name).unlink(missing_ok=True), so a file that is already
        // gone raises nothing. Before NamedTemporaryFile has succeeded, file is null and nothing
        // is done.
        if (file)
            backend::call_kw(a.global(QUOR_STR("Path"))(name()), QUOR_STR("unlink"), {}, {py::bool_(true)},
                             QUOR_KWNAMES("missing_ok"));
    }
};

// The model as CPLEX gets it: written under numbered names that the LP reader takes
// whole and unique, the caller's names behind them, and what could not be handed over.
struct Handover {
    py::object problem;  // the CPLEX back end's own problem, copied without a file
    py::object docplex;  // the docplex model behind it
    std::string var_prefix, row_prefix;
    py::list var_names, row_names;  // the caller's names, by the number in the written one
    // Per constraint kind, counts the constraints the handed-over model lacks. When it is not
    // empty, a no-conflict result from CPLEX is reported as unanalysable instead.
    std::map<std::string, int> left_out;

    // Maps a written name back to the caller's name. Unless the written name is the prefix
    // followed by digits only, it comes back unchanged. With prefix "c", "c12" and "c0012" both
    // give row_names[12].
    py::object caller_name(py::handle written, bool row) const {
        const std::string &prefix = row ? row_prefix : var_prefix;
        const py::list &names = row ? row_names : var_names;
        // An empty prefix, as on the docplex path, which sets no prefix, or a name that is not a
        // str, passes through unchanged.
        if (prefix.empty() || !PyUnicode_Check(written.ptr())) return tk::borrow(written.ptr());
        std::string s = py::cast<std::string>(written);
        // The limit of 18 digits keeps stoull within range, since 10^18 − 1 is below 2^64. Names
        // like "c" or "c1a" pass through unchanged.
        if (s.size() <= prefix.size() || s.compare(0, prefix.size(), prefix) != 0 || s.size() - prefix.size() > 18 ||
            s.find_first_not_of("0123456789", prefix.size()) != std::string::npos)
            return tk::borrow(written.ptr());
        size_t i = std::stoull(s.substr(prefix.size()));
        // A number past the end of the list passes the written name through unchanged.
        if (i >= static_cast<size_t>(PyList_GET_SIZE(names.ptr()))) return tk::borrow(written.ptr());
        return tk::borrow(PyList_GET_ITEM(names.ptr(), i));
    }
};

// numbered("x", 3) gives "x3"; the results are written as variable and row names.
py::object numbered(const char *prefix, size_t k) { return tk::unicode(prefix + std::to_string(k)); }

// OR-tools writes V0, V1, ... and C0, C1, ... (zero-padded) in its obfuscated form.
void write_ortools(py::handle back, py::handle path, Handover &h) {
    py::object solver = attr(back, "_CommonModelSolver__solver");
    backend::call_kw(attr(tk::import("pathlib"), "Path")(path), QUOR_STR("write_text"),
                     {attr(solver, "ExportModelAsLpFormat")(py::bool_(true))}, {py::str("utf-8")},
                     QUOR_KWNAMES("encoding"));
    h.var_prefix = "V";
    h.row_prefix = "C";
    // Names are read from the live solver in the order it lists them, so a name's position in the
    // list is the number in the written name.
    for (py::handle v : attr(solver, "variables")()) h.var_names.append(attr(v, "name")());
    for (py::handle c : attr(solver, "constraints")()) h.row_names.append(attr(c, "name")());
}

// A copy of the gurobipy model, renamed x0, x1, ... and c0, c1, ...; its general
// constraints other than indicators go to a section the LP reader skips.
void write_gurobi(py::handle back, py::handle path, Handover &h) {
    py::object model = attr(back, "_GurobiSolver__model");
    // The model is updated first so that copy() sees every pending change.
    attr(model, "update")();
    py::object grb = attr(tk::import("gurobipy"), "GRB");
    std::map<long, std::string> kinds;
    // Maps each GRB.GENCONSTR_* code to its name after the 10-character prefix, so GENCONSTR_MAX
    // gives "MAX". These names become the keys of left_out.
    for (py::handle n : tk::builtin("dir")(grb)) {
        std::string name = py::cast<std::string>(n);
        if (name.rfind("GENCONSTR_", 0) == 0) kinds[py::cast<long>(attr(grb, name.c_str()))] = name.substr(10);
    }
    long indicator = py::cast<long>(attr(grb, "GENCONSTR_INDICATOR"));
    // The renaming works on a copy, so the caller's model keeps its names. The copy is disposed on
    // both the normal path and the error path.
    py::object copy = attr(model, "copy")();
    try {
        size_t k = 0;
        for (py::handle v : attr(copy, "getVars")()) {
            h.var_names.append(attr(v, "VarName"));
            tk::check(PyObject_SetAttrString(v.ptr(), "VarName", numbered("x", k++).ptr()));
        }
        // k is reset only here, so linear, quadratic and general constraints share one numbering
        // c0, c1, …, in the same order as row_names.
        k = 0;
        auto rename = [&](const char *getter, const char *field) {
            for (py::handle c : attr(copy, getter)()) {
                h.row_names.append(attr(c, field));
                tk::check(PyObject_SetAttrString(c.ptr(), field, numbered("c", k++).ptr()));
                if (std::string(getter) == "getGenConstrs") {
                    long type = py::cast<long>(attr(c, "GenConstrType"));
                    // Only non-indicator general constraints are counted as left out. A type code
                    // with no GENCONSTR_ name is counted under its digits.
                    if (type != indicator) ++h.left_out[kinds.count(type) ? kinds[type] : std::to_string(type)];
                }
            }
        };
        rename("getConstrs", "ConstrName");
        rename("getQConstrs", "QCName");
        rename("getGenConstrs", "GenConstrName");
        // The copy is updated again before it is written, so the new names reach the file.
        attr(copy, "update")();
        attr(copy, "write")(path);
    } catch (py::error_already_set &) {
        attr(copy, "dispose")();
        throw;
    }
    attr(copy, "dispose")();
    // The prefixes are set only after a successful write. If the write fails, caller_name keeps
    // passing names through.
    h.var_prefix = "x";
    h.row_prefix = "c";
}

// SCIP's generic names: x<i> and c<j>, numbered as getVars and getConss list them.
void write_scip(py::handle back, py::handle path, Handover &h) {
    // Constraint handlers whose constraints this write is taken to carry. Any other handler's
    // constraints are counted in left_out under the handler's name.
    static const char *written[] = {"linear", "setppc", "logicor", "knapsack", "varbound", "SOS1", "SOS2", "indicator"};
    py::object model = attr(back, "_ScipSolver__model");
    // Calls writeProblem(path, trans=False, genericnames=True, verbose=False).
    backend::call_kw(model, QUOR_STR("writeProblem"), {path}, {py::bool_(false), py::bool_(true), py::bool_(false)},
                     QUOR_KWNAMES("trans", "genericnames", "verbose"));
    h.var_prefix = "x";
    h.row_prefix = "c";
    for (py::handle v : attr(model, "getVars")()) h.var_names.append(attr(v, "name"));
    for (py::handle c : attr(model, "getConss")()) {
        h.row_names.append(attr(c, "name"));
        std::string handler = py::cast<std::string>(attr(c, "getConshdlrName")());
        if (std::find(std::begin(written), std::end(written), handler) == std::end(written)) ++h.left_out[handler];
    }
}

// Hands the model over under names the LP reader takes whole; an object that is no
// Model of a known back end writes itself.
void write_for_analysis(tk::Args &a, py::handle model, py::handle path, Handover &h) {
    py::object back;
    // A back end is taken only from an instance of quor's Model, through its private _Model__model
    // attribute.
    if (tk::check(PyObject_IsInstance(model.ptr(), a.global(QUOR_STR("Model")).ptr())))
        back = attr(model, "_Model__model");
    // kind is the back end object's class name. It is empty when there is no back end, and then
    // control falls through to the object's own write.
    std::string kind = back ? py::cast<std::string>(attr(tk::borrow(reinterpret_cast<PyObject *>(Py_TYPE(back.ptr()))),
                                                         "__name__"))
                            : "";
    if (kind == "CommonModelSolver") return write_ortools(back, path, h);
    if (kind == "GurobiSolver") return write_gurobi(back, path, h);
    if (kind == "ScipSolver") return write_scip(back, path, h);
    // Only the docplex path hands over a problem and no file. refine then copies h.problem rather
    // than reading the path.
    if (kind == "CplexMpSolver") {
        // docplex's own CPLEX problem, names and all
        try {
            h.docplex = attr(back, "_CplexMpSolver__model");
            h.problem = attr(h.docplex, "get_cplex")();
            return;
        } catch (py::error_already_set &e) {
            // An ordinary Exception while getting the docplex problem falls through to
            // model.write. Anything that is not an Exception, such as KeyboardInterrupt,
            // propagates.
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    // Any other object is asked to write itself to the path. An error it raises propagates to
    // write_model.
    tk::steal(PyObject_CallMethodOneArg(model.ptr(), QUOR_STR("write").ptr(), path.ptr()));
}

// Writes the model into a fresh NamedTemporaryFile (closed first, kept on disk).
// False, with the error line printed, when that fails.
bool write_model(tk::Args &a, py::handle model, TempLp &temp, Handover &h) {
    try {
        // Creates NamedTemporaryFile(mode="w", suffix=".lp", delete=False). Because delete is
        // False, the file stays after close(), and only its name is used from here on.
        temp.file = backend::call_kw(a.global(QUOR_STR("tempfile")), QUOR_STR("NamedTemporaryFile"), {},
                                     {py::str("w"), py::str(".lp"), py::bool_(false)},
                                     QUOR_KWNAMES("mode", "suffix", "delete"));
        attr(temp.file, "close")();
        write_for_analysis(a, model, temp.name(), h);
        return true;
    } catch (py::error_already_set &e) {
        // Only Exception subclasses are reported. temp.file may already be set by then, so the
        // caller clears it on both outcomes.
        if (!e.matches(PyExc_Exception)) throw;
        print_line({tk::unicode("文件写入错误: "), tk::str(e.value())});
        return false;
    }
}

// The printed name of one conflicting element.
py::object name_for(py::handle cpx, py::handle grptype, py::handle idx, const Handover &h) {
    // Asks the CPLEX group for the name of the single index idx and returns the first item of the
    // result.
    auto first_name = [&](const char *group) {
        py::object names = attr(attr(cpx, group), "get_names")(tk::list_of({idx}));
        return tk::steal(PySequence_GetItem(names.ptr(), 0));
    };
    try {
        py::object ct = attr(attr(cpx, "conflict"), "constraint_type");
        auto is = [&](const char *kind) { return tk::op::test(grptype, attr(ct, kind), Py_EQ); };
        // For a linear row, an empty or unreadable name falls back to "linear[idx]", so a row with
        // index 4 prints as linear[4].
        if (is("linear")) {
            try {
                py::object nm = h.caller_name(first_name("linear_constraints"), true);
                if (tk::truth(nm)) return nm;
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
            return tk::concat({tk::unicode("linear["), tk::format(idx), tk::unicode("]")});
        }
        auto var = [&] { return tk::format(h.caller_name(first_name("variables"), false)); };
        // Bound conflicts print the variable's caller name wrapped as UB(name) or LB(name).
        if (is("upper_bound")) return tk::concat({tk::unicode("UB("), var(), tk::unicode(")")});
        if (is("lower_bound")) return tk::concat({tk::unicode("LB("), var(), tk::unicode(")")});
        if (is("quadratic")) return h.caller_name(first_name("quadratic_constraints"), true);
        // The indicator type is tested only where constraint_type has that attribute.
        if (tk::check(PyObject_HasAttrString(ct.ptr(), "indicator")) && is("indicator"))
            return h.caller_name(first_name("indicator_constraints"), true);
        // Any other type prints as "type=<name> index=<idx>". An Exception anywhere in the lookup
        // gives "type_id=<id> index=<idx>" instead.
        py::object type_name = tk::steal(PyObject_GetItem(ct.ptr(), grptype.ptr()));
        return tk::concat({tk::unicode("type="), tk::format(type_name), tk::unicode(" index="), tk::format(idx)});
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return tk::concat({tk::unicode("type_id="), tk::format(grptype), tk::unicode(" index="), tk::format(idx)});
    }
}

// docplex hands a bound set after a variable was made to CPLEX only when it
// solves: the copy takes the bounds its variables hold.
void copy_bounds(py::handle cpx, py::handle model) {
    py::list lower, upper;
    for (py::handle v : attr(model, "iter_variables")()) {
        py::object index = attr(v, "index");
        // Each bound is turned into a float and paired with the variable's index, the form that
        // set_lower_bounds and set_upper_bounds take.
        lower.append(py::make_tuple(index, tk::steal(PyNumber_Float(attr(v, "lb").ptr()))));
        upper.append(py::make_tuple(index, tk::steal(PyNumber_Float(attr(v, "ub").ptr()))));
    }
    // A model without variables sets no bounds.
    if (PyList_GET_SIZE(lower.ptr()) == 0) return;
    py::object variables = attr(cpx, "variables");
    attr(variables, "set_lower_bounds")(lower);
    attr(variables, "set_upper_bounds")(upper);
}

// Runs the refiner over the file and prints the report.
void refine(const TempLp &temp, const Handover &h) {
    py::object cplex = tk::import("cplex");
    // Passing the two names as the import list returns the cplex.exceptions submodule itself, not
    // the top-level package.
    py::object exceptions = tk::steal(
        PyImport_ImportModuleLevel("cplex.exceptions", nullptr, nullptr,
                                   py::make_tuple("CplexSolverError", "error_codes").ptr(), 0));
    py::object solver_error = attr(exceptions, "CplexSolverError");
    py::object error_codes = attr(exceptions, "error_codes");

    py::object cpx;
    // With a docplex problem, the problem is copied into a new Cplex object and its bounds are
    // reset from the docplex variables. Otherwise the temporary LP file is read with UTF-8 as the
    // file encoding.
    if (h.problem) {
        cpx = attr(cplex, "Cplex")(h.problem);
        copy_bounds(cpx, h.docplex);
    } else {
        cpx = attr(cplex, "Cplex")();
        attr(attr(attr(attr(cpx, "parameters"), "read"), "fileencoding"), "set")(py::str("UTF-8"));
        attr(cpx, "read")(temp.name());
    }
    py::object conflict = attr(cpx, "conflict");
    // The lock lives until refine returns, so it also covers the conflict query and the printing
    // below.
    backend::CplexSigintLock one_at_a_time;  // the refiner puts cplex's SIGINT handler in place
    attr(conflict, "refine")(attr(conflict, "all_constraints")());
    py::object solution = attr(cpx, "solution");
    py::object status_text = attr(solution, "get_status_string")();
    py::object status = attr(solution, "get_status")();
    print_line({tk::unicode("Cplex 解状态："), tk::format(status_text), py::str(" ("), tk::format(status), py::str(")")});

    py::object confstatus;
    try {
        // When there is no conflict, or on another failure, get raises. args[2] of a
        // CplexSolverError is compared against CPXERR_NO_CONFLICT.
        confstatus = attr(conflict, "get")();
    } catch (py::error_already_set &e) {
        // Errors other than CplexSolverError propagate to cons_conflict_analysis, which prints
        // them.
        if (!tk::check(PyObject_IsInstance(e.value().ptr(), solver_error.ptr()))) throw;
        py::object args = attr(e.value(), "args");
        bool none = PyTuple_GET_SIZE(args.ptr()) >= 3 &&
                    tk::op::test(PyTuple_GET_ITEM(args.ptr(), 2), attr(error_codes, "CPXERR_NO_CONFLICT"), Py_EQ);
        if (none && !h.left_out.empty()) {
            // What CPLEX got holds no conflict; what it did not get may.
            std::string kinds;
            // The kinds are joined in the map's key order, so {"MAX": 2, "SOS1": 1} prints as
            // "MAX: 2, SOS1: 1".
            for (auto &[kind, count] : h.left_out) kinds += (kinds.empty() ? "" : ", ") + kind + ": " + std::to_string(count);
            print_line({tk::unicode("❌ 无法分析冲突（CANNOT_ANALYSE）：模型中有 CPLEX 读不到的约束（" + kinds + "）")});
        } else if (none)
            print_line({tk::unicode("✅ 未识别到冲突（NO_CONFLICT）")});
        else
            print_line({tk::unicode("❌ CPLEX 冲突分析错误: "), tk::str(e.value())});
        return;
    }

    std::vector<py::object> conftypes, indices;
    for (py::handle group : attr(conflict, "get_groups")()) {
        // Item 1 of each group is a sequence of (type, index) pairs. Flattening them gives one
        // position per member, matched by position to the statuses from get().
        py::object members = tk::steal(PySequence_GetItem(group.ptr(), 1));
        for (py::handle member : members) {
            auto pair = tk::unpack(member, 2);
            conftypes.push_back(pair[0]);
            indices.push_back(pair[1]);
        }
    }
    py::list statuses = tk::steal(PySequence_List(confstatus.ptr()));
    // Only the first n positions are used, where n is the shorter of the two lists, so surplus
    // entries on either side are dropped.
    size_t n = std::min(conftypes.size(), static_cast<size_t>(PyList_GET_SIZE(statuses.ptr())));

    py::object group_status = attr(conflict, "group_status");
    py::object member = attr(group_status, "member"), possible = attr(group_status, "possible_member");
    py::object ct = attr(conflict, "constraint_type");
    auto type_name = [&](py::handle t) { return tk::steal(PyObject_GetItem(ct.ptr(), t.ptr())); };

    // A defaultdict(int) counts members and possible members by constraint type. Excluded entries
    // add nothing.
    py::object grpdict = attr(tk::import("collections"), "defaultdict")(tk::builtin("int"));
    for (size_t i = 0; i < n; ++i) {
        py::handle grpstat = PyList_GET_ITEM(statuses.ptr(), i);
        if (tk::op::test(grpstat, possible, Py_EQ) || tk::op::test(grpstat, member, Py_EQ)) {
            py::object count = tk::steal(PyObject_GetItem(grpdict.ptr(), conftypes[i].ptr()));
            tk::check(PyObject_SetItem(grpdict.ptr(), conftypes[i].ptr(), tk::op::add(count, py::int_(1)).ptr()));
        }
    }
    // Prints one line per type, in the order the types were first counted.
    if (tk::truth(grpdict)) {
        for (py::handle t : grpdict) {
            py::object count = tk::steal(PyObject_GetItem(grpdict.ptr(), t.ptr()));
            print_line({tk::unicode("🔸 冲突类型 "), tk::format(type_name(t)), py::str(": "), tk::format(count)});
        }
    } else {
        print_line({tk::unicode("❌未统计到冲突成员。")});
    }

    for (size_t i = 0; i < n; ++i) {
        py::handle grpstat = PyList_GET_ITEM(statuses.ptr(), i);
        const char *status_name = tk::op::test(grpstat, member, Py_EQ)     ? "member"
                                  : tk::op::test(grpstat, possible, Py_EQ) ? "possible_member"
                                                                             : "excluded";
        // Excluded entries are left out of the member listing, matching the counts above.
        if (std::string(status_name) == "excluded") continue;
        print_line({tk::unicode("✅ 冲突成员: type="), tk::format(type_name(conftypes[i])), py::str(", name="),
                    tk::format(name_for(cpx, conftypes[i], indices[i], h)), py::str(", status="), py::str(status_name)});
    }
}

py::object cons_conflict_analysis(tk::Args &a) {
    py::handle model = a[0];
    print_line({tk::unicode("⚙️ 开始冲突分析...")});
    TempLp temp;
    Handover handover;
    // If the write failed, a temporary file may already exist, so it is removed before returning
    // None.
    if (!write_model(a, model, temp, handover)) {
        // A file made before the failure goes too.
        temp.clear(a);
        return py::none();
    }
    try {
        refine(temp, handover);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) {  // an interrupt goes on, the file removed first
            temp.clear(a);
            throw;
        }
        // An ordinary exception from the analysis is printed, not raised. The file is then removed
        // below and None is returned.
        print_line({py::str("Error: "), tk::str(e.value())});
    }
    // Runs after every path that reaches this line, so the temporary file does not outlive the
    // call.
    temp.clear(a);
    return py::none();
}

void init(tk::Module &m) {
    // Path, Model and tempfile are imported into the module's globals, which the functions look up
    // through a.global at call time.
    m.import_from("pathlib", {"Path"});
    m.import_from("quor.model", {"Model"});
    m.import_module("tempfile");
    m.def({"consConflictAnalysis", "(model: Model)", cons_conflict_analysis, "\n冲突分析\n"});
}

}  // namespace

QUOR_MODULE("quor.analysis", init, {});
}  // namespace quor::analysis
