"""Ensembles of plant runs: scenario sweeps, Monte Carlo and global sensitivity, on Dask.

A :class:`Run` is one plant run: a base :class:`~sludgekit.plant.PlantConfig`,
the settings it changes (configuration fields such as ``q_waste`` or
``influent``, kinetic and settling parameters by name such as ``mu_A`` or
``v_0``, and ``seed``, the seed of the dry, rain and storm influents), how
long it runs, where it starts and the window it is evaluated over. The
samplers make lists of them::

    >>> from sludgekit.plant import ensemble, ensembles, PlantConfig
    >>> dry = PlantConfig(influent="dry")
    >>> runs = ensembles.monte_carlo({"mu_A": {"distribution": "norm", "loc": 0.5, "scale": 0.05}},
    ...                              runs=64, base=dry)
    >>> rows = ensemble(runs, out="results/")            # a LocalCluster sized to the machine
    >>> rows[["mu_A", "S_NH", "EQI"]].describe()

    >>> study = ensembles.morris({"mu_A": (0.4, 0.6), "K_NH": (0.5, 1.5)}, trajectories=10, base=dry)
    >>> print(study.report(study.analyse(ensemble(study.runs), "S_NH")))

:func:`~sludgekit.plant.ensemble` returns one row per run: its inputs, the
evaluation figures (``EQI``, ``OCI``, the flow-weighted effluent means
``S_NH``, ``Ntot``..., the limit shares and violations and the 95th
percentiles), the effluent at the end (``effluent_S_NH``...), its
``status`` (ok, failed, timeout or lost), the ``error`` of a run that did
not finish, its ``wall_time`` and its right-hand-side ``evaluations``. With
``out`` the rows are written as they come in to a Parquet dataset, and an
ensemble run again into the same folder skips the runs that are already
there.

Needs the ``ensemble`` extra (Dask and SALib): ``pip install "sludgekit[ensemble]"``.
"""

from __future__ import annotations

import contextlib
import dataclasses
import datetime
import functools
import hashlib
import itertools
import json
import math
import os
import sys
import time
import tomllib
from collections import OrderedDict
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Iterable, Mapping, Sequence

import numpy as np

from . import parameters
from .config import PlantConfig
from .result import REPORTED

__all__ = ["Run", "Sensitivity", "Spec", "ensemble", "sweep", "monte_carlo", "morris", "sobol", "read",
           "read_spec", "local_cluster", "STATUSES", "DYNAMIC_DAYS"]

#: What became of a run: it finished; it raised (the solver gave up, a setting was refused); it was
#: stopped at its time limit; its worker was lost more often than Dask retries a task.
STATUSES = ("ok", "failed", "timeout", "lost")
#: Days of a run under a built-in dynamic influent unless it says otherwise.
DYNAMIC_DAYS = 14.0
#: The setting that seeds the fluctuations of the dry, rain and storm influents.
SEED = "seed"
_SEEDED = ("dry", "rain", "storm")
_STARTS = ("steady", "initial")
_CONFIG_FIELDS = tuple(f.name for f in dataclasses.fields(PlantConfig) if f.name not in ("kinetic", "settling"))
_NOT_SETTINGS = ("kinetic", "settling")


def _needs_dask():
    try:
        import distributed
    except ImportError:
        raise ImportError('ensembles on Dask need dask.distributed, which is not installed; install the ensemble '
                          'extra: pip install "sludgekit[ensemble]"') from None
    return distributed


# -- runs ----------------------------------------------------------------------------------------------------


def _check_names(names: Iterable[str]) -> None:
    known = set(_CONFIG_FIELDS) | set(parameters.kinetic_names()) | set(parameters.settling_names()) | {SEED}
    unknown = sorted(set(names) - known)
    if unknown:
        refused = " (give parameters by name)" if set(unknown) & set(_NOT_SETTINGS) else ""
        raise ValueError(f"unknown setting {unknown[0]!r}{refused}; a run's settings are configuration fields "
                         f"(sludgekit config), kinetic and settling parameters (sludgekit parameters) and {SEED!r}")


def _plain(value):
    """A setting's value as JSON has it (tuples as lists, NumPy scalars as Python numbers)."""
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, (tuple, list, np.ndarray)):
        return [_plain(v) for v in value]
    return value


