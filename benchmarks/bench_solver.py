"""The solver's two loops side by side: today's Python-driven CVODE loop against the native C++ loop.

    bash benchmarks/run solver [--repeat N] [--quick] [--seasonal]
    python benchmarks/bench_solver.py [--repeat N] [--quick] [--seasonal]

Two loops run the same CVODE (BDF, sparse Newton) on the same compiled
plant engine:

  today   ``with _solve.loop("python")``: the run driven a step at a time
          from Python by scikit-sundae's CVODE, SuperLU_MT as its sparse
          LU, the engine called back as right-hand side and Jacobian.
  native  ``with _solve.loop("native")``: the whole run in C++
          (``sludgekit._engine.integrate``) with the package's own sparse
          LU. Shown as missing where this install has no native loop
          (``_solve.NATIVE_LOOP`` false).

Every round runs every row on both loops, so one table sees one machine
(the loops take turns at going first); each time is the median of
``--repeat`` rounds (default 3; ``--quick``: one round). The runs' plants
are made outside the timings. Rows:

  14-day runs   the reference plant under ``influent.diurnal()``, ``dry()``,
                ``rain()`` and ``storm()``, open loop (``PlantConfig()``)
                and closed loop (the oxygen and nitrate loops:
                ``oxygen_control="pi", nitrate_control=True``), each from
                the steady state of its configuration
                (``Plant(cfg).steady_state()``, made once, untimed).
                Targets: native at least 2.5 times faster than today, and
                its error at most 1.5 times today's.
  100 d constant  ``Plant().simulate(100, influent=influent.constant())``
                from ``Plant().initial_state()`` perturbed by a relative
                1e-13 (five fixed seeds, five starts): the time of a start
                is the median over the rounds, the row's the median over
                the starts (the run's cost swings several-fold with the
                rounding of its start). Its evaluations, steps and time
                split are the median start's; its error the largest over
                the starts. Target: native at least 2.5 times faster.
  plant-wide    ``Plant(PlantConfig.builtin("plant-wide")).steady_state()``
                every round (its time includes the polish, its floor
                and statistics are the integration's); with ``--seasonal`` also the seasonal run
                (``influent.seasonal()``, all its days, from the steady state
                under its average, as benchmarks/bench_plant_wide.py runs
                it), once per loop after the rounds: about 7 minutes on
                today's loop. ``--quick`` leaves plant-wide out. Times and
                ratios only.

Error (as benchmarks/bench_plant.py defines it, with its helpers): the
largest |y - ref| / max(|ref|, 1) over the evolving states less D1 to D5 at
the sample times the run and its reference share. The reference is the
same run with ``rtol=1e-10, atol=1e-10``, made once outside the timings,
on the native loop where it is built, else on today's.

Columns besides: right-hand-side evaluations (Jacobian columns included)
and CVODE steps of each loop, the native loop's LU factorisations (fresh
and refactorisations), and its floor: evaluations x engine seconds per
evaluation + factorisations x seconds per factorisation + solves x seconds
per solve, the per-call costs from the run's own time split
(``Result.statistics["seconds"]``, seconds / count): what the run would
take if CVODE's own work and the signals at the quadrature nodes cost
nothing. "/floor" is the native time over it. Below the table, where the
native run's time went (right-hand side, Jacobian, factorisation, solves,
signals, and the rest: CVODE itself) for the open-loop diurnal row and the
100-day row.
"""

from __future__ import annotations

import argparse
import contextlib
import datetime
import gc
import os
import platform
import statistics
import sys
import time
from dataclasses import dataclass, field
from functools import partial
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

from bench_plant import error, shared_times  # noqa: E402  (the error column's definition)
from sludgekit.plant import Plant, PlantConfig, _solve, influent  # noqa: E402

