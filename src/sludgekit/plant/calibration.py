"""Fitting the plant's parameters to measured data: bounded weighted least squares.

    >>> from sludgekit import plant
    >>> fit = plant.calibrate(plant.PlantConfig(), "measured.csv",  # doctest: +SKIP
    ...                       parameters={"mu_A": (0.3, 1.0), "b_H": (0.1, 0.6)},
    ...                       measured={"effluent.S_NH": 0.2, "reactor2.S_NO": 0.3},
    ...                       influent=plant.influent.dry())
    >>> print(fit.table()); fit.plot("fit.png"); fit.config.to_toml("fitted.toml")  # doctest: +SKIP

(A fit takes some runs per parameter and iteration, seconds to minutes, so
these lines are not run as doctests; the documentation's calibration
walk-through runs a small one.)

The residuals r = (model - data)/sd of every measurement go to SciPy's
``least_squares`` (trust region reflective, with the bounds), in
parameters scaled by their starting values so that one relative
difference step suits all. The model is sampled at the data's own times:
the solver is asked for exactly those times (it interpolates within its
steps, to its tolerance), so no interpolation of stored samples enters.

The Jacobian is made of forward differences of whole runs, one run per
parameter, and those runs are independent: they go to worker processes.
The compiled engine holds the GIL through a run, so threads would run
them one after another (two threads take twice the time of one); spawned
processes run them side by side. A process costs its start (the imports,
about a second or two) once per calibration, so by default they are used
only where a Jacobian of runs in turn would take longer than that.

At the optimum the Jacobian J of the residuals gives the statistics of a
local linearisation with independent Gaussian errors:

- with ``errors="sd"`` the measured values are true standard deviations,
  and the covariance of the estimates is (J^T J)^-1; the intervals use the
  normal quantile. ``chi_square`` (twice the cost) should then be near its
  degrees of freedom (measurements less parameters);
- with ``errors="weight"`` they are relative weights (1/sd up to a common
  factor), and the covariance is s^2 (J^T J)^-1 with s^2 = sum(r^2)/(n - p),
  the residual variance; the intervals use Student's t on n - p degrees
  of freedom.

Identifiability: the collinearity index of Brun, Reichert and Kuensch
(2001), gamma = 1/sqrt(smallest eigenvalue of S^T S), S the sensitivities
of the weighted residuals with each column scaled to unit length, for the
whole set and each pair. gamma is 1 for orthogonal sensitivities and grows
without bound as a change of one parameter can be made up by the others;
a set whose index exceeds :data:`COLLINEARITY_THRESHOLD` is flagged (a
:class:`CalibrationWarning` and the result's ``collinear`` field), since
its values are not determined by the data, whatever the optimizer stopped
at.
"""

from __future__ import annotations

import concurrent.futures
import math
import multiprocessing
import os
import pickle
import re
import time
import warnings
from dataclasses import dataclass
from typing import Any, Mapping

import numpy as np

from . import parameters as named
from .config import PlantConfig
from .streams import COMPONENTS, UNITS

__all__ = ["Calibration", "CalibrationWarning", "calibrate", "calibrate_steady_state", "COLLINEARITY_THRESHOLD",
           "OPERATING"]

#: The collinearity index above which a parameter set counts as not identifiable. Brun, Reichert and Kuensch
#: (2001) and Brun et al. (2002, on ASM2d) take 10 to 15 as critical: above, a 10 % change of one parameter's
#: effect is made up to within 1/gamma by the others; 15 is the upper end.
COLLINEARITY_THRESHOLD = 15.0

#: The operating settings of the reference layout that can be fitted by name (besides ``kla1`` ... ``klaN``,
#: each reactor's KLa).
OPERATING = ("q_internal", "q_return", "q_waste", "dose_flow", "carbon_concentration", "oxygen_saturation",
             "oxygen_setpoint", "nitrate_setpoint", "return_lag", "settler_area", "settler_depth")

#: Seconds of runs in turn past which the Jacobian's runs go to worker processes (by default): about what
#: starting the processes costs.
PARALLEL_WORTH = 2.0

_KLA = re.compile(r"kla(\d+)$")


class CalibrationWarning(UserWarning):
    """A calibration whose parameters the data do not determine (collinear sensitivities)."""


@dataclass(frozen=True)
class _Parameter:
    name: str
    kind: str           # "kinetic", "settling", "kla" or "setting"
    index: int          # the reactor of a KLa (0-based), else -1
    low: float
    high: float
    initial: float


