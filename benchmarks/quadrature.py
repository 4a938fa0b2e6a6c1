"""The evaluation's quadrature against a dense reference, in every scenario, open and closed loop.

    python benchmarks/quadrature.py [--days 14]

Each of the dry, rain and storm scenarios runs from the steady state for
``--days`` days, open loop and closed (oxygen PI and nitrate control), with
a sample every minute; its evaluation over the last 7 days (from the nodes
the solver's steps give) is set against Simpson's rule on the plant's
signals recomputed at every sample (tests/densereference.py). Printed: the
largest relative deviation of each integrated figure, and for the time
shares, percentiles and violation counts how far they are from the
reference in units of what the minute samples can tell (a count: the
difference). Takes a few minutes.
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from densereference import DenseReference, deviations  # noqa: E402
from sludgekit.plant import Plant, PlantConfig, evaluate, influent  # noqa: E402


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--days", type=float, default=14.0, help="length of each run (default: 14)")
    days = parser.parse_args().days
    integrated, judged = {}, {}
    for loop, settings in (("open", {}), ("closed", {"oxygen_control": "pi", "nitrate_control": True})):
        plant = Plant(PlantConfig(**settings))
        start = plant.steady_state(progress=False)
        for name in ("dry", "rain", "storm"):
            run = plant.simulate(days, influent=getattr(influent, name)(), start=start,
                                 samples=int(round(days * 1440)) + 1, progress=False)
            ev = evaluate(run)
            i, j = deviations(ev, DenseReference(run, ev.start, ev.end), run.nodes)
            worst = max(i, key=i.get)
            print(f"{name:6s} {loop:6s} {len(run.nodes):6d} nodes  largest: {worst} {i[worst]:.1e}")
            for key, value in i.items():
                integrated[key] = max(integrated.get(key, 0.0), value)
            for key, value in j.items():
                judged[key] = max(judged.get(key, 0.0), value)
    print("\nlargest relative deviation of each integrated figure")
    for key, value in integrated.items():
        print(f"  {key:6s} {value:.1e}")
    print("\ncount-based figures, in units of what the reference can judge (counts: the difference)")
    for key, value in judged.items():
        print(f"  {key:18s} {value:.3f}")


if __name__ == "__main__":
    main()
