"""An index loaded mapped from its file (HnswCPU.load(path, mmap=True)): it
answers as the copying load does, bit for bit, for files of versions 1 and 2;
it refuses every change with its message and stays as it was; its copies and
pickles own their data; a save that replaces its file leaves it working; and
two processes that map one file share its pages instead of each holding a copy."""

import copy
import errno
import json
import os
import pickle
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from _lumetra import _messages
from conftest import DistanceType, HnswCPU, child_script, make_blobs

MAPPED = _messages["mapped_read_only"]


def build(metric, state, storage="float32"):
    rows = make_blobs(900, 24, 12, seed=5)
    index = HnswCPU(M=8, ef_construction=60, seed=3, distance_type=metric, insertion="repair", storage=storage)
    index.create(rows[:600], num_threads=2)
    index.add_batch(rows[600:], num_threads=2)
    if state != "plain":
        index.remove(np.arange(0, 900, 7))
    if state == "compacted":
        index.compact(num_threads=2)
    return index


def everything(index):
    """Every answer of every search path, the stored rows and ids, as comparable values."""
    queries = make_blobs(40, 24, 12, seed=6)
    single = [index.search(q, 10, ef_search=40) for q in queries[:10]]
    batch = index.search_batch(queries, 10, ef_search=40, num_threads=2)
    filtered = index.search_batch(queries, 10, ef_search=40, filter=np.arange(0, 900, 3))
    exact = index.search_batch(queries, 10, exact=True)
    present = index.ids()
    return (single, [(ids.tolist(), values.tobytes()) for ids, values in (batch, filtered, exact)],
            present.tolist(), index.get(present).tobytes(), len(index), index.dimension())


@pytest.mark.parametrize("state, version", [("plain", 1), ("removed", 2), ("compacted", 2)])
@pytest.mark.parametrize("metric", list(DistanceType))
@pytest.mark.parametrize("storage", ["float32", "float16", "bfloat16"])
def test_a_mapped_index_answers_as_the_copied_one(tmp_path, metric, state, version, storage):
    index = build(metric, state, storage)
    path = tmp_path / "index.lmt"
    index.save(path)
    saved = path.read_bytes()
    # 16-bit rows always go into the aligned layout, which records their type.
    assert struct.unpack_from("<I", saved, 8)[0] == (version if storage == "float32" else 3)
    if storage != "float32":
        assert struct.unpack_from("<I", saved, 2564)[0] == {"float16": 1, "bfloat16": 2}[storage]
    copied = HnswCPU.load(path)
    mapped = HnswCPU.load(path, mmap=True)
    assert mapped.mapped and not copied.mapped and not index.mapped
    want = everything(index)
    assert everything(copied) == want
    assert everything(mapped) == want
    # It holds what the file holds: its bytes are the file's.
    assert mapped.__getstate__() == saved
    assert copied.storage() == mapped.storage() == storage
    # The links and vectors are not in its own memory.
    assert mapped.memory_bytes() < copied.memory_bytes() - 900 * 24 * (4 if storage == "float32" else 2)


# Each change, with arguments the index would take if it were not mapped, and
# one with arguments it would refuse: the mapped state is reported first.
WRITERS = {
    "add": lambda x, rows: x.add(rows[0]),
    "add with an id": lambda x, rows: x.add(rows[0], id=10**6),
    "add_batch": lambda x, rows: x.add_batch(rows, num_threads=2),
    "create": lambda x, rows: x.create(rows),
    "create batched": lambda x, rows: x.create(rows, num_threads=2),
    "remove": lambda x, rows: x.remove(x.ids()[:2]),
    "update": lambda x, rows: x.update(x.ids()[:2], rows[:2]),
    "compact": lambda x, rows: x.compact(),
    "add of a 2D array": lambda x, rows: x.add(rows),
    "remove of a missing id": lambda x, rows: x.remove(10**9),
}


@pytest.fixture(scope="module")
def removed_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("mapped") / "removed.lmt"
    build(DistanceType.L2, "removed").save(path)
    return path


@pytest.mark.parametrize("name", list(WRITERS))
def test_every_change_of_a_mapped_index_is_refused(removed_file, name):
    mapped = HnswCPU.load(removed_file, mmap=True)
    before = everything(mapped)
    rows = make_blobs(3, 24, 12, seed=8)
    with pytest.raises(RuntimeError) as refused:
        WRITERS[name](mapped, rows)
    assert str(refused.value) == MAPPED
    assert everything(mapped) == before
    assert mapped.__getstate__() == removed_file.read_bytes()


@pytest.mark.parametrize("make", [copy.copy, copy.deepcopy, lambda x: pickle.loads(pickle.dumps(x))],
                         ids=["copy", "deepcopy", "pickle"])
