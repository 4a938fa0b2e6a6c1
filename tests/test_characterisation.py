"""Influent characterisation: lumped measurements back to the streams they were computed from, units, the data
and fractions that are refused, gaps, and the `sludgekit characterise` command."""

import os
import subprocess
import sys

import numpy as np
import pytest

pd = pytest.importorskip("pandas")
pytest.importorskip("scipy")
from sludgekit.plant import COMPONENTS, Plant, cli, influent, parameters  # noqa: E402
from sludgekit.plant.characterisation import FRACTIONS, characterise, fraction_settings  # noqa: E402
from sludgekit.plant.streams import INDEX, composites, stream, suspended_solids  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULTS = {f.name: f.default for f in FRACTIONS}
KINETIC = dict(zip(parameters.kinetic_names(), parameters.kinetic()))
UNITS = {"Q": "m3/d", "TEMP": "degC", "COD": "mg/L", "fCOD": "mg/L", "ffCOD": "mg/L", "BOD5": "mg O2/L",
         "TKN": "mg N/L", "NH4": "mg N/L", "NO3": "mg N/L", "TSS": "mg/L", "VSS": "mg/L", "ALK": "mmol/L",
         "effluent_fCOD": "mg/L"}


def lumped(streams, fractions=DEFAULTS, kinetic=KINETIC, effluent_s_i=None):
    """What a plant would measure of stream rows, by the plant's own definitions of COD, BOD5, TKN and TSS."""
    s = np.atleast_2d(streams)
    c = composites(s, kinetic, fractions["f_BOD5"])
    soluble = s[:, INDEX["S_I"]] + s[:, INDEX["S_S"]]
    return {"Q": s[:, INDEX["Q"]], "TEMP": s[:, INDEX["TEMP"]], "COD": c["COD"],
            "fCOD": soluble / (1.0 - fractions["f_colloidal"]), "ffCOD": soluble, "BOD5": c["BOD5"],
            "TKN": c["TKN"], "NH4": s[:, INDEX["S_NH"]], "NO3": s[:, INDEX["S_NO"]], "TSS": s[:, INDEX["TSS"]],
            "VSS": s[:, INDEX["TSS"]], "ALK": s[:, INDEX["S_ALK"]],
            "effluent_fCOD": s[:, INDEX["S_I"]] / fractions["f_SI_effluent"]}


def measurements(quantities, columns, times=(0.0, 0.5)):
    """A table of the named measurements, units in the headers."""
    n = len(times)
    table = {"time": list(times)}
    for c in columns:
        table[f"{c} [{UNITS[c]}]"] = np.broadcast_to(quantities[c], (n,)).astype(float)
    return pd.DataFrame(table)


def largest_relative_error(got, expected):
    got, expected = np.atleast_2d(got), np.atleast_2d(expected)
    return float(np.max(np.abs(got - expected) / np.maximum(np.abs(expected), 1e-300) * (expected != 0)
                        + np.abs(got) * (expected == 0)))


REQUIRED = ["Q", "TEMP", "COD", "NH4"]
# Which measurements are given, and so which route each component takes.
ROUTES = {
    "everything": REQUIRED + ["ffCOD", "fCOD", "BOD5", "TKN", "NO3", "TSS", "VSS", "ALK"],
    "ffCOD and ratios": REQUIRED + ["ffCOD"],
    "COD and ratios only": REQUIRED,
    "fCOD less colloids": REQUIRED + ["fCOD", "TKN", "ALK"],
    "BOD5 sets X_S and X_I": REQUIRED + ["ffCOD", "BOD5"],
    "TKN sets X_ND": REQUIRED + ["ffCOD", "TKN"],
    "S_I from the effluent": REQUIRED + ["ffCOD", "effluent_fCOD", "BOD5", "TKN", "ALK"],
}


