"""The saved directory of a sharded index: its manifest, the names of its
files, and the order in which a save makes, replaces and removes them.

A directory holds shard files of one or more generations and `manifest.json`,
which names the files of exactly one. A save writes a new generation beside
the files the manifest names (`shard-<s>.g<n>.lmt` and its ids beside it),
then renames the new manifest into place, and only then removes the files of
every other generation. Until that rename the directory loads as the save
before; after it, as the new one: no moment of a save, a kill included,
leaves a directory that loads as neither. A generation whose save never
reached its rename is dead; the next save that does removes it.

Since version 3 the directory also holds `order.g<n>.ids`, every present id
in the index's insertion order, and the manifest the next default id. A
shard's ids file lists the global id of each vector of its index file, in
that file's order; they are the file's own ids, except for a shard marked
`local_ids` (one that came from a directory of version 1 or 2, whose files
hold local ids, and was not created anew since).

Reading checks the manifest's own checksum, then the manifest against the
files it names (sizes, checksums, and the ids: each once over all shards,
each on shard id % shards unless its shard keeps local ids, the order file
the same ids; in versions 1 and 2, each of 0..size-1 once) before any shard
is made, so a damaged, edited or mixed-up directory is refused with
ValueError. Directories written before generations (files `shard-<s>.lmt`,
a manifest without checksum) still load, as generation 0.
"""

from __future__ import annotations

import contextlib
import fcntl
import json
import os
import re
import zlib
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from ._errors import BAD_MANIFEST, IDS_INVALID, MANIFEST_CHECKSUM, MISMATCH, SIZES_CHANGED

_MANIFEST = "manifest.json"
_FORMAT = "lumetra sharded index"
# 1: one set of files, no checksum of its own; 2: generations and a checksum;
# 3: callers' ids (each on shard id % shards), the order file, the next id.
_VERSION = 3
_COUNTS = ("shards", "replicas", "size", "dimension")

# A shard's index file or its ids, or the order file, of any generation (none: generation 0).
_SHARD_NAME = re.compile(r"(?:shard-(\d+)(?:\.g(\d+))?\.lmt(?:\.ids)?|order\.g(\d+)\.ids)")
# Temporary files of this directory's writers: the ids and the manifest
# (write_durably below), and the shard index files, in both forms HnswCPU.save
# has named them. HnswCPU.save clears only its own target's temporaries, and a
# generation's names are never saved to again, so the sweep takes them here.
_TEMPORARY_NAME = re.compile(r"(?:shard-\d+(?:\.g\d+)?\.lmt(?:\.ids)?|order\.g\d+\.ids|manifest\.json)"
                             r"\.tmp\d+(?:\.\d+\.\d+)?"
                             r"|\.[0-9a-f]{16}\.\d+\.\d+\.lmt-tmp")


def shard_file(shard: int, generation: int) -> str:
    """The name of a shard's index file in a generation."""
    return f"shard-{shard}.lmt" if generation == 0 else f"shard-{shard}.g{generation}.lmt"


def ids_file(index_file: str) -> str:
    """The file of the global ids beside a shard's index file (a name or a path)."""
    return index_file + ".ids"


def order_file(generation: int) -> str:
    """The name of a generation's file of every present id in insertion order."""
    return f"order.g{generation}.ids"


def id_bytes(ids: npt.NDArray[np.int64]) -> bytes:
    """The bytes of an ids file: little-endian int64."""
    return np.ascontiguousarray(ids, dtype="<i8").tobytes()


def _checksum(body: dict[str, Any]) -> int:
    """CRC-32 of the manifest without its checksum, in one canonical serialization."""
    text = json.dumps(body, sort_keys=True, separators=(",", ":"), ensure_ascii=True)
    return zlib.crc32(text.encode("ascii"))


# ---- writing -----------------------------------------------------------------------------


def make_directory(path: str) -> None:
    """`path` and any missing parent, each new one made durable in its parent."""
    missing = []
    here = path
    while not os.path.isdir(here):
        missing.append(here)
        parent = os.path.dirname(here)
        if parent == here:
            break
        here = parent
    for directory in reversed(missing):
        with contextlib.suppress(FileExistsError):
            os.mkdir(directory)
        sync_directory(os.path.dirname(directory))


def sync_directory(path: str) -> None:
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def write_durably(path: str, data: bytes) -> None:
    """`data` under `path`, replacing it only once the new bytes are on disk.

    The temporary file is locked while it is written, so that a sweep of the
    directory (remove_all_but) can tell a live writer's from a dead one's.
    """
    tmp = f"{path}.tmp{os.getpid()}"
    try:
        with open(tmp, "wb") as f:
            fcntl.flock(f.fileno(), fcntl.LOCK_EX)
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
            os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise
    sync_directory(os.path.dirname(os.path.abspath(path)))


