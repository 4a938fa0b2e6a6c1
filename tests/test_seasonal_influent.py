"""The seasonal influent: seeded dry weather over a year and more, its yearly waves and events, the engine's
evaluation of it to the same bits, and the evaluation window it brings."""

import math

import numpy as np
import pytest

pytest.importorskip("scipy")
from sludgekit import _engine  # noqa: E402
from sludgekit.plant import COMPONENTS, Plant, evaluate, influent  # noqa: E402
from sludgekit.plant.influent import seasonal  # noqa: E402

# NumPy 2 renamed trapz.
trapezoid = getattr(np, "trapezoid", None) or np.trapz

IDX = {name: k for k, name in enumerate(COMPONENTS)}
Q, TEMP, TSS = IDX["Q"], IDX["TEMP"], IDX["TSS"]
CONCENTRATIONS = slice(0, TSS + 1)             # S_I ... TSS
Q0 = influent.REFERENCE["Q"]
YEAR, COLDEST = 364.0, 55.0


def bits(a):
    return np.ascontiguousarray(a, dtype=float).view(np.int64)


def python(scenario, times):
    return np.array([scenario(float(t)) for t in times])


def native(scenario, times):
    return _engine.influent(scenario.native, np.asarray(times, dtype=float))


def during(events, ts, pad=0.0):
    """Where ``ts`` lies within an event (widened by ``pad`` days on both sides)."""
    inside = np.zeros(len(ts), dtype=bool)
    for e in events:
        inside |= (ts > e.start - pad) & (ts < e.end + pad)
    return inside


def event_times(scenario):
    """Each event's joints, just inside and outside them, its flush's peak and its middle."""
    times = []
    for e in scenario.events:
        top = e.start + e.rise + e.hold
        for b in (e.start, e.start + e.rise, top, e.end, e.start + 0.5 / 24, e.start + 2.5 / 24):
            times += [b, np.nextafter(b, -np.inf), np.nextafter(b, np.inf), b + 1e-6]
        times += [e.start + e.rise / 2, (e.start + e.end) / 2]
    return times


# -- the same influent, in Python and in the engine --------------------------------------------------------------


SCENARIOS = {
    "seasonal": lambda: seasonal(),
    "seasonal seed 5, flat, with X_P and tracers": lambda: seasonal(seed=5, amplitude=0.0, X_P=20.0, D1=2.5, D4=7.0),
    "seasonal, 30 days, colder": lambda: seasonal(temperature=9.0, amplitude=4.0, seed=3, days=30.0, evaluated=10.0),
    "dry": lambda: influent.dry(seed=4),
    "rain": lambda: influent.rain(),
    "storm": lambda: influent.storm(),
}


@pytest.mark.parametrize("make", SCENARIOS.values(), ids=SCENARIOS.keys())
def test_the_engine_evaluates_each_weather_influent_to_the_same_bits(make):
    scenario = make()
    span = getattr(scenario, "days", None) or 14.0
    times = np.r_[np.linspace(-1.0, span + 10.0, 12001), event_times(scenario), 8.5, 9.5, 9.51, 11.5, 11.55,
                  span, np.nextafter(span, 0.0), YEAR, 2 * YEAR, COLDEST, 0.0, -0.0, 1e5]
    assert np.array_equal(bits(python(scenario, times)), bits(native(scenario, times)))


# -- seeds ---------------------------------------------------------------------------------------------------------


def test_same_seed_same_influent_to_the_last_bit_another_seed_another():
    ts = np.linspace(-0.5, 615.0, 4001)
    first, again, other = (seasonal(seed=seed) for seed in (7, 7, 8))
    assert np.array_equal(bits(python(first, ts)), bits(python(again, ts)))
    assert first.events == again.events and first.events != other.events
    a, b = python(first, ts), python(other, ts)
    for component in ("Q", "S_S", "X_S", "S_NH", "S_I"):            # S_I: diluted by other rain
        assert (a[:, IDX[component]] != b[:, IDX[component]]).mean() > 0.99, component


