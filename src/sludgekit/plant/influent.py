"""Influents: the stream that enters the plant, as a function of time.

An influent is a callable ``influent(t) -> stream vector`` (21 float64
values; ``t`` in days since the start of the run) that the plant calls at
every right-hand-side evaluation. Three kinds are built in:

- :func:`constant`: the same stream at every time (by default the reference
  plant's average dry-weather influent, 18446 m3/d at 15 degC);
- :func:`diurnal`: a synthetic dry-weather influent with a daily flow and
  load wave and a weekend dip;
- :func:`from_table`: measured data, interpolated between its rows.

Any other callable with the same signature works as well.
"""

from __future__ import annotations

import math
import os
from typing import Callable

import numpy as np

from .streams import COMPONENTS, INDEX, N, Q, TEMP, stream

__all__ = ["Influent", "constant", "diurnal", "from_table", "REFERENCE"]

#: The reference plant's average influent (flow 18446 m3/d, 15 degC).
REFERENCE = dict(S_I=30.0, S_S=69.5, X_I=51.2, X_S=202.32, X_BH=28.17, S_NH=31.56, S_ND=6.95, X_ND=10.59,
                 S_ALK=7.0, TSS=211.2675, Q=18446.0, TEMP=15.0)

# Components that rise and fall with the daily load in the diurnal influent;
# S_I, S_ALK and the rest stay at their average concentrations.
DAILY_LOAD = [INDEX[name] for name in ("S_S", "X_I", "X_S", "X_BH", "S_NH", "S_ND", "X_ND", "TSS")]


class Influent:
    """A named influent: ``influent(t)`` is the stream vector at time ``t`` (days).

    The returned array must not be written: constant influents hand out the
    same read-only array at every call.
    """

    def __init__(self, name: str, function: Callable[[float], np.ndarray], description: str = "",
                 average: np.ndarray | None = None, times: np.ndarray | None = None) -> None:
        self.name = name
        #: The row times of a tabled influent (days), else None.
        self.table_times = times
        self.description = description
        self._function = function
        self._average = average

    def __call__(self, t: float) -> np.ndarray:
        return self._function(t)

    def __repr__(self) -> str:
        return f"<Influent {self.name}: {self.description}>" if self.description else f"<Influent {self.name}>"

    @property
    def average(self) -> np.ndarray | None:
        """The influent's average stream, where it is known (a new array), else None.

        The flow is the time mean of the flow; every other component the
        flow-weighted mean (total load over total flow), so that the
        average stream brings the same water and the same loads.
        """
        if callable(self._average):
            self._average = self._average()
        return None if self._average is None else np.array(self._average, dtype=float)

    @property
    def average_flow(self) -> float:
        """The influent's average flow (m3/d) where it is known, else its flow at t = 0."""
        average = self.average
        return float(self(0.0)[Q] if average is None else average[Q])

    def table(self, times) -> "pd.DataFrame":  # noqa: F821
        """The influent at the given times (days) as a DataFrame, one column per component."""
        import pandas as pd

        times = np.asarray(times, dtype=float)
        values = np.array([self(t) for t in times]).reshape(len(times), N)
        return pd.DataFrame(values, index=pd.Index(times, name="time"), columns=list(COMPONENTS))


def _reference(temperature: float, components: dict[str, float]) -> np.ndarray:
    values = {**REFERENCE, "TEMP": temperature, **components}
    return stream(**values)


def constant(temperature: float = 15.0, **components: float) -> Influent:
    """The same stream at every time: the reference influent with the named components replaced.

    >>> constant(Q=20000.0, S_NH=35.0)(3.0)[14]
    20000.0
    """
    s = _reference(temperature, components)
    s.flags.writeable = False
    return Influent("constant", lambda t: s, f"constant, Q = {s[Q]:g} m3/d", average=s)


def diurnal(temperature: float = 15.0, **components: float) -> Influent:
    """A synthetic dry-weather influent around the constant one (same keywords).

    - Flow: the average flow times a daily wave with a morning rise, a midday
      peak (+25 %) and a night low (-25 %), with a second harmonic (+-6 %)
      that sharpens the peak, and a weekly factor that lowers days 5 and 6 of
      each week (the weekend) by up to 8 %.
    - Load: the biodegradable COD, the particulates, ammonium and organic
      nitrogen follow their own daily wave (+-30 %), about 1.5 hours behind
      the flow, as the sewer delivers the morning load after the morning flow.
    - The curves are smooth, so a stiff solver is never forced through a
      step; the influent is deterministic (no random part).
    """
    base = _reference(temperature, components)
    base.flags.writeable = False

    def influent(t: float) -> np.ndarray:
        day = t % 1.0
        weekly = 1.0 - 0.04 * (1.0 - math.cos(2.0 * math.pi * (t - 2.5) / 7.0))
        flow = (1.0 + 0.25 * math.sin(2.0 * math.pi * (day - 0.30))
                + 0.06 * math.sin(4.0 * math.pi * (day - 0.05))) * weekly
        load = 1.0 + 0.30 * math.sin(2.0 * math.pi * (day - 0.36))
        s = base.copy()
        s[Q] *= flow
        s[DAILY_LOAD] *= load
        return s

    def weekly_average() -> np.ndarray:
        # The curves repeat every week and are smooth, so the trapezoidal
        # rule over one week on a one-minute grid is exact to rounding.
        times = np.arange(7 * 24 * 60) / (24 * 60)
        return flow_weighted_mean(np.array([influent(t) for t in times]))

    return Influent("diurnal", influent, "dry weather: daily flow and load waves, weekend dip",
                    average=weekly_average)