def _parameter(config: PlantConfig, name, bounds) -> _Parameter:
    if not isinstance(name, str):
        raise ValueError(f"a parameter is named by a string, not {name!r}")
    kla = _KLA.match(name)
    if name in named.kinetic_names():
        kind, index, initial = "kinetic", -1, config.kinetic.get(name, named.KINETIC[named.kinetic_names().index(name)]
                                                                  .default)
    elif name in named.settling_names():
        kind, index, initial = "settling", -1, config.settling.get(
            name, named.SETTLING[named.settling_names().index(name)].default)
    elif kla and 1 <= int(kla.group(1)) <= config.reactors:
        kind, index = "kla", int(kla.group(1)) - 1
        initial = config.kla[index]
    elif name in OPERATING:
        kind, index, initial = "setting", -1, getattr(config, name)
    else:
        raise ValueError(f"unknown parameter {name!r}: a kinetic parameter ({', '.join(named.kinetic_names())}), "
                         f"a settling parameter ({', '.join(named.settling_names())}), a reactor's KLa (kla1 to "
                         f"kla{config.reactors}) or an operating setting ({', '.join(OPERATING)})")
    try:
        low, high = (float(b) for b in bounds)
    except (TypeError, ValueError):
        raise ValueError(f"the bounds of {name!r} must be two numbers (low, high), not {bounds!r}") from None
    if not (math.isfinite(low) and math.isfinite(high)):
        raise ValueError(f"the bounds of {name!r} must be finite, not ({low:g}, {high:g})")
    if not low < high:
        raise ValueError(f"the bounds of {name!r} are the wrong way round or empty: ({low:g}, {high:g}); give "
                         "(low, high) with low < high")
    initial = float(initial)
    if not low <= initial <= high:
        raise ValueError(f"the starting value of {name!r}, {initial:g} (the configuration's), lies outside its "
                         f"bounds ({low:g}, {high:g})")
    p = _Parameter(name, kind, index, low, high, initial)
    for bound in (low, high):
        try:
            _configured(config, [p], [bound])
        except ValueError as e:
            raise ValueError(f"the bound {bound:g} of {name!r} cannot be used: {e}") from None
    return p


def _configured(config: PlantConfig, params, values) -> PlantConfig:
    """The configuration with the parameters at the given values."""
    kinetic, settling, kla, changes = dict(config.kinetic), dict(config.settling), list(config.kla), {}
    for p, value in zip(params, values):
        value = float(value)
        if p.kind == "kinetic":
            kinetic[p.name] = value
        elif p.kind == "settling":
            settling[p.name] = value
        elif p.kind == "kla":
            kla[p.index] = value
        else:
            changes[p.name] = value
    return config.replace(kinetic=kinetic, settling=settling, kla=tuple(kla), **changes)


def _series_name(name, streams) -> tuple[str, int]:
    if not isinstance(name, str):
        raise ValueError(f"a measured series is named by a string, not {name!r}")
    stream, _, component = name.rpartition(".")
    if component not in COMPONENTS or stream not in streams:
        raise ValueError(f"unknown measured series {name!r}: name it stream.component, a stream of the plant "
                         f"({', '.join(streams)}) and one of its components ({', '.join(COMPONENTS)})")
    return stream, COMPONENTS.index(component)


def _error(name, value) -> float:
    try:
        number = float(value)
    except (TypeError, ValueError):
        raise ValueError(f"the standard deviation (or weight) of {name!r} must be a number, not {value!r}") from None
    if not (math.isfinite(number) and number > 0.0):
        raise ValueError(f"the standard deviation (or weight) of {name!r} must be positive and finite, "
                         f"not {value!r}")
    return number


def _read_data(data):
    import pandas as pd

    if isinstance(data, (str, os.PathLike)):
        frame = pd.read_csv(data)
    elif isinstance(data, pd.DataFrame):
        frame = data.copy()
    else:
        raise ValueError(f"data must be a DataFrame or the path of a CSV file, not {type(data).__name__}")
    if "time" not in frame.columns:
        if frame.index.name == "time":
            frame = frame.reset_index()
        else:
            raise ValueError(f"the data have no 'time' column (days); their columns: "
                             f"{', '.join(map(str, frame.columns)) or 'none'}")
    times = pd.to_numeric(frame["time"], errors="coerce").to_numpy(dtype=float)
    if not np.isfinite(times).all() or (times < 0.0).any():
        raise ValueError("the data's times must be finite numbers of days from the start, at least 0")
    order = np.argsort(times, kind="stable")
    frame = frame.iloc[order].reset_index(drop=True)
    times = times[order]
    if (np.diff(times) == 0.0).any():
        raise ValueError(f"the data hold the time {times[np.flatnonzero(np.diff(times) == 0.0)[0]]:g} twice: "
                         "give one row per time")
    if times[-1] <= 0.0:
        raise ValueError("the data need times after the start (time 0)")
    return frame, times


def _averages(averages) -> dict[str, float]:
    import pandas as pd

    if isinstance(averages, pd.DataFrame):
        if len(averages) != 1:
            raise ValueError(f"steady-state averages are one value per series: a table of one row, not {len(averages)}")
        averages = averages.iloc[0].to_dict()
    elif isinstance(averages, pd.Series):
        averages = averages.to_dict()
    if not isinstance(averages, Mapping):
        raise ValueError(f"averages must map each measured series to its average, not {type(averages).__name__}")
    return dict(averages)


