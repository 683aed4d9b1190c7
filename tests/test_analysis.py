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

    def interrupted(self, *args):
        raise KeyboardInterrupt

    m = Model("CPLEX")
    m.addVar(0, 1, name="x")
    monkeypatch.setattr(cplex.Cplex, "read", interrupted)
    with pytest.raises(KeyboardInterrupt):
        quor.consConflictAnalysis(m)