LOOPS = ("python", "native")
NATIVE = bool(getattr(_solve, "NATIVE_LOOP", False))
DAYS = 14.0
CONSTANT_DAYS = 100.0
STARTS = 5                                # perturbed starts of the 100-day run
PERTURBATION = 1e-13                      # relative
SPEED_TARGET = 2.5                        # today / native
ERROR_TARGET = 1.5                        # native error / today's
TIGHT = dict(rtol=1e-10, atol=1e-10)
OPEN = {}
CLOSED = dict(oxygen_control="pi", nitrate_control=True)
SPLIT = ("rhs", "jacobian", "factor", "solve", "signals")


def loop(name):
    """Runs inside are made by loop ``name``.

    Where the package has no switch yet, today's loop is the only one: it
    runs the "python" rows, and the native rows are missing.
    """
    if hasattr(_solve, "loop"):
        return _solve.loop(name)
    if name == "python":
        return contextlib.nullcontext()
    raise ValueError("this install has no native loop")


def run_statistics(result):
    """``Result.statistics``; for a package without it, what today's loop can tell.

    The Python-driven loop records its quadrature nodes as the solver's
    steps: the start, then a midpoint and an end per step.
    """
    stats = getattr(result, "statistics", None)
    if stats is not None:
        return stats
    return {"loop": "python", "steps": (len(result.nodes.t) - 1) // 2, "evaluations": result.evaluations,
            "jacobians": None, "factorizations": None, "fresh_factorizations": None, "solves": None,
            "seconds": None}


@dataclass
class Run:
    wall: float
    times: np.ndarray
    states: np.ndarray
    stats: dict


def timed(name, run):
    """``run()`` (a Result) on loop ``name``, timed."""
    with loop(name):
        gc.collect()
        began = time.perf_counter()
        result = run()
        wall = time.perf_counter() - began
    return Run(wall, result.time, result.states, run_statistics(result))