@dataclass(frozen=True, eq=False)
class Run:
    """One plant run of an ensemble.

    - ``settings``: what this run changes in ``base``: configuration
      fields (``q_waste``, ``dose_flow``, ``influent``...), kinetic and
      settling parameters by name (``mu_A``, ``v_0``...) and ``seed``, the
      seed of the dry, rain and storm influents (default 1).
    - ``base``: the configuration it starts from (default: the reference plant).
    - ``days``: the length of the run (default: the configuration's
      ``days`` under a constant influent, 14 under a built-in dynamic one,
      a table's span).
    - ``start``: ``"steady"``, from the polished steady state under the
      influent's average (a constant influent: the run *is* that steady
      state, evaluated at its end), or ``"initial"``, from the plant's rough
      initial state.
    - ``window``: the days (start, end) of the run to evaluate over
      (default: the last 7 days; a steady state is evaluated at its end).
    - ``name``: a label for the row (optional).

    A setting the plant refuses is not an error here: the run records it
    when it is made. Unknown names are refused at once.
    """

    settings: Mapping[str, Any] = field(default_factory=dict)
    base: PlantConfig = field(default_factory=PlantConfig)
    days: float | None = None
    start: str = "steady"
    window: tuple[float, float] | None = None
    name: str = ""

    def __post_init__(self) -> None:
        if not isinstance(self.settings, Mapping):
            raise TypeError(f"settings must be a mapping of names to values, not {type(self.settings).__name__}")
        object.__setattr__(self, "settings", {str(k): _plain(v) for k, v in self.settings.items()})
        _check_names(self.settings)
        if not isinstance(self.base, PlantConfig):
            raise TypeError(f"base must be a PlantConfig, not {type(self.base).__name__}")
        if self.start not in _STARTS:
            raise ValueError(f"start must be 'steady' or 'initial', not {self.start!r}")
        if self.days is not None:
            days = float(self.days)
            if not (math.isfinite(days) and days > 0.0):
                raise ValueError(f"days must be a positive number of days, not {self.days!r}")
            object.__setattr__(self, "days", days)
        if self.window is not None:
            start, end = (float(v) for v in self.window)
            object.__setattr__(self, "window", (start, end))

    # -- what the run is ----------------------------------------------------------------------

    def config(self) -> PlantConfig:
        """The run's configuration: ``base`` with ``settings`` applied (and checked)."""
        changes = {k: v for k, v in self.settings.items() if k in _CONFIG_FIELDS}
        kinetic = {k: v for k, v in self.settings.items() if k in parameters.kinetic_names()}
        settling = {k: v for k, v in self.settings.items() if k in parameters.settling_names()}
        if kinetic:
            changes["kinetic"] = {**self.base.kinetic, **kinetic}
        if settling:
            changes["settling"] = {**self.base.settling, **settling}
        return self.base.replace(**changes) if changes else self.base

    @property
    def influent_name(self) -> str:
        return str(self.settings.get("influent", self.base.influent))

    @property
    def seed(self):
        return self.settings.get(SEED, 1)

    def influent(self, config: PlantConfig | None = None):
        """The run's influent: the one its configuration names, seeded by its ``seed``."""
        from . import influent as influents
        from .model import influent_from_config

        config = self.config() if config is None else config
        if config.influent in _SEEDED:
            return getattr(influents, config.influent)(config.temperature, seed=self.seed)
        return influent_from_config(config)

    def _days(self, config: PlantConfig, influent) -> float:
        if self.days is not None:
            return self.days
        if influent.name == "constant":
            return config.days
        times = getattr(influent, "table_times", None)
        return float(times[-1]) if times is not None else DYNAMIC_DAYS

    @property
    def key(self) -> str:
        """A digest of everything that decides the run's outcome: the same run has the same key in any process.

        It is taken of the configuration the settings make, so settings
        written another way (385 or 385.0) make the same key.
        """
        try:
            config = _config_text(self.config())
        except (ValueError, TypeError):     # refused: the run records that, under the settings it was given
            config = {"base": _config_text(self.base), "settings": self.settings}
        content = {"config": config, "seed": self.seed, "days": self.days, "start": self.start,
                   "window": self.window}
        text = json.dumps(content, sort_keys=True, default=_json_default)
        return hashlib.sha256(text.encode()).hexdigest()[:20]

    def inputs(self) -> dict[str, Any]:
        """The row's record of the run: its name, settings, influent, days and start."""
        out = {"name": self.name} if self.name else {}
        out.update(self.settings)
        out.setdefault("influent", self.influent_name)
        if self.influent_name in _SEEDED:
            out.setdefault(SEED, self.seed)
        out["start"] = self.start
        return out

    # -- making it ------------------------------------------------------------------------------

    def simulate(self, time_limit: float | None = None, plant=None):
        """Make the run in this process: ``(result, steady)``, the :class:`~sludgekit.plant.Result` of the
        run and that of the steady state it began from (None if it began from the initial state or is itself
        a steady state). ``time_limit``: seconds for the whole run. ``plant``: the run's plant, if built
        already."""
        from ._solve import _deadline
        from .model import Plant

        deadline = _deadline(time_limit)

        def limit():        # what is left of the run's time for its next part
            return None if deadline is None else max(deadline - time.perf_counter(), 1e-9)

        if plant is None:
            config = self.config()
            plant = Plant(config, self.influent(config))
        config, influent = plant.config, plant.influent
        days = self._days(config, influent)
        if influent.name == "constant":
            if self.start == "steady":
                return plant.steady_state(days, progress=False, time_limit=limit()), None
            return plant.simulate(days, progress=False, time_limit=limit()), None
        before = None
        if self.start == "steady":
            before = plant.steady_state(progress=False, time_limit=limit())
        return plant.simulate(days, start=before, progress=False, time_limit=limit()), before

    def execute(self, time_limit: float | None = None, *, index: int = 0) -> dict[str, Any]:
        """Make the run in this process and return its row (see :func:`ensemble`); never raises for a
        run that fails, which is recorded in the row's ``status`` and ``error``."""
        return _execute(self, index, self.key, time_limit, None)

    def __repr__(self) -> str:
        label = f"{self.name}: " if self.name else ""
        return f"<Run {label}{self.settings or 'the base plant'}, start {self.start}>"


