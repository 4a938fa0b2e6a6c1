"""Run an ensemble of plant scenarios in parallel processes.

    python examples/ensemble.py                         # every scenario, 14 days, one process per core
    python examples/ensemble.py --days 2 --workers 2 --scenarios reference,dosed,cold
    python examples/ensemble.py --list

Each scenario varies the reference plant of examples/plant.py: the influent
flow, an external carbon dose, the influent temperature, the biology in the
settler, or a diurnal influent (examples/run_plant.py). The main process
builds every scenario's Plant (five bioreactors, a clarifier, a flow lag and
a dosing mixer, all sludgekit blocks) and submits it, pickled, to a
concurrent.futures.ProcessPoolExecutor; a worker integrates it from the
plant's rough initial state with run_plant.integrate() and sends back the
effluent. The table lists the effluent of every scenario at the end of the
run.

The blocks pickle like any Python object: an instance travels as its class
name with its stored parameters and state, and a function or method as its
name. So the same pickled blocks go unchanged to a cluster scheduler: any
executor with the concurrent.futures interface (a distributed computing
client's, for example) can take the place of the local process pool
without a change to what is submitted.

The computation is deterministic: a scenario gives bit for bit the same
effluent in a worker as in the main process.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import contextlib
import io
import multiprocessing
import os
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import plant  # noqa: E402
import run_plant  # noqa: E402
from plant import I, Q, TEMP, TSS  # noqa: E402

COD = [I[name] for name in ("S_I", "S_S", "X_I", "X_S", "X_BH", "X_BA", "X_P")]
KJELDAHL = [I[name] for name in ("S_NH", "S_ND", "X_ND")]


@dataclass(frozen=True)
class Scenario:
    name: str
    description: str
    flow: float = 1.0                    # influent flow, times the reference flow
    dose: float = 0.0                    # external carbon dose, m3/d
    temperature: float | None = None     # influent temperature; None: a fixed 15 degC
    reactive_settler: bool = False
    diurnal: bool = False


SCENARIOS = {s.name: s for s in [
    Scenario("reference", "constant influent, the reference plant"),
    Scenario("wet", "influent flow +40 %", flow=1.4),
    Scenario("dry", "influent flow -30 %", flow=0.7),
    Scenario("dosed", "2 m3/d of external carbon into reactor 1", dose=2.0),
    Scenario("cold", "influent at 10 degC, temperatures as states", temperature=10.0),
    Scenario("warm", "influent at 20 degC, temperatures as states", temperature=20.0),
    Scenario("reactive", "biological reactions in the settler layers", reactive_settler=True),
    Scenario("diurnal", "daily and weekly influent variation", diurnal=True),
]}


class Influent:
    """A scenario's influent at time t.

    A plain object rather than a closure, so that it pickles along with the
    Plant whose config holds it: it travels as its three settings and
    rebuilds its curve where it lands.
    """

    def __init__(self, flow: float, temperature: float, diurnal: bool) -> None:
        self.flow, self.temperature, self.diurnal = flow, temperature, diurnal
        if diurnal:
            self._curve = run_plant.diurnal_influent(0.0, temperature)
        else:
            base = plant.constant_influent()
            base[TEMP] = temperature
            self._curve = plant.constant(base)

    def __reduce__(self):
        return Influent, (self.flow, self.temperature, self.diurnal)

    def __call__(self, t: float) -> np.ndarray:
        s = self._curve(t)
        if self.flow != 1.0:
            s = s.copy()
            s[Q] *= self.flow
        return s


def build(scenario: Scenario) -> plant.Plant:
    temperature = 15.0 if scenario.temperature is None else scenario.temperature
    config = plant.PlantConfig(
        influent=Influent(scenario.flow, temperature, scenario.diurnal),
        dose_flow=scenario.dose,
        reactive_settler=scenario.reactive_settler,
        tempmodel=0.0 if scenario.temperature is None else 1.0,
    )
    return plant.Plant(config)


def samples(days: float) -> int:
    """Four effluent samples a day, and at least the two ends."""
    return max(2, int(days * 4) + 1)


@dataclass
class Outcome:
    name: str
    t: np.ndarray               # sample times, d
    effluent: np.ndarray        # effluent stream vector at each sample time
    evaluations: int            # right-hand-side evaluations of the solver
    seconds: float              # wall time of the integration where it ran


def simulate(scenario: Scenario, p: plant.Plant, days: float, n_samples: int) -> Outcome:
    """Integrates plant p over `days` from its initial state (in a worker or here)."""
    began = time.perf_counter()
    with contextlib.redirect_stderr(io.StringIO()):   # the progress of many workers would interleave
        sol = run_plant.integrate(p, p.initial_state(), 0.0, days, n_samples)
    effluent = np.array([p.streams(t, y)["effluent"] for t, y in zip(sol.t, sol.y.T)])
    return Outcome(scenario.name, sol.t, effluent, sol.evaluations, time.perf_counter() - began)


def run_ensemble(scenarios: list[Scenario], days: float, workers: int) -> list[Outcome]:
    """Every scenario in a worker process; the outcomes in scenario order."""
    n = samples(days)
    # spawn: every worker starts from a fresh interpreter, as it would on
    # another machine, whatever platform this runs on.
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(max_workers=workers, mp_context=context) as pool:
        futures = {pool.submit(simulate, s, build(s), days, n): s.name for s in scenarios}
        for future in concurrent.futures.as_completed(futures):
            o = future.result()
            print(f"  {o.name} done in {o.seconds:.1f} s", file=sys.stderr, flush=True)
        return [future.result() for future in futures]


def print_table(outcomes: list[Outcome], days: float) -> None:
    i_xb, i_xp = plant.PAR1[17], plant.PAR1[18]
    print(f"\nEffluent after {days:g} days (g/m3; Q in m3/d)")
    print(f"{'scenario':<11}{'Q':>9}{'COD':>8}{'S_NH':>8}{'S_NO':>8}{'TN':>8}{'TSS':>8}{'rhs evals':>11}{'s':>7}")
    for o in outcomes:
        e = o.effluent[-1]
        cod = e[COD].sum()
        # Kjeldahl nitrogen with the nitrogen bound in biomass and products, plus nitrate.
        tn = e[KJELDAHL].sum() + i_xb * (e[I["X_BH"]] + e[I["X_BA"]]) + i_xp * (e[I["X_P"]] + e[I["X_I"]]) \
            + e[I["S_NO"]]
        print(f"{o.name:<11}{e[Q]:9.0f}{cod:8.1f}{e[I['S_NH']]:8.2f}{e[I['S_NO']]:8.2f}{tn:8.2f}{e[TSS]:8.1f}"
              f"{o.evaluations:11d}{o.seconds:7.1f}")


def parse_args(argv: list[str] | None = None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description="Run plant scenarios in parallel worker processes.")
    parser.add_argument("--days", type=float, default=14.0, help="simulated days per scenario (default: 14)")
    parser.add_argument("--workers", type=int, default=os.cpu_count() or 1,
                        help="worker processes (default: one per CPU)")
    parser.add_argument("--scenarios", default=",".join(SCENARIOS), metavar="NAME,...",
                        help="comma-separated scenario names (default: all; see --list)")
    parser.add_argument("--list", action="store_true", help="list the scenarios and exit")
    args = parser.parse_args(argv)
    args.chosen = [name.strip() for name in args.scenarios.split(",") if name.strip()]
    unknown = [name for name in args.chosen if name not in SCENARIOS]
    if unknown:
        parser.error(f"unknown scenario(s) {', '.join(unknown)}; choose from {', '.join(SCENARIOS)}")
    if args.workers < 1:
        parser.error("--workers must be at least 1")
    if not args.days > 0:
        parser.error("--days must be positive")
    return args


def main(argv: list[str] | None = None) -> list[Outcome]:
    args = parse_args(argv)
    if args.list:
        for s in SCENARIOS.values():
            print(f"{s.name:<11}{s.description}")
        return []
    scenarios = [SCENARIOS[name] for name in args.chosen]
    workers = min(args.workers, len(scenarios))
    print(f"{len(scenarios)} scenario(s), {args.days:g} days each, {workers} worker process(es)", file=sys.stderr)
    began = time.perf_counter()
    outcomes = run_ensemble(scenarios, args.days, workers)
    print(f"ensemble done in {time.perf_counter() - began:.1f} s", file=sys.stderr)
    print_table(outcomes, args.days)
    return outcomes


if __name__ == "__main__":
    main()
