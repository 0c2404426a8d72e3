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
from collections.abc import Callable, Iterator
from types import TracebackType
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from _lumetra import DistanceType, HnswCPU, _float32_array, _worst_distance

from . import _errors as err
from ._cluster import abandon, import_distributed, interrupt_deferred, shutdown, start_cluster
from ._errors import ShardLostError
from ._manifest import (make_directory, new_manifest, next_generation, read_manifest, remove_all_but,
                        remove_generation, shard_file, write_manifest)
from ._replicas import CHUNK_BYTES, DEPTH, Lane, Replica, ReplicaGroup, Step, fixed_steps, search_steps

if TYPE_CHECKING:
    from distributed import Client, LocalCluster

__all__ = ["ShardLostError", "ShardedIndex"]

_UINT32 = 1 << 32

# What the empty probe index checks k and ef_search of a batch with.
_NO_QUERIES = np.empty((0, 1), dtype=np.float32)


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
    """Many readers (searches) or one writer (create, add, close) at a time.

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
    distance_type, insertion=insertion); seed itself must be one HnswCPU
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

    Global ids are insertion numbers as in HnswCPU: create(data) gives row i
    id i and splits the rows into `shards` contiguous blocks; add gives the
    next id and puts vector j on shard j % shards.

    A search asks every shard for its local top answers and merges them by
    (distance, id), most similar first for INNER_PRODUCT and COSINE. The
    distances are the core's exact values, so the merge ranks the candidates
    as one index would. Calls from several threads are safe: searches run
    together, create and add wait for running searches and run one at a time.
    """

    def __init__(self, shards: int, M: int = 16, ef_construction: int = 200, seed: int = 42,
                 distance_type: DistanceType = DistanceType.L2, client: Client | None = None,
                 replicas: int = 1, *, insertion: str = "repair") -> None:
        self._closed = True  # until the shards exist
        count = _count(shards, "shards")
        copies = _count(replicas, "replicas")
        # The extension module checks and converts the index parameters; an
        # empty index of the same kind later checks query arguments the same way.
        self._probe = HnswCPU(M, ef_construction, seed, distance_type, insertion=insertion)
        self._shards = count
        self._replicas = copies
        self._metric = self._probe.distance_type()
        # What pads a short answer row, and the metric's direction: the core's padding is +inf where
        # smaller values are nearer (a distance), -inf where larger are (a similarity).
        self._worst = _worst_distance(self._metric)
        self._seed = operator.index(seed)
        self._size = 0
        self._dim = 0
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
        seed, metric, rule = self._seed, self._metric.value, self._probe.insertion()
        try:
            self._group.place(client, copies, lambda s, threads: (
                M, ef_construction, (seed + s) % _UINT32, metric, threads, rule))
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
        state = "closed" if self._closed else f"{self._size} vectors of dimension {self._dim}"
        return (f"<lumetra.ShardedIndex: {self._shards} shards x {self._replicas} replicas, "
                f"{self._metric}, {state}>")

    # ---- accessors -------------------------------------------------------------

    def __len__(self) -> int:
        return self._size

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

    def distance_type(self) -> DistanceType:
        return self._metric

    # ---- building ----------------------------------------------------------------

    def create(self, data: npt.ArrayLike) -> None:
        """Replace the content with the rows of `data`; row i gets id i.

        The rows are checked before any shard changes, so a refused call
        leaves the index as it was (HnswCPU keeps the rows before a bad one;
        a prefix spread over parallel blocks would mean nothing). Each shard
        builds beside its live index, and the new content replaces the old
        only once every shard has built, so a create that fails or is
        interrupted also leaves the index as it was.
        """
        arr = _as_float32(data, "create", "data")
        if arr.ndim != 2:
            raise ValueError(err.DATA_2D)
        n, d = arr.shape
        if n and d == 0:
            raise ValueError(err.EMBEDDING_DIMENSION_POSITIVE)
        if n and not np.isfinite(arr).all():
            raise ValueError(err.EMBEDDING_FINITE)
        self._lock.acquire_write()
        try:
            self._check_usable()
            self._create(arr)
        finally:
            self._lock.release_write()

    def _create(self, arr: npt.NDArray[np.float32]) -> None:
        n, d = arr.shape
        call = uuid.uuid4().hex
        # The first n % shards blocks take one row more, so that later adds
        # (vector j to shard j % shards) keep the blocks balanced.
        base, extra = divmod(n, self._shards)
        starts = [s * base + min(s, extra) for s in range(self._shards + 1)]
        rows_per_put = max(1, CHUNK_BYTES // max(1, 4 * d))

        def steps(rep: Replica) -> Iterator[tuple[Step, bool]]:
            a, b = starts[rep.shard], starts[rep.shard + 1]
            yield Step(rep, "begin", (call, b - a, d, a)), True
            for lo in range(a, b, rows_per_put):
                hi = min(b, lo + rows_per_put)
                yield Step(rep, "put", (call, lo - a, arr[lo:hi])), False
            yield Step(rep, "build", (call,)), True

        try:
            self._group.run(call, [Lane(rep, fixed_steps(steps(rep))) for rep in self._group.live()])
        except BaseException:
            self._group.discard(call)
            raise
        # Every shard has built: switch all of them over. A few milliseconds,
        # which Ctrl-C must not cut in two (some shards new, some old).
        with interrupt_deferred():
            self._group.run(call, [Lane(rep, fixed_steps([(Step(rep, "commit", (call,)), True)]))
                                   for rep in self._group.live()])
            self._size = n
            self._dim = d if n else 0

    def add(self, vector: npt.ArrayLike) -> None:
        """Append one vector with the next id, on the next shard in turn."""
        v = _as_float32(vector, "add", "vector")
        if v.ndim != 1:
            raise ValueError(err.EMBEDDING_1D)
        if len(v) == 0:
            raise ValueError(err.EMBEDDING_EMPTY)
        self._lock.acquire_write()
        try:
            if self._size and len(v) != self._dim:
                raise ValueError(err.EMBEDDING_DIMENSION)
            if not np.isfinite(v).all():
                raise ValueError(err.EMBEDDING_FINITE)
            self._check_usable()
            gid = self._size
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
            self._size = gid + 1
            self._dim = len(v)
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
            manifest = new_manifest(
                generation=generation, shards=self._shards, replicas=self._replicas, M=self.M(),
                ef_construction=self.ef_construction(), seed=self._seed, distance_type=self._metric.name,
                insertion=self.insertion(), size=self._size, dimension=self._dim, files=files)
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
    def load(cls, directory: str | os.PathLike[str], client: Client | None = None) -> ShardedIndex:
        """The sharded index save() wrote to `directory`, on `client`'s cluster or a new one.

        The manifest is checked in itself (its checksum) and against the
        files (sizes, checksums, the ids: each of 0..size-1 once) before any
        shard is made, and every shard checks its file as HnswCPU.load does,
        and its dimension against the manifest's. Raises OSError for a
        missing or unreadable directory or file and ValueError for one that
        is not a sharded index or does not match its manifest.
        """
        path = os.path.abspath(os.fspath(directory))
        manifest = read_manifest(path)
        try:
            metric = DistanceType[manifest["distance_type"]]
            insertion = manifest["insertion"]
            if not isinstance(insertion, str):
                raise TypeError("insertion")
            # The index parameters, checked before a cluster is started or used.
            HnswCPU(manifest["M"], manifest["ef_construction"], manifest["seed"], metric, insertion=insertion)
            if not manifest["shards"] or not manifest["replicas"]:
                raise ValueError("counts")
        except (KeyError, TypeError, ValueError) as exc:
            raise ValueError(err.BAD_MANIFEST) from exc
        index = cls(manifest["shards"], manifest["M"], manifest["ef_construction"], manifest["seed"],
                    metric, client=client, replicas=manifest["replicas"], insertion=insertion)
        try:
            index._lock.acquire_write()
            try:
                call = uuid.uuid4().hex
                lanes = []
                dimensions: list[tuple[int, int]] = []
                for rep in index._group.live():
                    entry = manifest["files"][rep.shard]
                    target = os.path.join(path, entry["index"])
                    step = Step(rep, "load", (call, target, entry["vectors"]), dimensions.append)
                    lanes.append(Lane(rep, fixed_steps([(step, True)])))
                index._group.run(call, lanes)
                # The manifest's dimension is the one of every shard that holds vectors.
                if any(n and d != manifest["dimension"] for n, d in dimensions) or (
                        manifest["size"] and not manifest["dimension"]):
                    raise ValueError(err.MISMATCH)
                index._size = manifest["size"]
                index._dim = manifest["dimension"]
            finally:
                index._lock.release_write()
        except BaseException:
            index.close()
            raise
        return index

    # ---- querying ------------------------------------------------------------------

    def search(self, query: npt.ArrayLike, k: int, ef_search: int = 50) -> tuple[list[int], list[float]]:
        """Ids and distances of the k nearest stored vectors, nearest first.

        Lists, as HnswCPU.search returns: at most k and at most ef_search
        answers, fewer when the index holds fewer vectors.
        """
        q = _as_float32(query, "search", "query")
        # The query's shape, k and ef_search: checked by an empty HnswCPU, so
        # every refusal reads as HnswCPU's own.
        self._probe.search(q, k, ef_search)
        self._lock.acquire_read()
        try:
            self._check_usable()
            if self._size == 0:
                return [], []
            ids, values = self._search(self._checked_queries(q[None, :]), k, ef_search, pad=False)
        finally:
            self._lock.release_read()
        found = ids[0] >= 0
        return ids[0][found].tolist(), values[0][found].tolist()

    def search_batch(self, queries: npt.ArrayLike, k: int,
                     ef_search: int = 50) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]:
        """search for every row of `queries` at once, as (n, k) arrays.

        Row i holds the answers to queries[i], nearest first. Where fewer
        than k answers exist, the rest of the row is id -1 with distance +inf
        (L2) or -inf (INNER_PRODUCT, COSINE): the metric's worst value, so
        every row stays ordered nearest first.
        """
        q = _as_float32(queries, "search_batch", "queries")
        # k and ef_search: checked by an empty HnswCPU's search_batch, so every
        # refusal reads as HnswCPU's own, and in its order: a wrong type, the
        # number of dimensions, then the values.
        try:
            self._probe.search_batch(_NO_QUERIES, k, ef_search)
            refused = None
        except ValueError as exc:
            refused = exc
        if q.ndim != 2:
            raise ValueError(err.QUERIES_2D)
        if refused is not None:
            raise refused
        self._lock.acquire_read()
        try:
            self._check_usable()
            if self._size == 0 or len(q) == 0:
                return (np.full((len(q), k), -1, dtype=np.int64),
                        np.full((len(q), k), self._worst, dtype=np.float64))
            return self._search(self._checked_queries(q), k, ef_search, pad=True)
        finally:
            self._lock.release_read()

    def _checked_queries(self, q: npt.NDArray[np.float32]) -> npt.NDArray[np.float32]:
        if q.shape[1] != self._dim:
            raise ValueError(err.QUERY_DIMENSION)
        if not np.isfinite(q).all():
            raise ValueError(err.QUERY_FINITE)
        return q

    def _search(self, q: npt.NDArray[np.float32], k: int, ef_search: int,
                pad: bool) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]:
        """The merged answers, as (n, k) arrays when `pad`, else only as wide as the answers."""
        k, ef_search = operator.index(k), operator.index(ef_search)
        n, d = q.shape
        call = uuid.uuid4().hex
        # Per shard: the answers of each piece, by its first row.
        parts: list[dict[int, Any]] = [{} for _ in range(self._shards)]
        lanes: list[Lane] = []
        for s in range(self._shards):
            live = self._group.live(s)
            if not live:  # lost since the call began
                self._check_usable()
                raise ShardLostError(s, self._group.by_shard[s][-1].worker)
            # Pieces small enough to give every replica a few, and no larger
            # than the receive buffer bound.
            rows = max(1, min(CHUNK_BYTES // (4 * d), -(-n // (DEPTH * len(live)))))
            queue = [(lo, min(n, lo + rows)) for lo in range(0, n, rows)]
            if len(live) > 1:
                # Single queries rotate over the replicas.
                turn = next(self._turn) % len(live)
                live = live[turn:] + live[:turn]
            for rep in live:
                lanes.append(Lane(rep, search_steps(rep, queue, parts[s], call, q, k, ef_search)))
        self._group.run(call, lanes)
        # Each shard's pieces in row order: (n, width_s) per shard.
        ids = np.concatenate([np.concatenate([part[lo][0] for lo in sorted(part)]) for part in parts], axis=1)
        values = np.concatenate([np.concatenate([part[lo][1] for lo in sorted(part)]) for part in parts], axis=1)
        if self._shards > 1:
            # Smaller key ranks nearer: the value itself for a distance, its
            # negation for a similarity; the padding's worst value becomes +inf.
            key = values if self._worst > 0 else -values
            # As many answers as one index gives: at most k, and no more than ef_search.
            order = np.lexsort((ids, key), axis=-1)[:, :min(k, ef_search)]
            ids = np.take_along_axis(ids, order, axis=1)
            values = np.take_along_axis(values, order, axis=1)
        width = ids.shape[1]
        if pad and width < k:
            ids = np.concatenate([ids, np.full((n, k - width), -1, dtype=np.int64)], axis=1)
            values = np.concatenate([values, np.full((n, k - width), self._worst)], axis=1)
        return ids, values

    # ---- talking to the shards ---------------------------------------------------------

    def _check_usable(self) -> None:
        if self._closed:
            raise RuntimeError(err.INDEX_CLOSED)
        if self._client.status in ("closing", "closed"):
            raise RuntimeError(err.CLIENT_CLOSED)
        self._group.check()