@dataclass
class Case:
    """A row: a run from each of ``starts`` on each loop, and its reference outcome."""

    label: str
    plant: Plant
    prepare: object                       # prepare(start) -> run(), a Result: the plant is made untimed
    starts: list
    reference: tuple | None = None        # (times, states) of the tight run, or None: no error column
    targets: tuple = ()                   # "speed", "error": the targets the row is held to
    walls: dict = field(default_factory=dict)   # (loop, start) -> [seconds per round]
    last: dict = field(default_factory=dict)    # (loop, start) -> the last Run

    def round(self, loops):
        for k, start in enumerate(self.starts):
            for name in loops:
                outcome = timed(name, self.prepare(start))
                self.walls.setdefault((name, k), []).append(outcome.wall)
                self.last[name, k] = outcome

    def median(self, name):
        """(seconds, the Run of the start whose time is the median over the starts), or None."""
        per_start = sorted((statistics.median(self.walls[name, k]), k)
                           for k in range(len(self.starts)) if (name, k) in self.walls)
        if not per_start:
            return None
        seconds, k = per_start[(len(per_start) - 1) // 2]
        return seconds, self.last[name, k]

    def error(self, name):
        """The largest error over the starts against the reference, or None."""
        if self.reference is None or (name, 0) not in self.last:
            return None
        worst = 0.0
        for k in range(len(self.starts)):
            run = self.last[name, k]
            common = shared_times(run.times, self.reference[0])
            worst = max(worst, error(self.plant, run.times, run.states, self.reference, common)[0])
        return worst


def fourteen_days(label, settings, inflow, start):
    cfg = PlantConfig(**settings)
    plant = Plant(cfg)
    return Case(label, plant,
                lambda y0: partial(Plant(cfg).simulate, DAYS, influent=inflow, start=y0, progress=False), [start])


def floor(stats):
    """The native run's floor in seconds, from its own per-call costs.

    "rhs" is the time of the evaluations outside the Jacobian, "jacobian"
    that of the Jacobians with their evaluations: together, the engine's
    time over all ``evaluations``.
    """
    seconds = stats["seconds"]
    per_evaluation = (seconds["rhs"] + seconds["jacobian"]) / max(stats["evaluations"], 1)
    per_factorization = seconds["factor"] / max(stats["factorizations"], 1)
    per_solve = seconds["solve"] / max(stats["solves"], 1)
    return (stats["evaluations"] * per_evaluation + stats["factorizations"] * per_factorization
            + stats["solves"] * per_solve)


def reference_loop():
    return "native" if NATIVE else "python"


def tight(settings, days, inflow, start):
    """The reference run, untimed: (times, states)."""
    with loop(reference_loop()):
        result = Plant(PlantConfig(**settings, **TIGHT)).simulate(days, influent=inflow, start=start, progress=False)
    return result.time, result.states


# ---------------------------------------------------------------------------
# The tables

def fmt(value, spec, width):
    return f"{'-' if value is None else format(value, spec):>{width}}"


def pair(a, b):
    return f"{'-' if a is None else a} / {'-' if b is None else b}"


def print_table(cases):
    header = (f"{'run':<26}{'today s':>9}{'native s':>10}{'ratio':>7}{'err today':>11}{'err native':>11}"
              f"{'evaluations t/n':>22}{'steps t/n':>20}{'factor.':>9}{'floor s':>9}{'/floor':>8}  target")
    print(header)
    print("-" * (len(header) + 30))
    met = []
    for case in cases:
        today, native = case.median("python"), case.median("native")
        t_wall, t_run = today if today else (None, None)
        n_wall, n_run = native if native else (None, None)
        ratio = t_wall / n_wall if today and native else None
        e_today, e_native = case.error("python"), case.error("native")
        t_stats = t_run.stats if t_run else {}
        n_stats = n_run.stats if n_run else {}
        bottom = floor(n_stats) if n_stats.get("seconds") else None
        line = (f"{case.label:<26}{fmt(t_wall, '.3f', 9)}{fmt(n_wall, '.3f', 10)}{fmt(ratio, '.2f', 7)}"
                f"{fmt(e_today, '.1e', 11)}{fmt(e_native, '.1e', 11)}"
                f"{pair(t_stats.get('evaluations'), n_stats.get('evaluations')):>22}"
                f"{pair(t_stats.get('steps'), n_stats.get('steps')):>20}"
                f"{fmt(n_stats.get('factorizations'), 'd', 9)}{fmt(bottom, '.3f', 9)}"
                f"{fmt(n_wall / bottom if bottom else None, '.2f', 8)}")
        verdicts = []
        if "speed" in case.targets and ratio is not None:
            verdicts.append((f"{SPEED_TARGET:g}x faster", ratio >= SPEED_TARGET))
        if "error" in case.targets and e_native is not None:
            verdicts.append((f"error <= {ERROR_TARGET:g}x", e_native <= ERROR_TARGET * e_today))
        met.extend(ok for _, ok in verdicts)
        if case.targets and native is None:
            verdicts = [("n/a: no native loop", None)]
        print(f"{line}  {', '.join(what if ok is None else f'{what} ' + ('PASS' if ok else 'MISSED')
                                   for what, ok in verdicts)}".rstrip())
    if met:
        print(f"targets: {sum(met)} of {len(met)} PASS")


def print_split(case):
    native = case.median("native")
    if native is None or not native[1].stats.get("seconds"):
        print(f"  {case.label}: no native run")
        return
    wall, run = native
    stats, seconds = run.stats, run.stats["seconds"]
    total = seconds["total"]
    parts = [(name, seconds[name]) for name in SPLIT] + [("rest (CVODE)", total - sum(seconds[n] for n in SPLIT))]
    print(f"  {case.label}: {total:.3f} s in the loop ({wall:.3f} s wall); {stats['evaluations']} evaluations, "
          f"{stats['jacobians']} Jacobians, {stats['factorizations']} factorisations "
          f"({stats['fresh_factorizations']} fresh), {stats['solves']} solves")
    for name, s in parts:
        print(f"    {name:<14}{s * 1e3:10.1f} ms{s / total:8.1%}")
    per_evaluation = (seconds["rhs"] + seconds["jacobian"]) / max(stats["evaluations"], 1)
    print(f"    per call: {per_evaluation * 1e6:.1f} us an evaluation (rhs and Jacobian), "
          f"{seconds['factor'] / max(stats['factorizations'], 1) * 1e6:.1f} us a factorisation, "
          f"{seconds['solve'] / max(stats['solves'], 1) * 1e6:.1f} us a solve; floor {floor(stats):.3f} s")


