"""The plant simulator against the plant example it replaced; its compiled engine against the Python-composed plant.

    bash benchmarks/run plant [--repeat N] [--quick]
    python benchmarks/bench_plant.py [--repeat N] [--quick]

Rows of each scenario:

  baseline      benchmarks/baseline/: the example as it was (SciPy's BDF
                with a hand-written Jacobian pattern).
  python cvode  ``Plant(PlantConfig(engine="python")).simulate``: the block
                modules composed in Python (the reference composition), CVODE.
  native cvode  ``Plant().simulate``: the compiled plant engine (the
                default), CVODE; with the default samples, and (matched)
                with the baseline's samples, the same output as the
                baseline's (each sample is one more call into the solver).
  native bdf    the compiled engine on SciPy's BDF.

The new rows run with the package's default tolerances, which depend on
the influent (printed above the table). Each row is the median wall time of
``--repeat`` rounds; every round runs every case once, so that one table
sees one machine. Scenarios:

  constant  100 days of the constant influent from the initial state; the
            baseline as its main() does (401 samples), the new simulator
            with its default sampling (24 a day) and with the baseline's.
            Target (native cvode): at least 30 times faster than the baseline.
  diurnal   14 days of the diurnal influent; the baseline from its own
            100-day state over days 100 to 114 with 96 samples a day, the
            new simulator from ``steady_state()``. Target (native cvode):
            at least 8 times faster than the baseline at matched accuracy
            (an error no larger than the baseline's).

Error: the largest |y - ref| / max(|ref|, 1) over the evolving states less
D1 to D5 (zero in the reference plant; the baseline lets them drift a
little below zero), over the sample times that all rows of the scenario
and their references share (constant: every 0.25 d, the baseline's;
diurnal: every hour, the new rows'); below the table, a new row's error
over all its own samples where it has more. The reference is the same run
made by the new simulator with ``PlantConfig(rtol=1e-10, atol=1e-10)``
(native engine, CVODE), made once outside the timings. The baseline's
diurnal run has its own reference from its own 100-day state: the baseline
and the new plant have one state layout, and the script checks that they
give the same derivatives at that state.

Accuracy of the 100-day runs besides: the distance of the final state to
the new simulator's polished steady state and the largest relative
derivative per day left in it, each also without D1 to D5.

Per plant evaluation, over 300 of the samples of the native diurnal run
(states and times), the median ns per evaluation of ``--repeat`` rounds:

  (a) ``Engine.full_rhs(t, y, dy)`` of the native engine (as
      ``sludgekit.plant._native`` builds it) called from Python in a loop;
  (b) ``Plant.rhs(t, y, influent)``, the Python-composed plant;
  (c) the kernels alone: the block module calls that (b) makes at each
      state (every kernel the plant runs: six bioreactor outputs, the
      internal recycle's among them, five bioreactor derivatives, two
      combiners, the dose, the clarifier's outputs and derivatives, the
      lag's outputs and derivatives) are recorded with their arguments and
      replayed by the benchmark's native module (``_skbench.replay_ns``,
      compiled with the package's flags), with no composition around them;
      the replay is first checked against the recorded results bit for bit,
      and (a) against (b) (the largest relative difference is printed).

  Target: (a) / (c) at most 1.3.

Where the time of the native cvode 100-day run goes: the run made once
more per round with the engine's ``rhs``, ``jacobian`` and ``signals``
wrapped by timers (``time.perf_counter`` around each call, from Python; for
these runs ``sludgekit.plant._native.engine`` hands out the wrapped
engine), and once with 2 samples instead of its 2401 (the solver's steps do
not depend on the samples asked for). The time inside the right-hand-side
and Jacobian calls and at the evaluation's nodes (signals) is the sum over
the calls; sampling is the wall time less that of the run with 2 samples;
the rest (CVODE's stepping and sparse LU, its callbacks into Python, the
nodes' bookkeeping) is what remains of the wall time. Means over the rounds.
As a cross-check, the engine's evaluations times (a).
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
sys.path.insert(0, str(HERE))

import run_plant  # noqa: E402  (benchmarks/baseline/run_plant.py, with its plant.py)

try:
    import _skbench  # noqa: E402
except ImportError:  # pragma: no cover - printed for the user
    sys.exit("the benchmark's native module is missing: run `bash benchmarks/run plant`, which builds it")

from bench_calls import medians as sample_medians  # noqa: E402  (one sample of each per round)
from sludgekit import bioreactor, clarifier, combiner, dosingmixer, flowlag  # noqa: E402
from sludgekit.plant import Plant, PlantConfig, _native, _solve, influent  # noqa: E402

baseline = run_plant.plant

CONSTANT_DAYS = 100.0
DIURNAL_DAYS = 14.0
DIURNAL_PER_DAY = 96
TARGETS = {"constant": 30.0, "diurnal": 8.0}
GLUE_TARGET = 1.3                         # (a) / (c)
TIGHT = PlantConfig(rtol=1e-10, atol=1e-10)
INERT = ("D1", "D2", "D3", "D4", "D5")    # carried along, zero in the reference plant
STATES = 300                              # states of the per-evaluation table
BLOCKS = (combiner, dosingmixer, flowlag, bioreactor, clarifier)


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


def new_run(engine, solver, days, **kwargs):
    p = Plant(PlantConfig(engine=engine, solver=solver))
    began = time.perf_counter()
    result = p.simulate(days, progress=False, **kwargs)
    wall = time.perf_counter() - began
    return wall, result.evaluations, result.time, result.states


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


# ---------------------------------------------------------------------------
# Accuracy

def kept(plant, exclude=INERT):
    """The evolving states, less the components in ``exclude``."""
    return plant.evolving() & np.array([name.rsplit(".", 1)[-1] not in exclude for name in plant.state_names])


def largest(plant, values, exclude=()):
    """The largest of ``values`` over the evolving states (less the components in ``exclude``) and its state's name."""
    k = int(np.argmax(np.where(kept(plant, exclude), values, -np.inf)))
    return float(values[k]), plant.state_names[k]


