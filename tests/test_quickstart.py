"""The quick start solves its model."""
import pathlib
import subprocess
import sys

QUICKSTART = pathlib.Path(__file__).resolve().parent.parent / "examples" / "quickstart.py"


def test_quickstart_prints_an_optimal_plan():
    proc = subprocess.run([sys.executable, str(QUICKSTART)], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[:2] == ["status: OPTIMAL", "objective: 4880.0"]
    assert "profit : 4880.0" in lines and "  make shelf in week 2: 60" in lines
