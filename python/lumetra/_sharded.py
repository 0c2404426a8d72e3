"""An index split into shards, each an HnswCPU inside Dask workers, optionally replicated."""

from __future__ import annotations

import contextlib
import itertools
import json
import operator
import os
import signal
import threading
import time
import uuid
import weakref
import zlib
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass
from types import TracebackType
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from _lumetra import DistanceType, HnswCPU, _float32_array

from ._shard import Shard, _write_durably

if TYPE_CHECKING:
    from distributed import Client, LocalCluster

__all__ = ["ShardLostError", "ShardedIndex"]

_INSTALL_HINT = ("install Dask's distributed scheduler and cryptography (pip install 'dask[distributed]' "
                "cryptography), or lumetra's extra from its source tree (pip install '.[distributed]')")
_UINT32 = 1 << 32

# What the empty probe index checks k and ef_search of a batch with.
_NO_QUERIES = np.empty((0, 1), dtype=np.float32)

# Largest piece of an array sent to a shard in one call: a worker then never
# needs a receive buffer larger than this, whatever the batch.
_CHUNK_BYTES = 4 << 20
# Calls kept in flight per replica, so that the next piece is on its way
# while the worker answers the current one.
_DEPTH = 2
# How often a waiting call asks whether the workers it waits for still live.
_LIVENESS_EVERY = 0.05
# Longest wait for the workers of a cluster the index starts itself.
_START_TIMEOUT = 120.0
# Longest wait for the shards to free their indexes when the index closes.
_RELEASE_TIMEOUT = 10.0


class ShardLostError(RuntimeError):
    """Every replica of a shard is gone; its vectors are lost.

    The index refuses every later call rather than answer from the shards
    that are left, which would silently drop their share of the answers.
    """

    def __init__(self, shard: int, worker: str) -> None:
        super().__init__(
            f"shard {shard} is lost: its Dask worker {worker} died or cannot be reached; "
            "the index cannot answer without it, build it again")
        self.shard = shard
        self.worker = worker


def _import_distributed() -> tuple[Any, Any]:
    try:
        import cryptography  # noqa: F401  (Dask's TLS credentials need it)
        import dask
        import distributed
    except ImportError as exc:
        raise ImportError(f"lumetra.ShardedIndex needs Dask's distributed scheduler; {_INSTALL_HINT}") from exc
    return dask, distributed


def _count(value: object, name: str) -> int:
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an int")
    try:
        count = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{name} must be an int, not {type(value).__name__}") from None
    if count < 1:
        raise ValueError(f"{name} must be positive")
    return count


def _as_float32(obj: object, method: str, name: str) -> npt.NDArray[np.float32]:
    """obj converted exactly as HnswCPU converts an array argument.

    The extension module's own conversion does it, so the sharded index takes
    and refuses the same objects; only a refusal's text names this method.
    """
    try:
        return _float32_array(obj)  # type: ignore[arg-type]  # refusals are its to raise
    except TypeError:
        raise TypeError(f"{method}(): incompatible function arguments: {name} must be an array HnswCPU "
                        f"takes (see the README's Arrays section), not {type(obj).__name__}") from None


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


@dataclass
class _Replica:
    shard: int
    replica: int
    worker: str
    key: Any  # the distributed.Future of the actor
    actor: Any = None
    alive: bool = True


@dataclass
class _Step:
    """One actor call of a larger operation."""

    replica: _Replica
    method: str
    args: tuple[Any, ...]
    on_done: Callable[[Any], None] | None = None
    # Work to hand to another replica of the same shard if this one is lost.
    requeue: Callable[[], None] | None = None


@dataclass
class _Lane:
    """The steps one replica runs in order, at most `depth` at a time.

    A barrier step starts once every step before it has finished, and the
    steps after it start once it has.
    """

    replica: _Replica
    # The next step and whether it is a barrier, or None when there is none
    # (for now: a shard's replicas share their search pieces, and the pieces
    # of a lost replica come back).
    next_step: Callable[[], tuple[_Step, bool] | None]
    depth: int = _DEPTH
    running: int = 0
    in_barrier: bool = False  # a barrier step is running: nothing else starts
    waiting: tuple[_Step, bool] | None = None
    exhausted: bool = False