def flow_weighted_mean(values: np.ndarray, weights: np.ndarray | None = None) -> np.ndarray:
    """The average stream of equally spaced (or weighted) samples: mean flow, flow-weighted concentrations."""
    weights = np.ones(len(values)) if weights is None else weights
    flow = values[:, Q] @ weights
    mean = (values * values[:, Q:Q + 1]).T @ weights / flow
    mean[Q] = flow / weights.sum()
    return mean


def from_table(table, interpolation: str = "linear") -> Influent:
    """An influent from measured data: a pandas DataFrame or the path of a CSV file.

    The table has a ``time`` column in days (strictly increasing) and any of
    the 21 stream components as columns (``S_I`` ... ``D5``); components
    left out are zero. Between rows the values are interpolated linearly
    (``interpolation="linear"``) or held from the previous row
    (``"previous"``); before the first and after the last row the end rows
    hold.
    """
    import pandas as pd

    if interpolation not in ("linear", "previous"):
        raise ValueError(f"interpolation must be 'linear' or 'previous', not {interpolation!r}")
    source = "the table"
    if isinstance(table, (str, os.PathLike)):
        source = os.fspath(table)
        if not os.path.isfile(source):
            raise ValueError(f"influent table {source} does not exist")
        table = pd.read_csv(source)
    if not isinstance(table, pd.DataFrame):
        raise TypeError(f"from_table takes a pandas DataFrame or a CSV path, not {type(table).__name__}")
    columns = [str(c).strip() for c in table.columns]
    if "time" not in columns:
        raise ValueError(f"{source} has no 'time' column (days)")
    unknown = [c for c in columns if c != "time" and c not in INDEX]
    if unknown:
        raise ValueError(f"{source} has an unknown column {unknown[0]!r}; the columns are 'time' and "
                         f"the stream components {', '.join(COMPONENTS)}")
    if len(set(columns)) != len(columns):
        raise ValueError(f"{source} names a column twice")
    if len(table) == 0:
        raise ValueError(f"{source} has no rows")
    frame = table.set_axis(columns, axis=1)
    try:
        times = frame["time"].to_numpy(dtype=float)
        values = np.zeros((len(frame), N))
        for c in columns:
            if c != "time":
                values[:, INDEX[c]] = frame[c].to_numpy(dtype=float)
    except (TypeError, ValueError) as e:
        raise ValueError(f"{source} holds a value that is not a number: {e}") from None
    if not np.isfinite(times).all():
        raise ValueError(f"{source}: the time column must hold finite numbers")
    step = np.diff(times)
    if (step <= 0.0).any():
        row = int(np.argmax(step <= 0.0)) + 1
        raise ValueError(f"{source}: the time column must increase; row {row} (time {times[row]:g}) "
                         f"does not come after time {times[row - 1]:g}")
    if not np.isfinite(values).all():
        raise ValueError(f"{source} holds a value that is not finite")
    rows = [r.copy() for r in values]
    for r in rows:
        r.flags.writeable = False
    last = len(times) - 1

    if interpolation == "previous":
        def influent(t: float) -> np.ndarray:
            k = int(np.searchsorted(times, t, side="right")) - 1
            return rows[k if k > 0 else 0]
    else:
        def influent(t: float) -> np.ndarray:
            k = int(np.searchsorted(times, t, side="right")) - 1
            if k < 0:
                return rows[0]
            if k >= last:
                return rows[last]
            w = (t - times[k]) / (times[k + 1] - times[k])
            return values[k] + w * (values[k + 1] - values[k])

    average = _table_average(times, values, interpolation)
    return Influent(f"table {source}", influent, f"{len(times)} rows from day {times[0]:g} to {times[-1]:g}, "
                    f"{interpolation} interpolation", average=average, times=times.copy())


def _table_average(times: np.ndarray, values: np.ndarray, interpolation: str) -> np.ndarray:
    """Mean flow and flow-weighted concentrations of a table over its time span, as it is interpolated."""
    if len(times) == 1:
        return values[0].copy()
    h = np.diff(times)[:, None]
    a, b = values[:-1], values[1:]
    qa, qb = a[:, Q:Q + 1], b[:, Q:Q + 1]
    if interpolation == "previous":
        water, loads = (qa * h).sum(), (qa * a * h).sum(axis=0)
    else:
        # Flow and concentration are both linear over each interval: the
        # load integrates exactly as h/6 (2 qa a + qa b + qb a + 2 qb b).
        water = ((qa + qb) * h / 2.0).sum()
        loads = (h / 6.0 * (2.0 * qa * a + qa * b + qb * a + 2.0 * qb * b)).sum(axis=0)
    mean = loads / water
    mean[Q] = water / (times[-1] - times[0])
    return mean