def next_generation(path: str) -> int:
    """A generation no file in `path` has: one past the newest one there."""
    newest = 0
    for name in os.listdir(path):
        match = _SHARD_NAME.fullmatch(name)
        if match and (match.group(2) or match.group(3)):
            newest = max(newest, int(match.group(2) or match.group(3)))
    with contextlib.suppress(OSError, ValueError, TypeError, AttributeError):
        with open(os.path.join(path, _MANIFEST), "rb") as f:
            newest = max(newest, int(json.loads(f.read()).get("generation", 0)))
    return newest + 1


def write_order(path: str, generation: int, order: npt.NDArray[np.int64]) -> dict[str, int]:
    """The order file of `generation` in `path`; what the manifest records of it."""
    data = id_bytes(order)
    write_durably(os.path.join(path, order_file(generation)), data)
    return {"bytes": len(data), "crc32": zlib.crc32(data)}


def new_manifest(*, generation: int, shards: int, replicas: int, M: int, ef_construction: int, seed: int,
                 distance_type: str, insertion: str, storage: str, size: int, dimension: int, next_id: int,
                 files: dict[int, dict[str, Any]], order: dict[str, int]) -> dict[str, Any]:
    """The manifest of an index whose shard s wrote `files[s]` (what Shard.save
    returns) and whose order file is `order` (what write_order returns).

    Raises RuntimeError when the shards hold another number of vectors than
    `size`: the index changed while it was saved.
    """
    entries = [{"index": shard_file(s, generation), "ids": ids_file(shard_file(s, generation)), **files[s]}
               for s in range(shards)]
    if sum(int(e["vectors"]) for e in entries) != size:
        raise RuntimeError(SIZES_CHANGED)
    body = {
        "format": _FORMAT, "version": _VERSION, "generation": generation, "shards": shards,
        "replicas": replicas, "M": M, "ef_construction": ef_construction, "seed": seed,
        "distance_type": distance_type, "insertion": insertion, "storage": storage, "size": size,
        "dimension": dimension,
        "next_id": next_id, "files": entries, "order": {"file": order_file(generation), **order},
    }
    return {**body, "crc32": _checksum(body)}


def write_manifest(path: str, manifest: dict[str, Any]) -> None:
    """The manifest, replacing the old one atomically: the moment the save takes effect."""
    write_durably(os.path.join(path, _MANIFEST), json.dumps(manifest, indent=1).encode("utf-8"))


def _unlocked(path: str) -> bool:
    """Whether no process holds the lock of a temporary file (its writer is gone)."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        return False
    finally:
        os.close(fd)  # also drops the lock just taken
    return True


def remove_all_but(path: str, manifest: dict[str, Any]) -> None:
    """Remove every shard file of `path` that `manifest` does not name, and the
    temporary files of writers that are gone.

    Best effort: a file that cannot be removed stays for the next save.
    """
    keep = {name for entry in manifest["files"] for name in (entry["index"], entry["ids"])} | {_MANIFEST}
    if "order" in manifest:
        keep.add(manifest["order"]["file"])
    removed = False
    for name in os.listdir(path):
        if name in keep:
            continue
        full = os.path.join(path, name)
        if _SHARD_NAME.fullmatch(name) or (_TEMPORARY_NAME.fullmatch(name) and _unlocked(full)):
            with contextlib.suppress(OSError):
                os.unlink(full)
                removed = True
    if removed:
        with contextlib.suppress(OSError):
            sync_directory(path)


def remove_generation(path: str, generation: int, shards: int) -> None:
    """Remove what a save of `generation` wrote: it was rolled back."""
    names = [order_file(generation)] + [name for s in range(shards)
                                        for name in (shard_file(s, generation), ids_file(shard_file(s, generation)))]
    for name in names:
        with contextlib.suppress(OSError):
            os.unlink(os.path.join(path, name))


# ---- reading -----------------------------------------------------------------------------


def _count(value: Any) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or value < 0:
        raise ValueError(BAD_MANIFEST)
    return value


def _read_manifest_alone(path: str) -> dict[str, Any]:
    """The manifest of `path`, checked in itself (format, checksum, fields) but not against the files."""
    with open(os.path.join(path, _MANIFEST), "rb") as f:
        raw = f.read()
    try:
        manifest = json.loads(raw)
    except ValueError:
        raise ValueError(BAD_MANIFEST) from None
    if not isinstance(manifest, dict) or manifest.get("format") != _FORMAT or \
            manifest.get("version") not in (1, 2, 3):
        raise ValueError(BAD_MANIFEST)
    if manifest["version"] >= 2:
        body = {k: v for k, v in manifest.items() if k != "crc32"}
        if manifest.get("crc32") != _checksum(body):
            raise ValueError(MANIFEST_CHECKSUM)
        generation = _count(manifest.get("generation"))
        if generation == 0:
            raise ValueError(BAD_MANIFEST)
    else:
        generation = 0
    for key in _COUNTS:
        _count(manifest.get(key))
    files = manifest.get("files")
    if not isinstance(files, list) or len(files) != manifest["shards"]:
        raise ValueError(BAD_MANIFEST)
    for s, entry in enumerate(files):
        if not isinstance(entry, dict) or entry.get("index") != shard_file(s, generation) or \
                entry.get("ids") != ids_file(shard_file(s, generation)):
            raise ValueError(BAD_MANIFEST)
        for key in ("vectors", "index_bytes", "index_crc32c", "ids_bytes", "ids_crc32"):
            _count(entry.get(key))
        if manifest["version"] >= 3 and entry.get("local_ids") not in (0, 1):
            raise ValueError(BAD_MANIFEST)
    if manifest["version"] >= 3:
        _count(manifest.get("next_id"))
        order = manifest.get("order")
        if not isinstance(order, dict) or order.get("file") != order_file(generation):
            raise ValueError(BAD_MANIFEST)
        _count(order.get("bytes"))
        _count(order.get("crc32"))
    if sum(e["vectors"] for e in files) != manifest["size"]:
        raise ValueError(MISMATCH)
    return manifest


@dataclass
class Saved:
    """A checked directory: its manifest, each shard's global ids (in its
    file's order), every present id in insertion order, and the next default id."""

    manifest: dict[str, Any]
    shard_ids: list[npt.NDArray[np.int64]]
    order: npt.NDArray[np.int64]
    next_id: int

    def local_ids(self, shard: int) -> bool:
        """Whether the shard's file may hold local ids (the layout before callers' ids)."""
        return self.manifest["version"] < 3 or bool(self.manifest["files"][shard]["local_ids"])


