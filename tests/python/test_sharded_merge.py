"""How the sharded index cuts a search batch and merges the shards' answers,
checked in this process without a cluster: the row blocks every shard gets,
the merge of their answers block by block in any order of arrival (against one
lexsort of all candidates at once), and the order a call's steps go out in."""

import itertools

import numpy as np
import pytest

from lumetra import _replicas
from lumetra._replicas import Lane, Replica, ReplicaGroup, fixed_steps, search_blocks, Step
from lumetra._sharded import _BlockMerge


@pytest.mark.parametrize("n, d, replicas", [
    (1, 8, 1), (10_000, 128, 1), (10_000, 384, 2), (5, 1_000_000, 1), (100_000, 3, 4), (60, 16, 2), (0, 8, 1),
])
def test_blocks_cover_the_batch_and_grow_to_their_bound(n, d, replicas):
    blocks = search_blocks(n, d, replicas)
    # Every row once, in order, with no empty block.
    rows = np.concatenate([np.arange(lo, hi) for lo, hi in blocks]) if blocks else np.empty(0)
    assert np.array_equal(rows, np.arange(n)) and all(hi > lo for lo, hi in blocks)
    sizes = [hi - lo for lo, hi in blocks]
    most = max(1, min(_replicas.BLOCK_BYTES // (4 * d), -(-n // (_replicas.DEPTH * replicas))))
    first = max(1, min(most, _replicas.FIRST_BLOCK_BYTES // (4 * d)))
    if sizes:
        assert sizes[0] == min(n, first)
        # Each block twice the one before until the bound; the last may be cut short.
        assert all(b == min(most, 2 * a) for a, b in zip(sizes, sizes[1:-1]))
        assert max(sizes) <= most
        # Every replica of a shard has DEPTH blocks to take when the batch allows.
        assert len(blocks) >= min(n, _replicas.DEPTH * replicas)


def shard_answers(rng, n, widths, worst):
    """Per shard: its own answers to n queries as a shard gives them, ranked by
    (key, id) in each row, ids unique across shards, some rows ending in padding,
    and equal values across shards so that ties go to the id."""
    values_pool = rng.integers(0, 6, size=(n, sum(widths))).astype(np.float64)
    ids_pool = np.stack([rng.permutation(1000)[:sum(widths)] for _ in range(n)])
    out, col = [], 0
    sign = 1.0 if worst > 0 else -1.0
    for w in widths:
        ids, values = ids_pool[:, col:col + w].copy(), sign * values_pool[:, col:col + w]
        col += w
        order = np.lexsort((ids, sign * values), axis=-1)
        ids, values = np.take_along_axis(ids, order, 1), np.take_along_axis(values, order, 1)
        short = rng.integers(0, w + 1, size=n)  # answers per row; the rest is padding
        pad = np.arange(w)[None, :] >= short[:, None]
        ids[pad], values[pad] = -1, worst
        out.append((ids, values))
    return out


def one_merge(answers, keep, width, worst):
    """The whole batch's candidates in one lexsort: what the blocks must give."""
    ids = np.concatenate([a[0] for a in answers], axis=1)
    values = np.concatenate([a[1] for a in answers], axis=1)
    key = values if worst > 0 else -values
    order = np.lexsort((ids, key), axis=-1)[:, :keep]
    ids, values = np.take_along_axis(ids, order, 1), np.take_along_axis(values, order, 1)
    n, m = ids.shape
    full_ids, full_values = np.full((n, width), -1), np.full((n, width), worst)
    full_ids[:, :m], full_values[:, :m] = ids, values
    return full_ids, full_values


@pytest.mark.parametrize("widths, keep, width, worst", [
    ([3, 3, 2], 3, 5, np.inf),      # keep below the columns: padding after the merged answers
    ([4, 4], 8, 8, -np.inf),        # a similarity: larger values first
    ([5], 5, 7, np.inf),            # one shard: its rows as they are
    ([2, 0, 3], 4, 4, np.inf),      # a shard with nothing to answer
    ([6, 6, 6, 6], 6, 6, -np.inf),
])
def test_block_merge_in_any_order_equals_one_merge(widths, keep, width, worst):
    rng = np.random.default_rng(len(widths) * 31 + keep)
    n = 23
    answers = shard_answers(rng, n, widths, worst)
    expect_ids, expect_values = one_merge(answers, keep, width, worst)
    blocks = [(0, 1), (1, 4), (4, 11), (11, 23)]
    for trial in range(4):
        merge = _BlockMerge(n, width, keep, len(widths), worst, None, 10**9)
        arrivals = [(s, lo, hi) for s in range(len(widths)) for lo, hi in blocks]
        rng.shuffle(arrivals)
        for s, lo, hi in arrivals:
            merge.add(s, lo, (answers[s][0][lo:hi], answers[s][1][lo:hi]))
        ids, values = merge.result()
        assert ids.shape == values.shape == (n, width) and ids.dtype == np.int64
        assert np.array_equal(ids, expect_ids) and np.array_equal(values, expect_values), trial


def test_block_merge_cuts_plain_rows_to_ef_search_and_fills_unasked_calls():
    rng = np.random.default_rng(5)
    answers = shard_answers(rng, 6, [4, 4], np.inf)
    plain = np.array([True, False, True, False, False, True])
    merge = _BlockMerge(6, 6, 6, 2, np.inf, plain, 2)
    for s, (lo, hi) in itertools.product(range(2), [(0, 3), (3, 6)]):
        merge.add(s, lo, (answers[s][0][lo:hi], answers[s][1][lo:hi]))
    ids, values = merge.result()
    expect_ids, expect_values = one_merge(answers, 6, 6, np.inf)
    expect_ids[plain, 2:], expect_values[plain, 2:] = -1, np.inf
    assert np.array_equal(ids, expect_ids) and np.array_equal(values, expect_values)
    # No shard asked (no filter id on any): every row is padding.
    ids, values = _BlockMerge(3, 4, 4, 0, -np.inf, None, 50).result()
    assert (ids == -1).all() and (values == -np.inf).all() and ids.shape == (3, 4)


class DoneFuture:
    def __init__(self, value):
        self.value = value

    def done(self):
        return True

    def result(self):
        return self.value


class RecordingActor:
    """An actor whose calls are answered at once and logged in the order they were made."""

    def __init__(self, shard, log):
        self.shard, self.log = shard, log

    def search(self, lo):
        self.log.append((self.shard, lo))
        return DoneFuture(lo)


class Finished:
    status = "finished"


def test_every_shard_gets_its_first_step_before_any_gets_a_second():
    log = []
    group = ReplicaGroup(3)
    lanes = []
    for s in range(3):
        rep = Replica(s, 0, f"w{s}", Finished(), RecordingActor(s, log))
        group.all.append(rep)
        group.by_shard[s].append(rep)
        lanes.append(Lane(rep, fixed_steps([(Step(rep, "search", (lo,)), False) for lo in range(4)])))
    group.run("call", lanes)
    assert sorted(log) == [(s, lo) for s in range(3) for lo in range(4)]
    # A shard waits for no other shard's second piece to go out before its first.
    assert log[:3] == [(0, 0), (1, 0), (2, 0)]
    assert log[3:6] == [(0, 1), (1, 1), (2, 1)]
