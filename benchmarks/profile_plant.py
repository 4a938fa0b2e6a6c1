"""Where the time of the 100-day plant run goes.

    python benchmarks/profile_plant.py [--days 100]

Runs the example plant twice: once plainly, for the wall time and the number
of right-hand-side evaluations, and once with every sludgekit module
function wrapped by a timer (the block classes look their module functions
up at each call, so the wrappers see every call). Reports the share of the
wall time spent inside the plant's right-hand side and inside sludgekit
calls.
"""

import argparse
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))

import plant  # noqa: E402
import run_plant  # noqa: E402
from sludgekit import bioreactor, clarifier, combiner, dosingmixer, flowlag  # noqa: E402

MODULES = (combiner, dosingmixer, flowlag, bioreactor, clarifier)


def run(days):
    p = plant.Plant()
    inner = p.rhs
    spent = [0.0]

    def timed_rhs(t, y):
        calls[0] += 1
        start = time.perf_counter()
        try:
            return inner(t, y)
        finally:
            spent[0] += time.perf_counter() - start

    calls = [0]
    p.rhs = timed_rhs
    began = time.perf_counter()
    run_plant.integrate(p, p.initial_state(), 0.0, days, samples=2)
    return time.perf_counter() - began, calls[0], spent[0]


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
    days = parser.parse_args().days

    wall, nfev, in_rhs = run(days)
    print(f"plain run: {wall:.2f} s wall, {nfev} right-hand-side evaluations, "
          f"{in_rhs / wall:.1%} of the time in Plant.rhs ({in_rhs / nfev * 1e6:.0f} us per evaluation)")

    totals = wrap_modules()
    wall, nfev, in_rhs = run(days)
    inside = sum(seconds for _, seconds in totals.values())
    print(f"timed run: {wall:.2f} s wall, {in_rhs / wall:.1%} in Plant.rhs, "
          f"{inside / wall:.1%} inside sludgekit calls ({inside / in_rhs:.0%} of Plant.rhs)")
    print(f"{'function':<28} {'calls':>8} {'us/call':>8}")
    for name, (calls, seconds) in sorted(totals.items(), key=lambda kv: -kv[1][1]):
        print(f"{name:<28} {calls:8d} {seconds / calls * 1e6:8.2f}")


if __name__ == "__main__":
    main()