@pytest.mark.parametrize("given", ROUTES.values(), ids=ROUTES.keys())
@pytest.mark.parametrize("as_csv", [False, True], ids=["frame", "csv"])
def test_the_reference_influent_comes_back_from_its_lumped_quantities(given, as_csv, tmp_path):
    reference = influent.constant()(0.0).copy()
    table = measurements(lumped(reference), given)
    if as_csv:
        table.to_csv(tmp_path / "measured.csv", index=False)
        table = tmp_path / "measured.csv"
    measured = influent.from_measurements(table)
    for t in (0.0, 0.2, 0.5, 3.0):
        assert largest_relative_error(measured(t), reference) < 1e-9, t
    # The ratios the data left to set components are the ones reported, with their values.
    for name in measured.characterisation.used:
        assert f"*{name} " in measured.report


def own_ratios(s):
    """The fractions that are a stream's own ratios."""
    c = dict(zip(COMPONENTS, s))
    soluble, cod = c["S_I"] + c["S_S"], c["S_I"] + c["S_S"] + c["X_I"] + c["X_S"] + c["X_BH"]
    return {"f_SI": c["S_I"] / soluble, "f_soluble": soluble / cod, "f_XI": c["X_I"] / (cod - soluble),
            "f_XBH": c["X_BH"] / cod, "f_SND": c["S_ND"] / c["S_S"], "f_XND": c["X_ND"] / c["X_S"],
            "S_ALK": c["S_ALK"], "f_colloidal": 0.3, "f_BOD5": 0.58, "f_SI_effluent": 0.85}


@pytest.mark.parametrize("given", [ROUTES["everything"], ROUTES["COD and ratios only"],
                                   ROUTES["S_I from the effluent"], ROUTES["fCOD less colloids"]],
                         ids=["everything", "ratios", "effluent", "fCOD"])
def test_a_stream_of_other_ratios_and_kinetics_comes_back_with_its_own_fractions(given):
    # A weaker sewage than the reference's, with other nitrogen contents, decay products and solids
    # factors, so that a ratio or a kinetic parameter taken from the defaults would show.
    kinetic = dict(KINETIC, i_XB=0.086, i_XP=0.05, f_P=0.1, tss_X_I=0.9, tss_X_S=0.8, tss_X_BH=0.7)
    s = stream(S_I=22.0, S_S=41.0, X_I=38.0, X_S=131.0, X_BH=9.5, S_NO=1.2, S_NH=24.0, S_ND=5.3, X_ND=8.1,
               S_ALK=5.4, Q=4200.0, TEMP=11.5)
    s[INDEX["TSS"]] = suspended_solids(s, kinetic)[0]
    fractions = own_ratios(s)
    if "NO3" not in given:
        s[INDEX["S_NO"]] = 0.0              # nitrate is 0 where it is not measured
    # Three rows: the loads and flow change from row to row, the ratios stay.
    scale = np.array([1.0, 1.7, 0.6])
    rows = np.array([s * k for k in scale])
    rows[:, INDEX["S_ALK"]], rows[:, INDEX["TEMP"]] = s[INDEX["S_ALK"]], s[INDEX["TEMP"]]
    table = measurements(lumped(rows, fractions, kinetic), given, times=(0.0, 0.25, 1.0))
    got = characterise(table, fractions, kinetic=kinetic)
    assert largest_relative_error(got.streams, rows) < 1e-9
    # With the default fractions and kinetics the same data give another stream.
    assert largest_relative_error(characterise(table).streams, rows) > 1e-3


