"""The cost of one plant evaluation in the compiled engine, this build beside another.

    python benchmarks/bench_engine_calls.py [--against PYTHON] [--rounds N] [--config FILE.toml ...]

Per call, in microseconds: ``full_rhs`` (the whole plant's derivatives),
``rhs`` (the solver's call: the evolving states), ``jacobian`` (the grouped
forward differences, all its evaluations) and ``signals`` (what an
evaluation records), of the reference plant under the diurnal influent at
states of a short run (and of each ``--config`` flowsheet if given).

``--against`` names the Python of another build of sludgekit (say, one
installed from an older commit into its own virtual environment): every
round measures this build and that one, one after the other, in fresh
processes, so that one table sees one machine; the table gives each build's
median over the rounds and their ratio, and the fastest round's and their
ratio (on a machine shared with others the fastest round is the steadier
figure of what a call costs).
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

CALLS = ("full_rhs", "rhs", "jacobian", "signals")


def measure(config_path: str | None, seconds: float) -> dict:
    """Microseconds per call of each engine call, at 16 states of a 1-day diurnal run."""
    import numpy as np

    from sludgekit.plant import Plant, PlantConfig, influent
    from sludgekit.plant import _native

    config = PlantConfig.from_toml(config_path) if config_path else PlantConfig()
    plant = Plant(config)
    diurnal = influent.diurnal()
    run = plant.simulate(1.0, influent=diurnal, samples=16, progress=False)
    mask = plant.evolving()
    differences, _ = plant._evolving_differences()
    floor = np.full(int(mask.sum()), 1e-6)
    engine = _native.engine(plant, diurnal, run.states[0], mask, differences, floor)
    pairs = [(float(t), np.ascontiguousarray(y)) for t, y in zip(run.time, run.states)]
    evolving = [(t, np.ascontiguousarray(y[mask])) for t, y in pairs]
    dy, zp = np.empty(plant.size), np.empty(int(mask.sum()))
    data = np.empty(differences.pattern.nnz)
    layout_size = None
    out = None
    for size in range(2 * 21, 2 * 21 + 200):      # the signal vector's size, whichever layout this build has
        try:
            out = np.empty(size)
            engine.signals(pairs[0][0], pairs[0][1], out)
            layout_size = size
            break
        except ValueError:
            continue

    def full_rhs():
        for t, y in pairs:
            engine.full_rhs(t, y, dy)

    def rhs():
        for t, z in evolving:
            engine.rhs(t, z, zp)

    def jacobian():
        for t, z in evolving:
            engine.rhs(t, z, zp)
            engine.jacobian(t, z, zp, data)

    def signals():
        for t, y in pairs:
            engine.signals(t, y, out)

    result = {}
    for name, f in (("full_rhs", full_rhs), ("rhs", rhs), ("jacobian", jacobian), ("signals", signals)):
        if name == "signals" and layout_size is None:
            continue
        f()
        best = []
        for _ in range(5):
            count, start = 0, time.perf_counter()
            while time.perf_counter() - start < seconds / 20:
                f()
                count += 1
            best.append((time.perf_counter() - start) / (count * len(pairs)))
        per_call = min(best)
        if name == "jacobian":
            per_call -= result["rhs"] * 1e-6       # the rhs that the solver makes before each Jacobian
        result[name] = per_call * 1e6
    return result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--against", help="the Python of another build to measure beside this one")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=2.0, help="measuring time per call and round")
    parser.add_argument("--config", action="append", default=[None], help="a configuration TOML to add")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps({c or "reference": measure(c, args.seconds) for c in args.config}))
        return
    builds = {"this build": sys.executable}
    if args.against:
        builds["other build"] = args.against
    rows: dict = {}
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    for _ in range(args.rounds):
        for label, python in builds.items():
            command = [python, os.path.abspath(__file__), "--child", "--seconds", str(args.seconds)]
            for c in args.config[1:]:
                command += ["--config", c]
            out = subprocess.run(command, check=True, capture_output=True, text=True, env=env,
                                 cwd=os.path.dirname(os.path.abspath(__file__)))
            for config, calls in json.loads(out.stdout).items():
                for call, value in calls.items():
                    rows.setdefault((config, call), {}).setdefault(label, []).append(value)
    labels = list(builds)
    for title, pick in (("median of the rounds", statistics.median), ("fastest round", min)):
        print(f"{title}, microseconds per call")
        print(f"{'plant':<28}{'call':<10}" + "".join(f"{label:>14}" for label in labels)
              + ("      ratio" if len(labels) == 2 else ""))
        for (config, call), values in rows.items():
            picked = [pick(values[label]) if label in values else float("nan") for label in labels]
            line = f"{os.path.basename(config):<28}{call:<10}" + "".join(f"{m:>14.2f}" for m in picked)
            if len(labels) == 2:
                line += f"{picked[0] / picked[1]:>11.3f}"
            print(line)
        print()


if __name__ == "__main__":
    main()
