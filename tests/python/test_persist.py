"""Saving and loading an index, its copies and pickling: a loaded or copied
index is the original (content, answers and the generator's next levels), a
bad file is refused with its message, and a failing save keeps the old file."""

import copy
import errno
import os
import pathlib
import pickle
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from _lumetra import DistanceType, HnswCPU

from conftest import make_blobs

HEADER = 2568  # bytes before the first node level


def build(metric, force_scalar, how, rows):
    index = HnswCPU(M=5, ef_construction=20, seed=3, distance_type=metric, force_scalar=force_scalar)
    if how == "one":
        index.add(rows[0])
    elif how == "create":
        index.create(rows)
    elif how == "add":
        for r in rows:
            index.add(r)
    return index


def answers(index, queries):
    return [index.search(q, 8, ef_search=30) for q in queries]


@pytest.mark.parametrize("metric", list(DistanceType))
@pytest.mark.parametrize("force_scalar", [False, True])
@pytest.mark.parametrize("how", ["empty", "one", "create", "add"])
def test_round_trip_through_a_file_is_the_same_index(tmp_path, metric, force_scalar, how):
    rows = make_blobs(300, 8, 6, seed=1)
    extra = make_blobs(30, 8, 6, seed=2)
    queries = make_blobs(15, 8, 6, seed=3)
    index = build(metric, force_scalar, how, rows)
    path = tmp_path / "index.lmt"
    index.save(path)
    loaded = HnswCPU.load(str(path))
    # The state bytes hold every parameter, node, link, vector and the generator.
    assert loaded.__getstate__() == index.__getstate__() == path.read_bytes()
    assert (len(loaded), loaded.dimension(), loaded.M(), loaded.ef_construction(), loaded.distance_type()) == (
        len(index), index.dimension(), 5, 20, metric)
    if len(index):
        assert answers(loaded, queries) == answers(index, queries)
    # The next levels drawn are the same: adding to both gives the same index.
    for r in extra:
        index.add(r)
        loaded.add(r)
    assert loaded.__getstate__() == index.__getstate__()
    assert answers(loaded, queries) == answers(index, queries)


def test_copies_are_independent_and_equal():
    rows = make_blobs(200, 6, 4, seed=5)
    index = HnswCPU(M=4, ef_construction=16, distance_type=DistanceType.INNER_PRODUCT)
    index.create(rows)
    state = index.__getstate__()
    for make in (copy.copy, copy.deepcopy, lambda x: pickle.loads(pickle.dumps(x)),
                 lambda x: pickle.loads(pickle.dumps(x, protocol=2))):
        twin = make(index)
        assert twin is not index and type(twin) is HnswCPU
        assert twin.__getstate__() == state
        twin.add(rows[0] + 1)
        assert len(twin) == 201 and index.__getstate__() == state
    for old_protocol in (0, 1):
        with pytest.raises(TypeError):
            pickle.dumps(index, protocol=old_protocol)
    # Inside a container, deepcopy copies the index too.
    (inner,) = copy.deepcopy([index])
    assert inner is not index and inner.__getstate__() == state


def test_pickle_crosses_processes():
    rows = make_blobs(400, 8, 5, seed=7)
    queries = make_blobs(10, 8, 5, seed=8)
    index = HnswCPU(M=6, ef_construction=30, distance_type=DistanceType.COSINE)
    index.create(rows)
    # The child unpickles the index, adds a vector and answers; it sends both back pickled.
    child = textwrap.dedent("""
        import pickle, sys
        index, extra, queries = pickle.load(sys.stdin.buffer)
        index.add(extra)
        pickle.dump((index, [index.search(q, 5) for q in queries]), sys.stdout.buffer)
    """)
    run = subprocess.run([sys.executable, "-c", child], input=pickle.dumps((index, rows[3] * 2, queries)),
                         capture_output=True, timeout=120, check=True)
    back, found = pickle.loads(run.stdout)
    index.add(rows[3] * 2)
    assert back.__getstate__() == index.__getstate__()
    assert found == [index.search(q, 5) for q in queries]


def test_os_errors_are_the_ones_python_raises(tmp_path):
    index = HnswCPU()
    with pytest.raises(FileNotFoundError) as missing:
        HnswCPU.load(tmp_path / "missing")
    assert (missing.value.errno, missing.value.filename) == (errno.ENOENT, str(tmp_path / "missing"))
    with pytest.raises(IsADirectoryError):
        HnswCPU.load(tmp_path)
    with pytest.raises(FileNotFoundError):
        index.save(tmp_path / "no" / "such" / "dir")
    (tmp_path / "taken").mkdir()
    with pytest.raises(IsADirectoryError):
        index.save(tmp_path / "taken")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["taken"]
    with pytest.raises(TypeError):
        index.save(3)


