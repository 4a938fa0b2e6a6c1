"""Where the time of the 100-day plant run goes, in the baseline example and in sludgekit.plant.

    python benchmarks/profile_plant.py [--days 100] [--solver cvode]

Runs each plant twice, the baseline example (benchmarks/baseline/, SciPy's
BDF) and the new simulator with the plant composed in Python
(``Plant(PlantConfig(engine="python")).simulate``, CVODE by default): once
plainly, for the wall time and the number of right-hand-side evaluations,
and once with every sludgekit module function wrapped by a timer (the block
classes look their module functions up at each call, so the wrappers see
every call). Reports the share of the wall time spent inside the plant's
right-hand side and inside sludgekit calls. (The compiled plant engine, the
default, makes no module calls; bench_plant.py shows where its run's time
goes.)
"""

import argparse
import contextlib
import io
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "baseline"))

import run_plant  # noqa: E402  (benchmarks/baseline/run_plant.py, with its plant.py)

from sludgekit import bioreactor, clarifier, combiner, dosingmixer, flowlag  # noqa: E402
from sludgekit.plant import Plant, PlantConfig  # noqa: E402

MODULES = (combiner, dosingmixer, flowlag, bioreactor, clarifier)


def timed_rhs(p):
    """Replaces the plant's rhs by a timed one; returns [calls, seconds] that it adds to."""
    inner = p.rhs
    spent = [0, 0.0]

    def rhs(*args):
        spent[0] += 1
        start = time.perf_counter()
        try:
            return inner(*args)
        finally:
            spent[1] += time.perf_counter() - start

    p.rhs = rhs
    return spent


def run_baseline(days, solver):
    p = run_plant.plant.Plant()
    spent = timed_rhs(p)
    began = time.perf_counter()
    with contextlib.redirect_stderr(io.StringIO()):   # the example's progress lines
        run_plant.integrate(p, p.initial_state(), 0.0, days, samples=2)
    return time.perf_counter() - began, spent[0], spent[1]


def run_new(days, solver):
    p = Plant(PlantConfig(engine="python"))
    spent = timed_rhs(p)
    began = time.perf_counter()
    p.simulate(days, samples=2, solver=solver, progress=False)
    return time.perf_counter() - began, spent[0], spent[1]


def wrap_modules():
    totals = {}
    depth = [0]

    def timed(name, f):
        def call(*args, **kwargs):
            depth[0] += 1
            start = time.perf_counter()
            try:
                return f(*args, **kwargs)
            finally:
                depth[0] -= 1
                if depth[0] == 0:   # flowlag.step calls rhs and outputs itself
                    calls, seconds = totals.get(name, (0, 0.0))
                    totals[name] = (calls + 1, seconds + time.perf_counter() - start)
        return call

    for module in MODULES:
        for name in module.__all__:
            f = getattr(module, name)
            if callable(f) and not isinstance(f, type):
                setattr(module, name, timed(f"{module.__name__}.{name}", f))
    return totals


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--days", type=float, default=100.0)
    parser.add_argument("--solver", choices=["cvode", "bdf"], default="cvode", help="the new simulator's solver")
    opts = parser.parse_args()
    runs = (("baseline example (bdf)", run_baseline), (f"sludgekit.plant, python engine ({opts.solver})", run_new))

    for label, run in runs:
        wall, nfev, in_rhs = run(opts.days, opts.solver)
        print(f"{label}, plain run: {wall:.2f} s wall, {nfev} right-hand-side evaluations, "
              f"{in_rhs / wall:.1%} of the time in Plant.rhs ({in_rhs / nfev * 1e6:.0f} us per evaluation)")

    totals = wrap_modules()
    for label, run in runs:
        totals.clear()
        wall, nfev, in_rhs = run(opts.days, opts.solver)
        inside = sum(seconds for _, seconds in totals.values())
        print(f"\n{label}, timed run: {wall:.2f} s wall, {in_rhs / wall:.1%} in Plant.rhs, "
              f"{inside / wall:.1%} inside sludgekit calls ({inside / in_rhs:.0%} of Plant.rhs)")
        print(f"{'function':<28} {'calls':>8} {'us/call':>8}")
        for name, (calls, seconds) in sorted(totals.items(), key=lambda kv: -kv[1][1]):
            print(f"{name:<28} {calls:8d} {seconds / calls * 1e6:8.2f}")


if __name__ == "__main__":
    main()
