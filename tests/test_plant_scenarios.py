"""Weather scenarios: reproducible seeded dry weather, the rain event, the storms with their first flush."""

import math

import numpy as np
import pytest

pytest.importorskip("scipy")
pytest.importorskip("pandas")
from sludgekit import _engine  # noqa: E402
from sludgekit.plant import COMPONENTS, influent  # noqa: E402

# NumPy 2 renamed trapz.
trapezoid = getattr(np, "trapezoid", None) or np.trapz

IDX = {name: k for k, name in enumerate(COMPONENTS)}
Q, TEMP, TSS = IDX["Q"], IDX["TEMP"], IDX["TSS"]
CONCENTRATIONS = slice(0, TSS + 1)             # S_I ... TSS
PARTICULATES = ["X_I", "X_S", "X_BH", "X_ND", "TSS"]
SOLUBLES = ["S_I", "S_S", "S_NH", "S_ND", "S_ALK"]
TRACERS = dict(D1=2.5, D2=1e-3, D3=0.0, D4=7.0, D5=123.0)
SCENARIOS = ["dry", "rain", "storm"]
Q0 = influent.REFERENCE["Q"]


def sample(scenario, times):
    return np.array([scenario(t) for t in times])


@pytest.fixture(scope="module")
def sampled():
    """Each scenario (seed 1, with tracers) and plain dry weather every minute from day 0 to day 16."""
    ts = np.arange(16 * 1440 + 1) / 1440.0
    out = {name: sample(getattr(influent, name)(**TRACERS), ts) for name in SCENARIOS}
    return ts, out


def window(ts, a, b):
    return (ts >= a) & (ts <= b)


@pytest.mark.parametrize("name", SCENARIOS)
def test_same_seed_same_influent_to_the_last_bit_another_seed_another(name):
    make = getattr(influent, name)
    ts = np.linspace(-0.3, 15.7, 4001)          # before day 0, across the events, past `days`
    first, again, other = (sample(make(seed=seed), ts) for seed in (7, 7, 8))
    assert make().name == name
    assert np.array_equal(first, again)
    # Flow and the daily load components fluctuate differently under another seed.
    for component in ("Q", "S_S", "X_S", "S_NH"):
        differ = first[:, IDX[component]] != other[:, IDX[component]]
        assert differ.mean() > 0.99, component
    # The rest stays as given (in rain, diluted by the seeded dry flow).
    for component in ("S_I", "S_ALK", "D1") if name == "dry" else ("D1",):
        assert np.array_equal(first[:, IDX[component]], other[:, IDX[component]])


@pytest.mark.parametrize("seed", [1, 2, 12345])
def test_dry_fluctuations_are_small_centred_and_repeat_after_days(seed):
    ts = np.arange(14 * 1440) / 1440.0
    diurnal = sample(influent.diurnal(), ts)
    dry = sample(influent.dry(seed=seed), ts)
    flow = dry[:, Q] / diurnal[:, Q]
    load = dry[:, IDX["X_S"]] / diurnal[:, IDX["X_S"]]
    for factor, spread in ((flow, 0.025), (load, 0.035)):
        assert factor.mean() == pytest.approx(1.0, abs=2e-3)
        assert 0.6 * spread < factor.std() < 1.5 * spread
        assert 0.84 < factor.min() and factor.max() < 1.16
    # All daily load components share one load factor; S_I is not fluctuated.
    for component in ("S_S", "X_I", "X_BH", "S_NH", "S_ND", "X_ND", "TSS"):
        np.testing.assert_allclose(dry[:, IDX[component]] / diurnal[:, IDX[component]], load, rtol=1e-13)
    np.testing.assert_array_equal(dry[:, IDX["S_I"]], diurnal[:, IDX["S_I"]])
    # After `days` the fluctuations repeat from day 0, also for a span that is no whole number of hours.
    for days in (14.0, 10.3):
        d = influent.dry(seed=seed, days=days)
        dd = influent.diurnal()
        fluctuated = [Q, IDX["S_S"], IDX["X_S"]]
        for t in (0.0, 0.01, 0.37, 2.9, 5.123):
            np.testing.assert_allclose(d(t + days)[fluctuated] / dd(t + days)[fluctuated],
                                       d(t)[fluctuated] / dd(t)[fluctuated], rtol=1e-9, err_msg=f"t = {t}")


def joints():
    """Where the curves are pieced together: hourly knots, the wrap at `days`, the event ramps."""
    hours = [k / 24.0 for k in range(0, 14 * 24 + 1, 7)]
    rain = [8.5, 8.75, 10.75, 11.5]
    storm = [9.5, 9.5 + 0.5 / 24, 9.5 + 1 / 24, 9.5 + 2.5 / 24, 9.5 + 3 / 24, 9.75,
             11.5, 11.5 + 1 / 24, 11.5 + 3 / 24, 11.75]
    return hours + rain + storm