def _config_text(config: PlantConfig) -> str:
    """A configuration as canonical JSON text: equal configurations give equal texts."""
    return json.dumps(config.to_dict(), sort_keys=True, default=_json_default)


def _json_default(value):
    if isinstance(value, np.generic):
        return value.item()
    if hasattr(value, "to_dict"):
        return value.to_dict()
    raise TypeError(f"cannot record {value!r} in a run's key")


# -- rows ----------------------------------------------------------------------------------------------------


@functools.cache
def _evaluation_names() -> tuple[str, ...]:
    """The keys of an evaluation's figures that a row records."""
    from . import evaluation as ev

    names = [key for key, _, _ in ev._MEANS] + [key for key, _, _ in ev._INDICES]
    for name in ev.LIMITS:
        names += [f"{name}_share", f"{name}_violations"]
    return tuple(names + [f"{name}_p95" for name in ev.PERCENTILES])


_WINDOW = ("window_start", "window_end")
_EFFLUENT = tuple(f"effluent_{c}" for c in REPORTED)


@functools.cache
def _outcome_columns() -> tuple[tuple[str, str], ...]:
    """(name, arrow type) of every column a run fills in, in row order."""
    columns = [(name, "int64" if name.endswith("_violations") else "float64") for name in _evaluation_names()]
    columns += [(name, "float64") for name in _WINDOW + _EFFLUENT]
    return tuple(columns + [("days", "float64"), ("status", "string"), ("error", "string"),
                            ("wall_time", "float64"), ("evaluations", "int64"), ("finished", "timestamp")])


class _Plants:
    """The plants a worker has built, by configuration and influent: a run of a plant built before reuses it."""

    def __init__(self, size: int = 16) -> None:
        self.size = size
        self.plants: OrderedDict = OrderedDict()

    def get(self, run: Run):
        from .model import Plant

        config = run.config()
        key = (_config_text(config), run.seed)
        plant = self.plants.pop(key, None)
        if plant is None:
            plant = Plant(config, run.influent(config))
        self.plants[key] = plant
        while len(self.plants) > self.size:
            self.plants.popitem(last=False)
        return plant


_PLANTS = _Plants()     # this process's plants (a Dask worker's, or the caller's for serial runs)


def _blank_row(run: Run, index: int, key: str) -> dict[str, Any]:
    """A run's row before it is made: its inputs, and no outcome."""
    row: dict[str, Any] = {"run": index, "run_id": key, **run.inputs()}
    row.update(dict.fromkeys(_evaluation_names() + _WINDOW + _EFFLUENT))
    row.update(days=run.days, status=None, error=None, wall_time=None, evaluations=None, finished=None)
    return row


def _execute(run: Run, index: int, key: str, time_limit: float | None, plants: _Plants | None) -> dict:
    """A run made here, as its row; a failure is recorded, not raised."""
    from ._solve import TimeLimitError
    from .evaluation import evaluate

    row = _blank_row(run, index, key)
    began = time.perf_counter()
    try:
        plant = plants.get(run) if plants is not None else None
        result, before = run.simulate(time_limit, plant)
        window = run.window if run.window is not None and result.max_derivative is None else (None, None)
        figures = evaluate(result, *window).to_dict()
        row.update((name, figures[name]) for name in _evaluation_names())
        row["window_start"], row["window_end"] = figures["start"], figures["end"]
        final = result.effluent.iloc[-1]
        row.update(zip(_EFFLUENT, (float(final[c]) for c in REPORTED)))
        row["days"] = float(result.time[-1] - result.time[0])
        row["status"], row["error"] = "ok", None
        row["evaluations"] = result.evaluations + (before.evaluations if before is not None else 0)
    except TimeLimitError as e:
        row["status"], row["error"], row["evaluations"] = "timeout", str(e), None
    except Exception as e:                      # a run's failure is its row's, not the ensemble's
        row["status"], row["error"], row["evaluations"] = "failed", f"{type(e).__name__}: {e}", None
    row["wall_time"] = time.perf_counter() - began
    row["finished"] = datetime.datetime.now(datetime.timezone.utc)
    return row


def _run_batch(batch: list[tuple[int, str, Run]], time_limit: float | None) -> list[dict]:
    """A batch of runs on a worker, with the worker's plants."""
    return [_execute(run, index, key, time_limit, _PLANTS) for index, key, run in batch]


def _lost_rows(batch: list[tuple[int, str, Run]], error: BaseException) -> list[dict]:
    rows = [_blank_row(run, index, key) for index, key, run in batch]
    for row in rows:
        row.update(status="lost", error=f"{type(error).__name__}: {error}",
                   finished=datetime.datetime.now(datetime.timezone.utc))
    return rows


