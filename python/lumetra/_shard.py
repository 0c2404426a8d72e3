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
import copy
import os
import time
import zlib
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from _lumetra import DistanceType, HnswCPU, IdSet, _batch_rows, _worst_distance

from ._errors import BLOCK_INCOMPLETE, COMMIT_UNBUILT, FILTER_INCOMPLETE, MAPPED_READ_ONLY, MISMATCH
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
    """A new content in progress, invisible to searches until it is committed:
    a create's block, or the updated rows, and the index built from them."""

    rows: FloatRows
    ids: IdArray
    index: HnswCPU | None = None
    received: int = 0
    built: bool = False
    # A create's block replaces everything, the old layout's ids included.
    replaces: bool = False


@dataclass
class _Filters:
    """The filters of one search call, as they arrive and once built.

    `data` holds the number of ids of each of the call's filters (-1 for a
    query without one), then the ids of every filter one after another. The
    sets are built once, when the last piece is in, and serve every search
    piece of the call.
    """

    data: IdArray
    received: int = 0
    # One set for all queries, or one per query (None: that query has none).
    per_query: bool = False
    sets: list[IdSet | None] | None = None


class Shard:
    """An HnswCPU holding the global ids of its vectors as its own ids.

    A shard of a directory saved before the index had callers' ids holds
    local ids (positions) in its file; it keeps the table between them and
    the global ids (_to_global, _to_core) until the next create replaces its
    content. Every other shard's core ids are the global ids.

    New content (a create's block, an update, a compaction) is staged beside
    the live index and swapped in by `commit`, so a failure anywhere, or a
    cancelled call, leaves the shard as it was.
    """

    def __init__(self, M: int, ef_construction: int, seed: int, distance_type: int, threads: int,
                 insertion: str, storage: str) -> None:
        self._params = (M, ef_construction, seed, DistanceType(distance_type))
        # What pads a short answer row: the metric's worst value, as the core pads.
        self._worst = _worst_distance(self._params[3])
        self._insertion = insertion
        self._storage = storage
        self._index = self._empty()
        self._threads = max(1, threads)
        self._to_global: dict[int, int] | None = None
        self._to_core: dict[int, int] | None = None
        self._next_local = 0
        self._staged: dict[str, _Staged] = {}
        self._filters: dict[str, _Filters] = {}
        self._cancelled: collections.OrderedDict[str, None] = collections.OrderedDict()
        # One work thread: builds and batches queue here, each spread over
        # the worker's threads by the core.
        self._pool = ThreadPoolExecutor(1, thread_name_prefix="lumetra-shard")

    def _empty(self) -> HnswCPU:
        return HnswCPU(*self._params, insertion=self._insertion, storage=self._storage)

    def _core_ids(self, ids: IdArray) -> IdArray:
        if self._to_core is None:
            return ids
        to_core = self._to_core
        return np.fromiter((to_core[int(g)] for g in ids), dtype=np.int64, count=len(ids))

    def _global_ids(self, ids: IdArray) -> IdArray:
        if self._to_global is None:
            return ids
        to_global = self._to_global
        return np.fromiter((to_global[int(c)] for c in ids), dtype=np.int64, count=len(ids))

    # ---- cancellation ------------------------------------------------------------

    async def cancel(self, call: str) -> None:
        """Stop the work of `call` at its next step and drop what it staged."""
        self._cancelled[call] = None
        while len(self._cancelled) > _CANCELS_KEPT:
            self._cancelled.popitem(last=False)
        self._staged.pop(call, None)
        self._filters.pop(call, None)

    def _check(self, call: str) -> None:
        if call in self._cancelled:
            raise Cancelled(call)

    def _check_writable(self) -> None:
        # A mapped live index refuses changes itself; new content built beside
        # it (a create, an update or a compaction of a copy) is refused here alike.
        if self._index.mapped:
            raise RuntimeError(MAPPED_READ_ONLY)

    # ---- building ------------------------------------------------------------

    async def begin(self, call: str, rows: int, dimension: int) -> None:
        """Make room for `rows` rows of `dimension` values and their global ids.

        The room is taken here, before any row is sent, so a shard that cannot
        hold the rows raises MemoryError at once.
        """
        self._check(call)
        self._check_writable()
        self._staged[call] = _Staged(np.empty((rows, dimension), dtype=np.float32), np.empty(rows, dtype=np.int64))

    async def put(self, call: str, offset: int, rows: FloatRows, ids: IdArray) -> None:
        """Rows offset, offset + 1, ... of what `call` began, with their global ids."""
        self._check(call)
        staged = self._staged[call]
        staged.rows[offset : offset + len(rows)] = rows
        staged.ids[offset : offset + len(rows)] = ids
        staged.received += len(rows)

    async def build(self, call: str) -> int:
        """Build an index of the received block beside the live one, to replace it."""
        staged = self._received(call)
        loop = asyncio.get_running_loop()
        index = await loop.run_in_executor(self._pool, self._build_rows, call, staged.rows, staged.ids)
        self._check(call)
        staged.index, staged.built, staged.replaces = index, True, True
        return len(staged.rows)

    async def build_update(self, call: str) -> int:
        """A copy of the live index with the received rows replacing the vectors of their ids."""
        staged = self._received(call)
        loop = asyncio.get_running_loop()
        index = await loop.run_in_executor(self._pool, self._updated, call, staged.rows,
                                           self._core_ids(staged.ids))
        self._check(call)
        staged.index, staged.built = index, True
        return len(staged.rows)

    async def build_compact(self, call: str) -> int:
        """A copy of the live index without its removed nodes."""
        self._check(call)
        self._check_writable()
        loop = asyncio.get_running_loop()
        index = await loop.run_in_executor(self._pool, self._compacted, call)
        self._check(call)
        self._staged[call] = _Staged(np.empty((0, 0), dtype=np.float32), np.empty(0, dtype=np.int64), index,
                                     built=True)
        return len(index)

    def _received(self, call: str) -> _Staged:
        self._check(call)
        staged = self._staged[call]
        if staged.received != len(staged.rows):
            raise RuntimeError(BLOCK_INCOMPLETE)
        return staged

    def _updated(self, call: str, rows: FloatRows, core_ids: IdArray) -> HnswCPU:
        # One core call: its graph is the one update() on the live index
        # would make, and the live index stays untouched until commit.
        self._check(call)
        index = copy.copy(self._index)
        index.update(core_ids, rows, num_threads=self._threads)
        return index

    def _compacted(self, call: str) -> HnswCPU:
        self._check(call)
        index = copy.copy(self._index)
        index.compact(num_threads=self._threads)
        return index

    def _build_rows(self, call: str, block: FloatRows, ids: IdArray) -> HnswCPU:
        """The core's batched insertion of `block` on the worker's threads, in steps.

        Each step hands the core whole batches (see _batch_end), so the
        graph is the one a single create(block, ids=ids, num_threads=...)
        builds, whatever the steps; the cancel mark is checked between them.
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
                index.create(block[:end], ids=ids[:end], num_threads=self._threads)
            else:
                index.add_batch(block[done:end], ids=ids[done:end], num_threads=self._threads)
            rate = (end - done) / max(time.perf_counter() - began, 1e-6)
            rows_per_step = max(_FIRST_BUILD_STEP, int(rate * _BUILD_STEP))
            done = end
        return index

    async def commit(self, call: str) -> int:
        """Make what `call` built the shard's live index."""
        staged = self._staged.pop(call)
        if not staged.built or staged.index is None:
            raise RuntimeError(COMMIT_UNBUILT)
        self._index = staged.index
        if staged.replaces:
            self._to_global = self._to_core = None
        return len(self._index)

    async def discard(self, call: str) -> None:
        """Forget what `call` staged; the live content stays."""
        await self.cancel(call)

    async def add(self, call: str, vector: FloatRows, global_id: int) -> int:
        """Append one vector under `global_id`."""
        self._check(call)
        if self._to_core is None:
            self._index.add(vector, id=global_id)
        else:
            # A local id above every present one: ids never change the graph.
            local = self._next_local
            self._index.add(vector, id=local)
            assert self._to_global is not None
            self._to_core[global_id] = local
            self._to_global[local] = global_id
            self._next_local = local + 1
        return len(self._index)

    async def remove(self, call: str, ids: IdArray) -> int:
        """Take the vectors of global `ids` out; the client checked they are here."""
        self._check(call)
        self._index.remove(self._core_ids(ids))
        if self._to_core is not None and self._to_global is not None:
            for g in ids.tolist():
                del self._to_global[self._to_core.pop(g)]
        return len(self._index)

    async def get(self, call: str, ids: IdArray) -> FloatRows:
        """The stored vectors of global `ids`."""
        self._check(call)
        return self._index.get(self._core_ids(ids))

    async def ids(self) -> IdArray:
        """The global ids of the shard's vectors, in its insertion order."""
        return self._global_ids(self._index.ids())

    async def size(self) -> int:
        return len(self._index)

    # ---- keeping -------------------------------------------------------------

    async def save(self, call: str, path: str) -> dict[str, int]:
        """Write the index to `path` and the global ids of its vectors to `path`.ids.

        Returns what the manifest records of the two files: the vector count,
        their sizes, the index file's own CRC-32C (its last four bytes), a
        CRC-32 of the ids file, and whether the file's own ids are local ones
        (a shard of the layout without callers' ids). A save cancelled while
        it wrote removes what it wrote: the client rolled the save back and
        will not name the files.
        """
        self._check(call)
        loop = asyncio.get_running_loop()
        return await loop.run_in_executor(self._pool, self._save, call, path)

    def _save(self, call: str, path: str) -> dict[str, int]:
        ids = np.ascontiguousarray(self._global_ids(self._index.ids()), dtype="<i8").tobytes()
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
        return {"vectors": len(self._index), "index_bytes": os.path.getsize(path), "index_crc32c": index_crc,
                "ids_bytes": len(ids), "ids_crc32": zlib.crc32(ids), "local_ids": int(self._to_core is not None)}

    async def load(self, call: str, path: str, vectors: int, local_ids: bool,
                   mapped: bool = False) -> tuple[int, int]:
        """Replace the content with the index at `path` and the global ids beside it.

        The ids file lists the global id of each of the file's vectors in its
        order. They must be the file's own ids, unless `local_ids`: then the
        file's ids are local ones and the shard keeps the table between them.
        Returns the vector count and the dimension, for the client to check
        against the manifest. With `mapped` the file is mapped read-only
        (HnswCPU.load(path, mmap=True)) and the shard refuses every change.
        """
        self._check(call)
        loop = asyncio.get_running_loop()
        return await loop.run_in_executor(self._pool, self._load, path, vectors, local_ids, mapped)

    def _load(self, path: str, vectors: int, local_ids: bool, mapped: bool) -> tuple[int, int]:
        index = HnswCPU.load(path, mmap=mapped)
        with open(ids_file(path), "rb") as f:
            ids = np.frombuffer(f.read(), dtype="<i8").astype(np.int64)
        M, ef, _, metric = self._params
        if (len(index), len(ids)) != (vectors, vectors) or (
                index.M(), index.ef_construction(), index.distance_type(), index.insertion(),
                index.storage()) != (M, ef, metric, self._insertion, self._storage):
            raise ValueError(MISMATCH)
        own = index.ids()
        if np.array_equal(own, ids):
            self._to_global = self._to_core = None
        elif local_ids:
            self._to_global = dict(zip(own.tolist(), ids.tolist()))
            self._to_core = dict(zip(ids.tolist(), own.tolist()))
            self._next_local = int(own.max()) + 1 if len(own) else 0
        else:
            raise ValueError(MISMATCH)
        self._index = index
        return vectors, index.dimension()

    async def release(self) -> None:
        """Free the index before the worker goes away."""
        self._staged.clear()
        self._filters.clear()
        self._index = self._empty()
        self._to_global = self._to_core = None
        self._pool.shutdown(wait=False, cancel_futures=True)

    # ---- querying ------------------------------------------------------------

    async def filter_begin(self, call: str, size: int) -> None:
        """Make room for the `size` values of `call`'s filters (see _Filters)."""
        self._check(call)
        self._filters[call] = _Filters(np.empty(size, dtype=np.int64))

    async def filter_put(self, call: str, offset: int, values: IdArray) -> None:
        """Values offset, offset + 1, ... of `call`'s filters."""
        self._check(call)
        filters = self._filters[call]
        filters.data[offset : offset + len(values)] = values
        filters.received += len(values)

    async def filter_end(self, call: str, count: int, per_query: bool) -> None:
        """Build the `count` sets of `call`'s filters: one for every query, or one per query."""
        self._check(call)
        filters = self._filters[call]
        if filters.received != len(filters.data):
            raise RuntimeError(FILTER_INCOMPLETE)
        loop = asyncio.get_running_loop()
        sets = await loop.run_in_executor(self._pool, self._filter_sets, filters.data, count)
        self._check(call)
        filters.per_query, filters.sets = per_query, sets

    async def forget(self, call: str) -> None:
        """Drop the filters of a search call that has ended."""
        self._filters.pop(call, None)

    def _filter_sets(self, data: IdArray, count: int) -> list[IdSet | None]:
        counts = data[:count]
        ends = count + np.cumsum(np.maximum(counts, 0))
        sets: list[IdSet | None] = []
        for c, end in zip(counts.tolist(), ends.tolist()):
            sets.append(None if c < 0 else IdSet(self._core_filter(data[end - c : end])))
        return sets

    def _core_filter(self, ids: IdArray) -> IdArray:
        """The core ids of those global `ids` this shard holds; a shard whose core ids are
        the global ones takes them as they are (an id it lacks is never answered)."""
        if self._to_core is None:
            return ids
        to_core = self._to_core
        return np.array([to_core[g] for g in ids.tolist() if g in to_core], dtype=np.int64)

    async def search(self, call: str, queries: FloatRows, k: int, ef_search: int, exact: bool = False,
                     first: int | None = None) -> tuple[IdArray, ValueArray]:
        """The shard's top answers to every query, as global ids and raw metric values.

        With `first`, the queries are rows first, first + 1, ... of a call
        whose filters the shard has built (filter_end). `exact` scans every
        present vector that may be answered.

        The rows have as many columns as a search here can return, so the
        reply (and the memory for it) follows the answers, not k:
        min(k, ef_search, size) for a plain walk, which keeps at most
        ef_search; min(k, size) for a filtered or exact search, which returns
        up to k whatever ef_search (and no more than a shared filter holds).
        Rows are in the index's order; a row with fewer answers ends in id -1
        and the metric's worst value.
        """
        self._check(call)
        filters = None if first is None else self._filters[call]
        loop = asyncio.get_running_loop()
        return await loop.run_in_executor(self._pool, self._search_rows, call, queries, k, ef_search, exact,
                                          filters, first or 0)

    def _search_rows(self, call: str, queries: FloatRows, k: int, ef_search: int, exact: bool = False,
                     filters: _Filters | None = None, first: int = 0) -> tuple[IdArray, ValueArray]:
        index, to_global = self._index, self._to_global
        sets = None if filters is None else filters.sets
        if filters is not None and sets is None:
            raise RuntimeError(FILTER_INCOMPLETE)
        shared: IdSet | None = None
        if sets is None:
            width = max(0, min(k, len(index) if exact else min(ef_search, len(index))))
        elif filters is not None and filters.per_query:
            width = max(0, min(k, len(index)))
        else:
            shared = sets[0]
            width = max(0, min(k, len(index), len(shared) if shared is not None else len(index)))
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
            # The core's exact values, padded with id -1 and the worst value;
            # per-query filters as the core takes them (None: a plain walk).
            rows_filter = sets[first + start : first + stop] if sets is not None and shared is None else shared
            local, values = index.search_batch(queries[start:stop], width, ef_search, self._threads,
                                               filter=rows_filter, exact=exact)
            rate = (stop - start) / max(time.perf_counter() - began, 1e-6)
            step = max(self._threads, int(rate * _SEARCH_STEP))
            if to_global is None:
                out_ids[start:stop] = local
            else:
                found = local >= 0
                out_ids[start:stop][found] = np.fromiter((to_global[c] for c in local[found].tolist()),
                                                         dtype=np.int64, count=int(found.sum()))
            out_values[start:stop] = values
            start = stop
        return out_ids, out_values