@pytest.mark.parametrize("seed", [1, 2, 3, 11, 12345])
def test_a_year_holds_a_few_tens_of_rain_days_and_a_handful_of_storms(seed):
    scenario = seasonal(seed=seed)
    events = scenario.events
    year = [e for e in events if 245.0 <= e.start < 609.0]
    rains = [e for e in year if e.kind == "rain"]
    storms = [e for e in year if e.kind == "storm"]
    assert 12 <= len(rains) <= 45 and 1 <= len(storms) <= 12
    assert 15.0 < sum(e.end - e.start for e in rains) < 70.0       # days of rain water
    # In time order, apart by at least 6 hours, all within the run.
    for before, after in zip(events, events[1:]):
        assert after.start >= before.end + 0.25
    assert events[0].start >= 0.0 and events[-1].end <= 609.0
    for e in events:
        low, high = (0.5, 1.5) if e.kind == "rain" else (2.0, 3.0)
        assert low * Q0 <= e.peak <= high * Q0
        assert (e.flush == 0.0) if e.kind == "rain" else (0.0 < e.flush <= 1.0)


def test_rain_comes_mostly_in_late_winter_and_storms_in_summer():
    near = {"rain": [], "storm": []}
    for seed in range(20):
        for e in seasonal(seed=seed).events:
            # Within a quarter of a year of the day each kind is most frequent (60 and 196).
            peak = 60.0 if e.kind == "rain" else 196.0
            near[e.kind].append(abs((e.start - peak + YEAR / 2) % YEAR - YEAR / 2) < YEAR / 4)
    # Thinned Poisson processes: a share (1 + swing 2/pi) / 2 lies in that half of the year.
    assert np.mean(near["rain"]) == pytest.approx((1 + 0.5 * 2 / math.pi) / 2, abs=0.06)
    assert np.mean(near["storm"]) == pytest.approx((1 + 0.8 * 2 / math.pi) / 2, abs=0.1)


def test_curves_and_their_slopes_are_continuous_at_every_events_joints():
    # Every ramp is a quintic smoothstep, and a flush ends before its storm's rain does.
    scenario = seasonal(seed=2)
    h = 1e-7
    joints = [b for e in scenario.events for b in (e.start, e.start + e.rise, e.start + e.rise + e.hold, e.end,
                                                     e.start + 0.5 / 24, e.start + 2.5 / 24)]
    assert len(joints) > 200
    for b in joints:
        left, mid, right = scenario(b - h), scenario(b), scenario(b + h)
        scale = np.abs(mid) + 1e-9
        # A flush moves the particulates by up to some 100 times their value per day.
        assert (np.abs(right - left) <= 1e-4 * scale).all(), f"jump at day {b}"
        # A kink of the hourly fluctuations alone would be a slope jump of about 1 per day.
        assert (np.abs((right - mid) / h - (mid - left) / h) <= 1e-2 * scale).all(), f"kink at day {b}"


# -- temperature, water, flush -----------------------------------------------------------------------------------


@pytest.mark.parametrize("temperature, amplitude", [(15.0, 5.0), (12.0, 3.0), (15.0, 0.0)])
def test_the_temperature_swings_once_a_year_coldest_in_late_february(temperature, amplitude):
    scenario = seasonal(temperature=temperature, amplitude=amplitude)
    ts = np.arange(609 * 96 + 1) / 96.0                             # every 15 minutes
    t = native(scenario, ts)[:, TEMP]
    dry = ~during(scenario.events, ts)
    assert dry.mean() > 0.8
    # Rain water cools the influent by up to 1.5 degC, never warms it.
    lowest = temperature - amplitude
    assert t.min() >= lowest - 1.5 and (t[~dry] < t.max()).all()
    if amplitude == 0.0:
        assert (t[dry] == temperature).all() and (t[~dry] < temperature).any()
        return
    for start in (0.0, 245.0):                                      # the first year, and the evaluated one
        year = dry & (ts >= start) & (ts < start + YEAR)
        days, values = ts[year], t[year]
        assert values.min() == pytest.approx(lowest, abs=2e-3 * amplitude)
        assert values.max() == pytest.approx(temperature + amplitude, abs=2e-3 * amplitude)
        assert (days[np.argmin(values)] - COLDEST) % YEAR == pytest.approx(0.0, abs=2.0)
        assert (days[np.argmax(values)] - COLDEST - YEAR / 2) % YEAR == pytest.approx(0.0, abs=2.0)


@pytest.fixture(scope="module")
def seed_1():
    """Seed 1's seasonal influent and its dry weather, every 2 minutes over the 609 days (the engine's)."""
    scenario = seasonal(seed=1)
    ts = np.arange(609 * 720 + 1) / 720.0
    return scenario, ts, native(scenario, ts), native(influent.dry(seed=1, days=609.0), ts)


