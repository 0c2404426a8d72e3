"""The Dask cluster a sharded index runs on: importing Dask, starting and
securing a private LocalCluster on 127.0.0.1, stopping it, and Ctrl-C.

A cluster the index starts itself is one only the holders of its in-memory TLS
credentials can use, and its processes import nothing another local user can
write: Dask's default scratch directory (`$TMPDIR/dask-scratch-space`, reused
whoever made it, and put first on every process's import path) is replaced by
one made here with mode 0700 and removed at close. A start that Ctrl-C cuts
short kills what it made rather than leave worker processes behind, quietly.
Waits here poll in short sleeps so that Ctrl-C is answered at once, and the few steps that must not be cut in two hold
it back until they are done. Dask itself is imported only when an index is
made, so `import lumetra` works without it.
"""

from __future__ import annotations

import contextlib
import logging
import os
import shutil
import signal
import tempfile
import threading
import time
from collections.abc import Callable, Iterator
from multiprocessing import resource_tracker
from typing import TYPE_CHECKING, Any

from ._errors import CLUSTER_DID_NOT_START, NEEDS_DISTRIBUTED, TIMED_OUT

if TYPE_CHECKING:
    from distributed import Client, LocalCluster

# Longest wait for the workers of a cluster the index starts itself.
START_TIMEOUT = 120.0


def import_distributed() -> tuple[Any, Any]:
    """The modules dask and distributed, or ImportError saying how to install them."""
    # Ctrl-C is held back while Dask is imported (about half a second, the
    # first time): a KeyboardInterrupt raised inside the import machinery's
    # own callbacks is dropped as unraisable, and the import would go on as
    # if nothing had been asked.
    with interrupt_deferred():
        try:
            import cryptography  # noqa: F401  (Dask's TLS credentials need it)
            import dask
            import distributed
        except ImportError as exc:
            raise ImportError(NEEDS_DISTRIBUTED) from exc
    return dask, distributed


@contextlib.contextmanager
def interrupt_deferred() -> Iterator[None]:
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


def poll(ready: Callable[[], bool], what: str) -> None:
    """Wait for ready() in short sleeps.

    Never one long blocking wait: Ctrl-C's signal may be delivered to any
    thread of the process, and the main thread only runs the handler (raising
    KeyboardInterrupt) once its own wait ends.
    """
    deadline = time.monotonic() + START_TIMEOUT
    while not ready():
        if time.monotonic() > deadline:
            raise RuntimeError(TIMED_OUT.format(what=what, seconds=START_TIMEOUT))
        time.sleep(0.02)


# Dask's loggers that report, as errors with tracebacks, the workers an
# abandoned start kills: the caller asked for the stop, so nothing failed.
_START_LOGGERS = ("distributed", "tornado.application")


def remove_scratch(cluster: Any, scratch: str) -> None:
    """Remove a closed cluster's private scratch directory.

    The in-process scheduler keeps its work directory there until it is
    collected (at the interpreter's exit, perhaps), and would then report it
    missing: it lets go of it first. Parts of Dask whose start was cut short
    may still look for theirs; their reports about the removed directory
    are dropped.
    """
    with contextlib.suppress(Exception):
        cluster.scheduler._workdir.release()
    logging.getLogger("distributed.diskutils").addFilter(_NotAbout(scratch))
    shutil.rmtree(scratch, ignore_errors=True)


class _NotAbout(logging.Filter):
    """Drops the log records whose message contains a text: reports of what
    this package did on purpose (a directory it removed, a start it stopped)."""

    def __init__(self, text: str) -> None:
        super().__init__()
        self.text = text

    def filter(self, record: logging.LogRecord) -> bool:
        return self.text not in record.getMessage()


def abandon(cluster: Any, client: Any, scratch: str) -> None:
    """Stop a cluster whose start was cut short, without making the caller wait.

    Workers half-way through their start would take a second or more to stop
    politely, and hold nothing yet: they are killed at once. Closing the
    cluster (which also stops any worker a nanny restarts meanwhile) goes on
    in a thread that the interpreter waits for before it exits, so no worker
    process outlives it. Dask's loggers stay quiet until then: the
    KeyboardInterrupt the caller sees is the whole report.
    """
    loggers = [logging.getLogger(name) for name in _START_LOGGERS]
    levels = [lg.level for lg in loggers]
    for lg in loggers:
        lg.setLevel(logging.CRITICAL + 1)
    # A worker process that was still starting when this ran is reaped by
    # Dask at the interpreter's exit, which it reports; it is this stop's doing.
    logging.getLogger("distributed.process").addFilter(_NotAbout("reaping stray process"))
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
            try:
                if client is not None:
                    client.close()
            finally:
                remove_scratch(cluster, scratch)
                for lg, level in zip(loggers, levels):
                    lg.setLevel(level)

    threading.Thread(target=close, name="lumetra-abandoned-cluster").start()


