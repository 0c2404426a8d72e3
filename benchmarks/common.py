"""What every benchmark runner shares: the checkout's paths, the list parsers of the
command lines, the machine's CPU name, and the resident-memory probes of /proc.

Nothing here imports NumPy or a library under test, so `compare.py --setup` and
`--help` run on a bare interpreter.
"""

from __future__ import annotations

from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
RESULTS = HERE / "results"


def int_list(text):
    return [int(v) for v in text.replace(",", " ").split()]


def name_list(text):
    return [v.strip() for v in text.split(",") if v.strip()]


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown CPU"


def median_time(fn, runs=3):
    """Median wall time in seconds of `runs` calls of fn, after one untimed warm-up call."""
    import statistics
    import time

    fn()
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def relative(path):
    return path.relative_to(ROOT) if path.is_relative_to(ROOT) else path


# ---- resident memory ------------------------------------------------------------

def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} not in /proc/self/status")


def release_free_heap():
    """Hands free malloc memory back to the system (glibc), so a build cannot hide
    part of its growth by reusing pages that earlier work freed."""
    try:
        import ctypes
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


def reset_peak_rss():
    """Sets VmHWM back to the current VmRSS (Linux >= 4.0); False when not allowed."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False
