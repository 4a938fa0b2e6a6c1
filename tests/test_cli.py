"""The `sludgekit` command, the examples, and imports from a checkout."""

import os
import shutil
import subprocess
import sys
import tomllib

import pytest

pytest.importorskip("sludgekit.plant")
import pandas as pd  # noqa: E402

from sludgekit.plant import PlantConfig, cli  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def command():
    """The installed console script, or the same entry point through the interpreter."""
    script = shutil.which("sludgekit", path=os.path.dirname(sys.executable))
    return [script] if script else [sys.executable, "-m", "sludgekit.plant.cli"]


def test_console_script_runs_a_day_and_writes_parquet_csv_and_png(tmp_path):
    outputs = {}
    for suffix in ("parquet", "csv"):
        out, png = tmp_path / f"r.{suffix}", tmp_path / f"p_{suffix}.png"
        done = subprocess.run(command() + ["run", "--days", "1", "--dose", "1", "--out", str(out),
                                           "--plot", str(png), "--no-progress"],
                              capture_output=True, text=True, timeout=300, cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        assert "Effluent at day 1" in done.stdout and "Reactor outlets at day 1" in done.stdout
        assert png.stat().st_size > 10_000
        outputs[suffix] = out
    parquet = pd.read_parquet(outputs["parquet"])
    csv = pd.read_csv(outputs["csv"], index_col=0)
    assert list(parquet.columns) == list(csv.columns)
    assert parquet.index[0] == 0.0 and parquet.index[-1] == 1.0
    pd.testing.assert_frame_equal(parquet, csv, check_names=False, rtol=1e-12, atol=0)
    # The dose reaches the plant: effluent and waste carry influent plus dose.
    flows = parquet["effluent.Q"] + parquet["waste.Q"]
    assert (flows - parquet["influent.Q"] - 1.0).abs().max() < 1e-8


@pytest.mark.parametrize("argv, words", [
    (["run", "--days", "0"], "--days"),
    (["run", "--days", "-5"], "--days"),
    (["run", "--plot", "/no/such/folder/p.png"], "/no/such/folder"),
    (["run", "--plot", "plot.txt"], ".png"),
    (["run", "--out", "results.xlsx"], ".parquet"),
    (["run", "--influent", "no-such-table.csv"], "no-such-table.csv"),
    (["run", "--config", "missing.toml"], "missing.toml"),
    (["run", "--dose", "-1"], "dose_flow"),
])
def test_bad_options_are_refused_before_the_run(argv, words, capsys, monkeypatch):
    # A refused option must not start the run: simulating would be an error here.
    from sludgekit.plant import Plant

    monkeypatch.setattr(Plant, "simulate", lambda *a, **k: pytest.fail("the run started"))
    monkeypatch.setattr(Plant, "steady_state", lambda *a, **k: pytest.fail("the run started"))
    assert cli.main(argv) == 2
    err = capsys.readouterr().err
    assert "error" in err and words in err


def test_a_bad_setting_in_the_configuration_file_is_named(tmp_path, capsys):
    path = tmp_path / "plant.toml"
    path.write_text("reactor_volumes = [1000.0, -5.0]\nkla = [0.0, 240.0]\n")
    assert cli.main(["run", "--config", str(path)]) == 2
    assert "reactor_volumes" in capsys.readouterr().err


def test_config_writes_the_defaults_and_refuses_to_overwrite(tmp_path, capsys):
    path = tmp_path / "plant.toml"
    assert cli.main(["config", str(path)]) == 0
    assert PlantConfig.from_toml(path) == PlantConfig()
    with open(path, "rb") as f:
        assert tomllib.load(f)["kinetic"]["mu_H"] == 4.0
    assert cli.main(["config", str(path)]) == 2
    assert "--force" in capsys.readouterr().err
    assert cli.main(["config", str(path), "--force"]) == 0


def test_parameters_lists_every_name(capsys):
    from sludgekit.plant import parameters

    assert cli.main(["parameters"]) == 0
    out = capsys.readouterr().out
    for p in parameters.KINETIC + parameters.SETTLING:
        assert p.name in out


def test_a_configured_plant_runs_from_its_file(tmp_path):
    path = tmp_path / "plant.toml"
    PlantConfig(reactor_volumes=(1500.0, 1500.0, 2000.0), kla=(0.0, 200.0, 200.0), days=0.5).to_toml(path)
    done = subprocess.run(command() + ["run", "--config", str(path), "--no-progress"],
                          capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "Effluent at day 0.5" in done.stdout
    header = next(line for line in done.stdout.splitlines() if line.startswith("component") and "R1" in line)
    assert header.split()[-1] == "R3"


def test_a_script_run_from_the_checkout_imports_the_compiled_blocks():
    # The checkout's own folders must not shadow the installed package.
    code = "import sludgekit.combiner as c, sludgekit.plant as p; print(c.__file__); print(p.__file__)"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=ROOT, timeout=120)
    assert done.returncode == 0, done.stderr
    combiner_file, plant_file = done.stdout.split()
    assert combiner_file.endswith(".so") or combiner_file.endswith(".pyd")
    example = subprocess.run([sys.executable, os.path.join("examples", "mix_and_dose.py")],
                             capture_output=True, text=True, cwd=ROOT, timeout=120)
    assert example.returncode == 0, example.stderr
    assert "S_S" in example.stdout


def test_the_measured_influent_example_runs():
    done = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "measured_influent.py")],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    days = [line for line in done.stdout.splitlines()[1:] if line.strip()]
    assert len(days) == 4     # days 0, 1, 2 and the last sample on day 3


