"""Graphs, answers and saved bytes pinned to a committed golden file.

For fixed seeds, two dimensions, every metric, both insertion rules, a row-by-row build
(create, then add) and a batched one (create with threads, then add_batch),
with force_scalar on and off, the file records the digest of the saved index
and every answer of search and search_batch (ids and the exact distances as
hexadecimal floats). Restructuring the code must reproduce all of it bit for
bit; a change that is meant to alter graphs or the file format regenerates it
on purpose with

    python tests/python/test_golden.py --write

The data come from NumPy's legacy generator, whose streams are frozen across
releases, so the file does not depend on the NumPy version.
"""

import hashlib
import json
import pathlib
import sys

import numpy as np
import pytest

import _lumetra

DistanceType = _lumetra.DistanceType
HnswCPU = _lumetra.HnswCPU

GOLDEN = pathlib.Path(__file__).with_name("golden") / "graphs.json"

METRICS = ("L2", "INNER_PRODUCT", "COSINE")
# The default rule is reached by leaving the keyword out, so the table does
# not depend on what the default rule is called.
RULES = ("default", "repair")
BUILDS = ("rows", "batched")
ROWS, QUERIES, K = 360, 12, 8
# A short row (remainder paths only) and one that fills every kernel's lanes.
DIMS = (13, 40)


def _data(seed, dim):
    rng = np.random.RandomState(seed)
    rows = rng.standard_normal((ROWS, dim)).astype(np.float32)
    # Exact ties and a zero row: duplicates tie on every metric, and the zero
    # row has cosine 0 against everything.
    rows[50] = rows[7]
    rows[51] = rows[7]
    rows[90] = 0.0
    queries = rng.standard_normal((QUERIES, dim)).astype(np.float32)
    queries[0] = rows[7]
    return rows, queries


def _build(dim, metric, rule, build, force_scalar):
    kwargs = {} if rule == "default" else {"insertion": rule}
    index = HnswCPU(M=6, ef_construction=24, seed=11, distance_type=getattr(DistanceType, metric),
                    force_scalar=force_scalar, **kwargs)
    rows, _ = _data(5, dim)
    half = ROWS // 2
    if build == "rows":
        index.create(rows[:half])
        for row in rows[half:]:
            index.add(row)
    else:
        index.create(rows[:half], num_threads=3)
        index.add_batch(rows[half:], num_threads=2)
    return index


def _record(index):
    _, queries = _data(5, index.dimension())
    single = [index.search(q, K, ef_search=20) for q in queries]
    ids, distances = index.search_batch(queries, K, ef_search=20, num_threads=2)
    return {
        "file_sha256": hashlib.sha256(index.__getstate__()).hexdigest(),
        "search": single,
        "batch_ids": ids.tolist(),
        "batch_distances": [[float(x).hex() for x in row] for row in distances],
    }


def _cases():
    return [(d, m, r, b, f) for d in DIMS for m in METRICS for r in RULES for b in BUILDS
            for f in (False, True)]


def _key(dim, metric, rule, build, force_scalar):
    return f"d{dim}/{metric}/{rule}/{build}/{'scalar' if force_scalar else 'fast'}"


@pytest.fixture(scope="module")
def golden():
    return json.loads(GOLDEN.read_text())


@pytest.mark.parametrize("case", _cases(), ids=lambda case: _key(*case))
def test_reproduces_the_golden_graph_and_answers(golden, case):
    want = golden[_key(*case)]
    got = _record(_build(*case))
    assert got["search"] == want["search"]
    assert got["batch_ids"] == want["batch_ids"]
    assert got["batch_distances"] == want["batch_distances"]
    assert got["file_sha256"] == want["file_sha256"]


def _write():
    table = {_key(*case): _record(_build(*case)) for case in _cases()}
    GOLDEN.parent.mkdir(exist_ok=True)
    GOLDEN.write_text(json.dumps(table, indent=0, sort_keys=True) + "\n")
    print(f"wrote {len(table)} cases to {GOLDEN}")


if __name__ == "__main__":
    if sys.argv[1:] != ["--write"]:
        sys.exit("usage: python tests/python/test_golden.py --write")
    _write()
