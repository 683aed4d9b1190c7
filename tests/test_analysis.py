import importlib.util
import sys
import tempfile

import pytest

pytest.importorskip("cplex")
pytest.importorskip("docplex.mp.model")

import quor
from quor.model import Model

START = "⚙️ 开始冲突分析..."


@pytest.fixture(autouse=True)
def temp_folder(tmp_path, monkeypatch):
    # a folder name with capitals: the file must be removed where it was made
    folder = tmp_path / "Temp" / "Lp"
    folder.mkdir(parents=True)
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    yield folder
    assert list(folder.iterdir()) == []


def report(model, capsys):
    capsys.readouterr()
    assert quor.consConflictAnalysis(model) is None
    return capsys.readouterr().out.splitlines()


def members(lines):
    return [line for line in lines if line.startswith("✅ 冲突成员")]


@pytest.mark.parametrize("solver_id", ["CPLEX", "CBC"])
def test_two_linear_rows_in_conflict(solver_id, capsys):
    m = Model(solver_id)
    x = m.addVar(0, 10, name="x")
    m.addConstr(x >= 5, "c1")
    m.addConstr(x <= 3, "c2")
    lines = report(m, capsys)
    assert lines[0] == START
    assert any(line.startswith("Cplex 解状态：") for line in lines)
    assert "🔸 冲突类型 linear: 2" in lines
    assert sorted(members(lines)) == [
        "✅ 冲突成员: type=linear, name=c1, status=member",
        "✅ 冲突成员: type=linear, name=c2, status=member",
    ]


def test_bound_in_conflict(capsys):
    m = Model("CPLEX")
    x = m.addVar(0, 3, name="x")
    m.addConstr(x >= 5, "low")
    lines = report(m, capsys)
    assert "✅ 冲突成员: type=upper_bound, name=UB(x), status=member" in members(lines)
    assert "✅ 冲突成员: type=linear, name=low, status=member" in members(lines)


def test_feasible_model_has_no_conflict(capsys):
    m = Model("CPLEX")
    x = m.addVar(0, 10, name="x")
    m.addConstr(x >= 5, "c1")
    lines = report(m, capsys)
    assert lines[-1] == "✅ 未识别到冲突（NO_CONFLICT）"
    assert not members(lines)


def test_write_failure_is_reported_and_the_file_removed(capsys):
    class Broken:
        def write(self, path):
            assert path.endswith(".lp")
            raise OSError("disk full")

    assert report(Broken(), capsys) == [START, "文件写入错误: disk full"]


def test_missing_cplex_is_reported(capsys, monkeypatch):
    m = Model("CPLEX")
    m.addVar(0, 1, name="x")
    monkeypatch.setitem(sys.modules, "cplex", None)
    lines = report(m, capsys)
    assert lines[0] == START and lines[1].startswith("Error: ") and "cplex" in lines[1] and len(lines) == 2


def test_unreadable_file_is_reported(capsys):
    class Garbage:
        def write(self, path):
            with open(path, "w") as f:
                f.write("this is no model\n")

    lines = report(Garbage(), capsys)
    assert lines[0] == START and lines[-1].startswith("Error: ")


def test_interrupt_still_removes_the_file(monkeypatch):
    import cplex

    def interrupted(*args):
        raise KeyboardInterrupt

    m = Model("CPLEX")
    m.addVar(0, 1, name="x")
    monkeypatch.setattr(cplex, "Cplex", interrupted)
    with pytest.raises(KeyboardInterrupt):
        quor.consConflictAnalysis(m)


def backend(solver_id):
    package = {"SCIP": "ortools", "CBC": "ortools", "GUROBI": "gurobipy", "SCIP_ORI": "pyscipopt", "CPLEX": "docplex"}
    if importlib.util.find_spec(package[solver_id]) is None:
        return pytest.param(solver_id, marks=pytest.mark.skip(reason=f"{package[solver_id]} is not installed"))
    return solver_id


BACKENDS = [backend(s) for s in ("SCIP", "CBC", "GUROBI", "SCIP_ORI", "CPLEX")]
NO_CONFLICT = "✅ 未识别到冲突（NO_CONFLICT）"


@pytest.mark.parametrize("solver_id", BACKENDS)
def test_two_variables_of_one_name_are_two(solver_id, capsys):
    m = Model(solver_id)
    a = m.addVar(0, 10, name="x")
    b = m.addVar(0, 10, name="x")
    m.addConstr(a >= 5, "c1")
    m.addConstr(b <= 3, "c2")
    lines = report(m, capsys)
    assert lines[-1] == NO_CONFLICT and not members(lines)
    assert m.optimize() == quor.OPTIMAL


