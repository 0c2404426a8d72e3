"""The manifest of a saved sharded index: what it records, writing it, and
reading it back with every check.

A saved index is a directory of shard files (each an HnswCPU index file and
the global ids beside it, written by the workers) and `manifest.json`, written
last and replaced atomically, so a directory whose save was cut short still
holds the manifest of the save before. Reading checks the manifest in itself
and against the files it names (sizes and checksums) before any shard is
made, so a damaged or mixed-up directory is refused with ValueError.
"""

from __future__ import annotations

import json
import os
import zlib
from typing import Any

from ._errors import BAD_MANIFEST, MISMATCH, SIZES_CHANGED
from ._shard import write_durably

_MANIFEST = "manifest.json"
_FORMAT = "lumetra sharded index"
_VERSION = 1


def shard_file(shard: int) -> str:
    """The name of a shard's index file in the directory; its ids are this name + ".ids"."""
    return f"shard-{shard}.lmt"


def new_manifest(*, shards: int, replicas: int, M: int, ef_construction: int, seed: int, distance_type: str,
                 insertion: str, size: int, dimension: int, files: dict[int, dict[str, Any]]) -> dict[str, Any]:
    """The manifest of an index whose shard s wrote `files[s]` (what Shard.save returns).

    Raises RuntimeError when the shards hold another number of vectors than
    `size`: the index changed while it was saved.
    """
    entries = [{"index": shard_file(s), "ids": shard_file(s) + ".ids", **files[s]} for s in range(shards)]
    if sum(int(e["vectors"]) for e in entries) != size:
        raise RuntimeError(SIZES_CHANGED)
    return {
        "format": _FORMAT, "version": _VERSION, "shards": shards, "replicas": replicas, "M": M,
        "ef_construction": ef_construction, "seed": seed, "distance_type": distance_type,
        "insertion": insertion, "size": size, "dimension": dimension, "files": entries,
    }


def write_manifest(path: str, manifest: dict[str, Any]) -> None:
    """The manifest, written beside the shards last and replaced atomically."""
    write_durably(os.path.join(path, _MANIFEST), json.dumps(manifest, indent=1).encode("utf-8"))


def read_manifest(path: str) -> dict[str, Any]:
    """The manifest of `path`, checked in itself and against the files it names."""
    with open(os.path.join(path, _MANIFEST), "rb") as f:
        raw = f.read()
    manifest: dict[str, Any] = {}
    try:
        manifest = json.loads(raw)
        ok = (isinstance(manifest, dict) and manifest.get("format") == _FORMAT
              and manifest.get("version") == _VERSION)
    except ValueError:
        ok = False
    if not ok:
        raise ValueError(BAD_MANIFEST)
    try:
        files = manifest["files"]
        counts = [int(manifest[k]) for k in ("shards", "replicas", "size", "dimension")]
        shards = counts[0]
        if not isinstance(files, list) or len(files) != shards or any(c < 0 for c in counts):
            raise ValueError(BAD_MANIFEST)
        for s, entry in enumerate(files):
            if entry["index"] != shard_file(s) or entry["ids"] != shard_file(s) + ".ids":
                raise ValueError(BAD_MANIFEST)
        if sum(int(e["vectors"]) for e in files) != manifest["size"]:
            raise ValueError(MISMATCH)
    except (KeyError, TypeError) as exc:
        raise ValueError(BAD_MANIFEST) from exc
    for entry in files:
        index_file = os.path.join(path, entry["index"])
        with open(index_file, "rb") as f:
            f.seek(0, os.SEEK_END)
            index_bytes = f.tell()
            f.seek(max(0, index_bytes - 4))
            index_crc = int.from_bytes(f.read(4), "little")
        with open(os.path.join(path, entry["ids"]), "rb") as f:
            ids = f.read()
        if (index_bytes, index_crc, len(ids), zlib.crc32(ids)) != (
                entry["index_bytes"], entry["index_crc32c"], entry["ids_bytes"], entry["ids_crc32"]):
            raise ValueError(MISMATCH)
    return manifest