def read_manifest(path: str) -> Saved:
    """The manifest of `path`, checked in itself and against the files it names.

    Every id once over all shards, each on shard id % shards (where its
    shard holds the global ids as its own), and the order file the same ids:
    the ids files of two shards exchanged, or a file of another index, are
    refused even where sizes and checksums agree with an edited manifest.
    Before version 3 the ids are insertion numbers: 0..size-1, each once.
    """
    manifest = _read_manifest_alone(path)
    shard_ids = []
    for entry in manifest["files"]:
        with open(os.path.join(path, entry["index"]), "rb") as f:
            f.seek(0, os.SEEK_END)
            index_bytes = f.tell()
            f.seek(max(0, index_bytes - 4))
            index_crc = int.from_bytes(f.read(4), "little")
        with open(os.path.join(path, entry["ids"]), "rb") as f:
            ids = f.read()
        if (index_bytes, index_crc, len(ids), zlib.crc32(ids)) != (
                entry["index_bytes"], entry["index_crc32c"], entry["ids_bytes"], entry["ids_crc32"]) or \
                len(ids) != 8 * entry["vectors"]:
            raise ValueError(MISMATCH)
        shard_ids.append(np.frombuffer(ids, dtype="<i8").astype(np.int64))
    every = np.concatenate(shard_ids) if shard_ids else np.empty(0, dtype=np.int64)
    size = manifest["size"]  # == len(every): the entries' vector counts add up to it
    if manifest["version"] < 3:
        if size and (every.min() < 0 or every.max() >= size or
                     not (np.bincount(every, minlength=size) == 1).all()):
            raise ValueError(IDS_INVALID)
        # Ids were insertion numbers: their order is the insertion order.
        return Saved(manifest, shard_ids, np.arange(size, dtype=np.int64), size)
    order_entry = manifest["order"]
    with open(os.path.join(path, order_entry["file"]), "rb") as f:
        raw = f.read()
    if (len(raw), zlib.crc32(raw)) != (order_entry["bytes"], order_entry["crc32"]) or len(raw) != 8 * size:
        raise ValueError(MISMATCH)
    order = np.frombuffer(raw, dtype="<i8").astype(np.int64)
    shards = manifest["shards"]
    placed = all(entry["local_ids"] or bool((ids % shards == s).all())
                 for s, (entry, ids) in enumerate(zip(manifest["files"], shard_ids)))
    in_order = np.sort(order)
    if size and (every.min() < 0 or not placed or (in_order[1:] == in_order[:-1]).any() or
                 not np.array_equal(np.sort(every), in_order)):
        raise ValueError(IDS_INVALID)
    return Saved(manifest, shard_ids, order, manifest["next_id"])