# -- the dataset ---------------------------------------------------------------------------------------------


class _Dataset:
    """Rows as a folder of Parquet files, one per written batch; each file appears whole (written aside,
    then renamed), so an ensemble stopped at any moment leaves a readable dataset."""

    PATTERN = "part-*.parquet"

    def __init__(self, folder: str | os.PathLike, schema) -> None:
        self.folder = Path(folder)
        if self.folder.exists() and not self.folder.is_dir():
            raise ValueError(f"out {os.fspath(folder)} is a file, not a folder")
        self.folder.mkdir(parents=True, exist_ok=True)
        self.schema = schema
        parts = sorted(self.folder.glob(self.PATTERN))
        self.next = 1 + max((int(p.stem.split("-")[1]) for p in parts if p.stem.split("-")[1].isdigit()),
                            default=-1)

    def statuses(self) -> dict[str, str]:
        """The status of every run recorded in the folder, by key (the latest row of a run redone)."""
        import pyarrow.parquet as pq

        found: dict[str, tuple] = {}
        for path in sorted(self.folder.glob(self.PATTERN)):
            table = pq.read_table(path, columns=["run_id", "status", "finished"])
            for key, status, finished in zip(*(table.column(c).to_pylist() for c in ("run_id", "status",
                                                                                      "finished"))):
                if key not in found or finished >= found[key][1]:
                    found[key] = (status, finished)
        return {key: status for key, (status, _) in found.items()}

    def write(self, rows: list[dict]) -> Path:
        import pyarrow as pa
        import pyarrow.parquet as pq

        table = pa.Table.from_pylist(rows, schema=self.schema)
        path = self.folder / f"part-{self.next:06d}.parquet"
        self.next += 1
        aside = path.with_name(f".{path.name}.writing")
        pq.write_table(table, aside)
        os.replace(aside, path)
        return path


def _schema(rows_inputs: list[dict]):
    """The arrow schema of an ensemble's rows: its inputs (types from their values), then the outcome."""
    import pyarrow as pa

    types = {"int64": pa.int64(), "float64": pa.float64(), "string": pa.string(),
             "timestamp": pa.timestamp("us", tz="UTC")}
    fields = [pa.field("run", pa.int64()), pa.field("run_id", pa.string())]
    outcome = dict(_outcome_columns())
    names = []
    for inputs in rows_inputs:
        names += [n for n in inputs if n not in names]
    for name in names:
        if name in outcome:
            raise ValueError(f"{name!r} cannot be an input: it is a column of the outcome")
        values = [inputs.get(name) for inputs in rows_inputs]
        try:
            kind = pa.array(values).type
        except (pa.ArrowInvalid, pa.ArrowTypeError):
            kind = pa.string()
        if pa.types.is_null(kind):
            kind = pa.string()
        fields.append(pa.field(name, kind))
    fields += [pa.field(name, types[kind]) for name, kind in outcome.items()]
    return pa.schema(fields)


def read(folder: str | os.PathLike):
    """The rows of an ensemble's Parquet folder as a DataFrame, one per run (the latest row of a run redone),
    ordered by run."""
    import pandas as pd
    import pyarrow.parquet as pq

    paths = sorted(Path(folder).glob(_Dataset.PATTERN))
    if not paths:
        raise FileNotFoundError(f"{os.fspath(folder)} holds no ensemble rows (part-*.parquet)")
    frame = pd.concat([pq.read_table(p).to_pandas() for p in paths], ignore_index=True)
    frame = frame.sort_values("finished", kind="stable").drop_duplicates("run_id", keep="last")
    return frame.sort_values("run", kind="stable").reset_index(drop=True)


def _frame(rows: list[dict], schema):
    import pyarrow as pa

    frame = pa.Table.from_pylist(rows, schema=schema).to_pandas()
    return frame.sort_values("run", kind="stable").reset_index(drop=True)


# -- running ---------------------------------------------------------------------------------------------------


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
    if enabled is None:
        enabled = sys.stderr.isatty()
    from tqdm.auto import tqdm

    return tqdm(total=total, initial=initial, unit="run", desc="runs", file=sys.stderr, disable=not enabled,
                dynamic_ncols=True, smoothing=0.1)


