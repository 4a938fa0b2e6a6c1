"""Per-call cost of the block functions, next to NumPy's own np.empty(21).

    python benchmarks/bench_calls.py [--repeat 7] [--number 200000]

Every figure is the median over the repeats of the per-call time of one
timeit loop, in nanoseconds, with contiguous float64 inputs (the fast path).
"""

import argparse
import statistics
import timeit

import numpy as np

from sludgekit import bioreactor, clarifier, combiner, dosingmixer, flowlag

# Kinetic parameters at 15 degrees Celsius.
PAR1 = np.array([4.0, 10.0, 0.2, 0.5, 0.3, 0.5, 1.0, 0.4, 0.05, 0.8, 0.05, 3.0, 0.1, 0.8,
                 0.67, 0.24, 0.08, 0.08, 0.06, 0.75, 0.75, 0.75, 0.75, 0.75, 0.4, 0.4])


def reactor_state():
    return np.array([30.0, 2.8, 1149.0, 82.1, 2552.0, 148.0, 449.0, 0.0043, 5.37, 7.92, 1.22,
                     5.28, 4.93, 3285.0, 92230.0, 15.0, 0.0, 0.0, 0.0, 0.0, 0.0])


def settler_state():
    x = np.empty(200)
    for slot, value in enumerate(reactor_state()[[*range(14), *range(15, 21)]]):
        x[10 * slot: 10 * slot + 10] = value * np.linspace(0.01, 2.0, 10)
    return x


def cases():
    u42 = np.ones(42)
    u22 = np.ones(22)
    mixer = combiner.Combiner()
    doser = dosingmixer.DosingMixer(400000.0)
    return [
        ("np.empty(21)", "f(21)", {"f": np.empty}),
        ("combiner.outputs(u)", "f(u)", {"f": combiner.outputs, "u": u42}),
        ("Combiner().outputs(u)", "b.outputs(u)", {"b": mixer, "u": u42}),
        ("combiner.outputs(list)", "f(u)", {"f": combiner.outputs, "u": u42.tolist()}),
        ("dosingmixer.outputs(u, c)", "f(u, 4e5)", {"f": dosingmixer.outputs, "u": u22}),
        ("DosingMixer(c).outputs(u)", "b.outputs(u)", {"b": doser, "u": u22}),
        *stateful_cases(),
    ]


def stateful_cases():
    x = reactor_state()
    u = np.r_[x, 240.0]
    reactor = bioreactor.Bioreactor(x, PAR1, 1333.0, 8.0, 0.0, 0.0, 0.0)
    xs = settler_state()
    us = np.r_[x, 18446.0, 385.0]
    us[14] = 36892.0
    settler_args = (np.array([250.0, 474.0, 0.000576, 0.00286, 0.00228, 3000.0]),
                    np.array([1500.0, 4.0]), np.array([5.0, 10.0]), PAR1)
    lag_x = x * 18446.0
    lag_x[14], lag_x[15] = 18446.0, 15.0
    lag = flowlag.FlowLag(lag_x, PAR1, 0.0001)
    return [
        ("bioreactor.outputs(...)", "f(x, u, P, 1333.0, 8.0, 0.0, 0.0)",
         {"f": bioreactor.outputs, "x": x, "u": u, "P": PAR1}),
        ("bioreactor.rhs(...)", "f(x, u, P, 1333.0, 8.0, 0.0, 0.0, 0.0)",
         {"f": bioreactor.rhs, "x": x, "u": u, "P": PAR1}),
        ("Bioreactor(...).rhs(u)", "b.rhs(u)", {"b": reactor, "u": u}),
        ("clarifier.rhs(...) settling", "f(x, u, *a, 0.0, 0.0, 0.0)",
         {"f": clarifier.rhs, "x": xs, "u": us, "a": settler_args}),
        ("clarifier.rhs(...) reactive", "f(x, u, *a, 0.0, 1.0, 1.0)",
         {"f": clarifier.rhs, "x": xs, "u": us, "a": settler_args}),
        ("clarifier.outputs(x, u)", "f(x, u)", {"f": clarifier.outputs, "x": xs, "u": us}),
        ("flowlag.rhs(x, u, T)", "f(x, u, 0.0001)", {"f": flowlag.rhs, "x": lag_x, "u": x}),
        ("FlowLag(...).step(u, dt)", "b.step(u, 1e-5)", {"b": lag, "u": x}),
    ]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--number", type=int, default=200_000)
    args = parser.parse_args()
    print(f"{'call':<30} {'ns/call':>9}")
    for label, stmt, env in cases():
        times = timeit.Timer(stmt, globals=env).repeat(args.repeat, args.number)
        print(f"{label:<30} {statistics.median(times) / args.number * 1e9:9.0f}")


if __name__ == "__main__":
    main()