class _Model:
    """One run of a candidate parameter set, as the calibration needs it: the model's values at the
    measurements, stacked series by series. Picklable (with cloudpickle, where the influent is a closure),
    so that worker processes make the same runs."""

    def __init__(self, config, params, influent, start, base, times, series, steady, warmup) -> None:
        self.config, self.params, self.influent = config, params, influent
        self.start, self.base, self.times, self.series = start, base, times, series
        self.steady, self.warmup = steady, warmup

    def plant(self, values):
        from .model import Plant

        return Plant(_configured(self.config, self.params, values), self.influent)

    def initial(self, plant):
        """The state the run starts from: given, or the candidate's own steady state (from the base steady
        state, so that it takes few steps), or a warm-up from the plant's initial state."""
        if self.warmup is not None:
            return plant.steady_state(self.warmup, polish=False, progress=False, samples=2).states[-1]
        if self.base is not None:
            return plant.steady_state(start=self.base, progress=False, samples=2).states[-1]
        return self.start

    def __call__(self, values) -> np.ndarray:
        from .stepping import Simulation

        plant = self.plant(values)
        y0 = self.initial(plant)
        if self.steady:
            streams = plant.streams(0.0, y0, plant.influent)
            return np.array([streams[stream][c] for stream, c, _ in self.series])
        times = self.times
        grid = times if times[0] == 0.0 else np.concatenate([[0.0], times])
        run = Simulation(plant, y0, plant.influent, sample_times=grid)
        run.advance(float(times[-1]))
        result = run.result()
        at = np.searchsorted(result.time, times)
        if not np.allclose(result.time[at], times, rtol=0.0, atol=1e-9 * max(1.0, times[-1])):
            raise RuntimeError("the run did not keep its states at the data's times")
        needed = sorted(set(np.concatenate([rows for _, _, rows in self.series]).tolist()))
        values_at = {}
        for k in needed:
            streams = plant.streams(float(times[k]), result.states[at[k]], plant.influent)
            values_at[k] = {stream: streams[stream] for stream in {s for s, _, _ in self.series}}
        return np.concatenate([[values_at[k][stream][c] for k in rows] for stream, c, rows in self.series])


_WORKER_MODEL: list = []


def _start_worker(payload: bytes) -> None:
    _WORKER_MODEL[:] = [pickle.loads(payload)]


def _run_in_worker(values) -> np.ndarray:
    return _WORKER_MODEL[0](values)


def _payload(model: _Model) -> bytes | None:
    """The model pickled for the workers (cloudpickle where installed: built-in influents are closures), or
    None where it does not pickle."""
    try:
        import cloudpickle
        dumps = cloudpickle.dumps
    except ImportError:
        dumps = pickle.dumps
    try:
        return dumps(model)
    except Exception:       # an influent that no pickler takes: the runs stay in this process
        return None


class _Runs:
    """The model's runs: in this process, or in a pool of spawned worker processes."""

    def __init__(self, model: _Model) -> None:
        self.model = model
        self.count = 0
        self.pool = None

    def start_pool(self, workers: int) -> bool:
        payload = _payload(self.model)
        if payload is None:
            return False
        context = multiprocessing.get_context("spawn")      # forking a process that runs threads may deadlock
        self.pool = concurrent.futures.ProcessPoolExecutor(workers, mp_context=context, initializer=_start_worker,
                                                           initargs=(payload,))
        return True

    def one(self, values) -> np.ndarray:
        self.count += 1
        return self._checked(values, self.model(values))

    def many(self, candidates) -> list[np.ndarray]:
        self.count += len(candidates)
        if self.pool is None or len(candidates) < 2:
            return [self._checked(v, self.model(v)) for v in candidates]
        return [self._checked(v, out) for v, out in zip(candidates, self.pool.map(_run_in_worker, candidates))]

    def _checked(self, values, out) -> np.ndarray:
        if not np.isfinite(out).all():
            shown = ", ".join(f"{p.name}={v:g}" for p, v in zip(self.model.params, values))
            raise ValueError(f"the run with {shown} gave values that are not finite")
        return out

    def close(self) -> None:
        if self.pool is not None:
            self.pool.shutdown(wait=True, cancel_futures=True)
            self.pool = None


