"""Loaded by each worker process of a cluster that ShardedIndex starts itself.

Ctrl-C in a terminal sends SIGINT to the whole foreground process group, the
workers included. There it would end a worker and lose its shards; the
client process alone answers it, by cancelling the shards' work.

A worker also drops from its import path every directory another local user
could write into (a world-writable one, or one owned by someone else): the
path comes from the process that started the cluster, where the current
directory (often /tmp) or a shared scratch directory may be on it, and a
module planted there would run as this user when the worker imports it.
"""

from __future__ import annotations

import os
import signal
import stat
import sys
import threading
from typing import Any


def writable_by_others(entry: str) -> bool:
    """Whether another user (root aside) could put a module into the import path entry."""
    try:
        st = os.stat(entry or os.getcwd())
    except OSError:
        return False  # nothing there now; a later directory of that name is checked by nobody
    return bool(st.st_mode & stat.S_IWOTH) or st.st_uid not in (os.getuid(), 0)


def dask_setup(worker: Any) -> None:
    if threading.current_thread() is threading.main_thread():
        signal.signal(signal.SIGINT, signal.SIG_IGN)
    sys.path[:] = [entry for entry in sys.path if not writable_by_others(entry)]
