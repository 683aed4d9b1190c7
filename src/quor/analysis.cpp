// quor.analysis: consConflictAnalysis, which writes a model to a temporary LP
// file and prints what CPLEX's conflict refiner finds in it.
#include "toolkit/module.h"

#include <string>
#include <vector>

namespace quor::analysis {
namespace {

py::object attr(py::handle o, const char *name) { return tk::get_attr(o, py::str(name)); }

py::object text(std::initializer_list<py::handle> parts) {
    py::object out = py::str("");
    for (py::handle p : parts) out = tk::steal(PyUnicode_Concat(out.ptr(), p.ptr()));
    return out;
}

void print_line(std::initializer_list<py::handle> parts) { tk::print_values(text(parts)); }

// The temporary file of one call; removed when the call ends.
struct TempLp {
    py::object file;  // null until made

    py::object name() const { return attr(file, "name"); }

    void clear(tk::Args &a) const {
        if (!file) return;
        py::object path = a.global(QUOR_STR("Path"))(name());
        if (tk::truth(attr(path, "exists")())) {
            py::dict kw;
            kw["missing_ok"] = py::bool_(true);
            tk::steal(PyObject_Call(attr(path, "unlink").ptr(), py::tuple().ptr(), kw.ptr()));
        }
    }

    // Removes the file with the pending error set aside; an error of the
    // removal replaces it, as in a `finally` block.
    void clear_keeping(tk::Args &a, py::error_already_set &e) const {
        e.restore();
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        try {
            clear(a);
        } catch (...) {
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(tb);
            throw;
        }
        PyErr_Restore(type, value, tb);
        throw py::error_already_set();
    }
};

// Writes the model into a fresh NamedTemporaryFile (closed, kept on disk).
// False, with the error line printed, when that fails.
bool write_model(tk::Args &a, py::handle model, TempLp &temp) {
    try {
        py::dict kw;
        kw["mode"] = py::str("w");
        kw["suffix"] = py::str(".lp");
        kw["delete"] = py::bool_(false);
        py::object factory = attr(a.global(QUOR_STR("tempfile")), "NamedTemporaryFile");
        py::object made = tk::steal(PyObject_Call(factory.ptr(), py::tuple().ptr(), kw.ptr()));
        temp.file = attr(made, "__enter__")();
        try {
            tk::steal(PyObject_CallMethodOneArg(model.ptr(), QUOR_STR("write").ptr(), temp.name().ptr()));
        } catch (py::error_already_set &e) {
            py::object type = tk::borrow(e.type().ptr()), value = tk::borrow(e.value().ptr());
            py::object tb = e.trace() ? tk::borrow(e.trace().ptr()) : py::none();
            attr(made, "__exit__")(type, value, tb);
            throw;
        }
        attr(made, "__exit__")(py::none(), py::none(), py::none());
        return true;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object message = tk::str(e.value());
        print_line({tk::unicode("文件写入错误: "), message});
        return false;
    }
}

// The printed name of one conflicting element.
py::object name_for(py::handle cpx, py::handle grptype, py::handle idx) {
    auto first_name = [&](const char *group) {
        py::list one;
        one.append(idx);
        py::object names = attr(attr(cpx, group), "get_names")(one);
        return tk::steal(PySequence_GetItem(names.ptr(), 0));
    };
    try {
        py::object ct = attr(attr(cpx, "conflict"), "constraint_type");
        auto is = [&](const char *kind) { return tk::op::test(grptype, attr(ct, kind), Py_EQ); };
        if (is("linear")) {
            try {
                py::object nm = first_name("linear_constraints");
                if (tk::truth(nm)) return nm;
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
            return text({tk::unicode("linear["), tk::format(idx), tk::unicode("]")});
        }
        if (is("upper_bound")) return text({tk::unicode("UB("), tk::format(first_name("variables")), tk::unicode(")")});
        if (is("lower_bound")) return text({tk::unicode("LB("), tk::format(first_name("variables")), tk::unicode(")")});
        if (is("quadratic")) return first_name("quadratic_constraints");
        if (tk::check(PyObject_HasAttrString(ct.ptr(), "indicator")) && is("indicator"))
            return first_name("indicator_constraints");
        py::object type_name = tk::steal(PyObject_GetItem(ct.ptr(), grptype.ptr()));
        return text({tk::unicode("type="), tk::format(type_name), tk::unicode(" index="), tk::format(idx)});
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return text({tk::unicode("type_id="), tk::format(grptype), tk::unicode(" index="), tk::format(idx)});
    }
}

// Runs the refiner over the file and prints the report.
void refine(const TempLp &temp) {
    py::object cplex = tk::import("cplex");
    py::object exceptions = tk::steal(
        PyImport_ImportModuleLevel("cplex.exceptions", nullptr, nullptr,
                                   py::make_tuple("CplexSolverError", "error_codes").ptr(), 0));
    py::object solver_error = attr(exceptions, "CplexSolverError");
    py::object error_codes = attr(exceptions, "error_codes");

    py::object cpx = attr(cplex, "Cplex")();
    attr(cpx, "read")(temp.name());
    py::object conflict = attr(cpx, "conflict");
    attr(conflict, "refine")(attr(conflict, "all_constraints")());
    py::object solution = attr(cpx, "solution");
    py::object status_text = attr(solution, "get_status_string")();
    py::object status = attr(solution, "get_status")();
    print_line({tk::unicode("Cplex 解状态："), tk::format(status_text), py::str(" ("), tk::format(status), py::str(")")});

    py::object confstatus;
    try {
        confstatus = attr(conflict, "get")();
    } catch (py::error_already_set &e) {
        if (!tk::check(PyObject_IsInstance(e.value().ptr(), solver_error.ptr()))) throw;
        py::object args = attr(e.value(), "args");
        if (PyTuple_GET_SIZE(args.ptr()) >= 3 &&
            tk::op::test(PyTuple_GET_ITEM(args.ptr(), 2), attr(error_codes, "CPXERR_NO_CONFLICT"), Py_EQ))
            print_line({tk::unicode("✅ 未识别到冲突（NO_CONFLICT）")});
        else
            print_line({tk::unicode("❌ CPLEX 冲突分析错误: "), tk::str(e.value())});
        return;
    }

    std::vector<py::object> conftypes, indices;
    for (py::handle group : attr(conflict, "get_groups")()) {
        py::object members = tk::steal(PySequence_GetItem(group.ptr(), 1));
        for (py::handle member : members) {
            auto pair = tk::unpack(member, 2);
            conftypes.push_back(pair[0]);
            indices.push_back(pair[1]);
        }
    }
    py::list statuses = tk::steal(PySequence_List(confstatus.ptr()));
    size_t n = std::min(conftypes.size(), static_cast<size_t>(PyList_GET_SIZE(statuses.ptr())));

    py::object group_status = attr(conflict, "group_status");
    py::object member = attr(group_status, "member"), possible = attr(group_status, "possible_member");
    py::object ct = attr(conflict, "constraint_type");
    auto type_name = [&](py::handle t) { return tk::steal(PyObject_GetItem(ct.ptr(), t.ptr())); };

    py::object grpdict = attr(tk::import("collections"), "defaultdict")(tk::builtin("int"));
    for (size_t i = 0; i < n; ++i) {
        py::handle grpstat = PyList_GET_ITEM(statuses.ptr(), i);
        if (tk::op::test(grpstat, possible, Py_EQ) || tk::op::test(grpstat, member, Py_EQ)) {
            py::object count = tk::steal(PyObject_GetItem(grpdict.ptr(), conftypes[i].ptr()));
            tk::check(PyObject_SetItem(grpdict.ptr(), conftypes[i].ptr(), tk::op::add(count, py::int_(1)).ptr()));
        }
    }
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
        if (std::string(status_name) == "excluded") continue;
        print_line({tk::unicode("✅ 冲突成员: type="), tk::format(type_name(conftypes[i])), py::str(", name="),
                    tk::format(name_for(cpx, conftypes[i], indices[i])), py::str(", status="), py::str(status_name)});
    }
}

py::object cons_conflict_analysis(tk::Args &a) {
    py::handle model = a[0];
    print_line({tk::unicode("⚙️ 开始冲突分析...")});
    TempLp temp;
    if (!write_model(a, model, temp)) {
        // A file made before the failure goes too.
        temp.clear(a);
        return py::none();
    }
    try {
        refine(temp);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) temp.clear_keeping(a, e);
        print_line({py::str("Error: "), tk::str(e.value())});
    }
    temp.clear(a);
    return py::none();
}

void init(tk::Module &m) {
    m.import_from("pathlib", {"Path"});
    m.import_from("quor.model", {"Model"});
    m.import_module("tempfile");
    m.def({"consConflictAnalysis", "(model: Model)", cons_conflict_analysis, "\n冲突分析\n"});
}

}  // namespace

QUOR_MODULE("quor.analysis", init, {});
}  // namespace quor::analysis
