"""
Nearest-neighbour search over float32 vectors on the HNSW layered graph.

HnswCPU is the index and DistanceType its metric. Distances are computed exactly, in double
precision; the same parameters, seed and calls give the same graph and answers on every machine.
"""

import array
from collections.abc import Sequence
import enum
import os
from typing import Any, Protocol, TypeAlias

import numpy
from numpy.typing import NDArray


class _SupportsDLPack(Protocol):
    def __dlpack__(self, *args: Any, **kwargs: Any) -> Any: ...

    def __dlpack_device__(self) -> Any: ...

_Array: TypeAlias = NDArray[numpy.floating[Any] | numpy.integer[Any] | numpy.bool_] | _SupportsDLPack | array.array[float] | memoryview
_Ids: TypeAlias = int | NDArray[numpy.integer[Any]] | Sequence[int]
_IdArray: TypeAlias = NDArray[numpy.integer[Any]] | Sequence[int] | range | set[int] | frozenset[int]
_Filter: TypeAlias = IdSet | _IdArray

class DistanceType(enum.Enum):
    """The metric of an index, fixed when the index is made."""

    L2 = 0
    """Squared Euclidean distance (no square root); the smallest first."""

    INNER_PRODUCT = 1
    """Dot product; the largest first."""

    COSINE = 2
    """Cosine similarity, 0 for an all-zero vector; the largest first."""

class IdSet:
    """
    An immutable set of non-negative int ids, built once and passed as the filter of
    many searches (membership costs one or two memory reads in the walk).
    """

    def __init__(self, ids: _IdArray = ()) -> None:
        """
        Make the set of the ids in ids: an array-like of non-negative ints (a list, a range, an
        integer array, a Python set), any order, repeats allowed.

        Raises:
            ValueError: ids must be in 0..9223372036854775807
            TypeError: filter must be an IdSet or a 1D array of non-negative integer ids
        """

    def __len__(self) -> int:
        """Return the number of distinct ids."""

    def __contains__(self, id: object) -> bool:
        """Return whether id is in the set."""

    def ids(self) -> NDArray[numpy.int64]:
        """Return the ids as a new int64 array, ascending."""

    def __reduce__(self) -> tuple[type[IdSet], tuple[NDArray[numpy.int64]]]:
        """Pickle as the ids."""

    def __repr__(self) -> str: ...