@dataclass
class Calibration:
    """What :func:`calibrate` (or :func:`calibrate_steady_state`) found.

    Per parameter, by name: ``values`` (fitted), ``initial``, ``bounds``,
    ``standard_errors``, ``intervals`` (``level`` confidence, from the local
    linearisation) and ``importance`` (the root-mean-square change of the
    weighted residuals per relative change of the parameter, the
    sensitivity measure of Brun et al.). ``covariance`` and ``correlation``
    (DataFrames); ``collinearity`` (the index of the whole set) and
    ``pair_collinearity`` (of each pair, a DataFrame); ``collinear``: the
    sets above ``threshold`` (pairs, or the whole set where no pair is);
    ``identifiable``: none is. ``data``, ``model`` and ``residuals`` (model
    - data, in the data's units) are DataFrames indexed by time (one row
    ``"steady state"`` for a steady-state calibration), ``weighted`` the
    residuals divided by their sds (or times their weights); ``cost`` is
    half their sum of squares, ``chi_square`` twice the cost and
    ``degrees_of_freedom`` the measurements less the parameters;
    ``residual_variance`` that sum over the degrees of freedom. ``runs``:
    the model runs made; ``wall_time`` in seconds; ``workers``: the
    processes that made the Jacobian's runs (1: this one). ``config``: the
    fitted :class:`PlantConfig`.
    """

    names: tuple[str, ...]
    values: dict[str, float]
    initial: dict[str, float]
    bounds: dict[str, tuple[float, float]]
    standard_errors: dict[str, float]
    intervals: dict[str, tuple[float, float]]
    importance: dict[str, float]
    at_bound: tuple[str, ...]
    covariance: Any
    correlation: Any
    collinearity: float
    pair_collinearity: Any
    collinear: tuple[tuple[str, ...], ...]
    identifiable: bool
    threshold: float
    errors: str
    level: float
    data: Any
    model: Any
    residuals: Any
    weighted: Any
    sds: dict[str, float]
    cost: float
    chi_square: float
    degrees_of_freedom: int
    residual_variance: float
    runs: int
    wall_time: float
    workers: int
    success: bool
    message: str
    steady: bool
    config: PlantConfig

    def to_toml(self, path: str | os.PathLike | None = None) -> str:
        """The fitted configuration as TOML (see :meth:`PlantConfig.to_toml`)."""
        return self.config.to_toml(path)

    def table(self) -> str:
        """The fit as text: each parameter's value, standard error, interval and bounds, the
        identifiability diagnosis and the correlations."""
        n_series = len(self.sds)
        what = "steady-state averages" if self.steady else "measurements"
        meaning = "standard deviations" if self.errors == "sd" else "weights"
        n = self.degrees_of_freedom + len(self.names)
        lines = [f"Calibration of {len(self.names)} parameters to {n} {what} in {n_series} series "
                 f"(errors given as {meaning})",
                 f"cost {self.cost:.6g}, chi-square {self.chi_square:.6g} on {self.degrees_of_freedom} degrees of "
                 f"freedom, residual variance {self.residual_variance:.4g}",
                 f"{self.runs} runs in {self.wall_time:.1f} s on {self.workers} process"
                 f"{'es' if self.workers > 1 else ''}; optimizer: {self.message}", ""]
        pct = f"{100 * self.level:g}% interval"
        lines.append(f"{'parameter':<12}{'value':>12}{'std error':>12}  {pct:<27}{'bounds':<24}{'initial':>10}"
                     f"{'importance':>12}")
        unsure = {name for group in self.collinear for name in group}
        for name in self.names:
            lo, hi = self.intervals[name]
            b_lo, b_hi = self.bounds[name]
            note = []
            if name in self.at_bound:
                note.append("at a bound")
            if name in unsure:
                note.append("not identifiable")
            lines.append(f"{name:<12}{self.values[name]:>12.6g}{self.standard_errors[name]:>12.4g}  "
                         f"{f'[{lo:.5g}, {hi:.5g}]':<27}{f'({b_lo:g}, {b_hi:g})':<24}{self.initial[name]:>10.6g}"
                         f"{self.importance[name]:>12.4g}" + (f"  {', '.join(note)}" if note else ""))
        lines += ["", f"Identifiability: collinearity index (Brun, Reichert and Kuensch 2001; above "
                      f"{self.threshold:g}: not identifiable)",
                  f"  all {len(self.names)}: {self.collinearity:.4g}"]
        for i, a in enumerate(self.names):
            for b in self.names[i + 1:]:
                g = float(self.pair_collinearity.loc[a, b])
                lines.append(f"  {a}, {b}: {g:.4g}" + ("  collinear" if g > self.threshold else ""))
        if self.collinear:
            lines.append("  NOT IDENTIFIABLE from these data: " + "; ".join(", ".join(g) for g in self.collinear)
                         + " (their values are not determined: fix some, or measure what tells them apart)")
        else:
            lines.append("  identifiable")
        if len(self.names) > 1:
            lines += ["", "Correlation of the estimates"]
            lines.append(" " * 12 + "".join(f"{name:>10}" for name in self.names))
            for a in self.names:
                lines.append(f"{a:<12}" + "".join(f"{self.correlation.loc[a, b]:>10.3f}" for b in self.names))
        return "\n".join(lines)

    def __str__(self) -> str:
        return self.table()

    def __repr__(self) -> str:
        what = "to steady-state averages" if self.steady else f"to {len(self.sds)} measured series"
        verdict = "identifiable" if self.identifiable else "not identifiable"
        return (f"<Calibration of {', '.join(self.names)} {what}: cost {self.cost:.4g}, {verdict}, "
                f"{self.runs} runs>")

    def plot(self, path: str | os.PathLike | None = None):
        """The fit of each measured series (data and model over time) beside its weighted residuals; saved to
        ``path`` where given. Returns the figure."""
        from .figures import _finish, _pyplot

        plt = _pyplot(path)
        names = list(self.sds)
        if self.steady:
            fig, (ax, res) = plt.subplots(1, 2, figsize=(10.0, 0.5 * len(names) + 3.0))
            k = np.arange(len(names))
            ax.barh(k + 0.2, self.data.iloc[0].to_numpy(dtype=float), 0.4, label="measured",
                    xerr=[self.sds[n] for n in names] if self.errors == "sd" else None)
            ax.barh(k - 0.2, self.model.iloc[0].to_numpy(dtype=float), 0.4, label="fitted model")
            ax.set_yticks(k, names)
            ax.legend()
            ax.set_title("steady-state averages")
            res.barh(k, self.weighted.iloc[0].to_numpy(dtype=float))
            res.set_yticks(k, names)
            res.axvline(0.0, color="k", lw=0.8)
            res.set_title("residual / sd" if self.errors == "sd" else "weighted residual")
        else:
            fig, axes = plt.subplots(len(names), 2, figsize=(12.0, 2.6 * len(names) + 0.6), squeeze=False,
                                     sharex=True, gridspec_kw={"width_ratios": [2.2, 1.0]})
            for (ax, res), name in zip(axes, names):
                data, model = self.data[name], self.model[name]
                seen = data.notna()
                unit = UNITS.get(name.rpartition(".")[2], "")
                if self.errors == "sd":
                    ax.errorbar(data.index[seen], data[seen], yerr=self.sds[name], fmt=".", ms=4, lw=0.6,
                                color="0.35", label="measured")
                else:
                    ax.plot(data.index[seen], data[seen], ".", ms=4, color="0.35", label="measured")
                ax.plot(model.index[seen], model[seen], "-", color="C0", lw=1.4, label="fitted model")
                ax.set_ylabel(f"{name} ({unit})" if unit else name)
                ax.grid(alpha=0.3)
                weighted = self.weighted[name]
                res.plot(weighted.index[seen], weighted[seen], ".", ms=4, color="C3")
                res.axhline(0.0, color="k", lw=0.8)
                res.set_ylabel("residual / sd" if self.errors == "sd" else "weighted residual")
                res.grid(alpha=0.3)
            axes[0, 0].legend(loc="upper right")
            axes[0, 0].set_title("measured and fitted")
            axes[0, 1].set_title("residuals")
            axes[-1, 0].set_xlabel("time (d)")
            axes[-1, 1].set_xlabel("time (d)")
        fitted = ", ".join(f"{n} = {self.values[n]:.4g}" for n in self.names)
        fig.suptitle(f"calibration: {fitted}" + ("" if self.identifiable else "  (NOT IDENTIFIABLE)"), fontsize=10)
        fig.tight_layout()
        _finish(fig, plt, path)
        return fig


