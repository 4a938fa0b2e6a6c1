"""Influents: tabled data against the constant one, interpolation, checks, units, date-times and gaps of
tables, the diurnal wave."""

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
    table = pd.DataFrame({"time": [0.0, 1.0, 3.0], "Q": [100.0, 200.0, 400.0], "TEMP": 15.0})
    tabled = influent.from_table(table, interpolation=interpolation)
    ts = np.linspace(0.0, 3.0, 30001)
    sampled = np.array([tabled(t)[Q] for t in ts])
    assert trapezoid(sampled, ts) / 3.0 == pytest.approx(mean_flow, rel=1e-3)
    assert tabled.average_flow == pytest.approx(mean_flow, rel=1e-12)


def frame(index=None, **columns):
    """A table with a time, flow and temperature column unless given, and the given columns."""
    base = {"time": [0.0, 0.5, 1.0], "Q": [100.0, 200.0, 300.0], "TEMP": 15.0}
    return pd.DataFrame(base | columns, index=index)


NAN, INF = float("nan"), float("inf")
LABELS = [10, 20, 30]

# Tables that are refused, each with the fragments its message must hold:
# the column and the row (a DataFrame's index label) of the first bad value.
BAD_FRAMES = [
    (frame(S_XX=0.0), {}, ["S_XX"]),
    (frame(time=[0.0, 1.0, 1.0]), {}, ["column time, row 2", "repeats", "time 1 d", "of row 1"]),
    (frame(time=[0.0, 2.0, 1.5]), {}, ["row 2", "time 1.5 d comes before"]),
    (frame(time=[0.0, NAN, 1.0], index=LABELS), {}, ["column time, row 20 (index label)", "missing"]),
    (frame(time=[0.0, 0.5, INF]), {}, ["column time, row 2", "inf"]),
    (frame(time=[True, False, True]), {}, ["column time, row 0", "boolean"]),
    (pd.DataFrame({"t": [0.0, 1.0], "Q": [1.0, 2.0], "TEMP": 15.0}), {}, ["'time'"]),
    (frame().set_index("time"), {}, ["'time'", "reset_index"]),
    (frame().iloc[:0], {}, ["no rows"]),
    (frame().drop(columns="Q"), {}, ["flow Q"]),
    (frame().drop(columns="TEMP"), {}, ["temperature TEMP"]),
    (frame().drop(columns=["Q", "TEMP"]), {}, ["flow Q", "temperature TEMP"]),
    (frame(Q=[1.0, 2.0, 0.0], index=LABELS), {}, ["column Q, row 30 (index label)", "flow 0 m3/d is not positive"]),
    (frame(Q=[-1.0, 2.0, 3.0]), {"flow_unit": "l/s"}, ["column Q, row 0", "-1 l/s is not positive"]),
    (frame(Q=[1.0, INF, 3.0]), {}, ["column Q, row 1", "inf is not finite"]),
    (frame(S_NH=[1.0, -0.5, 1.0], index=["a", "b", "c"]), {}, ["column S_NH, row b (index label)", "negative"]),
    (frame(TEMP=[15.0, 15.0, -300.0]), {}, ["column TEMP, row 2", "-300 degC", "0 to 100 degC"]),
    (frame(TEMP=[288.15, 288.15, 288.15]), {}, ["column TEMP, row 0", "kelvin", "= 15 degC"]),
    (frame(TEMP=[15.0, 100.5, 15.0]), {}, ["column TEMP, row 1", "100.5 degC"]),
    (frame(S_S=[True, False, True]), {}, ["column S_S, row 0", "boolean"]),
    (frame(S_S=pd.Series([1.0, True, 2.0], dtype=object)), {}, ["column S_S, row 1", "boolean"]),
    (frame(Q=["a", "b", "c"]), {}, ["column Q, row 0", "'a' is not a number"]),
    (frame(S_NH=pd.to_datetime(["2024-01-01"] * 3)), {}, ["column S_NH, row 0", "not a number"]),
    (frame(S_NH=[1.0, NAN, 3.0], index=LABELS), {}, ["column S_NH, row 20 (index label)", "missing",
                                                     "gaps='interpolate'"]),
    # The first bad value in reading order: row by row, left to right.
    (frame(S_NH=[1.0, 1.0, -1.0], S_S=[1.0, -1.0, 1.0]), {}, ["column S_S, row 1"]),
    (frame(S_NH=[1.0, -1.0, 1.0], S_S=[1.0, -1.0, 1.0]), {}, ["column S_NH, row 1"]),
    (frame(Q=[1.0, 2.0, NAN], S_NH=[1.0, -1.0, 1.0]), {}, ["column S_NH, row 1"]),
    # Gaps to interpolate need a value on either side.
    (frame(S_NH=[NAN, 1.0, 2.0]), {"gaps": "interpolate"}, ["column S_NH, row 0", "no value of the column before"]),
    (frame(S_NH=[1.0, 2.0, NAN]), {"gaps": "interpolate"}, ["column S_NH, row 2", "after"]),
    (frame(S_NH=[NAN, NAN, NAN]), {"gaps": "interpolate"}, ["column S_NH", "every value is missing"]),
    (frame(S_NH=[1.0, INF, 2.0]), {"gaps": "interpolate"}, ["column S_NH, row 1", "not finite"]),
    # Date-times and the options that go with them.
    (frame(time=pd.to_datetime(["2024-01-01", "2024-01-02", "2024-01-02"])), {}, ["row 2", "repeats",
                                                                                 "2024-01-02T00:00:00"]),
    (frame(time=pd.to_datetime(["2024-01-01", None, "2024-01-02"])), {}, ["column time, row 1", "missing"]),
    (frame(time=pd.to_datetime(["2024-01-01", "2024-01-02", "2024-01-03"])), {"time_unit": "h"}, ["time_unit"]),
    (frame(time=pd.to_datetime(["2024-01-01", "2024-01-02", "2024-01-03"]).tz_localize("UTC")),
     {"start": "2024-01-01"}, ["start", "with a time zone"]),
    (frame(), {"start": "2024-01-01"}, ["start", "holds numbers"]),
    (frame(time=pd.to_datetime(["2024-01-01", "2024-01-02", "2024-01-03"])), {"start": 5}, ["start", "not 5"]),
    (frame(time=pd.Series([pd.Timestamp("2024-01-01"), 5, pd.Timestamp("2024-01-03")], dtype=object)), {},
     ["column time, row 1", "5 is a number, not a date-time"]),
    # Options.
    (frame(), {"flow_unit": "m3/min"}, ["flow_unit", "'l/s'"]),
    (frame(), {"time_unit": "day"}, ["time_unit", "'min'"]),
    (frame(), {"gaps": "fill"}, ["gaps", "'interpolate'"]),
    (frame(), {"interpolation": "cubic"}, ["interpolation"]),
]