@pytest.mark.parametrize("name", SCENARIOS)
def test_curves_and_their_slopes_are_continuous_at_every_joint(name):
    scenario = getattr(influent, name)(**TRACERS)
    h = 1e-7
    for b in joints():
        left, mid, right = scenario(b - h), scenario(b), scenario(b + h)
        scale = np.abs(mid) + 1e-9
        assert (np.abs(right - left) <= 1e-5 * scale).all(), f"jump at day {b}"
        slope_left, slope_right = (mid - left) / h, (right - mid) / h
        # A kink of the hourly fluctuations alone would be a slope jump of about 1 per day.
        assert (np.abs(slope_right - slope_left) <= 1e-2 * scale).all(), f"kink at day {b}"


@pytest.mark.parametrize("name", SCENARIOS)
def test_flows_and_concentrations_stay_positive_and_finite_and_tracers_untouched(sampled, name):
    ts, out = sampled
    values = out[name]
    assert np.isfinite(values).all()
    assert (values[:, Q] > 0.0).all()
    positive = [k for k in range(TSS + 1) if influent.constant()(0.0)[k] > 0.0]
    assert (values[:, positive] > 0.0).all()
    assert (values[:, CONCENTRATIONS] >= 0.0).all()
    assert 13.0 < values[:, TEMP].min() and values[:, TEMP].max() <= 15.0
    for component, value in TRACERS.items():
        assert (values[:, IDX[component]] == value).all(), component


@pytest.mark.parametrize("name, event", [("rain", (8.5, 11.5)), ("storm", (9.5, 11.75))])
def test_outside_its_events_a_scenario_is_dry_weather_to_the_last_bit(sampled, name, event):
    ts, out = sampled
    outside = ~window(ts, *event)
    assert np.array_equal(out[name][outside], out["dry"][outside])
    assert not np.array_equal(out[name][window(ts, *event)], out["dry"][window(ts, *event)])


def test_rain_raises_the_flow_two_and_a_half_times_for_two_days_and_only_dilutes(sampled):
    ts, out = sampled
    wet, dry = out["rain"], out["dry"]
    ratio = wet[:, Q] / dry[:, Q]
    for day in (9, 10):
        inside = window(ts, day, day + 1)
        assert trapezoid(wet[inside, Q], ts[inside]) / trapezoid(dry[inside, Q], ts[inside]) == \
            pytest.approx(2.5, rel=0.03)
    high = ts[ratio > 2.0]
    assert 8.5 < high.min() < 8.75 and 10.75 < high.max() < 11.5
    assert 1.9 < np.mean(ratio > 2.0) * 16 < 2.6          # days above twice the dry flow
    assert ratio.max() < 3.3
    # Dilution: every load of S_I ... TSS stays dry weather's; concentrations fall with the flow.
    np.testing.assert_allclose(wet[:, CONCENTRATIONS] * wet[:, Q:Q + 1],
                               dry[:, CONCENTRATIONS] * dry[:, Q:Q + 1], rtol=1e-12, atol=1e-9)
    plateau = window(ts, 8.75, 10.75)
    np.testing.assert_allclose(wet[plateau, IDX["S_NH"]] * ratio[plateau], dry[plateau, IDX["S_NH"]], rtol=1e-12)
    # Rain water is a little colder.
    drop = dry[plateau, TEMP] - wet[plateau, TEMP]
    assert (drop > 0.8).all() and drop.max() < 1.1


def test_storms_peak_at_three_to_four_times_the_flow_for_hours(sampled):
    ts, out = sampled
    wet, dry = out["storm"], out["dry"]
    ratio = wet[:, Q] / dry[:, Q]
    for start in (9.5, 11.5):
        storm = window(ts, start, start + 0.25)
        assert 2.7 < ratio[storm].max() < 4.0
        assert 3.0 * Q0 < wet[storm, Q].max() < 4.0 * Q0
        hours_high = np.sum(ratio[storm] > 1.5) / 60.0
        assert 2.5 < hours_high < 6.0
        # The rain water flow rises over an hour: half its peak after half an hour.
        extra = wet[storm, Q] - dry[storm, Q]
        assert 20.0 / 1440 < ts[storm][np.argmax(extra >= 0.5 * extra.max())] - start < 40.0 / 1440


