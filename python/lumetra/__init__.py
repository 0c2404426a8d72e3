"""lumetra: an HNSW nearest-neighbour index for float32 vectors.

`HnswCPU`, `DistanceType` and `IdSet` (a filter for searches) are the extension
module's own (`_lumetra`).
`ShardedIndex` splits an index over the workers of a Dask cluster; it needs
Dask's distributed scheduler and cryptography (the extra `distributed` of this
project's source tree installs both). Nothing of it,
NumPy included, is imported until it is first used, so `import lumetra`
works with the extension module alone.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from _lumetra import DistanceType, HnswCPU, IdSet

if TYPE_CHECKING:
    from ._sharded import ShardedIndex, ShardLostError

__all__ = ["DistanceType", "HnswCPU", "IdSet", "ShardLostError", "ShardedIndex"]

_SHARDED = ("ShardedIndex", "ShardLostError")


def __getattr__(name: str) -> Any:
    if name in _SHARDED:
        from ._cluster import interrupt_deferred
        # Ctrl-C is held back while the sharded package (NumPy with it) is
        # imported, a few tenths of a second the first time. A KeyboardInterrupt
        # raised inside the source code the imports compile (named tuples,
        # dataclasses) makes the interpreter end by SIGINT at its exit even
        # when the caller caught it.
        with interrupt_deferred():
            from . import _sharded
        return getattr(_sharded, name)
    raise AttributeError(f"module 'lumetra' has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted(list(globals()) + list(_SHARDED))