def test_units_are_converted_from_headers_or_the_units_mapping():
    reference = influent.constant()(0.0).copy()
    q = {c: float(v[0]) for c, v in lumped(reference).items()}
    in_model_units = characterise(measurements(q, ROUTES["everything"]))
    # The flow in l/s, concentrations in kg/m3 and g/m3 as COD or N, alkalinity in mol/L, the time in hours.
    table = pd.DataFrame({"time [h]": [0.0, 12.0], "Q [L/s]": q["Q"] / 86.4, "TEMP": q["TEMP"],
                          "COD [kg/m3]": q["COD"] / 1000.0, "ffCOD [g COD/m3]": q["ffCOD"],
                          "fCOD [g/L]": q["fCOD"] / 1000.0, "BOD5": q["BOD5"], "TKN [g N/m3]": q["TKN"],
                          "NH4 [mg NH4-N/L]": q["NH4"], "NO3 [mg/l]": q["NO3"], "TSS [mg SS/L]": q["TSS"],
                          "VSS [mg VSS/L]": q["VSS"], "ALK": q["ALK"] / 1000.0})
    converted = characterise(table, units={"TEMP": "°C", "BOD5": "g O2/m3", "ALK": "mol/L"})
    np.testing.assert_allclose(converted.streams, in_model_units.streams, rtol=1e-12)
    np.testing.assert_array_equal(converted.times, [0.0, 0.5])
    assert "Q times 86.4" in converted.report and "COD times 1000" in converted.report


def frame(index=None, **changes):
    """The reference's lumped quantities on three rows (at days 0, 0.5 and 1), with columns replaced or added."""
    q = lumped(influent.constant()(0.0))
    table = {"time": [0.0, 0.5, 1.0], **{f"{c} [{UNITS[c]}]": [float(q[c][0])] * 3
                                          for c in ("Q", "TEMP", "COD", "ffCOD", "NH4")}}
    for column, values in changes.items():
        name = column if "[" in column or column == "time" else f"{column} [{UNITS[column]}]"
        table[name] = values
    return pd.DataFrame(table, index=index)


NAN = float("nan")