def ensemble(runs: Iterable[Run], out: str | os.PathLike | None = None, *, scheduler: str | None = None,
             workers: int | None = None, client=None, batch: int | None = None, time_limit: float | None = None,
             progress: bool | None = None, redo: Iterable[str] = ("lost",)):
    """Make every run and return their rows as a pandas DataFrame, one row per run in the runs' order.

    - ``runs``: :class:`Run` objects (the samplers of this module make them).
    - ``out``: a folder for the rows as a Parquet dataset, written as
      batches finish. Runs already recorded there are skipped (those whose
      status is in ``redo``, by default the lost ones, are made again),
      so an interrupted ensemble picks up where it stopped.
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
      left (default: on a terminal).
    """
    runs = list(runs)
    for run in runs:
        if not isinstance(run, Run):
            raise TypeError(f"an ensemble is a list of Run objects, not of {type(run).__name__}")
    if time_limit is not None:
        from ._solve import _deadline

        _deadline(time_limit)                     # checks it
    if batch is not None and (isinstance(batch, bool) or int(batch) != batch or batch < 1):
        raise ValueError(f"batch must be a whole number of at least 1, not {batch!r}")
    if workers is not None and (isinstance(workers, bool) or int(workers) != workers or workers < 1):
        raise ValueError(f"workers must be a whole number of at least 1, not {workers!r}")
    redo = set(redo)
    if not redo <= set(STATUSES):
        raise ValueError(f"redo names statuses of {', '.join(STATUSES)}, not {sorted(redo - set(STATUSES))}")
    keys = _keys(runs)
    schema = _schema([run.inputs() for run in runs])
    dataset = _Dataset(out, schema) if out is not None else None
    recorded = dataset.statuses() if dataset is not None else {}
    todo = [i for i, key in enumerate(keys) if recorded.get(key) is None or recorded[key] in redo]
    if dataset is not None and len(todo) < len(runs):
        print(f"{len(runs) - len(todo)} of {len(runs)} runs already recorded in {os.fspath(out)}", file=sys.stderr)

    rows: list[dict] = []
    pending = set(todo)          # the bar counts the runs that stay recorded as not finished too
    failed = sum(recorded.get(key, "ok") != "ok" for i, key in enumerate(keys) if i not in pending)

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
                    take([_execute(runs[i], i, keys[i], time_limit, _PLANTS)])
            else:
                _run_on(c, runs, keys, todo, batch, time_limit, take)
    if dataset is None:
        return _frame(rows, schema)
    frame = read(out)
    wanted = set(keys)
    frame = frame[frame["run_id"].isin(wanted)]
    # Rows recorded by an earlier ensemble carry its run numbers: number them as this one does.
    frame = frame.assign(run=frame["run_id"].map({key: i for i, key in enumerate(keys)}))
    return frame.sort_values("run", kind="stable").reset_index(drop=True)


def _keys(runs: list[Run]) -> list[str]:
    # The same run twice is two runs: the second's key counts it.
    seen: dict[str, int] = {}
    keys = []
    for run in runs:
        key = run.key
        n = seen.get(key, 0)
        seen[key] = n + 1
        keys.append(key if n == 0 else f"{key}-{n}")
    return keys


def _run_on(client, runs, keys, todo, batch, time_limit, take) -> None:
    distributed = _needs_dask()
    workers = max(1, len(client.scheduler_info(n_workers=-1)["workers"]))
    size = batch or _default_batch(len(todo), workers)
    from ._workers import Warmup

    client.register_plugin(Warmup(), name=Warmup.name)
    batches = [[(i, keys[i], runs[i]) for i in todo[j:j + size]] for j in range(0, len(todo), size)]
    futures = {}
    for items in batches:
        # The key names the runs and their limit, so a batch submitted again is the same task to the scheduler.
        digest = hashlib.sha256(("".join(k for _, k, _ in items) + repr(time_limit)).encode()).hexdigest()[:16]
        future = client.submit(_run_batch, items, time_limit, key=f"sludgekit-runs-{digest}", pure=False)
        futures[future] = items
    try:
        for future in distributed.as_completed(list(futures)):
            items = futures[future]
            try:
                batch_rows = future.result()
            except Exception as e:          # KilledWorker after the scheduler's retries, or a cancelled task
                batch_rows = _lost_rows(items, e)
            take(batch_rows)
            future.release()
    except BaseException:
        client.cancel(list(futures))
        raise


# -- samplers --------------------------------------------------------------------------------------------------


def _runs(rows: Iterable[Mapping[str, Any]], fixed: Mapping[str, Any] | None, base, days, start, window):
    base = PlantConfig() if base is None else base
    fixed = dict(fixed or {})
    return [Run({**fixed, **row}, base, days, start, window) for row in rows]


def sweep(settings: Mapping[str, Sequence], *, fixed: Mapping[str, Any] | None = None,
          base: PlantConfig | None = None, days: float | None = None, start: str = "steady",
          window: tuple[float, float] | None = None) -> list[Run]:
    """Every combination of the given values (a full-factorial sweep), the last setting varying fastest.

    >>> sweep({"q_waste": [300, 385, 450], "influent": ["dry", "rain"]})     # 6 runs

    ``fixed``: settings of every run; ``base``, ``days``, ``start``,
    ``window``: as for :class:`Run`.
    """
    names = list(settings)
    _check_names(names)
    values = []
    for name in names:
        v = settings[name]
        if isinstance(v, (str, bytes)) or not hasattr(v, "__iter__"):
            raise ValueError(f"sweep: {name} must be a list of values, not {v!r}")
        v = list(v)
        if not v:
            raise ValueError(f"sweep: {name} has no values")
        values.append(v)
    rows = (dict(zip(names, combination)) for combination in itertools.product(*values))
    return _runs(rows, fixed, base, days, start, window)