def distance(y, reference):
    """|y - reference| / max(|reference|, 1), element by element."""
    return np.abs(y - reference) / np.maximum(np.abs(reference), 1.0)


def derivative(plant, y):
    """The derivative per day relative to max(|y|, 1), state by state, as steady_state() measures it."""
    return np.abs(plant.rhs(0.0, y)) / np.maximum(np.abs(y), 1.0)


def at_times(times, common):
    """The index in ``times`` of each of the ``common`` times."""
    k = np.abs(times[:, None] - common[None, :]).argmin(axis=0)
    assert np.all(np.abs(times[k] - common) < 1e-9)
    return k


def shared_times(*runs):
    """The sample times (days since the start) that all ``runs`` have."""
    common = runs[0]
    for times in runs[1:]:
        common = common[np.abs(common[:, None] - times[None, :]).min(axis=1) < 1e-9]
    return common


def error(plant, times, states, reference, common):
    """The largest distance of a run's states to its reference run at the ``common`` sample times.

    Over the evolving states less D1 to D5; with that state's name and its time.
    """
    ref_times, ref_states = reference
    i, j = at_times(times, common), at_times(ref_times, common)
    d = np.where(kept(plant), distance(states[i], ref_states[j]), -np.inf)
    k, s = np.unravel_index(int(np.argmax(d)), d.shape)
    return float(d[k, s]), plant.state_names[s], float(common[k])


def tight_run(days, **kwargs):
    result = Plant(TIGHT).simulate(days, progress=False, **kwargs)
    return result.time, result.states


# ---------------------------------------------------------------------------
# Per plant evaluation

def recorded_calls(plant, inflow, pairs):
    """The block module calls ``plant.rhs(t, y, inflow)`` makes at each (t, y) in ``pairs``.

    Per state a list of (name, args) and a list of the calls' results. The
    plant reuses its input buffers, so the arguments are copied; equal
    arrays become one object (the parameters, and an inflow that a reactor's
    outputs and derivatives both read), as in the engine, which holds each
    of them once.
    """
    interned = {}
    log = []

    def keep(a):
        if isinstance(a, np.ndarray):
            a = np.array(a, dtype=float)
            return interned.setdefault(a.tobytes(), a)
        return float(a)

    def recording(label, f):
        def call(*args):
            out = f(*args)
            log.append(((label, tuple(keep(a) for a in args)), np.array(out)))
            return out
        return call

    originals = [(m, name, getattr(m, name)) for m in BLOCKS for name in ("outputs", "rhs") if hasattr(m, name)]
    evaluations, results = [], []
    try:
        for m, name, f in originals:
            setattr(m, name, recording(f"{m.__name__.rsplit('.', 1)[-1]}.{name}", f))
        for t, y in pairs:
            log.clear()
            plant.rhs(t, y, inflow)
            evaluations.append([call for call, _ in log])
            results.append([out for _, out in log])
    finally:
        for m, name, f in originals:
            setattr(m, name, f)
    return evaluations, results


