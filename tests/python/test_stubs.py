"""The type stub of `_lumetra`. The build generates it from the module itself
and installs it as the stub-only package `_lumetra-stubs`; python/_lumetra.pyi
is the reviewed copy. Both must match what the module says about itself, and a
type checker reading the stub must accept the calls the module accepts and
flag the ones it refuses."""

import os
import pathlib
import re
import shutil
import site
import subprocess
import sys

import pytest

import _lumetra

PYTHON_DIR = pathlib.Path(__file__).resolve().parents[2] / "python"
REFERENCE = PYTHON_DIR / "_lumetra.pyi"
PATTERNS = PYTHON_DIR / "stub_patterns.txt"
REGENERATE = ("regenerate it with: python -m nanobind.stubgen -q -P -m _lumetra "
              "-p python/stub_patterns.txt -o python/_lumetra.pyi")


def generated_stub(tmp_path):
    """The stub nanobind's generator writes for the module this process imported."""
    out = tmp_path / "_lumetra.pyi"
    module_dir = str(pathlib.Path(_lumetra.__file__).parent)
    subprocess.run(
        [sys.executable, "-m", "nanobind.stubgen", "-q", "-P", "-i", module_dir, "-m", "_lumetra",
         "-p", str(PATTERNS), "-o", str(out)],
        check=True, cwd=tmp_path, timeout=120)
    return out.read_text()


def test_reference_stub_matches_the_module(tmp_path):
    assert generated_stub(tmp_path) == REFERENCE.read_text(), f"python/_lumetra.pyi is out of date; {REGENERATE}"


def test_installed_stub_is_the_reference():
    module_dir = pathlib.Path(_lumetra.__file__).resolve().parent
    installed_dirs = {pathlib.Path(p).resolve() for p in site.getsitepackages() + [site.getusersitepackages()]}
    if module_dir not in installed_dirs:
        pytest.skip(f"_lumetra is not imported from an installed wheel ({module_dir})")
    # A single-file module cannot carry a py.typed marker; type checkers find
    # its stub in the stub-only package of the same name.
    installed = module_dir / "_lumetra-stubs" / "__init__.pyi"
    assert installed.is_file(), "the wheel did not install _lumetra-stubs/__init__.pyi"
    assert installed.read_text() == REFERENCE.read_text(), f"the installed stub differs; {REGENERATE}"


# Each call below is run against the module and checked by mypy against the
# reference stub, one statement per line so that mypy's line numbers say which.
PRELUDE = """\
import array
import numpy as np
import _lumetra
data = np.random.default_rng(0).standard_normal((20, 8), dtype=np.float32)
index = _lumetra.HnswCPU()
"""
# The module converts these into float32 C-order arrays.
ACCEPTED = [
    "index.create(data)",
    "index.create(data.astype(np.float64))",
    "index.create(np.asfortranarray(data))",
    "index.create(data, num_threads=2)",
    "index.create(data=data.astype(np.float64), num_threads=None)",
    "index.add_batch(data)",
    "index.add_batch(np.asfortranarray(data), num_threads=0)",
    "index.add(data[0] + 0.01)",
    "index.add(data[0, ::-1])",
    "index.add(np.arange(8))",
    "index.add(np.ones(8, dtype=np.uint8))",
    "index.add(np.ones(8, dtype=np.bool_))",
    "index.add(np.ones(8, dtype=np.float16))",
    "index.add(array.array('f', range(8)))",
    "index.add(memoryview(array.array('f', range(8))))",
    "ids: list[int] = index.search(np.zeros(8, dtype=np.int64), 3)",
    "ids = index.search(query=data[1], k=3, ef_search=10)",
    "found, dist = index.search_batch(data.astype(np.float64), 3, num_threads=2)",
    "batch: tuple[np.ndarray, np.ndarray] = index.search_batch(queries=data, k=3, ef_search=10)",
    "rule: str = _lumetra.HnswCPU(8, 40, insertion='repair').insertion()",
]
# The module refuses these with TypeError before the index is touched.
REFUSED = [
    "index.add([1.0] * 8)",
    "index.add('12345678')",
    "index.create([[1.0] * 8])",
    "index.create(data, num_threads='2')",
    "index.add_batch([[1.0] * 8])",
    "index.search([0.0] * 8, 3)",
    "index.search(None, 3)",
    "index.add(b'0123456789abcdef0123456789abcdef')",
    "index.search(data[0], '3')",
    "index.search_batch([[0.0] * 8], 3)",
    "index.search_batch(data, 3, num_threads=None)",
    "_lumetra.HnswCPU(insertion=None)",
]


def call_line(call):
    return PRELUDE.count("\n") + (ACCEPTED + REFUSED).index(call) + 1


@pytest.fixture(scope="module")
def mypy_flagged(tmp_path_factory):
    """The line numbers mypy reports an error on, checking every call above."""
    work = tmp_path_factory.mktemp("mypy")
    stubs = work / "stubs"
    stubs.mkdir()
    shutil.copy(REFERENCE, stubs / "_lumetra.pyi")
    (work / "calls.py").write_text(PRELUDE + "".join(c + "\n" for c in ACCEPTED + REFUSED))
    # mypy does not load the module, so an instrumented run's preloads stay out.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONPATH")}
    env["MYPYPATH"] = str(stubs)
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--cache-dir", str(work / "cache"), "--no-error-summary",
         "--hide-error-context", "calls.py"],
        cwd=work, env=env, capture_output=True, text=True, timeout=300)
    lines = run.stdout.splitlines()
    flagged = {int(m.group(1)) for m in map(re.compile(r"^calls\.py:(\d+): error:").match, lines) if m}
    # Anything else mypy says (a broken stub, a missing module) is a failure of its own.
    assert len(flagged) == len(lines) and run.returncode in (0, 1), run.stdout + run.stderr
    return flagged


def run_call(call):
    scope = {}
    exec(PRELUDE, scope)
    exec(call, scope)


@pytest.mark.parametrize("call", ACCEPTED)
def test_stub_accepts_what_the_module_accepts(call, mypy_flagged):
    run_call(call)
    assert call_line(call) not in mypy_flagged, f"mypy refuses {call!r}"


@pytest.mark.parametrize("call", REFUSED)
def test_stub_flags_what_the_module_refuses(call, mypy_flagged):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        run_call(call)
    assert call_line(call) in mypy_flagged, f"mypy accepts {call!r}"
