"""The worker threads behind the batch calls, as a program sees them.

They start once and serve every later call (the process keeps the same
threads), a forked child that searches starts its own, and a program that
exits while a daemon thread is inside a batch call exits cleanly instead of
aborting.
"""

import os
import subprocess
import sys

import numpy as np
import pytest

from conftest import HnswCPU, child_script


def _threads():
    return set(os.listdir("/proc/self/task"))


def test_batch_calls_reuse_the_same_threads(blobs):
    data, queries = blobs
    index = HnswCPU(8, 40, 3)
    index.create(data[:1500], num_threads=4)
    index.search_batch(queries, 5, num_threads=4)
    before = _threads()
    first = index.search_batch(queries, 5, num_threads=4)
    index.add_batch(data[1500:2000], num_threads=4)
    index.create(data[:1500], num_threads=3)
    second = index.search_batch(queries, 5, num_threads=4)
    assert _threads() == before, "a batch call started or ended threads"
    assert np.array_equal(first[0], second[0])


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded")
def test_a_forked_child_searches_on_threads_of_its_own(blobs):
    data, queries = blobs
    index = HnswCPU(8, 40, 3)
    index.create(data[:1500], num_threads=4)
    want = index.search_batch(queries, 5, num_threads=4)
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: the parent's pool threads do not exist here
        code = 1
        try:
            os.close(read)
            got = index.search_batch(queries, 5, num_threads=4)
            index.add_batch(data[1500:1600], num_threads=3)
            ok = np.array_equal(got[0], want[0]) and np.array_equal(got[1], want[1]) and len(index) == 1600
            os.write(write, b"ok" if ok else b"differs")
            code = 0
        finally:
            os._exit(code)
    os.close(write)
    with os.fdopen(read, "rb") as pipe:
        answer = pipe.read()
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert answer == b"ok"
    # The parent's own pool still serves it.
    assert np.array_equal(index.search_batch(queries, 5, num_threads=4)[0], want[0])


EXIT_CHILD = """
import sys, threading, time
sys.path.insert(0, {module_dir!r})
import numpy as np
import _lumetra
rng = np.random.default_rng(0)
data = rng.standard_normal((6000, 24)).astype(np.float32)
index = _lumetra.HnswCPU(8, 40)
index.create(data[:1000], num_threads=4)
inside = threading.Event()

def batch_calls():
    while True:
        inside.set()
        if {call!r} == "search_batch":
            index.search_batch(data, 10, num_threads=4)
        elif {call!r} == "add_batch":
            index.add_batch(data[:3000], num_threads=4)
        elif {call!r} == "create":
            _lumetra.HnswCPU(8, 40).create(data, num_threads=4)
        else:  # an add queued behind the batch searches of the other thread
            index.add(data[0])

threading.Thread(target=batch_calls, daemon=True).start()
if {call!r} == "add":
    threading.Thread(target=lambda: [index.search_batch(data, 10, num_threads=2) for _ in iter(int, 1)],
                     daemon=True).start()
inside.wait()
time.sleep(0.3)
print("exiting", flush=True)
"""


@pytest.mark.parametrize("call", ["search_batch", "add_batch", "create", "add"])
def test_exit_while_a_daemon_thread_is_inside_a_call_is_clean(call):
    child = subprocess.run([sys.executable, "-c", child_script(EXIT_CHILD, call=call)],
                           capture_output=True, text=True, timeout=120)
    assert child.stdout.strip() == "exiting"
    assert child.returncode == 0, child.stderr
    assert "terminate" not in child.stderr
