"""Fixtures for the sludgekit block tests.

The test modules import their stream-vector helpers from streamvec.py in
this folder. Tests import modules by file path (importlib mode), which puts
no folder on sys.path, so this folder is added here; the package under test
is still the installed one, never the source tree.
"""

import importlib
import os
import random
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

BLOCK_MODULES = (
    "sludgekit.combiner", "sludgekit.dosingmixer", "sludgekit.flowlag",
    "sludgekit.bioreactor", "sludgekit.clarifier",
    "sludgekit.digester",
    "sludgekit.primaryclarifier",
    "sludgekit.separator",
    "sludgekit.storagetank",
    "sludgekit.asm2adm",
    "sludgekit.adm2asm",
)


@pytest.fixture(autouse=True)
def _restore_module_namespaces():
    """Put every block module's namespace back exactly, order included.

    Tests delete and rebind module attributes (`np`, `outputs`) through
    monkeypatch, which restores the values but re-appends them at the end of
    the namespace; the namespace-order tests must still see the import order.
    """
    saved = {}
    for name in BLOCK_MODULES:
        try:
            saved[name] = dict(vars(importlib.import_module(name)))
        except ImportError:
            pass
    yield
    for name, ns in saved.items():
        live = vars(sys.modules[name])
        if [(k, id(v)) for k, v in live.items()] != [(k, id(v)) for k, v in ns.items()]:
            live.clear()
            live.update(ns)


@pytest.fixture
def frequent_switches():
    """Threads switch as often as the interpreter lets them, so that interleavings show."""
    before = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(before)


@pytest.fixture
def rng():
    return random.Random(20240611)


@pytest.fixture(scope="session")
def combiner():
    return importlib.import_module("sludgekit.combiner")


@pytest.fixture(scope="session")
def dosingmixer():
    return importlib.import_module("sludgekit.dosingmixer")