def sampler(run_once, count, min_time):
    """A sampler of ns per evaluation: ``run_once`` (``count`` evaluations) repeated for about ``min_time``."""
    began = time.perf_counter()
    run_once()
    passes = max(1, int(min_time / max(time.perf_counter() - began, 1e-9)))

    def sample():
        began = time.perf_counter()
        for _ in range(passes):
            run_once()
        return (time.perf_counter() - began) / (passes * count) * 1e9

    return sample


def per_evaluation(times, states, repeat, min_time):
    """(a), (b) and (c) in ns per plant evaluation, at states of a run and their times.

    Also the largest relative difference of (a) and (b), the number of
    states and the block calls of one evaluation.
    """
    picks = np.linspace(0, len(times) - 1, min(STATES, len(times))).round().astype(int)
    pairs = [(float(times[k]), states[k].copy()) for k in picks]
    diurnal = influent.diurnal()
    p = Plant(PlantConfig(engine="python"))
    engine = _native.engine(p, diurnal, pairs[0][1], p.evolving())
    dy = np.empty(p.size)

    evaluations, results = recorded_calls(p, diurnal, pairs)
    for calls, expected in zip(evaluations, results):
        replayed = _skbench.replay(calls)
        if len(replayed) != len(expected) or not all(np.array_equal(a, b) for a, b in zip(replayed, expected)):
            raise RuntimeError("the C++ replay of the kernels does not reproduce the block module calls")
    differs = 0.0
    for t, y in pairs:
        engine.full_rhs(t, y, dy)
        differs = max(differs, float(np.max(distance(dy, p.rhs(t, y, diurnal)))))

    full_rhs, rhs = engine.full_rhs, p.rhs

    def native():
        for t, y in pairs:
            full_rhs(t, y, dy)

    def composed():
        for t, y in pairs:
            rhs(t, y, diurnal)

    loops = max(1, int(min_time * 1e9 / (_skbench.replay_ns(1, evaluations) * len(pairs))))
    samplers = [sampler(native, len(pairs), min_time), sampler(composed, len(pairs), min_time),
                lambda: _skbench.replay_ns(loops, evaluations)]
    a, b, c = sample_medians(samplers, repeat)
    return a, b, c, differs, len(pairs), evaluations[0]


# ---------------------------------------------------------------------------
# Where the time of a run goes

class TimedEngine:
    """A plant engine whose rhs, jacobian and signals calls add their count and seconds to ``spent``.

    The wrappers spell out their arguments: CVODE checks its callbacks' signatures.
    """

    def __init__(self, engine, spent):
        self._engine = engine
        clock = time.perf_counter
        f_rhs, f_jacobian, f_signals = engine.rhs, engine.jacobian, engine.signals
        t_rhs, t_jacobian, t_signals = (spent.setdefault(name, [0, 0.0]) for name in ("rhs", "jacobian", "signals"))

        def rhs(t, z, zp):
            began = clock()
            f_rhs(t, z, zp)
            t_rhs[1] += clock() - began
            t_rhs[0] += 1

        def jacobian(t, z, zp, data):
            began = clock()
            f_jacobian(t, z, zp, data)
            t_jacobian[1] += clock() - began
            t_jacobian[0] += 1

        def signals(t, y, out):
            began = clock()
            f_signals(t, y, out)
            t_signals[1] += clock() - began
            t_signals[0] += 1

        self.rhs, self.jacobian, self.signals = rhs, jacobian, signals

    def __getattr__(self, name):
        return getattr(self._engine, name)


def time_split(repeat):
    """The 100-day native cvode run with the engine's calls timed, with its default samples and with 2, on
    the loop driven from Python (whose calls to the engine are Python's to time; the native loop times its
    own: ``bash benchmarks/run solver``).

    Per round: (wall, evaluations, {name: [calls, seconds]}, wall with 2 samples).
    """
    original = _native.engine
    rounds = []
    with _solve.loop("python"):
        return _time_split(repeat, original, rounds)


def _time_split(repeat, original, rounds):
    try:
        for _ in range(repeat):
            spent = {}
            _native.engine = lambda *args, **kwargs: TimedEngine(original(*args, **kwargs), spent)
            gc.collect()
            wall, evaluations, _, _ = new_run("native", "cvode", CONSTANT_DAYS)
            _native.engine = lambda *args, **kwargs: TimedEngine(original(*args, **kwargs), {})
            gc.collect()
            ends_only = new_run("native", "cvode", CONSTANT_DAYS, samples=2)[0]
            rounds.append((wall, evaluations, spent, ends_only))
    finally:
        _native.engine = original
    return rounds


# ---------------------------------------------------------------------------
# The tables

SCENARIOS = (("100 d constant", "constant"), ("14 d diurnal", "diurnal"))