def calibrate(config: PlantConfig | None, data, parameters: Mapping[str, tuple[float, float]],
              measured: Mapping[str, float], *, influent=None, start="steady_state", errors: str = "sd",
              level: float = 0.95, workers: int | None = None, diff_step: float = 1e-3, max_runs: int | None = None,
              tolerance: float = 1e-6, threshold: float = COLLINEARITY_THRESHOLD, verbose: int = 0) -> Calibration:
    """Fit ``parameters`` of the plant to measured time series by bounded weighted least squares.

    ``config``: the plant (default the reference plant), whose values are
    where the fit starts. ``data``: a DataFrame or the path of a CSV table
    with a ``time`` column (days since the start of the run) and one column
    per measured series, named ``stream.component`` (``effluent.S_NH``,
    ``reactor2.S_NO``); the times may be irregular, and NaN marks a value
    not measured. ``parameters``: the names to fit (kinetic and settling
    parameters, ``kla1`` ... ``klaN``, or one of :data:`OPERATING`) with
    their bounds (low, high), which hold the configuration's value.
    ``measured``: the series to fit, each with its standard deviation (or
    weight, with ``errors="weight"``). ``influent``: any influent callable
    (default: the configuration's). ``start``: the state the runs start
    from, a state vector or a :class:`Result` (its last state);
    ``"steady_state"`` (the default), each candidate's own steady state under
    the influent's average; or a number of days: a warm-up of that many
    days from the plant's initial state under the influent's average.

    ``workers``: processes for the Jacobian's runs (1: all in this process;
    default: one per parameter, at most one per core, where a Jacobian of
    runs in turn would take over :data:`PARALLEL_WORTH` seconds).
    ``diff_step``: the relative step of the forward differences.
    ``max_runs``: the optimizer's limit on residual evaluations.
    ``tolerance``: its ``ftol`` and ``xtol``. ``threshold``: the
    collinearity index above which a set is flagged. Returns a
    :class:`Calibration`; warns with a :class:`CalibrationWarning` where
    the parameters are not identifiable.
    """
    config = PlantConfig() if config is None else config
    frame, times = _read_data(data)
    params, sds, streams, plant = _checked(config, parameters, measured, errors, influent)
    series, observed = [], []
    for name, (stream, component) in streams.items():
        if name not in frame.columns:
            raise ValueError(f"the measured series {name!r} has no column in the data; their columns: "
                             f"{', '.join(map(str, frame.columns))}")
        values = _numeric(frame[name], name)
        rows = np.flatnonzero(np.isfinite(values))
        if len(rows) == 0:
            raise ValueError(f"the measured series {name!r} has no data (every value is missing)")
        series.append((stream, component, rows))
        observed.append(values[rows])
    warmup, fixed, base = _start(plant, start, influent, steady=False)
    model = _Model(config, params, plant.influent, fixed, base, times, series, False, warmup)
    index = _time_index(times)
    return _fit(model, params, sds, series, observed, frame, index, errors, level, workers, diff_step, max_runs,
                tolerance, threshold, verbose, steady=False)