def test_first_flush_raises_the_particulate_load_in_the_first_storm_only(sampled):
    ts, out = sampled
    wet, dry = out["storm"], out["dry"]
    load = wet[:, CONCENTRATIONS] * wet[:, Q:Q + 1]
    dry_load = dry[:, CONCENTRATIONS] * dry[:, Q:Q + 1]
    extra = load - dry_load
    first, second = window(ts, 9.5, 9.75), window(ts, 11.5, 11.75)
    base = influent.constant()(0.0)
    for component in PARTICULATES:
        k = IDX[component]
        # Washed-out mass: 6 Q c for 0.5 h x 1/2 (rise) + 2 h x 1/2 (decay).
        expected = (6.0 * Q0 * base[k] * 1.25 / 24.0 if component != "TSS"
                    else 0.75 * 6.0 * Q0 * (base[IDX["X_I"]] + base[IDX["X_S"]] + base[IDX["X_BH"]]) * 1.25 / 24.0)
        assert trapezoid(extra[first, k], ts[first]) == pytest.approx(expected, rel=1e-3), component
        # Concentrations first rise well above dry weather's, then dilution wins.
        c = wet[:, k] / dry[:, k]
        assert c[window(ts, 9.5, 9.5 + 0.75 / 24)].max() > 2.0, component
        assert c[window(ts, 9.5 + 2.5 / 24, 9.5 + 3.5 / 24)].max() < 0.5, component
        assert c[second].max() <= 1.0 + 1e-12, component
    # TSS follows the flushed particulate COD with 0.75 g SS/g COD.
    cod = extra[:, IDX["X_I"]] + extra[:, IDX["X_S"]] + extra[:, IDX["X_BH"]]
    np.testing.assert_allclose(extra[first, TSS], 0.75 * cod[first], rtol=1e-9, atol=1e-6 * Q0)
    # Soluble loads stay dry weather's in both storms, particulate ones in the second.
    solubles = [IDX[c] for c in SOLUBLES]
    np.testing.assert_allclose(load[:, solubles], dry_load[:, solubles], rtol=1e-12)
    np.testing.assert_allclose(load[second], dry_load[second], rtol=1e-12, atol=1e-9)


@pytest.mark.parametrize("name", ["rain", "storm"])
def test_first_flush_follows_the_callers_particulates(name):
    """A caller's X_P is washed out too, and the flushed TSS counts it; rain never adds particulates."""
    scenario = getattr(influent, name)(X_P=20.0)
    dry = influent.dry(X_P=20.0)
    t = 9.5 + 0.5 / 24
    extra = scenario(t)[:TSS + 1] * scenario(t)[Q] - dry(t)[:TSS + 1] * dry(t)[Q]
    if name == "rain":
        np.testing.assert_allclose(extra, 0.0, atol=1e-9 * Q0 * 300)
    else:
        assert extra[IDX["X_P"]] == pytest.approx(6.0 * Q0 * 20.0, rel=1e-9)
        cod = sum(extra[IDX[c]] for c in ("X_I", "X_S", "X_BH", "X_BA", "X_P"))
        assert extra[TSS] == pytest.approx(0.75 * cod, rel=1e-9)


@pytest.mark.parametrize("seed", [1, 5])
def test_every_scenario_averages_to_its_dry_weather_week(seed):
    averages = [getattr(influent, name)(seed=seed).average for name in SCENARIOS]
    assert np.array_equal(averages[0], averages[1]) and np.array_equal(averages[0], averages[2])
    # Independently: the trapezoidal rule on a 20-second grid over days 0 to 7.
    ts = np.linspace(0.0, 7.0, 7 * 4320 + 1)
    values = sample(influent.dry(seed=seed), ts)
    water = trapezoid(values[:, Q], ts)
    expected = trapezoid(values * values[:, Q:Q + 1], ts, axis=0) / water
    expected[Q] = water / 7.0
    np.testing.assert_allclose(averages[0], expected, rtol=1e-6)
    # Near, not equal to, the diurnal average: the fluctuations have mean 1 but shift it a little.
    diurnal = influent.diurnal().average
    np.testing.assert_allclose(averages[0], diurnal, rtol=0.02)
    assert not np.array_equal(averages[0], diurnal)


@pytest.mark.parametrize("call, words", [
    (lambda: influent.dry(days=0.0), "positive"),
    (lambda: influent.dry(days=-3.0), "positive"),
    (lambda: influent.dry(days=math.nan), "positive"),
    (lambda: influent.rain(days="two weeks"), "number"),
    (lambda: influent.rain(days=11.0), "rain"),
    (lambda: influent.storm(days=11.7), "second storm"),
    (lambda: influent.storm(S_XX=1.0), "S_XX"),
])
def test_bad_arguments_are_refused(call, words):
    with pytest.raises(ValueError, match=words):
        call()


