"""The plant-wide plant: its steady state, and a long run of the seasonal influent.

    bash benchmarks/run plant-wide [--repeat N] [--days D]
    python benchmarks/bench_plant_wide.py [--repeat N] [--days D]

Rows, each the median wall time of ``--repeat`` rounds (every round runs
every row once, so one table sees one machine), with the solver's
right-hand-side evaluations (Jacobian columns included) and what the run
gives:

  reference steady   ``Plant().steady_state()``: the reference plant, 100
                     days of its constant influent from its rough start, then
                     polished; beside it for scale.
  plant-wide steady  ``Plant(PlantConfig.builtin("plant-wide")).steady_state()``:
                     the same for the plant with its sludge line (primary
                     clarifier, thickener, digester, dewatering, reject water).
  plant-wide seasonal  ``simulate(days, influent=influent.seasonal())`` from
                     the steady state under the seasonal influent's average
                     (made once, outside the timings): by default its 609
                     days, evaluated over the last 364.

Each row also prints the methane production and OCI of its evaluation.
"""

from __future__ import annotations

import argparse
import statistics
import time

from sludgekit.plant import Plant, PlantConfig, evaluate, influent


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=3, help="rounds (default 3)")
    parser.add_argument("--days", type=float, default=None, help="days of the seasonal run (default: its 609)")
    args = parser.parse_args()

    wide = PlantConfig.builtin("plant-wide")
    seasons = influent.seasonal()
    days = seasons.days if args.days is None else args.days
    start = Plant(wide, influent=seasons).steady_state(progress=False)

    rows = {
        "reference steady": lambda: Plant().steady_state(progress=False),
        "plant-wide steady": lambda: Plant(wide).steady_state(progress=False),
        f"plant-wide seasonal, {days:g} d": lambda: Plant(wide, influent=seasons).simulate(
            days, influent=seasons, start=start, progress=False),
    }
    times = {name: [] for name in rows}
    last = {}
    for _ in range(args.repeat):
        for name, run in rows.items():
            t0 = time.perf_counter()
            last[name] = run()
            times[name].append(time.perf_counter() - t0)

    print(f"{'run':<34}{'wall s':>9}{'evaluations':>13}{'us/eval':>9}{'MP kg/d':>10}{'OCI':>10}")
    for name, result in last.items():
        wall = statistics.median(times[name])
        ev = evaluate(result)
        mp = ev.indices.get("MP", float("nan"))
        print(f"{name:<34}{wall:>9.2f}{result.evaluations:>13,}{1e6 * wall / result.evaluations:>9.1f}"
              f"{mp:>10.1f}{ev.OCI:>10.1f}")


if __name__ == "__main__":
    main()
