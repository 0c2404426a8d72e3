"""The shards' replicas and how a call runs its steps on them.

Every operation of the sharded index is a set of lanes, one per replica it
uses, each a sequence of actor calls (steps) kept a few deep in flight. The
loop that runs them also watches the workers: a replica whose worker is gone
is dropped, its unfinished search pieces go to its shard's other replicas, and
the loss of a shard's last replica is ShardLostError. Ctrl-C (or any other
failure) marks the call cancelled on every replica it used, so their work
stops at its next step. Placing the replicas on workers is here too: it fixes
which worker each replica lives on, and nothing else may move it.
"""

from __future__ import annotations

import threading
import time
import uuid
from collections.abc import Callable, Iterable
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from ._cluster import poll
from ._errors import NO_WORKERS, REPLICAS_EXCEED_WORKERS, SHARDS_DID_NOT_START, ShardLostError
from ._shard import Shard

if TYPE_CHECKING:
    from distributed import Client

# Largest piece of an array sent to a shard in one call: a worker then never
# needs a receive buffer larger than this, whatever the batch.
CHUNK_BYTES = 4 << 20
# Calls kept in flight per replica, so that the next piece is on its way
# while the worker answers the current one.
DEPTH = 2
# A search batch's first block of queries, in bytes: small, so that every
# shard has its first rows within a few milliseconds of the call (the blocks
# go out one shard after another) and none waits for the others' sends.
FIRST_BLOCK_BYTES = 64 << 10
# The blocks after it double up to this size: large enough that a block's
# round trip and merge are a small part of its search, small enough that the
# merge of the blocks answered so far overlaps the search of the later ones.
BLOCK_BYTES = 1 << 20
# How often a waiting call asks whether the workers it waits for still live.
_LIVENESS_EVERY = 0.05
# Longest wait for the shards to free their indexes when the index closes.
_RELEASE_TIMEOUT = 10.0


@dataclass
class Replica:
    shard: int
    replica: int
    worker: str
    key: Any  # the distributed.Future of the actor
    actor: Any = None
    alive: bool = True


@dataclass
class Step:
    """One actor call of a larger operation."""

    replica: Replica
    method: str
    args: tuple[Any, ...]
    on_done: Callable[[Any], None] | None = None
    # Work to hand to another replica of the same shard if this one is lost.
    requeue: Callable[[], None] | None = None


@dataclass
class Lane:
    """The steps one replica runs in order, at most `depth` at a time.

    A barrier step starts once every step before it has finished, and the
    steps after it start once it has.
    """

    replica: Replica
    # The next step and whether it is a barrier, or None when there is none
    # (for now: a shard's replicas share their search pieces, and the pieces
    # of a lost replica come back).
    next_step: Callable[[], tuple[Step, bool] | None]
    depth: int = DEPTH
    running: int = 0
    in_barrier: bool = False  # a barrier step is running: nothing else starts
    waiting: tuple[Step, bool] | None = None
    exhausted: bool = False


def fixed_steps(steps: Iterable[tuple[Step, bool]]) -> Callable[[], tuple[Step, bool] | None]:
    """A fixed sequence of steps as a lane's step source."""
    it = iter(steps)
    return lambda: next(it, None)


def shared_steps(rep: Replica, queue: list[tuple[int, int]], answered: Callable[[int, Any], None], method: str,
                 args: Callable[[int, int], tuple[Any, ...]]) -> Callable[[], tuple[Step, bool] | None]:
    """Pieces of a shard's queue for one of its replicas; the replicas share the
    queue, and the pieces of a replica that is lost go back to it.

    Piece (lo, hi) calls `method` with args(lo, hi); its answer goes to answered(lo, answer).
    """

    def next_step() -> tuple[Step, bool] | None:
        if not queue:
            return None
        lo, hi = queue.pop(0)

        def done(result: Any) -> None:
            answered(lo, result)

        def requeue() -> None:
            queue.append((lo, hi))

        return Step(rep, method, args(lo, hi), done, requeue), False

    return next_step


def chained_steps(first: Callable[[], tuple[Step, bool] | None],
                  then: Callable[[], tuple[Step, bool] | None]) -> Callable[[], tuple[Step, bool] | None]:
    """The steps of `first`, then those of `then`; asked again once both ran dry
    (pieces of a lost replica came back), it asks `then` again."""
    return lambda: first() or then()


