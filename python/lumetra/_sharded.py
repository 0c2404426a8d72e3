"""The sharded index: one HNSW index split into shards, each an HnswCPU inside
Dask workers, optionally replicated.

This is the facade callers see (`lumetra.ShardedIndex`): it checks arguments
as HnswCPU does (the extension module converts the arrays, an empty HnswCPU
checks k and ef_search, the refusal texts are the module's), orders calls with
a readers-writer lock, cuts each call into steps for the shards and merges
their answers. Running the steps, with the replicas' faults, is _replicas.py;
the cluster, _cluster.py; the saved directory, _manifest.py; the texts,
_errors.py; the shard itself, on the workers, _shard.py.
"""

from __future__ import annotations

import itertools
import operator
import os
import threading
import uuid
import weakref
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import dataclass
from types import TracebackType
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from _lumetra import DistanceType, HnswCPU, IdSet, _float32_array, _per_query_filters, _worst_distance

from . import _errors as err
from ._cluster import abandon, import_distributed, interrupt_deferred, shutdown, start_cluster
from ._errors import ShardLostError
from ._manifest import (make_directory, new_manifest, next_generation, read_manifest, remove_all_but,
                        remove_generation, shard_file, write_manifest, write_order)
from ._replicas import (CHUNK_BYTES, Lane, Replica, ReplicaGroup, Step, chained_steps, fixed_steps, search_blocks,
                        search_steps, shared_steps)

if TYPE_CHECKING:
    from distributed import Client, LocalCluster

__all__ = ["ShardLostError", "ShardedIndex"]

_UINT32 = 1 << 32

# What the empty probe index checks k and ef_search of a batch with.
_NO_QUERIES = np.empty((0, 1), dtype=np.float32)

_ID_MAX = (1 << 63) - 1

IdArray = npt.NDArray[np.int64]


def _is_index(obj: object) -> bool:
    """Whether obj is one integer the way the extension module reads an id: an
    int or an object with __index__ (a NumPy integer), never a bool."""
    return not isinstance(obj, bool) and hasattr(type(obj), "__index__")


def _one_id(obj: object) -> int:
    """An id as HnswCPU.add reads one, with its refusals."""
    if not _is_index(obj):
        raise ValueError(err.IDS_INTEGER)
    value = operator.index(obj)  # type: ignore[arg-type]
    if not 0 <= value <= _ID_MAX:
        raise ValueError(err.ID_RANGE)
    return value


def _repeats(ids: IdArray) -> bool:
    return len(np.unique(ids)) != len(ids)


def _count(value: object, name: str) -> int:
    if isinstance(value, bool):
        raise TypeError(err.COUNT_NOT_INT.format(name=name))
    try:
        count = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(err.COUNT_TYPE.format(name=name, type=type(value).__name__)) from None
    if count < 1:
        raise ValueError(err.COUNT_POSITIVE.format(name=name))
    return count


def _filter_ids(obj: object) -> IdArray | None:
    """One filter as HnswCPU reads it (None, an IdSet, or an array-like of
    non-negative ids), as its distinct ids ascending; the extension module's
    IdSet converts and refuses, so the refusals are HnswCPU's own."""
    if obj is None:
        return None
    if isinstance(obj, IdSet):
        return obj.ids()
    # The module's own conversion and refusals (TypeError for what it cannot read).
    return IdSet(obj).ids()  # type: ignore[arg-type]


def _per_query(obj: object) -> bool:
    """Whether a search_batch filter holds one filter per query: HnswCPU's own rule."""
    return _per_query_filters(obj)


@dataclass
class _Filters:
    """The filters of one search call, read on the client before any shard is asked."""

    # One filter for every query (per_query False), or one per query; None:
    # that query may be answered by any id.
    sets: list[IdArray | None]
    per_query: bool

    def shard_data(self, shards: int, by_residue: bool) -> list[IdArray]:
        """What each shard is sent: the number of ids of each filter (-1 for
        None), then every filter's ids in turn. With `by_residue` (every
        present id x lives on shard x % shards) a shard gets only the ids of
        its residue, which are the only ones it could answer; otherwise each
        gets every id."""
        counts = np.array([-1 if f is None else len(f) for f in self.sets], dtype=np.int64)
        given = [f for f in self.sets if f is not None]
        flat = np.concatenate(given) if given else np.empty(0, dtype=np.int64)
        if not by_residue or shards == 1:
            return [np.concatenate([counts, flat])] * shards
        rows = np.repeat(np.arange(len(counts)), np.maximum(counts, 0))
        residue = flat % shards
        out = []
        for s in range(shards):
            mine = residue == s
            own = np.bincount(rows[mine], minlength=len(counts)).astype(np.int64)
            own[counts < 0] = -1
            out.append(np.concatenate([own, flat[mine]]))
        return out


def _shared_filter(obj: object) -> _Filters | None:
    ids = _filter_ids(obj)
    return None if ids is None else _Filters([ids], per_query=False)


def _batch_filters(obj: object, rows: int) -> _Filters | None:
    """The filter argument of search_batch, read and refused as HnswCPU reads it."""
    if obj is None or not _per_query(obj):
        return _shared_filter(obj)
    items: Sequence[object] = obj  # type: ignore[assignment]  # a list, tuple or 2D array
    if len(items) != rows:
        raise ValueError(err.FILTERS_LENGTH)
    return _Filters([_filter_ids(items[i]) for i in range(rows)], per_query=True)