def calibrate_steady_state(config: PlantConfig | None, averages, parameters: Mapping[str, tuple[float, float]],
                           measured: Mapping[str, float], *, influent=None, start=None, errors: str = "sd",
                           level: float = 0.95, workers: int | None = None, diff_step: float = 1e-3,
                           max_runs: int | None = None, tolerance: float = 1e-6,
                           threshold: float = COLLINEARITY_THRESHOLD, verbose: int = 0) -> Calibration:
    """Fit ``parameters`` to averaged data: the steady state under a constant influent against one measured
    value per series.

    ``averages``: each measured series' average by name (a mapping, a
    Series or a one-row DataFrame). ``influent``: held at its average
    (default: the configuration's). ``start``: where the first steady state
    is sought from (default: the plant's initial state); each candidate's
    steady state is then sought from that one. The rest as for
    :func:`calibrate`.
    """
    import pandas as pd

    config = PlantConfig() if config is None else config
    averages = _averages(averages)
    params, sds, streams, plant = _checked(config, parameters, measured, errors, influent)
    series, observed = [], []
    for name, (stream, component) in streams.items():
        if name not in averages:
            raise ValueError(f"the measured series {name!r} has no average among the data "
                             f"({', '.join(map(str, averages)) or 'none'})")
        value = _numeric(pd.Series([averages[name]]), name)[0]
        if not np.isfinite(value):
            raise ValueError(f"the measured series {name!r} has no data (its average is missing)")
        series.append((stream, component, np.array([0])))
        observed.append(np.array([value]))
    _, fixed, base = _start(plant, "steady_state" if start is None else start, influent, steady=True)
    model = _Model(config, params, plant.influent, fixed, base, np.array([0.0]), series, True, None)
    frame = pd.DataFrame({name: [averages[name]] for name in streams})
    index = pd.Index(["steady state"], name="time")
    return _fit(model, params, sds, series, observed, frame, index, errors, level, workers, diff_step, max_runs,
                tolerance, threshold, verbose, steady=True)


def _numeric(column, name) -> np.ndarray:
    import pandas as pd

    values = pd.to_numeric(column, errors="coerce").to_numpy(dtype=float)
    bad = column.notna().to_numpy() & ~np.isfinite(values)
    if bad.any():
        raise ValueError(f"the measured series {name!r} holds a value that is not a number: "
                         f"{column[bad].iloc[0]!r}")
    return values


def _time_index(times):
    import pandas as pd

    return pd.Index(times, name="time")


def _checked(config, parameters, measured, errors, influent):
    from .model import Plant

    if errors not in ("sd", "weight"):
        raise ValueError(f"errors must be 'sd' (standard deviations) or 'weight', not {errors!r}")
    if not isinstance(parameters, Mapping) or not parameters:
        raise ValueError("parameters must name at least one parameter to fit, each with its bounds (low, high)")
    if not isinstance(measured, Mapping) or not measured:
        raise ValueError("measured must name at least one measured series, each with its standard deviation")
    params = [_parameter(config, name, bounds) for name, bounds in parameters.items()]
    if influent is not None and not callable(influent):
        raise ValueError("influent must be a callable of time returning a stream vector")
    plant = Plant(config, influent)
    names = plant.stream_names()
    streams = {name: _series_name(name, names) for name in measured}
    sds = {name: _error(name, value) for name, value in measured.items()}
    return params, sds, streams, plant


