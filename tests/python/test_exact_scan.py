"""exact=True: the true k nearest with the reference loop's values, ties to the smaller id.

A batch of several queries goes through the blocked L2 pass (a float dot product
per pair that only drops rows surely farther than a query's k-th); its answers
must be exactly those of a float64 scan in numpy. The data sets are the ones that
break a careless bound or tie rule: exact ties under shuffled caller ids, large
norms with small distances (the expanded form cancels), zeros and subnormals. Each
holds more rows than one chunk of the scan (256 KiB), so later chunks are filtered
against the limits the earlier ones set.
"""

import numpy as np
import pytest

from conftest import DistanceType, HnswCPU, ranking_values

import _lumetra


def reference(rows, ids, queries, k):
    """Caller ids and L2 values of the k nearest of each query: float64 sums in
    index order, equal values ordered by caller id."""
    out_ids, out_values = [], []
    for q in queries:
        values = ranking_values(DistanceType.L2, rows, q)
        order = np.lexsort((ids, values))[:k]
        out_ids.append(ids[order])
        out_values.append(values[order])
    return np.array(out_ids), np.array(out_values)


def tied(rng):
    # 1000 distinct rows, each stored four times: every value comes in fours.
    base = rng.integers(-3, 4, (1000, 24)).astype(np.float32)
    rows = np.repeat(base, 4, axis=0)
    queries = rng.integers(-3, 4, (40, 24)).astype(np.float32)
    return rows, queries


def far_from_origin(rng):
    # Norms near 1e4 * sqrt(d), distances near 1e-3: |x|^2 + |q|^2 - 2 x.q
    # cancels almost completely, so only a sound bound keeps the right rows.
    centre = np.float32(1e4)
    rows = (centre + rng.integers(-8, 9, (5000, 20)) * np.float32(2 ** -10)).astype(np.float32)
    queries = (centre + rng.integers(-8, 9, (33, 20)) * np.float32(2 ** -10)).astype(np.float32)
    return rows, queries


def tiny(rng):
    # Zeros, subnormals and the smallest normals: products underflow in float.
    scale = np.float32(2.0 ** -130)
    rows = (rng.integers(-2, 3, (5000, 17)) * scale).astype(np.float32)
    rows[::7] = 0.0
    queries = (rng.integers(-2, 3, (20, 17)) * scale).astype(np.float32)
    queries[0] = 0.0
    return rows, queries


def clustered(rng):
    centres = rng.standard_normal((20, 130)).astype(np.float32) * 3
    rows = (centres[rng.integers(0, 20, 2500)] + rng.standard_normal((2500, 130))).astype(np.float32)
    queries = (centres[rng.integers(0, 20, 300)] + rng.standard_normal((300, 130))).astype(np.float32)
    return rows, queries


CASES = {"tied": tied, "far_from_origin": far_from_origin, "tiny": tiny, "clustered": clustered}


@pytest.mark.parametrize("case", sorted(CASES))
@pytest.mark.parametrize("threads", [1, 3])
def test_exact_batch_equals_a_float64_scan(case, threads):
    rng = np.random.default_rng(len(case))
    rows, queries = CASES[case](rng)
    # Caller ids in a shuffled order, so a tie rule by node order would fail.
    ids = rng.permutation(len(rows)).astype(np.int64) * 3 + 1
    index = HnswCPU(4, 16, 1)
    index.create(rows, ids=ids)
    k = 12
    got_ids, got_values = index.search_batch(queries, k, num_threads=threads, exact=True)
    want_ids, want_values = reference(rows, ids, queries, k)
    np.testing.assert_array_equal(np.asarray(got_ids), want_ids)
    np.testing.assert_array_equal(np.asarray(got_values), want_values)


def test_exact_batch_with_a_filter_equals_a_float64_scan():
    rng = np.random.default_rng(5)
    rows, queries = tied(rng)
    index = HnswCPU(4, 16, 1)
    index.create(rows)
    allowed = np.flatnonzero(rng.random(len(rows)) < 0.6)
    got_ids, got_values = index.search_batch(queries, 9, exact=True, filter=_lumetra.IdSet(allowed.tolist()))
    want_ids, want_values = reference(rows[allowed], allowed.astype(np.int64), queries, 9)
    np.testing.assert_array_equal(np.asarray(got_ids), want_ids)
    np.testing.assert_array_equal(np.asarray(got_values), want_values)