class HnswCPU:
    """
    An in-memory HNSW index of float32 vectors; a vector's id is its insertion number.

    Searches from many threads run together; add, create and add_batch run alone.
    An argument of the wrong type raises TypeError, a wrong value ValueError.
    """

    def __init__(self, M: int = 16, ef_construction: int = 200, seed: int = 42, distance_type: DistanceType = DistanceType.L2, force_scalar: bool = False, *, insertion: str = 'free_slot', storage: str = 'float32') -> None:
        """
        Make an empty index with these parameters, fixed for its life.

        M: links per node on each layer above 0, 2 * M on layer 0 (1 to 2**30 - 1).
        ef_construction: candidates kept while a vector is linked in (1 to 2**31 - 1).
        seed: seeds the generator that draws node levels (0 to 2**32 - 1).
        distance_type: the metric.
        force_scalar: compute distances with the element-by-element loop (same answers).
        insertion: 'free_slot' or 'repair', the rule that links new vectors.
        storage: 'float32', 'float16' or 'bfloat16', the type the vectors are kept in; a
        vector is rounded to it (to nearest, ties to even) when it goes in, and every
        distance is exact over the stored values. Queries stay float32.

        Raises:
            ValueError: M must be positive
            ValueError: M is too large
            ValueError: ef_construction must be positive
            ValueError: ef_construction is too large
            ValueError: seed must be in 0..4294967295
            ValueError: insertion must be 'free_slot' or 'repair'
            ValueError: storage must be 'float32', 'float16' or 'bfloat16'
        """

    def __len__(self) -> int:
        """Return the number of vectors in the index."""

    def create(self, data: _Array, *, ids: _Ids | None = None, num_threads: int | None = None) -> None:
        """
        Replace the content with the rows of data; row i gets id i, or ids[i].

        data: a 2D float32 array of shape (n, d); other real, integer and bool arrays are converted.
        num_threads: None links the rows one by one. An int links them in batches on that many
        threads (0: every core the process may use), the same graph for every count, without
        the interpreter lock. A refused row leaves the rows before it (one by one) or the
        old content (batched).
        ids: None, or one non-negative int per row, none twice; checked before anything changes.

        Raises:
            ValueError: array must be in host memory
            ValueError: data must be a 2D float32 array
            ValueError: ids must be integers
            ValueError: ids must be an int or a 1D array of ints
            ValueError: ids must be in 0..9223372036854775807
            ValueError: ids must have one id per row
            ValueError: ids must not repeat within one call
            ValueError: num_threads must not be negative
            ValueError: num_threads is too large
            ValueError: embedding dimension must be positive
            ValueError: embedding must be finite
            ValueError: embedding must be within the finite range of the index's storage type
            ValueError: index is full
            KeyboardInterrupt: Ctrl-C during the build; the rows linked so far stay.
            RuntimeError: index is mapped read-only from its file; copy.copy(index) gives a writable copy
        """

    def add_batch(self, data: _Array, num_threads: int = 0, *, ids: _Ids | None = None) -> None:
        """
        Append the rows of data, linked in batches on num_threads threads.

        data: a 2D float32 array of shape (n, d), d the index's dimension unless it is empty.
        num_threads: 0 for every core the process may use; the graph is the same for every count.
        The rows get the next default ids (the rows added since create: len(self), len(self) + 1, ...
        while nothing was removed), or ids: one non-negative int per row, none twice, none in the
        index. A refused row or id leaves the index as it was. Runs without the interpreter lock.

        Raises:
            ValueError: array must be in host memory
            ValueError: data must be a 2D float32 array
            ValueError: ids must be integers
            ValueError: ids must be an int or a 1D array of ints
            ValueError: ids must be in 0..9223372036854775807
            ValueError: ids must have one id per row
            ValueError: ids must not repeat within one call
            ValueError: id is already in the index
            ValueError: num_threads must not be negative
            ValueError: num_threads is too large
            ValueError: embedding dimension must be positive
            ValueError: embedding dimension does not match index
            ValueError: embedding must be finite
            ValueError: embedding must be within the finite range of the index's storage type
            ValueError: index is full
            KeyboardInterrupt: Ctrl-C during the build; the finished batches stay.
            RuntimeError: index is mapped read-only from its file; copy.copy(index) gives a writable copy
        """

    def add(self, arg: _Array, /, *, id: int | None = None) -> None:
        """
        Append one vector under id, or under the next default id.

        The next default id is the number of rows added since create (len(self) while nothing
        was removed and no id was given).
        arg: a 1D float32 array. Its length sets the dimension of an empty index and must
        match it otherwise.
        id: None or a non-negative int that no vector in the index has.

        Raises:
            ValueError: array must be in host memory
            ValueError: embedding must be a 1D float32 array
            ValueError: ids must be integers
            ValueError: ids must be in 0..9223372036854775807
            ValueError: embedding must not be empty
            ValueError: embedding dimension does not match index
            ValueError: embedding must be finite
            ValueError: embedding must be within the finite range of the index's storage type
            ValueError: id is already in the index
            ValueError: index is full
            RuntimeError: index is mapped read-only from its file; copy.copy(index) gives a writable copy
        """

    def search(self, query: _Array, k: int, ef_search: int = 50, *, filter: _Filter | None = None, exact: bool = False) -> list[int]:
        """
        Return the ids of the k stored vectors nearest to query, nearest first.

        query: a 1D float32 array of the index's dimension.
        k: the number of answers wanted (1 to 2**31 - 1).
        ef_search: the candidates the walk keeps (1 to 2**31 - 1); more is slower and finds more.
        Returns a list of at most k ids, and no more than ef_search or len(self): the nearest
        vectors the graph walk reaches, almost always the true nearest ones.
        filter: None, an IdSet or an array-like of non-negative int ids: only those ids are
        answered (ids not in the index are ignored), up to k of them whatever ef_search is.
        exact: score every vector that may be answered: the true k nearest.

        Raises:
            ValueError: array must be in host memory
            ValueError: query must be a 1D float32 array
            ValueError: k is too large
            ValueError: ef_search is too large
            ValueError: ids must be in 0..9223372036854775807
            ValueError: k must be positive
            ValueError: ef_search must be positive
            ValueError: query dimension does not match index
            ValueError: query must be finite
            TypeError: filter must be an IdSet or a 1D array of non-negative integer ids
        """

    def save(self, path: str | os.PathLike[str]) -> None:
        """
        Write the index to the file path, replacing any file there atomically.

        The bytes go to a temporary file beside it, flushed to disk and renamed over path.
        A symbolic link is followed (a chain of them too) and the file it names is replaced;
        the link stays a link. Temporary files that saves to the same file left behind when
        their process was killed are removed. Searches may run meanwhile.

        Raises:
            OSError: the file cannot be written; an old file of that name stays as it was.
            KeyboardInterrupt: Ctrl-C (or another signal handler's exception); the old file stays.
        """

    @staticmethod
    def load(path: str | os.PathLike[str], *, mmap: bool = False) -> HnswCPU:
        """
        Return the index saved in the file path, as a new index.

        Every part of the file is checked before it is used; the index goes on as the saved
        one would, its level generator included. A pipe is read to its end. A signal that
        arrives while the load waits runs its handler, and the load goes on unless it raised.
        mmap: map the file read-only and search its links and vectors in place, sharing
        their memory with every process that maps the same file. The answers are the same;
        the index refuses every change (RuntimeError; copy.copy gives a writable copy). The
        file must not be truncated or written in place while the index lives: a save that
        replaces it is safe, a truncation ends the process with SIGBUS. A pipe cannot be mapped.

        Raises:
            OSError: the file cannot be read (FileNotFoundError, PermissionError, ...).
            ValueError: the file is not a valid index; the message names the failed check.
            KeyboardInterrupt: Ctrl-C (or another signal handler's exception).
        """

    @property
    def mapped(self) -> bool:
        """
        Whether the index reads its file in place (load(path, mmap=True)) and so refuses changes.
        """

    def __copy__(self) -> HnswCPU:
        """Return an independent copy of the index (copy.copy)."""

    def __deepcopy__(self, memo: dict[int, Any]) -> HnswCPU:
        """Return an independent copy of the index (copy.deepcopy)."""

    def __getstate__(self) -> bytes:
        """Return the bytes of the index's file, for pickling."""

    def __setstate__(self, arg: bytes, /) -> None:
        """
        Make this object the index that the bytes of a file hold, for unpickling.

        Raises:
            ValueError: the bytes are not a valid index; the message names the failed check.
        """

    def search_batch(self, queries: _Array, k: int, ef_search: int = 50, num_threads: int = 0, *, filter: _Filter | Sequence[_Filter | None] | None = None, exact: bool = False) -> tuple[NDArray[numpy.int64], NDArray[numpy.float64]]:
        """
        Search for the rows of queries at once, on num_threads threads.

        queries: a 2D float32 array of shape (n, d). k and ef_search: as for search.
        num_threads: 0 for every core the process may use; the answers are the same for every count.
        Returns (ids, distances), int64 and float64 arrays of shape (n, min(k, len(index))):
        row i holds the ids search(queries[i], k, ef_search) returns and their exact metric
        values, padded with id -1 and the metric's worst value (inf for L2, -inf for the others).
        Every row is checked before any search starts. Runs without the interpreter lock; the
        queries are read in place (another dtype or layout converted row by row), never copied whole.
        filter: as for search, one for every query; or a list or tuple of filters (IdSet,
        array-like or None) or a 2D integer array, one per query.
        exact: as for search; the scans of queries with one filter share passes over the rows.

        Raises:
            ValueError: array must be in host memory
            ValueError: queries must be a 2D float32 array
            ValueError: k is too large
            ValueError: ef_search is too large
            ValueError: num_threads is too large
            ValueError: a sequence of filters must hold one filter per query
            ValueError: ids must be in 0..9223372036854775807
            ValueError: k must be positive
            ValueError: ef_search must be positive
            ValueError: num_threads must not be negative
            ValueError: query dimension does not match index
            ValueError: query must be finite
            TypeError: filter must be an IdSet or a 1D array of non-negative integer ids
            MemoryError: no room for the answer arrays.
            KeyboardInterrupt: Ctrl-C during the searches; the index is unchanged.
        """

    def __contains__(self, id: object) -> bool:
        """Return whether a vector in the index has this id."""

    def ids(self) -> NDArray[numpy.int64]:
        """
        Return the ids of the vectors in the index as int64, in insertion order.

        An updated id comes where its update put it: last.
        """

    def get(self, ids: _Ids) -> NDArray[numpy.float32]:
        """
        Return the stored vectors of ids, bit for bit as they were added.

        ids: an int or a 1D array of ints. Returns a float32 array of shape (len(ids), dimension),
        never normalised, whatever the metric.

        Raises:
            ValueError: ids must be integers
            ValueError: ids must be an int or a 1D array of ints
            ValueError: ids must be in 0..9223372036854775807
            KeyError: an id that no vector in the index has (the first one); nothing is returned.
        """

    def remove(self, ids: _Ids) -> None:
        """
        Take the vectors of ids out of the index.

        ids: an int or a 1D array of ints. No later answer holds them; their nodes stay in the
        graph as routes that searches walk through.

        Raises:
            ValueError: ids must be integers
            ValueError: ids must be an int or a 1D array of ints
            ValueError: ids must be in 0..9223372036854775807
            ValueError: ids must not repeat within one call
            KeyError: an id that no vector in the index has; nothing is removed.
            RuntimeError: index is mapped read-only from its file; copy.copy(index) gives a writable copy
        """

    def update(self, ids: _Ids, data: _Array, *, num_threads: int = 0) -> None:
        """
        Replace the vectors of ids by the rows of data, whole or not at all.

        As remove(ids) and then add_batch(data, ids=ids, num_threads=num_threads): the ids come
        last in ids(); the next default id does not move. Runs without the interpreter lock.

        Raises:
            ValueError: array must be in host memory
            ValueError: data must be a 2D float32 array
            ValueError: ids must be integers
            ValueError: ids must be an int or a 1D array of ints
            ValueError: ids must be in 0..9223372036854775807
            ValueError: ids must have one id per row
            ValueError: num_threads must not be negative
            ValueError: num_threads is too large
            ValueError: embedding dimension must be positive
            ValueError: embedding dimension does not match index
            ValueError: embedding must be finite
            ValueError: embedding must be within the finite range of the index's storage type
            ValueError: index is full
            ValueError: ids must not repeat within one call
            KeyError: an id that no vector in the index has; nothing changes.
            KeyboardInterrupt, MemoryError: the index stays as it was.
            RuntimeError: index is mapped read-only from its file; copy.copy(index) gives a writable copy
        """

    def compact(self, *, num_threads: int = 0) -> None:
        """
        Drop the removed vectors' nodes from the graph for good and free their memory.

        Every neighbour list that linked to a removed node is chosen again from its other links
        and the removed node's links; the ids and the order of ids() stay. The result is the same
        for every num_threads (0: every core the process may use). Nothing removed: nothing
        changes. Runs without the interpreter lock.

        Raises:
            ValueError: num_threads must not be negative
            ValueError: num_threads is too large
            KeyboardInterrupt, MemoryError: the index stays as it was.
            RuntimeError: index is mapped read-only from its file; copy.copy(index) gives a writable copy
        """

    def memory_bytes(self) -> int:
        """
        Return the bytes the index holds: vectors, graph, ids and scratch, counted by capacity.
        """

    def size(self) -> int:
        """Return the number of vectors in the index, as len() does."""

    def dimension(self) -> int:
        """Return the length of the stored vectors, 0 while the index is empty."""

    def M(self) -> int:
        """Return the M the index was made with."""

    def ef_construction(self) -> int:
        """Return the ef_construction the index was made with."""

    def distance_type(self) -> DistanceType:
        """Return the metric of the index."""

    def insertion(self) -> str:
        """Return the insertion rule of the index, 'free_slot' or 'repair'."""

    def storage(self) -> str:
        """
        Return the type the vectors are kept in: 'float32', 'float16' or 'bfloat16'.
        """

def _float32_array(arg: _Array, /) -> NDArray[numpy.float32]:
    """
    Return arg as the read-only float32 C-order array the array arguments convert it into.

    It shares arg's data when no copy was needed.

    Raises:
        ValueError: array must be in host memory
    """

_messages: dict[str, str]

def _per_query_filters(filter: object) -> bool:
    """
    Whether search_batch reads this filter argument as one filter per query.
    """

def _worst_distance(distance_type: DistanceType) -> float:
    """The raw value that pads a short answer row of an index of this metric."""

def _batch_rows(start: int) -> int:
    """Rows of the batch that the batched insertion starts at id `start`."""
