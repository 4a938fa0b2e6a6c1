"""Influents: the stream that enters the plant, as a function of time.

An influent is a callable ``influent(t) -> stream vector`` (21 float64
values; ``t`` in days since the start of the run) that the plant calls at
every right-hand-side evaluation. Built in:

- :func:`constant`: the same stream at every time (by default the reference
  plant's average influent, 18446 m3/d at 15 degC);
- :func:`diurnal`: a synthetic dry-weather influent with a daily flow and
  load wave and a weekend dip;
- :func:`dry`, :func:`rain`, :func:`storm`: two-week weather scenarios for
  comparing control strategies: the diurnal influent with small seeded
  fluctuations, alone, with one long rain event, or with two short storms
  (the first with a first flush);
- :func:`seasonal`: the same dry weather over 609 days (a start-up and a
  year to evaluate) with a yearly temperature and infiltration wave and
  seeded rain and storm events;
- :func:`from_table`: measured data, interpolated between its rows;
- :func:`from_measurements`: what a plant measures (COD and its filtered
  fractions, BOD5, TKN, ammonium, solids, ...) characterised into the
  model's components by fractionation ratios, then as :func:`from_table`.

Any other callable with the same signature works as well.

The flows of the built-in influents. Each takes the reference stream
(:data:`REFERENCE`, with the components given as keywords replaced) and
its flow ``Q``:

- :func:`constant` flows at ``Q`` (18446 m3/d) at every time.
- The others multiply ``Q``, their base flow, by a daily wave that averages
  1 over each day and a weekly factor that is 1 mid-week (day 2.5) and
  0.92 at the weekend (day 6), 0.96 on average: ``Q`` is the mean flow of
  a mid-week day, and the weekly mean is 0.96 ``Q``, 17708 m3/d for the
  diurnal influent at the default ``Q``. The seeded fluctuations of the
  weather scenarios move the mean of their first week a little: 17722 m3/d
  for seed 1 (0.9608 ``Q``), their dry-weather mean and ``average``. So
  ``dry(Q=40000)`` has a weekly mean of 38431 m3/d.
- ``mean_flow`` gives that weekly mean instead of ``Q``: the base flow is
  scaled so that the dry weather's mean over its first week (the
  diurnal influent: over its week) is ``mean_flow``; ``dry(mean_flow=40000)``
  has ``Q`` = 41633 m3/d (seed 1). For :func:`constant` it is its flow.
- Rain, storms and infiltration add water on top of dry weather, in
  multiples of ``Q``: :func:`rain` and :func:`storm` keep dry weather's
  ``average``; :func:`seasonal`'s ``average`` (its evaluated year) is
  above it, 19824 m3/d for seed 1.
"""

from __future__ import annotations

import bisect
import math
from typing import Callable, NamedTuple

import numpy as np

from .config import _number
from .streams import COMPONENTS, INDEX, N, Q, TEMP, TSS, stream

__all__ = ["Influent", "Event", "constant", "diurnal", "dry", "rain", "storm", "seasonal", "from_table",
           "from_measurements", "REFERENCE"]