def test_importing_the_simulator_without_its_dependencies_names_the_extra(monkeypatch):
    import importlib
    import importlib.util

    real = importlib.util.find_spec
    monkeypatch.setattr(importlib.util, "find_spec", lambda name, *a: None if name == "sksundae" else real(name, *a))
    saved = {k: v for k, v in sys.modules.items() if k == "sludgekit.plant" or k.startswith("sludgekit.plant.")}
    for k in saved:
        monkeypatch.delitem(sys.modules, k)
    with pytest.raises(ImportError, match=r'scikit-sundae.*pip install "sludgekit\[plant\]"'):
        importlib.import_module("sludgekit.plant")
    # The blocks themselves need NumPy alone.
    assert importlib.import_module("sludgekit.combiner").outputs


# -- evaluations and the comparison ----------------------------------------------------

@pytest.fixture
def two_plants(tmp_path):
    """A: the reference plant under the diurnal influent; B: the same with a carbon dose of 2 m3/d."""
    a, b = tmp_path / "a.toml", tmp_path / "b.toml"
    PlantConfig(influent="diurnal", days=30.0).to_toml(a)
    PlantConfig(influent="diurnal", days=30.0, dose_flow=2.0).to_toml(b)
    return a, b


def numbers(line):
    return [float(word) for word in line.split()[-3:]]


def test_compare_runs_both_configurations_and_prints_the_differences(two_plants, tmp_path, capsys, monkeypatch):
    a, b = two_plants
    png = tmp_path / "compare.png"
    from sludgekit.plant import figures

    drawn, draw = [], figures.compare
    monkeypatch.setattr(figures, "compare", lambda results, names, path, **options:
                        drawn.append(draw(results, names, path, **options)))
    assert cli.main(["compare", str(a), str(b), "--days", "0.5", "--plot", str(png), "--no-progress"]) == 0
    out = capsys.readouterr().out
    assert f"A = {a}, B = {b}" in out and "Evaluations, days 0 to 0.5 (0.5 d)" in out
    rows = {line.split(",")[0].split()[0]: line for line in out.splitlines() if line.startswith("  ")}
    # The dose costs 400 kg COD/m3 times 2 m3/d; the pumps and aerators are the same.
    assert numbers(rows["EC"]) == [0.0, 800.0, 800.0]
    assert numbers(rows["AE"])[2] == 0.0 and numbers(rows["PE"])[2] == 0.0
    # Every row: the third column is B - A (to the rounding of the printed values).
    for line in rows.values():
        first, second, difference = numbers(line)
        assert abs(second - first - difference) <= 0.011, line
    assert png.stat().st_size > 10_000
    # The figure names the configurations by their files' stems.
    (figure,) = drawn
    assert [t.get_text() for t in figure.axes[0].get_legend().get_texts()][-2:] == ["a", "b"]
    assert figure._suptitle.get_text().startswith("a vs b: diurnal influent")