# Data and settings that are refused, each with the fragments its message must hold: the row (index label)
# and its day, and the columns.
BAD = [
    # Units.
    (frame().rename(columns={"COD [mg/L]": "COD"}), {}, ["column COD: no unit", "COD [unit]", "units="]),
    (frame().rename(columns={"COD [mg/L]": "COD [ppm]"}), {}, ["column COD", "unknown unit 'ppm'"]),
    (frame().rename(columns={"NH4 [mg N/L]": "NH4 [mg NH4/L]"}), {}, ["column NH4", "as N"]),
    (frame().rename(columns={"Q [m3/d]": "Q [mg/L]"}), {}, ["column Q", "unknown unit 'mg/L'", "a flow"]),
    (frame().rename(columns={"TEMP [degC]": "TEMP [K]"}), {}, ["column TEMP", "'K'", "degC"]),
    (frame().rename(columns={"COD [mg/L]": "COD [mol/m3]"}), {}, ["column COD", "'mol/m3'", "a COD"]),
    (frame(), {"units": {"COD": "kg/m3"}}, ["column COD: two units", "'mg/L' and 'kg/m3'"]),
    (frame(), {"units": {"BOD5": "mg/L"}}, ["units names 'BOD5'", "not a column"]),
    (frame().rename(columns={"time": "time [weeks]"}), {}, ["column time", "'weeks'"]),
    # Columns.
    (frame().drop(columns="NH4 [mg N/L]"), {}, ["no column for NH4"]),
    (frame().drop(columns=["COD [mg/L]", "Q [m3/d]"]), {}, ["no column for Q (flow), COD (total COD)"]),
    (frame(**{"S_NH [mg N/L]": [1.0] * 3}), {}, ["unknown column 'S_NH'", "measurements Q, TEMP, COD"]),
    (frame().drop(columns="time"), {}, ["no 'time' column"]),
    (frame(**{"COD [g/m3]": [1.0] * 3}), {}, ["the column 'COD' twice"]),
    (frame().iloc[:0], {}, ["no rows"]),
    # Values, as from_table checks them.
    (frame(NH4=[30.0, -1.0, 30.0], index=[5, 6, 7]), {}, ["column NH4, row 6 (index label)", "-1 mg N/L",
                                                           "negative"]),
    (frame(NH4=[30.0, NAN, 30.0]), {}, ["column NH4, row 1", "missing", "gaps='interpolate'"]),
    (frame(Q=[1.0, 0.0, 1.0]), {}, ["column Q, row 1", "flow 0 m3/d"]),
    (frame(time=[0.0, 1.0, 1.0]), {}, ["column time, row 2", "repeats"]),
    # Measurements that contradict each other, named by row, day and columns.
    (frame(fCOD=[100.0, 500.0, 100.0], index=[5, 6, 7]), {},
     ["row 6 (index label) (day 0.5), columns fCOD and COD", "filtered COD 500 g/m3 is above the total COD 381.19"]),
    (frame(fCOD=[100.0, 100.0, 90.0]), {}, ["row 2 (index label) (day 1), columns ffCOD and fCOD", "above the fCOD"]),
    (frame(ffCOD=[99.5, 400.0, 99.5]), {}, ["row 1", "columns ffCOD and COD", "above the COD 381.19"]),
    (frame(TKN=[54.0, 54.0, 30.0]), {}, ["row 2", "columns NH4 and TKN", "ammonium 31.56 g N/m3 is above the TKN 30"]),
    (frame(TSS=[200.0] * 3, VSS=[150.0, 201.0, 150.0]), {}, ["row 1", "columns VSS and TSS", "201"]),
    # Measurements that imply a negative component.
    (frame(BOD5=[190.0, 240.0, 190.0]), {}, ["row 1", "columns BOD5 and COD", "more biodegradable COD",
                                             "X_I would be"]),
    (frame(BOD5=[190.0, 20.0, 190.0]), {}, ["row 1", "columns BOD5 and ffCOD", "S_S and X_BH alone",
                                            "X_S would be"]),
    (frame(TKN=[54.0, 40.0, 54.0]), {}, ["row 1", "columns TKN and NH4 and COD", "X_ND would be"]),
    (frame(effluent_fCOD=[30.0, 120.0, 30.0]), {}, ["row 1", "columns effluent_fCOD and ffCOD",
                                                   "above the influent's truly soluble COD 99.5"]),
    (frame(), {"fractions": {"f_XI": 0.95}}, ["row 0", "columns COD and ffCOD", "X_S would be"]),
    # The first bad row is named, whatever check finds it.
    (frame(fCOD=[100.0, 100.0, 500.0], TKN=[54.0, 30.0, 54.0]), {}, ["row 1", "columns NH4 and TKN"]),
    # Settings.
    (frame(), {"fractions": {"f_XX": 0.1}}, ["unknown fraction 'f_XX'", "f_SI"]),
    (frame(), {"fractions": {"f_XI": 1.5}}, ["fraction 'f_XI'", "[0, 1]", "1.5"]),
    (frame(), {"fractions": {"f_BOD5": 0.0}}, ["fraction 'f_BOD5'", "(0, 1]"]),
    (frame(), {"fractions": {"S_ALK": -1.0}}, ["fraction 'S_ALK'", "at least 0"]),
    (frame(), {"fractions": {"f_SND": "much"}}, ["fraction 'f_SND'", "must be a number"]),
    (frame(), {"kinetic": {"i_XB": 2.0}}, ["kinetic parameter 'i_XB'"]),
    (frame(), {"gaps": "fill"}, ["gaps"]),
    (frame(), {"time_unit": "weeks"}, ["time_unit"]),
]


@pytest.mark.parametrize("table, options, words", BAD)
def test_bad_measurements_and_settings_are_refused(table, options, words):
    with pytest.raises(ValueError) as info:
        influent.from_measurements(table, **options)
    for word in words:
        assert word in str(info.value)


def test_a_csv_names_the_line_and_the_day_of_a_bad_row(tmp_path):
    path = tmp_path / "measured.csv"
    path.write_text("time [h],Q [m3/h],TEMP [degC],COD [mg/L],fCOD [mg/L],NH4 [mg N/L]\n"
                    "0,700,15,380,120,30\n\n6,750,15,350,360,31\n")
    with pytest.raises(ValueError, match=r"measured.csv, line 4 \(day 0.25\), columns fCOD and COD"):
        influent.from_measurements(path)


