"""What a Dask worker of an ensemble loads once (imported only where Dask is installed)."""

from __future__ import annotations

from distributed.diagnostics.plugin import WorkerPlugin


class Warmup(WorkerPlugin):
    """Loads the simulator before a worker's first run, with short runs of the reference plant: its
    modules (SciPy's sparse LU, the influents' splines, pandas for the results), the thread-pool
    limits, and the Jacobian pattern and column groups of the reference plant's structure, which
    plants of that structure share. A run's wall time is then its own."""

    name = "sludgekit-warmup"
    idempotent = True

    def setup(self, worker=None) -> None:
        from .config import PlantConfig
        from .evaluation import evaluate
        from .model import Plant

        # A short steady state (with its polish) and a short dynamic run:
        # every module a run loads is loaded here.
        plant = Plant(PlantConfig(influent="dry", days=1.0))
        steady = plant.steady_state(progress=False, samples=2)
        result = plant.simulate(0.05, start=steady, samples=2, progress=False)
        evaluate(result)
        result.effluent