def _distribution(name: str, spec):
    """A frozen scipy.stats distribution from one (it passes) or from a table naming one and its parameters."""
    import scipy.stats

    if hasattr(spec, "ppf"):
        return spec
    if not isinstance(spec, Mapping) or "distribution" not in spec:
        raise ValueError(f"monte_carlo: {name} must be a scipy.stats distribution or a table such as "
                         "{distribution = \"norm\", loc = 4.0, scale = 0.4}, not " + repr(spec))
    kind = spec["distribution"]
    family = getattr(scipy.stats, str(kind), None)
    if not isinstance(family, scipy.stats.rv_continuous):
        raise ValueError(f"monte_carlo: {name}: {kind!r} is not a continuous distribution of scipy.stats "
                         "(such as uniform, norm, lognorm, truncnorm, triang)")
    arguments = {k: v for k, v in spec.items() if k != "distribution"}
    try:
        frozen = family(**arguments)
        median = float(frozen.ppf(0.5))
    except (TypeError, ValueError) as e:
        raise ValueError(f"monte_carlo: {name}: {kind} cannot take {arguments}: {e}") from None
    if not math.isfinite(median):         # scipy answers nan for parameters out of range
        raise ValueError(f"monte_carlo: {name}: {kind} cannot take {arguments}: they are out of its range")
    return frozen


def monte_carlo(distributions: Mapping[str, Any], runs: int, *, seed: int = 1, latin: bool = False,
                fixed: Mapping[str, Any] | None = None, base: PlantConfig | None = None,
                days: float | None = None, start: str = "steady",
                window: tuple[float, float] | None = None) -> list[Run]:
    """``runs`` runs with the named settings drawn from their distributions.

    ``distributions``: by setting name (a kinetic or settling parameter,
    a flow...), a frozen ``scipy.stats`` distribution or a table that
    names one and its parameters, ``{"distribution": "norm", "loc": 4.0,
    "scale": 0.4}``. The draws are independent and reproducible: uniform
    numbers from ``numpy.random.default_rng(seed)`` (one row per run, the
    settings in the given order), or a Latin hypercube with ``latin``,
    mapped through each distribution's quantile function. A draw the plant
    refuses (a negative rate, say) is recorded as a failed run.
    """
    if isinstance(runs, bool) or int(runs) != runs or runs < 1:
        raise ValueError(f"runs must be a whole number of at least 1, not {runs!r}")
    names = list(distributions)
    _check_names(names)
    if not names:
        raise ValueError("monte_carlo needs at least one distribution")
    frozen = [_distribution(name, distributions[name]) for name in names]
    rng = np.random.default_rng(seed)
    if latin:
        from scipy.stats import qmc

        u = qmc.LatinHypercube(d=len(names), rng=rng).random(int(runs))
    else:
        u = rng.random((int(runs), len(names)))
    values = np.column_stack([d.ppf(u[:, j]) for j, d in enumerate(frozen)])
    rows = ({name: float(v) for name, v in zip(names, row)} for row in values)
    return _runs(rows, fixed, base, days, start, window)


