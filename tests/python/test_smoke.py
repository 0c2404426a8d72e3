import numpy as np

import _lumetra


def test_build_and_query_small_index():
    index = _lumetra.HnswCPU(M=4, ef_construction=20, seed=1)
    index.create(np.arange(100, dtype=np.float32).reshape(50, 2))
    assert len(index) == 50
    assert index.search(np.array([20.0, 21.0], dtype=np.float32), 2) == [10, 9]
