import enum
from typing import Annotated

import numpy
from numpy.typing import NDArray


class DistanceType(enum.Enum):
    L2 = 0

    INNER_PRODUCT = 1

    COSINE = 2

class HnswCPU:
    def __init__(self, M: int = 16, ef_construction: int = 200, seed: int = 42, distance_type: DistanceType = DistanceType.L2, force_scalar: bool = False) -> None: ...

    def __len__(self) -> int: ...

    def create(self, arg: Annotated[NDArray[numpy.float32], dict(order='C', writable=False)], /) -> None: ...

    def add(self, arg: Annotated[NDArray[numpy.float32], dict(order='C', writable=False)], /) -> None: ...

    def search(self, query: Annotated[NDArray[numpy.float32], dict(order='C', writable=False)], k: int, ef_search: int = 50) -> list[int]: ...

    def size(self) -> int: ...

    def dimension(self) -> int: ...

    def M(self) -> int: ...

    def ef_construction(self) -> int: ...

    def distance_type(self) -> DistanceType: ...