def _as_float32(obj: object, method: str, name: str) -> npt.NDArray[np.float32]:
    """obj converted exactly as HnswCPU converts an array argument.

    The extension module's own conversion does it, so the sharded index takes
    and refuses the same objects; only a refusal's text names this method.
    """
    try:
        return _float32_array(obj)  # type: ignore[arg-type]  # refusals are its to raise
    except TypeError:
        raise TypeError(err.ARRAY_TYPE.format(method=method, name=name, type=type(obj).__name__)) from None


class _RWLock:
    """Many readers (searches, get, save) or one writer (create, add, remove,
    update, compact, close) at a time.

    Writers are served in turn; a waiting writer holds back new readers, so a
    stream of searches cannot starve an add.
    """

    def __init__(self) -> None:
        self._cond = threading.Condition()
        self._readers = 0
        self._writer = False
        self._writers_waiting = 0

    def acquire_read(self) -> None:
        with self._cond:
            while self._writer or self._writers_waiting:
                self._cond.wait(0.1)
            self._readers += 1

    def release_read(self) -> None:
        with self._cond:
            self._readers -= 1
            if self._readers == 0:
                self._cond.notify_all()

    def acquire_write(self) -> None:
        with self._cond:
            self._writers_waiting += 1
            try:
                while self._writer or self._readers:
                    self._cond.wait(0.1)
            finally:
                self._writers_waiting -= 1
            self._writer = True

    def release_write(self) -> None:
        with self._cond:
            self._writer = False
            self._cond.notify_all()