@pytest.mark.parametrize("table, options, words", BAD_FRAMES)
def test_bad_tables_are_refused(table, options, words):
    with pytest.raises(ValueError) as info:
        influent.from_table(table, **options)
    for word in words:
        assert word in str(info.value)


HEADER = "time,Q,TEMP,S_NH\n"

# Bad CSV files: rows are named by their line in the file, blank lines counted.
BAD_CSVS = [
    (HEADER + "0,100,15,1\n1,100,15,true\n", {}, ["column S_NH, line 3", "boolean"]),
    (HEADER + "0,100,15,true\n1,100,15,false\n", {}, ["column S_NH, line 2", "boolean"]),
    (HEADER + "0,100,15,1\n\n  \n1,100,15,\n", {}, ["column S_NH, line 5", "missing", "gaps='interpolate'"]),
    ("\r\n" + HEADER.replace("\n", "\r\n") + "0,100,15,1\r\n1,-3,15,1\r\n", {}, ["column Q, line 4"]),
    (HEADER + "0,100,288.15,1\n", {}, ["column TEMP, line 2", "kelvin"]),
    (HEADER + "0,100,15,1\n1,100,15,1,5\n", {}, ["line 3", "more fields"]),
    (HEADER + "0,100,15,1,7\n1,100,15,1,5\n", {}, ["line 2", "more fields"]),
    (HEADER + "0,100,15,1,\n\n1,100,15,-1,\n", {}, ["column S_NH, line 4", "negative"]),
    ("", {}, ["cannot be read"]),
    (HEADER + "0,100,15,1\n-1,100,15,1\n", {}, ["column time, line 3", "comes before", "of line 2"]),
    (HEADER + "2024-01-01T00:00,100,15,1\n2024-01-01T01:00,100,15,1\nsoon,100,15,1\n", {},
     ["column time, line 4", "'soon'", "ISO 8601"]),
    (HEADER + "2024-03-31T01:00+01:00,100,15,1\n2024-03-31T03:00,100,15,1\n", {},
     ["column time, line 3", "no time zone"]),
    (",time,Q,TEMP\n0,0,100,15\n", {}, ["'Unnamed: 0'", "index=False"]),
    ("time,Q,TEMP,Q\n0,100,15,100\n", {}, ["the column 'Q' twice"]),
]