#: The reference plant's average influent (flow 18446 m3/d, 15 degC): the stream of :func:`constant`,
#: and the base of the other built-in influents, whose waves make their weekly mean 0.96 times its flow.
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
                 native: dict | None = None, report: str = "", *, days: float | None = None,
                 evaluation_days: float | None = None, events: tuple = (), characterisation=None,
                 evaluation_window: tuple[float, float] | None = None) -> None:
        self.name = name
        #: The length of run the influent is made for (days), where it has
        #: one (the seasonal scenario's start-up and year): the default of a
        #: run of it (`sludgekit run`, ensembles). None: the usual default.
        self.days = days
        #: How many days at the end of a run :func:`~sludgekit.plant.evaluate`
        #: takes by default (None: its default, the last 7 days).
        self.evaluation_days = evaluation_days
        #: The days (start, end) that :func:`~sludgekit.plant.evaluate` and
        #: `sludgekit run` evaluate by default where a run covers them: the
        #: part of the scenario its events fall in, whatever the run's length
        #: (None: none; the last days of the run are evaluated).
        self.evaluation_window = None if evaluation_window is None else \
            (float(evaluation_window[0]), float(evaluation_window[1]))
        #: The influent's weather events in time order (:class:`Event`), where it lists them.
        self.events = tuple(events)
        #: The same influent as data for the compiled plant engine, which
        #: evaluates it without calling back into Python (None: it calls ``function``).
        self.native = native
        #: The row times of a tabled influent (days), else None.
        self.table_times = times
        self.description = description
        #: What the influent is, for its user: for a table, what was read
        #: (rows, span, units, components filled in, missing values interpolated).
        self.report = report or description
        #: For an influent characterised from measurements (:func:`from_measurements`), the
        #: :class:`~sludgekit.plant.characterisation.Characterisation` it was made from, else None.
        self.characterisation = characterisation
        self._function = function
        self._average = average
        #: How a built-in influent was made: ``(maker, keywords)``, the function of this module (or
        #: ``"tabled"`` for the rows of a table) and its keywords, which make the same influent again. A
        #: pickle carries the recipe rather than the closures; None for an influent made some other way.
        self.recipe: tuple[str, dict] | None = None
        #: Where a tabled influent was read from: ``{"file": path or None, "options": ...}``, else None.
        self.origin: dict | None = None

    def __reduce_ex__(self, protocol):
        if self.recipe is None:
            return super().__reduce_ex__(protocol)
        maker, keywords = self.recipe
        return _remade, (maker, keywords, self.origin)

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


def _remade(maker: str, keywords: dict, origin: dict | None = None) -> Influent:
    """The influent that ``maker(**keywords)`` makes (its recipe: see :attr:`Influent.recipe`)."""
    if maker == "tabled":
        from .tables import tabled

        made = tabled(**keywords)
    else:
        if maker not in _MAKERS:
            raise ValueError(f"no built-in influent {maker!r}; they are: {', '.join(_MAKERS)}")
        made = globals()[maker](**keywords)
    made.origin = origin
    return made


def _made(influent: Influent, maker: str, **keywords) -> Influent:
    """``influent`` with its recipe recorded: ``maker(**keywords)`` makes it again."""
    influent.recipe = (maker, keywords)
    return influent


class _Same:
    """The same (read-only) stream at every time: a constant influent's function, which pickles."""

    def __init__(self, s: np.ndarray) -> None:
        if s.flags.writeable:
            s = s.copy()
            s.flags.writeable = False
        self.s = s

    def __call__(self, t: float) -> np.ndarray:
        return self.s

    def __reduce__(self):
        return _Same, (np.array(self.s),)


def _reference(temperature: float, components: dict[str, float]) -> np.ndarray:
    values = {**REFERENCE, "TEMP": temperature, **components}
    return stream(**values)


def _mean_flow(mean_flow, components: dict[str, float]) -> float | None:
    """A checked ``mean_flow`` (m3/d), or None where it is not given."""
    if mean_flow is None:
        return None
    if "Q" in components:
        raise ValueError("give the flow as Q (the base flow) or as mean_flow (the weekly mean), not both")
    value = _number("mean_flow", mean_flow)
    if not value > 0.0:
        raise ValueError(f"mean_flow must be a positive flow in m3/d, not {mean_flow!r}")
    return value


def _mean_factor(factor: Callable[[float], float], times: np.ndarray, weights: np.ndarray) -> float:
    """The weighted mean of a flow factor at ``times``, summed as :func:`flow_weighted_mean` sums the flow."""
    values = np.array([factor(t) for t in times])
    return math.fsum((values * weights).tolist()) / math.fsum(weights.tolist())


def constant(temperature: float = 15.0, *, mean_flow: float | None = None, **components: float) -> Influent:
    """The same stream at every time: the reference influent with the named components replaced.

    Its flow is ``Q`` (default 18446 m3/d), or ``mean_flow`` where given
    (the same, as the name the scenarios share): the flow is its mean.

    >>> print(constant(Q=20000.0, S_NH=35.0)(3.0)[14])
    20000.0
    """
    flow = _mean_flow(mean_flow, components)
    if flow is not None:
        components = {**components, "Q": flow}
    s = _reference(temperature, components)
    s.flags.writeable = False
    return _made(Influent("constant", _Same(s), f"constant, Q = {s[Q]:g} m3/d", average=s,
                          native=constant_description(s)), "constant", temperature=temperature, **components)


