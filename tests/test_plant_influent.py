"""Influents: tabled data against the constant one, interpolation, checks, the diurnal wave."""

import numpy as np
import pytest

pd = pytest.importorskip("pandas")
pytest.importorskip("scipy")
from sludgekit.plant import COMPONENTS, influent  # noqa: E402

# NumPy 2 renamed trapz.
trapezoid = getattr(np, "trapezoid", None) or np.trapz

Q = COMPONENTS.index("Q")
DAILY_LOAD = ("S_S", "X_I", "X_S", "X_BH", "S_NH", "S_ND", "X_ND", "TSS")


@pytest.fixture(scope="module")
def reference():
    return influent.constant()(0.0).copy()


def constant_table(reference, times=(0.0, 0.5, 2.0, 7.25)):
    return pd.DataFrame({"time": list(times), **{c: [reference[k]] * len(times) for k, c in enumerate(COMPONENTS)}})


@pytest.mark.parametrize("interpolation", ["linear", "previous"])
@pytest.mark.parametrize("as_csv", [False, True], ids=["frame", "csv"])
def test_a_constant_table_is_the_constant_influent(reference, interpolation, as_csv, tmp_path):
    table = constant_table(reference)
    if as_csv:
        table.to_csv(tmp_path / "influent.csv", index=False)
        table = tmp_path / "influent.csv"
    tabled = influent.from_table(table, interpolation=interpolation)
    # Row times, between rows, before the first and after the last.
    for t in (0.0, 0.5, 0.3, 1.1, 2.0, 6.9, 7.25, -1.0, 30.0):
        np.testing.assert_allclose(tabled(t), reference, rtol=1e-12, atol=0.0, err_msg=f"t = {t}")
    np.testing.assert_allclose(tabled.average, reference, rtol=1e-12)


TWO_ROWS = pd.DataFrame({"time": [1.0, 3.0], "Q": [1000.0, 3000.0], "S_NH": [10.0, 30.0], "TEMP": [12.0, 16.0]})


@pytest.mark.parametrize("interpolation, t, expected", [
    ("linear", 2.0, {"Q": 2000.0, "S_NH": 20.0, "TEMP": 14.0}),
    ("linear", 1.5, {"Q": 1500.0, "S_NH": 15.0, "TEMP": 13.0}),
    ("linear", 0.0, {"Q": 1000.0, "S_NH": 10.0, "TEMP": 12.0}),
    ("linear", 9.0, {"Q": 3000.0, "S_NH": 30.0, "TEMP": 16.0}),
    ("previous", 2.0, {"Q": 1000.0, "S_NH": 10.0, "TEMP": 12.0}),
    ("previous", 2.999, {"Q": 1000.0, "S_NH": 10.0, "TEMP": 12.0}),
    ("previous", 3.0, {"Q": 3000.0, "S_NH": 30.0, "TEMP": 16.0}),
    ("previous", 0.5, {"Q": 1000.0, "S_NH": 10.0, "TEMP": 12.0}),
])
def test_interpolation_between_rows(interpolation, t, expected):
    s = influent.from_table(TWO_ROWS, interpolation=interpolation)(t)
    full = {c: 0.0 for c in COMPONENTS} | expected     # columns left out are zero
    np.testing.assert_allclose(s, [full[c] for c in COMPONENTS], rtol=1e-14, atol=0.0)


@pytest.mark.parametrize("interpolation, mean_flow", [
    # Q = 100 on [0, 1), 200 on [1, 3): held, (100 * 1 + 200 * 2) / 3; linear, (150 * 1 + 300 * 2) / 3.
    ("previous", 500.0 / 3.0),
    ("linear", 250.0),
], ids=["previous", "linear"])
def test_table_average_is_the_time_mean_of_what_it_returns(interpolation, mean_flow):
    table = pd.DataFrame({"time": [0.0, 1.0, 3.0], "Q": [100.0, 200.0, 400.0]})
    tabled = influent.from_table(table, interpolation=interpolation)
    ts = np.linspace(0.0, 3.0, 30001)
    sampled = np.array([tabled(t)[Q] for t in ts])
    assert trapezoid(sampled, ts) / 3.0 == pytest.approx(mean_flow, rel=1e-3)
    assert tabled.average_flow == pytest.approx(mean_flow, rel=1e-12)


