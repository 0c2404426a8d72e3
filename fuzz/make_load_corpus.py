"""Writes the seed corpus of the loader harness (fuzz/corpus_load): small
valid index files of every metric and build, and damaged copies of them.

    PYTHONPATH=<dir of a built _lumetra> python fuzz/make_load_corpus.py
"""

import pathlib

import numpy as np

from _lumetra import DistanceType, HnswCPU

OUT = pathlib.Path(__file__).resolve().parent / "corpus_load"
HEADER = 2568


def main():
    OUT.mkdir(exist_ok=True)
    for old in OUT.iterdir():
        old.unlink()
    rng = np.random.default_rng(1)
    files = {}
    files["empty"] = HnswCPU(M=2, ef_construction=4).__getstate__()
    one = HnswCPU(M=3, ef_construction=4, distance_type=DistanceType.COSINE)
    one.add(np.array([1.0, -2.0], dtype=np.float32))
    files["one"] = one.__getstate__()
    for metric in DistanceType:
        for scalar in (False, True):
            x = HnswCPU(M=2 + metric.value, ef_construction=6, seed=metric.value, distance_type=metric,
                        force_scalar=scalar)
            # Small integers: ties and repeated vectors, as in the index harness.
            x.create(rng.integers(-3, 4, size=(24, 3)).astype(np.float32))
            files[f"{metric.name.lower()}-{'scalar' if scalar else 'fast'}"] = x.__getstate__()
    for name, data in list(files.items())[:4]:
        files[name + "-cut"] = data[: HEADER + (len(data) - HEADER) // 2]
        flipped = bytearray(data)
        flipped[len(data) // 2] ^= 1
        files[name + "-flipped"] = bytes(flipped)
    # Version 2: callers' ids, removed nodes, an updated id held by a removed
    # node and a present one, and its damaged copies.
    ids = HnswCPU(M=3, ef_construction=6, distance_type=DistanceType.L2)
    ids.create(rng.integers(-3, 4, size=(20, 3)).astype(np.float32), ids=np.arange(20)[::-1] * 5)
    ids.remove([0, 35, 90])
    ids.update([10, 50], rng.integers(-3, 4, size=(2, 3)).astype(np.float32))
    ids.add(np.array([1.0, 1.0, 1.0], dtype=np.float32), id=1)
    files["ids"] = ids.__getstate__()
    files["ids-cut"] = files["ids"][:-20]
    flipped = bytearray(files["ids"])
    flipped[-30] ^= 1
    files["ids-flipped"] = bytes(flipped)
    # Version 3: 16-bit rows on 64-byte aligned sections, with ids and a removed node.
    for storage in ("float16", "bfloat16"):
        x = HnswCPU(M=3, ef_construction=6, distance_type=DistanceType.COSINE, storage=storage)
        x.create(rng.integers(-3, 4, size=(16, 3)).astype(np.float32) * 0.375, ids=np.arange(16) * 2)
        x.remove([4])
        files[storage] = x.__getstate__()
        flipped = bytearray(files[storage])
        flipped[-40] ^= 1
        files[storage + "-flipped"] = bytes(flipped)
    for name, data in files.items():
        (OUT / name).write_bytes(data)
    print(f"{len(files)} files, largest {max(map(len, files.values()))} bytes")


if __name__ == "__main__":
    main()