def constant_description(s: np.ndarray) -> dict:
    """The engine's description of an influent that is the stream ``s`` at every time."""
    return {"kind": "constant", "stream": np.array(s, dtype=float)}


def diurnal(temperature: float = 15.0, *, mean_flow: float | None = None, **components: float) -> Influent:
    """A synthetic dry-weather influent around the constant one (same keywords).

    - Flow: the base flow ``Q`` (default 18446 m3/d) times a daily wave, a
      +-25 % wave sharpened by a +-6 % second harmonic, which averages 1
      over each day, rises in the morning, peaks at +27 % at 14.6 h and is
      lowest, -27 %, at 23.8 h; and times a weekly factor, a cosine from 1
      at day 2.5 of each week to 0.92 at day 6 (the weekend dip of up to
      8 %), 0.96 on average. ``Q`` is thus the mean flow of a mid-week day
      (days 2 and 3 average 0.999 ``Q``, days 5 and 6 0.925 ``Q``), and the
      weekly mean flow is 0.96 ``Q``: 17708 m3/d at the default ``Q``.
    - ``mean_flow``, where given in place of ``Q``: the weekly mean flow
      (``average``'s); ``Q`` is then ``mean_flow`` / 0.96.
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
    mean = _mean_flow(mean_flow, components)
    base = _reference(temperature, components)
    if mean is not None:
        week = np.arange(WEEK_MINUTES) / (24 * 60)
        base[Q] = mean / _mean_factor(lambda t: _diurnal_factors(t)[0], week, np.ones(len(week)))
    base.flags.writeable = False

    def influent(t: float) -> np.ndarray:
        flow, load = _diurnal_factors(t)
        s = base.copy()
        s[Q] *= flow
        s[DAILY_LOAD] *= load
        return s

    daily = np.isin(np.arange(N), DAILY_LOAD).astype(float)
    return _made(Influent("diurnal", influent, "dry weather: daily flow and load waves, weekend dip",
                          average=lambda: _weekly_average(influent),
                          native={"kind": "diurnal", "stream": base.copy(), "daily": daily}),
                 "diurnal", temperature=temperature, mean_flow=mean_flow, **components)


def _diurnal_factors(t: float) -> tuple[float, float]:
    """The diurnal influent's flow and load factors at time ``t`` (days)."""
    day = t % 1.0
    weekly = 1.0 - 0.04 * (1.0 - math.cos(2.0 * math.pi * (t - 2.5) / 7.0))
    flow = (1.0 + 0.25 * math.sin(2.0 * math.pi * (day - 0.30))
            + 0.06 * math.sin(4.0 * math.pi * (day - 0.05))) * weekly
    load = 1.0 + 0.30 * math.sin(2.0 * math.pi * (day - 0.36))
    return flow, load


#: Minutes in a week: the grid of the diurnal influent's weekly average.
WEEK_MINUTES = 7 * 24 * 60


def _first_week_grid() -> tuple[np.ndarray, np.ndarray]:
    # The seeded fluctuations do not repeat after a week, so both ends
    # count (trapezoidal weights); a one-minute grid resolves their
    # hourly values 60 times over.
    times = np.arange(WEEK_MINUTES + 1) / (24 * 60)
    weights = np.ones(len(times))
    weights[0] = weights[-1] = 0.5
    times.flags.writeable = weights.flags.writeable = False
    return times, weights


#: The times (days) and weights of the dry-weather average over the first week.
FIRST_WEEK = _first_week_grid()


def _weekly_average(influent: Callable[[float], np.ndarray]) -> np.ndarray:
    """Mean flow and flow-weighted concentrations of a week-periodic influent over one week."""
    # The diurnal curves repeat every week and are smooth, so the
    # trapezoidal rule over one week on a one-minute grid is exact to
    # rounding for them.
    times = np.arange(WEEK_MINUTES) / (24 * 60)
    return flow_weighted_mean(np.array([influent(t) for t in times]))


