"""The type stubs in stubs/quor-stubs: written by tools/stubgen.py from the
module, so they must be what it writes now, name everything the module has,
and parse. (.ci/run also checks them with mypy.stubtest and pyright.)"""
import ast
import importlib.util
import inspect
import sys
from pathlib import Path

import pytest

import quor

ROOT = Path(__file__).resolve().parent.parent
STUBS = ROOT / "stubs"


def _load_stubgen():
    spec = importlib.util.spec_from_file_location("quor_stubgen", ROOT / "tools" / "stubgen.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


stubgen = _load_stubgen()


@pytest.fixture(scope="module")
def generated():
    try:
        return stubgen.generate()
    except ImportError as e:  # a solver package one of the modules imports
        pytest.skip(f"cannot import every module: {e}")


def _committed():
    return {p.relative_to(STUBS): p.read_text(encoding="utf-8") for p in (STUBS / "quor-stubs").rglob("*") if p.is_file()}


@pytest.mark.parametrize(
    "module",
    [
        "quor", "quor.constants", "quor.utilx", "quor.tupledict", "quor.tuplelist", "quor.variable",
        "quor.evo", "quor.vrp", "quor.flow", "quor.knapsack", "quor.evo.model", "quor.flow.maxflow",
        "quor.vrp.solver", "quor.knapsack.knapsack", "quor.model", "quor.cpmodel", "quor.interface_",
    ],
)
def test_public_modules_are_listed(module):
    assert module in stubgen.module_names()


@pytest.mark.parametrize("module", ["quor._version", "quor._selftest", "quor._selftest_pkg.child"])
def test_private_modules_are_left_out(module):
    assert module not in stubgen.module_names()


def test_committed_stubs_are_what_the_generator_writes(generated):
    committed = _committed()
    assert sorted(map(str, committed)) == sorted(map(str, generated))
    stale = [str(p) for p in generated if committed[p] != generated[p]]
    assert not stale, f"run `python tools/stubgen.py` with the built module importable: {stale} differ"


def _top_level_names(tree):
    names = set()
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names.add(node.target.id)
        elif isinstance(node, ast.Assign):
            names.update(t.id for t in node.targets if isinstance(t, ast.Name))
        elif isinstance(node, ast.ImportFrom):
            names.update(a.asname for a in node.names if a.asname)  # `as` re-exports
    return names


def _stub_file(name):
    module = sys.modules[name]
    return STUBS / stubgen.stub_path(name, hasattr(module, "__path__"))


@pytest.mark.parametrize("name", stubgen.module_names())
def test_stub_names_every_public_name_of_its_module(name):
    importlib.import_module(name)
    module = sys.modules[name]
    tree = ast.parse(_stub_file(name).read_text(encoding="utf-8"))
    declared = _top_level_names(tree)
    stub = stubgen.Stub(module, set(stubgen.module_names()))
    own = {n for n, obj in vars(module).items() if not n.startswith("_") and stub.belongs(obj)}
    exported = set(getattr(module, "__all__", ()))
    missing = sorted((own | exported) - declared)
    assert not missing, f"{name}: {missing}"


@pytest.mark.parametrize("name", ["quor", "quor.evo", "quor.flow", "quor.vrp", "quor.knapsack"])
def test_package_stub_names_what_the_package_binds(name):
    module = sys.modules[importlib.import_module(name).__name__]
    declared = _top_level_names(ast.parse(_stub_file(name).read_text(encoding="utf-8")))
    bound = {n for n, obj in vars(module).items()
             if not n.startswith("_") and not isinstance(obj, type(sys))
             and str(getattr(obj, "__module__", "quor")).startswith("quor")}
    assert bound <= declared, sorted(bound - declared)


def _methods(tree, cls):
    node = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == cls)
    return {n.name for n in node.body if isinstance(n, ast.FunctionDef)}


@pytest.mark.parametrize(
    "name, cls, methods",
    [
        ("quor.model", "Model", {"addVar", "addVars", "addConstr", "setObjective", "optimize"}),
        ("quor.cpmodel", "CpModel", {"addVar", "addConstr", "optimize", "newIntervalVar"}),
        ("quor.tupledict", "tupledict", {"select", "sum", "prod"}),
        ("quor.flow.maxflow", "SimpleMaxFlow", {"add_arcs_with_capacity", "optimize", "optimal_flow"}),
        ("quor.evo.problem", "Problem", {"evaluate"}),
    ],
)
def test_classes_carry_their_methods_with_signatures(name, cls, methods):
    tree = ast.parse(_stub_file(name).read_text(encoding="utf-8"))
    assert methods <= _methods(tree, cls)
    runtime = getattr(sys.modules[name], cls)
    node = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == cls)
    for fn in (n for n in node.body if isinstance(n, ast.FunctionDef) and n.name in methods):
        params = [p for p in inspect.signature(getattr(runtime, fn.name)).parameters]
        stub_params = [a.arg for a in fn.args.posonlyargs + fn.args.args + fn.args.kwonlyargs]
        stub_params += [a.arg for a in (fn.args.vararg, fn.args.kwarg) if a]
        assert sorted(stub_params) == sorted(params), fn.name


def test_installed_stubs_are_the_committed_ones():
    installed = Path(quor.__file__).resolve().parent / "quor-stubs"
    if not installed.is_dir():
        pytest.skip("quor is not installed from a wheel here (no quor-stubs beside the module)")
    found = {p.relative_to(installed.parent): p.read_text(encoding="utf-8") for p in installed.rglob("*")
             if p.is_file() and "__pycache__" not in p.parts}
    assert found == _committed()