def test_gaps_are_interpolated_in_time_before_the_fractionation():
    table = frame(TKN=[50.0, NAN, 60.0], BOD5=[180.0, 190.0, 200.0])
    with pytest.raises(ValueError, match="missing"):
        characterise(table)
    filled = characterise(table, gaps="interpolate")
    full = characterise(frame(TKN=[50.0, 55.0, 60.0], BOD5=[180.0, 190.0, 200.0]))
    np.testing.assert_allclose(filled.streams, full.streams, rtol=1e-14)
    assert "TKN: 1 value (row 1 (index label))" in filled.report


def test_a_rounded_limit_is_zero_and_not_refused():
    # All of the particulate COD inert: X_S is zero up to the rounding of the difference that forms it.
    got = characterise(frame(), {"f_XI": 1.0, "f_XBH": 0.0})
    x_s = got.streams[:, INDEX["X_S"]]
    assert (x_s >= 0.0).all() and np.abs(x_s).max() < 1e-12


def test_the_settings_default_to_the_reference_influents_own_ratios():
    r = influent.REFERENCE
    assert fraction_settings()["f_SI"] == pytest.approx(30.0 / 99.5, rel=1e-15)
    assert fraction_settings()["f_XI"] == pytest.approx(51.2 / 281.69, rel=1e-15)
    assert fraction_settings(f_XBH=0.0) == {**DEFAULTS, "f_XBH": 0.0}
    assert {f.name for f in FRACTIONS if "reference" in f.source} >= {"f_SI", "f_soluble", "f_XI", "f_XBH", "f_SND",
                                                                         "f_XND", "S_ALK"}
    assert DEFAULTS["S_ALK"] == r["S_ALK"] and DEFAULTS["f_SND"] == r["S_ND"] / r["S_S"]


@pytest.fixture
def data(tmp_path):
    path = tmp_path / "measured.csv"
    q = lumped(influent.constant()(0.0))
    rows = [(0.0, 1.0), (6.0, 1.3), (12.0, 0.8), (24.0, 1.0)]
    lines = ["time [h],Q [m3/h],TEMP [degC],COD [mg/L],ffCOD [mg/L],BOD5 [mg O2/L],TKN [mg N/L],NH4 [mg N/L]"]
    for hour, k in rows:
        lines.append(f"{hour},{q['Q'][0] / 24.0 * k},15,{q['COD'][0] * k},{q['ffCOD'][0] * k},{q['BOD5'][0] * k},"
                     f"{q['TKN'][0] * k},{q['NH4'][0] * k}")
    path.write_text("\n".join(lines) + "\n")
    return path


def test_characterise_writes_an_influent_that_run_reads_back_to_the_same_streams(data, tmp_path, capsys,
                                                                                 monkeypatch):
    out = tmp_path / "influent.csv"
    assert cli.main(["characterise", str(data), "--out", str(out), "--fraction", "f_XBH=0",
                     "--fraction", "f_SND = 0.08"]) == 0
    printed = capsys.readouterr().out
    assert "measurements" in printed and "4 rows" in printed and "numbers in hours" in printed
    assert "*f_XBH" in printed and "(default 0.0739" in printed and "*f_SND" in printed
    assert f"written to {out}" in printed
    measured = influent.from_measurements(data, {"f_XBH": 0.0, "f_SND": 0.08})
    tabled = influent.from_table(out)
    np.testing.assert_array_equal(tabled.table_times, measured.table_times)
    for t in (0.0, 0.1, 0.25, 0.4, 0.5, 0.99, 1.0, 2.0):
        np.testing.assert_allclose(tabled(t), measured(t), rtol=1e-15, atol=0.0, err_msg=f"t = {t}")
    assert (measured.characterisation.streams[:, INDEX["X_BH"]] == 0.0).all()

    # `sludgekit run` takes the table as its influent: stopped as its steady state starts.
    seen = []

    def stop(plant, *args, **kwargs):
        seen.append(plant.influent)
        raise KeyboardInterrupt

    monkeypatch.setattr(Plant, "steady_state", stop)
    assert cli.main(["run", "--influent", str(out), "--no-progress"]) == 130
    np.testing.assert_allclose(seen[0].average, measured.average, rtol=1e-14)

    # An existing --out is kept unless forced.
    kept = out.read_text()
    assert cli.main(["characterise", str(data), "--out", str(out)]) == 2
    assert "--force" in capsys.readouterr().err and out.read_text() == kept
    assert cli.main(["characterise", str(data), "--out", str(out), "--force"]) == 0
    assert out.read_text() != kept          # the default f_XBH and f_SND this time


