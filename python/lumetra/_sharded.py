"""An index split into shards, each an HnswCPU inside its own Dask worker."""

from __future__ import annotations

import operator
import uuid
import weakref
from types import TracebackType
from typing import TYPE_CHECKING, Any, NoReturn

import numpy as np
import numpy.typing as npt

from _lumetra import DistanceType, HnswCPU

from ._shard import Shard

if TYPE_CHECKING:
    from distributed import Client, LocalCluster

__all__ = ["ShardLostError", "ShardedIndex"]

_INSTALL_HINT = "install the extra: pip install 'lumetra[distributed]'"
_UINT32 = 1 << 32


class ShardLostError(RuntimeError):
    """A shard's worker died or cannot be reached; its vectors are gone.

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
        import dask
        import distributed
    except ImportError as exc:
        raise ImportError(f"lumetra.ShardedIndex needs Dask's distributed scheduler; {_INSTALL_HINT}") from exc
    return dask, distributed


def _shard_count(shards: object) -> int:
    if isinstance(shards, bool):
        raise TypeError("shards must be an int")
    try:
        count = operator.index(shards)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"shards must be an int, not {type(shards).__name__}") from None
    if count < 1:
        raise ValueError("shards must be positive")
    return count


def _as_float32(obj: object, method: str) -> npt.NDArray[np.float32]:
    """obj as a float32 C-order array, accepting what HnswCPU accepts.

    Like the extension module, only objects that export their data (NumPy
    arrays, the buffer protocol, DLPack) are taken; a list is refused rather
    than guessed at. Another element type or layout is used as its float32
    C-order copy, the form the shards store and compute with.
    """
    if hasattr(obj, "__dlpack__") and not hasattr(obj, "__array__"):
        arr = np.from_dlpack(obj)
    elif hasattr(obj, "__array__") or hasattr(obj, "__array_interface__"):
        arr = np.asarray(obj)
    else:
        try:
            arr = np.asarray(memoryview(obj))  # type: ignore[arg-type]
        except TypeError:
            raise TypeError(f"{method}(): expected an array (NumPy, the buffer protocol or DLPack), "
                            f"not {type(obj).__name__}") from None
    return np.ascontiguousarray(arr, dtype=np.float32)


def _as_array(obj: object, method: str, ndim: int, message: str) -> npt.NDArray[np.float32]:
    """_as_float32 with HnswCPU's check of the number of dimensions."""
    arr = _as_float32(obj, method)
    if arr.ndim != ndim:
        raise ValueError(message)
    return arr


def _release(actors: list[Any]) -> None:
    """Drop every shard's index now, not whenever its worker gets to it.

    A worker that shuts down while an actor still holds its HnswCPU tears the
    extension module down under a live object; releasing the indexes first
    keeps shutdown clean. Best effort: a lost shard has nothing to release.
    """
    calls = []
    for actor in actors:
        try:
            calls.append(actor.release())
        except Exception:
            pass
    for call in calls:
        try:
            call.result(timeout=10)
        except Exception:
            pass
    actors.clear()


def _shutdown(actors: list[Any], client: Client, cluster: LocalCluster | None) -> None:
    if client.status not in ("closing", "closed"):
        _release(actors)
    if cluster is None:
        return
    # Workers first (the cluster retires them), then the scheduler, then the
    # client: in this order no worker is left heartbeating to a closed scheduler.
    cluster.close()
    client.close()  # type: ignore[no-untyped-call]