def search_blocks(n: int, d: int, replicas: int) -> list[tuple[int, int]]:
    """The row blocks (lo, hi) a batch of n queries of d values is searched in,
    the same for every shard, so that a block is merged once every shard has
    answered it.

    The first block is about FIRST_BLOCK_BYTES and each next one twice the
    last, up to BLOCK_BYTES; no block is so large that a shard's replicas
    (`replicas` of them) could not each get DEPTH blocks to share the load.
    """
    row_bytes = 4 * max(1, d)
    most = max(1, min(BLOCK_BYTES // row_bytes, -(-n // (DEPTH * max(1, replicas)))))
    rows = max(1, min(most, FIRST_BLOCK_BYTES // row_bytes))
    blocks = []
    lo = 0
    while lo < n:
        hi = min(n, lo + rows)
        blocks.append((lo, hi))
        lo = hi
        rows = min(most, 2 * rows)
    return blocks


def search_steps(rep: Replica, queue: list[tuple[int, int]], answered: Callable[[int, Any], None], call: str,
                 q: npt.NDArray[np.float32], k: int, ef_search: int, exact: bool = False,
                 filtered: bool = False) -> Callable[[], tuple[Step, bool] | None]:
    """Search pieces of a shard's queue for one of its replicas; the replicas share the queue.

    Each piece is a view of the batch's rows, never a copy. A `filtered`
    piece names its first row, so that the shard picks the rows' filters out
    of those the call sent it.
    """
    return shared_steps(rep, queue, answered, "search",
                        lambda lo, hi: (call, q[lo:hi], k, ef_search, exact, lo if filtered else None))


class ReplicaGroup:
    """Every replica of every shard, which of them live, and whether a shard is lost.

    Holds no reference to the index, so the index's finalizer may hold this
    group (to release the shards) without keeping the index alive.
    """

    def __init__(self, shards: int) -> None:
        self.shards = shards
        # Filled in place by place(), so that a release during placement
        # still sees the actors made so far.
        self.all: list[Replica] = []
        self.by_shard: list[list[Replica]] = [[] for _ in range(shards)]
        self.lost: ShardLostError | None = None
        self._state = threading.Lock()  # guards the replicas' liveness

    # ---- placing and releasing ---------------------------------------------------

    def place(self, client: Client, replicas: int, shard_args: Callable[[int, int], tuple[Any, ...]]) -> None:
        """Start `replicas` Shard actors per shard, each replica of a shard on a worker of its own.

        shard_args(shard, threads) gives the Shard's constructor arguments.
        """
        try:
            workers = client.scheduler_info(n_workers=-1)["workers"]
        except TypeError:  # an older Dask has no such argument and lists every worker
            workers = client.scheduler_info()["workers"]
        if not workers:
            raise RuntimeError(NO_WORKERS)
        if len(workers) < replicas:
            raise ValueError(REPLICAS_EXCEED_WORKERS.format(replicas=replicas, workers=len(workers)))
        # A stable order, so the same cluster gets the same placement; the
        # replicas of a shard take consecutive workers, hence distinct ones.
        addresses = sorted(workers, key=lambda a: (str(workers[a].get("name")), a))
        slots = [(s, r, addresses[(s * replicas + r) % len(addresses)])
                 for s in range(self.shards) for r in range(replicas)]
        per_worker = {a: sum(1 for *_, w in slots if w == a) for a in addresses}
        token = uuid.uuid4().hex
        for s, r, w in slots:
            threads = max(1, int(workers[w].get("nthreads", 1)) // per_worker[w])
            # Bound to its worker: if that worker dies, Dask must not quietly
            # rebuild an empty replica somewhere else.
            key = client.submit(Shard, *shard_args(s, threads), actor=True, key=f"lumetra-shard-{s}-{r}-{token}",
                                workers=[w], allow_other_workers=False)
            rep = Replica(s, r, w, key)
            self.all.append(rep)
            self.by_shard[s].append(rep)
        poll(lambda: all(rep.key.done() for rep in self.all), SHARDS_DID_NOT_START)
        with client.as_current():
            for rep in self.all:
                rep.actor = rep.key.result()

    def release(self) -> None:
        """Drop every shard's index now, not whenever its worker gets to it.

        A worker that shuts down while an actor still holds its HnswCPU tears the
        extension module down under a live object; releasing the indexes first
        keeps shutdown clean. Best effort, and bounded: a lost replica has
        nothing to release.
        """
        calls = []
        for r in self.all:
            if r.alive and r.actor is not None:
                try:
                    calls.append(r.actor.release())
                except Exception:
                    pass
        deadline = time.monotonic() + _RELEASE_TIMEOUT
        while calls and time.monotonic() < deadline and not all(c.done() for c in calls):
            time.sleep(0.01)
        self.all.clear()

    # ---- liveness ------------------------------------------------------------------

    def live(self, shard: int | None = None) -> list[Replica]:
        with self._state:
            reps = self.all if shard is None else self.by_shard[shard]
            return [r for r in reps if r.alive]

    def live_workers(self) -> list[list[str]]:
        with self._state:
            return [[r.worker for r in reps if r.alive] for reps in self.by_shard]

    def check(self) -> None:
        """Raise the ShardLostError of a lost shard; drop replicas whose actor Dask no longer holds."""
        if self.lost is not None:
            raise self.lost
        for reps in self.by_shard:
            for rep in reps:
                if rep.alive and rep.key.status != "finished":
                    self.drop(rep)

    def drop(self, rep: Replica, cause: BaseException | None = None) -> None:
        """Forget a replica whose worker is gone; raise ShardLostError if it was its shard's last."""
        with self._state:
            rep.alive = False
            if self.lost is None and not any(r.alive for r in self.by_shard[rep.shard]):
                self.lost = ShardLostError(rep.shard, rep.worker)
            lost = self.lost
        if lost is not None and lost.shard == rep.shard:
            raise lost from cause

    def keep_replicas_that_added(self, shard: int) -> bool:
        """After an add that failed on some of the shard's replicas: drop those
        that lack the vector the others took. False when no replica took it."""
        replicas = self.live(shard)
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
                self._drop(rep)
        return True

    def keep_only(self, shard: int, kept: Iterable[Replica]) -> None:
        """Drop the shard's live replicas outside `kept`: they failed a step
        that the kept ones took, and no longer hold the same content."""
        kept = list(kept)
        for rep in self.live(shard):
            if not any(rep is k for k in kept):
                self._drop(rep)

    def _drop(self, rep: Replica) -> None:
        """Marks a replica that no longer agrees with its shard's others dead
        and asks it to free its index (no need to wait)."""
        with self._state:
            rep.alive = False
        try:
            rep.actor.release()
        except Exception:
            pass

    # ---- running steps ---------------------------------------------------------------

    def discard(self, call: str) -> None:
        """Tell every live replica to stop and forget `call`; wait a bounded time."""
        calls = []
        for rep in self.live():
            try:
                calls.append(rep.actor.discard(call))
            except Exception:
                pass
        deadline = time.monotonic() + 2.0
        while calls and time.monotonic() < deadline and not all(c.done() for c in calls):
            time.sleep(0.005)

    def run(self, call: str, lanes: list[Lane], settle: bool = False) -> None:
        """Run every lane's steps; return when all are done.

        Waits by polling, so that the waiting also watches the workers: a
        replica whose worker leaves the cluster is noticed within
        _LIVENESS_EVERY of the scheduler knowing, without waiting for its
        calls to time out. A lost replica's unfinished search pieces go to
        the shard's other replicas. The first other failure of a step (a
        shard's MemoryError, ValueError, ...) stops everything and is raised
        unchanged, or with `settle` is raised once every step has ended;
        Ctrl-C (any BaseException) cancels the call's work on every shard
        before it propagates.
        """
        running: dict[Any, tuple[Lane, Step]] = {}
        failures: list[Exception] = []
        lanes = list(lanes)
        try:
            next_check = time.monotonic() + _LIVENESS_EVERY
            while True:
                # One step per lane in turn, so that every shard gets its
                # first piece before any gets its second.
                while any([self._feed(lane, lanes, running) for lane in lanes if lane.replica.alive]):
                    pass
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

    def _feed(self, lane: Lane, lanes: list[Lane], running: dict[Any, tuple[Lane, Step]]) -> bool:
        """Start the lane's next step if it may run now; whether one started."""
        if lane.running >= lane.depth or lane.exhausted or lane.in_barrier:
            return False
        if lane.waiting is None:
            lane.waiting = lane.next_step()
            if lane.waiting is None:
                lane.exhausted = True
                return False
        step, barrier = lane.waiting
        if barrier and lane.running:
            return False
        lane.waiting = None
        try:
            future = getattr(step.replica.actor, step.method)(*step.args)
        except RuntimeError as exc:
            # The actor handle refuses calls once Dask knows its worker is gone.
            if step.requeue is not None:
                step.requeue()
            self._lose(step.replica, lanes, running, exc)
            return False
        running[future] = (lane, step)
        lane.running += 1
        lane.in_barrier = barrier
        return True

    def _lose(self, rep: Replica, lanes: list[Lane], running: dict[Any, tuple[Lane, Step]],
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
        self.drop(rep, cause)
        # The shard's other lanes may have run dry while this one held
        # pieces; let them take the requeued ones.
        for lane in lanes:
            if lane.replica.shard == rep.shard and lane.replica.alive and lane.exhausted:
                lane.exhausted = False

    def _cancel(self, call: str, lanes: list[Lane]) -> None:
        """Mark `call` cancelled on every replica it used; its running steps stop at their next check."""
        for lane in lanes:
            if lane.replica.alive:
                try:
                    lane.replica.actor.cancel(call)
                except Exception:
                    pass
