"""quor.callback: ICpSolutionCallback on CP-SAT, through CpModel."""
import inspect
import subprocess
import sys
import textwrap

import pytest
from ortools.sat.python import cp_model

import quor.callback
from quor import CpModel
from quor.callback import ICpSolutionCallback
from quor.constants import ObjType, OptimizationStatus, Vtype


class Recording(ICpSolutionCallback):
    def __init__(self, var):
        super().__init__()
        self.var = var
        self.seen = []

    def on_solution_callback(self):
        self.seen.append((self.value(self.var), self.objective_value, self.best_objective_bound,
                          self.wall_time, self.user_time))


def test_class():
    assert ICpSolutionCallback.__bases__ == (cp_model.CpSolverSolutionCallback,)
    assert type(ICpSolutionCallback) is type(cp_model.CpSolverSolutionCallback)
    assert ICpSolutionCallback.__doc__ is None and ICpSolutionCallback.__module__ == "quor.callback"
    members = [n for n in vars(ICpSolutionCallback) if n == "__init__" or not n.startswith("_")]
    assert members == ["__init__", "on_solution_callback", "stop_search", "value", "objective_value",
                       "best_objective_bound", "wall_time", "user_time"]
    assert ICpSolutionCallback.on_solution_callback.__isabstractmethod__ is True
    assert [n for n in vars(quor.callback) if not n.startswith("__")] == [
        "abstractmethod", "cp_model", "CpSolverSolutionCallback", "ICpSolutionCallback"]


@pytest.mark.parametrize("name, signature, annotations", [
    ("__init__", "(self) -> None", {"return": None}),
    ("on_solution_callback", "(self) -> None", {"return": None}),
    ("stop_search", "(self) -> None", {"return": None}),
    ("value", "(self, expression) -> int", {"return": int}),
])
def test_method_signatures(name, signature, annotations):
    f = getattr(ICpSolutionCallback, name)
    assert str(inspect.signature(f)) == signature and f.__annotations__ == annotations


@pytest.mark.parametrize("name, doc", [
    ("stop_search", "终止搜索"),
    ("value", "获取表达式的值"),
    ("objective_value", "获取目标函数的值"),
    ("best_objective_bound", "获取最佳下界（上界）值，当目标函数最小化或最大化时获得"),
    ("wall_time", "返回创建求解器时到现在的总时间（以秒为单位）"),
    ("user_time", "返回创建求解器时到现在的用户时间（以秒为单位）"),
])
def test_docstrings(name, doc):
    member = vars(ICpSolutionCallback)[name]
    text = member.__doc__
    assert text.strip() == doc
    if name in ("best_objective_bound", "wall_time", "user_time"):
        assert text.startswith("\n") and text.endswith("\n" + " " * 8)
    else:
        assert text == doc
    if isinstance(member, property):
        assert member.fset is None and member.fget.__annotations__ == {"return": float}


def test_base_is_instantiable_and_properties_are_read_only():
    cb = ICpSolutionCallback()
    assert cb.on_solution_callback() is None
    with pytest.raises(AttributeError):
        cb.objective_value = 1.0


def test_callback_sees_scaled_integers_while_x_divides():
    m = CpModel("CP", "", True)
    x = m.addVar(0, 0.5, scale_factor=10)
    m.setObjective(x)
    m.setNumThreads(1)
    cb = Recording(x)
    assert m.setCpSolutionCallback(cb) is None
    assert m.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL
    value, objective, bound, wall, user = cb.seen[-1]
    assert (value, objective, bound) == (5, 5.0, 5.0) and type(value) is int
    assert 0 <= wall < 60 and 0 <= user < 60 and type(wall) is float
    assert x.X == 0.5


def test_every_solution_is_reported():
    m = CpModel()
    xs = [m.addVar(0, 2) for _ in range(3)]
    m.addConstr(m.Sum(xs) <= 3)
    m._model._CpModelSolver__solver.parameters.enumerate_all_solutions = True
    m.setNumThreads(1)
    cb = Recording(xs[0])
    m.setCpSolutionCallback(cb)
    m.optimize()
    assert len(cb.seen) == 17  # assignments of three values in 0..2 summing to at most 3


def test_callback_is_dropped_by_clear_and_by_none():
    m = CpModel()
    x = m.addVar(0, 3)
    cb = Recording(x)
    m.setCpSolutionCallback(cb)
    m.optimize()
    n = len(cb.seen)
    assert n >= 1
    m.setCpSolutionCallback(None)
    m.optimize()
    m.setCpSolutionCallback(cb)
    m.clear()
    m.optimize()
    assert len(cb.seen) == n