def test_the_water_is_dry_weather_infiltration_and_each_events_rain(seed_1):
    scenario, ts, wet, dry = seed_1
    extra = wet[:, Q] - dry[:, Q]
    # Infiltration: 0.05 Q (1 + cos(2 pi (t - 60) / 364)), worked out over the 609 days.
    omega = 2 * math.pi / YEAR
    infiltration = 0.05 * Q0 * (609.0 + (math.sin(omega * (609.0 - 60.0)) - math.sin(omega * -60.0)) / omega)
    rain = sum(e.peak * (e.rise / 2 + e.hold + e.fall / 2) for e in scenario.events)
    assert trapezoid(extra, ts) == pytest.approx(infiltration + rain, rel=1e-7)
    assert rain > infiltration > 0.0
    # Event by event: the quintic ramps hold half the peak on average.
    soak = 0.05 * Q0 * (1.0 + np.cos(omega * (ts - 60.0)))
    for e in scenario.events:
        inside = (ts >= e.start - 0.01) & (ts <= e.end + 0.01)
        water = trapezoid(extra[inside] - soak[inside], ts[inside])
        assert water == pytest.approx(e.peak * (e.rise / 2 + e.hold + e.fall / 2), rel=1e-6), e
    # Between events only the infiltration adds water, with the sewage's temperature.
    outside = ~during(scenario.events, ts)
    np.testing.assert_allclose(extra[outside], soak[outside], rtol=1e-9, atol=1e-9 * Q0)
    assert soak.max() == pytest.approx(0.1 * Q0) and soak.min() == pytest.approx(0.0, abs=1e-6 * Q0)
    # Every pollutant load but the flushed particulates' is dry weather's.
    for component in ("S_I", "S_S", "S_NH", "S_ALK"):
        k = IDX[component]
        np.testing.assert_allclose(wet[:, k] * wet[:, Q], dry[:, k] * dry[:, Q], rtol=1e-12)


def test_the_average_is_the_evaluated_years(seed_1):
    scenario, ts, wet, _ = seed_1
    year = ts >= 245.0
    water = trapezoid(wet[year, Q], ts[year])
    average = scenario.average
    assert average[Q] == pytest.approx(water / 364.0, rel=1e-6)
    for component in ("S_S", "X_S", "S_NH", "TSS", "TEMP"):
        k = IDX[component]
        assert average[k] == pytest.approx(trapezoid(wet[year, k] * wet[year, Q], ts[year]) / water, rel=1e-6)
    # More water than dry weather brings (infiltration and rain), the same loads.
    dry = influent.dry(seed=1, days=609.0).average
    assert 1.05 * dry[Q] < average[Q] < 1.2 * dry[Q]
    assert average[IDX["S_NH"]] * average[Q] == pytest.approx(dry[IDX["S_NH"]] * dry[Q], rel=0.03)


def test_the_average_of_a_short_scenario_over_its_evaluated_days_in_python():
    # A seed with a storm in the evaluated days: 14 to 20.
    scenario = next(s for s in (seasonal(seed=seed, days=20.0, evaluated=6.0) for seed in range(200))
                    if any(e.kind == "storm" and 14.0 < e.start < 19.5 for e in s.events))
    ts = np.linspace(14.0, 20.0, 6 * 1440 + 1)
    values = python(scenario, ts)
    water = trapezoid(values[:, Q], ts)
    expected = trapezoid(values * values[:, Q:Q + 1], ts, axis=0) / water
    expected[Q] = water / 6.0
    np.testing.assert_allclose(scenario.average, expected, rtol=1e-6)