def flip(data, at):
    data = bytearray(data)
    data[at] ^= 0x40
    return bytes(data)


@pytest.fixture(scope="module")
def good_file():
    index = HnswCPU(M=4, ef_construction=10)
    index.create(make_blobs(50, 4, 3, seed=9))
    return index.__getstate__()


DAMAGE = {
    "empty": (lambda b: b"", "not a lumetra index file"),
    "foreign": (lambda b: b"\x89PNG\r\n\x1a\n" + b[8:], "not a lumetra index file"),
    "version 7": (lambda b: b[:8] + struct.pack("<I", 7) + b[12:], "unsupported index file version 7"),
    "cut in the header": (lambda b: b[:100], "index file is truncated"),
    "cut in the body": (lambda b: b[:HEADER + 30], "index file is truncated"),
    "one byte short": (lambda b: b[:-1], "index file is truncated"),
    "a byte more": (lambda b: b + b"\0", "index file has data after its end"),
    "flipped header byte": (lambda b: flip(b, 13), "index file checksum mismatch"),
    "flipped level": (lambda b: flip(b, HEADER + 5), "index file checksum mismatch"),
    "flipped last vector byte": (lambda b: flip(b, len(b) - 5), "index file checksum mismatch"),
}


@pytest.mark.parametrize("mmap", [False, True], ids=["copied", "mapped"])
@pytest.mark.parametrize("case", list(DAMAGE))
def test_damaged_files_raise_value_error(tmp_path, good_file, case, mmap):
    damage, message = DAMAGE[case]
    bad = damage(good_file)
    path = tmp_path / "bad.lmt"
    path.write_bytes(bad)
    with pytest.raises(ValueError) as from_file:
        HnswCPU.load(path, mmap=mmap)
    assert str(from_file.value) == message
    # Unpickling the same bytes is refused alike and leaves nothing usable behind.
    blank = HnswCPU.__new__(HnswCPU)
    with pytest.raises(ValueError) as from_state:
        blank.__setstate__(bad)
    assert str(from_state.value) == message
    with pytest.warns(RuntimeWarning, match="uninitialized"), pytest.raises(TypeError):
        len(blank)


def test_failing_save_keeps_the_old_file(tmp_path):
    # A file size limit makes the write fail part way with EFBIG, as a full
    # disk fails it with ENOSPC; in a child, so the limit binds nothing else.
    child = textwrap.dedent("""
        import os, resource, signal, sys
        import numpy as np
        from _lumetra import HnswCPU
        path = sys.argv[1]
        small = HnswCPU(M=4, ef_construction=10)
        small.create(np.ones((5, 16), dtype=np.float32) * np.arange(5, dtype=np.float32)[:, None])
        small.save(path)
        before = open(path, "rb").read()
        big = HnswCPU(M=4, ef_construction=10)
        big.create(np.random.default_rng(0).standard_normal((3000, 16), dtype=np.float32))
        state = big.__getstate__()
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (len(before) + 10000, resource.RLIM_INFINITY))
        try:
            big.save(path)
        except OSError as e:
            print(e.errno, e.filename == path)
        print(open(path, "rb").read() == before, big.__getstate__() == state)
        print(sorted(os.listdir(os.path.dirname(path))))
    """)
    run = subprocess.run([sys.executable, "-c", child, str(tmp_path / "index.lmt")], capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split("\n")[:3] == [f"{errno.EFBIG} True", "True True", "['index.lmt']"]


def test_saves_beside_writers_see_whole_states(tmp_path):
    # save and __getstate__ read without the interpreter lock, under the reader
    # side of the index's lock: a writer running meanwhile must never leave a
    # half-added vector in what they write (the loader's checks would refuse
    # it), and searches go on beside them.
    import threading

    rows = make_blobs(4000, 16, 8, seed=11)
    index = HnswCPU(M=6, ef_construction=20)
    index.create(rows[:200])
    done = threading.Event()

    answers = []

    def writer():
        try:
            for r in rows[200:]:
                index.add(r)
        finally:
            done.set()

    def searcher():
        while not done.is_set():
            answers.append(len(index.search(rows[0], 5)))

    threads = [threading.Thread(target=writer), threading.Thread(target=searcher)]
    for t in threads:
        t.start()
    sizes = []
    try:
        while not done.is_set() or not sizes:
            path = tmp_path / f"{len(sizes) % 2}.lmt"
            index.save(path)
            loaded = HnswCPU.load(path)
            state = HnswCPU.__new__(HnswCPU)
            state.__setstate__(index.__getstate__())
            sizes.append(len(loaded))
            assert 200 <= len(loaded) <= len(state) <= 4000
    finally:
        for t in threads:
            t.join()
    assert sizes == sorted(sizes)
    assert answers and set(answers) == {5}
