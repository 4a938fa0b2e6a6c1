"""Runs of an ensemble: what a run is, its key, and the row it makes."""

from __future__ import annotations

import dataclasses
import datetime
import functools
import hashlib
import json
import math
import time
from collections import OrderedDict
from dataclasses import dataclass, field
from typing import Any, Iterable, Mapping

import numpy as np

from .. import parameters
from ..config import PlantConfig
from ..result import REPORTED


#: What became of a run: it finished; it raised (the solver gave up, a setting was refused); it was
#: stopped at its time limit; its worker was lost more often than Dask retries a task.
STATUSES = ("ok", "failed", "timeout", "lost")
#: Days of a run under a built-in dynamic influent unless it says otherwise.
DYNAMIC_DAYS = 14.0
#: The setting that seeds the fluctuations of the dry, rain and storm influents (and the seasonal one's events).
SEED = "seed"
_SEEDED = ("dry", "rain", "storm", "seasonal")
_STARTS = ("steady", "initial")
_CONFIG_FIELDS = tuple(f.name for f in dataclasses.fields(PlantConfig) if f.name not in ("kinetic", "settling"))
_NOT_SETTINGS = ("kinetic", "settling")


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
      seed of the dry, rain, storm and seasonal influents (default: the
      configuration's ``influent_seed``, 1).
    - ``base``: the configuration it starts from (default: the reference plant).
    - ``days``: the length of the run (default: the configuration's
      ``days`` under a constant influent, 14 under a built-in dynamic one,
      609 under the seasonal one, a table's span).
    - ``start``: ``"steady"``, from the polished steady state under the
      influent's average (a constant influent: the run *is* that steady
      state, evaluated at its end), or ``"initial"``, from the plant's rough
      initial state.
    - ``window``: the days (start, end) of the run to evaluate over
      (default: the last 7 days, under the seasonal influent its last 364;
      a steady state is evaluated at its end).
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
        return self.settings.get(SEED, self.settings.get("influent_seed", self.base.influent_seed))

    def influent(self, config: PlantConfig | None = None):
        """The run's influent: the one its configuration names, seeded by its ``seed``."""
        from ..model import influent_from_config

        config = self.config() if config is None else config
        return influent_from_config(config, seed=self.seed)

    def _days(self, config: PlantConfig, influent) -> float:
        if self.days is not None:
            return self.days
        if influent.name == "constant":
            return config.days
        times = getattr(influent, "table_times", None)
        if times is not None:
            return float(times[-1])
        own = getattr(influent, "days", None)
        return DYNAMIC_DAYS if own is None else own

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
        from .._solve import TimeLimitError, _deadline
        from ..model import Plant

        deadline = _deadline(time_limit)

        def limit(before: str):
            # What is left of the run's time for its next part. A part is not begun once the time is up,
            # so no solver is set up only to be stopped before its first step.
            if deadline is None:
                return None
            left = deadline - time.perf_counter()
            if not left > 0.0:
                raise TimeLimitError(f"stopped {before}: the run reached its time limit")
            return left

        if plant is None:
            config = self.config()
            plant = Plant(config, self.influent(config))
        config, influent = plant.config, plant.influent
        days = self._days(config, influent)
        if influent.name == "constant":
            if self.start == "steady":
                return plant.steady_state(days, progress=False, time_limit=limit("at day 0")), None
            return plant.simulate(days, progress=False, time_limit=limit("at day 0")), None
        before = None
        if self.start == "steady":
            before = plant.steady_state(progress=False, time_limit=limit("before its steady state"))
        return (plant.simulate(days, start=before, progress=False, time_limit=limit("after its steady state")),
                before)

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
    from .. import evaluation as ev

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
                            ("wall_time", "float64"), ("evaluations", "int64"), ("finished", "timestamp"),
                            ("provenance", "string")])


class _Plants:
    """The plants a worker has built, by configuration and influent: a run of a plant built before reuses it."""

    def __init__(self, size: int = 16) -> None:
        self.size = size
        self.plants: OrderedDict = OrderedDict()

    def get(self, run: Run):
        from ..model import Plant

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


def _blank_row(run: Run, index: int, key: str, study: str | None = None) -> dict[str, Any]:
    """A run's row before it is made: its number and key, the study it is made for, its inputs, and no
    outcome."""
    row: dict[str, Any] = {"run": index, "run_id": key, "study": study, **run.inputs()}
    row.update(dict.fromkeys(_evaluation_names() + _WINDOW + _EFFLUENT))
    row.update(days=run.days, status=None, error=None, wall_time=None, evaluations=None, finished=None,
               provenance=None)
    return row


def _execute(run: Run, index: int, key: str, time_limit: float | None, plants: _Plants | None,
             study: str | None = None) -> dict:
    """A run made here, as its row; a failure is recorded, not raised."""
    from ..evaluation import evaluate

    row = _blank_row(run, index, key, study)
    began = time.perf_counter()
    try:
        plant = plants.get(run) if plants is not None else None
        result, before = run.simulate(time_limit, plant)
        window = run.window if run.window is not None and result.max_derivative is None else (None, None)
        figures = evaluate(result, *window).to_dict()
        # A plant without a digester has no methane or heating figures: those cells stay empty.
        row.update((name, figures.get(name)) for name in _evaluation_names())
        row["window_start"], row["window_end"] = figures["start"], figures["end"]
        final = result.effluent.iloc[-1]
        row.update(zip(_EFFLUENT, (float(final[c]) for c in REPORTED)))
        row["days"] = float(result.time[-1] - result.time[0])
        row["status"], row["error"] = "ok", None
        row["evaluations"] = result.evaluations + (before.evaluations if before is not None else 0)
        # What made the run, as JSON (see sludgekit.plant.provenance), and the window evaluated.
        row["provenance"] = json.dumps({**result.provenance, "evaluated": {"start": figures["start"],
                                                                           "end": figures["end"]}})
    except Exception as e:                      # a run's failure is its row's, not the ensemble's
        limit = _time_limit_in(e)
        if limit is not None:
            row["status"], row["error"] = "timeout", str(limit)
        else:
            row["status"], row["error"] = "failed", f"{type(e).__name__}: {e}"
        row["evaluations"] = None
    row["wall_time"] = time.perf_counter() - began
    row["finished"] = datetime.datetime.now(datetime.timezone.utc)
    return row


def _time_limit_in(error: BaseException):
    """The TimeLimitError that stopped a run: ``error`` itself, or the one it was raised from or while
    handling (a limit reached in a callback that a library wraps in its own error); else None."""
    from .._solve import TimeLimitError

    seen = set()
    while error is not None and id(error) not in seen:
        if isinstance(error, TimeLimitError):
            return error
        seen.add(id(error))
        error = error.__cause__ or error.__context__
    return None


def _run_batch(batch: list[tuple[int, str, Run]], time_limit: float | None, study: str | None = None) -> list[dict]:
    """A batch of runs on a worker, with the worker's plants."""
    return [_execute(run, index, key, time_limit, _PLANTS, study) for index, key, run in batch]


def _lost_rows(batch: list[tuple[int, str, Run]], error: BaseException, study: str | None = None) -> list[dict]:
    rows = [_blank_row(run, index, key, study) for index, key, run in batch]
    for row in rows:
        row.update(status="lost", error=f"{type(error).__name__}: {error}",
                   finished=datetime.datetime.now(datetime.timezone.utc))
    return rows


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
