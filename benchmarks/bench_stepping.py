"""A plant stepped at a control interval, and loops that sample, side by side.

    bash benchmarks/run stepping [--repeat N] [--quick]
    python benchmarks/bench_stepping.py [--repeat N] [--quick]

The reference plant with both loops (``oxygen_control="pi",
nitrate_control=True``) under ``influent.dry()``, from its steady state
under the dry weather's average (made once, untimed).

Per 15-minute step, over two days (192 steps):

  restart per step   what a controller outside the simulator had to do:
                     ``plant.simulate(15 min, influent shifted to the step,
                     start=the last result)`` for every step (the solver
                     starts from scratch, the influent is called back in
                     Python, a Result is made).
  step API           ``sim = plant.start(...)``, ``sim.advance(15 min)`` for
                     every step, nothing moved. Target: at most 1 ms.
  step API, moved    the same, with the oxygen set point moved every step
                     (2.0 and 1.9 in turn): the solver starts afresh at
                     every step.
  one run            ``plant.simulate(2 days)``: one call, divided by 192.

Sampled loops, a 14-day dry run (``--quick``: 3 days) with both loops
sampling every minute (``oxygen_sampling = nitrate_sampling = 1 min``),
without and with noise (``oxygen_noise = 0.1`` g O2/m3, ``nitrate_noise =
0.1`` g N/m3); and for comparison the continuous loops without noise and
with the same noise interpolated on a one-minute grid. Target: sampled with
noise at most 1.5 times sampled without.

Each time is the median of ``--repeat`` rounds (default 3; ``--quick``:
one round); every round runs every row.
"""

from __future__ import annotations

import argparse
import datetime
import platform
import statistics
import sys
import time

from sludgekit.plant import Plant, PlantConfig, influent
from sludgekit.plant import _solve

STEP = 15.0 / 1440.0
MINUTE = 1.0 / 1440.0
LOOPS = dict(oxygen_control="pi", nitrate_control=True)


def restart_per_step(plant, start, dry, steps):
    result = None
    for k in range(steps):
        t0 = k * STEP
        result = plant.simulate(STEP, lambda t, t0=t0: dry(t + t0), start=start if result is None else result,
                                samples=2, progress=False)
    return result


def step_api(plant, start, dry, steps, moved=False):
    sim = plant.start(start, dry)
    for k in range(steps):
        if moved:
            sim.set("oxygen.setpoint", 2.0 if k % 2 else 1.9)
        sim.advance(STEP)
    return sim


def one_run(plant, start, dry, steps):
    return plant.simulate(steps * STEP, dry, start=start, progress=False)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="one round, a 3-day sampled run")
    args = parser.parse_args()
    repeat = 1 if args.quick else max(1, args.repeat)
    days = 3.0 if args.quick else 14.0
    print(f"# sludgekit stepping benchmark, {datetime.datetime.now():%Y-%m-%d %H:%M}, "
          f"{platform.python_implementation()} {platform.python_version()}, {platform.machine()}, "
          f"native loop: {'yes' if _solve.NATIVE_LOOP else 'no'}")
    plant = Plant(PlantConfig(**LOOPS))
    dry = influent.dry()
    start = plant.steady_state(influent=dry, progress=False).states[-1]
    units = start[:plant.control_slice.start]
    steps = 192
    rows = {"restart per step": lambda: restart_per_step(plant, start, dry, steps),
            "step API": lambda: step_api(plant, start, dry, steps),
            "step API, moved": lambda: step_api(plant, start, dry, steps, moved=True),
            "one run": lambda: one_run(plant, start, dry, steps)}
    sampled = {
        "continuous": PlantConfig(**LOOPS),
        "continuous, noise": PlantConfig(**LOOPS, oxygen_noise=0.1, nitrate_noise=0.1),
        "sampled 1 min": PlantConfig(**LOOPS, oxygen_sampling=MINUTE, nitrate_sampling=MINUTE),
        "sampled 1 min, noise": PlantConfig(**LOOPS, oxygen_sampling=MINUTE, nitrate_sampling=MINUTE,
                                            oxygen_noise=0.1, nitrate_noise=0.1),
    }
    plants = {name: Plant(config) for name, config in sampled.items()}
    times = {name: [] for name in [*rows, *sampled]}
    steps_of = {}
    for _ in range(repeat):
        for name, run in rows.items():
            began = time.perf_counter()
            run()
            times[name].append(time.perf_counter() - began)
        for name, p in plants.items():
            began = time.perf_counter()
            result = p.simulate(days, dry, start=units, progress=False)
            times[name].append(time.perf_counter() - began)
            steps_of[name] = (result.statistics["steps"], result.evaluations)
        print(".", end="", file=sys.stderr, flush=True)
    print(file=sys.stderr)
    median = {name: statistics.median(t) for name, t in times.items()}

    print(f"\n## A 15-minute control step, the reference plant with both loops, dry weather ({steps} steps, "
          f"median of {repeat})\n")
    print("| how | per step (ms) | against restart per step |")
    print("|---|---:|---:|")
    base = median["restart per step"] / steps
    for name in rows:
        per = median[name] / steps
        print(f"| {name} | {1e3 * per:.3f} | {base / per:.1f}x |")

    print(f"\n## Loops that sample, a {days:g}-day dry run (median of {repeat})\n")
    print("| loops | time (s) | CVODE steps | evaluations | against sampled without noise |")
    print("|---|---:|---:|---:|---:|")
    quiet = median["sampled 1 min"]
    for name in sampled:
        s, e = steps_of[name]
        print(f"| {name} | {median[name]:.2f} | {s} | {e} | {median[name] / quiet:.2f} |")
    ratio = median["sampled 1 min, noise"] / quiet
    step = median["step API"] / steps
    print(f"\nTargets: a step of the step API {1e3 * step:.3f} ms (at most 1 ms: "
          f"{'met' if step <= 1e-3 else 'missed'}); sampled with noise {ratio:.2f} times without "
          f"(at most 1.5: {'met' if ratio <= 1.5 else 'missed'}).")


if __name__ == "__main__":
    main()