def machine():
    load = ", ".join(f"{x:.2f}" for x in os.getloadavg())
    cpus = os.cpu_count()
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else cpus
    return (f"{datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC, {cpus} CPUs ({usable} usable), "
            f"load average {load} (1, 5, 15 min)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3, help="rounds; the median time is shown (default: 3)")
    parser.add_argument("--quick", action="store_true", help="a smoke run: one round, no plant-wide rows")
    parser.add_argument("--seasonal", action="store_true", help="add the plant-wide seasonal run (long), once per loop")
    opts = parser.parse_args()
    repeat = 1 if opts.quick else max(1, opts.repeat)
    loops = LOOPS if NATIVE else ("python",)

    print(f"sludgekit solver benchmark: today's Python-driven CVODE loop against the native loop, "
          f"Python {platform.python_version()}, {platform.machine()}")
    print(f"machine: {machine()}")
    print(f"median of {repeat} round{'s' if repeat > 1 else ''}; native loop "
          f"{'built' if NATIVE else 'NOT built in this install: its columns are missing'}; "
          f"references: rtol 1e-10, atol 1e-10 on the {reference_loop()} loop\n", flush=True)

    # The starts and the references, made once and outside the timings.
    steady = {name: Plant(PlantConfig(**settings)).steady_state(progress=False).states[-1]
              for name, settings in (("open", OPEN), ("closed", CLOSED))}
    influents = {name: getattr(influent, name)() for name in ("diurnal", "dry", "rain", "storm")}
    cases = []
    for name, inflow in influents.items():
        for kind, settings in (("open", OPEN), ("closed", CLOSED)):
            case = fourteen_days(f"14 d {name}, {kind}", settings, inflow, steady[kind])
            case.reference = tight(settings, DAYS, inflow, steady[kind])
            case.targets = ("speed", "error")
            cases.append(case)
    y0 = Plant().initial_state()
    starts = [y0 * (1.0 + PERTURBATION * np.random.default_rng(seed).uniform(-1.0, 1.0, y0.size))
              for seed in range(1, STARTS + 1)]
    constant = influent.constant()
    hundred = Case(f"100 d constant, {STARTS} starts", Plant(),
                   lambda start: partial(Plant().simulate, CONSTANT_DAYS, influent=constant, start=start,
                                         progress=False),
                   starts, tight(OPEN, CONSTANT_DAYS, constant, y0), targets=("speed",))
    cases.append(hundred)
    wide = PlantConfig.builtin("plant-wide")
    if not opts.quick:
        cases.append(Case("plant-wide steady", Plant(wide), lambda _: partial(Plant(wide).steady_state, progress=False),
                          [None]))

    for k in range(repeat):
        began = time.perf_counter()
        for case in cases:
            case.round(loops if k % 2 == 0 else loops[::-1])
        print(f"round {k + 1} of {repeat}: {time.perf_counter() - began:.0f} s", flush=True)

    if opts.seasonal and not opts.quick:
        seasons = influent.seasonal()
        start = Plant(wide, influent=seasons).steady_state(progress=False)
        seasonal = Case(f"plant-wide seasonal {seasons.days:g} d", Plant(wide),
                        lambda y: partial(Plant(wide, influent=seasons).simulate, seasons.days, influent=seasons,
                                          start=y, progress=False), [start])
        seasonal.round(loops)
        cases.append(seasonal)

    print()
    print_table(cases)
    print("error: largest |y - ref| / max(|ref|, 1) over the evolving states less D1-D5 at the shared samples; "
          "100 d: the largest over its starts.\nfloor: evaluations x s/evaluation + factorisations x "
          "s/factorisation + solves x s/solve, from the native run's own time split")
    print("\nwhere the native run's time went (Result.statistics['seconds']):")
    print_split(cases[0])
    print_split(hundred)
    print(f"\nafter the runs: load average {', '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