class ShardedIndex:
    """An HNSW index split into `shards` HnswCPU indexes on Dask workers.

    Shard s holds HnswCPU(M, ef_construction, seed + s, distance_type)
    (the seed taken modulo 2**32, as the unsigned 32-bit seed it becomes)
    inside a Dask actor, one shard per worker. With client=None the index
    starts its own LocalCluster on 127.0.0.1 (one single-threaded worker
    process per shard, no dashboard) and stops it on close(); given a
    distributed.Client it uses that cluster and leaves it running.

    Global ids are insertion numbers as in HnswCPU: create(data) gives row i
    id i and splits the rows into `shards` contiguous blocks; add gives the
    next id and puts vector j on shard j % shards, which keeps the shards
    within one vector of each other.

    A search asks every shard for its local top k and merges the lists by
    (distance, id), most similar first for INNER_PRODUCT and COSINE. The
    distances are the metric's raw values (squared L2, dot product, cosine
    similarity) computed in float64 from the stored vectors exactly as the
    index computes them, so the merge ranks the candidates as one index
    would. Like HnswCPU, an index must not be used from two threads at once.
    """

    def __init__(self, shards: int, M: int = 16, ef_construction: int = 200, seed: int = 42,
                 distance_type: DistanceType = DistanceType.L2, client: Client | None = None) -> None:
        self._closed = True  # until the shards exist
        count = _shard_count(shards)
        # The extension module checks and converts the index parameters; an
        # empty index of the same kind later checks query arguments the same way.
        self._probe = HnswCPU(M, ef_construction, seed, distance_type)
        self._shards = count
        self._metric = self._probe.distance_type()
        self._seed = operator.index(seed)
        self._size = 0
        self._dim = 0
        self._lost: ShardLostError | None = None
        dask, distributed = _import_distributed()

        self._cluster: LocalCluster | None = None
        if client is None:
            # Everything listens on the loopback interface only. No dashboard;
            # the scheduler's plain HTTP routes (health, metrics) take a free
            # port rather than the dashboard's usual one. A shard's memory is
            # its index, which Dask can neither spill nor move, so a worker
            # memory limit would only pause or restart the worker and lose
            # the shard. Single-threaded workers: a shard runs one call at a
            # time anyway. No statistical profiler: it takes the interpreter
            # lock every few milliseconds to sample stacks, a pure cost for a
            # worker whose time goes into calls of the extension module.
            with dask.config.set({"distributed.worker.profile.enabled": False}):
                cluster = distributed.LocalCluster(
                    n_workers=count, threads_per_worker=1, processes=True, host="127.0.0.1",
                    dashboard_address=None, scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
                    memory_limit=0)
            try:
                client = distributed.Client(cluster, set_as_default=False)
            except BaseException:
                cluster.close()
                raise
            self._cluster = cluster
        elif client.status in ("closing", "closed"):
            raise RuntimeError("the Dask client is closed")
        self._client: Client = client
        # Filled in place by _place_shards, so the finalizer sees the actors.
        self._actors: list[Any] = []
        self._finalizer = weakref.finalize(self, _shutdown, self._actors, client, self._cluster)

        try:
            self._place_shards(M, ef_construction)
        except BaseException:
            self._finalizer()
            raise
        self._closed = False

    def _place_shards(self, M: int, ef_construction: int) -> None:
        workers = self._client.scheduler_info()["workers"]
        if not workers:
            raise RuntimeError("the Dask cluster has no workers")
        # A stable order, so the same cluster gets the same placement.
        addresses = sorted(workers, key=lambda a: (str(workers[a].get("name")), a))
        token = uuid.uuid4().hex
        self._workers = [addresses[s % len(addresses)] for s in range(self._shards)]
        # Each actor is bound to its worker: if that worker dies, Dask must not
        # quietly rebuild an empty shard somewhere else.
        self._futures = [
            self._client.submit(Shard, M, ef_construction, (self._seed + s) % _UINT32, self._metric.value,
                                actor=True, key=f"lumetra-shard-{s}-{token}",
                                workers=[self._workers[s]], allow_other_workers=False)
            for s in range(self._shards)]
        with self._client.as_current():
            self._actors.extend(f.result() for f in self._futures)

    # ---- lifecycle -------------------------------------------------------------

    def close(self) -> None:
        """Release the shards; stop the cluster if this index started it."""
        if self._closed:
            return
        self._closed = True
        self._finalizer()
        self._futures = []

    def __enter__(self) -> ShardedIndex:
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self._closed else f"{self._size} vectors of dimension {self._dim}"
        return f"<lumetra.ShardedIndex: {self._shards} shards, {self._metric}, {state}>"

    # ---- accessors -------------------------------------------------------------

    def __len__(self) -> int:
        return self._size

    @property
    def shards(self) -> int:
        return self._shards

    @property
    def client(self) -> Client:
        """The Dask client the shards run under."""
        return self._client

    @property
    def workers(self) -> list[str]:
        """Address of the worker that holds each shard, by shard number."""
        return list(self._workers)

    def dimension(self) -> int:
        return self._dim

    def M(self) -> int:
        return self._probe.M()

    def ef_construction(self) -> int:
        return self._probe.ef_construction()

    def distance_type(self) -> DistanceType:
        return self._metric

    # ---- building ----------------------------------------------------------------

    def create(self, data: npt.ArrayLike) -> None:
        """Replace the content with the rows of `data`; row i gets id i.

        The rows are checked before any shard changes, so a refused call
        leaves the index as it was (HnswCPU keeps the rows before a bad one;
        a prefix spread over parallel blocks would mean nothing).
        """
        arr = _as_array(data, "create", 2, "data must be a 2D float32 array")
        n, d = arr.shape
        if n and d == 0:
            raise ValueError("embedding dimension must be positive")
        if n and not np.isfinite(arr).all():
            raise ValueError("embedding must be finite")
        self._check_usable()
        # The first n % shards blocks take one row more, so that later adds
        # (vector j to shard j % shards) keep the blocks balanced.
        base, extra = divmod(n, self._shards)
        starts = [s * base + min(s, extra) for s in range(self._shards + 1)]
        calls = [self._call(s, "create", arr[starts[s]:starts[s + 1]], starts[s])
                 for s in range(self._shards)]
        try:
            self._gather(calls)
        except ShardLostError:
            raise
        except BaseException:
            # Shards that did build hold rows the others lack: empty them all
            # rather than leave ids that point nowhere.
            self._size = self._dim = 0
            empty = np.empty((0, d), dtype=np.float32)
            self._gather([self._call(s, "create", empty, 0) for s in range(self._shards)])
            raise
        self._size = n
        self._dim = d if n else 0

    def add(self, vector: npt.ArrayLike) -> None:
        """Append one vector with the next id, on the next shard in turn."""
        v = _as_array(vector, "add", 1, "embedding must be a 1D float32 array")
        if len(v) == 0:
            raise ValueError("embedding must not be empty")
        if self._size and len(v) != self._dim:
            raise ValueError("embedding dimension does not match index")
        if not np.isfinite(v).all():
            raise ValueError("embedding must be finite")
        self._check_usable()
        self._gather([self._call(self._size % self._shards, "add", v, self._size)])
        self._size += 1
        self._dim = len(v)

    # ---- querying ------------------------------------------------------------------

    def search(self, query: npt.ArrayLike, k: int, ef_search: int = 50) -> tuple[list[int], list[float]]:
        """Ids and distances of the k nearest stored vectors, nearest first.

        Lists, as HnswCPU.search returns: shorter than k when fewer answers
        exist (an index with fewer than k vectors, or ef_search < k).
        """
        # The query's shape, k and ef_search: checked by an empty HnswCPU, so
        # every refusal reads as HnswCPU's own.
        q = _as_float32(query, "search")
        self._probe.search(q, k, ef_search)
        if self._size == 0:
            self._check_usable()
            return [], []
        q = self._checked_queries(q[None, :])
        ids, values = self._search(q, k, ef_search)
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
        q = _as_array(queries, "search_batch", 2, "queries must be a 2D float32 array")
        self._probe.search(np.zeros(1, dtype=np.float32), k, ef_search)
        if self._size == 0 or len(q) == 0:
            self._check_usable()
            return (np.full((len(q), k), -1, dtype=np.int64),
                    np.full((len(q), k), self._worst(), dtype=np.float64))
        return self._search(self._checked_queries(q), k, ef_search)

    def _checked_queries(self, q: npt.NDArray[np.float32]) -> npt.NDArray[np.float32]:
        if q.shape[1] != self._dim:
            raise ValueError("query dimension does not match index")
        if not np.isfinite(q).all():
            raise ValueError("query must be finite")
        return q

    def _worst(self) -> float:
        return np.inf if self._metric == DistanceType.L2 else -np.inf

    def _search(self, q: npt.NDArray[np.float32], k: int,
                ef_search: int) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]:
        self._check_usable()
        parts = self._gather([self._call(s, "search_batch", q, k, ef_search) for s in range(self._shards)])
        if self._shards == 1:
            one: tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]] = parts[0]
            return one
        ids = np.concatenate([p[0] for p in parts], axis=1)
        values = np.concatenate([p[1] for p in parts], axis=1)
        # Smaller key ranks nearer: the value itself for L2, its negation for
        # the similarities; the padding's worst value becomes +inf either way.
        key = values if self._metric == DistanceType.L2 else -values
        order = np.lexsort((ids, key), axis=-1)[:, :k]
        return np.take_along_axis(ids, order, axis=1), np.take_along_axis(values, order, axis=1)

    # ---- talking to the shards ---------------------------------------------------------

    def _check_usable(self) -> None:
        if self._closed:
            raise RuntimeError("the sharded index is closed")
        if self._client.status in ("closing", "closed"):
            raise RuntimeError("the Dask client is closed")
        if self._lost is not None:
            raise self._lost
        for s, f in enumerate(self._futures):
            if f.status != "finished":
                self._lose(s)

    def _lose(self, shard: int, cause: BaseException | None = None) -> NoReturn:
        self._lost = ShardLostError(shard, self._workers[shard])
        raise self._lost from cause

    def _call(self, shard: int, method: str, *args: object) -> tuple[int, Any]:
        try:
            return shard, getattr(self._actors[shard], method)(*args)
        except (OSError, RuntimeError) as exc:
            # The actor handle refuses calls once Dask knows its worker is gone.
            self._lose(shard, exc)

    def _gather(self, calls: list[tuple[int, Any]]) -> list[Any]:
        """Wait for every call; a lost shard outranks any other failure."""
        results: list[Any] = []
        failures: list[tuple[int, BaseException]] = []
        for shard, future in calls:
            try:
                results.append(future.result())
            except Exception as exc:
                failures.append((shard, exc))
        for shard, error in failures:
            if isinstance(error, OSError) or self._futures[shard].status != "finished":
                self._lose(shard, error)
        if failures:
            raise failures[0][1]
        return results
