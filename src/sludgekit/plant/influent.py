"""Influents: the stream that enters the plant, as a function of time.

An influent is a callable ``influent(t) -> stream vector`` (21 float64
values; ``t`` in days since the start of the run) that the plant calls at
every right-hand-side evaluation. Built in:

- :func:`constant`: the same stream at every time (by default the reference
  plant's average dry-weather influent, 18446 m3/d at 15 degC);
- :func:`diurnal`: a synthetic dry-weather influent with a daily flow and
  load wave and a weekend dip;
- :func:`dry`, :func:`rain`, :func:`storm`: two-week weather scenarios for
  comparing control strategies: the diurnal influent with small seeded
  fluctuations, alone, with one long rain event, or with two short storms
  (the first with a first flush);
- :func:`from_table`: measured data, interpolated between its rows.

Any other callable with the same signature works as well.
"""

from __future__ import annotations

import math
from typing import Callable

import numpy as np

from .streams import COMPONENTS, INDEX, N, Q, TEMP, TSS, stream

__all__ = ["Influent", "constant", "diurnal", "dry", "rain", "storm", "from_table", "REFERENCE"]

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
                 average: np.ndarray | None = None, times: np.ndarray | None = None,
                 native: dict | None = None, report: str = "") -> None:
        self.name = name
        #: The same influent as data for the compiled plant engine, which
        #: evaluates it without calling back into Python (None: it calls ``function``).
        self.native = native
        #: The row times of a tabled influent (days), else None.
        self.table_times = times
        self.description = description
        #: What the influent is, for its user: for a table, what was read
        #: (rows, span, units, components filled in, missing values interpolated).
        self.report = report or description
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
    return Influent("constant", lambda t: s, f"constant, Q = {s[Q]:g} m3/d", average=s,
                    native=constant_description(s))


def constant_description(s: np.ndarray) -> dict:
    """The engine's description of an influent that is the stream ``s`` at every time."""
    return {"kind": "constant", "stream": np.array(s, dtype=float)}


def diurnal(temperature: float = 15.0, **components: float) -> Influent:
    """A synthetic dry-weather influent around the constant one (same keywords).

    - Flow: the average flow times a daily wave, a +-25 % wave sharpened by
      a +-6 % second harmonic, which rises in the morning, peaks at +27 % at
      14.6 h and is lowest, -27 %, at 23.8 h; and times a weekly factor, a
      cosine from 1 at day 2.5 of each week to 0.92 at day 6 (the weekend
      dip of up to 8 %), 0.96 on average.
    - Load: the concentrations of the biodegradable COD, the particulates,
      ammonium and organic nitrogen follow their own daily wave (+-30 %),
      the flow's +-25 % wave delayed by 0.06 d (1.44 hours), as the sewer
      delivers the morning load after the morning flow; with the second
      harmonic the concentrations peak with the flow (14.6 h) and are lowest
      2.8 hours after it (2.6 h). The mass loads (flow times concentration)
      therefore swing from 0.50 to 1.67 times their mean over a week, and
      from 0.51 to 1.60 times their mean over each day.
    - The curves are smooth, so a stiff solver is never forced through a
      step; the influent is deterministic (no random part).
    """
    base = _reference(temperature, components)
    base.flags.writeable = False

    def influent(t: float) -> np.ndarray:
        flow, load = _diurnal_factors(t)
        s = base.copy()
        s[Q] *= flow
        s[DAILY_LOAD] *= load
        return s

    daily = np.isin(np.arange(N), DAILY_LOAD).astype(float)
    return Influent("diurnal", influent, "dry weather: daily flow and load waves, weekend dip",
                    average=lambda: _weekly_average(influent),
                    native={"kind": "diurnal", "stream": base.copy(), "daily": daily})


def _diurnal_factors(t: float) -> tuple[float, float]:
    """The diurnal influent's flow and load factors at time ``t`` (days)."""
    day = t % 1.0
    weekly = 1.0 - 0.04 * (1.0 - math.cos(2.0 * math.pi * (t - 2.5) / 7.0))
    flow = (1.0 + 0.25 * math.sin(2.0 * math.pi * (day - 0.30))
            + 0.06 * math.sin(4.0 * math.pi * (day - 0.05))) * weekly
    load = 1.0 + 0.30 * math.sin(2.0 * math.pi * (day - 0.36))
    return flow, load