@contextlib.contextmanager
def _sigint_blocked_in_new_threads() -> Iterator[None]:
    """Threads started in the block, and processes they start, begin with SIGINT blocked.

    The cluster's event loop thread is made in the block; it starts the
    worker processes, which inherit its signal mask through fork and exec.
    So a Ctrl-C sent to the whole foreground process group during the start
    never reaches a worker half-way through its imports (there it would print
    a traceback and fail the start); once started, the workers ignore SIGINT
    anyway (_worker.py). This thread is unblocked again at the end, so a
    SIGINT that came meanwhile is delivered then.

    Python's multiprocessing unblocks SIGINT in the thread that first starts
    its resource tracker (the workers' start uses it), so the tracker is
    started here, before the block.
    """
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    resource_tracker.ensure_running()
    before = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, before)


def private_directory() -> str:
    """A new directory only this user can enter (mode 0700), for the cluster's scratch space."""
    return tempfile.mkdtemp(prefix="lumetra-cluster-")


def start_cluster(dask: Any, distributed: Any, workers: int) -> tuple[Any, Any, str]:
    """A LocalCluster on 127.0.0.1 that only holders of its credentials can use,
    with the client and the private scratch directory made for it.

    The credentials are a certificate authority and key generated here and
    held in memory only; scheduler, workers and client prove themselves with
    them over TLS, so another local user cannot connect, let alone run code.
    Every process of the cluster keeps its scratch files in (and puts on its
    import path only) a directory this user alone can enter.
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
    scratch = private_directory()
    settings = {"temporary-directory": scratch,
                "distributed.worker.profile.enabled": False,
                "distributed.worker.preload": ["lumetra._worker"],
                "distributed.scheduler.http.routes": [],
                "distributed.worker.http.routes": []}
    with dask.config.set(settings):
        # Started empty, then scaled: once the cluster object exists, anything
        # that interrupts the start (Ctrl-C included) can still stop every
        # worker process it made.
        cluster = client = None
        try:
            # Ctrl-C is held back until the cluster object exists (a few
            # hundred milliseconds: it starts no worker), so that what it
            # started can be stopped: a constructor cut short would leave its
            # scheduler running unreachable.
            with interrupt_deferred(), _sigint_blocked_in_new_threads():
                cluster = distributed.LocalCluster(
                    n_workers=0, threads_per_worker=threads, processes=True, host="127.0.0.1",
                    protocol="tls://", security=security, dashboard_address=None,
                    scheduler_kwargs={"dashboard_address": "127.0.0.1:0",
                                      "local_directory": os.path.join(scratch, "scheduler")},
                    worker_dashboard_address="127.0.0.1:0", memory_limit=0, local_directory=scratch)
            # A client cut short in its constructor would be left to the
            # garbage collector, whose close of it can wait forever on the
            # event loop the abandoned cluster stops; it is made whole first.
            with interrupt_deferred():
                client = distributed.Client(cluster, security=security, set_as_default=False,
                                            direct_to_workers=True)
            cluster.scale(workers)
            poll(lambda: len(client.nthreads()) >= workers, CLUSTER_DID_NOT_START.format(workers=workers))
        except BaseException:
            if cluster is None:
                shutil.rmtree(scratch, ignore_errors=True)  # the constructor failed: nothing runs
            else:
                abandon(cluster, client, scratch)
            raise
    return cluster, client, scratch


def shutdown(release: Callable[[], None], client: Client, cluster: LocalCluster | None,
             scratch: str | None) -> None:
    """The end of an index: its shards released, and its own cluster stopped
    and its scratch directory removed.

    `release` frees the shards' indexes while the client can still reach
    them. A cluster the caller gave (cluster None) stays running.
    """
    if client.status not in ("closing", "closed"):
        release()
    if cluster is None:
        return
    # Workers first (the cluster retires them), then the scheduler, then the
    # client: in this order no worker is left heartbeating to a closed scheduler.
    try:
        cluster.close()
    finally:
        try:
            client.close()  # type: ignore[no-untyped-call]
        finally:
            if scratch is not None:
                remove_scratch(cluster, scratch)