def _start(plant, start, influent, steady: bool):
    """(warm-up days, a fixed start state, a base steady state): one of them given."""
    from .result import Result

    if isinstance(start, str):
        if start != "steady_state":
            raise ValueError(f"start must be a state, a Result, 'steady_state' or a number of days, not {start!r}")
        base = plant.steady_state(progress=False, samples=2)
        return None, None, base.states[-1]
    if isinstance(start, (int, float)) and not isinstance(start, bool):
        if steady:
            raise ValueError("a steady-state calibration starts from a state or a Result, not a warm-up")
        if not (math.isfinite(start) and start > 0.0):
            raise ValueError(f"a warm-up must be a positive number of days, not {start!r}")
        return float(start), None, None
    if start is None:
        return None, plant._start(None), None
    if not isinstance(start, Result):
        start = np.asarray(start, dtype=float)
    y = plant._start(start)
    if steady:
        return None, None, plant.steady_state(start=y, progress=False, samples=2).states[-1]
    return None, y, None


def _fit(model, params, sds, series, observed, frame, index, errors, level, workers, diff_step, max_runs,
         tolerance, threshold, verbose, steady) -> Calibration:
    import pandas as pd
    from scipy import optimize, stats

    if not 0.0 < level < 1.0:
        raise ValueError(f"level must be between 0 and 1, not {level!r}")
    if not (math.isfinite(diff_step) and 0.0 < diff_step < 0.5):
        raise ValueError(f"diff_step must be a small positive fraction, not {diff_step!r}")
    if workers is not None and (isinstance(workers, bool) or int(workers) != workers or workers < 1):
        raise ValueError(f"workers must be a whole number of at least 1, not {workers!r}")
    began = time.perf_counter()
    names = [name for name in sds]
    y = np.concatenate(observed)
    scale_of = np.concatenate([np.full(len(o), 1.0 / sds[n] if errors == "sd" else sds[n])
                               for n, o in zip(names, observed)])
    n, p = len(y), len(params)
    if n <= p:
        raise ValueError(f"{n} measurements cannot determine {p} parameters: give more data than parameters")
    initial = np.array([q.initial for q in params])
    scale = np.array([q.initial if q.initial != 0.0 else q.high - q.low for q in params])
    lower = np.array([q.low for q in params]) / scale
    upper = np.array([q.high for q in params]) / scale
    runs = _Runs(model)
    cache: dict = {}

    def residuals_of(out):
        return (out - y) * scale_of

    def fun(x):
        key = x.tobytes()
        if key not in cache:
            cache.clear()
            cache[key] = runs.one(x * scale)
        return residuals_of(cache[key])

    jacobians = {}

    def jac(x, *_):
        key = x.tobytes()
        if key in jacobians:
            return jacobians[key]
        f0 = fun(x)
        steps = diff_step * np.maximum(1.0, np.abs(x))
        steps = np.where(x + steps > upper, -steps, steps)     # a step back where a step on would leave the bounds
        candidates = []
        for j in range(p):
            moved = x.copy()
            moved[j] += steps[j]
            candidates.append(moved * scale)
        outs = runs.many(candidates)
        J = np.empty((n, p))
        for j, out in enumerate(outs):
            J[:, j] = (residuals_of(out) - f0) / steps[j]
        jacobians.clear()
        jacobians[key] = J
        return J

    x0 = initial / scale
    used = 1
    try:
        first = time.perf_counter()
        fun(x0)
        run_time = time.perf_counter() - first
        wanted = workers if workers is not None else (
            min(p, os.cpu_count() or 1) if p > 1 and run_time * p > PARALLEL_WORTH else 1)
        if wanted > 1 and runs.start_pool(min(int(wanted), p)):
            used = min(int(wanted), p)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            fit = optimize.least_squares(fun, x0, jac=jac, bounds=(lower, upper), method="trf", x_scale=1.0,
                                         ftol=tolerance, xtol=tolerance, max_nfev=max_runs, verbose=verbose)
        J = jac(fit.x)              # at the optimum (the optimizer's last may be at a rejected step's start)
        r = fun(fit.x)
        out = cache[fit.x.tobytes()]
    finally:
        runs.close()
    values = fit.x * scale
    Jp = J / scale              # sensitivities of the residuals to the parameters in their own units
    cost = 0.5 * float(r @ r)
    dof = n - p
    s2 = 2.0 * cost / dof
    covariance = _covariance(Jp) * (s2 if errors == "weight" else 1.0)
    se = np.sqrt(np.diag(covariance))
    quantile = stats.norm.ppf(0.5 + level / 2) if errors == "sd" else stats.t.ppf(0.5 + level / 2, dof)
    with np.errstate(invalid="ignore"):
        correlation = covariance / np.outer(se, se)
    np.fill_diagonal(correlation, 1.0)
    gamma, pairs = _collinearity(Jp)
    param_names = [q.name for q in params]
    collinear = [(param_names[i], param_names[j]) for i in range(p) for j in range(i + 1, p)
                 if pairs[i, j] > threshold]
    if gamma > threshold and not collinear:
        collinear = [tuple(param_names)]
    importance = np.linalg.norm(J, axis=0) / math.sqrt(n)      # per relative change: J is in scaled parameters
    at_bound = tuple(param_names[j] for j in np.flatnonzero(fit.active_mask))
    frames = _frames(out, y, r, series, names, frame, index)
    fitted = _configured(model.config, params, values)
    result = Calibration(
        names=tuple(param_names), values=dict(zip(param_names, values.tolist())),
        initial=dict(zip(param_names, initial.tolist())),
        bounds={q.name: (q.low, q.high) for q in params}, standard_errors=dict(zip(param_names, se.tolist())),
        intervals={name: (v - quantile * s, v + quantile * s) for name, v, s in zip(param_names, values, se)},
        importance=dict(zip(param_names, importance.tolist())), at_bound=at_bound,
        covariance=pd.DataFrame(covariance, index=param_names, columns=param_names),
        correlation=pd.DataFrame(correlation, index=param_names, columns=param_names),
        collinearity=gamma, pair_collinearity=pd.DataFrame(pairs, index=param_names, columns=param_names),
        collinear=tuple(collinear), identifiable=not collinear, threshold=float(threshold), errors=errors,
        level=level, **frames, sds=dict(sds), cost=cost, chi_square=2.0 * cost, degrees_of_freedom=dof,
        residual_variance=s2, runs=runs.count, wall_time=time.perf_counter() - began, workers=used,
        success=bool(fit.success), message=str(fit.message), steady=steady, config=fitted)
    if collinear:
        sets = "; ".join(", ".join(group) for group in collinear)
        warnings.warn(f"the parameters {sets} are not identifiable from these data: their sensitivities are "
                      f"collinear (collinearity index {gamma:.3g}, above {threshold:g}), so the values they were "
                      "fitted to are not determined by the data", CalibrationWarning, stacklevel=3)
    return result


