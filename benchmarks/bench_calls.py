"""Per-call cost of every sludgekit block function and method, next to the
alternatives a user has.

    bash benchmarks/run [--quick] [--plant]

(which builds everything into its own virtualenv and then runs this script).
All figures are the median over repeated timeit runs, in nanoseconds per
call, with contiguous float64 inputs unless the label says otherwise.

Tables:
  functions  call time, the kernel alone in a C++ loop, the binding overhead
             (call minus kernel) and the floor: an extension function of the
             same arity that checks nothing, runs no kernel and returns
             np.empty(n). Target: overhead at most 1.5 times the floor.
  methods    a block method against the module function it forwards to.
             Target: the difference at most one more (floor) call.
  peers      bioreactor and clarifier derivatives against the same formulas
             written by hand in vectorised NumPy and as numba loops.
             Targets: at least 20 times faster than NumPy, 2 times than numba.
  memory     bytes that tracemalloc sees allocated by one call whose result
             is kept, next to np.empty of the result's length.
  plant      (--plant) the share of the 100-day plant run's wall time spent
             inside sludgekit calls. Target: at most a quarter.
"""

import argparse
import datetime
import gc
import platform
import statistics
import subprocess
import sys
import timeit
import tracemalloc
from pathlib import Path

import numpy as np

from sludgekit import bioreactor, clarifier, combiner, dosingmixer, flowlag

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

try:
    import _skbench
except ImportError:  # pragma: no cover - printed for the user
    sys.exit("the benchmark's native module is missing: run `bash benchmarks/run`, which builds it")

from operating_point import PAR1, Inputs  # noqa: E402

# ---------------------------------------------------------------------------
# Timing

def timed(stmt, env, min_time):
    """A sampler: one timeit run of stmt of about min_time, in ns per call."""
    timer = timeit.Timer(stmt, globals=env)
    number, elapsed = timer.autorange()
    number = max(1, int(number * min_time / max(elapsed, 1e-9)))
    return lambda: timer.timeit(number) / number * 1e9


def kernel_timed(name, args, min_time):
    """A sampler: the kernel alone, run in a C++ loop of about min_time."""
    loops = 1000
    while _skbench.kernel_ns(name, loops, args) * loops < min_time * 1e9 and loops < 1 << 30:
        loops *= 4
    return lambda: _skbench.kernel_ns(name, loops, args)


def medians(samplers, repeat):
    """The median of each sampler over `repeat` rounds. Every round takes one
    sample of each, so that all figures of one row see the same machine."""
    samples = [[] for _ in samplers]
    gc.disable()
    try:
        for _ in range(repeat):
            for sample, values in zip(samplers, samples):
                values.append(sample())
    finally:
        gc.enable()
    return [statistics.median(values) for values in samples]


def per_call_ns(timers, repeat, min_time):
    """Median ns per call of each (stmt, env), interleaved."""
    return medians([timed(stmt, env, min_time) for stmt, env in timers], repeat)


# ---------------------------------------------------------------------------
# The tables

def function_cases(d):
    """(label, function, positional args, kernel name, floor) for every module function."""
    return [
        ("combiner.outputs", combiner.outputs, (d.u42,), "combiner.outputs", _skbench.empty21),
        ("dosingmixer.outputs", dosingmixer.outputs, (d.u22, 4e5), "dosingmixer.outputs", _skbench.empty21),
        ("flowlag.init", flowlag.init, (d.lag_x,), "flowlag.init", _skbench.empty21),
        ("flowlag.outputs", flowlag.outputs, (d.lag_x, d.lag_u, PAR1), "flowlag.outputs", _skbench.empty21),
        ("flowlag.rhs", flowlag.rhs, (d.lag_x, d.lag_u, 1e-4), "flowlag.rhs", _skbench.empty21),
        ("flowlag.step", flowlag.step, (d.lag_x, d.lag_u, PAR1, 1e-4, 1e-5), "flowlag.step",
         _skbench.empty_pair21),
        ("bioreactor.init", bioreactor.init, (d.x,), "bioreactor.init", _skbench.empty21),
        ("bioreactor.outputs", bioreactor.outputs, (d.x, d.u, PAR1, 1333.0, 8.0, 0.0, 0.0),
         "bioreactor.outputs", _skbench.empty21),
        ("bioreactor.rhs", bioreactor.rhs, (d.x, d.u, PAR1, 1333.0, 8.0, 0.0, 0.0, 1.0),
         "bioreactor.rhs", _skbench.empty21),
        ("clarifier.init", clarifier.init, (d.xs,), "clarifier.init", _skbench.empty200),
        ("clarifier.outputs", clarifier.outputs, (d.xs, d.us, 0.0), "clarifier.outputs", _skbench.empty203),
        ("clarifier.rhs settling", clarifier.rhs, d.clarifier_rhs(0.0), "clarifier.rhs", _skbench.empty200),
        ("clarifier.rhs reactive", clarifier.rhs, d.clarifier_rhs(1.0), "clarifier.rhs", _skbench.empty200),
    ]


