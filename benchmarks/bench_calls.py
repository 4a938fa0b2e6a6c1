"""Per-call cost of the block functions, next to NumPy's own np.empty(21).

    python benchmarks/bench_calls.py [--repeat 7] [--number 200000]

Every figure is the median over the repeats of the per-call time of one
timeit loop, in nanoseconds, with contiguous float64 inputs (the fast path).
"""

import argparse
import statistics
import timeit

import numpy as np

from sludgekit import combiner, dosingmixer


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
    ]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--number", type=int, default=200_000)
    args = parser.parse_args()
    print(f"{'call':<28} {'ns/call':>9}")
    for label, stmt, env in cases():
        times = timeit.Timer(stmt, globals=env).repeat(args.repeat, args.number)
        print(f"{label:<28} {statistics.median(times) / args.number * 1e9:9.0f}")


if __name__ == "__main__":
    main()
