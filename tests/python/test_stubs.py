"""The type stub of `_lumetra`. The build generates it from the module itself
and installs it as the stub-only package `_lumetra-stubs`; python/_lumetra.pyi
is the reviewed copy. Both must match what the module says about itself."""

import importlib.util
import pathlib
import site
import subprocess
import sys

import pytest

import _lumetra

REFERENCE = pathlib.Path(__file__).resolve().parents[2] / "python" / "_lumetra.pyi"
REGENERATE = "regenerate it with: python -m nanobind.stubgen -q -m _lumetra -o python/_lumetra.pyi"


def generated_stub(tmp_path):
    """The stub nanobind's generator writes for the module this process imported."""
    out = tmp_path / "_lumetra.pyi"
    module_dir = str(pathlib.Path(_lumetra.__file__).parent)
    subprocess.run(
        [sys.executable, "-m", "nanobind.stubgen", "-q", "-i", module_dir, "-m", "_lumetra", "-o", str(out)],
        check=True, cwd=tmp_path, timeout=120)
    return out.read_text()


@pytest.mark.skipif(importlib.util.find_spec("nanobind") is None
                    or importlib.util.find_spec("nanobind.stubgen") is None,
                    reason="nanobind's stub generator is not installed")
def test_reference_stub_matches_the_module(tmp_path):
    assert generated_stub(tmp_path) == REFERENCE.read_text(), f"python/_lumetra.pyi is out of date; {REGENERATE}"


def test_installed_stub_is_the_reference():
    module_dir = pathlib.Path(_lumetra.__file__).resolve().parent
    installed_dirs = {pathlib.Path(p).resolve() for p in site.getsitepackages() + [site.getusersitepackages()]}
    if module_dir not in installed_dirs:
        pytest.skip(f"_lumetra is not imported from an installed wheel ({module_dir})")
    # A single-file module cannot carry a py.typed marker; type checkers find
    # its stub in the stub-only package of the same name.
    installed = module_dir / "_lumetra-stubs" / "__init__.pyi"
    assert installed.is_file(), "the wheel did not install _lumetra-stubs/__init__.pyi"
    assert installed.read_text() == REFERENCE.read_text(), f"the installed stub differs; {REGENERATE}"
