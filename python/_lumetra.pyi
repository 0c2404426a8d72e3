import array
import enum
from typing import Any, Protocol, TypeAlias

import numpy
from numpy.typing import NDArray


class _SupportsDLPack(Protocol):
    def __dlpack__(self, *args: Any, **kwargs: Any) -> Any: ...

    def __dlpack_device__(self) -> Any: ...

_Array: TypeAlias = NDArray[numpy.floating[Any] | numpy.integer[Any] | numpy.bool_] | _SupportsDLPack | array.array[float] | memoryview

class DistanceType(enum.Enum):
    L2 = 0

    INNER_PRODUCT = 1

    COSINE = 2

class HnswCPU:
    def __init__(self, M: int = 16, ef_construction: int = 200, seed: int = 42, distance_type: DistanceType = DistanceType.L2, force_scalar: bool = False) -> None: ...

    def __len__(self) -> int: ...

    def create(self, arg: _Array, /) -> None: ...

    def add(self, arg: _Array, /) -> None: ...

    def search(self, query: _Array, k: int, ef_search: int = 50) -> list[int]: ...

    def search_batch(self, queries: _Array, k: int, ef_search: int = 50, num_threads: int = 0) -> tuple[NDArray[numpy.int64], NDArray[numpy.float64]]: ...

    def size(self) -> int: ...

    def dimension(self) -> int: ...

    def M(self) -> int: ...

    def ef_construction(self) -> int: ...

    def distance_type(self) -> DistanceType: ...