def _release(replicas: list[_Replica]) -> None:
    """Drop every shard's index now, not whenever its worker gets to it.

    A worker that shuts down while an actor still holds its HnswCPU tears the
    extension module down under a live object; releasing the indexes first
    keeps shutdown clean. Best effort, and bounded: a lost replica has
    nothing to release.
    """
    calls = []
    for r in replicas:
        if r.alive and r.actor is not None:
            try:
                calls.append(r.actor.release())
            except Exception:
                pass
    deadline = time.monotonic() + _RELEASE_TIMEOUT
    while calls and time.monotonic() < deadline and not all(c.done() for c in calls):
        time.sleep(0.01)
    replicas.clear()


def _shutdown(replicas: list[_Replica], client: Client, cluster: LocalCluster | None) -> None:
    if client.status not in ("closing", "closed"):
        _release(replicas)
    if cluster is None:
        return
    # Workers first (the cluster retires them), then the scheduler, then the
    # client: in this order no worker is left heartbeating to a closed scheduler.
    try:
        cluster.close()
    finally:
        client.close()  # type: ignore[no-untyped-call]


@contextlib.contextmanager
def _interrupt_deferred() -> Iterator[None]:
    """Hold back Ctrl-C's KeyboardInterrupt until the block has ended.

    Only the main thread receives it, so elsewhere there is nothing to do.
    """
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    caught: list[int] = []
    previous = signal.signal(signal.SIGINT, lambda signum, frame: caught.append(signum))
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
    # What the handler held back would have done: Python's own handler
    # raises KeyboardInterrupt, a program's own runs now.
    if caught and callable(previous):
        previous(signal.SIGINT, None)
    elif caught and previous == signal.SIG_DFL:
        raise KeyboardInterrupt


def _poll(ready: Callable[[], bool], what: str) -> None:
    """Wait for ready() in short sleeps.

    Never one long blocking wait: Ctrl-C's signal may be delivered to any
    thread of the process, and the main thread only runs the handler (raising
    KeyboardInterrupt) once its own wait ends.
    """
    deadline = time.monotonic() + _START_TIMEOUT
    while not ready():
        if time.monotonic() > deadline:
            raise RuntimeError(f"{what} within {_START_TIMEOUT:.0f} s")
        time.sleep(0.02)


def _abandon(cluster: Any, client: Any) -> None:
    """Stop a cluster whose start was cut short, without making the caller wait.

    Workers half-way through their start would take a second or more to stop
    politely, and hold nothing yet: they are killed at once. Closing the
    cluster (which also stops any worker a nanny restarts meanwhile) goes on
    in a thread that the interpreter waits for before it exits, so no worker
    process outlives it.
    """
    for nanny in list(getattr(cluster, "workers", {}).values()):
        pid = getattr(nanny, "pid", None)
        if pid:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass

    def close() -> None:
        try:
            cluster.close(timeout=10)
        finally:
            if client is not None:
                client.close()

    threading.Thread(target=close, name="lumetra-abandoned-cluster").start()


