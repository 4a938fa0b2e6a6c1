"""The cost of evaluating the weather influents: in the engine, in Python, and inside a plant evaluation.

    python benchmarks/bench_influent.py [--evaluations N] [--rounds R]

For the dry, storm and seasonal scenarios (seed 1; the seasonal one over its
609 days, the others over 14), per influent:

- ``native``: N evaluations (default 1e6) by the engine's own influent code
  (``sludgekit._engine.influent``, 1e5 times per call, each writing its 21
  values into an array), at times spread evenly over the scenario's days;
  total seconds and nanoseconds per evaluation;
- ``python``: the Python influent's call (``influent(t)``), microseconds per call,
  over 2e4 of those times;
- ``full_rhs``: one whole derivative of the reference plant in the engine with
  that influent, microseconds per call, over 2e4 of those times.

Each figure is the fastest of R rounds (default 5): on a machine shared with
others the fastest round is the steadier figure of what a call costs.
"""

from __future__ import annotations

import argparse
import time

import numpy as np

from sludgekit import _engine
from sludgekit.plant import Plant, _native, influent

SCENARIOS = {
    "dry": lambda: influent.dry(),
    "storm": lambda: influent.storm(),
    "seasonal": lambda: influent.seasonal(),
}
CHUNK = 100_000


def fastest(run, rounds: int) -> float:
    best = float("inf")
    for _ in range(rounds):
        began = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - began)
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--evaluations", type=float, default=1e6, help="native evaluations per round (default 1e6)")
    parser.add_argument("--rounds", type=int, default=5, help="rounds; the fastest counts (default 5)")
    args = parser.parse_args()
    n = int(args.evaluations)
    plant = Plant()
    y = plant.initial_state()
    dy = np.empty_like(y)
    print(f"{'influent':<10}{'native, s per ' + format(n, '.0e'):>22}{'ns per evaluation':>20}"
          f"{'python, us':>12}{'full_rhs, us':>14}")
    for name, make in SCENARIOS.items():
        scenario = make()
        days = scenario.days or 14.0
        times = np.linspace(0.0, days, n)
        chunks = [times[k:k + CHUNK] for k in range(0, n, CHUNK)]
        description = scenario.native

        def natively():
            for chunk in chunks:
                _engine.influent(description, chunk)

        native = fastest(natively, args.rounds)
        few = [float(t) for t in np.linspace(0.0, days, 20_000)]
        python = fastest(lambda: [scenario(t) for t in few], args.rounds) / len(few)
        engine = _native.engine(plant, scenario, y, plant.evolving())
        rhs = fastest(lambda: [engine.full_rhs(t, y, dy) for t in few], args.rounds) / len(few)
        print(f"{name:<10}{native:>22.3f}{native / n * 1e9:>20.1f}{python * 1e6:>12.2f}{rhs * 1e6:>14.2f}")


if __name__ == "__main__":
    main()