def _weekly_average(influent: Callable[[float], np.ndarray]) -> np.ndarray:
    """Mean flow and flow-weighted concentrations of a week-periodic influent over one week."""
    # The diurnal curves repeat every week and are smooth, so the
    # trapezoidal rule over one week on a one-minute grid is exact to
    # rounding for them.
    times = np.arange(7 * 24 * 60) / (24 * 60)
    return flow_weighted_mean(np.array([influent(t) for t in times]))


def _first_week_average(influent: Callable[[float], np.ndarray]) -> np.ndarray:
    """Mean flow and flow-weighted concentrations of an influent over days 0 to 7."""
    # The seeded fluctuations do not repeat after a week, so both ends
    # count (trapezoidal weights); a one-minute grid resolves their
    # hourly values 60 times over.
    times = np.arange(7 * 24 * 60 + 1) / (24 * 60)
    weights = np.ones(len(times))
    weights[0] = weights[-1] = 0.5
    return flow_weighted_mean(np.array([influent(t) for t in times]), weights)


# The weather scenarios. Their dry weather is the diurnal influent times two
# seeded fluctuation factors (flow, load); rain and storms add rain water.

#: Relative standard deviations of the hourly seeded values (before smoothing,
#: which narrows them to about 2.5 % and 3.5 %).
FLUCTUATION_FLOW, FLUCTUATION_LOAD = 0.04, 0.05
#: Rain water is this much colder than the sewage (degC).
RAIN_COOLING = 1.5
#: Rain: extra flow (times the reference flow Q), start (day), rise, plateau and recession (days).
RAIN_FLOW, RAIN_TIMING = 1.5, (8.5, 0.25, 2.0, 0.75)
#: Storms: extra flow (times Q), starts (days), rise, peak and recession (days).
STORM_FLOW, STORM_STARTS, STORM_SHAPE = 2.5, (9.5, 11.5), (1.0 / 24.0, 2.0 / 24.0, 3.0 / 24.0)
#: First flush: peak particulate load (times Q times the influent's particulate
#: concentrations), rise and decay (days), from the start of the first storm.
FLUSH_PEAK, FLUSH_SHAPE = 6.0, (0.5 / 24.0, 2.0 / 24.0)
#: Suspended solids per particulate COD of the flushed sewer deposits (g SS/g COD).
FLUSH_TSS_FACTOR = 0.75

# Rain water carries none of the concentrations S_I ... TSS (indices 0-13):
# they are diluted. Q, TEMP and the additional components D1-D5 are not.
_DILUTED = slice(0, TSS + 1)
_PARTICULATE_COD = [INDEX[name] for name in ("X_I", "X_S", "X_BH", "X_BA", "X_P")]
_PARTICULATE = _PARTICULATE_COD + [INDEX["X_ND"]]


class _Fluctuations:
    """Two smooth periodic factors around 1 (flow, load) from seeded values on a uniform grid.

    The values are the control points of a periodic uniform cubic B-spline:
    twice continuously differentiable, also where the period wraps, and
    each factor is a convex combination of four neighbouring values, so it
    stays within their range. Each interval's cubic is precomputed; a call
    finds its interval by one division.
    """

    def __init__(self, points: np.ndarray, period: float) -> None:
        n = points.shape[1]
        self._n, self._period, self._scale = n, period, n / period
        p0, p1, p2, p3 = (np.roll(points, shift, axis=1) for shift in (1, 0, -1, -2))
        a0 = (p0 + 4.0 * p1 + p2) / 6.0
        a1 = (p2 - p0) / 2.0
        a2 = (p0 - 2.0 * p1 + p2) / 2.0
        a3 = (p3 - p0 + 3.0 * (p1 - p2)) / 6.0
        # Plain floats in tuples: indexing them is faster than indexing arrays.
        self.table = np.column_stack([a0.T, a1.T, a2.T, a3.T])
        self._cubics = [tuple(float(v) for v in row) for row in self.table]

    def __call__(self, t: float) -> tuple[float, float]:
        x = (t % self._period) * self._scale
        k = int(x)
        if k >= self._n:                       # t just below a whole period, rounded up
            k = self._n - 1
        u = x - k
        f0, l0, f1, l1, f2, l2, f3, l3 = self._cubics[k]
        return f0 + u * (f1 + u * (f2 + u * f3)), l0 + u * (l1 + u * (l2 + u * l3))


