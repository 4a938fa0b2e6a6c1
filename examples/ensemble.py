"""Uncertain nitrifiers: a Monte Carlo study of dry weather on Dask.

    python examples/ensemble.py                                # 32 runs of 14 days, one worker per core
    python examples/ensemble.py --runs 8 --days 2 --workers 2
    python examples/ensemble.py --scheduler tcp://host:8786 --out mc-rows/

The autotrophs' growth and decay rates and their ammonium affinity are
known to perhaps 10 %. Each run draws them, settles the plant to its steady
state under the dry weather's average and runs 14 days of dry weather; the
study reports how far the effluent ammonium and the quality index spread,
and how often ammonium exceeds its 4 g N/m3 limit. With --out the rows are
kept as Parquet and a rerun resumes.
"""

from __future__ import annotations

import argparse

import numpy as np

from sludgekit.plant import PlantConfig, ensemble, ensembles

UNCERTAIN = {
    "mu_A": {"distribution": "norm", "loc": 0.5, "scale": 0.05},      # 1/d
    "b_A": {"distribution": "norm", "loc": 0.05, "scale": 0.005},     # 1/d
    "K_NH": {"distribution": "lognorm", "s": 0.1, "scale": 1.0},      # g N/m3, median 1
}


def main(argv: list[str] | None = None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=32)
    parser.add_argument("--days", type=float, default=14.0)
    parser.add_argument("--workers", type=int, help="local worker processes (default: one per core)")
    parser.add_argument("--scheduler", help="address of a running Dask scheduler")
    parser.add_argument("--out", help="folder for the rows (Parquet); a rerun resumes")
    parser.add_argument("--add", action="store_true",
                        help="add the rows to a folder that holds another study's (other --runs or --days)")
    args = parser.parse_args(argv)

    runs = ensembles.monte_carlo(UNCERTAIN, runs=args.runs, seed=1, base=PlantConfig(influent="dry"),
                                 days=args.days)
    rows = ensemble(runs, args.out, scheduler=args.scheduler, workers=args.workers, add=args.add)
    ok = rows[rows["status"] == "ok"]
    print(f"{len(ok)} of {len(rows)} runs finished; figures over the last {min(args.days, 7.0):g} days")
    print(f"{'':<18}{'5%':>9}{'median':>9}{'95%':>9}")
    for name, label in (("S_NH", "S_NH, g N/m3"), ("S_NH_p95", "S_NH p95, g N/m3"), ("EQI", "EQI, kg PU/d")):
        low, mid, high = np.percentile(ok[name], [5, 50, 95])
        print(f"{label:<18}{low:9.2f}{mid:9.2f}{high:9.2f}")
    above = (ok["S_NH_violations"] > 0).mean()
    print(f"runs with ammonium above 4 g N/m3 at some time: {100 * above:.0f} %")
    strongest = ok[["mu_A", "b_A", "K_NH"]].corrwith(ok["S_NH"], method="spearman")
    print("rank correlation with S_NH: " + ", ".join(f"{k} {v:+.2f}" for k, v in strongest.items()))
    return rows


if __name__ == "__main__":
    main()