def print_runs(p, runs, references):
    """The table of the runs, ``runs`` and ``references`` by scenario, then by row."""
    shared = {scenario: shared_times(*(times for _, _, times, _ in runs[scenario].values()),
                                     *(times for times, _ in references[scenario].values()))
              for _, scenario in SCENARIOS}
    header = (f"{'run':<16}{'engine':<10}{'solver':<8}{'samples':>8}{'wall s':>8}{'evaluations':>13}"
              f"{'us/eval':>9}{'speed-up':>10}{'error':>9}  {'at':<32}target")
    print(header)
    print("-" * (len(header) + 30))
    for label, scenario in SCENARIOS:
        rows, common = runs[scenario], shared[scenario]
        base_wall = rows["baseline"][0]
        base_error = error(p, *rows["baseline"][2:], references[scenario]["baseline"], common)[0]
        for name, (wall, evaluations, times, states) in rows.items():
            engine, solver = ("baseline", "bdf") if name == "baseline" else name.split()[:2]
            worst, at, t = error(p, times, states, references[scenario][name], common)
            ratio = base_wall / wall
            line = (f"{label:<16}{engine:<10}{solver:<8}{len(times):>8}{wall:8.2f}{evaluations:13d}"
                    f"{wall / evaluations * 1e6:9.0f}{'' if name == 'baseline' else f'{ratio:9.1f}x':>10}"
                    f"{worst:9.1e}  {f'{at}, day {t:.3g}':<32}")
            if name.startswith("native cvode"):
                met = ratio >= TARGETS[scenario]
                line += f">= {TARGETS[scenario]:g}x"
                if scenario == "diurnal":
                    met = met and worst <= base_error
                    line += ", error <= baseline's"
                line += f" {'ok' if met else 'MISSED'}"
            print(line.rstrip())
    steps = {scenario: (len(shared[scenario]) - 1) / (CONSTANT_DAYS if scenario == "constant" else DIURNAL_DAYS)
             for _, scenario in SCENARIOS}
    print(f"error: largest |y - ref| / max(|ref|, 1) over the evolving states less D1-D5 at the sample times all "
          f"rows share\n({steps['constant']:g} a day in the constant run, {steps['diurnal']:g} in the diurnal); "
          f"ref: the same run at the tight tolerances (the diurnal baseline's:\nfrom its own 100-day state, "
          f"at which baseline and new plant give identical derivatives)")
    for label, scenario in SCENARIOS:
        for name, (_, _, times, states) in runs[scenario].items():
            reference = references[scenario][name]
            own = shared_times(times, reference[0])
            if len(own) > len(shared[scenario]):
                worst, at, t = error(p, times, states, reference, own)
                print(f"  {label}, {name}, at all its {len(own)} samples: {worst:.1e} ({at}, day {t:.4g})")


def print_steady(p, constant, steady):
    """Distance to the polished steady state and derivative left, of the 100-day runs."""
    y_ss = steady.states[-1]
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
        print(f"{'baseline bdf' if name == 'baseline' else name:<16}{d_all:9.1e}  {d_at:<20}"
              f"{d_phys:10.1e}  {d_phys_at:<20}{r_all:11.1e}  {r_at:<20}{r_phys:10.1e}  {r_phys_at}")


def print_per_evaluation(figures, repeat):
    a, b, c, differs, count, calls = figures
    names = [name for name, _ in calls]
    print(f"\nper plant evaluation, over {count} states of the 14-day diurnal run (native cvode), "
          f"median of {repeat} round{'s' if repeat > 1 else ''}")
    print(f"{'':<52}{'us/eval':>9}{'/ (c)':>8}")
    for label, value in (("(a) native engine: Engine.full_rhs from Python", a),
                         ("(b) Python-composed plant: Plant.rhs", b),
                         ("(c) the kernels alone, looped in C++", c)):
        print(f"{label:<52}{value / 1e3:9.2f}{value / c:8.2f}")
    print(f"(a) / (c) = {a / c:.2f}, target <= {GLUE_TARGET:g}: {'ok' if a / c <= GLUE_TARGET else 'MISSED'}; "
          f"(b) / (a) = {b / a:.1f}; (a) against (b): largest relative difference {differs:.1e}")
    print("(c) per evaluation: " + ", ".join(f"{names.count(name)} x {name}" for name in dict.fromkeys(names)))