def test_copies_and_pickles_of_a_mapped_index_own_their_data(removed_file, make):
    mapped = HnswCPU.load(removed_file, mmap=True)
    before = everything(mapped)
    other = make(mapped)
    assert not other.mapped
    assert everything(other) == before
    rows = make_blobs(5, 24, 12, seed=9)
    other.add_batch(rows, num_threads=2)
    other.remove(other.ids()[:3])
    other.compact()
    assert len(other) == len(mapped) + 2
    assert everything(mapped) == before


def test_a_file_replaced_while_mapped_leaves_the_index_as_it_was(tmp_path):
    path = tmp_path / "index.lmt"
    first = build(DistanceType.COSINE, "removed")
    first.save(path)
    saved = path.read_bytes()
    mapped = HnswCPU.load(path, mmap=True)
    want = everything(mapped)
    # Another index saved over the mapped file (a new file renamed over it).
    build(DistanceType.L2, "plain").save(path)
    assert path.read_bytes() != saved
    assert everything(mapped) == want
    # The mapped index saved onto its own path, then that path removed.
    mapped.save(path)
    assert path.read_bytes() == saved
    assert everything(mapped) == want
    os.unlink(path)
    assert everything(mapped) == want


def test_only_a_regular_file_can_be_mapped(tmp_path):
    with pytest.raises(OSError) as refused:
        HnswCPU.load("/dev/zero", mmap=True)
    assert refused.value.errno == errno.ENODEV
    with pytest.raises(IsADirectoryError):
        HnswCPU.load(tmp_path, mmap=True)
    with pytest.raises(FileNotFoundError):
        HnswCPU.load(tmp_path / "missing.lmt", mmap=True)
    with pytest.raises(TypeError):
        HnswCPU.load(tmp_path / "x.lmt", True)  # keyword only


# A child that loads the file (mapped or copied), touches every vector with an
# exact scan, reports how much of its memory is its own, then waits for a line
# on stdin (so that two can hold the file at once).
HOLDER = textwrap.dedent("""
    import json, sys
    sys.path.insert(0, {module_dir!r})
    import numpy as np
    import _lumetra

    def private_kib(path="/proc/self/smaps_rollup"):
        fields = dict(line.split(":")[0:2] for line in open(path) if ":" in line)
        return sum(int(fields[k].split()[0]) for k in ("Private_Clean", "Private_Dirty"))

    def mapping_kib(name):
        # Private and shared pages of the file's own mapping, from /proc/self/smaps.
        private = shared = 0
        inside = False
        for line in open("/proc/self/smaps"):
            head = line.split()
            if len(head) > 5 and "-" in head[0]:
                inside = line.rstrip().endswith(name)
            elif inside and head[0] in ("Private_Clean:", "Private_Dirty:"):
                private += int(head[1])
            elif inside and head[0] in ("Shared_Clean:", "Shared_Dirty:"):
                shared += int(head[1])
        return private, shared

    path, mapped = sys.argv[1], sys.argv[2] == "map"
    probe = _lumetra.HnswCPU.load(path, mmap=mapped)  # code paths and allocator warmed up
    del probe
    before = private_kib()
    index = _lumetra.HnswCPU.load(path, mmap=mapped)
    index.search_batch(np.zeros((2, index.dimension()), np.float32), 5, exact=True)
    private, shared = mapping_kib(path)
    print(json.dumps({{"grown": private_kib() - before, "file_private": private, "file_shared": shared}}),
          flush=True)
    sys.stdin.readline()
""")


def test_two_processes_mapping_one_file_share_its_pages(tmp_path):
    n, dim = 60000, 200
    rows = np.random.default_rng(1).standard_normal((n, dim)).astype(np.float32)
    index = HnswCPU(M=4, ef_construction=8, seed=1)
    index.create(rows, num_threads=4)
    path = tmp_path / "big.lmt"
    index.save(path)
    del index, rows
    size_kib = os.path.getsize(path) // 1024
    assert size_kib > 45 * 1024
    script = tmp_path / "holder.py"
    script.write_text(child_script(HOLDER))

    def hold(mode):
        child = subprocess.Popen([sys.executable, str(script), str(path), mode], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True)
        return child, json.loads(child.stdout.readline())

    children = []
    try:
        first, _ = hold("map")
        children.append(first)
        second, shared = hold("map")
        children.append(second)
        copier, copied = hold("copy")
        children.append(copier)
    finally:
        for child in children:
            child.stdin.close()
            child.wait(timeout=60)
    # The copying load is what the measure sees of a private copy of the file.
    assert copied["grown"] > 0.8 * size_kib
    # The second mapping process holds the file's pages with the first, not
    # privately; what the load built in its own memory is far below the file.
    assert shared["file_shared"] > 0.75 * size_kib
    assert shared["file_private"] < 0.25 * size_kib
    assert shared["grown"] < 0.25 * size_kib
