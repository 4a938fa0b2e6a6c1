"""Results that describe themselves: provenance, files that read back whole and rerun, pickles, the actuators."""

import datetime
import importlib.metadata
import json
import os
import pickle
import shutil
import subprocess
import sys
import tomllib

import numpy as np
import pytest

pd = pytest.importorskip("pandas")
pytest.importorskip("scipy")
import sludgekit  # noqa: E402
from sludgekit.plant import PlantConfig, Plant, Result, cli, ensembles, influent, provenance  # noqa: E402

QUICK = PlantConfig(days=5.0)


def command():
    script = shutil.which("sludgekit", path=os.path.dirname(sys.executable))
    return [script] if script else [sys.executable, "-m", "sludgekit.plant.cli"]


@pytest.fixture(scope="module")
def steady():
    plant = Plant(QUICK)
    return plant, plant.steady_state(progress=False)


@pytest.fixture(scope="module")
def table(tmp_path_factory):
    """A two-day measured influent in a CSV file, and a short run of it."""
    path = tmp_path_factory.mktemp("table") / "measured.csv"
    times = np.linspace(0.0, 2.0, 9)
    rows = influent.diurnal().table(times)
    rows.to_csv(path)
    inflow = influent.from_table(str(path))
    return path, Plant(QUICK, inflow).simulate(0.1, samples=3, progress=False)


def test_a_runs_provenance_says_what_made_it(steady):
    plant, before = steady
    dry = influent.dry(seed=3)
    run = Plant(QUICK, dry).simulate(0.1, start=before, samples=4, progress=False)
    made = run.provenance
    assert made["sludgekit"] == sludgekit.__version__
    try:        # the build writes the package's version into its metadata
        assert importlib.metadata.version("sludgekit") == sludgekit.__version__
    except importlib.metadata.PackageNotFoundError:
        pass    # the modules copied onto the path without their distribution
    assert made["run"] == "simulate" and made["days"] == 0.1 and made["samples"] == 4
    when = datetime.datetime.fromisoformat(made["made"])
    assert when.utcoffset() == datetime.timedelta(0)
    assert abs((datetime.datetime.now(datetime.timezone.utc) - when).total_seconds()) < 3600
    assert PlantConfig.from_dict(tomllib.loads(made["config"])).to_toml() == QUICK.to_toml()
    assert made["influent"]["maker"] == "dry" and made["influent"]["parameters"]["seed"] == 3
    rtol, atol = QUICK.tolerances(dynamic=True)
    assert made["solver"] == {"name": "cvode", "loop": run.statistics["loop"], "engine": "native",
                              "rtol": rtol, "atol": atol}
    # It began from the steady state: the digest of its first state, and when that run was made.
    assert made["start"]["kind"] == "steady state"
    assert made["start"]["sha256"] == provenance.digest(run.states[0])
    assert made["start"]["of"] == {"made": before.provenance["made"], "run": "steady state", "days": 5.0}
    # The steady state names the influent it was asked for (held at its average) and how it began.
    assert before.provenance["influent"]["maker"] == "constant" and before.provenance["polish"] is True
    assert before.provenance["start"]["kind"] == "initial state"
    json.dumps(made)          # plain JSON throughout
    # The evaluation carries the run's provenance and its window.
    evaluation = run.evaluate()
    assert evaluation.provenance["made"] == made["made"]
    assert evaluation.provenance["evaluated"] == {"start": 0.0, "end": 0.1, "steady": False}