def print_time_split(rounds, untimed, per_evaluation_ns):
    if not all(r[2]["rhs"][0] for r in rounds):
        raise RuntimeError("the timed engine saw no calls: the solver got its engine elsewhere")
    wall = statistics.fmean(r[0] for r in rounds)
    evaluations = rounds[-1][1]
    parts = [(what, statistics.fmean(r[2][name][0] for r in rounds), statistics.fmean(r[2][name][1] for r in rounds))
             for name, what in (("rhs", "right-hand side (Engine.rhs)"),
                                ("jacobian", "Jacobian by groups (Engine.jacobian)"),
                                ("signals", "evaluation nodes (Engine.signals)"))]
    parts.append(("sampling (wall less the run with 2 samples)", None, wall - statistics.fmean(r[3] for r in rounds)))
    parts.append(("rest: CVODE (steps, sparse LU, callbacks), nodes", None, wall - sum(s for _, _, s in parts)))
    print(f"\nwhere the time of the 100-day native cvode run on the loop driven from Python goes (the engine's "
          f"calls timed from Python; mean of "
          f"{len(rounds)} run{'s' if len(rounds) > 1 else ''}: {wall:.3f} s wall, untimed median {untimed:.3f} s; "
          f"{evaluations} evaluations)")
    print(f"{'':<46}{'calls':>7}{'ms':>8}{'share':>8}")
    for what, calls, seconds in parts:
        print(f"{what:<46}{'' if calls is None else f'{calls:.0f}':>7}{seconds * 1e3:8.1f}{seconds / wall:8.1%}")
    print(f"cross-check: {evaluations} evaluations x (a) = {evaluations * per_evaluation_ns / 1e6:.1f} ms")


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
          f"(SciPy BDF, hand-written pattern); python: the block modules composed in Python; "
          f"native: the compiled plant engine")
    p = Plant()
    for label, inflow in (("constant", p.influent), ("diurnal", influent.diurnal())):
        rtol, atol = _solve._tolerances(p, p.config, inflow)
        print(f"tolerances of the new rows, {label}: rtol {rtol:g}, atol {atol[0]:g} (the package's defaults; "
              f"the lag's loads: atol times q_return)")
    print(f"reference of the error column: the same run, native cvode, rtol {TIGHT.rtol:g}, atol {TIGHT.atol:g}\n",
          flush=True)

    # The diurnal runs' start, made once and outside the timings.
    steady = Plant().steady_state(progress=False)
    constant = medians({
        "baseline": baseline_constant,
        "python cvode": lambda: new_run("python", "cvode", CONSTANT_DAYS),
        "native cvode": lambda: new_run("native", "cvode", CONSTANT_DAYS),
        # The same output as the baseline's: a sample every 6 hours.
        "native cvode matched": lambda: new_run("native", "cvode", CONSTANT_DAYS, samples=int(CONSTANT_DAYS * 4) + 1),
        "native bdf": lambda: new_run("native", "bdf", CONSTANT_DAYS),
    }, repeat)
    y100 = constant["baseline"][3][-1]     # the baseline's diurnal run starts from its own 100-day state
    dynamic = dict(influent=influent.diurnal(), start=steady)
    diurnal = medians({
        "baseline": lambda: baseline_diurnal(y100),
        "python cvode": lambda: new_run("python", "cvode", DIURNAL_DAYS, **dynamic),
        "native cvode": lambda: new_run("native", "cvode", DIURNAL_DAYS, **dynamic),
        # The same output as the baseline's: 96 samples a day.
        "native cvode matched": lambda: new_run("native", "cvode", DIURNAL_DAYS,
                                                samples=int(DIURNAL_DAYS * DIURNAL_PER_DAY) + 1, **dynamic),
        "native bdf": lambda: new_run("native", "bdf", DIURNAL_DAYS, **dynamic),
    }, repeat)

    # The references, outside the timings.
    if not np.array_equal(baseline.Plant().rhs(0.0, y100), p.rhs(0.0, y100)):
        raise RuntimeError("the baseline and the new plant differ at the baseline's 100-day state")
    reference = {"constant": tight_run(CONSTANT_DAYS), "diurnal": tight_run(DIURNAL_DAYS, **dynamic)}
    references = {scenario: dict.fromkeys(rows, reference[scenario])
                  for scenario, rows in (("constant", constant), ("diurnal", diurnal))}
    references["diurnal"]["baseline"] = tight_run(DIURNAL_DAYS, influent=influent.diurnal(), start=y100)

    print_runs(p, {"constant": constant, "diurnal": diurnal}, references)
    print_steady(p, constant, steady)
    figures = per_evaluation(*diurnal["native cvode"][2:], repeat, 0.05 if opts.quick else 0.2)
    print_per_evaluation(figures, repeat)
    print_time_split(time_split(repeat), constant["native cvode"][0], figures[0])


if __name__ == "__main__":
    main()
