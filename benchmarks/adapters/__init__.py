"""One adapter per library under test (lumetra, hnswlib, FAISS, USearch), each in
its own module with the interface of adapters.base, and load_adapters, which
keeps the libraries that import and skips the others with a note."""

from __future__ import annotations

import sys

from adapters.faiss import Faiss
from adapters.hnswlib import Hnswlib
from adapters.lumetra import Lumetra, LumetraRepair
from adapters.usearch import USearch

ADAPTERS = {cls.name: cls for cls in (Lumetra, LumetraRepair, Hnswlib, Faiss, USearch)}
LIBRARIES = tuple(ADAPTERS)


def load_adapters(names, M, efc):
    """[(name, adapter class, version)] of the named libraries that import. A
    library that does not is left out with a note; none left stops the run."""
    adapters = []
    for name in names:
        try:
            # Import now so no library's import lands inside another's build window.
            ADAPTERS[name](8, "l2", M, efc)
            ver = ADAPTERS[name].version()
        except ImportError as e:
            print(f"note: {name} skipped, it cannot be imported ({e}); scripts/bench.sh --setup "
                  "installs it (benchmarks/requirements.txt)", flush=True)
            continue
        adapters.append((name, ADAPTERS[name], ver))
    if not adapters:
        sys.exit("none of the libraries " + ", ".join(names) + " can be imported: run "
                 "scripts/bench.sh --setup or see benchmarks/requirements.txt")
    return adapters
