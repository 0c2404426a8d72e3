"""The index answers the same whatever floating-point mode the process is in.

Each case runs in a fresh interpreter that first builds its data in the
default mode and then changes the thread's mode the way real programs do:
loading a shared object built with -ffast-math (its start-up code sets
flush-to-zero and denormals-are-zero), setting FTZ or DAZ alone, or choosing a
directed rounding mode with libm's fesetround. Under each one two small
reproducers (subnormal squares, a float sum that overflows) rank the truly
nearer row first, the default path and
force_scalar agree on every answer, builds and answers equal those of the
default mode, and the caller's mode is the same after the calls as before.
"""

import json
import shutil
import subprocess
import sys

import pytest

# glibc's x86-64 fenv_t: the x87 environment (28 bytes), then MXCSR.
CHILD = r"""
import ctypes, ctypes.util, json, sys
import numpy as np
import _lumetra

mode, shared_object = sys.argv[1], sys.argv[2]
libm = ctypes.CDLL(ctypes.util.find_library("m"))

class Fenv(ctypes.Structure):
    _fields_ = [("x87", ctypes.c_uint16 * 14), ("mxcsr", ctypes.c_uint32)]

def state():
    env = Fenv()
    assert libm.fegetenv(ctypes.byref(env)) == 0
    # Control bits only: the status flags change with any arithmetic.
    return {"mxcsr": env.mxcsr & ~0x3F, "x87": env.x87[0], "round": libm.fegetround()}

def set_mxcsr(bits):
    env = Fenv()
    libm.fegetenv(ctypes.byref(env))
    env.mxcsr |= bits
    assert libm.fesetenv(ctypes.byref(env)) == 0

# Data first, in the default mode.
rng = np.random.default_rng(11)
families = {
    "subnormal": (rng.uniform(-1, 1, (240, 12)) * 1e-39).astype(np.float32),
    "huge": (rng.uniform(-1, 1, (240, 9)) * 1e19).astype(np.float32),
}
queries = {name: np.concatenate([data[::17], (rng.uniform(-1, 1, (10, data.shape[1]))
                                              * (1e-39 if name == "subnormal" else 1e19)).astype(np.float32)])
           for name, data in families.items()}
# L2 at d = 8 against a zero query: row 1 is nearer (exact 9 * 2^-128 against
# 15.125 * 2^-128), but row 0's float squares are subnormal.
repro = np.zeros((2, 8), dtype=np.float32)
repro[0, :] = 1.375 * 2.0**-64
repro[1, 0] = 1.5 * 2.0**-63
# L2 at d = 9 against a zero query: row 1 is nearer (exact 4.03e38 against
# 4.5e38). Row 0's two squares meet in one float lane and overflow; rounding
# down or toward zero stops that sum at FLT_MAX instead of infinity, which
# ranks it first. Row 1's squares stay in separate lanes.
overflow = np.zeros((2, 9), dtype=np.float32)
overflow[0, 0] = overflow[0, 8] = 1.5e19
overflow[1, 0] = overflow[1, 1] = 1.42e19

if mode == "fast-math":
    ctypes.CDLL(shared_object)
elif mode == "ftz":
    set_mxcsr(0x8000)
elif mode == "daz":
    set_mxcsr(0x0040)
elif mode != "default":
    assert libm.fesetround({"downward": 0x400, "upward": 0x800, "towardzero": 0xC00}[mode]) == 0
before = state()

out = {"repro": [], "answers": {}}
for rows in (repro, overflow):
    for scalar in (False, True):
        index = _lumetra.HnswCPU(distance_type=_lumetra.DistanceType.L2, force_scalar=scalar)
        index.create(rows)
        out["repro"].append(index.search(np.zeros(rows.shape[1], dtype=np.float32), 2))
for name, data in families.items():
    for metric in _lumetra.DistanceType:
        for scalar in (False, True):
            index = _lumetra.HnswCPU(M=6, ef_construction=40, distance_type=metric, force_scalar=scalar)
            index.create(data)
            for row in data[:5]:
                index.add(row)
            key = f"{name} {metric.name} {'scalar' if scalar else 'default'}"
            out["answers"][key] = [index.search(q, 10, 30) for q in queries[name]]
out["before"], out["after"] = before, state()
print(json.dumps(out))
"""

MODES = ["fast-math", "ftz", "daz", "downward", "upward", "towardzero"]


@pytest.fixture(scope="module")
def fast_math_object(tmp_path_factory):
    """A one-function shared object built with -ffast-math, or None without a compiler."""
    compiler = shutil.which("gcc") or shutil.which("cc")
    if compiler is None:
        return None
    work = tmp_path_factory.mktemp("fastmath")
    (work / "marker.c").write_text("int lumetra_test_marker(void) { return 1; }\n")
    built = subprocess.run([compiler, "-O2", "-shared", "-fPIC", "-ffast-math", "-o", str(work / "libmarker.so"),
                            str(work / "marker.c")], capture_output=True, text=True)
    return str(work / "libmarker.so") if built.returncode == 0 else None


def run_child(mode, shared_object):
    run = subprocess.run([sys.executable, "-c", CHILD, mode, shared_object or ""], capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


@pytest.fixture(scope="module")
def default_run():
    return run_child("default", None)


@pytest.mark.parametrize("mode", MODES)
def test_answers_do_not_depend_on_the_callers_mode(mode, fast_math_object, default_run):
    if mode == "fast-math" and fast_math_object is None:
        pytest.skip("no C compiler to build a -ffast-math shared object")
    got = run_child(mode, fast_math_object)
    before = got["before"]
    # The mode really was in effect while the index ran.
    expected_bits = {"fast-math": 0x8040, "ftz": 0x8000, "daz": 0x0040}.get(mode, 0)
    if mode == "fast-math" and before["mxcsr"] & 0x8040 != 0x8040:
        pytest.skip("this compiler no longer links fast-math start-up code into shared objects")
    assert before["mxcsr"] & 0x8040 == expected_bits
    assert (before["round"] != 0) == (mode in ("downward", "upward", "towardzero"))
    assert got["after"] == before
    assert got["repro"] == [[1, 0]] * 4
    answers = got["answers"]
    for key, value in answers.items():
        if key.endswith(" default"):
            assert value == answers[key.replace(" default", " scalar")], key
    assert answers == default_run["answers"]


def test_default_mode_answers_the_reproducer(default_run):
    assert default_run["repro"] == [[1, 0]] * 4
    assert default_run["after"] == default_run["before"]