class Sensitivity:
    """A global sensitivity study with SALib: its runs, and the analysis of their rows.

    ``runs`` go to :func:`ensemble`; :meth:`analyse` takes the rows back and
    gives the parameters ranked by their effect on an output (any numeric
    column of the rows: ``S_NH``, ``EQI``, ``effluent_TSS``...), and
    :meth:`report` prints that as a table.
    """

    def __init__(self, method: str, problem: dict, samples: np.ndarray, runs: list[Run], options: dict) -> None:
        self.method = method
        self.problem = problem
        self.names = list(problem["names"])
        self.samples = samples
        self.runs = runs
        self.options = options

    def __repr__(self) -> str:
        return f"<Sensitivity {self.method}: {len(self.names)} parameters, {len(self.runs)} runs>"

    def analyse(self, rows, output: str = "S_NH"):
        """The parameters ranked by their effect on ``output``, as a DataFrame (rank 1 the largest).

        Morris: ``mu_star`` (the mean absolute elementary effect, the
        ranking), its confidence interval ``mu_star_conf``, ``mu`` and
        ``sigma``. Sobol: the total-order index ``ST`` (the ranking), the
        first-order ``S1`` and their confidence intervals. Every run must
        have finished: a failed one leaves the estimates undefined.
        """
        import pandas as pd

        values = self._outputs(rows, output)
        # SALib 1.5 hands the names to pandas.unique, which pandas 3 takes
        # only as an array.
        problem = {**self.problem, "names": np.array(self.names, dtype=object)}
        if self.method == "morris":
            from SALib.analyze import morris as analyze

            found = analyze.analyze(problem, self.samples, values, num_levels=self.options["levels"],
                                    seed=self.options["seed"], print_to_console=False)
            columns, key = ["mu_star", "mu_star_conf", "mu", "sigma"], "mu_star"
        else:
            from SALib.analyze import sobol as analyze

            found = analyze.analyze(problem, values, calc_second_order=self.options["second_order"],
                                    seed=self.options["seed"], print_to_console=False)
            columns, key = ["ST", "ST_conf", "S1", "S1_conf"], "ST"
        frame = pd.DataFrame({c: np.asarray(found[c], dtype=float) for c in columns},
                             index=pd.Index(self.names, name="parameter"))
        frame = frame.sort_values(key, ascending=False, kind="stable")
        frame.insert(0, "rank", np.arange(1, len(frame) + 1))
        frame.attrs.update(method=self.method, output=output, runs=len(self.runs))
        return frame

    def _outputs(self, rows, output: str) -> np.ndarray:
        """The output of every run of the study, in the order of its samples (rows found by their runs' keys,
        so rows of other ensembles in the same frame are left out)."""
        if output not in rows.columns:
            raise ValueError(f"the rows have no column {output!r}")
        keys = _keys(self.runs)
        found = rows.drop_duplicates("run_id", keep="last").set_index("run_id")
        missing = [key for key in keys if key not in found.index]
        if missing:
            raise ValueError(f"the rows hold {len(keys) - len(missing)} of the study's {len(keys)} runs")
        ordered = found.loc[keys]
        values = ordered[output].to_numpy(dtype=float)
        bad = ~np.isfinite(values)
        if bad.any():
            raise ValueError(f"{int(bad.sum())} of {len(values)} runs have no value of {output} "
                             f"(statuses: {dict(ordered['status'][bad].value_counts())}); the analysis needs "
                             "every run")
        return values

    @staticmethod
    def report(ranking) -> str:
        """A ranked table of an :meth:`analyse` result, as text."""
        from . import evaluation as ev

        units = {key: unit for key, _, unit in ev._MEANS + ev._INDICES}
        output = ranking.attrs.get("output", "")
        unit = units.get(output, "")
        method = ranking.attrs.get("method", "")
        title = ("Morris screening" if method == "morris" else "Sobol indices") + f" of {output}"
        if unit:
            title += f" ({unit})"
        title += f", {ranking.attrs.get('runs', '?')} runs"
        columns = [c for c in ranking.columns if c != "rank"]
        width = max([len("parameter"), *(len(str(n)) for n in ranking.index)])
        header = f"{'rank':>4}  {'parameter':<{width}}" + "".join(f"{c:>14}" for c in columns)
        lines = [title, header, "-" * len(header)]
        for name, row in ranking.iterrows():
            lines.append(f"{int(row['rank']):>4}  {name:<{width}}" + "".join(f"{row[c]:>14.4g}" for c in columns))
        return "\n".join(lines)


def _study(method: str, bounds: Mapping[str, Sequence[float]], sample, options: dict, fixed, base, days, start,
           window) -> Sensitivity:
    """A study of ``bounds``: SALib's ``sample(problem)`` gives one row of settings per run."""
    _bounds(method, bounds)
    names = list(bounds)
    problem = {"num_vars": len(names), "names": names, "bounds": [[float(b) for b in bounds[n]] for n in names]}
    x = sample(problem)
    runs = _runs(({n: float(v) for n, v in zip(names, row)} for row in x), fixed, base, days, start, window)
    return Sensitivity(method, problem, x, runs, options)


def _bounds(method: str, bounds: Mapping[str, Sequence[float]]) -> None:
    names = list(bounds)
    _check_names(names)
    if len(names) < 2:
        raise ValueError(f"{method} needs at least two parameters to rank")
    for name in names:
        b = bounds[name]
        try:
            low, high = (float(v) for v in b)
        except (TypeError, ValueError):
            raise ValueError(f"{method}: {name} must be bounds [low, high], not {b!r}") from None
        if not (math.isfinite(low) and math.isfinite(high) and low < high):
            raise ValueError(f"{method}: {name} must have finite bounds with low < high, not {b!r}")


def morris(bounds: Mapping[str, Sequence[float]], trajectories: int = 10, *, levels: int = 4, seed: int = 1,
           fixed: Mapping[str, Any] | None = None, base: PlantConfig | None = None, days: float | None = None,
           start: str = "steady", window: tuple[float, float] | None = None) -> Sensitivity:
    """Morris screening: ``trajectories`` one-at-a-time paths through a grid of ``levels`` levels within
    ``bounds`` (by setting name, [low, high]); (parameters + 1) x trajectories runs."""
    from SALib.sample import morris as sample

    if isinstance(trajectories, bool) or int(trajectories) != trajectories or trajectories < 2:
        raise ValueError(f"trajectories must be a whole number of at least 2, not {trajectories!r}")
    return _study("morris", bounds,
                  lambda problem: sample.sample(problem, int(trajectories), num_levels=int(levels), seed=seed),
                  {"levels": int(levels), "seed": seed}, fixed, base, days, start, window)


def sobol(bounds: Mapping[str, Sequence[float]], samples: int = 64, *, second_order: bool = False, seed: int = 1,
          fixed: Mapping[str, Any] | None = None, base: PlantConfig | None = None, days: float | None = None,
          start: str = "steady", window: tuple[float, float] | None = None) -> Sensitivity:
    """Sobol indices by Saltelli's scheme: ``samples`` (a power of 2) base points within ``bounds``;
    samples x (parameters + 2) runs (x (2 parameters + 2) with ``second_order``)."""
    from SALib.sample import sobol as sample

    if isinstance(samples, bool) or int(samples) != samples or samples < 2 or int(samples) & (int(samples) - 1):
        raise ValueError(f"samples must be a power of 2, not {samples!r}")
    return _study("sobol", bounds,
                  lambda problem: sample.sample(problem, int(samples), calc_second_order=bool(second_order),
                                                seed=seed),
                  {"second_order": bool(second_order), "seed": seed}, fixed, base, days, start, window)