def _first_week_average(influent: Callable[[float], np.ndarray]) -> np.ndarray:
    """Mean flow and flow-weighted concentrations of an influent over days 0 to 7."""
    return flow_weighted_mean(np.array([influent(t) for t in FIRST_WEEK[0]]), FIRST_WEEK[1])


# The weather scenarios. Their dry weather is the diurnal influent times two
# seeded fluctuation factors (flow, load); rain and storms add rain water.

#: Relative standard deviations of the hourly seeded values (before smoothing,
#: which narrows them to about 2.5 % and 3.5 %).
FLUCTUATION_FLOW, FLUCTUATION_LOAD = 0.04, 0.05
#: Rain water is this much colder than the sewage (degC).
RAIN_COOLING = 1.5
#: The evaluated days of the two-week weather scenarios (dry, rain, storm): the second week, which holds
#: the rain and the storms; the first lets the plant leave the steady state it starts from.
WEATHER_WINDOW = (7.0, 14.0)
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


def _dry_weather(temperature: float, seed, days, components: dict[str, float], mean_flow=None):
    """The scenarios' dry weather: the reference stream, ``days``, ``influent(t)`` and its engine description.

    ``mean_flow`` (m3/d), where given: the base flow ``Q`` is scaled so that
    the dry weather's mean flow over days 0 to 7 is ``mean_flow``.
    """
    try:
        days = float(days)
    except (TypeError, ValueError):
        raise ValueError(f"days must be a number, not {days!r}") from None
    if not (math.isfinite(days) and days > 0.0):
        raise ValueError(f"days must be a positive number of days, not {days!r}")
    mean = _mean_flow(mean_flow, components)
    base = _reference(temperature, components)
    # One value per hour (at least four), the flow's row drawn before the load's.
    n = max(4, round(days * 24.0))
    z = np.clip(np.random.default_rng(seed).standard_normal((2, n)), -3.0, 3.0)
    points = 1.0 + np.array([[FLUCTUATION_FLOW], [FLUCTUATION_LOAD]]) * z
    # Scaled to mean 1: the B-spline's mean over a period is its values' mean,
    # so the fluctuations do not shift the dry-weather level.
    points /= points.mean(axis=1, keepdims=True)
    fluctuations = _Fluctuations(points, days)
    if mean is not None:
        # The flow is Q times the factors, so the first week's mean is Q times theirs.
        base[Q] = mean / _mean_factor(lambda t: _diurnal_factors(t)[0] * fluctuations(t)[0], *FIRST_WEEK)
    base.flags.writeable = False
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