@pytest.mark.parametrize("table, words", [
    (pd.DataFrame({"time": [0.0, 1.0], "Q": [1.0, 2.0], "S_XX": [0.0, 0.0]}), ["S_XX"]),
    (pd.DataFrame({"time": [0.0, 1.0, 1.0, 2.0], "Q": [1.0, 2.0, 3.0, 4.0]}), ["row 2", "time 1"]),
    (pd.DataFrame({"time": [0.0, 2.0, 1.5], "Q": [1.0, 2.0, 3.0]}), ["time 1.5"]),
    (pd.DataFrame({"t": [0.0, 1.0], "Q": [1.0, 2.0]}), ["'time'"]),
    (pd.DataFrame({"time": [], "Q": []}), ["no rows"]),
    (pd.DataFrame({"time": [0.0, 1.0], "Q": [1.0, float("nan")]}), ["not finite"]),
    (pd.DataFrame({"time": [0.0, 1.0], "Q": ["a", "b"]}), ["not a number"]),
])
def test_bad_tables_are_refused(table, words):
    with pytest.raises(ValueError) as info:
        influent.from_table(table)
    for word in words:
        assert word in str(info.value)


def test_bad_table_file_and_interpolation_are_refused(tmp_path):
    missing = tmp_path / "nowhere.csv"
    with pytest.raises(ValueError, match="nowhere.csv"):
        influent.from_table(missing)
    (tmp_path / "bad.csv").write_text("time,Q,S_NHX\n0,1,2\n")
    with pytest.raises(ValueError, match="S_NHX"):
        influent.from_table(tmp_path / "bad.csv")
    with pytest.raises(ValueError, match="interpolation"):
        influent.from_table(TWO_ROWS, interpolation="cubic")


@pytest.fixture(scope="module")
def week():
    """The diurnal influent sampled every 30 s over one week."""
    ts = np.linspace(0.0, 7.0, 7 * 2880 + 1)
    d = influent.diurnal()
    return ts, np.array([d(t) for t in ts]), d


def day_mean(ts, values, day):
    inside = (ts >= day) & (ts <= day + 1)
    return trapezoid(values[inside], ts[inside], axis=0)


def test_diurnal_daily_flow_means_stay_within_the_weekly_factor(week, reference):
    ts, values, _ = week
    q0 = reference[Q]
    means = np.array([day_mean(ts, values[:, Q], day) for day in range(7)]) / q0
    # The daily wave averages out over a day; the weekly factor lowers each day by 0 to 8 %.
    assert ((means > 0.92) & (means <= 1.0)).all(), means
    assert means[2] == pytest.approx(1.0, abs=2e-3)           # the middle of the week is not lowered
    assert set(np.argsort(means)[:2]) == {5, 6}                # the weekend is the lowest
    # The wave itself: a midday peak near +25 % above the day's level and a night low near -25 %.
    day2 = values[(ts >= 2.0) & (ts <= 3.0), Q] / q0
    assert 1.25 < day2.max() < 1.33 and 0.66 < day2.min() < 0.76


def test_diurnal_average_is_the_time_mean_of_the_flow(week):
    ts, values, d = week
    assert d.average_flow == pytest.approx(trapezoid(values[:, Q], ts) / 7.0, rel=1e-3)


def test_diurnal_load_wave_moves_only_the_daily_load(week, reference):
    ts, values, _ = week
    others = [k for k, c in enumerate(COMPONENTS) if c not in DAILY_LOAD and c != "Q"]
    np.testing.assert_array_equal(values[:, others], np.broadcast_to(reference[others], (len(ts), len(others))))
    load = [COMPONENTS.index(c) for c in DAILY_LOAD]
    factor = values[:, load] / reference[load]
    # One common factor for every load component, averaging 1 over each day, +-30 %.
    np.testing.assert_allclose(factor, np.repeat(factor[:, :1], len(load), axis=1), rtol=1e-13)
    for day in range(7):
        assert day_mean(ts, factor[:, 0], day) == pytest.approx(1.0, abs=1e-9)
    assert factor.max() == pytest.approx(1.3, abs=1e-6) and factor.min() == pytest.approx(0.7, abs=1e-6)


@pytest.mark.parametrize("make", [influent.constant, influent.diurnal])
def test_built_in_influents_take_temperature_and_components(make):
    s = make(temperature=11.5, S_NH=40.0, D1=2.0)(0.4)
    assert s[COMPONENTS.index("TEMP")] == 11.5 and s[COMPONENTS.index("D1")] == 2.0
    base = make()(0.4)
    assert s[COMPONENTS.index("S_NH")] == pytest.approx(base[COMPONENTS.index("S_NH")] * 40.0 / 31.56, rel=1e-14)
    with pytest.raises(ValueError, match="S_QQ"):
        make(S_QQ=1.0)