# -- ensemble files ----------------------------------------------------------------------------------------------


@dataclass
class Spec:
    """An ensemble as a TOML file describes it: its runs, the study they belong to (if any) and how to run them."""

    runs: list[Run]
    study: Sensitivity | None = None
    outputs: list[str] = field(default_factory=lambda: ["S_NH"])
    time_limit: float | None = None
    batch: int | None = None
    sampler: str = ""


_SAMPLERS = ("runs", "sweep", "monte_carlo", "morris", "sobol")


def read_spec(path: str | os.PathLike) -> Spec:
    """Read an ensemble file (``sludgekit ensemble``'s input).

    - ``[plant]``: the base configuration (the keys of a plant TOML), or
      ``plant = "plant.toml"``, a configuration file beside this one.
    - ``[runs]``: ``days``, ``start``, ``window``, ``time_limit`` (seconds
      a run may take), ``batch`` (runs per task) and ``fixed``, settings of
      every run.
    - One sampler: ``[sweep]``, lists of values by setting;
      ``[monte_carlo]`` with ``runs``, ``seed``, ``latin`` and
      ``[monte_carlo.parameters]``, distributions by setting;
      ``[morris]`` with ``trajectories``, ``levels``, ``seed``, ``output``
      and ``[morris.parameters]``, bounds [low, high] by setting;
      ``[sobol]`` with ``samples``, ``second_order``, ``seed``, ``output``
      and ``[sobol.parameters]``; or ``[[run]]`` tables, one run each
      (``name`` and settings).
    """
    path = Path(path)
    with open(path, "rb") as f:
        try:
            spec = tomllib.load(f)
        except tomllib.TOMLDecodeError as e:
            raise ValueError(f"{path} is not valid TOML: {e}") from None
    unknown = sorted(set(spec) - {"plant", "runs", "run", "sweep", "monte_carlo", "morris", "sobol"})
    if unknown:
        raise ValueError(f"{path}: unknown table {unknown[0]!r}; an ensemble file has [plant], [runs] and one of "
                         "[sweep], [monte_carlo], [morris], [sobol] or [[run]]")
    plant = spec.get("plant", {})
    if isinstance(plant, str):
        base_path = path.parent / plant
        if not base_path.is_file():
            raise ValueError(f"{path}: plant = {plant!r}: no such file")
        base = PlantConfig.from_toml(base_path)
    else:
        base = PlantConfig.from_dict(plant, source=f"[plant] of {path}")
    common = dict(spec.get("runs", {}))
    options = {k: common.pop(k) for k in ("time_limit", "batch") if k in common}
    allowed = {"days", "start", "window", "fixed"}
    if set(common) - allowed:
        raise ValueError(f"{path}: [runs] takes {', '.join(sorted(allowed | {'time_limit', 'batch'}))}, "
                         f"not {sorted(set(common) - allowed)[0]!r}")
    kwargs = dict(base=base, days=common.get("days"), start=common.get("start", "steady"),
                  window=tuple(common["window"]) if "window" in common else None, fixed=common.get("fixed"))
    chosen = [s for s in ("run", "sweep", "monte_carlo", "morris", "sobol") if s in spec]
    if len(chosen) != 1:
        raise ValueError(f"{path}: give exactly one of [sweep], [monte_carlo], [morris], [sobol] or [[run]], "
                         f"not {len(chosen)}")
    sampler, table = chosen[0], spec[chosen[0]]
    study, outputs = None, ["S_NH"]
    try:
        if sampler == "run":
            runs = []
            fixed = dict(kwargs.pop("fixed") or {})
            for entry in table:
                entry = dict(entry)
                name = str(entry.pop("name", ""))
                runs.append(Run({**fixed, **entry}, kwargs["base"], kwargs["days"], kwargs["start"],
                                kwargs["window"], name))
        elif sampler == "sweep":
            runs = sweep(table, **kwargs)
        else:
            table = dict(table)
            given = table.pop("parameters", None)
            if not given:
                raise ValueError(f"[{sampler}.parameters] names no parameters")
            if sampler in ("morris", "sobol"):
                output = table.pop("output", "S_NH")
                outputs = [output] if isinstance(output, str) else list(output)
            make = {"monte_carlo": monte_carlo, "morris": morris, "sobol": sobol}[sampler]
            result = make(given, **table, **kwargs)
            runs, study = (result.runs, result) if isinstance(result, Sensitivity) else (result, None)
    except TypeError as e:
        raise ValueError(f"{path}: [{sampler}]: {e}") from None
    return Spec(runs, study, outputs, options.get("time_limit"), options.get("batch"), sampler)