@pytest.mark.parametrize("solver_id", BACKENDS)
@pytest.mark.parametrize("name", ["x-y", "x+y", "2x", "arc(1-2)", "end", "a" * 300, "变量", "x y"])
def test_names_come_back_as_they_were_given(solver_id, name, capsys):
    m = Model(solver_id)
    if solver_id == "GUROBI" and len(name) > 255:
        with pytest.raises(ValueError, match="^addVar: name is 300 bytes long"):  # gurobipy's own limit, refused first
            m.addVar(0, 3, name=name)
        return
    x = m.addVar(0, 3, name=name)
    y = m.addVar(0, 3, name="y")
    m.addConstr(x >= 5, name)
    m.addConstr(y >= 1, "ok")
    lines = report(m, capsys)
    assert sorted(members(lines)) == [
        f"✅ 冲突成员: type=linear, name={name}, status=member",
        f"✅ 冲突成员: type=upper_bound, name=UB({name}), status=member",
    ]
    assert m.optimize() != quor.OPTIMAL


@pytest.mark.parametrize("solver_id", BACKENDS)
@pytest.mark.parametrize("kind", ["And", "Or"])
def test_logical_constraints_are_analysed_or_said_to_be_left_out(solver_id, kind, capsys):
    m = Model(solver_id)
    a, b, r = (m.addVar(0, 1, quor.BINARY, n) for n in "abr")
    getattr(m, f"addGenConstr{kind}")(r, [a, b], "g")
    m.addConstr(r >= 1, "need")
    m.addConstr(a + b <= 0, "off")
    lines = report(m, capsys)
    assert NO_CONFLICT not in lines
    if solver_id == "GUROBI":
        # gurobipy writes them where the LP reader does not look
        assert lines[-1] == f"❌ 无法分析冲突（CANNOT_ANALYSE）：模型中有 CPLEX 读不到的约束（{kind.upper()}: 1）"
    else:
        assert "✅ 冲突成员: type=linear, name=off, status=member" in members(lines)


def test_a_file_the_model_writes_itself_is_read_as_utf8(capsys):
    class Written:
        def write(self, path):
            with open(path, "w", encoding="utf-8") as f:
                f.write("Minimize\n obj: 变量\nSubject To\n 下限: 变量 >= 5\nBounds\n 变量 <= 3\nEnd\n")

    assert sorted(members(report(Written(), capsys))) == [
        "✅ 冲突成员: type=linear, name=下限, status=member",
        "✅ 冲突成员: type=upper_bound, name=UB(变量), status=member",
    ]


# every kind of variable CPLEX can be handed: (vtype, lb, ub)
KINDS = [(quor.CONTINUOUS, 2, 2), (quor.CONTINUOUS, -quor.INFINITY, quor.INFINITY), (quor.CONTINUOUS, -3, 5),
         (quor.INTEGER, 4, 4), (quor.INTEGER, -quor.INFINITY, quor.INFINITY), (quor.INTEGER, -2, 7),
         (quor.BINARY, 1, 1), (quor.BINARY, 0, 0), (quor.BINARY, 0, 1), (quor.BINARY, 1, None)]


def docplex_members(model):
    # docplex's own refiner; it hands pending bounds to CPLEX, so it runs after quor's
    from docplex.mp.conflict_refiner import ConflictRefiner, VarLbConstraintWrapper, VarUbConstraintWrapper

    names = set()
    for c in ConflictRefiner().refine_conflict(model, log_output=False).iter_conflicts():
        if isinstance(c.element, VarLbConstraintWrapper):
            names.add(f"LB({c.element.var.name})")
        elif isinstance(c.element, VarUbConstraintWrapper):
            names.add(f"UB({c.element.var.name})")
        else:
            names.add(c.name)
    return names


@pytest.mark.parametrize("conflict, expected", [
    ("row", {"LB(b)", "no"}),
    ("indicator", {"LB(b)", "UB(x)", "ind"}),
])
def test_cplex_hands_the_refiner_the_bounds_its_variables_hold(conflict, expected, capsys, monkeypatch):
    import cplex

    m = Model("CPLEX")
    kinds = [m.addVar(lb, quor.INFINITY if ub is None else ub, vtype, f"v{i}") for i, (vtype, lb, ub) in enumerate(KINDS)]
    kinds[2].lb = 1  # docplex's own setter, held back until a solve too
    b = m.addVar(1, 1, quor.BINARY, "b")
    x = m.addVar(0, 3, name="x")
    if conflict == "row":
        m.addConstr(b <= 0, "no")
    else:
        m.addIndicator(b, True, x >= 5, "ind")
    made = []
    init = cplex.Cplex.__init__

    def recording(self, *args):
        init(self, *args)
        made.append(self)

    monkeypatch.setattr(cplex.Cplex, "__init__", recording)
    lines = report(m, capsys)
    monkeypatch.undo()
    copy = made[-1].variables
    variables = kinds + [b, x]  # as docplex holds them
    assert copy.get_names() == [v.VarName for v in variables]
    assert copy.get_lower_bounds() == [float(v.lb) for v in variables]
    assert copy.get_upper_bounds() == [float(v.ub) for v in variables]
    assert copy.get_types() == [v.cplex_typecode for v in variables]
    found = {line.split("name=")[1].split(", status=")[0] for line in members(lines)}
    assert found == expected
    assert docplex_members(m._Model__model._CplexMpSolver__model) == expected