def test_a_storm_starts_with_a_first_flush_of_particulates(seed_1):
    scenario, ts, wet, dry = seed_1
    storms = [e for e in scenario.events if e.kind == "storm"]
    rains = [e for e in scenario.events if e.kind == "rain"]
    assert len(storms) >= 3
    base = influent.constant()(0.0)
    cod = base[IDX["X_I"]] + base[IDX["X_S"]] + base[IDX["X_BH"]]
    load, dry_load = wet[:, CONCENTRATIONS] * wet[:, Q:Q + 1], dry[:, CONCENTRATIONS] * dry[:, Q:Q + 1]
    for e in storms:
        inside = (ts >= e.start) & (ts <= e.end)
        # Washed-out TSS: the flush's share of 0.75 x 6 Q x particulate COD, 1.25 hours of it (rise and decay halved).
        flushed = trapezoid(load[inside, TSS] - dry_load[inside, TSS], ts[inside])
        assert flushed == pytest.approx(e.flush * 0.75 * 6.0 * Q0 * cod * 1.25 / 24.0, rel=1e-4), e
        # The concentration rises well above dry weather's in the first 45 minutes, then dilution wins.
        before = wet[np.searchsorted(ts, e.start) - 1, TSS]
        first = (ts > e.start) & (ts < e.start + 0.75 / 24)
        if e.flush > 0.5:
            assert wet[first, TSS].max() > 1.5 * before, e
        late = (ts > e.start + 2.5 / 24) & (ts < e.start + 2.75 / 24)         # flushed, still raining
        assert wet[late, TSS].max() < 0.6 * before, e
    # Rain only dilutes: its particulate loads are dry weather's.
    inside = during(rains, ts)
    np.testing.assert_allclose(load[inside, TSS], dry_load[inside, TSS], rtol=1e-12)


# -- arguments --------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("kwargs, words", [
    (dict(days=0.0), "positive"),
    (dict(days=math.nan), "positive"),
    (dict(days="a year"), "number"),
    (dict(evaluated=700.0), "evaluated"),
    (dict(evaluated=0.0), "evaluated"),
    (dict(evaluated=math.inf), "evaluated must be a finite"),
    (dict(amplitude=-1.0), "amplitude"),
    (dict(amplitude=math.nan), "amplitude"),
    (dict(amplitude="large"), "amplitude must be a number"),
    (dict(temperature=5.0, amplitude=4.0), "below 0 degC"),
    (dict(temperature=math.nan), "temperature must be a finite"),
    (dict(seed=-1), "seed"),
    (dict(seed=1.5), "seed"),
    (dict(seed=True), "seed"),
    (dict(seed="one"), "seed"),
    (dict(S_XX=1.0), "S_XX"),
])
def test_bad_arguments_are_refused(kwargs, words):
    with pytest.raises(ValueError, match=words):
        seasonal(**kwargs)


@pytest.mark.parametrize("change, words", [
    (lambda d: d.update(peaks=d["peaks"][:-1]), "malformed seasonal"),
    (lambda d: d.update(shares=np.r_[d["shares"], 0.0]), "malformed seasonal"),
    (lambda d: d["events"].__setitem__(0, d["events"][5] + 1.0), "in order"),
    (lambda d: d["events"].__setitem__(5, math.nan), "in order"),
    (lambda d: d.update(cubics=np.zeros(0)), "malformed seasonal"),
    (lambda d: d.pop("omega"), "omega"),
])
def test_the_engine_refuses_a_malformed_description(change, words):
    description = {k: (v.copy() if isinstance(v, np.ndarray) else v) for k, v in seasonal(days=40.0).native.items()}
    change(description)
    with pytest.raises((ValueError, KeyError), match=words):
        _engine.influent(description, np.zeros(3))


# -- the run and its evaluation ----------------------------------------------------------------------------------


def test_runs_of_it_last_its_days_and_are_evaluated_over_its_last_days():
    from sludgekit.plant import cli
    from sludgekit.plant.ensembles import Run

    scenario = seasonal()
    assert (scenario.days, scenario.evaluation_days) == (609.0, 364.0)
    assert cli._dynamic_days(scenario, None) == 609.0 and cli._dynamic_days(scenario, 30.0) == 30.0
    run = Run({"influent": "seasonal", "seed": 3})
    made = run.influent()
    assert made.events == seasonal(seed=3).events and run._days(run.config(), made) == 609.0
    assert run.inputs()["seed"] == 3
    # A short one: evaluated over its last half day by default; the whole run where it is shorter.
    short = seasonal(days=2.0, evaluated=0.5)
    result = Plant().simulate(2.0, influent=short, samples=5, progress=False)
    default = evaluate(result)
    assert (default.start, default.end) == (1.5, 2.0)
    assert default.to_dict() == evaluate(result, 1.5, 2.0).to_dict()
    assert evaluate(result, end=1.0).start == 0.5
    longer = Plant().simulate(0.3, influent=short, samples=3, progress=False)
    assert (evaluate(longer).start, evaluate(longer).end) == (0.0, 0.3)