def _covariance(J: np.ndarray) -> np.ndarray:
    """(J^T J)^-1, worked out on unit-length columns; infinite variances along directions the data do not
    see (an exactly singular J^T J)."""
    norms = np.linalg.norm(J, axis=0)
    safe = np.where(norms > 0.0, norms, 1.0)
    A = (J / safe).T @ (J / safe)
    w, V = np.linalg.eigh(A)
    singular = w <= 1e-13 * max(w.max(), 1e-300)
    inverse = (V[:, ~singular] / w[~singular]) @ V[:, ~singular].T
    inverse = inverse / np.outer(safe, safe)
    if singular.any() or (norms == 0.0).any():
        unseen = (np.abs(V[:, singular]) > 1e-8).any(axis=1) | (norms == 0.0)
        inverse[unseen, :] = np.inf
        inverse[:, unseen] = np.inf
    return inverse


def _collinearity(J: np.ndarray) -> tuple[float, np.ndarray]:
    """The collinearity index of the whole set and of each pair, from sensitivities with columns of unit
    length; infinite where a parameter has no effect at all."""
    norms = np.linalg.norm(J, axis=0)
    p = J.shape[1]
    pairs = np.full((p, p), np.nan)
    if (norms == 0.0).any():
        gamma = math.inf
    else:
        S = J / norms
        smallest = float(np.linalg.eigvalsh(S.T @ S)[0])
        gamma = 1.0 / math.sqrt(smallest) if smallest > 0.0 else math.inf
    for i in range(p):
        for j in range(i + 1, p):
            if norms[i] == 0.0 or norms[j] == 0.0:
                g = math.inf
            else:
                # Two unit columns at cosine c: S^T S has eigenvalues 1 +- |c|.
                c = abs(float(J[:, i] @ J[:, j]) / (norms[i] * norms[j]))
                g = 1.0 / math.sqrt(1.0 - c) if c < 1.0 else math.inf
            pairs[i, j] = pairs[j, i] = g
    return gamma, pairs


def _frames(out, y, r, series, names, frame, index) -> dict:
    """The data, the model at the data, the residuals and the weighted residuals, as DataFrames."""
    import pandas as pd

    shape = (len(index), len(names))
    data, model, residuals, weighted = (np.full(shape, np.nan) for _ in range(4))
    at = 0
    for j, (_, _, rows) in enumerate(series):
        k = slice(at, at + len(rows))
        data[rows, j], model[rows, j], weighted[rows, j] = y[k], out[k], r[k]
        residuals[rows, j] = out[k] - y[k]
        at += len(rows)
    make = lambda values: pd.DataFrame(values, index=index, columns=names)  # noqa: E731
    return {"data": make(data), "model": make(model), "residuals": make(residuals), "weighted": make(weighted)}