@pytest.mark.parametrize("name, shift, days", [("rain", 8.4, 3.3), ("storm", 9.4, 2.5)])
def test_the_plant_carries_the_tracer_through_the_event_unchanged(name, shift, days):
    from sludgekit.plant import Plant, PlantConfig

    c = TRACERS["D1"]
    scenario = getattr(influent, name)(D1=c)
    def shifted(t):
        return scenario(t + shift)

    plant = Plant(PlantConfig(activate=True), influent=shifted)
    y = plant.initial_state()
    for part in plant.reactor_slices:
        y[part.start + IDX["D1"]] = c
    slot = plant.settler_slice.start + 10 * 15          # D1 is the settler's slot 15 (its slots skip Q)
    y[slot:slot + 10] = c
    y[plant.lag_slice.start + IDX["D1"]] = c * y[plant.lag_slice.start + Q]   # the lag holds loads
    result = plant.simulate(days, influent=shifted, start=y, samples=int(days * 48) + 1, progress=False)
    assert result.stream("influent")["Q"].max() > 2.0 * result.stream("influent")["Q"].iloc[0]
    for stream in plant.stream_names():
        d1 = result.stream(stream)["D1"].to_numpy()
        np.testing.assert_allclose(d1, c, rtol=1e-9, atol=0.0, err_msg=stream)


# -- the flows: base flow Q, mean_flow -------------------------------------------------

def test_the_flows_the_influents_document():
    # The base flow Q is a mid-week day's mean; the weekly factor makes the weekly mean 0.96 Q, and the
    # seeded fluctuations of the scenarios move their first week's mean a little above it for seed 1.
    assert influent.constant().average[Q] == 18446.0
    assert influent.diurnal().average[Q] == pytest.approx(0.96 * 18446.0, rel=1e-12)
    assert influent.diurnal(Q=40000.0).average[Q] == pytest.approx(38400.0, rel=1e-12)
    assert round(influent.dry().average[Q], 2) == 17722.46
    assert round(influent.dry(Q=40000.0).average[Q]) == 38431
    assert round(influent.dry(mean_flow=40000.0).native["flow0"]) == 41633


MEAN_FLOW_CASES = [
    (influent.constant, {}), (influent.diurnal, {}), (influent.dry, {}), (influent.dry, {"seed": 7}),
    (influent.dry, {"days": 609.0}), (influent.rain, {"S_NH": 40.0}), (influent.storm, {"seed": 3}),
]


@pytest.mark.parametrize("mean_flow", [40000.0, 1234.5])
@pytest.mark.parametrize("make, keywords", MEAN_FLOW_CASES,
                         ids=["constant", "diurnal", "dry", "dry-seed-7", "dry-609-days", "rain", "storm"])
def test_mean_flow_is_the_average_flow_and_scales_every_flow_alike(make, keywords, mean_flow):
    scaled, base = make(mean_flow=mean_flow, **keywords), make(**keywords)
    assert scaled.average[Q] == pytest.approx(mean_flow, rel=1e-9, abs=0.0)
    # Every flow, the rain water and storms included, scales by one factor; the concentrations stay.
    ts = np.array([0.0, 0.37, 3.9, 6.0, 8.8, 9.6, 10.1, 11.6, 13.2])
    a, b = sample(scaled, ts), sample(base, ts)
    np.testing.assert_allclose(a[:, Q] / b[:, Q], mean_flow / base.average[Q], rtol=1e-12)
    np.testing.assert_allclose(np.delete(a, Q, axis=1), np.delete(b, Q, axis=1), rtol=1e-12, atol=1e-12)
    # The plant engine's copy of the influent is scaled with it, to the same bits.
    np.testing.assert_array_equal(_engine.influent(scaled.native, ts), a)


def test_seasonal_mean_flow_is_its_dry_weathers_with_infiltration_and_rain_on_top():
    seasonal = influent.seasonal(mean_flow=40000.0, seed=2)
    dry = influent.dry(seed=2, days=609.0, mean_flow=40000.0)
    assert seasonal.native["flow0"] == dry.native["flow0"]
    assert seasonal.average[Q] > 1.05 * 40000.0


@pytest.mark.parametrize("call, words", [
    (lambda: influent.dry(mean_flow=40000.0, Q=18446.0), "Q .* or as mean_flow"),
    (lambda: influent.constant(mean_flow=0.0), "mean_flow must be a positive"),
    (lambda: influent.diurnal(mean_flow=-1.0), "mean_flow must be a positive"),
    (lambda: influent.rain(mean_flow=math.nan), "mean_flow must be a finite"),
    (lambda: influent.seasonal(mean_flow="lots"), "mean_flow must be a number"),
])
def test_bad_mean_flows_are_refused(call, words):
    with pytest.raises(ValueError, match=words):
        call()
