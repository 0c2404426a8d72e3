"""A corpus edited over time: documents keyed by their database ids are added,
edited, deleted and searched, the index is compacted and kept on disk.

python examples/edited_corpus.py   (with _lumetra importable)
"""
import tempfile

import numpy as np

import _lumetra

rng = np.random.default_rng(0)
dim = 64


def embed(n):
    """Stand-in embeddings of n documents."""
    return rng.standard_normal((n, dim)).astype(np.float32)


# Day 1: 20,000 documents, keyed by their rows' primary keys (not 0..n-1).
keys = np.arange(20_000, dtype=np.int64) * 10 + 1_000_000
index = _lumetra.HnswCPU(M=16, ef_construction=100)
index.create(embed(len(keys)), ids=keys)

# Day 2: 2,000 documents edited (new text, new embedding, same key) and 6,000 deleted.
edited = keys[:2_000]
index.update(edited, embed(len(edited)))
deleted = keys[10_000:16_000]
index.remove(deleted)
# New documents take keys the database gave them; a taken key is refused.
new_keys = np.arange(5) + 9_000_000
index.add_batch(embed(5), ids=new_keys)
try:
    index.add(embed(1)[0], id=int(keys[0]))
except ValueError as e:
    print("refused:", e)

query = index.get([edited[3]])[0]          # the stored vector, bit for bit
found = index.search(query, 5, 100)
assert found[0] == edited[3] and not set(found) & set(deleted.tolist())
print("nearest to an edited document:", found)
print(len(index), "documents,", index.memory_bytes() // 1024, "KiB before compaction")

# The deleted documents still route searches until the graph is compacted.
index.compact()
print(len(index), "documents,", index.memory_bytes() // 1024, "KiB after compaction")
assert index.search(query, 1, 100) == [edited[3]]

with tempfile.TemporaryDirectory() as tmp:
    index.save(f"{tmp}/corpus.lmt")
    again = _lumetra.HnswCPU.load(f"{tmp}/corpus.lmt")
assert again.ids().tolist() == index.ids().tolist()
print("the last ids in insertion order (edited, then added):", again.ids()[-7:].tolist())
