"""Every example runs and prints its known answer; the README's snippets are
the examples' own code."""
import collections
import importlib.metadata
import importlib.util
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"


def missing(*modules):
    """The first module of `modules` that this interpreter cannot use, or None."""
    for name in modules:
        if importlib.util.find_spec(name) is None:
            return name
        # pygmo's builds before 2.20 are made for numpy 1.x and give wrong results under numpy 2
        if name == "pygmo" and int(importlib.metadata.version("numpy").split(".")[0]) >= 2:
            if tuple(int(p) for p in importlib.metadata.version("pygmo").split(".")[:2]) < (2, 20):
                return "pygmo for numpy 2"
    return None


def run(example):
    proc = subprocess.run([sys.executable, str(EXAMPLES / example)], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.splitlines()


def check_jobshop(lines):
    # ft06's published optimum
    assert lines[:2] == ["status: OPTIMAL", "makespan: 55"]
    ends = [int(re.fullmatch(r"  job \d ends at (\d+)", line).group(1)) for line in lines[2:]]
    assert len(ends) == 6 and max(ends) == 55


def check_vrptw(lines):
    # the optimum of every split of the customers over the two vans and every order
    assert lines[0] == "total distance: 304"
    routes = sorted(re.fullmatch(r"  van\d: (.*)  load \d+", line).group(1) for line in lines[1:])
    assert routes == ["0 -> 1 -> 2 -> 3 -> 0", "0 -> 4 -> 5 -> 6 -> 7 -> 0"]


def check_evo(lines):
    # Rastrigin's global minimum is 0 at the origin; pygmo's log stays silent
    assert [line.split(":")[0] for line in lines] == ["PYGMO", "SKO"]
    for line in lines:
        found = re.fullmatch(r"\w+: f = (\S+) at x = \((.*)\) after 12000 evaluations", line)
        assert float(found.group(1)) < 1e-6
        assert all(abs(float(v)) < 1e-3 for v in found.group(2).split(", "))


def check_flow(lines):
    # answers of an independent max-flow and linear program on the same network
    assert lines[:3] == ["maximum flow: 16 (OPTIMAL)", "  minimum cut, source side: [0, 1, 2, 3, 4]",
                         "minimum cost of 15 units: 154"]
    net = collections.Counter()
    for line in lines[3:]:
        tail, head, flow = map(int, re.fullmatch(r"  (\d) -> (\d): (\d+)", line).groups())
        net[tail] += flow
        net[head] -= flow
    assert {n: f for n, f in net.items() if f} == {0: 15, 5: -15}


def check_knapsack(lines):
    # the best of all 4096 subsets
    assert lines == ["OPTIMAL: fees 1750, parcels [0, 4, 5, 11]", "  weight 4900 g, volume 7700 cm^3"]


CASES = [
    ("jobshop.py", ["ortools"], check_jobshop),
    ("vrptw.py", ["ortools"], check_vrptw),
    ("evo_rastrigin.py", ["pygmo", "sko"], check_evo),
    ("flow.py", ["ortools"], check_flow),
    ("knapsack.py", ["ortools"], check_knapsack),
]


@pytest.mark.parametrize("example, modules, check", CASES)
def test_example_prints_its_known_answer(example, modules, check):
    lacking = missing(*modules)
    if lacking:
        pytest.skip(f"{example} needs {lacking}")
    check(run(example))


def readme_snippets():
    """(example file, code) of each README code block announced by a link to an example."""
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    return re.findall(r"\[(examples/\w+\.py)\]\(examples/\w+\.py\)[^\n]*\n+```python\n(.*?)```", text, re.S)


def test_every_example_is_run_and_shown_in_the_readme():
    files = {p.name for p in EXAMPLES.glob("*.py")}
    assert {example for example, _, _ in CASES} == files - {"quickstart.py"}  # test_quickstart.py runs that one
    assert {pathlib.Path(name).name for name, _ in readme_snippets()} == files


@pytest.mark.parametrize("name, code", readme_snippets())
def test_readme_snippet_is_the_example_code(name, code):
    # the snippet is a run of whole lines of the example, as they stand there
    lines = (ROOT / name).read_text(encoding="utf-8").splitlines()
    snippet = code.rstrip("\n").splitlines()
    assert len(snippet) >= 5
    starts = [i for i in range(len(lines) - len(snippet) + 1) if lines[i:i + len(snippet)] == snippet]
    assert starts, f"the README's snippet of {name} differs from the file"
    compile(code, f"README snippet of {name}", "exec")  # whole statements, not cut off mid-block