@pytest.mark.parametrize("b_names, extra, words", [
    ("diurnal", ["--influent", "no-such-scenario"], "no-such-scenario"),
    ("diurnal", ["--days", "0"], "--days"),
    ("diurnal", ["--plot", "compare.txt"], ".png"),
    (None, [], "missing.toml"),                 # no file B
    ("rain", [], "--influent"),                 # A and B name different influents
])
def test_compare_refuses_bad_options_before_the_runs(two_plants, b_names, extra, words, capsys, monkeypatch):
    from sludgekit.plant import Plant

    a, b = two_plants
    if b_names is None:
        b = b.parent / "missing.toml"
    else:
        PlantConfig(influent=b_names).to_toml(b)
    monkeypatch.setattr(Plant, "simulate", lambda *a, **k: pytest.fail("the run started"))
    monkeypatch.setattr(Plant, "steady_state", lambda *a, **k: pytest.fail("the run started"))
    assert cli.main(["compare", str(a), str(b), *extra]) == 2
    err = capsys.readouterr().err
    assert "error" in err and words in err


@pytest.mark.parametrize("argv, heading", [
    (["run", "--steady-state", "--days", "20"], "Evaluation, steady state at day 20"),
    (["run", "--influent", "dry", "--days", "0.5"], "Evaluation, days 0 to 0.5 (0.5 d)"),
])
def test_run_prints_the_evaluation(argv, heading, tmp_path, capsys):
    config = tmp_path / "plant.toml"
    PlantConfig(days=20.0).to_toml(config)
    assert cli.main([*argv, "--config", str(config), "--no-progress"]) == 0
    out = capsys.readouterr().out
    assert heading in out
    line = next(line for line in out.splitlines() if "ME, mixing energy" in line)
    assert line.split()[-1] == "240.00"          # reactors 1 and 2 unaerated: 24 h x 0.005 kW/m3 x 2000 m3


def test_both_engines_print_the_same_run(capsys):
    outputs = []
    for engine in ("native", "python"):
        assert cli.main(["run", "--influent", "dry", "--days", "0.2", "--engine", engine, "--no-progress"]) == 0
        outputs.append(capsys.readouterr().out)
    assert "Effluent" in outputs[0]
    assert outputs[0] == outputs[1]


# -- failures: a message with the subcommand's name, never a traceback ------------------

class Interrupted(KeyboardInterrupt):
    """Ctrl-C during a run, with the day the run had reached (as the solver reports it)."""

    def __init__(self, day):
        super().__init__()
        self.day = day


def raiser(exc):
    def run(*args, **kwargs):
        raise exc
    return run


@pytest.mark.parametrize("exc, status, words", [
    ("integration", 1, "CVODE stopped at day 3.5: too much work"),
    ("time-limit", 1, "stopped at day 2: the run reached its time limit"),
    (Interrupted(12.3), 130, "interrupted at day 12.3"),
    (KeyboardInterrupt(), 130, "interrupted"),
    (RuntimeError("boom"), 1, "unexpected RuntimeError: boom"),
    (MemoryError(), 1, "out of memory"),
    (ValueError("start holds values that are not finite"), 2, "start holds values"),
])
def test_a_failing_run_ends_with_a_message_and_a_status(exc, status, words, capsys, monkeypatch):
    from sludgekit.plant import IntegrationError, Plant, TimeLimitError

    exc = {"integration": IntegrationError("CVODE stopped at day 3.5: too much work"),
           "time-limit": TimeLimitError("stopped at day 2: the run reached its time limit")}.get(exc, exc)
    monkeypatch.setattr(Plant, "simulate", raiser(exc))
    assert cli.main(["run", "--days", "5", "--no-progress"]) == status
    err = capsys.readouterr().err
    assert f"sludgekit run: error: {words}" in err
    if words == "interrupted":
        assert "at day" not in err


@pytest.mark.parametrize("argv, words", [
    (["run", "--days", "1e7"], ["sludgekit run: error:", "samples_per_day", "GiB"]),
    (["run", "--days", "1e7", "--influent", "diurnal"], ["sludgekit run: error:", "samples_per_day"]),
    (["compare", "{a}", "{b}", "--days", "1e7"], ["sludgekit compare: error:", "samples_per_day"]),
])
def test_runs_too_long_to_store_are_refused_before_they_start(argv, words, two_plants, capsys, monkeypatch):
    from sludgekit.plant import Plant

    a, b = two_plants
    monkeypatch.setattr(Plant, "simulate", lambda *a, **k: pytest.fail("the run started"))
    monkeypatch.setattr(Plant, "steady_state", lambda *a, **k: pytest.fail("the run started"))
    assert cli.main([arg.format(a=a, b=b) for arg in argv]) == 2
    err = capsys.readouterr().err
    for word in words:
        assert word in err


