"""One replica of one shard of a sharded index: an HnswCPU inside a Dask actor.

The actor's methods are coroutines, so Dask runs them on the worker's event
loop, which stays free to answer heartbeats, cancellations and the next
request. Builds and searches run in a thread of the shard's own: the core's
batched insertion and batch search release the interpreter lock and spread
the work over the worker's threads.

Every call the client makes carries a call id; `cancel(call)` marks it, and
a running build or search checks the mark between its steps, so Ctrl-C on the
client stops the work here within one step.
"""

from __future__ import annotations

import asyncio
import collections
import contextlib
import os
import time
import zlib
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from _lumetra import DistanceType, HnswCPU, _batch_rows, _worst_distance

from ._errors import BLOCK_INCOMPLETE, COMMIT_UNBUILT, MISMATCH
from ._manifest import ids_file, write_durably

FloatRows = npt.NDArray[np.float32]
IdArray = npt.NDArray[np.int64]
ValueArray = npt.NDArray[np.float64]

# A block is built in steps of about _BUILD_STEP seconds (sized from the rate
# of the steps before, the first of _FIRST_BUILD_STEP rows); the cancel mark
# is checked between steps.
_BUILD_STEP = 0.1
_FIRST_BUILD_STEP = 512


def _batch_end(start: int) -> int:
    """The end of the core's batch that starts at id `start`.

    The core's batched insertion cuts rows into batches by id alone (the
    module's _batch_rows gives the schedule), and a call's end cuts its last
    batch short. A build that ends every step at a batch boundary therefore
    makes the graph of one call over the whole block; a test compares a
    one-shard build with HnswCPU's.
    """
    return start + _batch_rows(start)


# A batch is searched in steps of about _SEARCH_STEP seconds (sized from the
# rate of the steps before), the first of _FIRST_STEP_PER_THREAD queries per
# core; the cancel mark is checked between steps.
_SEARCH_STEP = 0.05
_FIRST_STEP_PER_THREAD = 16

# Cancelled call ids remembered, so that a cancel arriving before its call
# still stops it; older ones are forgotten.
_CANCELS_KEPT = 1024


class Cancelled(Exception):
    """The client cancelled the call this work belongs to."""


@dataclass
class _Staged:
    """A build in progress, invisible to searches until it is committed."""

    rows: FloatRows
    first_id: int
    index: HnswCPU | None = None
    received: int = 0
    built: bool = False