def test_a_parquet_file_of_the_command_alone_reruns_its_run(tmp_path):
    config, out = tmp_path / "plant.toml", tmp_path / "dry.parquet"
    QUICK.to_toml(config)
    done = subprocess.run(command() + ["run", "--config", str(config), "--influent", "dry", "--days", "0.1",
                                       "--out", str(out), "--no-progress"],
                          capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    back = Result.from_parquet(out)
    assert back.provenance["start"]["kind"] == "steady state" and back.provenance["influent"]["maker"] == "dry"
    record = Result.file_record(out)
    assert record["units"]["effluent.S_NH"] == "g N/m3" and record["units"]["state.settler.layer1.TSS"] == "g SS/m3"
    assert record["units"]["actuator.reactor5.kla"] == "1/d" and record["units"]["time"] == "d"
    again = back.rerun()
    # The same plant, influent, solver and start make the same states, to the last bit.
    np.testing.assert_array_equal(again.time, back.time)
    np.testing.assert_array_equal(again.states, back.states)
    for name in ("effluent", "waste", "reactor5"):
        np.testing.assert_array_equal(again.stream(name).to_numpy(), back.stream(name).to_numpy(), err_msg=name)
    pd.testing.assert_frame_equal(again.actuators, back.actuators)
    assert again.provenance["made"] >= back.provenance["made"]
    # A start that is not the run's is refused before the run.
    with pytest.raises(ValueError, match="not the state the run began from"):
        provenance.rerun(back.provenance, back.states[-1])
    with pytest.raises(ValueError, match="pass that state as start"):
        provenance.rerun(back.provenance)


def test_a_csv_file_carries_its_record_beside_it(steady, tmp_path):
    _, before = steady
    path = tmp_path / "steady.csv"
    before.to_csv(path)
    plain = pd.read_csv(path, index_col="time")
    assert plain.index[-1] == 5.0 and "state.reactor1.S_NH" in plain.columns
    record = json.loads((tmp_path / "steady.csv.json").read_text())
    assert record["provenance"] == before.provenance
    assert list(record["units"]) == ["time", *plain.columns]
    back = Result.from_csv(path)
    np.testing.assert_array_equal(back.states, before.states)
    # A steady state read back is evaluated at its end, as the run was.
    assert back.max_derivative == before.max_derivative
    assert back.evaluate().to_dict() == before.evaluate().to_dict()
    os.remove(tmp_path / "steady.csv.json")
    with pytest.raises(ValueError, match="no record beside it"):
        Result.from_csv(path)


def test_a_tabled_influent_is_made_again_from_its_file_and_refused_once_it_changed(table, tmp_path):
    path, run = table
    made = run.provenance["influent"]
    assert made["maker"] == "table" and made["file"] == str(path) and made["rows"] == 9
    assert made["sha256"] == provenance.digest(run.influent.recipe[1]["times"], run.influent.recipe[1]["values"])
    out = tmp_path / "table.parquet"
    run.to_parquet(out)
    np.testing.assert_array_equal(Result.from_parquet(out).rerun().states, run.states)
    frame = pd.read_csv(path)
    frame.loc[3, "S_NH"] += 1.0
    changed = tmp_path / "changed.csv"
    frame.to_csv(changed, index=False)
    record = dict(made, file=str(changed))
    with pytest.raises(ValueError, match="other data than the run read"):
        provenance.influent_of(record)
    with pytest.raises(ValueError, match="pass it as influent="):
        provenance.influent_of({"name": "mine", "maker": None})


@pytest.mark.parametrize("case", ["dry", "seasonal", "table", "steady"])
def test_results_pickle_and_come_back_the_same(case, steady, table):
    if case == "table":
        run = table[1]
    elif case == "steady":
        run = steady[1]
    else:
        inflow = influent.dry(seed=2) if case == "dry" else influent.seasonal(seed=4, days=30.0)
        run = Plant(QUICK, inflow).simulate(0.1, samples=3, progress=False)
    back = pickle.loads(pickle.dumps(run))
    np.testing.assert_array_equal(back.states, run.states)
    assert back.provenance == run.provenance and back.influent.name == run.influent.name
    for t in (0.0, 0.037, 1.5):
        np.testing.assert_array_equal(back.influent(t), run.influent(t))
    pd.testing.assert_frame_equal(back.to_frame(), run.to_frame())
    assert back.evaluate().to_dict() == run.evaluate().to_dict()


@pytest.fixture(scope="module")
def moved():
    """A stepped run of the plant with its oxygen loop: the loop's set point and the waste flow moved at 0.1 d."""
    plant = Plant(QUICK.replace(oxygen_control="pi"))
    start = plant.steady_state(progress=False)
    sim = plant.start(start, samples_per_day=40)
    sim.advance(0.05)
    sim.advance(0.05)
    sim.set("oxygen.setpoint", 1.5)
    sim.set("settler.q_waste", 300.0)
    sim.advance(0.1)
    return plant, start, sim.result()


def test_the_actuators_are_those_applied_under_the_settings_of_their_time(moved):
    plant, _, run = moved
    frame = run.actuators
    units = frame.attrs["units"]
    assert units["reactor5.kla"] == "1/d" and units["settler.q_waste"] == "m3/d"
    assert units["oxygen.setpoint"] == units["oxygen.measurement"] == "g O2/m3" and units["oxygen.output"] == "1/d"
    np.testing.assert_array_equal(frame.index, run.time)
    before, after = run.time <= 0.1, run.time > 0.1
    waste = frame["settler.q_waste"]
    assert (waste[before] == QUICK.q_waste).all() and (waste[after] == 300.0).all()
    assert (frame["oxygen.setpoint"][before] == 2.0).all() and (frame["oxygen.setpoint"][after] == 1.5).all()
    # The loop moves reactor 5's KLa: its output is the KLa applied; it measures through its sensor's lag.
    np.testing.assert_array_equal(frame["reactor5.kla"], frame["oxygen.output"])
    sensor = run.plant.state_names.index("oxygen.sensor1")
    np.testing.assert_array_equal(frame["oxygen.measurement"], run.states[:, sensor])
    assert frame["oxygen.output"].nunique() > 1 and (frame["reactor1.kla"] == QUICK.kla[0]).all()


def test_ideal_oxygen_control_shows_the_kla_it_needs():
    plant = Plant(QUICK.replace(oxygen_control="ideal"))
    run = plant.simulate(0.05, samples=3, progress=False)
    kla = run.actuators["reactor5.kla"].to_numpy()
    expected = [plant.signals(t, y, run.influent)["kla"][4] for t, y in zip(run.time, run.states)]
    np.testing.assert_array_equal(kla, expected)
    assert (kla > 0.0).all()


def test_a_stepped_run_records_its_calls_and_reruns_from_them(moved, tmp_path):
    _, start, run = moved
    made = run.provenance
    assert made["run"] == "stepped" and made["samples_per_day"] == 40 and made["start"]["kind"] == "steady state"
    assert made["steps"] == [{"advance": 0.05, "times": 2}, {"set": "oxygen.setpoint", "to": 1.5},
                             {"set": "settler.q_waste", "to": 300.0}, {"advance": 0.1, "times": 1}]
    out = tmp_path / "stepped.parquet"
    run.to_parquet(out)
    back = Result.from_parquet(out)
    pd.testing.assert_frame_equal(back.actuators, run.actuators, check_freq=False)
    np.testing.assert_array_equal(back.stream("waste").to_numpy(), run.stream("waste").to_numpy())
    again = back.rerun()
    np.testing.assert_array_equal(again.states, run.states)
    np.testing.assert_array_equal(again.stream("waste").to_numpy(), run.stream("waste").to_numpy())


def test_ensemble_rows_carry_their_runs_provenance():
    run = ensembles.Run({"q_waste": 300.0, "influent": "dry"}, base=QUICK, days=0.1, start="initial")
    row = run.execute()
    assert row["status"] == "ok", row["error"]
    made = json.loads(row["provenance"])
    assert made["run"] == "simulate" and made["influent"]["maker"] == "dry"
    assert PlantConfig.from_dict(tomllib.loads(made["config"])).q_waste == 300.0
    assert made["evaluated"] == {"start": row["window_start"], "end": row["window_end"]}
    np.testing.assert_allclose(provenance.rerun(made).evaluate().EQI, row["EQI"], rtol=0, atol=0)


def test_the_command_prints_its_version(capsys):
    with pytest.raises(SystemExit) as stop:
        cli.main(["--version"])
    assert stop.value.code == 0
    assert capsys.readouterr().out.strip() == f"sludgekit {sludgekit.__version__}"