class _Pulse:
    """0 before ``start``, a smooth rise to 1 over ``rise``, 1 for ``hold``, a smooth fall to 0 over ``fall``.

    The ramps are the quintic smoothstep 10u^3 - 15u^4 + 6u^5, whose first
    and second derivatives vanish at both ends: the pulse is twice
    continuously differentiable.
    """

    def __init__(self, start: float, rise: float, hold: float, fall: float) -> None:
        self.start, self.rise, self.fall = start, rise, fall
        self.top = start + rise + hold
        self.end = self.top + fall

    @property
    def shape(self) -> list[float]:
        """(start, rise, top, end, fall): the pulse as the plant engine takes it."""
        return [self.start, self.rise, self.top, self.end, self.fall]

    def __call__(self, t: float) -> float:
        if t <= self.start or t >= self.end:
            return 0.0
        if t < self.start + self.rise:
            u = (t - self.start) / self.rise
        elif t <= self.top:
            return 1.0
        else:
            u = (self.end - t) / self.fall
        return u * u * u * (10.0 + u * (-15.0 + 6.0 * u))


def _dry_weather(temperature: float, seed, days, components: dict[str, float]):
    """The scenarios' dry weather: the reference stream, ``days``, ``influent(t)`` and its engine description."""
    try:
        days = float(days)
    except (TypeError, ValueError):
        raise ValueError(f"days must be a number, not {days!r}") from None
    if not (math.isfinite(days) and days > 0.0):
        raise ValueError(f"days must be a positive number of days, not {days!r}")
    base = _reference(temperature, components)
    base.flags.writeable = False
    # One value per hour (at least four), the flow's row drawn before the load's.
    n = max(4, round(days * 24.0))
    z = np.clip(np.random.default_rng(seed).standard_normal((2, n)), -3.0, 3.0)
    points = 1.0 + np.array([[FLUCTUATION_FLOW], [FLUCTUATION_LOAD]]) * z
    # Scaled to mean 1: the B-spline's mean over a period is its values' mean,
    # so the fluctuations do not shift the dry-weather level.
    points /= points.mean(axis=1, keepdims=True)
    fluctuations = _Fluctuations(points, days)
    # The stream as the daily load components plus the rest (each zero where
    # the other is not): two whole-vector operations, cheaper than indexing
    # with a list of components, and exact, as x * g + 0 and 0 * g + x are.
    loads = np.where(np.isin(np.arange(N), DAILY_LOAD), base, 0.0)
    rest = base - loads
    flow0 = float(base[Q])

    def influent(t: float) -> np.ndarray:
        flow, load = _diurnal_factors(t)
        f, g = fluctuations(t)
        s = loads * (load * g)
        s += rest
        s[Q] = flow0 * (flow * f)
        return s

    native = {"kind": "weather", "loads": loads, "rest": rest, "flow0": flow0,
              "cubics": fluctuations.table.ravel().copy(), "period": float(days), "scale": fluctuations._scale,
              "pulses": np.zeros(0), "extra_flow": 0.0, "cooling": RAIN_COOLING, "flush": np.zeros(0),
              "flushed": np.zeros(TSS + 1)}
    return base, days, influent, native


def _check_event(days: float, end: float, what: str) -> None:
    if days < end:
        raise ValueError(f"days must cover the {what}, which ends on day {end:g}; days = {days:g}")


def _add_rain(s: np.ndarray, extra: float, loads: np.ndarray | None = None) -> np.ndarray:
    """Mixes ``extra`` m3/d of rain water (and the washed-out ``loads``, g/d) into the stream ``s``, in place."""
    q = s[Q]
    total = q + extra
    concentrations = s[_DILUTED]                # a view: updated in place
    if loads is None:
        concentrations *= q / total
    else:
        concentrations *= q
        concentrations += loads
        concentrations /= total
    s[TEMP] -= RAIN_COOLING * extra / total
    s[Q] = total
    return s


