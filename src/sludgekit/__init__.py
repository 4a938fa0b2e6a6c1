"""Process blocks of an activated-sludge wastewater-treatment plant.

Each block is a compiled extension module: ``combiner``, ``dosingmixer``,
``flowlag``, ``bioreactor`` and ``clarifier``; for the sludge line
``primaryclarifier``, ``separator`` (thickener and dewatering unit),
``storagetank``, the anaerobic ``digester`` (ADM1) and the ASM1/ADM1
interfaces ``asm2adm`` and ``adm2asm``. They are imported on first use, so
``import sludgekit`` alone loads no NumPy.
"""

import importlib as _importlib
from typing import TYPE_CHECKING

if TYPE_CHECKING:  # the blocks, as type checkers should see them
    from . import bioreactor, clarifier, combiner, dosingmixer, flowlag
    from . import adm2asm, asm2adm, digester, primaryclarifier, separator, storagetank

# The package's version, in this one place: the build reads it from here into the distribution's
# metadata, so that the modules tell it however they were installed or copied.
__version__ = "0.1.0"

#: Names of the 21 elements of a stream vector, in order.
STREAM_COMPONENTS = (
    "S_I", "S_S", "X_I", "X_S", "X_BH", "X_BA", "X_P", "S_O", "S_NO", "S_NH",
    "S_ND", "X_ND", "S_ALK", "TSS", "Q", "TEMP", "D1", "D2", "D3", "D4", "D5",
)

_BLOCKS = (
    "combiner", "dosingmixer", "flowlag", "bioreactor", "clarifier",
    "primaryclarifier", "separator", "storagetank", "digester", "asm2adm", "adm2asm",
)
__all__ = ["STREAM_COMPONENTS", *_BLOCKS]


def __getattr__(name):
    if name in _BLOCKS:
        return _importlib.import_module(f"{__name__}.{name}")
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | set(_BLOCKS))
