"""Making an ensemble's runs: in this process, or on a Dask cluster."""

from __future__ import annotations

import contextlib
import hashlib
import os
import sys
from typing import Iterable

from .._progress import bar, shown
from .runs import _PLANTS, STATUSES, Run, _blank_row, _execute, _keys, _lost_rows, _outcome_columns, _run_batch
from .store import _Dataset, _frame, _rows, _schema, study_of


def _needs_dask():
    try:
        import distributed
    except ImportError:
        raise ImportError('ensembles on Dask need dask.distributed, which is not installed; install the ensemble '
                          'extra: pip install "sludgekit[ensemble]"') from None
    return distributed


def _default_batch(runs: int, workers: int) -> int:
    # Some eight batches a worker keep the workers evenly busy to the end and
    # the progress moving; at most eight runs a batch, as a run takes far
    # longer than the milliseconds of scheduling a task.
    return max(1, min(8, runs // (8 * max(workers, 1))))


def local_cluster(workers: int | None = None, **options):
    """A ``dask.distributed.LocalCluster`` for ensembles, as :func:`ensemble` starts one: ``workers``
    processes (default: one per core) of one thread each, since a run is single-threaded Python and C,
    and without Dask's statistical profiler, whose sampling of the workers' stacks every 10 ms slows a
    run by some 10 %. ``options`` go to ``LocalCluster`` (``dashboard_address``, ``silence_logs``...)."""
    distributed = _needs_dask()
    import dask

    n = workers if workers is not None else (os.cpu_count() or 1)
    with dask.config.set({"distributed.worker.profile.enabled": False}):     # the workers take it at their start
        return distributed.LocalCluster(n_workers=n, threads_per_worker=1, processes=True, **options)


@contextlib.contextmanager
def _client(client, scheduler: str | None, workers: int | None):
    if client is not None:
        yield client
        return
    distributed = _needs_dask()
    if scheduler is not None:
        with distributed.Client(scheduler) as c:
            print(f"connected to the Dask scheduler at {scheduler}; dashboard: {c.dashboard_link}", file=sys.stderr)
            yield c
        return
    n = workers if workers is not None else (os.cpu_count() or 1)
    with local_cluster(n) as cluster, distributed.Client(cluster) as c:
        print(f"started a Dask cluster of {n} worker{'s' if n != 1 else ''}; dashboard: {c.dashboard_link}",
              file=sys.stderr)
        yield c


def _bar(total: int, initial: int, enabled: bool | None):
    enabled = shown(enabled)
    return bar()(total=total, initial=initial, unit="run", desc="runs", file=sys.stderr, disable=not enabled,
                 dynamic_ncols=True, smoothing=0.1)


def ensemble(runs: Iterable[Run], out: str | os.PathLike | None = None, *, scheduler: str | None = None,
             workers: int | None = None, client=None, batch: int | None = None, time_limit: float | None = None,
             progress: bool | None = None, redo: Iterable[str] = ("lost",), add: bool = False):
    """Make every run and return their rows as a pandas DataFrame, one row per run in the runs' order.

    - ``runs``: :class:`Run` objects (the samplers of this module make them).
    - ``out``: a folder for the rows as a Parquet dataset, written as
      batches finish. Runs already recorded there are skipped (those whose
      status is in ``redo``, by default the lost ones, are made again),
      so an interrupted ensemble picks up where it stopped. The folder
      records the study whose rows it holds (its identity is made of the
      runs' keys, and every row carries it in its ``study`` column); the
      rows of another ensemble are not written into it unless ``add``,
      and then a run recorded there already is not made again but its
      row copied to this study. Ensembles may write into one folder at
      once without losing a row.
    - Where the runs are made: ``client``, a ``dask.distributed.Client``;
      else ``scheduler``, the address of a running Dask scheduler
      (``"tcp://host:8786"``), or ``"serial"`` for this process without
      Dask; else a ``LocalCluster`` of ``workers`` processes (default: one
      per core), whose dashboard address is printed.
    - ``batch``: runs per Dask task (default: from the runs and workers, at
      most 8). A worker that dies has its tasks retried on the others by
      the scheduler; a task lost more often is recorded as ``lost``.
    - ``time_limit``: seconds a run may take; one that takes longer is
      stopped and recorded as ``timeout``.
    - ``progress``: a progress bar of runs done and failed and the time
      left (default: on a terminal or in a notebook).
    """
    runs = list(runs)
    for run in runs:
        if not isinstance(run, Run):
            raise TypeError(f"an ensemble is a list of Run objects, not of {type(run).__name__}")
    if time_limit is not None:
        from .._solve import _deadline

        _deadline(time_limit)                     # checks it
    if batch is not None and (isinstance(batch, bool) or int(batch) != batch or batch < 1):
        raise ValueError(f"batch must be a whole number of at least 1, not {batch!r}")
    if workers is not None and (isinstance(workers, bool) or int(workers) != workers or workers < 1):
        raise ValueError(f"workers must be a whole number of at least 1, not {workers!r}")
    redo = set(redo)
    if not redo <= set(STATUSES):
        raise ValueError(f"redo names statuses of {', '.join(STATUSES)}, not {sorted(redo - set(STATUSES))}")
    keys = _keys(runs)
    study = study_of(keys)
    schema = _schema([run.inputs() for run in runs])
    dataset, recorded = None, {}
    if out is not None:
        # Everything that can refuse the folder does so before a run is made.
        dataset = _Dataset(out, schema)
        dataset.take(study, keys, add)
        recorded = dataset.statuses()
    todo = [i for i, key in enumerate(keys) if key not in recorded or recorded[key][0] in redo]
    pending = set(todo)
    # Runs recorded for another study of the folder (or before folders recorded their study): their rows are
    # copied to this one, so that the folder holds a row of this study for each of its runs.
    borrowed = [i for i, key in enumerate(keys) if i not in pending and recorded[key][1] != study]
    if dataset is not None and (todo or borrowed):
        dataset.check_writable()
    if borrowed:
        found = dataset.rows_of({keys[i] for i in borrowed})
        outcome = [name for name, _ in _outcome_columns()]
        copies = []
        for i in borrowed:
            row = _blank_row(runs[i], i, keys[i], study)
            row.update((name, found[keys[i]][name]) for name in outcome)
            copies.append(row)
        dataset.write(copies)
    if dataset is not None and len(todo) < len(runs):
        print(f"{len(runs) - len(todo)} of {len(runs)} runs already recorded in {os.fspath(out)}", file=sys.stderr)

    rows: list[dict] = []
    # The bar counts the runs that stay recorded as not finished too.
    failed = sum(recorded[key][0] != "ok" for i, key in enumerate(keys) if i not in pending)

    def take(batch_rows):
        nonlocal failed
        if dataset is not None:
            dataset.write(batch_rows)
        rows.extend(batch_rows)
        failed += sum(r["status"] != "ok" for r in batch_rows)
        bar.set_postfix_str(f"failed {failed}", refresh=False)
        bar.update(len(batch_rows))

    serial = scheduler == "serial" and client is None
    if todo:
        with contextlib.ExitStack() as stack:
            c = None if serial else stack.enter_context(_client(client, scheduler, workers))
            bar = stack.enter_context(contextlib.closing(_bar(len(runs), len(runs) - len(todo), progress)))
            if serial:
                for i in todo:
                    take([_execute(runs[i], i, keys[i], time_limit, _PLANTS, study)])
            else:
                _run_on(c, runs, keys, todo, batch, time_limit, study, take)
    if dataset is None:
        return _frame(rows, schema)
    frame = _rows(dataset.folder)
    if "study" not in frame.columns:            # written before rows recorded their study
        frame.insert(2, "study", None)
    frame = frame[frame["run_id"].isin(set(keys))]
    # The latest row of each run, this study's where another study's (the row it was copied from) is as late.
    frame = frame.assign(_mine=frame["study"] == study).sort_values(["finished", "_mine"], kind="stable")
    frame = frame.drop_duplicates("run_id", keep="last").drop(columns="_mine")
    # Rows recorded by an earlier ensemble carry its run numbers: number them as this one does.
    frame = frame.assign(run=frame["run_id"].map({key: i for i, key in enumerate(keys)}))
    return frame.sort_values("run", kind="stable").reset_index(drop=True)


def _run_on(client, runs, keys, todo, batch, time_limit, study, take) -> None:
    distributed = _needs_dask()
    workers = max(1, len(client.scheduler_info(n_workers=-1)["workers"]))
    size = batch or _default_batch(len(todo), workers)
    from .._workers import Warmup

    client.register_plugin(Warmup(), name=Warmup.name)
    batches = [[(i, keys[i], runs[i]) for i in todo[j:j + size]] for j in range(0, len(todo), size)]
    futures = {}
    for items in batches:
        # The key names the runs, their limit and study, so a batch submitted again is the same task to the
        # scheduler.
        digest = hashlib.sha256(("".join(k for _, k, _ in items) + repr(time_limit) + study).encode()).hexdigest()
        future = client.submit(_run_batch, items, time_limit, study, key=f"sludgekit-runs-{digest[:16]}",
                               pure=False)
        futures[future] = items
    try:
        for future in distributed.as_completed(list(futures)):
            items = futures[future]
            try:
                batch_rows = future.result()
            except Exception as e:          # KilledWorker after the scheduler's retries, or a cancelled task
                batch_rows = _lost_rows(items, e, study)
            take(batch_rows)
            future.release()
    except BaseException:
        client.cancel(list(futures))
        raise
