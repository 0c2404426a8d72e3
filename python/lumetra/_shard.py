"""One shard of a sharded index: an HnswCPU plus what the merge needs.

An instance lives inside a Dask worker as an actor. It keeps its own float32
copy of the vectors it stores, because HnswCPU returns ids only and the merge
across shards needs every candidate's distance. Those distances are
recomputed here with the index's own arithmetic (each term widened to
float64, one running sum per value in index order), so a merged answer ranks
exactly as one index holding all the vectors would rank the same candidates.
"""

from __future__ import annotations

import asyncio
import time

import numpy as np
import numpy.typing as npt

from _lumetra import DistanceType, HnswCPU

FloatRows = npt.NDArray[np.float32]
IdArray = npt.NDArray[np.int64]
ValueArray = npt.NDArray[np.float64]

# The methods below are coroutines, so Dask runs them on the worker's event
# loop thread instead of a thread of their own. The binding holds the
# interpreter lock for each whole call; a second Python thread (the loop's
# timers and heartbeats) competing for it was measured to slow a shard's
# searches by a third. On the loop thread there is no competition, and the
# work hands the loop a turn every _TURN seconds so heartbeats and other
# requests are still answered during a long build or batch.
_TURN = 0.02

# Rows handed to HnswCPU.create in one call (about 0.1 s at M 16,
# ef_construction 200, dimension 128); the rest of a block is added row by
# row, so the loop gets its turns. The graph is the same: a bulk build is an
# empty index plus one insertion per row, in order.
_FIRST_CHUNK = 256

# Upper bound on the float64 scratch of one distance pass (elements), so a
# large batch is scored in cache-sized pieces instead of one huge temporary.
_SCRATCH = 1 << 18


def _sequential_sum(terms: ValueArray) -> ValueArray:
    """Sum over the last axis, term by term in index order, as the core does.

    np.add.accumulate is a plain running sum (np.sum would add pairwise).
    The final +0.0 turns an all-(-0.0) sum into +0.0, as a sum that starts
    from 0.0 gives.
    """
    return np.add.accumulate(terms, axis=-1)[..., -1] + 0.0


class _Turns:
    """Yields to the event loop once _TURN seconds have passed since the last turn."""

    def __init__(self) -> None:
        self._last = time.perf_counter()

    async def maybe(self) -> None:
        now = time.perf_counter()
        if now - self._last >= _TURN:
            await asyncio.sleep(0)
            self._last = time.perf_counter()