@pytest.mark.parametrize("text, options, words", BAD_CSVS)
def test_bad_csv_files_are_refused_by_line(text, options, words, tmp_path):
    path = tmp_path / "influent.csv"
    path.write_bytes(text.encode())
    with pytest.raises(ValueError) as info:
        influent.from_table(path, **options)
    message = str(info.value)
    assert "influent.csv" in message
    for word in words:
        assert word in message


def test_values_at_the_limits_are_taken():
    table = pd.DataFrame({"time": [0, 1, 2], "Q": pd.array([1e-9, 2, 3], dtype="Float64"),
                          "TEMP": [0.0, 100.0, 50.0], "S_NH": [0, 0, 5], "D1": [-1.0, 0.0, 1.0], "S_S": pd.Series(["1.5", " 2", 3.0], dtype=object)})
    rows = influent.from_table(table).native["rows"].reshape(3, -1)
    for column, expected in [("Q", [1e-9, 2.0, 3.0]), ("TEMP", [0.0, 100.0, 50.0]), ("S_NH", [0.0, 0.0, 5.0]),
                             ("D1", [-1.0, 0.0, 1.0]), ("S_S", [1.5, 2.0, 3.0])]:
        np.testing.assert_array_equal(rows[:, COMPONENTS.index(column)], expected, err_msg=column)


def test_bad_table_file_is_refused(tmp_path):
    missing = tmp_path / "nowhere.csv"
    with pytest.raises(ValueError, match="nowhere.csv"):
        influent.from_table(missing)
    with pytest.raises(TypeError, match="DataFrame"):
        influent.from_table({"time": [0.0], "Q": [1.0]})


@pytest.mark.parametrize("flow_unit, flow, time_unit, times, q, days", [
    # 12.5 l/s * 86.4 = 1080 m3/d; 2 m3/s * 86400 = 172800; 100 m3/h * 24 = 2400.
    ("l/s", [12.5, 25.0], "d", [0.0, 2.0], [1080.0, 2160.0], [0.0, 2.0]),
    ("m3/s", [2.0, 1.0], "h", [0.0, 36.0], [172800.0, 86400.0], [0.0, 1.5]),
    ("m3/h", [100.0, 50.0], "min", [-90.0, 90.0], [2400.0, 1200.0], [-0.0625, 0.0625]),
    ("m3/d", [100.0, 50.0], "s", [0.0, 21600.0], [100.0, 50.0], [0.0, 0.25]),
])
def test_flow_and_time_units_are_converted_to_m3_per_day_and_days(flow_unit, flow, time_unit, times, q, days):
    table = pd.DataFrame({"time": times, "Q": flow, "S_NH": [10.0, 30.0], "TEMP": 15.0})
    tabled = influent.from_table(table, flow_unit=flow_unit, time_unit=time_unit)
    np.testing.assert_array_equal(tabled.table_times, days)
    np.testing.assert_array_equal(tabled.native["times"], days)
    np.testing.assert_array_equal(tabled.native["rows"].reshape(2, -1)[:, Q], q)
    middle = (days[0] + days[1]) / 2.0
    assert tabled(middle)[Q] == (q[0] + q[1]) / 2.0
    assert tabled(middle)[COMPONENTS.index("S_NH")] == 20.0          # concentrations are not converted
    # Flow-weighted: the load of S_NH over the water, with Q and S_NH both linear in time.
    assert tabled.average_flow == pytest.approx((q[0] + q[1]) / 2.0, rel=1e-15)
    assert f"flow Q: {flow_unit}" in tabled.report


def test_date_times_are_days_from_the_first_row_or_from_start(tmp_path):
    days = [0.0, 0.25, 1.125, 3.0]
    numbers = pd.DataFrame({"time": days, "Q": [100.0, 200.0, 150.0, 120.0], "S_S": [50.0, 60.0, 70.0, 80.0],
                            "TEMP": [14.0, 15.0, 16.0, 17.0]})
    stamps = ["2024-02-28T06:00", "2024-02-28T12:00", "2024-02-29 09:00:00", "2024-03-02T06:00"]   # a leap day
    frame = numbers.assign(time=pd.to_datetime(stamps, format="ISO8601"))
    numbers.assign(time=stamps).to_csv(tmp_path / "dated.csv", index=False)
    reference = influent.from_table(numbers)
    for table in (frame, tmp_path / "dated.csv"):
        dated = influent.from_table(table)
        for key in ("times", "rows"):
            np.testing.assert_array_equal(dated.native[key], reference.native[key])
        assert "from 2024-02-28T06:00:00 (the first row)" in dated.report
    shifted = influent.from_table(frame, start="2024-02-27T18:00")
    np.testing.assert_array_equal(shifted.table_times, np.array(days) + 0.5)
    assert "from 2024-02-27T18:00:00" in shifted.report
    # A run that starts in the middle of the table: the earlier rows come before day 0.
    np.testing.assert_array_equal(influent.from_table(frame, start=pd.Timestamp("2024-02-29")).table_times,
                                  np.array(days) - 0.75)