def test_characterise_takes_units_and_the_plants_kinetic_parameters(data, tmp_path, capsys):
    from sludgekit.plant import PlantConfig

    config = tmp_path / "plant.toml"
    PlantConfig(kinetic={"i_XB": 0.07}).to_toml(config)
    bare = tmp_path / "bare.csv"
    text = data.read_text().splitlines()
    bare.write_text("\n".join([text[0].replace(" [mg O2/L]", "")] + text[1:]) + "\n")
    out = tmp_path / "influent.csv"
    assert cli.main(["characterise", str(bare), "--out", str(out), "--unit", "BOD5=mg/L",
                     "--config", str(config)]) == 0
    expected = characterise(data, kinetic={"i_XB": 0.07}).streams
    np.testing.assert_allclose(pd.read_csv(out).drop(columns="time").to_numpy(), expected, rtol=1e-15)
    assert not np.allclose(expected, characterise(data).streams)      # i_XB moves X_ND


@pytest.mark.parametrize("argv, words", [
    (["--fraction", "f_XBH"], ["--fraction 'f_XBH'", "NAME=VALUE"]),
    (["--fraction", "f_XBH=low"], ["f_XBH=low", "must be a number"]),
    (["--fraction", "f_XBH=0", "--fraction", "f_XBH=0.1"], ["f_XBH is given twice"]),
    (["--fraction", "f_XYZ=0.1"], ["unknown fraction 'f_XYZ'"]),
    (["--unit", "COD=kg/m3"], ["column COD: two units"]),
    (["--out", "influent.parquet"], ["--out influent.parquet", ".csv"]),
])
def test_characterise_refuses_bad_options(argv, words, data, tmp_path, capsys, monkeypatch):
    monkeypatch.chdir(tmp_path)
    out = [] if "--out" in argv else ["--out", "influent.csv"]
    assert cli.main(["characterise", str(data), *out, *argv]) == 2
    err = capsys.readouterr().err
    assert err.startswith("sludgekit characterise: error: ")
    for word in words:
        assert word in err
    assert not (tmp_path / "influent.csv").exists()


def test_characterise_names_a_bad_row_and_a_missing_file(tmp_path, capsys):
    bad = tmp_path / "bad.csv"
    bad.write_text("time,Q [m3/d],TEMP [degC],COD [mg/L],fCOD [mg/L],NH4 [mg N/L]\n0,1000,15,380,400,30\n")
    for path, words in ((bad, "line 2 (day 0), columns fCOD and COD"), (tmp_path / "none.csv", "no such file")):
        assert cli.main(["characterise", str(path), "--out", str(tmp_path / "out.csv")]) == 2
        err = capsys.readouterr().err
        assert "sludgekit characterise: error:" in err and words in err
    assert not (tmp_path / "out.csv").exists()


def test_the_characterisation_example_runs():
    done = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "characterise_influent.py")],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert "*f_XBH" in done.stdout and "(default 0.0739" in done.stdout
    effluent = done.stdout.split("effluent every four hours")[1].splitlines()
    assert sum(line.split()[0].replace(".", "").isdigit() for line in effluent if line.strip()) == 7