def list_cases(d):
    """The conversion path: plain lists instead of arrays."""
    return [
        ("combiner.outputs(list)", combiner.outputs, (d.u42.tolist(),)),
        ("bioreactor.rhs(lists)", bioreactor.rhs,
         (d.x.tolist(), d.u.tolist(), PAR1.tolist(), 1333.0, 8.0, 0.0, 0.0, 1.0)),
        ("clarifier.rhs(lists)", clarifier.rhs,
         tuple(a.tolist() if isinstance(a, np.ndarray) else a for a in d.clarifier_rhs(1.0))),
    ]


def method_cases(d):
    """(label, (block, method name), args, the module function call it forwards to).

    Methods are timed as `block.method(*args)`, the way a driver calls them."""
    mixer = combiner.Combiner()
    doser = dosingmixer.DosingMixer(4e5)
    lag = flowlag.FlowLag(d.lag_x, PAR1, 1e-4)
    reactor = bioreactor.Bioreactor(d.x, PAR1, 1333.0, 8.0, 0.0, 0.0, 1.0)
    settler = clarifier.Clarifier(d.xs, d.settling, d.dim, d.layer, PAR1, 0.0, 1.0, 1.0)
    return [
        ("Combiner.outputs", (mixer, "outputs"), (d.u42,), combiner.outputs, (d.u42,)),
        ("DosingMixer.outputs", (doser, "outputs"), (d.u22,), dosingmixer.outputs, (d.u22, 4e5)),
        ("FlowLag.outputs", (lag, "outputs"), (d.lag_u,), flowlag.outputs, (lag.x, d.lag_u, PAR1)),
        ("FlowLag.rhs", (lag, "rhs"), (d.lag_u,), flowlag.rhs, (lag.x, d.lag_u, 1e-4)),
        ("FlowLag.step", (lag, "step"), (d.lag_u, 0.0), flowlag.step, (lag.x, d.lag_u, PAR1, 1e-4, 0.0)),
        ("Bioreactor.outputs", (reactor, "outputs"), (d.u,), bioreactor.outputs,
         (d.x, d.u, PAR1, 1333.0, 8.0, 0.0, 0.0)),
        ("Bioreactor.rhs", (reactor, "rhs"), (d.u,), bioreactor.rhs, (d.x, d.u, PAR1, 1333.0, 8.0, 0.0, 0.0, 1.0)),
        ("Clarifier.outputs", (settler, "outputs"), (d.us,), clarifier.outputs, (d.xs, d.us, 0.0)),
        ("Clarifier.rhs", (settler, "rhs"), (d.us,), clarifier.rhs, d.clarifier_rhs(1.0)),
    ]


def peer_cases(d):
    """(label, sludgekit function, args, {peer name: peer function})."""
    import peers_numpy
    peers = {"numpy": peers_numpy}
    try:
        import peers_numba
        peers["numba"] = peers_numba
    except ImportError as exc:
        print(f"numba peer skipped: {exc}", file=sys.stderr)
    import check_peers
    for name, module in peers.items():
        check_peers.agree(module, states=10)   # the same results, or no timing
    reactor_args = (d.x, d.u, PAR1, 1333.0, 8.0, 0.0, 0.0, 1.0)
    return [
        ("bioreactor.rhs", bioreactor.rhs, reactor_args,
         {name: m.bioreactor_rhs for name, m in peers.items()}),
        ("clarifier.rhs settling", clarifier.rhs, d.clarifier_rhs(0.0),
         {name: m.clarifier_rhs for name, m in peers.items()}),
        ("clarifier.rhs reactive", clarifier.rhs, d.clarifier_rhs(1.0),
         {name: m.clarifier_rhs for name, m in peers.items()}),
    ]


