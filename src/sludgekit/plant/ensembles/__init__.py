"""Ensembles of plant runs: scenario sweeps, Monte Carlo and global sensitivity, on Dask.

A :class:`Run` is one plant run: a base :class:`~sludgekit.plant.PlantConfig`,
the settings it changes (configuration fields such as ``q_waste`` or
``influent``, kinetic and settling parameters by name such as ``mu_A`` or
``v_0``, and ``seed``, the seed of the dry, rain, storm and seasonal influents), how
long it runs, where it starts and the window it is evaluated over. The
samplers make lists of them::

    >>> from sludgekit.plant import ensemble, ensembles, PlantConfig
    >>> dry = PlantConfig(influent="dry")
    >>> runs = ensembles.monte_carlo({"mu_A": {"distribution": "norm", "loc": 0.5, "scale": 0.05}},
    ...                              runs=64, base=dry, seed=1)
    >>> len(runs), runs[0]
    (64, <Run {'mu_A': ...}, start steady>)
    >>> rows = ensemble(runs, out="results/")  # doctest: +SKIP
    >>> rows[["mu_A", "S_NH", "EQI"]].describe()  # doctest: +SKIP

    >>> study = ensembles.morris({"mu_A": (0.4, 0.6), "K_NH": (0.5, 1.5)}, trajectories=10, base=dry)
    >>> len(study.runs)                                  # trajectories x (parameters + 1)
    30
    >>> print(study.report(study.analyse(ensemble(study.runs), "S_NH")))  # doctest: +SKIP

``ensemble`` starts a LocalCluster sized to the machine and makes each run
(here 14 days of dry weather from a steady state): minutes, so those lines
are not run here.

:func:`~sludgekit.plant.ensemble` returns one row per run: its inputs, the
evaluation figures (``EQI``, ``OCI``, the flow-weighted effluent means
``S_NH``, ``Ntot``..., the limit shares and violations and the 95th
percentiles), the effluent at the end (``effluent_S_NH``...), its
``status`` (ok, failed, timeout or lost), the ``error`` of a run that did
not finish, its ``wall_time`` and its right-hand-side ``evaluations``, and
the ``study`` it was made for (a digest of the ensemble's runs). With
``out`` the rows are written as they come in to a Parquet dataset, and an
ensemble run again into the same folder skips the runs that are already
there; the folder holds one study unless another is added (``add=True``).

The modules: ``runs`` (a run, its key and its row), ``samplers``,
``sensitivity`` (Morris and Sobol), ``store`` (the Parquet folder),
``schedule`` (making the runs, here or on Dask) and ``studyfile`` (ensemble
files).

Needs the ``ensemble`` extra (Dask and SALib): ``pip install "sludgekit[ensemble]"``.
"""

from .runs import DYNAMIC_DAYS, SEED, STATUSES, Run  # noqa: F401  (SEED: the name of the seed setting)
from .samplers import monte_carlo, sweep
from .schedule import _needs_dask, ensemble, local_cluster  # noqa: F401  (_needs_dask: for the command line)
from .sensitivity import Sensitivity, morris, sobol
from .studyfile import Spec, read_spec
from .store import read

__all__ = ["Run", "Sensitivity", "Spec", "ensemble", "sweep", "monte_carlo", "morris", "sobol", "read",
           "read_spec", "local_cluster", "STATUSES", "DYNAMIC_DAYS"]
