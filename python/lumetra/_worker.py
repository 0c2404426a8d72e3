"""Loaded by each worker process of a cluster that ShardedIndex starts itself.

Ctrl-C in a terminal sends SIGINT to the whole foreground process group, the
workers included. There it would end a worker and lose its shards; the
client process alone answers it, by cancelling the shards' work.
"""

from __future__ import annotations

import signal
import threading
from typing import Any


def dask_setup(worker: Any) -> None:
    if threading.current_thread() is threading.main_thread():
        signal.signal(signal.SIGINT, signal.SIG_IGN)