class Shard:
    """An HnswCPU and the vectors and global ids of what it stores.

    Calls are serialised by a lock: a coroutine that yields mid-build must
    not let another call see half a shard.
    """

    def __init__(self, M: int, ef_construction: int, seed: int, distance_type: int) -> None:
        self._metric = DistanceType(distance_type)
        self._index = HnswCPU(M, ef_construction, seed, self._metric)
        self._size = 0
        self._vectors: FloatRows = np.empty((0, 0), dtype=np.float32)
        self._ids: IdArray = np.empty(0, dtype=np.int64)
        # Cosine: each stored row's running sum of squares, computed once.
        self._sq_norms: ValueArray = np.empty(0, dtype=np.float64)
        self._lock = asyncio.Lock()

    # ---- building ------------------------------------------------------------

    async def create(self, block: FloatRows, first_id: int) -> int:
        """Replace the content with `block`; row i gets global id first_id + i."""
        async with self._lock:
            return await self._create(block, first_id)

    async def _create(self, block: FloatRows, first_id: int) -> int:
        # Forget the old content first, so a build that fails part-way leaves
        # an empty shard rather than ids that no longer match the index.
        self._size = 0
        self._vectors = np.empty((0, 0), dtype=np.float32)
        self._index.create(block[:_FIRST_CHUNK])
        turns = _Turns()
        for row in block[_FIRST_CHUNK:]:
            self._index.add(row)
            await turns.maybe()
        n = len(block)
        self._vectors = block
        self._ids = np.arange(first_id, first_id + n, dtype=np.int64)
        self._sq_norms = self._norms(self._vectors)
        self._size = n
        return n

    async def add(self, vector: FloatRows, global_id: int) -> int:
        """Append one vector under `global_id`; the index checks it first."""
        async with self._lock:
            return self._add(vector, global_id)

    def _add(self, vector: FloatRows, global_id: int) -> int:
        self._index.add(vector)
        n = self._size
        if n == len(self._vectors) or self._vectors.shape[1] != len(vector):
            # Amortised doubling; the first vector also fixes the row width.
            width = len(vector)
            grown = np.empty((max(16, 2 * n), width), dtype=np.float32)
            grown[:n] = self._vectors[:n]
            ids = np.empty(len(grown), dtype=np.int64)
            ids[:n] = self._ids[:n]
            norms = np.empty(len(grown), dtype=np.float64)
            norms[:n] = self._sq_norms[:n]
            self._vectors, self._ids, self._sq_norms = grown, ids, norms
        self._vectors[n] = vector
        self._ids[n] = global_id
        self._sq_norms[n : n + 1] = self._norms(self._vectors[n : n + 1])
        self._size = n + 1
        return self._size

    def size(self) -> int:
        return self._size

    async def release(self) -> None:
        """Free the index and the vectors before the worker goes away."""
        async with self._lock:
            del self._index
            self._size = 0
            self._vectors = np.empty((0, 0), dtype=np.float32)

    # ---- querying ------------------------------------------------------------

    async def search_batch(self, queries: FloatRows, k: int, ef_search: int) -> tuple[IdArray, ValueArray]:
        """Local top k of every query as global ids and raw metric values.

        Rows are ordered as the index ranks them; a query with fewer than k
        answers (a small shard, or ef_search < k) has its row filled with id
        -1 and the metric's worst value.
        """
        async with self._lock:
            return await self._search_batch(queries, k, ef_search)

    async def _search_batch(self, queries: FloatRows, k: int, ef_search: int) -> tuple[IdArray, ValueArray]:
        n = len(queries)
        ids = np.full((n, k), -1, dtype=np.int64)
        values = np.full((n, k), self._worst(), dtype=np.float64)
        if self._size == 0:
            return ids, values
        local = np.zeros((n, k), dtype=np.int64)
        counts = np.empty(n, dtype=np.int64)
        search = self._index.search
        turns = _Turns()
        for i in range(n):
            found = search(queries[i], k, ef_search)
            counts[i] = len(found)
            local[i, : len(found)] = found
            await turns.maybe()
        raw = self._raw_values(queries, local)
        filled = np.arange(k)[None, :] < counts[:, None]
        ids[filled] = self._ids[local[filled]]
        values[filled] = raw[filled]
        return ids, values

    def _worst(self) -> float:
        return np.inf if self._metric == DistanceType.L2 else -np.inf

    def _norms(self, rows: FloatRows) -> ValueArray:
        if self._metric != DistanceType.COSINE or len(rows) == 0:
            return np.zeros(len(rows), dtype=np.float64)
        wide = rows.astype(np.float64)
        return _sequential_sum(wide * wide)

    def _raw_values(self, queries: FloatRows, local: IdArray) -> ValueArray:
        """The metric's raw value between each query and its k stored rows."""
        n, k = local.shape
        d = self._vectors.shape[1]
        out = np.empty((n, k), dtype=np.float64)
        step = max(1, _SCRATCH // (k * d))
        scratch = np.empty((min(step, n), k, d), dtype=np.float64)
        for start in range(0, n, step):
            stop = min(n, start + step)
            q = queries[start:stop].astype(np.float64)
            rows = self._vectors[local[start:stop]]
            buf = scratch[: stop - start]
            if self._metric == DistanceType.L2:
                np.subtract(rows, q[:, None, :], out=buf, dtype=np.float64)
                np.multiply(buf, buf, out=buf)
                out[start:stop] = _sequential_sum(buf)
                continue
            np.multiply(rows, q[:, None, :], out=buf, dtype=np.float64)
            dot = _sequential_sum(buf)
            if self._metric == DistanceType.INNER_PRODUCT:
                out[start:stop] = dot
                continue
            na = _sequential_sum(q * q)[:, None]
            nb = self._sq_norms[local[start:stop]]
            with np.errstate(divide="ignore", invalid="ignore"):
                cos = dot / (np.sqrt(na) * np.sqrt(nb))
            # No direction on either side: the core answers 0, not NaN.
            cos[(na == 0.0) | (nb == 0.0)] = 0.0
            out[start:stop] = cos
        return out
