"""What `import quor` binds."""
import importlib.metadata
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import quor
import quor.constants as C


@pytest.mark.parametrize(
    "alias, target",
    [
        ("succ", "success"),
        ("nameStr", "name_str"),
    ],
)
def test_function_aliases_are_the_functions(alias, target):
    assert getattr(quor, alias) is getattr(quor, target) is getattr(quor.func, target)


@pytest.mark.parametrize(
    "alias, member",
    [
        ("BINARY", C.Vtype.BINARY),
        ("CONTINUOUS", C.Vtype.CONTINUOUS),
        ("INTEGER", C.Vtype.INTEGER),
        ("MINIMIZE", C.ObjType.MINIMIZE),
        ("MAXIMIZE", C.ObjType.MAXIMIZE),
        ("LESS_EQUAL", C.CmpType.LESS_EQUAL),
        ("EQUAL", C.CmpType.EQUAL),
        ("GREATER_EQUAL", C.CmpType.GREATER_EQUAL),
        ("SOS1", C.SOSType.SOS1),
        ("SOS2", C.SOSType.SOS2),
        ("OPTIMAL", C.OptimizationStatus.OPTIMAL),
        ("FEASIBLE", C.OptimizationStatus.FEASIBLE),
    ],
)
def test_member_aliases_are_the_members(alias, member):
    assert getattr(quor, alias) is member


def test_constants_names_are_the_modules_objects():
    for name in C.__all__:
        assert getattr(quor, name) is getattr(C, name)
    assert not hasattr(quor, "Enum")


def test_package_values():
    assert quor.name == "quor"
    assert quor.__version__ == "0.10.2"
    assert quor.INFINITY == 10**12 and type(quor.INFINITY) is int
    assert quor.succ(quor.OPTIMAL) and quor.succ(quor.FEASIBLE)
    assert not hasattr(quor, "__all__")


def test_import_loads_no_solver_package_and_prints_nothing():
    code = textwrap.dedent(
        """
        import sys, warnings
        warnings.simplefilter('error')
        import quor
        banned = ['ortools', 'gurobipy', 'pyscipopt', 'docplex', 'cplex', 'geatpy', 'pygmo', 'sko']
        print([m for m in banned if m in sys.modules])
        """
    )
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "[]\n" and proc.stderr == ""


def test_facades_and_analysis_are_their_modules():
    assert quor.Model is quor.model.Model
    assert quor.CpModel is quor.cpmodel.CpModel
    assert quor.consConflictAnalysis is quor.analysis.consConflictAnalysis
    assert isinstance(quor.tupledict, type) and quor.TupleDict is not quor.tupledict
    assert isinstance(quor.tupledict(), quor.TupleDict)


def test_namespace_edges():
    code = textwrap.dedent(
        """
        import quor
        print(quor.__doc__)
        print([n for n in ('Enum', 'IModel', 'IVar', 'tuplelist', 'ICpSolutionCallback', 'LineExpr', 'SumExpr')
               if hasattr(quor, n)])
        print([n for n in ('constants', 'utilx', 'func', 'interface_', 'model', 'cpmodel', '_version', 'types',
                           'analysis') if type(getattr(quor, n, None)).__name__ != 'module'])
        print(quor.interface_.IModel.__name__)
        """
    )
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["None", "[]", "[]", "IModel"]


def test_names_are_bound_in_order_and_no_back_end_is_loaded():
    code = textwrap.dedent(
        """
        import sys
        import quor
        names = [n for n in vars(quor) if not n.startswith('_') and n not in
                 ('constants', 'utilx', 'func', 'interface_', 'model', 'types', 'cpmodel', 'analysis')]
        print(names)
        print(sorted(m for m in sys.modules if m.startswith('quor.')))
        """
    )
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    names, modules = proc.stdout.splitlines()
    expected = (list(C.__all__) + ["tupledict", "Model", "CpModel", "debugVar", "success", "name_str",
                                   "name_str_filter_empty", "TupleDict", "consConflictAnalysis", "INFINITY",
                                   "succ", "nameStr", "BINARY", "CONTINUOUS", "INTEGER", "MINIMIZE", "MAXIMIZE",
                                   "LESS_EQUAL", "EQUAL", "GREATER_EQUAL", "SOS1", "SOS2", "OPTIMAL", "FEASIBLE",
                                   "name"])
    assert eval(names) == expected
    loaded = set(eval(modules))
    for back_end in ("quor.commonsolver", "quor.gurobisolver", "quor.scipsolver", "quor.cplexmpsolver",
                     "quor.cpsolver", "quor.cplexcpsolver", "quor.variable", "quor.lineExpr", "quor.tuplelist"):
        assert back_end not in loaded
    assert {"quor.model", "quor.interface_"} <= loaded


def test_version_and_summary_are_pyprojects():
    tomllib = pytest.importorskip("tomllib")
    pyproject = Path(__file__).resolve().parents[1] / "pyproject.toml"
    project = tomllib.loads(pyproject.read_text(encoding="utf-8"))["project"]
    assert quor.__version__ == quor._version.__version__ == project["version"]
    assert quor._version.__description__ == project["description"]


def test_installed_metadata_is_the_modules():
    try:
        dist = importlib.metadata.distribution("quor")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("quor is imported from a build folder, not from an installed distribution")
    here = Path(quor.__file__).resolve()
    if not any(Path(dist.locate_file(f)).resolve() == here for f in dist.files or ()):
        pytest.skip("the imported quor is not the installed distribution")
    assert dist.version == quor.__version__
    assert dist.metadata["Summary"] == quor._version.__description__