def dry(temperature: float = 15.0, seed=1, days: float = 14.0, *, mean_flow: float | None = None,
        **components: float) -> Influent:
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
      flow-weighted concentrations over the first week (days 0 to 7). Its
      flow, the dry-weather mean, is 0.96 times the base flow ``Q`` (the
      diurnal influent's weekly mean) moved a little by the fluctuations'
      first week: 17722 m3/d for seed 1 at the default ``Q`` of 18446 m3/d
      (0.9608 ``Q``; 17739 for seed 2, 17667 for seed 3), 38431 m3/d for
      ``Q=40000``.
    - ``mean_flow``, where given in place of ``Q``, is that dry-weather
      mean: ``Q`` is scaled so that the average flow is ``mean_flow`` (to
      rounding), 41633 m3/d for ``mean_flow=40000`` and seed 1.
    """
    base, days, influent, native = _dry_weather(temperature, seed, days, components, mean_flow)
    return _made(Influent("dry", influent, f"dry weather: daily and weekly waves, seeded fluctuations (seed {seed})",
                          average=lambda: _first_week_average(influent), native=native,
                          evaluation_window=WEATHER_WINDOW),
                 "dry", temperature=temperature, seed=seed, days=days, mean_flow=mean_flow, **components)


def rain(temperature: float = 15.0, seed=1, days: float = 14.0, *, mean_flow: float | None = None,
         **components: float) -> Influent:
    """Two weeks of dry weather (:func:`dry`, same keywords) with one long rain event in the second.

    - Rain water flow: 0 until day 8.5, rising smoothly over 6 hours to
      1.5 times the base flow ``Q`` (the keyword, default 18446 m3/d, or
      what ``mean_flow`` makes it; 1.56 times the dry-weather mean, 17722
      m3/d for seed 1), held there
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
    base, days, dry_weather, dry_native = _dry_weather(temperature, seed, days, components, mean_flow)
    pulse = _Pulse(*RAIN_TIMING)
    _check_event(days, pulse.end, "rain")
    extra_flow = RAIN_FLOW * float(base[Q])

    def influent(t: float) -> np.ndarray:
        s = dry_weather(t)
        r = pulse(t)
        return s if r == 0.0 else _add_rain(s, extra_flow * r)

    native = {**dry_native, "pulses": np.array(pulse.shape), "extra_flow": extra_flow}
    made = Influent("rain", influent, "dry weather with rain from day 8.5: 1.5 times the reference flow "
                    "added for two days (2.6 times the dry-weather flow), diluted and colder, dry again from day 11.5 "
                    f"(seed {seed})", average=lambda: _first_week_average(dry_weather),
                    native=native, evaluation_window=WEATHER_WINDOW)
    return _made(made, "rain", temperature=temperature, seed=seed, days=days, mean_flow=mean_flow, **components)


def storm(temperature: float = 15.0, seed=1, days: float = 14.0, *, mean_flow: float | None = None,
          **components: float) -> Influent:
    """Two weeks of dry weather (:func:`dry`, same keywords) with two short storms, the first with a first flush.

    - Two storms, starting at days 9.5 and 11.5 (midday): the rain water flow
      rises smoothly over 1 hour to 2.5 times the base flow ``Q`` (as in
      :func:`rain`), stays there for 2 hours and recedes smoothly over 3 hours (6 hours in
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
    base, days, dry_weather, dry_native = _dry_weather(temperature, seed, days, components, mean_flow)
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
    made = Influent("storm", influent, "dry weather with storms at days 9.5 and 11.5: 3 to 4 times the flow for "
                    f"hours, a first flush of particulates in the first (seed {seed})",
                    average=lambda: _first_week_average(dry_weather), native=native,
                    evaluation_window=WEATHER_WINDOW)
    return _made(made, "storm", temperature=temperature, seed=seed, days=days, mean_flow=mean_flow, **components)


# The seasonal scenario: the weather scenarios' dry weather over a year or
# more, with yearly waves and seeded events.

#: The scenario's year (days): 52 whole weeks, so that a year holds whole
#: weekly cycles and one whole seasonal cycle. Day 0 is 1 January.
YEAR = 364.0
#: Default start-up and evaluated days of a seasonal run.
SEASONAL_START_UP, SEASONAL_EVALUATED = 245.0, 364.0
#: Amplitude of the yearly temperature wave (degC) and the day of the year it is coldest (25 February).
SEASONAL_AMPLITUDE, COLDEST_DAY = 5.0, 55.0
#: Infiltration: its mean flow (times Q; it swings from 0 to twice that over the year)
#: and the day of the year it peaks (2 March: groundwater high after the winter).
INFILTRATION, WETTEST_DAY = 0.05, 60.0
#: Rain events per year on average, their seasonal swing (+-) and the day of the year they are most frequent.
RAINS_PER_YEAR, RAIN_SWING, RAINIEST_DAY = 26.0, 0.5, 60.0
#: Storms per year on average, their seasonal swing and the day they are most frequent (thunderstorms, mid July).
STORMS_PER_YEAR, STORM_SWING, STORMIEST_DAY = 5.0, 0.8, 196.0
#: Ranges (low, high) of the uniformly drawn rise, plateau and recession (days) and peak
#: rain water flow (times Q) of a rain event and of a storm.
RAIN_RANGES = ((2.0 / 24, 6.0 / 24), (3.0 / 24, 1.5), (6.0 / 24, 18.0 / 24), (0.5, 1.5))
STORM_RANGES = ((1.0 / 24, 1.0 / 24), (1.0 / 24, 3.0 / 24), (3.0 / 24, 3.0 / 24), (2.0, 3.0))
#: Least dry weather (days) between the end of one event and the start of the next:
#: a drawn event that starts sooner is left out.
LEAST_DRY_SPELL = 0.25
#: Sewer deposits build up over dry weather: a storm flushes 1 - exp(-d / FLUSH_BUILDUP)
#: of the full first flush, d the dry days since the last event ended.
FLUSH_BUILDUP = 4.0


class Event(NamedTuple):
    """A weather event of a scenario: rain water flow, a pulse from ``start`` (day) that rises over
    ``rise``, holds ``peak`` (m3/d) for ``hold`` and recedes over ``fall`` (days), and the share of
    the full first flush it starts with (0: none)."""

    kind: str
    start: float
    rise: float
    hold: float
    fall: float
    peak: float
    flush: float

    @property
    def end(self) -> float:
        return self.start + self.rise + self.hold + self.fall


def _seed(seed) -> int:
    if isinstance(seed, bool) or not isinstance(seed, (int, np.integer)) or seed < 0:
        raise ValueError(f"seed must be a whole number of at least 0, not {seed!r}")
    return int(seed)


def _seasonal_events(seed: int, days: float, q: float) -> list[Event]:
    """The rain events and storms of ``days`` for ``seed``, in time order (see :func:`seasonal`)."""
    rng = np.random.default_rng([seed, 1])
    drawn = []
    for kind, per_year, swing, day, ranges in (("rain", RAINS_PER_YEAR, RAIN_SWING, RAINIEST_DAY, RAIN_RANGES),
                                               ("storm", STORMS_PER_YEAR, STORM_SWING, STORMIEST_DAY, STORM_RANGES)):
        # A Poisson process at the season's highest rate, thinned to the season's rate.
        count = int(rng.poisson(per_year * (1.0 + swing) * days / YEAR))
        starts = np.sort(rng.uniform(0.0, days, count))
        kept = rng.uniform(0.0, 1.0, count) * (1.0 + swing) < 1.0 + swing * np.cos(2.0 * np.pi * (starts - day) / YEAR)
        shape = [rng.uniform(low, high, count) for low, high in ranges]
        for i in np.flatnonzero(kept):
            drawn.append((float(starts[i]), kind, *(float(v[i]) for v in shape)))
    drawn.sort()
    events, last = [], -math.inf
    for start, kind, rise, hold, fall, peak in drawn:
        event = Event(kind, start, rise, hold, fall, peak * q, 0.0)
        if start < last + LEAST_DRY_SPELL or event.end > days:
            continue
        if kind == "storm":
            event = event._replace(flush=1.0 - math.exp(-(start - last) / FLUSH_BUILDUP))
        events.append(event)
        last = event.end
    return events


def seasonal(temperature: float = 15.0, seed=1, days: float = SEASONAL_START_UP + SEASONAL_EVALUATED,
             evaluated: float | None = None, amplitude: float = SEASONAL_AMPLITUDE, *,
             mean_flow: float | None = None, **components: float) -> Influent:
    """A year and more of a municipal plant's influent: :func:`dry` weather with seasons and seeded weather.

    Made for long-term studies: ``days`` (609) simulated, a start-up of
    245 days and then a year, ``evaluated`` (364 days, or all ``days`` if
    they are fewer), that :func:`~sludgekit.plant.evaluate` and `sludgekit
    run` evaluate by default (the influent's ``days`` and ``evaluation_days``).

    - Dry weather: :func:`dry`'s for ``seed`` and ``days`` (same keywords;
      its fluctuations span ``days``): the reference flow and loads with
      their daily and weekly waves. ``mean_flow`` is its mean over days 0
      to 7, as there; infiltration and rain come on top of it.
    - Day 0 is 1 January of a year of 364 days (:data:`YEAR`, 52 weeks).
      The temperature follows a yearly cosine around ``temperature`` with
      ``amplitude`` (degC), coldest on day 55 (25 February) and warmest
      182 days later (26 August): 10 to 20 degC by default.
    - Infiltration: groundwater adds 0.05 Q (the reference flow ``Q``) on
      average, 0 at the end of August to 0.1 Q on day 60 (2 March), as
      ``0.05 Q (1 + cos(2 pi (t - 60) / 364))``: it dilutes S_I ... TSS and
      has the sewage's temperature.
    - Rain events and storms, drawn from ``numpy.random.default_rng([seed,
      1])``: each a Poisson process thinned to a seasonal rate, rain 26 a
      year (13 in late summer to 39 in late winter, most on day 60), storms
      5 a year (1 in winter to 9 in summer, most on day 196, mid July);
      the rain events first (count, starts, kept, rise, plateau, recession,
      peak), then the storms. A rain event rises over 2 to 6 hours to 0.5
      to 1.5 times Q of rain water, holds it for 3 hours to 1.5 days and
      recedes over 6 to 18 hours; a storm rises over an hour to 2 to 3
      times Q, holds it for 1 to 3 hours and recedes over 3 hours (uniform
      draws; quintic smoothstep ramps as in :func:`rain` and
      :func:`storm`). An event that starts less than 6 hours after the last
      one ends, or ends after ``days``, is left out. That leaves 23 rain
      events a year on average (15 to 32 in the evaluated year of seeds 1
      to 40, 22 to 44 days of rain water) and 4.4 storms (0 to 8); seed 1
      has 22 rain events (30.5 days) and 4 storms in its evaluated year.
      ``events`` lists them (:class:`Event`).
    - Rain water carries no pollutants and is 1.5 degC colder, as in
      :func:`rain`. A storm starts with a first flush, :func:`storm`'s
      (rising over 30 minutes to 6 Q times the influent's particulates,
      TSS 0.75 g SS/g COD, decaying over 2 hours) times the deposits built
      up since the last event: 1 - exp(-d / 4) for d dry days (all of it
      before the first event).
    - The same seed gives the same influent to the last bit; another seed
      another. After ``days`` the dry weather repeats as in :func:`dry`,
      the yearly waves go on, and no events come.
    - ``average``: the mean flow and flow-weighted concentrations over the
      evaluated year (the last ``evaluated`` days; trapezoidal rule on a
      5-minute grid), so that the steady state a run starts from is the
      evaluated year's: for seed 1, 19,824 m3/d (dry weather's 17,722
      with 922 of infiltration and the rest rain water) at 14.7 degC, the
      loads dry weather's (and the flushes').
    - ``native``: the engine evaluates it natively, to the same bits.
    """
    seed = _seed(seed)
    base, days, dry_weather, dry_native = _dry_weather(temperature, seed, days, components, mean_flow)
    evaluated = min(SEASONAL_EVALUATED, days) if evaluated is None else _number("evaluated", evaluated)
    if not 0.0 < evaluated <= days:
        raise ValueError(f"evaluated must be a number of days from above 0 to days ({days:g}), not {evaluated:g}")
    amplitude = _number("amplitude", amplitude)
    mean = _number("temperature", base[TEMP])
    if amplitude < 0.0:
        raise ValueError(f"amplitude must be at least 0 degC, not {amplitude:g}")
    if mean - amplitude - RAIN_COOLING < 0.0:
        raise ValueError(f"the coldest influent, temperature - amplitude ({mean:g} - {amplitude:g} degC) less "
                         f"{RAIN_COOLING:g} degC in rain, would be below 0 degC")
    q = float(base[Q])
    events = _seasonal_events(seed, days, q)
    flushed = np.zeros(TSS + 1)
    flushed[_PARTICULATE] = base[_PARTICULATE]
    flushed[TSS] = FLUSH_TSS_FACTOR * base[_PARTICULATE_COD].sum()
    flushed *= FLUSH_PEAK * q                  # g/d at the peak of a full flush

    omega = 2.0 * math.pi / YEAR
    coldest, wettest, soak0, cooling = COLDEST_DAY, WETTEST_DAY, INFILTRATION * q, RAIN_COOLING
    starts = [e.start for e in events]
    pulses = [_Pulse(e.start, e.rise, e.hold, e.fall) for e in events]
    flushes = [_Pulse(e.start, FLUSH_SHAPE[0], 0.0, FLUSH_SHAPE[1]) for e in events]
    peaks = [e.peak for e in events]
    shares = [e.flush for e in events]

    def influent(t: float) -> np.ndarray:
        s = dry_weather(t)
        s[TEMP] = mean - amplitude * math.cos(omega * (t - coldest))
        soak = soak0 * (1.0 + math.cos(omega * (t - wettest)))
        rain = ff = 0.0
        k = bisect.bisect_right(starts, t) - 1
        if k >= 0:
            r = pulses[k](t)
            if r != 0.0:
                rain = peaks[k] * r
                if shares[k] != 0.0:
                    ff = shares[k] * flushes[k](t)
        # Infiltration and rain water dilute S_I ... TSS (a flush adds its
        # loads); rain water alone is colder.
        q = s[Q]
        total = q + (soak + rain)
        concentrations = s[_DILUTED]            # a view: updated in place
        if ff == 0.0:
            concentrations *= q / total
        else:
            concentrations *= q
            concentrations += flushed * ff
            concentrations /= total
        s[TEMP] -= cooling * rain / total
        s[Q] = total
        return s

    native = {"kind": "seasonal", **{key: dry_native[key] for key in
                                     ("loads", "rest", "flow0", "cubics", "period", "scale")},
              "cooling": cooling, "flushed": flushed.copy(), "temp_mean": mean, "temp_amplitude": amplitude,
              "coldest": coldest, "omega": omega, "infiltration": soak0, "wettest": wettest,
              "events": np.array([v for pulse in pulses for v in pulse.shape], dtype=float),
              "peaks": np.array(peaks, dtype=float),
              "flushes": np.array([v for pulse in flushes for v in pulse.shape], dtype=float),
              "shares": np.array(shares, dtype=float)}
    storms = sum(e.kind == "storm" for e in events)
    description = (f"seasonal: {days:g} days ({days - evaluated:g} start-up, {evaluated:g} evaluated), "
                   f"{mean:g} +- {amplitude:g} degC, {len(events) - storms} rain events and {storms} storms "
                   f"(seed {seed})")
    made = Influent("seasonal", influent, description,
                    average=lambda: _native_average(native, days - evaluated, days), native=native,
                    days=days, evaluation_days=evaluated, events=events, evaluation_window=(days - evaluated, days))
    return _made(made, "seasonal", temperature=temperature, seed=seed, days=days, evaluated=evaluated,
                 amplitude=amplitude, mean_flow=mean_flow, **components)


def _native_average(native: dict, start: float, end: float) -> np.ndarray:
    """Mean flow and flow-weighted concentrations of a built-in influent from ``start`` to ``end`` (days).

    The engine evaluates it (to the same bits as the Python influent) on a
    5-minute grid, both ends counted half (trapezoidal rule).
    """
    from .._engine import influent as evaluate

    n = max(1, round((end - start) * 288.0))
    times = np.linspace(start, end, n + 1)
    weights = np.ones(n + 1)
    weights[0] = weights[-1] = 0.5
    return flow_weighted_mean(evaluate(native, times), weights)


def flow_weighted_mean(values: np.ndarray, weights: np.ndarray | None = None) -> np.ndarray:
    """The average stream of equally spaced (or weighted) samples: mean flow, flow-weighted concentrations."""
    # Exact sums (math.fsum), not BLAS dot products: a threaded dot splits
    # a long sum differently for each thread count, and the average must be
    # the same to the last bit on every machine and in every worker.
    weights = np.ones(len(values)) if weights is None else np.asarray(weights, dtype=float)
    flow = math.fsum((values[:, Q] * weights).tolist())
    loads = values * (values[:, Q] * weights)[:, None]
    # One column at a time as Python floats: a long series would otherwise
    # be held as Python floats whole.
    mean = np.array([math.fsum(column.tolist()) for column in loads.T]) / flow
    mean[Q] = flow / math.fsum(weights.tolist())
    return mean


#: The functions of this module that make an influent from keywords alone: what a recipe can name.
_MAKERS = ("constant", "diurnal", "dry", "rain", "storm", "seasonal")


# Measured influents are read in their own module; they are influents like these.
from .tables import FLOW_UNITS, GAPS, TIME_UNITS, WATER_TEMPERATURE, from_table  # noqa: E402, F401
from .characterisation import from_measurements  # noqa: E402, F401
