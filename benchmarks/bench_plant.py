"""The plant simulator against the plant example it replaced, side by side.

    bash benchmarks/run plant [--repeat N] [--quick]
    python benchmarks/bench_plant.py [--repeat N] [--quick]

Baseline: benchmarks/baseline/ (the example as it was: SciPy's BDF with a
hand-written Jacobian pattern). New: ``sludgekit.plant.Plant().simulate``
with CVODE (the default) and with SciPy's BDF, so that both changes show:
the exact Jacobian pattern alone (bdf) and the solver (cvode).

Runs, each timed as the median wall time of ``--repeat`` rounds (every
round runs every case once, so that one row's figures see the same machine):

  constant  100 days of the constant influent from the initial state; the
            baseline as its main() does (401 samples), the new simulator
            with its default sampling. Target: at least 5 times faster.
  diurnal   14 days of the diurnal influent from the steady state; the
            baseline from its own 100-day state over days 100 to 114 with
            96 samples a day, the new simulator from ``steady_state()``.
            Target (cvode): at least 4 times faster.

Accuracy of the 100-day runs: the distance of the final state to the new
simulator's polished steady state (largest |y - y_ss| / max(|y_ss|, 1) over
the evolving states) and the largest relative derivative per day left in the
final state, each also without the inert components D1 to D5 (zero in the
reference plant; the baseline lets them drift a little below zero). For the diurnal runs:
the largest difference of the effluent between baseline and new at the
sample times they share.
"""

from __future__ import annotations

import argparse
import contextlib
import datetime
import gc
import io
import platform
import statistics
import sys
import time
from importlib.metadata import version
from pathlib import Path

import numpy as np
import scipy

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "baseline"))

import run_plant  # noqa: E402  (benchmarks/baseline/run_plant.py, with its plant.py)

from sludgekit.plant import COMPONENTS, Plant, influent  # noqa: E402

baseline = run_plant.plant

CONSTANT_DAYS = 100.0
DIURNAL_DAYS = 14.0
DIURNAL_PER_DAY = 96
TARGETS = {"constant": 5.0, "diurnal": 4.0}
INERT = ("D1", "D2", "D3", "D4", "D5")   # carried along, zero in the reference plant


# ---------------------------------------------------------------------------
# The runs. Each returns (wall seconds, right-hand-side evaluations, times
# of the samples in days since the run's start, states as samples x size).

def quiet():
    """The baseline reports its progress on stderr; the benchmark keeps it out of the table."""
    return contextlib.redirect_stderr(io.StringIO())


def baseline_constant():
    p = baseline.Plant()
    y0 = p.initial_state()
    with quiet():
        began = time.perf_counter()
        sol = run_plant.integrate(p, y0, 0.0, CONSTANT_DAYS, samples=int(CONSTANT_DAYS * 4) + 1)
        wall = time.perf_counter() - began
    return wall, sol.evaluations, sol.t, sol.y.T


def baseline_diurnal(y100):
    # As the baseline's main() runs its diurnal scenario: the influent is
    # constant up to day 100 and follows the daily waves after it.
    start = CONSTANT_DAYS
    p = baseline.Plant(baseline.PlantConfig(influent=run_plant.diurnal_influent(start, 15.0)))
    with quiet():
        began = time.perf_counter()
        sol = run_plant.integrate(p, y100, start, start + DIURNAL_DAYS,
                                  samples=int(DIURNAL_DAYS * DIURNAL_PER_DAY) + 1)
        wall = time.perf_counter() - began
    return wall, sol.evaluations, sol.t - start, sol.y.T


def new_run(solver, days, **kwargs):
    p = Plant()
    began = time.perf_counter()
    result = p.simulate(days, solver=solver, progress=False, **kwargs)
    wall = time.perf_counter() - began
    return wall, result.evaluations, result.time, result.states


# ---------------------------------------------------------------------------
# Accuracy

def largest(plant, values, exclude=()):
    """The largest of ``values`` over the evolving states (less the components in ``exclude``) and its state's name."""
    keep = plant.evolving() & np.array([name.rsplit(".", 1)[-1] not in exclude for name in plant.state_names])
    k = int(np.argmax(np.where(keep, values, -np.inf)))
    return float(values[k]), plant.state_names[k]


def distance(y, reference):
    """|y - reference| / max(|reference|, 1), state by state."""
    return np.abs(y - reference) / np.maximum(np.abs(reference), 1.0)


def derivative(plant, y):
    """The derivative per day relative to max(|y|, 1), state by state, as steady_state() measures it."""
    return np.abs(plant.rhs(0.0, y)) / np.maximum(np.abs(y), 1.0)


def effluent_difference(base_times, base_states, new_times, new_states):
    """Largest |baseline - new| / max(|new|, 1) of the effluent (S_I ... TSS and Q) at the shared sample times.

    The first sample is left out: at exactly day 100 the baseline's influent
    is still the constant one (its waves start after it), the new run's is
    already on its wave.
    """
    p = baseline.Plant(baseline.PlantConfig(influent=run_plant.diurnal_influent(CONSTANT_DAYS, 15.0)))
    q = Plant()
    diurnal = influent.diurnal()
    columns = list(range(COMPONENTS.index("TSS") + 1)) + [COMPONENTS.index("Q")]
    pairs = [(k, j) for k, j in zip(*np.nonzero(np.abs(base_times[:, None] - new_times[None, :]) < 1e-9)) if j > 0]
    worst, where = 0.0, ("", 0.0)
    for k, j in pairs:
        a = p.streams(CONSTANT_DAYS + base_times[k], base_states[k])["effluent"][columns]
        b = q.streams(new_times[j], new_states[j], diurnal)["effluent"][columns]
        d = np.abs(a - b) / np.maximum(np.abs(b), 1.0)
        i = int(np.argmax(d))
        if d[i] > worst:
            worst, where = float(d[i]), (COMPONENTS[columns[i]], float(new_times[j]))
    return worst, where, len(pairs)