def test_a_waste_flow_above_the_table_influent_is_refused_before_the_run(tmp_path, capsys, monkeypatch):
    from sludgekit.plant import Plant

    table = tmp_path / "small.csv"
    pd.DataFrame({"time": [0.0, 1.0], "Q": [300.0, 340.0], "S_NH": [30.0, 30.0], "TEMP": [15.0, 15.0]}).to_csv(
        table, index=False)
    monkeypatch.setattr(Plant, "steady_state", lambda *a, **k: pytest.fail("the run started"))
    assert cli.main(["run", "--influent", str(table)]) == 2
    err = capsys.readouterr().err
    assert "sludgekit run: error: q_waste (385 m3/d)" in err and f"{table} brings 320 m3/d" in err


def test_run_refuses_to_overwrite_its_output_unless_forced(tmp_path, capsys):
    out = tmp_path / "r.csv"
    out.write_text("kept\n")
    assert cli.main(["run", "--days", "0.05", "--out", str(out), "--no-progress"]) == 2
    assert "--force" in capsys.readouterr().err and out.read_text() == "kept\n"
    assert cli.main(["run", "--days", "0.05", "--out", str(out), "--force", "--no-progress"]) == 0
    assert pd.read_csv(out, index_col=0).index[-1] == 0.05


def test_ctrl_c_stops_a_run_with_a_message_and_status_130(tmp_path):
    import signal

    config = tmp_path / "long.toml"
    PlantConfig(days=1e5, samples_per_day=1.0).to_toml(config)
    run = subprocess.Popen(command() + ["run", "--config", str(config), "--no-progress"], cwd=tmp_path,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        started = run.stderr.readline()       # printed as the run begins
        assert "constant influent for 100000 days" in started
        run.send_signal(signal.SIGINT)
        out, err = run.communicate(timeout=60)
    finally:
        run.kill()
    assert run.returncode == 130
    assert "sludgekit run: error: interrupted" in err and "Traceback" not in err


def test_output_into_a_closed_pipe_ends_quietly():
    # As `sludgekit parameters | head -0`: the reader is gone before anything is written.
    done = subprocess.Popen(command() + ["parameters"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    done.stdout.close()
    err = done.stderr.read()
    assert done.wait(timeout=120) == 1
    assert err == ""


def test_a_table_is_read_in_the_units_given_and_its_report_shown(tmp_path, capsys, monkeypatch):
    from sludgekit.plant import Plant

    table = tmp_path / "hourly.csv"
    pd.DataFrame({"time": [0.0, 6.0, 12.0], "Q": [800.0, None, 1000.0], "TEMP": [15.0, 15.0, 14.0],
                  "S_NH": [30.0, 31.0, 32.0]}).to_csv(table, index=False)
    seen = []

    def stop(plant, *args, **kwargs):
        seen.append(plant.influent)
        raise KeyboardInterrupt

    monkeypatch.setattr(Plant, "steady_state", stop)
    assert cli.main(["run", "--influent", str(table), "--flow-unit", "m3/h", "--time-unit", "h",
                     "--gaps", "interpolate", "--no-progress"]) == 130
    err = capsys.readouterr().err
    assert "m3/h, converted to m3/d (times 24)" in err and "numbers in hours" in err
    # 6 h is a quarter day, where the gap is filled halfway from 800 to 1000 m3/h.
    assert "interpolated" in err and seen[0](0.25)[14] == 900.0 * 24


@pytest.mark.parametrize("argv, words", [
    (["run", "--flow-unit", "m3/h"], ["--flow-unit", "influent table", "'constant'"]),
    (["compare", "a.toml", "b.toml", "--influent", "storm", "--gaps", "interpolate"], ["--gaps", "'storm'"]),
])
def test_table_options_without_a_table_are_refused(argv, words, capsys, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    for name in ("a.toml", "b.toml"):
        PlantConfig().to_toml(tmp_path / name)
    assert cli.main(argv) == 2
    err = capsys.readouterr().err
    for word in words:
        assert word in err


@pytest.mark.parametrize("a, b, names", [("x/open.toml", "y/pi.toml", ("open", "pi")),
                                         ("x/plant.toml", "y/plant.toml", ("A: x/plant.toml", "B: y/plant.toml"))])
def test_the_compared_configurations_are_named_by_their_files(a, b, names):
    assert cli._names(a, b) == names


# -- the evaluation window -----------------------------------------------------------------

@pytest.mark.parametrize("argv, words", [
    (["run", "--window", "3", "2"], "START (3) must come before END (2)"),
    (["run", "--window", "1", "1"], "must come before"),
    (["run", "--window", "-1", "2"], "within the run, days 0 to 100"),
    (["run", "--days", "5", "--window", "1", "6"], "within the run, days 0 to 5"),
    (["run", "--influent", "storm", "--window", "7", "15"], "within the run, days 0 to 14"),
    (["run", "--window", "nan", "2"], "finite"),
    (["run", "--steady-state", "--window", "1", "2"], "takes no window"),
    (["compare", "A", "A", "--window", "0", "1"], "takes no window"),          # constant: steady states compared
    (["compare", "A", "A", "--influent", "dry", "--days", "3", "--window", "2", "4"], "days 0 to 3"),
])
def test_bad_windows_are_refused_before_the_run(argv, words, tmp_path, capsys, monkeypatch):
    from sludgekit.plant import Plant

    config = tmp_path / "a.toml"
    PlantConfig().to_toml(config)
    monkeypatch.setattr(Plant, "simulate", lambda *a, **k: pytest.fail("the run started"))
    monkeypatch.setattr(Plant, "steady_state", lambda *a, **k: pytest.fail("the run started"))
    assert cli.main([str(config) if word == "A" else word for word in argv]) == 2
    err = capsys.readouterr().err
    assert f"sludgekit {argv[0]}: error: " in err and words in err


@pytest.mark.parametrize("argv, heading", [
    (["run", "--influent", "storm", "--days", "21"], "Evaluation, days 7 to 14 (7 d)"),     # the storms' week
    (["run", "--influent", "storm", "--days", "10"], "Evaluation, days 3 to 10 (7 d)"),     # not covered: last 7
    (["run", "--influent", "dry", "--days", "1", "--window", "0.25", "0.75"], "Evaluation, days 0.25 to 0.75"),
    (["run", "--days", "3", "--window", "0", "1"], "Evaluation, days 0 to 1 (1 d)"),
])
def test_run_evaluates_its_window(argv, heading, capsys):
    assert cli.main([*argv, "--no-progress"]) == 0
    assert heading in capsys.readouterr().out


def test_compare_evaluates_both_runs_over_the_window(two_plants, capsys):
    a, b = two_plants
    assert cli.main(["compare", str(a), str(b), "--days", "1", "--window", "0.5", "1", "--no-progress"]) == 0
    out = capsys.readouterr().out
    assert "Evaluations, days 0.5 to 1 (0.5 d)" in out
    srt = next(line for line in out.splitlines() if "SRT, sludge retention time" in line)
    assert 5.0 < numbers(srt)[0] < 20.0


@pytest.mark.parametrize("command", ["run", "compare"])
def test_the_plot_shades_the_window_evaluated(command, two_plants, tmp_path, capsys, monkeypatch):
    """The figure's shaded window is the one the printed evaluation took, --window included."""
    import matplotlib.pyplot as plt

    from sludgekit.plant import figures

    made = []
    for name in ("dynamic", "compare"):
        draw = getattr(figures, name)
        monkeypatch.setattr(figures, name, lambda *a, _draw=draw, **k: made.append(_draw(*a, **k)) or made[-1])
    plants = [str(p) for p in two_plants] if command == "compare" else ["--config", str(two_plants[0])]
    assert cli.main([command, *plants, "--influent", "dry", "--days", "1", "--window", "0.25", "0.75",
                     "--plot", str(tmp_path / "p.png"), "--no-progress"]) == 0
    assert "days 0.25 to 0.75" in capsys.readouterr().out
    (fig,) = made
    labels = {patch.get_label() for ax in fig.axes for patch in ax.patches}
    assert {label for label in labels if str(label).startswith("evaluated")} == {"evaluated, days 0.25 to 0.75"}
    plt.close(fig)


def test_run_takes_the_influent_settings_of_its_configuration(tmp_path, capsys):
    from sludgekit.plant import influent

    config = tmp_path / "plant.toml"
    PlantConfig(days=20.0, influent="dry", influent_mean_flow=30000.0, influent_seed=3,
                influent_components={"S_NH": 40.0}).to_toml(config)
    out = tmp_path / "r.csv"
    assert cli.main(["run", "--config", str(config), "--days", "0.2", "--out", str(out), "--no-progress"]) == 0
    frame = pd.read_csv(out, index_col="time")
    expected = influent.dry(15.0, seed=3, mean_flow=30000.0, S_NH=40.0)
    values = [expected(t) for t in frame.index]
    assert frame["influent.Q"].tolist() == pytest.approx([v[14] for v in values], rel=1e-12)
    assert frame["influent.S_NH"].tolist() == pytest.approx([v[9] for v in values], rel=1e-12)