def dry(temperature: float = 15.0, seed=1, days: float = 14.0, **components: float) -> Influent:
    """Two weeks of dry weather: the :func:`diurnal` influent with small seeded fluctuations.

    - The diurnal influent (same keywords): daily flow wave, weekend dip,
      load wave; its flow is multiplied by a flow fluctuation and its daily
      load components (S_S, X_I, X_S, X_BH, S_NH, S_ND, X_ND, TSS) by a
      load fluctuation.
    - The fluctuations: one value per hour for each, drawn once from
      ``numpy.random.default_rng(seed)`` (flow first) as 1 + 0.04 z and
      1 + 0.05 z (z standard normal, clipped at +-3), scaled to a mean of
      exactly 1 and joined by a periodic cubic B-spline (twice continuously
      differentiable). They vary by about 2.5 % (flow) and 3.5 % (load),
      standard deviation (2.3 % and 3.6 % for seed 1), and never by more
      than about 12 % and 15 % (8 % and 11 % for seed 1). With them the mass
      loads swing from 0.45 to 1.79 times their mean (seed 1). The
      same seed gives the same influent to the last bit; another seed
      another.
    - After ``days`` dry weather repeats: the daily and weekly waves go on,
      and the fluctuations repeat from day 0 (they are periodic with period
      ``days``, and join smoothly).
    - ``average`` is the dry-weather average: the mean flow and the
      flow-weighted concentrations over the first week (days 0 to 7).
    """
    base, days, influent, native = _dry_weather(temperature, seed, days, components)
    return Influent("dry", influent, f"dry weather: daily and weekly waves, seeded fluctuations (seed {seed})",
                    average=lambda: _first_week_average(influent), native=native)


def rain(temperature: float = 15.0, seed=1, days: float = 14.0, **components: float) -> Influent:
    """Two weeks of dry weather (:func:`dry`, same keywords) with one long rain event in the second.

    - Rain water flow: 0 until day 8.5, rising smoothly over 6 hours to
      1.5 times the reference flow ``Q`` (the keyword, default 18446 m3/d;
      1.56 times the dry-weather mean, 17722 m3/d for seed 1), held there
      from day 8.75 to day 10.75, receding smoothly over 18 hours to 0 at
      day 11.5 (quintic smoothstep ramps). It adds to the dry-weather flow:
      during the plateau the flow is 2.6 times the dry-weather mean on
      average (2.3 to 2.9 times over the daily wave; 2.2 to 3.1 times dry
      weather's flow at the same hour; seed 1).
    - The rain water carries no pollutants and no alkalinity: every
      concentration S_I ... TSS is diluted by the dry flow over the total
      flow, so each pollutant load (g/d) stays exactly dry weather's. It is
      1.5 degC colder than the sewage: the mix is colder by 1.5 degC times
      the rain water's share of the flow, 0.8 to 1.0 degC over the plateau
      (0.9 degC on average, 1.0 degC at night, when the dry flow is low).
    - D1 ... D5 are never changed: a tracer keeps its concentration.
    - Outside days 8.5 to 11.5 the influent is :func:`dry`'s with the same
      seed, to the last bit; after ``days`` (at least 11.5) dry weather
      repeats as there.
    - ``average`` is the dry-weather average (:func:`dry`'s: mean flow and
      flow-weighted concentrations over days 0 to 7), so that a steady state
      under it starts the scenario.
    """
    base, days, dry_weather, dry_native = _dry_weather(temperature, seed, days, components)
    pulse = _Pulse(*RAIN_TIMING)
    _check_event(days, pulse.end, "rain")
    extra_flow = RAIN_FLOW * float(base[Q])

    def influent(t: float) -> np.ndarray:
        s = dry_weather(t)
        r = pulse(t)
        return s if r == 0.0 else _add_rain(s, extra_flow * r)

    native = {**dry_native, "pulses": np.array(pulse.shape), "extra_flow": extra_flow}
    return Influent("rain", influent, "dry weather with rain from day 8.5: 1.5 times the reference flow "
                    "added for two days (2.6 times the dry-weather flow), diluted and colder, dry again from day 11.5", average=lambda: _first_week_average(dry_weather),
                    native=native)