def traced_bytes(f, args):
    """Bytes tracemalloc sees allocated during one call at the peak, which
    counts what the call freed again as well as the result it returns."""
    f(*args)  # warm any lazily made caches
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        tracemalloc.reset_peak()
        result = f(*args)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    del result
    return peak - before


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--min-time", type=float, default=0.2, help="seconds per timeit run")
    parser.add_argument("--quick", action="store_true", help="3 repeats of 0.05 s (a smoke run)")
    parser.add_argument("--plant", action="store_true", help="also profile the 100-day plant run")
    opts = parser.parse_args()
    if opts.quick:
        opts.repeat, opts.min_time = 3, 0.05
    d = Inputs()

    def t(*calls):
        """Median ns per call of each (callable, args), interleaved."""
        return per_call_ns([("f(*a)", {"f": f, "a": a}) for f, a in calls], opts.repeat, opts.min_time)

    print(f"sludgekit call benchmark, {datetime.date.today()}, Python {platform.python_version()}, "
          f"NumPy {np.__version__}, {platform.machine()}")
    print(f"median of {opts.repeat} timeit runs of at least {opts.min_time} s each; ns per call\n")

    print(f"{'function':<24}{'call':>8}{'kernel':>8}{'overhead':>10}{'floor':>8}{'ratio':>7}  target <= 1.5")
    for label, f, args, kernel, floor in function_cases(d):
        total, k, fl = medians([timed("f(*a)", {"f": f, "a": args}, opts.min_time),
                                kernel_timed(kernel, args, opts.min_time / 4),
                                timed("f(*a)", {"f": floor, "a": args}, opts.min_time)], opts.repeat)
        over = total - k
        print(f"{label:<24}{total:8.0f}{k:8.0f}{over:10.0f}{fl:8.0f}{over / fl:7.2f}  "
              f"{'ok' if over <= 1.5 * fl else 'MISSED'}")
    for label, f, args in list_cases(d):
        print(f"{label:<24}{t((f, args))[0]:8.0f}")

    print(f"\n{'method':<24}{'call':>8}{'function':>10}{'extra':>8}{'floor':>8}{'ratio':>7}  target <= 1")
    for label, (block, name), args, f, fargs in method_cases(d):
        m, fn, fl = per_call_ns([(f"b.{name}(*a)", {"b": block, "a": args}),
                                 ("f(*a)", {"f": f, "a": fargs}),
                                 ("f(*a)", {"f": _skbench.empty21, "a": fargs})], opts.repeat, opts.min_time)
        extra = m - fn
        print(f"{label:<24}{m:8.0f}{fn:10.0f}{extra:8.0f}{fl:8.0f}{extra / fl:7.2f}  "
              f"{'ok' if extra <= fl else 'MISSED'}")

    print(f"\n{'derivative':<24}{'sludgekit':>10}{'peer':>7}{'peer ns':>11}{'speed-up':>10}  target")
    for label, f, args, peers in peer_cases(d):
        for name, peer in peers.items():
            ours, theirs = t((f, args), (peer, args))
            goal = 20.0 if name == "numpy" else 2.0
            print(f"{label:<24}{ours:10.0f}{name:>7}{theirs:11.0f}{theirs / ours:9.1f}x  >= {goal:.0f}x "
                  f"{'ok' if theirs >= goal * ours else 'MISSED'}")

    print(f"\n{'memory, one call':<24}{'peak B':>10}{'np.empty(n)':>13}  target: the result only")
    for label, f, args, _, _ in function_cases(d):
        if label == "flowlag.step":
            continue  # returns a pair, below
        n = f(*args).shape[0]
        ours, empty = traced_bytes(f, args), traced_bytes(np.empty, (n,))
        print(f"{label:<24}{ours:10d}{empty:13d}  {'ok' if ours <= empty else 'MORE'}")
    ours = traced_bytes(flowlag.step, function_cases(d)[5][2])
    pair = traced_bytes(lambda: (np.empty(21), np.empty(21)), ())
    print(f"{'flowlag.step':<24}{ours:10d}{pair:13d}  {'ok' if ours <= pair else 'MORE'} (two arrays and a tuple)")

    if opts.plant:
        print("\nplant, 100 days (benchmarks/profile_plant.py):")
        sys.stdout.flush()
        subprocess.run([sys.executable, str(HERE / "profile_plant.py")], check=True)


if __name__ == "__main__":
    main()