class ShardedIndex:
    """An HNSW index split into `shards` HnswCPU indexes on Dask workers.

    Shard s holds HnswCPU(M, ef_construction, (seed + s) % 2**32,
    distance_type, insertion=insertion, storage=storage); seed itself must be one HnswCPU
    takes (0 to 2**32 - 1). The insertion rule defaults to "repair" here
    (HnswCPU's default stays "free_slot"): its graphs keep their recall at
    large sizes and small M, where the free-slot rule's fall (the README has
    the figures). Each shard is held `replicas` times over, each replica a
    Dask actor on a worker of its own.
    Replicas receive the same calls, so they hold the same graph and give the
    same answers; searches are spread over them, and a replica whose worker
    dies is dropped while another is left.

    With client=None the index starts its own LocalCluster on 127.0.0.1
    (shards x replicas worker processes, each with an equal share of the
    cores, TLS with credentials made for that cluster, no dashboard) and
    stops it on close(); given a distributed.Client it uses that cluster and
    its security settings and leaves it running.

    Ids are the callers' ids, as in HnswCPU: create(data, ids=...) and
    add(vector, id=...) take non-negative ints; without them a row gets the
    number of rows added since the last create (create gives row i id i, add
    the next one). The vector of id x lives on shard x % shards, on every
    replica of that shard. The index knows every present id itself (a dict
    of id to shard, in insertion order), so refusals come before any shard
    changes and `in`, ids() and len() need no shard.

    A search asks every shard for its local top answers and merges them by
    (distance, id), most similar first for INNER_PRODUCT and COSINE. The
    distances are the core's exact values, so the merge ranks the candidates
    as one index would. Calls from several threads are safe: searches run
    together, create and add wait for running searches and run one at a time.
    """

    def __init__(self, shards: int, M: int = 16, ef_construction: int = 200, seed: int = 42,
                 distance_type: DistanceType = DistanceType.L2, client: Client | None = None,
                 replicas: int = 1, *, insertion: str = "repair", storage: str = "float32") -> None:
        self._closed = True  # until the shards exist
        count = _count(shards, "shards")
        copies = _count(replicas, "replicas")
        # The extension module checks and converts the index parameters; an
        # empty index of the same kind later checks query arguments the same way.
        self._probe = HnswCPU(M, ef_construction, seed, distance_type, insertion=insertion, storage=storage)
        self._shards = count
        self._replicas = copies
        self._metric = self._probe.distance_type()
        # What pads a short answer row, and the metric's direction: the core's padding is +inf where
        # smaller values are nearer (a distance), -inf where larger are (a similarity).
        self._worst = _worst_distance(self._metric)
        self._seed = operator.index(seed)
        # Every present id and its shard, in insertion order (an update moves
        # its ids to the end, as HnswCPU's ids() lists them).
        self._where: dict[int, int] = {}
        # The next default id: the rows added since the last create.
        self._next_id = 0
        # Whether every present id x lives on shard x % shards: false only for
        # a directory of the layout before callers' ids, until the next create.
        self._by_residue = True
        self._dim = 0
        # Loaded with mmap=True: every shard maps its file and refuses changes.
        self._mapped = False
        self._lock = _RWLock()
        self._turn = itertools.count()  # spreads single queries over replicas
        dask, distributed = import_distributed()

        self._cluster: LocalCluster | None = None
        scratch: str | None = None
        if client is None:
            self._cluster, client, scratch = start_cluster(dask, distributed, count * copies)
        elif not isinstance(client, distributed.Client):
            raise TypeError(err.CLIENT_TYPE.format(type=type(client).__name__))
        elif client.status in ("closing", "closed"):
            raise RuntimeError(err.CLIENT_CLOSED)
        self._client: Client = client
        # The finalizer holds the group, not the index: it releases the
        # shards placed so far even when placement is cut short.
        self._group = ReplicaGroup(count)
        self._finalizer = weakref.finalize(self, shutdown, self._group.release, client, self._cluster,
                                          scratch)
        seed, metric, rule, kept_as = self._seed, self._metric.value, self._probe.insertion(), self._probe.storage()
        try:
            self._group.place(client, copies, lambda s, threads: (
                M, ef_construction, (seed + s) % _UINT32, metric, threads, rule, kept_as))
        except BaseException:
            if scratch is not None:
                # The index's own cluster holds nothing yet: stopped at once, as a cut-short start is.
                self._finalizer.detach()
                abandon(self._cluster, client, scratch)
            else:
                self._finalizer()
            raise
        self._closed = False

    # ---- lifecycle -------------------------------------------------------------

    def close(self) -> None:
        """Release the shards; stop the cluster if this index started it."""
        if self._closed:
            return
        self._lock.acquire_write()
        try:
            if self._closed:
                return
            self._closed = True
            self._finalizer()
        finally:
            self._lock.release_write()

    def __enter__(self) -> ShardedIndex:
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        self.close()

    def __copy__(self) -> ShardedIndex:
        raise TypeError(err.NOT_COPYABLE)

    def __deepcopy__(self, memo: dict[int, Any]) -> ShardedIndex:
        raise TypeError(err.NOT_COPYABLE)

    def __reduce_ex__(self, protocol: object) -> Any:
        raise TypeError(err.NOT_COPYABLE)

    def __repr__(self) -> str:
        state = "closed" if self._closed else f"{len(self._where)} vectors of dimension {self._dim}"
        return (f"<lumetra.ShardedIndex: {self._shards} shards x {self._replicas} replicas, "
                f"{self._metric}, {state}>")

    # ---- accessors -------------------------------------------------------------

    def __len__(self) -> int:
        """The number of present vectors (removed ones not counted)."""
        return len(self._where)

    def __contains__(self, id: object) -> bool:
        """Whether a vector of the index has this id; anything but a non-negative int has none."""
        if not _is_index(id):
            return False
        return operator.index(id) in self._where  # type: ignore[arg-type]

    def ids(self) -> npt.NDArray[np.int64]:
        """The ids of the present vectors as int64, in insertion order.

        The order of every call over all shards, as HnswCPU's ids() orders
        its own: an updated id comes where its update put it, last.
        """
        self._lock.acquire_read()
        try:
            return np.fromiter(self._where, dtype=np.int64, count=len(self._where))
        finally:
            self._lock.release_read()

    @property
    def shards(self) -> int:
        return self._shards

    @property
    def replicas(self) -> int:
        """Replicas each shard was made with (some may since have been lost)."""
        return self._replicas

    @property
    def client(self) -> Client:
        """The Dask client the shards run under."""
        return self._client

    @property
    def workers(self) -> list[list[str]]:
        """Addresses of the workers that hold each shard's live replicas, by shard number."""
        return self._group.live_workers()

    def dimension(self) -> int:
        return self._dim

    def M(self) -> int:
        return self._probe.M()

    def ef_construction(self) -> int:
        return self._probe.ef_construction()

    def insertion(self) -> str:
        """The insertion rule every shard builds with: "free_slot" or "repair"."""
        return self._probe.insertion()

    def storage(self) -> str:
        """The type every shard keeps its vectors in: "float32", "float16" or "bfloat16"."""
        return self._probe.storage()

    def distance_type(self) -> DistanceType:
        return self._metric

    # ---- building ----------------------------------------------------------------

    def _id_list(self, ids: object) -> IdArray:
        """The ids an `ids` argument names, read and refused as HnswCPU reads them.

        The empty probe index's get reads them with the extension module's
        own rules (an int, or a 1D array of ints) and refuses what HnswCPU
        refuses; it then names the first id as missing.
        """
        try:
            self._probe.get(ids)  # type: ignore[arg-type]  # refusals are its to raise
        except KeyError:
            pass
        if _is_index(ids) and not hasattr(ids, "__len__"):
            return np.array([operator.index(ids)], dtype=np.int64)  # type: ignore[arg-type]
        arr = np.asarray(ids)
        if arr.ndim == 0:
            return np.array([operator.index(arr.item())], dtype=np.int64)
        return arr.astype(np.int64)

    def _present(self, ids: IdArray) -> list[int]:
        """The shard of every id; KeyError naming the first one that no vector has."""
        where = self._where
        shards = []
        for g in ids.tolist():
            s = where.get(g)
            if s is None:
                raise KeyError(g)
            shards.append(s)
        return shards

    def create(self, data: npt.ArrayLike, *, ids: object = None) -> None:
        """Replace the content with the rows of `data`; row i gets id i, or ids[i].

        Row i with id x goes to shard x % shards, the rows of a shard in
        their order. The rows and ids are checked before any shard changes,
        so a refused call leaves the index as it was (HnswCPU keeps the rows
        before a bad one; a prefix spread over parallel blocks would mean
        nothing). Each shard builds beside its live index, and the new
        content replaces the old only once every shard has built, so a
        create that fails or is interrupted also leaves the index as it was.
        """
        self._check_writable()
        arr = _as_float32(data, "create", "data")
        if arr.ndim != 2:
            raise ValueError(err.DATA_2D)
        n, d = arr.shape
        if ids is None:
            gids = np.arange(n, dtype=np.int64)
        else:
            gids = self._id_list(ids)
            if len(gids) != n:
                raise ValueError(err.IDS_LENGTH)
            if _repeats(gids):
                raise ValueError(err.ID_REPEATED)
        if n and d == 0:
            raise ValueError(err.EMBEDDING_DIMENSION_POSITIVE)
        if n and not np.isfinite(arr).all():
            raise ValueError(err.EMBEDDING_FINITE)
        self._lock.acquire_write()
        try:
            self._check_usable()
            self._create(arr, gids)
        finally:
            self._lock.release_write()

    def _put_steps(self, rep: Replica, call: str, arr: npt.NDArray[np.float32], rows: IdArray,
                   gids: IdArray) -> Iterator[tuple[Step, bool]]:
        """begin and put: rows `rows` of arr, with their ids, to one replica, in pieces of CHUNK_BYTES."""
        d = arr.shape[1]
        rows_per_put = max(1, CHUNK_BYTES // max(1, 4 * d))
        yield Step(rep, "begin", (call, len(rows), d)), True
        for lo in range(0, len(rows), rows_per_put):
            piece = rows[lo:lo + rows_per_put]
            yield Step(rep, "put", (call, lo, arr[piece], gids[piece])), False

    def _create(self, arr: npt.NDArray[np.float32], gids: IdArray) -> None:
        n, d = arr.shape
        call = uuid.uuid4().hex
        placement = gids % self._shards
        members = [np.flatnonzero(placement == s) for s in range(self._shards)]

        def steps(rep: Replica) -> Iterator[tuple[Step, bool]]:
            yield from self._put_steps(rep, call, arr, members[rep.shard], gids)
            yield Step(rep, "build", (call,)), True

        try:
            self._group.run(call, [Lane(rep, fixed_steps(steps(rep))) for rep in self._group.live()])
            where = dict(zip(gids.tolist(), placement.tolist()))
        except BaseException:
            self._group.discard(call)
            raise
        # Every shard has built: switch all of them over. A few milliseconds,
        # which Ctrl-C must not cut in two (some shards new, some old).
        with interrupt_deferred():
            self._commit(call, range(self._shards))
            self._where = where
            self._by_residue = True
            self._next_id = n
            self._dim = d if n else 0

    def _commit(self, call: str, shards: Iterable[int]) -> None:
        """Swap in what `call` staged on every live replica of `shards`."""
        self._group.run(call, [Lane(rep, fixed_steps([(Step(rep, "commit", (call,)), True)]))
                               for s in shards for rep in self._group.live(s)])

    def _run_settled(self, call: str, shards: Iterable[int],
                     steps: Callable[[Replica], list[tuple[Step, bool]]]) -> None:
        """Run steps(rep) on every live replica of `shards`, each to its end.

        A replica that fails (MemoryError, say) where another replica of its
        shard got through no longer agrees with it and is dropped; when some
        shard has no replica that got through, its failure is raised.
        """
        through: list[Replica] = []
        lanes = []
        shards = list(shards)
        for s in shards:
            for rep in self._group.live(s):
                rep_steps = steps(rep)
                rep_steps[-1][0].on_done = lambda _result, rep=rep: through.append(rep)
                lanes.append(Lane(rep, fixed_steps(rep_steps)))
        try:
            self._group.run(call, lanes, settle=True)
        except (ShardLostError, KeyboardInterrupt):
            raise
        except Exception:
            if not all(any(r.shard == s for r in through) for s in shards):
                raise
            for s in shards:
                self._group.keep_only(s, [r for r in through if r.shard == s])

    def add(self, vector: npt.ArrayLike, *, id: object = None) -> None:
        """Append one vector under `id`, or under the next default id, on shard id % shards."""
        self._check_writable()
        v = _as_float32(vector, "add", "vector")
        if v.ndim != 1:
            raise ValueError(err.EMBEDDING_1D)
        given = None if id is None else _one_id(id)
        if len(v) == 0:
            raise ValueError(err.EMBEDDING_EMPTY)
        self._lock.acquire_write()
        try:
            if self._dim and len(v) != self._dim:
                raise ValueError(err.EMBEDDING_DIMENSION)
            if not np.isfinite(v).all():
                raise ValueError(err.EMBEDDING_FINITE)
            gid = self._next_id if given is None else given
            if gid in self._where:
                raise ValueError(err.ID_TAKEN)
            self._check_usable()
            call = uuid.uuid4().hex
            shard = gid % self._shards
            replicas = self._group.live(shard)
            try:
                self._group.run(call, [Lane(rep, fixed_steps([(Step(rep, "add", (call, v, gid)), True)]))
                                       for rep in replicas], settle=True)
            except (ShardLostError, KeyboardInterrupt):
                raise
            except Exception:
                # A replica that failed (MemoryError, say) while another took
                # the vector no longer agrees with it: keep the ones that did.
                if not self._group.keep_replicas_that_added(shard):
                    raise
            self._where[gid] = shard
            self._next_id += 1
            self._dim = len(v)
        finally:
            self._lock.release_write()

    # ---- reading back, removing, updating ------------------------------------------

    def get(self, ids: object) -> npt.NDArray[np.float32]:
        """The stored vectors of `ids`, float32 (len(ids), dimension), bit for bit as added.

        ids: an int or a 1D array of ints, an id may come twice. KeyError
        names the first id that no vector has; nothing is fetched then.
        """
        gids = self._id_list(ids)
        self._lock.acquire_read()
        try:
            self._check_usable()
            placed = np.array(self._present(gids), dtype=np.int64)
            d = self._dim
            out = np.empty((len(gids), d), dtype=np.float32)
            if not len(gids):
                return out
            call = uuid.uuid4().hex
            rows = max(1, CHUNK_BYTES // (4 * d))
            lanes: list[Lane] = []
            parts: list[tuple[IdArray, dict[int, Any]]] = []
            for s in np.unique(placed).tolist():
                members = np.flatnonzero(placed == s)
                mine = gids[members]
                got: dict[int, Any] = {}
                parts.append((members, got))
                queue = [(lo, min(len(mine), lo + rows)) for lo in range(0, len(mine), rows)]
                def args(lo: int, hi: int, mine: IdArray = mine) -> tuple[Any, ...]:
                    return call, mine[lo:hi]

                for rep in self._group.live(s):
                    lanes.append(Lane(rep, shared_steps(rep, queue, got.__setitem__, "get", args)))
                if not self._group.live(s):
                    raise ShardLostError(s, self._group.by_shard[s][-1].worker)
            self._group.run(call, lanes)
            for members, got in parts:
                out[members] = np.concatenate([got[lo] for lo in sorted(got)])
            return out
        finally:
            self._lock.release_read()

    def _by_shard(self, gids: IdArray, placed: list[int]) -> dict[int, IdArray]:
        """The positions of the call's ids on each shard they touch, in call order."""
        placement = np.array(placed, dtype=np.int64)
        return {s: np.flatnonzero(placement == s) for s in np.unique(placement).tolist()}

    def remove(self, ids: object) -> None:
        """Take the vectors of `ids` out of the index, on every shard or on none.

        ids: an int or a 1D array of ints, none twice. KeyError names the
        first id that no vector has; nothing is removed then. The shards'
        removes run together with Ctrl-C held back (each only clears marks,
        milliseconds), so a Ctrl-C comes after all of them.
        """
        self._check_writable()
        gids = self._id_list(ids)
        if _repeats(gids):
            raise ValueError(err.ID_REPEATED)
        self._lock.acquire_write()
        try:
            self._check_usable()
            touched = self._by_shard(gids, self._present(gids))
            if not touched:
                return
            call = uuid.uuid4().hex
            with interrupt_deferred():
                self._run_settled(call, touched, lambda rep: [
                    (Step(rep, "remove", (call, gids[touched[rep.shard]])), True)])
                for g in gids.tolist():
                    del self._where[g]
        finally:
            self._lock.release_write()

    def update(self, ids: object, data: npt.ArrayLike) -> None:
        """Replace the vectors of `ids` by the rows of `data`, on every shard or on none.

        As remove(ids) and then adding the rows under the same ids, each on
        the shard that holds it: the ids come last in ids(), the next
        default id does not move. Everything is checked first (as HnswCPU's
        update checks, KeyError naming the first missing id). Each shard
        then builds its update on a copy of its index beside the live one,
        and the copies replace the live indexes only once every shard has
        built, with Ctrl-C held back for that switch: a refusal, Ctrl-C, a
        MemoryError or a lost shard leaves the index as it was. A shard
        touched by the call holds its index twice for the call's duration.
        """
        self._check_writable()
        arr = _as_float32(data, "update", "data")
        if arr.ndim != 2:
            raise ValueError(err.DATA_2D)
        if ids is None:
            raise TypeError(err.IDS_NONE)
        gids = self._id_list(ids)
        n, d = arr.shape
        if len(gids) != n:
            raise ValueError(err.IDS_LENGTH)
        if n and d == 0:
            raise ValueError(err.EMBEDDING_DIMENSION_POSITIVE)
        self._lock.acquire_write()
        try:
            if n and self._dim and d != self._dim:
                raise ValueError(err.EMBEDDING_DIMENSION)
            if n and not np.isfinite(arr).all():
                raise ValueError(err.EMBEDDING_FINITE)
            if _repeats(gids):
                raise ValueError(err.ID_REPEATED)
            placed = self._present(gids)
            self._check_usable()
            touched = self._by_shard(gids, placed)
            if not touched:
                return
            call = uuid.uuid4().hex

            def steps(rep: Replica) -> list[tuple[Step, bool]]:
                return [*self._put_steps(rep, call, arr, touched[rep.shard], gids),
                        (Step(rep, "build_update", (call,)), True)]

            try:
                self._run_settled(call, touched, steps)
            except BaseException:
                self._group.discard(call)
                raise
            with interrupt_deferred():
                self._commit(call, touched)
                for g, s in zip(gids.tolist(), placed):
                    del self._where[g]
                    self._where[g] = s
        finally:
            self._lock.release_write()

    def compact(self) -> None:
        """Drop the removed vectors' nodes for good, on every shard; ids stay.

        Each shard compacts a copy of its index beside the live one (so it
        holds its index twice meanwhile), and the copies replace the live
        indexes only once every shard has compacted: a Ctrl-C, MemoryError
        or lost shard leaves the index as it was. The answers' ids and the
        present vectors are the same before and after.
        """
        self._check_writable()
        self._lock.acquire_write()
        try:
            self._check_usable()
            call = uuid.uuid4().hex
            shards = range(self._shards)
            try:
                self._run_settled(call, shards, lambda rep: [(Step(rep, "build_compact", (call,)), True)])
            except BaseException:
                self._group.discard(call)
                raise
            with interrupt_deferred():
                self._commit(call, shards)
        finally:
            self._lock.release_write()

    # ---- keeping --------------------------------------------------------------------

    def save(self, directory: str | os.PathLike[str]) -> None:
        """Write every shard into `directory` (made if missing), then its manifest.

        Each shard is written by the worker that holds it (one replica per
        shard), so the workers must see `directory`: a local disk for a local
        cluster, a shared file system for a real one. The shards write files
        of a new generation beside those of the previous save; the manifest
        (shard count, parameters, size, the files' names, sizes and
        checksums, and its own checksum) is renamed into place last, and only
        then are the files of every other generation removed. So until the
        save returns the directory loads as the previous save, and after it
        as this one, whatever stops the save: an error, Ctrl-C (held back
        until the save has finished or been rolled back) or a kill. Searches
        go on meanwhile; create and add wait. One index at a time may save
        into a directory.
        """
        path = os.path.abspath(os.fspath(directory))
        make_directory(path)
        self._lock.acquire_read()
        try:
            self._check_usable()
            self._save(path)
        finally:
            self._lock.release_read()

    def _save(self, path: str) -> None:
        call = uuid.uuid4().hex
        generation = next_generation(path)
        files: dict[int, dict[str, Any]] = {}

        def keep(shard: int) -> Callable[[Any], None]:
            return lambda result: files.__setitem__(shard, result)

        lanes = []
        for shard in range(self._shards):
            rep = self._group.live(shard)[0]
            target = os.path.join(path, shard_file(shard, generation))
            lanes.append(Lane(rep, fixed_steps([(Step(rep, "save", (call, target), keep(shard)), True)])))
        try:
            self._group.run(call, lanes)
            order = write_order(path, generation, np.fromiter(self._where, dtype=np.int64,
                                                              count=len(self._where)))
            manifest = new_manifest(
                generation=generation, shards=self._shards, replicas=self._replicas, M=self.M(),
                ef_construction=self.ef_construction(), seed=self._seed, distance_type=self._metric.name,
                insertion=self.insertion(), storage=self.storage(), size=len(self._where), dimension=self._dim, next_id=self._next_id,
                files=files, order=order)
        except BaseException:
            # Rolled back: the shards cancelled remove what they still write,
            # and what they wrote already goes here.
            with interrupt_deferred():
                remove_generation(path, generation, self._shards)
            raise
        with interrupt_deferred():
            write_manifest(path, manifest)
            remove_all_but(path, manifest)

    @classmethod
    def load(cls, directory: str | os.PathLike[str], client: Client | None = None, *,
             mmap: bool = False) -> ShardedIndex:
        """The sharded index save() wrote to `directory`, on `client`'s cluster or a new one.

        With `mmap`, each shard maps its file as HnswCPU.load(path, mmap=True)
        does (workers on one machine share the pages), and the index refuses
        every change (create, add, remove, update, compact) with RuntimeError.

        The manifest is checked in itself (its checksum) and against the
        files (sizes, checksums, the ids: each of 0..size-1 once) before any
        shard is made, and every shard checks its file as HnswCPU.load does,
        and its dimension against the manifest's. Raises OSError for a
        missing or unreadable directory or file and ValueError for one that
        is not a sharded index or does not match its manifest.
        """
        path = os.path.abspath(os.fspath(directory))
        saved = read_manifest(path)
        manifest = saved.manifest
        try:
            metric = DistanceType[manifest["distance_type"]]
            insertion = manifest["insertion"]
            # Directories saved before 16-bit storage keep float32.
            storage = manifest.get("storage", "float32")
            if not isinstance(insertion, str) or not isinstance(storage, str):
                raise TypeError("insertion or storage")
            # The index parameters, checked before a cluster is started or used.
            HnswCPU(manifest["M"], manifest["ef_construction"], manifest["seed"], metric, insertion=insertion,
                    storage=storage)
            if not manifest["shards"] or not manifest["replicas"]:
                raise ValueError("counts")
        except (KeyError, TypeError, ValueError) as exc:
            raise ValueError(err.BAD_MANIFEST) from exc
        index = cls(manifest["shards"], manifest["M"], manifest["ef_construction"], manifest["seed"],
                    metric, client=client, replicas=manifest["replicas"], insertion=insertion, storage=storage)
        try:
            index._lock.acquire_write()
            try:
                call = uuid.uuid4().hex
                lanes = []
                dimensions: list[tuple[int, int]] = []
                for rep in index._group.live():
                    entry = manifest["files"][rep.shard]
                    target = os.path.join(path, entry["index"])
                    step = Step(rep, "load", (call, target, entry["vectors"], saved.local_ids(rep.shard),
                                              bool(mmap)), dimensions.append)
                    lanes.append(Lane(rep, fixed_steps([(step, True)])))
                index._group.run(call, lanes)
                # The manifest's dimension is the one of every shard that holds vectors.
                if any(n and d != manifest["dimension"] for n, d in dimensions) or (
                        manifest["size"] and not manifest["dimension"]):
                    raise ValueError(err.MISMATCH)
                index._where = _placement(saved.shard_ids, saved.order)
                index._by_residue = all(bool((ids % index._shards == s).all())
                                        for s, ids in enumerate(saved.shard_ids))
                index._next_id = saved.next_id
                index._dim = manifest["dimension"]
                index._mapped = bool(mmap)
            finally:
                index._lock.release_write()
        except BaseException:
            index.close()
            raise
        return index

    # ---- querying ------------------------------------------------------------------

    def search(self, query: npt.ArrayLike, k: int, ef_search: int = 50, *, filter: object = None,
               exact: bool = False) -> tuple[list[int], list[float]]:
        """Ids and distances of the k nearest stored vectors, nearest first.

        Lists, as HnswCPU.search returns: at most k and at most ef_search
        answers, fewer when the index holds fewer vectors.

        filter: None, an IdSet or an array-like of non-negative int ids (any
        order, repeats allowed, ids the index lacks ignored): only those ids
        are answered, up to k of them whatever ef_search is. exact: every
        shard scans every present vector that may be answered, so the answers
        are the true k nearest over the whole index, ties to the smaller id.
        """
        q = _as_float32(query, "search", "query")
        # The query's shape, k, ef_search and exact: checked by an empty
        # HnswCPU, so every refusal reads as HnswCPU's own. The binding reads
        # the filter after its own range checks and before the core's checks,
        # so the filter is read between the two here too.
        try:
            self._probe.search(q, k, ef_search, exact=exact)
            refused = None
        except ValueError as exc:
            refused = exc
        if refused is not None and str(refused) in (err.QUERY_1D, err.K_TOO_LARGE, err.EF_SEARCH_TOO_LARGE):
            raise refused
        filters = _shared_filter(filter)
        if refused is not None:
            raise refused
        self._lock.acquire_read()
        try:
            self._check_usable()
            if not self._where:
                return [], []
            ids, values = self._search(self._checked_queries(q[None, :]), k, ef_search, pad=False,
                                       filters=filters, exact=exact)
        finally:
            self._lock.release_read()
        found = ids[0] >= 0
        return ids[0][found].tolist(), values[0][found].tolist()

    def search_batch(self, queries: npt.ArrayLike, k: int, ef_search: int = 50, *, filter: object = None,
                     exact: bool = False) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]:
        """search for every row of `queries` at once, as (n, min(k, len(self))) arrays.

        Row i holds the answers to queries[i], nearest first; an empty index
        gives arrays of no columns. Where a row has fewer answers than
        columns (ef_search below k, a filter), the rest of it is id -1 with
        distance +inf (L2) or -inf (INNER_PRODUCT, COSINE): the metric's
        worst value, so every row stays ordered nearest first.

        filter: as for search, one for every query; or a list or tuple of
        filters (IdSet, array-like or None) or a 2D integer array, one per
        query. exact: as for search.
        """
        q = _as_float32(queries, "search_batch", "queries")
        # k, ef_search and exact: checked by an empty HnswCPU's search_batch,
        # so every refusal reads as HnswCPU's own, and in its order: a wrong
        # type, the number of dimensions, the binding's range checks, the
        # filters, then the core's checks of the values.
        try:
            self._probe.search_batch(_NO_QUERIES, k, ef_search, exact=exact)
            refused = None
        except ValueError as exc:
            refused = exc
        if q.ndim != 2:
            raise ValueError(err.QUERIES_2D)
        if refused is not None and str(refused) in (err.K_TOO_LARGE, err.EF_SEARCH_TOO_LARGE):
            raise refused
        filters = _batch_filters(filter, len(q))
        if refused is not None:
            raise refused
        self._lock.acquire_read()
        try:
            self._check_usable()
            if not self._where or len(q) == 0:
                width = min(operator.index(k), len(self._where))
                return (np.full((len(q), width), -1, dtype=np.int64),
                        np.full((len(q), width), self._worst, dtype=np.float64))
            return self._search(self._checked_queries(q), k, ef_search, pad=True, filters=filters, exact=exact)
        finally:
            self._lock.release_read()

    def _checked_queries(self, q: npt.NDArray[np.float32]) -> npt.NDArray[np.float32]:
        if q.shape[1] != self._dim:
            raise ValueError(err.QUERY_DIMENSION)
        # In blocks: the test's scratch is a block's, not a quarter of the batch.
        rows = max(1, CHUNK_BYTES // (4 * max(1, q.shape[1])))
        if not all(np.isfinite(q[lo:lo + rows]).all() for lo in range(0, len(q), rows)):
            raise ValueError(err.QUERY_FINITE)
        return q

    def _search(self, q: npt.NDArray[np.float32], k: int, ef_search: int, pad: bool,
                filters: _Filters | None = None,
                exact: bool = False) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]:
        """The merged answers, as (n, min(k, len(self))) arrays when `pad`, else
        only as wide as the answers can be.

        Each shard answers from its own vectors with the same filter and
        exact flag; since every shard's answers are its best by (distance,
        id), the best of their union are the best of the whole index. A
        filtered or exact search gives up to k answers whatever ef_search,
        as HnswCPU's does; a plain walk at most ef_search.

        Every shard gets the same blocks of rows (search_blocks), shared by
        its replicas; a block is merged as soon as the last shard has
        answered it, while the shards search the next ones.
        """
        k, ef_search = operator.index(k), operator.index(ef_search)
        n, d = q.shape
        call = uuid.uuid4().hex
        data = None if filters is None else filters.shard_data(self._shards, self._by_residue)
        # As many answers as one index gives: at most k, and no more than
        # ef_search for a plain walk; never more than the index holds.
        keep = min(k if exact or filters is not None else min(k, ef_search), len(self._where))
        width = min(k, len(self._where)) if pad else keep
        plain = None
        if filters is not None and filters.per_query and not exact and ef_search < keep:
            # A query without a filter among filtered ones is a plain walk.
            plain = np.array([f is None for f in filters.sets])
        asked = []
        for s in range(self._shards):
            if filters is not None and data is not None and not (data[s][:len(filters.sets)] != 0).any():
                continue  # no query may be answered here: the shard is not asked
            if not self._group.live(s):  # lost since the call began
                self._check_usable()
                raise ShardLostError(s, self._group.by_shard[s][-1].worker)
            asked.append(s)
        merge = _BlockMerge(n, width, keep, len(asked), self._worst, plain, ef_search)
        blocks = search_blocks(n, d, max([len(self._group.live(s)) for s in asked], default=1))
        lanes: list[Lane] = []
        for s in asked:
            live = self._group.live(s)
            queue = list(blocks)
            if len(live) > 1:
                # Single queries rotate over the replicas.
                turn = next(self._turn) % len(live)
                live = live[turn:] + live[:turn]

            def answered(lo: int, answer: Any, s: int = s) -> None:
                merge.add(s, lo, answer)

            for rep in live:
                pieces = search_steps(rep, queue, answered, call, q, k, ef_search, exact, filters is not None)
                if filters is not None and data is not None:
                    # Every replica gets the shard's filters first and builds
                    # their sets once; any of them may take any piece.
                    pieces = chained_steps(fixed_steps(_filter_steps(rep, call, data[s], filters)), pieces)
                lanes.append(Lane(rep, pieces))
        try:
            self._group.run(call, lanes)
        finally:
            if filters is not None:
                for lane in lanes:
                    if lane.replica.alive:
                        try:
                            lane.replica.actor.forget(call)
                        except Exception:
                            pass
        return merge.result()

    # ---- talking to the shards ---------------------------------------------------------

    @property
    def mapped(self) -> bool:
        """Whether the shards map their files (load(directory, mmap=True)) and so refuse changes."""
        return self._mapped

    def _check_writable(self) -> None:
        if self._mapped:
            raise RuntimeError(err.MAPPED_READ_ONLY)

    def _check_usable(self) -> None:
        if self._closed:
            raise RuntimeError(err.INDEX_CLOSED)
        if self._client.status in ("closing", "closed"):
            raise RuntimeError(err.CLIENT_CLOSED)
        self._group.check()


class _BlockMerge:
    """The answers of a search call, merged one block of rows at a time as
    the shards' answers arrive, into arrays made once for the whole batch.

    A block is merged when each of the `shards` asked has answered it: one
    lexsort by (ranking key, id) over the block's (rows, shards x width)
    candidates, of which the first `keep` are written out and the rest of
    the row is the metric's worst value with id -1.
    """

    def __init__(self, n: int, width: int, keep: int, shards: int, worst: float,
                 plain: npt.NDArray[np.bool_] | None, ef_search: int) -> None:
        self.ids = np.empty((n, width), dtype=np.int64)
        self.values = np.empty((n, width), dtype=np.float64)
        self._keep = min(keep, width)
        self._shards = shards
        self._worst = worst
        self._plain = plain
        self._ef_search = ef_search
        # Per block, by its first row: the answers of the shards so far.
        self._pending: dict[int, dict[int, tuple[IdArray, npt.NDArray[np.float64]]]] = {}
        self._merged = 0
        if shards == 0:
            self._fill(0, n, np.empty((n, 0), dtype=np.int64), np.empty((n, 0), dtype=np.float64))

    def add(self, shard: int, lo: int, answer: tuple[IdArray, npt.NDArray[np.float64]]) -> None:
        got = self._pending.setdefault(lo, {})
        got[shard] = answer
        if len(got) < self._shards:
            return
        del self._pending[lo]
        parts = list(got.values())
        if len(parts) == 1:
            ids, values = parts[0]  # a shard's own rows are ranked already
        else:
            ids = np.concatenate([p[0] for p in parts], axis=1)
            values = np.concatenate([p[1] for p in parts], axis=1)
            # Smaller key ranks nearer: the value itself for a distance, its
            # negation for a similarity; the padding's worst value becomes +inf.
            key = values if self._worst > 0 else -values
            order = np.lexsort((ids, key), axis=-1)[:, :self._keep]
            ids = np.take_along_axis(ids, order, axis=1)
            values = np.take_along_axis(values, order, axis=1)
        self._fill(lo, lo + len(ids), ids, values)

    def _fill(self, lo: int, hi: int, ids: IdArray, values: npt.NDArray[np.float64]) -> None:
        m = min(self._keep, ids.shape[1])
        self.ids[lo:hi, :m] = ids[:, :m]
        self.values[lo:hi, :m] = values[:, :m]
        self.ids[lo:hi, m:] = -1
        self.values[lo:hi, m:] = self._worst
        if self._plain is not None and self._ef_search < m:
            plain = lo + np.flatnonzero(self._plain[lo:hi])
            self.ids[plain, self._ef_search:] = -1
            self.values[plain, self._ef_search:] = self._worst
        self._merged += hi - lo

    def result(self) -> tuple[IdArray, npt.NDArray[np.float64]]:
        assert not self._pending and self._merged == len(self.ids), "a block was not answered by every shard"
        return self.ids, self.values


def _filter_steps(rep: Replica, call: str, data: IdArray, filters: _Filters) -> Iterator[tuple[Step, bool]]:
    """A shard's filters to one replica, in pieces of CHUNK_BYTES, then the build of their sets."""
    per_put = CHUNK_BYTES // 8
    yield Step(rep, "filter_begin", (call, len(data))), True
    for lo in range(0, len(data), per_put):
        yield Step(rep, "filter_put", (call, lo, data[lo:lo + per_put])), False
    yield Step(rep, "filter_end", (call, len(filters.sets), filters.per_query)), True


def _placement(shard_ids: list[IdArray], order: IdArray) -> dict[int, int]:
    """Every id of `order` and the shard whose ids hold it, in that order."""
    every = np.concatenate(shard_ids) if shard_ids else np.empty(0, dtype=np.int64)
    owner = np.repeat(np.arange(len(shard_ids), dtype=np.int64), [len(ids) for ids in shard_ids])
    by_id = np.argsort(every, kind="stable")
    shard = owner[by_id[np.searchsorted(every[by_id], order)]]
    return dict(zip(order.tolist(), shard.tolist()))