def test_date_times_across_a_change_of_time_zone_count_elapsed_time(tmp_path):
    # The change to summer time in Central Europe: 02:00+01:00 is 03:00+02:00, one hour later 04:00+02:00.
    path = tmp_path / "summer.csv"
    path.write_text("time,Q,TEMP\n2024-03-31T01:00+01:00,100,15\n2024-03-31T03:30+02:00,200,15\n"
                    "2024-03-31T04:00+02:00,300,15\n")
    np.testing.assert_allclose(influent.from_table(path).table_times, [0.0, 1.5 / 24.0, 2.0 / 24.0],
                               rtol=1e-15, atol=0.0)
    durations = frame(time=pd.to_timedelta([0.0, 6.0, 36.0], unit="h"))
    np.testing.assert_array_equal(influent.from_table(durations).table_times, [0.0, 0.25, 1.5])


def test_gaps_are_interpolated_linearly_in_time_when_asked():
    table = pd.DataFrame({"time": [0.0, 1.0, 2.0, 4.0, 5.0],
                          "Q": [100.0, NAN, 300.0, 500.0, 600.0],
                          "S_NH": [10.0, NAN, NAN, 30.0, 40.0],
                          "TEMP": [15.0, 15.0, 15.0, NAN, 17.0]}, index=[5, 6, 7, 8, 9])
    with pytest.raises(ValueError, match="column Q, row 6"):
        influent.from_table(table)
    tabled = influent.from_table(table, gaps="interpolate")
    rows = tabled.native["rows"].reshape(5, -1)
    # Q: 100 + 1/2 (300 - 100); S_NH: 10 + 1/4 (30 - 10) and 10 + 2/4 (30 - 10); TEMP: 15 + 2/3 (17 - 15).
    np.testing.assert_array_equal(rows[:, Q], [100.0, 200.0, 300.0, 500.0, 600.0])
    np.testing.assert_array_equal(rows[:, COMPONENTS.index("S_NH")], [10.0, 15.0, 20.0, 30.0, 40.0])
    np.testing.assert_allclose(rows[:, COMPONENTS.index("TEMP")], [15.0, 15.0, 15.0, 15.0 + 4.0 / 3.0, 17.0],
                               rtol=1e-15)
    assert "missing values interpolated in time: Q: 1 value (row 6 (index label)); S_NH: 2 values (row 6 " \
           "(index label), row 7 (index label)); TEMP: 1 value (row 8 (index label))" in tabled.report
    # A table without gaps is the same under either option.
    full = table.assign(Q=rows[:, Q], S_NH=rows[:, COMPONENTS.index("S_NH")],
                        TEMP=rows[:, COMPONENTS.index("TEMP")])
    np.testing.assert_array_equal(influent.from_table(full).native["rows"], tabled.native["rows"])


def test_the_report_says_what_was_read(tmp_path):
    path = tmp_path / "plant.csv"
    path.write_text("time,Q,TEMP,S_NH,S_ALK\n0,500,15,30,7\n\n12,600,15,,7\n48,800,16,40,7\n")
    tabled = influent.from_table(path, flow_unit="m3/h", time_unit="h", gaps="interpolate",
                                 interpolation="previous")
    lines = tabled.report.splitlines()
    assert lines[0] == (f"influent table {path}: 3 rows (lines 2 to 5), from day 0 to 2 (2 days), "
                        "previous interpolation between rows")
    assert lines[1:] == [
        "  time: numbers in hours, converted to days",
        "  flow Q: m3/h, converted to m3/d (times 24)",
        "  components read: S_NH, S_ALK, Q, TEMP",
        "  filled in with 0: S_I, S_S, X_I, X_S, X_BH, X_BA, X_P, S_O, S_NO, S_ND, X_ND, TSS, D1, D2, D3, D4, D5",
        "  missing values interpolated in time: S_NH: 1 value (line 4)",
    ]
    # Line 4 at 12 h lies a quarter of the way from 30 (0 h) to 40 (48 h).
    assert tabled(0.5)[COMPONENTS.index("S_NH")] == 32.5
    plain = influent.from_table(frame())
    assert "S_ALK" in plain.report.splitlines()[4] and "missing values: none" in plain.report
    assert "(index labels 0 to 2), from day 0 to 1 (1 day)" in plain.report
    assert influent.constant().report == influent.constant().description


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