class Shard:
    """An HnswCPU and the global id of each vector it stores.

    The global ids and the index change together: a build is staged beside
    the live index and swapped in by `commit`, and `add` makes room for the
    id before the index takes the vector, so a failure anywhere leaves both
    as they were.
    """

    def __init__(self, M: int, ef_construction: int, seed: int, distance_type: int, threads: int,
                 insertion: str) -> None:
        self._params = (M, ef_construction, seed, DistanceType(distance_type))
        # What pads a short answer row: the metric's worst value, as the core pads.
        self._worst = _worst_distance(self._params[3])
        self._insertion = insertion
        self._index = self._empty()
        self._threads = max(1, threads)
        # Global id of local id i, for i < _size; the rest is spare capacity.
        self._ids: IdArray = np.empty(0, dtype=np.int64)
        self._size = 0
        self._staged: dict[str, _Staged] = {}
        self._cancelled: collections.OrderedDict[str, None] = collections.OrderedDict()
        # One search thread: batches queue here, each spread over the
        # worker's threads by the core.
        self._pool = ThreadPoolExecutor(1, thread_name_prefix="lumetra-shard")

    def _empty(self) -> HnswCPU:
        return HnswCPU(*self._params, insertion=self._insertion)

    # ---- cancellation ------------------------------------------------------------

    async def cancel(self, call: str) -> None:
        """Stop the work of `call` at its next step and drop what it staged."""
        self._cancelled[call] = None
        while len(self._cancelled) > _CANCELS_KEPT:
            self._cancelled.popitem(last=False)
        self._staged.pop(call, None)

    def _check(self, call: str) -> None:
        if call in self._cancelled:
            raise Cancelled(call)

    # ---- building ------------------------------------------------------------

    async def begin(self, call: str, rows: int, dimension: int, first_id: int) -> None:
        """Make room for a block of rows x dimension; row i gets global id first_id + i.

        The room is taken here, before any row is sent, so a shard that cannot
        hold the block raises MemoryError at once.
        """
        self._check(call)
        self._staged[call] = _Staged(np.empty((rows, dimension), dtype=np.float32), first_id)

    async def put(self, call: str, offset: int, rows: FloatRows) -> None:
        """Rows offset, offset + 1, ... of the block begun by `call`."""
        self._check(call)
        staged = self._staged[call]
        staged.rows[offset : offset + len(rows)] = rows
        staged.received += len(rows)

    async def build(self, call: str) -> int:
        """Build an index of the received block beside the live one."""
        self._check(call)
        staged = self._staged[call]
        if staged.received != len(staged.rows):
            raise RuntimeError(BLOCK_INCOMPLETE)
        loop = asyncio.get_running_loop()
        index = await loop.run_in_executor(self._pool, self._build_rows, call, staged.rows)
        self._check(call)
        staged.index = index
        staged.built = True
        return len(staged.rows)

    def _build_rows(self, call: str, block: FloatRows) -> HnswCPU:
        """The core's batched insertion of `block` on the worker's threads, in steps.

        Each step hands the core whole batches (see _batch_end), so the
        graph is the one a single create(block, num_threads=...) builds,
        whatever the steps; the cancel mark is checked between them.
        """
        index = self._empty()
        n = len(block)
        done = 0
        rows_per_step = _FIRST_BUILD_STEP
        while done < n:
            self._check(call)
            end = done
            while end < n and end - done < rows_per_step:
                end = min(n, _batch_end(end))
            began = time.perf_counter()
            if done == 0:
                index.create(block[:end], num_threads=self._threads)
            else:
                index.add_batch(block[done:end], num_threads=self._threads)
            rate = (end - done) / max(time.perf_counter() - began, 1e-6)
            rows_per_step = max(_FIRST_BUILD_STEP, int(rate * _BUILD_STEP))
            done = end
        return index

    async def commit(self, call: str) -> int:
        """Make the block built by `call` the shard's whole content."""
        staged = self._staged.pop(call)
        if not staged.built or staged.index is None:
            raise RuntimeError(COMMIT_UNBUILT)
        n = len(staged.rows)
        self._index = staged.index
        self._ids = np.arange(staged.first_id, staged.first_id + n, dtype=np.int64)
        self._size = n
        return n

    async def discard(self, call: str) -> None:
        """Forget what `call` staged; the live content stays."""
        await self.cancel(call)

    async def add(self, call: str, vector: FloatRows, global_id: int) -> int:
        """Append one vector under `global_id`."""
        self._check(call)
        n = self._size
        if n == len(self._ids):
            grown = np.empty(max(16, 2 * n), dtype=np.int64)
            grown[:n] = self._ids[:n]
            self._ids = grown
        self._index.add(vector)
        self._ids[n] = global_id
        self._size = n + 1
        return self._size

    async def size(self) -> int:
        return self._size

    # ---- keeping -------------------------------------------------------------

    async def save(self, call: str, path: str) -> dict[str, int]:
        """Write the index to `path` and its global ids to `path`.ids.

        Returns what the manifest records of the two files: the vector count,
        their sizes, the index file's own CRC-32C (its last four bytes) and a
        CRC-32 of the ids file. A save cancelled while it wrote removes what
        it wrote: the client rolled the save back and will not name the files.
        """
        self._check(call)
        loop = asyncio.get_running_loop()
        return await loop.run_in_executor(self._pool, self._save, call, path)

    def _save(self, call: str, path: str) -> dict[str, int]:
        ids = np.ascontiguousarray(self._ids[: self._size], dtype="<i8").tobytes()
        try:
            self._index.save(path)
            write_durably(ids_file(path), ids)
            self._check(call)
        except BaseException:
            for name in (path, ids_file(path)):
                with contextlib.suppress(OSError):
                    os.unlink(name)
            raise
        with open(path, "rb") as f:
            f.seek(-4, os.SEEK_END)
            index_crc = int.from_bytes(f.read(4), "little")
        return {"vectors": self._size, "index_bytes": os.path.getsize(path), "index_crc32c": index_crc,
                "ids_bytes": len(ids), "ids_crc32": zlib.crc32(ids)}

    async def load(self, call: str, path: str, vectors: int) -> tuple[int, int]:
        """Replace the content with the index at `path` and the ids beside it.

        Returns the vector count and the dimension, for the client to check
        against the manifest.
        """
        self._check(call)
        loop = asyncio.get_running_loop()
        return await loop.run_in_executor(self._pool, self._load, path, vectors)

    def _load(self, path: str, vectors: int) -> tuple[int, int]:
        index = HnswCPU.load(path)
        with open(ids_file(path), "rb") as f:
            ids = np.frombuffer(f.read(), dtype="<i8").astype(np.int64)
        M, ef, _, metric = self._params
        if (len(index), len(ids)) != (vectors, vectors) or (
                index.M(), index.ef_construction(), index.distance_type(), index.insertion()) != (
                M, ef, metric, self._insertion):
            raise ValueError(MISMATCH)
        self._index, self._ids, self._size = index, ids, vectors
        return vectors, index.dimension()

    async def release(self) -> None:
        """Free the index before the worker goes away."""
        self._staged.clear()
        self._index = self._empty()
        self._ids = np.empty(0, dtype=np.int64)
        self._size = 0
        self._pool.shutdown(wait=False, cancel_futures=True)

    # ---- querying ------------------------------------------------------------

    async def search(self, call: str, queries: FloatRows, k: int, ef_search: int) -> tuple[IdArray, ValueArray]:
        """The shard's top answers to every query, as global ids and raw metric values.

        The rows have min(k, ef_search, size) columns, as many as a search
        here can return, so the reply (and the memory for it) follows the
        answers, not k. Rows are in the index's order; a row with fewer
        answers ends in id -1 and the metric's worst value.
        """
        self._check(call)
        loop = asyncio.get_running_loop()
        return await loop.run_in_executor(self._pool, self._search_rows, call, queries, k, ef_search)

    def _search_rows(self, call: str, queries: FloatRows, k: int, ef_search: int) -> tuple[IdArray, ValueArray]:
        index, ids, size = self._index, self._ids, self._size
        width = max(0, min(k, ef_search, size))
        n = len(queries)
        out_ids = np.full((n, width), -1, dtype=np.int64)
        out_values = np.full((n, width), self._worst, dtype=np.float64)
        if width == 0:
            return out_ids, out_values
        step = _FIRST_STEP_PER_THREAD * self._threads
        start = 0
        while start < n:
            self._check(call)
            stop = min(n, start + step)
            began = time.perf_counter()
            # The core's exact values, padded with id -1 and the worst value.
            local, values = index.search_batch(queries[start:stop], width, ef_search, self._threads)
            rate = (stop - start) / max(time.perf_counter() - began, 1e-6)
            step = max(self._threads, int(rate * _SEARCH_STEP))
            found = local >= 0
            out_ids[start:stop][found] = ids[local[found]]
            out_values[start:stop] = values
            start = stop
        return out_ids, out_values