def storm(temperature: float = 15.0, seed=1, days: float = 14.0, **components: float) -> Influent:
    """Two weeks of dry weather (:func:`dry`, same keywords) with two short storms, the first with a first flush.

    - Two storms, starting at days 9.5 and 11.5 (midday): the rain water flow
      rises smoothly over 1 hour to 2.5 times the reference flow ``Q``,
      stays there for 2 hours and recedes smoothly over 3 hours (6 hours in
      all). It adds to the dry-weather flow: at the peak the flow is 3.9
      times the dry-weather mean (for seed 1: 3.95 and 3.88 times 17722 m3/d
      in the two storms; 3.8 times the reference flow; 2.9 to 3.2 times dry
      weather's flow at that hour, when the daily wave is high).
    - Rain water carries no pollutants and no alkalinity and is 1.5 degC
      colder, as in :func:`rain`: the concentrations S_I ... TSS are
      diluted, each dry-weather load (g/d) goes on unchanged, and the
      influent is up to 1.0 degC colder at the peak.
    - The first storm begins with a first flush: sewer deposits washed out
      with the particulate composition of the influent. Their load rises
      smoothly over the first 30 minutes to 6 times the reference flow
      times the influent's X_I, X_S, X_BH, X_BA, X_P and X_ND, and decays
      smoothly to 0 over the next 2 hours (7.5 hours of the reference
      particulate load in all, 7.53 hours of the dry-weather average), with
      TSS = 0.75 g SS/g COD of the flushed particulate COD. The particulate
      concentrations rise to 3.0 times dry weather's in the first half hour
      (2.97 times, 21 minutes in), are back near dry weather's after 1.5
      hours and then diluted (to about a third). The second storm only
      dilutes.
    - D1 ... D5 are never changed: a tracer keeps its concentration.
    - Outside the storms (days 9.5 to 9.75 and 11.5 to 11.75) the influent
      is :func:`dry`'s with the same seed, to the last bit; after ``days``
      (at least 11.75) dry weather repeats as there.
    - ``average`` is the dry-weather average (:func:`dry`'s: mean flow and
      flow-weighted concentrations over days 0 to 7).
    """
    base, days, dry_weather, dry_native = _dry_weather(temperature, seed, days, components)
    storms = tuple(_Pulse(start, *STORM_SHAPE) for start in STORM_STARTS)
    flush = _Pulse(STORM_STARTS[0], FLUSH_SHAPE[0], 0.0, FLUSH_SHAPE[1])
    _check_event(days, storms[-1].end, "second storm")
    q = float(base[Q])
    extra_flow = STORM_FLOW * q
    flushed = np.zeros(TSS + 1)
    flushed[_PARTICULATE] = base[_PARTICULATE]
    flushed[TSS] = FLUSH_TSS_FACTOR * base[_PARTICULATE_COD].sum()
    flushed *= FLUSH_PEAK * q                  # g/d at the flush's peak

    def influent(t: float) -> np.ndarray:
        s = dry_weather(t)
        for pulse in storms:
            r = pulse(t)
            if r != 0.0:
                f = flush(t)
                return _add_rain(s, extra_flow * r, flushed * f if f != 0.0 else None)
        return s

    native = {**dry_native, "pulses": np.array([v for pulse in storms for v in pulse.shape]),
              "extra_flow": extra_flow, "flush": np.array(flush.shape), "flushed": flushed.copy()}
    return Influent("storm", influent, "dry weather with storms at days 9.5 and 11.5: 3 to 4 times the flow for "
                    "hours, a first flush of particulates in the first",
                    average=lambda: _first_week_average(dry_weather), native=native)


def flow_weighted_mean(values: np.ndarray, weights: np.ndarray | None = None) -> np.ndarray:
    """The average stream of equally spaced (or weighted) samples: mean flow, flow-weighted concentrations."""
    # Exact sums (math.fsum), not BLAS dot products: a threaded dot splits
    # a long sum differently for each thread count, and the average must be
    # the same to the last bit on every machine and in every worker.
    weights = np.ones(len(values)) if weights is None else np.asarray(weights, dtype=float)
    flow = math.fsum((values[:, Q] * weights).tolist())
    loads = values * (values[:, Q] * weights)[:, None]
    mean = np.array([math.fsum(column) for column in loads.T.tolist()]) / flow
    mean[Q] = flow / math.fsum(weights.tolist())
    return mean


# Measured influents are read in their own module; they are influents like these.
from .tables import FLOW_UNITS, GAPS, TIME_UNITS, WATER_TEMPERATURE, from_table  # noqa: E402, F401
