"""The plant simulator: sludgekit's blocks wired into an activated-sludge plant.

    >>> from sludgekit import plant
    >>> p = plant.Plant(plant.PlantConfig())          # the reference plant
    >>> steady = p.steady_state()                      # 100 days, then polished
    >>> print(steady.effluent.iloc[-1][["S_NH", "S_NO", "TSS"]].round(2).to_string())
    S_NH     1.73
    S_NO    10.42
    TSS     12.50
    >>> dry = p.simulate(1, influent=plant.influent.diurnal(), start=steady)   # a dry-weather day
    >>> dry.effluent.shape                             # hourly samples x the 21 components
    (25, 21)
    >>> print(dry.effluent[["S_NH", "S_NO", "TSS"]].mean().round(2).to_string())
    S_NH     3.08
    S_NO     9.77
    TSS     12.18
    >>> dry.to_parquet("dry.parquet")
    >>> dry.plot("dry.png")                            # the effluent, the reactors and the settler's profile
    <Figure size ... with ... Axes>

- :class:`PlantConfig`: every setting, with units; TOML in and out.
- :mod:`~sludgekit.plant.parameters`: the kinetic and settling parameters by name.
- :mod:`~sludgekit.plant.influent`: constant, diurnal and tabled influents, and influents characterised from
  measurements (:mod:`~sludgekit.plant.characterisation`).
- :class:`Plant`: the wired plant (``rhs``, ``jac_sparsity``, ``streams``,
  ``simulate``, ``steady_state``) and :class:`Result`, what a run returns.
- :func:`evaluate`: effluent quality, operating costs and limit violations
  of a run over a window, as an :class:`Evaluation`.
- :func:`calibrate`: the kinetic, settling and operating parameters fitted to measured time series (or
  :func:`calibrate_steady_state`, to averages), with standard errors and an identifiability diagnosis, as a
  :class:`Calibration`.
- :func:`ensemble`: many runs (:class:`Run`) on Dask, with the samplers of
  :mod:`~sludgekit.plant.ensembles` (sweeps, Monte Carlo, Morris and Sobol
  sensitivity); needs the ``ensemble`` extra.
- :mod:`~sludgekit.plant.flowsheet`: a plant's layout as data (units, streams, TOML tables), drawn by
  ``Flowsheet.draw``.
- The command line: ``sludgekit run``, ``sludgekit compare``, ``sludgekit ensemble``, ``sludgekit config``,
  ``sludgekit draw``, ``sludgekit characterise``, ``sludgekit calibrate``.

Needs the ``plant`` extra: ``pip install "sludgekit[plant]"``.
"""

import importlib.util as _util

_NEEDED = {"scipy": "scipy", "pandas": "pandas", "pyarrow": "pyarrow", "sksundae": "scikit-sundae",
           "tqdm": "tqdm", "matplotlib": "matplotlib"}
_missing = [dist for module, dist in _NEEDED.items() if _util.find_spec(module) is None]
if _missing:
    raise ImportError(
        f"sludgekit.plant needs {', '.join(_missing)}, which {'is' if len(_missing) == 1 else 'are'} not installed; "
        'install the plant extra: pip install "sludgekit[plant]"')

from . import control, ensembles, influent, parameters, provenance  # noqa: E402
from ._solve import IntegrationError, Interrupted, TimeLimitError  # noqa: E402
from .calibration import Calibration, CalibrationWarning, calibrate, calibrate_steady_state  # noqa: E402
from .config import PlantConfig  # noqa: E402
from .ensembles import Run, ensemble  # noqa: E402
from .evaluation import Evaluation, evaluate  # noqa: E402
from .flowsheet import Flowsheet  # noqa: E402
from .model import Plant  # noqa: E402
from .result import Result  # noqa: E402
from .streams import COMPONENTS, UNITS  # noqa: E402

__all__ = ["Plant", "PlantConfig", "Flowsheet", "Result", "Evaluation", "evaluate", "IntegrationError", "TimeLimitError",
           "Interrupted", "Run", "ensemble", "ensembles", "control", "influent",
           "parameters", "provenance", "COMPONENTS", "UNITS", "calibrate", "calibrate_steady_state", "Calibration",
           "CalibrationWarning"]