# ---------------------------------------------------------------------------

def medians(cases, repeat):
    """Runs every case once per round, `repeat` rounds; the median wall time and the last outcome of each."""
    walls = {name: [] for name in cases}
    last = {}
    for _ in range(repeat):
        for name, run in cases.items():
            gc.collect()
            wall, evaluations, times, states = run()
            walls[name].append(wall)
            last[name] = (evaluations, times, states)
    return {name: (statistics.median(walls[name]),) + last[name] for name in cases}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3, help="rounds; the median wall time is shown (default: 3)")
    parser.add_argument("--quick", action="store_true", help="a smoke run: one round")
    opts = parser.parse_args()
    repeat = 1 if opts.quick else max(1, opts.repeat)

    print(f"sludgekit plant benchmark, {datetime.date.today()}, Python {platform.python_version()}, "
          f"NumPy {np.__version__}, SciPy {scipy.__version__}, scikit-sundae {version('scikit-sundae')}, "
          f"{platform.machine()}")
    print(f"median wall time of {repeat} round{'s' if repeat > 1 else ''}; baseline: benchmarks/baseline "
          f"(SciPy BDF, hand-written pattern); new: sludgekit.plant\n", flush=True)

    # Reference and starting states, made once and outside the timings.
    steady = Plant().steady_state(progress=False)
    y_ss = steady.states[-1]

    constant = medians({
        "baseline": baseline_constant,
        "bdf": lambda: new_run("bdf", CONSTANT_DAYS),
        "cvode": lambda: new_run("cvode", CONSTANT_DAYS),
    }, repeat)
    y100 = constant["baseline"][3][-1]     # the baseline's diurnal run starts from its own 100-day state
    diurnal = medians({
        "baseline": lambda: baseline_diurnal(y100),
        "bdf": lambda: new_run("bdf", DIURNAL_DAYS, influent=influent.diurnal(), start=steady),
        "cvode": lambda: new_run("cvode", DIURNAL_DAYS, influent=influent.diurnal(), start=steady),
    }, repeat)

    header = (f"{'run':<26}{'solver':<10}{'samples':>8}{'wall s':>9}{'evaluations':>13}{'us/eval':>9}"
              f"{'speed-up':>10}  target")
    print(header)
    print("-" * len(header))
    for label, scenario, rows in (("100 d constant", "constant", constant), ("14 d diurnal", "diurnal", diurnal)):
        base_wall = rows["baseline"][0]
        for name, (wall, evaluations, times, _) in rows.items():
            who = "baseline" if name == "baseline" else "new"
            solver = "bdf" if name == "baseline" else name
            line = (f"{label + ', ' + who:<26}{solver:<10}{len(times):>8}{wall:9.2f}{evaluations:13d}"
                    f"{wall / evaluations * 1e6:9.0f}")
            if name != "baseline":
                ratio = base_wall / wall
                line += f"{ratio:9.1f}x"
                if name == "cvode":
                    target = TARGETS[scenario]
                    line += f"  >= {target:g}x {'ok' if ratio >= target else 'MISSED'}"
            print(line)

    p = Plant()
    print(f"\naccuracy of the 100-day runs against y_ss = Plant().steady_state() (the 100-day cvode run, "
          f"polished to a largest relative derivative of {steady.max_derivative:.1e} per day)")
    print("distance: largest |y - y_ss| / max(|y_ss|, 1); derivative: largest |dy/dt| / max(|y|, 1) per day; "
          "both over the evolving states of the final state y")
    print(f"{'run':<16}{'distance':>9}  {'at':<20}{'w/o D1-D5':>10}  {'at':<20}"
          f"{'derivative':>11}  {'at':<20}{'w/o D1-D5':>10}  {'at'}")
    for name, (_, _, _, states) in constant.items():
        y = states[-1]
        d, r = distance(y, y_ss), derivative(p, y)
        (d_all, d_at), (d_phys, d_phys_at) = largest(p, d), largest(p, d, INERT)
        (r_all, r_at), (r_phys, r_phys_at) = largest(p, r), largest(p, r, INERT)
        print(f"{'baseline bdf' if name == 'baseline' else 'new ' + name:<16}{d_all:9.1e}  {d_at:<20}"
              f"{d_phys:10.1e}  {d_phys_at:<20}{r_all:11.1e}  {r_at:<20}{r_phys:10.1e}  {r_phys_at}")

    _, _, base_times, base_states = diurnal["baseline"]
    print("\ndiurnal effluent, baseline against new at the shared sample times "
          "(largest |a - b| / max(|b|, 1) over S_I ... TSS and Q)")
    for name in ("bdf", "cvode"):
        _, _, times, states = diurnal[name]
        worst, (component, t), shared = effluent_difference(base_times, base_states, times, states)
        print(f"new {name:<18}{worst:10.1e}  at {component} on day {t:g} ({shared} shared samples)")


if __name__ == "__main__":
    main()
