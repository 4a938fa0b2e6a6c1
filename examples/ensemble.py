"""Run plant scenarios in parallel worker processes.

    python examples/ensemble.py                         # every scenario, 14 days, one process per core
    python examples/ensemble.py --days 2 --workers 2 --scenarios reference,dosed,cold

Each scenario is a PlantConfig (a frozen dataclass that pickles as its
settings) with an influent flow factor. A worker builds the plant from it
and integrates it from the plant's rough initial state; the main process
prints the effluent of every scenario at the end. The computation is
deterministic: a scenario gives bit for bit the same effluent in a worker as
in the main process.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import multiprocessing
import os
import time
from dataclasses import dataclass

import numpy as np

from sludgekit.plant import Plant, PlantConfig, influent

SCENARIOS = {
    "reference": (PlantConfig(), 1.0),
    "wet": (PlantConfig(), 1.4),
    "dry": (PlantConfig(), 0.7),
    "dosed": (PlantConfig(dose_flow=2.0), 1.0),
    "cold": (PlantConfig(temperature=10.0, temperature_model=True), 1.0),
    "reactive": (PlantConfig(reactive_settler=True), 1.0),
    "diurnal": (PlantConfig(influent="diurnal"), 1.0),
}


@dataclass
class Outcome:
    name: str
    t: np.ndarray               # sample times, d
    effluent: np.ndarray        # effluent stream vector at each sample time
    evaluations: int
    seconds: float


def simulate(name: str, days: float) -> Outcome:
    config, flow = SCENARIOS[name]
    make = influent.diurnal if config.influent == "diurnal" else influent.constant
    plant = Plant(config, influent=make(config.temperature, Q=influent.REFERENCE["Q"] * flow))
    result = plant.simulate(days, samples=max(2, int(days * 4) + 1), progress=False)
    return Outcome(name, result.time, result.effluent.to_numpy(), result.evaluations, result.wall_time)


def run(names: list[str], days: float, workers: int) -> list[Outcome]:
    # spawn: every worker starts from a fresh interpreter, as on another machine.
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(max_workers=workers, mp_context=context) as pool:
        return list(pool.map(simulate, names, [days] * len(names)))


def main(argv: list[str] | None = None) -> list[Outcome]:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--days", type=float, default=14.0)
    parser.add_argument("--workers", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--scenarios", default=",".join(SCENARIOS), metavar="NAME,...")
    args = parser.parse_args(argv)
    names = [n.strip() for n in args.scenarios.split(",") if n.strip()]
    unknown = [n for n in names if n not in SCENARIOS]
    if unknown:
        parser.error(f"unknown scenario(s) {', '.join(unknown)}; choose from {', '.join(SCENARIOS)}")
    began = time.perf_counter()
    outcomes = run(names, args.days, max(1, min(args.workers, len(names))))
    print(f"{len(names)} scenario(s) of {args.days:g} days in {time.perf_counter() - began:.1f} s")
    print(f"{'scenario':<11}{'Q m3/d':>9}{'S_NH':>8}{'S_NO':>8}{'TSS':>8}{'evals':>8}")
    for o in outcomes:
        e = o.effluent[-1]
        print(f"{o.name:<11}{e[14]:9.0f}{e[9]:8.2f}{e[8]:8.2f}{e[13]:8.1f}{o.evaluations:8d}")
    return outcomes


if __name__ == "__main__":
    main()
