"""Every text the package raises, and the exception of a lost shard.

The refusals the core also makes (a wrong shape, a non-finite row, a
dimension that does not match) come from the extension module's table, the
one the core and the module raise from, so the sharded index cannot word them
differently from HnswCPU. The texts about what only the package has (shard and
replica counts, Dask clients and clusters, the saved directory) are kept here,
once each. Nothing beyond the extension module is imported, so the worker side
can use this too.
"""

from __future__ import annotations

from _lumetra import _messages

# ---- the core's texts, for the checks the package makes before a shard sees the call ----

DATA_2D = _messages["data_2d"]
EMBEDDING_1D = _messages["embedding_1d"]
EMBEDDING_EMPTY = _messages["embedding_empty"]
EMBEDDING_DIMENSION = _messages["embedding_dimension"]
EMBEDDING_DIMENSION_POSITIVE = _messages["embedding_dimension_positive"]
EMBEDDING_FINITE = _messages["embedding_finite"]
QUERIES_2D = _messages["queries_2d"]
QUERY_DIMENSION = _messages["query_dimension"]
QUERY_FINITE = _messages["query_finite"]
IDS_INTEGER = _messages["ids_integer"]
ID_RANGE = _messages["id_range"]
ID_REPEATED = _messages["id_repeated"]
ID_TAKEN = _messages["id_taken"]
IDS_LENGTH = _messages["ids_length"]
QUERY_1D = _messages["query_1d"]
K_TOO_LARGE = _messages["k_too_large"]
EF_SEARCH_TOO_LARGE = _messages["ef_search_too_large"]
FILTER_TYPE = _messages["filter_type"]
FILTERS_LENGTH = _messages["filters_length"]
MAPPED_READ_ONLY = _messages["mapped_read_only"]

# ---- the package's own ----------------------------------------------------------------

INSTALL_HINT = ("install Dask's distributed scheduler and cryptography (pip install 'dask[distributed]' "
                "cryptography), or lumetra's extra from its source tree (pip install '.[distributed]')")
NEEDS_DISTRIBUTED = f"lumetra.ShardedIndex needs Dask's distributed scheduler; {INSTALL_HINT}"

# Counts (shards, replicas), by argument name.
COUNT_NOT_INT = "{name} must be an int"
COUNT_TYPE = "{name} must be an int, not {type}"
COUNT_POSITIVE = "{name} must be positive"

# An array argument the extension module's conversion refused; the text names
# the ShardedIndex method and starts as nanobind's own refusal does.
ARRAY_TYPE = ("{method}(): incompatible function arguments: {name} must be an array HnswCPU takes "
              "(see the README's Arrays section), not {type}")

# update without ids: HnswCPU's binding refuses None before the call, so does the sharded index.
IDS_NONE = ("update(): incompatible function arguments: ids must be an int or a 1D array of ints "
            "(HnswCPU.update takes no None), not NoneType")

CLIENT_TYPE = "client must be a distributed.Client, not {type}"
CLIENT_CLOSED = "the Dask client is closed"
INDEX_CLOSED = "the sharded index is closed"
NO_WORKERS = "the Dask cluster has no workers"
REPLICAS_EXCEED_WORKERS = ("replicas ({replicas}) exceed the cluster's {workers} workers: "
                           "each replica of a shard needs a worker of its own")
TIMED_OUT = "{what} within {seconds:.0f} s"
CLUSTER_DID_NOT_START = "the local Dask cluster did not start its {workers} workers"
SHARDS_DID_NOT_START = "the shards did not start"
SHARD_LOST = ("shard {shard} is lost: its Dask worker {worker} died or cannot be reached; "
              "the index cannot answer without it, build it again")

# The saved directory.
BAD_MANIFEST = "not a lumetra sharded index directory"
MISMATCH = "sharded index files do not match the manifest"
MANIFEST_CHECKSUM = "sharded index manifest checksum mismatch"
IDS_INVALID = "sharded index ids are out of range or repeated"
SIZES_CHANGED = "the shards' sizes changed while they were saved"

# What a sharded index is not: its shards live in worker processes.
NOT_COPYABLE = ("a ShardedIndex cannot be copied or pickled: its shards live on Dask workers; "
                "save() it and ShardedIndex.load() the directory instead")

# Calls out of order on a shard: the client never makes them, so they mean a fault.
BLOCK_INCOMPLETE = "the block was not received completely"
COMMIT_UNBUILT = "commit of a block that was not built"
FILTER_INCOMPLETE = "the filters were not received completely"


class ShardLostError(RuntimeError):
    """Every replica of a shard is gone; its vectors are lost.

    The index refuses every later call rather than answer from the shards
    that are left, which would silently drop their share of the answers.
    """

    def __init__(self, shard: int, worker: str) -> None:
        super().__init__(SHARD_LOST.format(shard=shard, worker=worker))
        self.shard = shard
        self.worker = worker