def _start_cluster(dask: Any, distributed: Any, workers: int) -> tuple[Any, Any]:
    """A LocalCluster on 127.0.0.1 that only holders of its credentials can use.

    The credentials are a certificate authority and key generated here and
    held in memory only; scheduler, workers and client prove themselves with
    them over TLS, so another local user cannot connect, let alone run code.
    Each worker gets an equal share of the cores this process may run on.
    """
    from distributed.security import Security

    security = Security.temporary()  # type: ignore[no-untyped-call]
    threads = max(1, len(os.sched_getaffinity(0)) // workers)
    # No dashboard, and no HTTP routes on the scheduler's and workers' HTTP
    # listeners (they take a free loopback port and answer 404): the routes
    # would show task and worker details to anyone without the credentials.
    # A shard's memory is its index, which Dask can neither spill nor move,
    # so a worker memory limit would only pause or restart the worker and
    # lose the shard. No statistical profiler: it takes the interpreter lock
    # every few milliseconds to sample stacks, a pure cost for a worker whose
    # time goes into calls of the extension module.
    # The preload makes the workers ignore SIGINT (see _worker.py).
    settings = {"distributed.worker.profile.enabled": False,
                "distributed.worker.preload": ["lumetra._worker"],
                "distributed.scheduler.http.routes": [],
                "distributed.worker.http.routes": []}
    with dask.config.set(settings):
        # Started empty, then scaled: once the cluster object exists, anything
        # that interrupts the start (Ctrl-C included) can still stop every
        # worker process it made.
        cluster = distributed.LocalCluster(
            n_workers=0, threads_per_worker=threads, processes=True, host="127.0.0.1", protocol="tls://",
            security=security, dashboard_address=None, scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
            worker_dashboard_address="127.0.0.1:0", memory_limit=0)
        client = None
        try:
            client = distributed.Client(cluster, security=security, set_as_default=False,
                                        direct_to_workers=True)
            cluster.scale(workers)
            _poll(lambda: len(client.nthreads()) >= workers,
                  f"the local Dask cluster did not start its {workers} workers")
        except BaseException:
            _abandon(cluster, client)
            raise
    return cluster, client


class ShardedIndex:
    """An HNSW index split into `shards` HnswCPU indexes on Dask workers.

    Shard s holds HnswCPU(M, ef_construction, seed + s, distance_type,
    insertion=insertion) (the seed taken modulo 2**32, as the unsigned
    32-bit seed it becomes),
    `replicas` times over, each replica a Dask actor on a worker of its own.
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
                 replicas: int = 1, *, insertion: str = "free_slot") -> None:
        self._closed = True  # until the shards exist
        count = _count(shards, "shards")
        copies = _count(replicas, "replicas")
        # The extension module checks and converts the index parameters; an
        # empty index of the same kind later checks query arguments the same way.
        self._probe = HnswCPU(M, ef_construction, seed, distance_type, insertion=insertion)
        self._shards = count
        self._replicas = copies
        self._metric = self._probe.distance_type()
        self._seed = operator.index(seed)
        self._size = 0
        self._dim = 0
        self._lost: ShardLostError | None = None
        self._lock = _RWLock()
        self._state = threading.Lock()  # guards the replicas' liveness
        self._turn = itertools.count()  # spreads single queries over replicas
        dask, distributed = _import_distributed()

        self._cluster: LocalCluster | None = None
        if client is None:
            self._cluster, client = _start_cluster(dask, distributed, count * copies)
        elif not isinstance(client, distributed.Client):
            raise TypeError(f"client must be a distributed.Client, not {type(client).__name__}")
        elif client.status in ("closing", "closed"):
            raise RuntimeError("the Dask client is closed")
        self._client: Client = client
        # Filled in place by _place, so the finalizer sees the actors.
        self._all: list[_Replica] = []
        self._finalizer = weakref.finalize(self, _shutdown, self._all, client, self._cluster)
        try:
            self._place(M, ef_construction)
        except BaseException:
            self._finalizer()
            raise
        self._closed = False

    def _place(self, M: int, ef_construction: int) -> None:
        try:
            workers = self._client.scheduler_info(n_workers=-1)["workers"]
        except TypeError:  # an older Dask has no such argument and lists every worker
            workers = self._client.scheduler_info()["workers"]
        if not workers:
            raise RuntimeError("the Dask cluster has no workers")
        if len(workers) < self._replicas:
            raise ValueError(f"replicas ({self._replicas}) exceed the cluster's {len(workers)} workers: "
                             "each replica of a shard needs a worker of its own")
        # A stable order, so the same cluster gets the same placement; the
        # replicas of a shard take consecutive workers, hence distinct ones.
        addresses = sorted(workers, key=lambda a: (str(workers[a].get("name")), a))
        slots = [(s, r, addresses[(s * self._replicas + r) % len(addresses)])
                 for s in range(self._shards) for r in range(self._replicas)]
        per_worker = {a: sum(1 for *_, w in slots if w == a) for a in addresses}
        token = uuid.uuid4().hex
        for s, r, w in slots:
            threads = max(1, int(workers[w].get("nthreads", 1)) // per_worker[w])
            # Bound to its worker: if that worker dies, Dask must not quietly
            # rebuild an empty replica somewhere else.
            key = self._client.submit(
                Shard, M, ef_construction, (self._seed + s) % _UINT32, self._metric.value, threads,
                self._probe.insertion(),
                actor=True, key=f"lumetra-shard-{s}-{r}-{token}", workers=[w], allow_other_workers=False)
            self._all.append(_Replica(s, r, w, key))
        _poll(lambda: all(rep.key.done() for rep in self._all), "the shards did not start")
        with self._client.as_current():
            for rep in self._all:
                rep.actor = rep.key.result()
        self._by_shard = [[rep for rep in self._all if rep.shard == s] for s in range(self._shards)]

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
        with self._state:
            return [[r.worker for r in reps if r.alive] for reps in self._by_shard]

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
            raise ValueError("data must be a 2D float32 array")
        n, d = arr.shape
        if n and d == 0:
            raise ValueError("embedding dimension must be positive")
        if n and not np.isfinite(arr).all():
            raise ValueError("embedding must be finite")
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
        rows_per_put = max(1, _CHUNK_BYTES // max(1, 4 * d))

        def steps(rep: _Replica) -> Iterator[tuple[_Step, bool]]:
            a, b = starts[rep.shard], starts[rep.shard + 1]
            yield _Step(rep, "begin", (call, b - a, d, a)), True
            for lo in range(a, b, rows_per_put):
                hi = min(b, lo + rows_per_put)
                yield _Step(rep, "put", (call, lo - a, arr[lo:hi])), False
            yield _Step(rep, "build", (call,)), True

        try:
            self._run(call, [_Lane(rep, _steps(steps(rep))) for rep in self._live()])
        except BaseException:
            self._discard(call)
            raise
        # Every shard has built: switch all of them over. A few milliseconds,
        # which Ctrl-C must not cut in two (some shards new, some old).
        with _interrupt_deferred():
            self._run(call, [_Lane(rep, _steps([(_Step(rep, "commit", (call,)), True)])) for rep in self._live()])
            self._size = n
            self._dim = d if n else 0

    def add(self, vector: npt.ArrayLike) -> None:
        """Append one vector with the next id, on the next shard in turn."""
        v = _as_float32(vector, "add", "vector")
        if v.ndim != 1:
            raise ValueError("embedding must be a 1D float32 array")
        if len(v) == 0:
            raise ValueError("embedding must not be empty")
        self._lock.acquire_write()
        try:
            if self._size and len(v) != self._dim:
                raise ValueError("embedding dimension does not match index")
            if not np.isfinite(v).all():
                raise ValueError("embedding must be finite")
            self._check_usable()
            gid = self._size
            call = uuid.uuid4().hex
            shard = gid % self._shards
            replicas = self._live(shard)
            try:
                self._run(call, [_Lane(rep, _steps([(_Step(rep, "add", (call, v, gid)), True)]))
                                 for rep in replicas], settle=True)
            except (ShardLostError, KeyboardInterrupt):
                raise
            except Exception:
                # A replica that failed (MemoryError, say) while another took
                # the vector no longer agrees with it: keep the ones that did.
                if not self._keep_replicas_that_added(shard):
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
        cluster, a shared file system for a real one. The manifest (shard
        count, parameters, size and the files' sizes and checksums) is
        written last, replacing an earlier one only once the shard files are
        on disk. Searches go on meanwhile; create and add wait.
        """
        path = os.path.abspath(os.fspath(directory))
        os.makedirs(path, exist_ok=True)
        self._lock.acquire_read()
        try:
            self._check_usable()
            call = uuid.uuid4().hex
            files: dict[int, dict[str, Any]] = {}

            def keep(shard: int) -> Callable[[Any], None]:
                return lambda result: files.__setitem__(shard, result)

            lanes = []
            for shard in range(self._shards):
                rep = self._live(shard)[0]
                target = os.path.join(path, _shard_file(shard))
                lanes.append(_Lane(rep, _steps([(_Step(rep, "save", (call, target), keep(shard)), True)])))
            self._run(call, lanes)
            entries = [{"index": _shard_file(s), "ids": _shard_file(s) + ".ids", **files[s]}
                       for s in range(self._shards)]
            if sum(int(e["vectors"]) for e in entries) != self._size:
                raise RuntimeError("the shards' sizes changed while they were saved")
            manifest: dict[str, Any] = {
                "format": _MANIFEST_FORMAT, "version": _MANIFEST_VERSION, "shards": self._shards,
                "replicas": self._replicas, "M": self.M(), "ef_construction": self.ef_construction(),
                "seed": self._seed, "distance_type": self._metric.name,
                "insertion": self.insertion(), "size": self._size,
                "dimension": self._dim, "files": entries,
            }
            _write_manifest(path, manifest)
        finally:
            self._lock.release_read()

    @classmethod
    def load(cls, directory: str | os.PathLike[str], client: Client | None = None) -> ShardedIndex:
        """The sharded index save() wrote to `directory`, on `client`'s cluster or a new one.

        The manifest is checked against the files (sizes and checksums)
        before any shard is made, and every shard checks its file as
        HnswCPU.load does. Raises OSError for a missing or unreadable
        directory or file and ValueError for one that is not a sharded index
        or does not match its manifest.
        """
        path = os.path.abspath(os.fspath(directory))
        manifest = _read_manifest(path)
        try:
            metric = DistanceType[manifest["distance_type"]]
            insertion = manifest["insertion"]
            if not isinstance(insertion, str):
                raise TypeError("insertion")
            index = cls(manifest["shards"], manifest["M"], manifest["ef_construction"], manifest["seed"],
                        metric, client=client, replicas=manifest["replicas"], insertion=insertion)
        except (KeyError, TypeError, ValueError) as exc:
            raise ValueError(_BAD_MANIFEST) from exc
        try:
            index._lock.acquire_write()
            try:
                call = uuid.uuid4().hex
                lanes = []
                for rep in index._live():
                    entry = manifest["files"][rep.shard]
                    target = os.path.join(path, entry["index"])
                    lanes.append(_Lane(rep, _steps([(_Step(rep, "load", (call, target, entry["vectors"])), True)])))
                index._run(call, lanes)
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

        Lists, as HnswCPU.search returns: shorter than k when fewer answers
        exist (an index with fewer than k vectors, or ef_search < k).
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
            raise ValueError("queries must be a 2D float32 array")
        if refused is not None:
            raise refused
        self._lock.acquire_read()
        try:
            self._check_usable()
            if self._size == 0 or len(q) == 0:
                return (np.full((len(q), k), -1, dtype=np.int64),
                        np.full((len(q), k), self._worst(), dtype=np.float64))
            return self._search(self._checked_queries(q), k, ef_search, pad=True)
        finally:
            self._lock.release_read()

    def _checked_queries(self, q: npt.NDArray[np.float32]) -> npt.NDArray[np.float32]:
        if q.shape[1] != self._dim:
            raise ValueError("query dimension does not match index")
        if not np.isfinite(q).all():
            raise ValueError("query must be finite")
        return q

    def _worst(self) -> float:
        return np.inf if self._metric == DistanceType.L2 else -np.inf

    def _search(self, q: npt.NDArray[np.float32], k: int, ef_search: int,
                pad: bool) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]:
        """The merged answers, as (n, k) arrays when `pad`, else only as wide as the answers."""
        k, ef_search = operator.index(k), operator.index(ef_search)
        n, d = q.shape
        call = uuid.uuid4().hex
        # Per shard: the answers of each piece, by its first row.
        parts: list[dict[int, Any]] = [{} for _ in range(self._shards)]
        lanes: list[_Lane] = []
        for s in range(self._shards):
            live = self._live(s)
            if not live:  # lost since the call began
                self._check_usable()
                raise ShardLostError(s, self._by_shard[s][-1].worker)
            # Pieces small enough to give every replica a few, and no larger
            # than the receive buffer bound.
            rows = max(1, min(_CHUNK_BYTES // (4 * d), -(-n // (_DEPTH * len(live)))))
            queue = [(lo, min(n, lo + rows)) for lo in range(0, n, rows)]
            if len(live) > 1:
                # Single queries rotate over the replicas.
                turn = next(self._turn) % len(live)
                live = live[turn:] + live[:turn]
            for rep in live:
                lanes.append(_Lane(rep, _search_steps(rep, queue, parts[s], call, q, k, ef_search)))
        self._run(call, lanes)
        # Each shard's pieces in row order: (n, width_s) per shard.
        ids = np.concatenate([np.concatenate([part[lo][0] for lo in sorted(part)]) for part in parts], axis=1)
        values = np.concatenate([np.concatenate([part[lo][1] for lo in sorted(part)]) for part in parts], axis=1)
        if self._shards > 1:
            # Smaller key ranks nearer: the value itself for L2, its negation
            # for the similarities; the padding's worst value becomes +inf.
            key = values if self._metric == DistanceType.L2 else -values
            order = np.lexsort((ids, key), axis=-1)[:, :k]
            ids = np.take_along_axis(ids, order, axis=1)
            values = np.take_along_axis(values, order, axis=1)
        width = ids.shape[1]
        if pad and width < k:
            ids = np.concatenate([ids, np.full((n, k - width), -1, dtype=np.int64)], axis=1)
            values = np.concatenate([values, np.full((n, k - width), self._worst())], axis=1)
        return ids, values

    # ---- talking to the shards ---------------------------------------------------------

    def _check_usable(self) -> None:
        if self._closed:
            raise RuntimeError("the sharded index is closed")
        if self._client.status in ("closing", "closed"):
            raise RuntimeError("the Dask client is closed")
        if self._lost is not None:
            raise self._lost
        for reps in self._by_shard:
            for rep in reps:
                if rep.alive and rep.key.status != "finished":
                    self._drop(rep)

    def _live(self, shard: int | None = None) -> list[_Replica]:
        with self._state:
            reps = self._all if shard is None else self._by_shard[shard]
            return [r for r in reps if r.alive]

    def _drop(self, rep: _Replica, cause: BaseException | None = None) -> None:
        """Forget a replica whose worker is gone; raise ShardLostError if it was its shard's last."""
        with self._state:
            rep.alive = False
            if self._lost is None and not any(r.alive for r in self._by_shard[rep.shard]):
                self._lost = ShardLostError(rep.shard, rep.worker)
            lost = self._lost
        if lost is not None and lost.shard == rep.shard:
            raise lost from cause

    def _keep_replicas_that_added(self, shard: int) -> bool:
        """After an add that failed on some of the shard's replicas: drop those
        that lack the vector the others took. False when no replica took it."""
        replicas = self._live(shard)
        sizes = []
        for rep in replicas:
            try:
                sizes.append(rep.actor.size().result(timeout=_RELEASE_TIMEOUT))
            except Exception:
                sizes.append(-1)
        if len(set(sizes) - {-1}) < 2:
            return False
        for rep, n in zip(replicas, sizes):
            if n != max(sizes):
                with self._state:
                    rep.alive = False
                try:
                    rep.actor.release()  # its memory back; no need to wait
                except Exception:
                    pass
        return True

    def _discard(self, call: str) -> None:
        """Tell every live replica to stop and forget `call`; wait a bounded time."""
        calls = []
        for rep in self._live():
            try:
                calls.append(rep.actor.discard(call))
            except Exception:
                pass
        deadline = time.monotonic() + 2.0
        while calls and time.monotonic() < deadline and not all(c.done() for c in calls):
            time.sleep(0.005)

    def _run(self, call: str, lanes: list[_Lane], settle: bool = False) -> None:
        """Run every lane's steps; return when all are done.

        Waits by polling, so that the waiting also watches the workers: a
        replica whose worker leaves the cluster is noticed within
        _LIVENESS_EVERY of the scheduler knowing, without waiting for its
        calls to time out. A lost replica's unfinished search pieces go to
        the shard's other replicas. The first other failure of a step (a
        shard's MemoryError, ValueError, ...) stops everything and is raised
        unchanged, or with `settle` is raised once every step has ended; Ctrl-C (any BaseException) cancels the call's work on
        every shard before it propagates.
        """
        running: dict[Any, tuple[_Lane, _Step]] = {}
        failures: list[Exception] = []
        lanes = list(lanes)
        try:
            next_check = time.monotonic() + _LIVENESS_EVERY
            while True:
                for lane in lanes:
                    if lane.replica.alive:
                        self._feed(lane, lanes, running)
                if not running and all(lane.exhausted or not lane.replica.alive for lane in lanes):
                    break
                finished = [f for f in running if f.done()]
                for future in finished:
                    if future not in running:
                        continue  # dropped with its replica
                    lane, step = running.pop(future)
                    lane.running -= 1
                    lane.in_barrier = False
                    try:
                        result = future.result()
                    except OSError as exc:
                        # The handle's answer when the worker cannot be reached.
                        if step.requeue is not None:
                            step.requeue()
                        self._lose(step.replica, lanes, running, exc)
                        continue
                    except Exception as exc:
                        if not settle:
                            raise
                        failures.append(exc)
                        continue
                    if step.on_done is not None:
                        step.on_done(result)
                if time.monotonic() >= next_check:
                    next_check = time.monotonic() + _LIVENESS_EVERY
                    for lane in lanes:
                        if lane.replica.alive and lane.replica.key.status != "finished":
                            self._lose(lane.replica, lanes, running, None)
                if not finished:
                    time.sleep(0.001 if running else 0)
        except BaseException:
            self._cancel(call, lanes)
            raise
        if failures:
            raise failures[0]

    def _feed(self, lane: _Lane, lanes: list[_Lane], running: dict[Any, tuple[_Lane, _Step]]) -> None:
        while lane.running < lane.depth and not lane.exhausted and not lane.in_barrier:
            if lane.waiting is None:
                lane.waiting = lane.next_step()
                if lane.waiting is None:
                    lane.exhausted = True
                    return
            step, barrier = lane.waiting
            if barrier and lane.running:
                return
            lane.waiting = None
            try:
                future = getattr(step.replica.actor, step.method)(*step.args)
            except RuntimeError as exc:
                # The actor handle refuses calls once Dask knows its worker is gone.
                if step.requeue is not None:
                    step.requeue()
                self._lose(step.replica, lanes, running, exc)
                return
            running[future] = (lane, step)
            lane.running += 1
            lane.in_barrier = barrier

    def _lose(self, rep: _Replica, lanes: list[_Lane], running: dict[Any, tuple[_Lane, _Step]],
              cause: BaseException | None) -> None:
        """A replica's worker is gone: hand its unfinished pieces to its shard's other replicas."""
        for future, (lane, step) in list(running.items()):
            if step.replica is rep:
                del running[future]
                lane.running -= 1
                if step.requeue is not None:
                    step.requeue()
        for lane in lanes:
            if lane.replica is rep and lane.waiting is not None:
                step = lane.waiting[0]
                lane.waiting = None
                if step.requeue is not None:
                    step.requeue()
        self._drop(rep, cause)
        # The shard's other lanes may have run dry while this one held
        # pieces; let them take the requeued ones.
        for lane in lanes:
            if lane.replica.shard == rep.shard and lane.replica.alive and lane.exhausted:
                lane.exhausted = False

    def _cancel(self, call: str, lanes: list[_Lane]) -> None:
        """Mark `call` cancelled on every replica it used; its running steps stop at their next check."""
        for lane in lanes:
            if lane.replica.alive:
                try:
                    lane.replica.actor.cancel(call)
                except Exception:
                    pass


_MANIFEST = "manifest.json"
_MANIFEST_FORMAT = "lumetra sharded index"
_MANIFEST_VERSION = 1
_BAD_MANIFEST = "not a lumetra sharded index directory"
_MISMATCH = "sharded index files do not match the manifest"


def _shard_file(shard: int) -> str:
    return f"shard-{shard}.lmt"


def _write_manifest(path: str, manifest: dict[str, Any]) -> None:
    """The manifest, written beside the shards last and replaced atomically."""
    _write_durably(os.path.join(path, _MANIFEST), json.dumps(manifest, indent=1).encode("utf-8"))


def _read_manifest(path: str) -> dict[str, Any]:
    """The manifest of `path`, checked in itself and against the files it names."""
    with open(os.path.join(path, _MANIFEST), "rb") as f:
        raw = f.read()
    manifest: dict[str, Any] = {}
    try:
        manifest = json.loads(raw)
        ok = (isinstance(manifest, dict) and manifest.get("format") == _MANIFEST_FORMAT
              and manifest.get("version") == _MANIFEST_VERSION)
    except ValueError:
        ok = False
    if not ok:
        raise ValueError(_BAD_MANIFEST)
    try:
        files = manifest["files"]
        counts = [int(manifest[k]) for k in ("shards", "replicas", "size", "dimension")]
        shards = counts[0]
        if not isinstance(files, list) or len(files) != shards or any(c < 0 for c in counts):
            raise ValueError(_BAD_MANIFEST)
        for s, entry in enumerate(files):
            if entry["index"] != _shard_file(s) or entry["ids"] != _shard_file(s) + ".ids":
                raise ValueError(_BAD_MANIFEST)
        if sum(int(e["vectors"]) for e in files) != manifest["size"]:
            raise ValueError(_MISMATCH)
    except (KeyError, TypeError) as exc:
        raise ValueError(_BAD_MANIFEST) from exc
    for entry in files:
        index_file = os.path.join(path, entry["index"])
        with open(index_file, "rb") as f:
            f.seek(0, os.SEEK_END)
            index_bytes = f.tell()
            f.seek(max(0, index_bytes - 4))
            index_crc = int.from_bytes(f.read(4), "little")
        with open(os.path.join(path, entry["ids"]), "rb") as f:
            ids = f.read()
        if (index_bytes, index_crc, len(ids), zlib.crc32(ids)) != (
                entry["index_bytes"], entry["index_crc32c"], entry["ids_bytes"], entry["ids_crc32"]):
            raise ValueError(_MISMATCH)
    return manifest


def _steps(steps: Iterable[tuple[_Step, bool]]) -> Callable[[], tuple[_Step, bool] | None]:
    """A fixed sequence of steps as a lane's step source."""
    it = iter(steps)
    return lambda: next(it, None)


def _search_steps(rep: _Replica, queue: list[tuple[int, int]], out: dict[int, Any], call: str,
                  q: npt.NDArray[np.float32], k: int, ef_search: int) -> Callable[[], tuple[_Step, bool] | None]:
    """Pieces of a shard's queue for one of its replicas; the replicas share the queue."""

    def next_step() -> tuple[_Step, bool] | None:
        if not queue:
            return None
        lo, hi = queue.pop(0)

        def done(result: Any) -> None:
            out[lo] = result

        def requeue() -> None:
            queue.append((lo, hi))

        return _Step(rep, "search", (call, q[lo:hi], k, ef_search), done, requeue), False

    return next_step
