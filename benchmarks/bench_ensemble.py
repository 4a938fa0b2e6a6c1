"""Ensembles on Dask: runs per minute on 1 and 2 local workers, and what a run costs beyond itself.

    bash benchmarks/run ensemble [--runs N] [--days D]
    python benchmarks/bench_ensemble.py [--runs N] [--days D] [--workers 1,2]

The ensemble: a Monte Carlo of ``--runs`` (64) runs of ``--days`` (14) days
of dry weather, each from its own polished steady state, with five kinetic
and settling parameters drawn from normal distributions (10 % spread) about
their defaults. It is made three ways:

  serial     ``ensemble(runs, scheduler="serial")``: every run in this
             process, no Dask; the cost of the runs alone.
  N workers  ``ensemble(runs, client=...)`` on ``ensembles.local_cluster(N)``,
             the cluster ``ensemble`` starts itself (N worker processes of
             one thread, no statistical profiler), started beforehand; its
             start (and the workers' one-off warm-up) is shown apart.

Columns:

  runs/min   runs finished per minute of the ensemble's wall time.
  run        mean wall time of a run, as the worker measured it.
  overhead   per run, what the workers spent beyond their runs:
             scheduling and transfer (the gaps between a worker's tasks in
             Dask's task stream, and a task's time beyond its runs:
             unpacking the runs, packing the rows), then the tail, where a
             worker waits for the last batch of another, apart.
  speed-up   against serial, per wall time.

The rows of every way are checked to be the same to the last bit.
"""

from __future__ import annotations

import argparse
import os
import sys
import time

import numpy as np


def make_runs(n: int, days: float):
    from sludgekit.plant import PlantConfig, ensembles, parameters

    defaults = {p.name: p.default for p in parameters.KINETIC + parameters.SETTLING}
    spread = {name: {"distribution": "norm", "loc": defaults[name], "scale": 0.1 * defaults[name]}
              for name in ("mu_A", "K_NH", "mu_H", "b_H", "v_0")}
    return ensembles.monte_carlo(spread, runs=n, seed=11, base=PlantConfig(influent="dry"), days=days)


def overheads(stream, rows, workers: int, elapsed: float):
    """(scheduling and transfer per run, tail per run) from Dask's task stream and the rows."""
    n = len(rows)
    by_worker: dict[str, list[tuple[float, float]]] = {}
    for task in stream:
        for part in task["startstops"]:
            if part["action"] == "compute":
                by_worker.setdefault(task["worker"], []).append((part["start"], part["stop"]))
    gaps = 0.0
    computing = 0.0
    ends = []
    for spans in by_worker.values():
        spans.sort()
        computing += sum(stop - start for start, stop in spans)
        gaps += sum(b[0] - a[1] for a, b in zip(spans, spans[1:]))
        ends.append(spans[-1][1])
    beyond_runs = computing - float(rows["wall_time"].sum())
    tail = sum(max(ends) - end for end in ends)
    return (gaps + beyond_runs) / n, tail / n


def main(argv=None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=64)
    parser.add_argument("--days", type=float, default=14.0)
    parser.add_argument("--workers", default="1,2", help="worker counts to try, comma-separated")
    parser.add_argument("--no-serial", action="store_true", help="skip the serial row")
    args = parser.parse_args(argv)

    import distributed

    from sludgekit.plant import ensemble, ensembles

    runs = make_runs(args.runs, args.days)
    print(f"{len(runs)} runs of {args.days:g} days of dry weather (Monte Carlo over mu_A, K_NH, mu_H, b_H, v_0), "
          f"{os.cpu_count()} cores, Python {sys.version.split()[0]}", flush=True)
    table = []
    reference = None

    def record(label, rows, elapsed, workers, start=None, stream=None):
        nonlocal reference
        ok = (rows["status"] == "ok").all()
        assert ok, rows[rows["status"] != "ok"][["run", "status", "error"]]
        figures = rows.drop(columns=["wall_time", "finished"]).select_dtypes("number").to_numpy(float)
        if reference is None:
            reference = figures
        else:
            np.testing.assert_array_equal(figures, reference)
        overhead, tail = overheads(stream, rows, workers, elapsed) if stream is not None else (0.0, 0.0)
        table.append((label, 60.0 * len(rows) / elapsed, float(rows["wall_time"].mean()), overhead, tail, elapsed,
                      start))
        print(f"  {label}: {elapsed:.1f} s", flush=True)

    if not args.no_serial:
        ensemble(runs[:1], scheduler="serial", progress=False)         # this process's imports and caches
        began = time.perf_counter()
        rows = ensemble(runs, scheduler="serial", progress=False)
        record("serial", rows, time.perf_counter() - began, 1)

    for workers in (int(w) for w in args.workers.split(",")):
        began = time.perf_counter()
        with ensembles.local_cluster(workers, dashboard_address=":0", silence_logs=40) as cluster, \
                distributed.Client(cluster) as client:
            from sludgekit.plant._workers import Warmup

            client.register_plugin(Warmup(), name=Warmup.name)
            started = time.perf_counter() - began
            with distributed.get_task_stream(client) as stream:
                began = time.perf_counter()
                rows = ensemble(runs, client=client, progress=False)
                elapsed = time.perf_counter() - began
            record(f"{workers} worker{'s' if workers > 1 else ''}", rows, elapsed, workers, started, stream.data)

    serial = next((row[5] for row in table if row[0] == "serial"), None)
    print()
    print(f"{'':<10}{'runs/min':>10}{'run s':>9}{'overhead ms':>13}{'tail ms':>9}{'speed-up':>10}{'start s':>9}")
    for label, rate, run, overhead, tail, elapsed, start in table:
        speed = f"{serial / elapsed:.2f}x" if serial else "-"
        print(f"{label:<10}{rate:>10.1f}{run:>9.3f}{1e3 * overhead:>13.1f}{1e3 * tail:>9.0f}{speed:>10}"
              f"{start if start is not None else float('nan'):>9.1f}")
    print("\noverhead: scheduling and transfer per run; tail: per run, a worker idle while another finishes; "
          "start: the cluster's start and its workers' warm-up.\nEvery way's rows are the same to the last bit.")


if __name__ == "__main__":
    main()
