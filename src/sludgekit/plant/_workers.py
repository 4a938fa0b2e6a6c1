"""What a Dask worker of an ensemble loads once (imported only where Dask is installed)."""

from __future__ import annotations

from distributed.diagnostics.plugin import WorkerPlugin


class Warmup(WorkerPlugin):
    """Loads the simulator before a worker's first run, with a short run of the reference plant: its
    modules (pandas for the results among them), the thread-pool limits, and the Jacobian pattern and
    column groups of the reference plant's structure, which plants of that structure share. A run's
    wall time is then its own."""

    name = "sludgekit-warmup"
    idempotent = True

    def setup(self, worker=None) -> None:
        from .config import PlantConfig
        from .evaluation import evaluate
        from .model import Plant

        result = Plant(PlantConfig()).simulate(0.05, samples=2, progress=False)
        evaluate(result)
        result.effluent