class StopAtFirst(ICpSolutionCallback):
    def __init__(self):
        ICpSolutionCallback.__init__(self)
        self.calls = 0

    def on_solution_callback(self):
        self.calls += 1
        self.stop_search()


def test_stop_search_at_the_first_solution():
    m = CpModel()
    xs = [m.addVar(0, 1, Vtype.BINARY) for _ in range(30)]
    m.addConstr(m.Sum([((7 * i) % 11 + 1) * x for i, x in enumerate(xs)]) <= 50)
    m.setObjective(m.Sum([((5 * i) % 13 + 1) * x for i, x in enumerate(xs)]))
    m.setNumThreads(1)
    m.setHint([(x, 0) for x in xs])
    parameters = m._model._CpModelSolver__solver.parameters
    parameters.cp_model_presolve = False  # so that the first solution is not the optimum
    parameters.linearization_level = 0
    cb = StopAtFirst()
    m.setCpSolutionCallback(cb)
    assert m.optimize(ObjType.MAXIMIZE) == OptimizationStatus.FEASIBLE
    assert cb.calls == 1


def test_value_of_none_is_refused_inside_a_search():
    # CP-SAT reads None as a null expression and kills the interpreter: it never gets one
    code = """
        from quor import CpModel
        from quor.callback import ICpSolutionCallback

        class Reads(ICpSolutionCallback):
            def on_solution_callback(self):
                try:
                    self.value(None)
                except TypeError:
                    print("TypeError")

        m = CpModel()
        m.addVar(0, 3)
        m.setNumThreads(1)
        m.setCpSolutionCallback(Reads())
        m.optimize()
    """
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines()[-1] == "TypeError"


# Calls made from inside a solution callback: what changes the model is
# refused, reading is not. (call, what it gives)
INSIDE_A_SOLVE = {
    "m.optimize()": "RuntimeError",
    "m.addVar(0, 1, Vtype.INTEGER, 'z')": "RuntimeError",
    "m.addVars(2)": "RuntimeError",
    "m.addConstr(x <= 3)": "RuntimeError",
    "m.addCpGenConstrAllDifferent([x, y])": "RuntimeError",
    "m.addGenConstrMax(x, CmpType.EQUAL, [1, 2])": "RuntimeError",
    "m.setObjective(y)": "RuntimeError",
    "m.setHint([(x, 1)])": "RuntimeError",
    "m.newIntervalVar(0, 2)": "RuntimeError",
    "m.clear()": "RuntimeError",
    "m.setCpSolutionCallback(None)": "RuntimeError",
    "m._model.optimize()": "RuntimeError",
    "self.value(x)": "10",
    "m.numVars()": "2",
    "m.numConstraints()": "0",
    "m.valueExpression(3)": "3",
}


def test_the_model_is_left_alone_while_it_solves():
    # CP-SAT aborts the interpreter when its model changes under a solve
    code = f"""
        from quor import CpModel, CmpType, ObjType, Vtype
        from quor.callback import ICpSolutionCallback

        calls = {list(INSIDE_A_SOLVE)!r}
        seen = {{}}

        class Reenters(ICpSolutionCallback):
            def on_solution_callback(self):
                for call in calls:
                    try:
                        seen[call] = str(eval(call))
                    except Exception as e:
                        seen[call] = type(e).__name__ + ": " + str(e)

        m = CpModel()
        x = m.addVar(0, 10, Vtype.INTEGER, "x")
        y = m.addVar(0, 10, Vtype.INTEGER, "y")
        m.setObjective(x)
        m.setNumThreads(1)
        cb = Reenters()
        m.setCpSolutionCallback(cb)
        print(m.optimize(ObjType.MAXIMIZE).name, m.ObjVal, m.numVars(), m.numConstraints())
        for call, got in seen.items():
            print(call, "->", got)
        # after the solve everything works again
        m.addConstr(x <= 3)
        print(m.optimize(ObjType.MAXIMIZE).name, m.ObjVal)
    """
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == "OPTIMAL 10.0 2 0" and lines[-1] == "OPTIMAL 3.0"
    seen = dict(line.split(" -> ", 1) for line in lines[1:-1])
    for call, expected in INSIDE_A_SOLVE.items():
        if expected == "RuntimeError":
            assert seen[call].startswith("RuntimeError: ") and "refused while this model's solve runs" in seen[call]
        else:
            assert seen[call] == expected
