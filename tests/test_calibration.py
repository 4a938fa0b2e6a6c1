"""Calibration: parameters fitted back from data the plant made, their statistics, identifiability, errors."""

import math
import os
import subprocess
import sys

import numpy as np
import pytest

pytest.importorskip("sludgekit.plant")
import pandas as pd  # noqa: E402
from scipy import stats  # noqa: E402

from sludgekit import plant  # noqa: E402
from sludgekit.plant import PlantConfig, cli  # noqa: E402
from sludgekit.plant.stepping import Simulation  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TRUTH = {"mu_A": 0.62, "K_OA": 0.55, "b_H": 0.24}
BOUNDS = {"mu_A": (0.3, 1.0), "K_OA": (0.1, 1.5), "b_H": (0.1, 0.6)}
SDS = {"effluent.S_NH": 0.2, "effluent.S_NO": 0.3, "reactor3.S_O": 0.1, "reactor5.S_O": 0.1}
SEEDS = range(6)


@pytest.fixture(scope="module")
def dry():
    return plant.influent.dry()


@pytest.fixture(scope="module")
def start(dry):
    """The reference plant's steady state under dry weather: the known state every short run starts from."""
    return plant.Plant(PlantConfig(), dry).steady_state(progress=False, samples=2).states[-1]


def exact(kinetic, times, names, start, influent):
    """The plant with these kinetic parameters from ``start``, each series at ``times``."""
    truth = plant.Plant(PlantConfig(kinetic=kinetic), influent)
    run = Simulation(truth, start, sample_times=np.concatenate([[0.0], times]))
    run.advance(float(times[-1]))
    result = run.result()
    return {name: result.stream(name.rsplit(".", 1)[0])[name.rsplit(".", 1)[1]].to_numpy()[1:] for name in names}


def measured(kinetic, times, start, influent, seed):
    rng = np.random.default_rng(seed)
    values = exact(kinetic, times, SDS, start, influent)
    return pd.DataFrame({"time": times, **{n: v + rng.normal(0.0, SDS[n], len(v)) for n, v in values.items()}})


@pytest.fixture(scope="module")
def seeded_fits(start, dry):
    """The defaults fitted to a day and a half of half-hourly noisy measurements of the plant with TRUTH, once
    per seed."""
    times = np.arange(1, 73) / 48
    return [plant.calibrate(None, measured(TRUTH, times, start, dry, seed), BOUNDS, SDS, influent=dry, start=start,
                            workers=1) for seed in SEEDS]


def test_synthetic_truth_is_fitted_back_within_two_standard_errors(seeded_fits):
    fit = seeded_fits[0]
    assert fit.success and fit.identifiable and not fit.collinear and fit.collinearity < fit.threshold
    for name, true in TRUTH.items():
        assert fit.values[name] != fit.initial[name]
        assert abs(fit.values[name] - true) < 2.0 * fit.standard_errors[name], name
        lo, hi = fit.intervals[name]
        assert lo < fit.values[name] < hi
    # True sds: the chi-square is near its degrees of freedom (4 series of 72 less 3 parameters).
    assert fit.degrees_of_freedom == 285
    assert stats.chi2.ppf(0.001, 285) < fit.chi_square < stats.chi2.ppf(0.999, 285)
    assert fit.runs >= 4 and fit.wall_time > 0.0 and fit.workers == 1
    assert {name: fit.config.kinetic[name] for name in TRUTH} == pytest.approx(fit.values)
    assert abs(fit.correlation.loc["mu_A", "K_OA"]) < 1.0 and fit.correlation.loc["b_H", "b_H"] == 1.0


def test_confidence_intervals_cover_the_truth_at_their_nominal_rate(seeded_fits):
    """Over the seeds, the 95 % intervals miss the truth about one time in twenty, and the estimates' errors
    weighed by their covariance, (theta - truth)^T C^-1 (theta - truth), add up to a chi-square on
    seeds x parameters degrees of freedom: covariances half or twice as large as they should be fall outside
    its two-sided 99 % range."""
    names = list(TRUTH)
    truth = np.array([TRUTH[n] for n in names])
    missed, total = 0, 0.0
    for fit in seeded_fits:
        error = np.array([fit.values[n] for n in names]) - truth
        total += float(error @ np.linalg.solve(fit.covariance.loc[names, names].to_numpy(), error))
        missed += sum(not fit.intervals[n][0] <= TRUTH[n] <= fit.intervals[n][1] for n in names)
    k = len(SEEDS) * len(names)
    # 18 intervals at 95 %: five misses or more come with probability 0.2 %.
    assert missed <= 4
    assert stats.chi2.ppf(0.005, k) < total < stats.chi2.ppf(0.995, k)


def test_model_is_taken_at_the_data_times_irregular_and_with_gaps(start, dry):
    """Irregular times and missing values: the model at each measurement is the solver's state at that time,
    the one a run sampled on a fine grid gives there; from the truth, nothing is left to fit."""
    rng = np.random.default_rng(3)
    run = plant.Plant(PlantConfig(kinetic=TRUTH), dry).simulate(1.0, start=start, samples=97, progress=False)
    times = np.sort(rng.choice(run.time[1:], 30, replace=False))
    data = pd.DataFrame({"time": times})
    for name in ("effluent.S_NH", "reactor3.S_O"):
        stream, component = name.split(".")
        data[name] = run.stream(stream)[component].loc[times].to_numpy()
    data.loc[[2, 5, 11], "effluent.S_NH"] = np.nan
    data = data.iloc[::-1]         # the rows in any order
    fit = plant.calibrate(PlantConfig(kinetic=TRUTH), data, {"mu_A": (0.3, 1.0)},
                          {"effluent.S_NH": 0.2, "reactor3.S_O": 0.1}, influent=dry, start=start, workers=1)
    assert list(fit.residuals.index) == list(times)
    assert fit.residuals["effluent.S_NH"].isna().sum() == 3 and fit.residuals["reactor3.S_O"].notna().all()
    assert np.nanmax(np.abs(fit.residuals.to_numpy())) < 1e-6
    assert fit.values["mu_A"] == pytest.approx(TRUTH["mu_A"], rel=1e-5)
    assert fit.degrees_of_freedom == 27 + 30 - 1


@pytest.fixture(scope="module")
def short(start, dry):
    """A day of hourly noisy measurements of two series, for the cheap fits."""
    times = np.arange(1, 25) / 24
    data = measured(TRUTH, times, start, dry, seed=11)[["time", "effluent.S_NH", "reactor5.S_O"]]
    return {"data": data, "parameters": {"mu_A": (0.3, 1.0), "b_H": (0.1, 0.6)}, "influent": dry, "start": start}


def test_the_jacobian_runs_in_worker_processes_as_in_this_one(short):
    sds = {"effluent.S_NH": 0.2, "reactor5.S_O": 0.1}
    here = plant.calibrate(None, short["data"], short["parameters"], sds, influent=short["influent"],
                           start=short["start"], workers=1)
    there = plant.calibrate(None, short["data"], short["parameters"], sds, influent=short["influent"],
                            start=short["start"], workers=2)
    assert there.workers == 2 and here.workers == 1
    assert there.values == here.values and there.standard_errors == here.standard_errors
    assert there.runs == here.runs


def test_weights_scale_out_of_the_statistics_and_sds_do_not(short):
    """Weights are relative: ten times all of them leaves the fit and its errors as they were, the residual
    variance taking up the factor. Standard deviations are absolute: ten times them, ten times the errors."""
    args = (None, short["data"], short["parameters"])
    options = {"influent": short["influent"], "start": short["start"], "workers": 1}
    one = plant.calibrate(*args, {"effluent.S_NH": 5.0, "reactor5.S_O": 10.0}, errors="weight", **options)
    ten = plant.calibrate(*args, {"effluent.S_NH": 50.0, "reactor5.S_O": 100.0}, errors="weight", **options)
    sd = plant.calibrate(*args, {"effluent.S_NH": 0.2, "reactor5.S_O": 0.1}, **options)
    sd10 = plant.calibrate(*args, {"effluent.S_NH": 2.0, "reactor5.S_O": 1.0}, **options)
    for name in short["parameters"]:
        # Equal to within the optimizer's tolerance (its trust region does not scale with the residuals).
        assert ten.values[name] == pytest.approx(one.values[name], rel=1e-4)
        assert ten.standard_errors[name] == pytest.approx(one.standard_errors[name], rel=1e-3)
        assert sd10.standard_errors[name] == pytest.approx(10.0 * sd.standard_errors[name], rel=1e-2)
    assert ten.residual_variance == pytest.approx(100.0 * one.residual_variance, rel=1e-4)
    # Weights 1/sd give the sds' estimates; their intervals are Student's t on 48 - 2 degrees of freedom.
    assert one.values["mu_A"] == pytest.approx(sd.values["mu_A"], rel=1e-6)
    t = stats.t.ppf(0.975, 46) * one.standard_errors["mu_A"]
    assert one.intervals["mu_A"] == pytest.approx((one.values["mu_A"] - t, one.values["mu_A"] + t))


def steady_averages(kinetic, names):
    p = plant.Plant(PlantConfig(kinetic=kinetic))
    streams = p.streams(0.0, p.steady_state(progress=False, samples=2).states[-1])
    return {n: float(streams[n.split(".")[0]][plant.COMPONENTS.index(n.split(".")[1])]) for n in names}


AVERAGED = {"effluent.S_NH": 0.1, "effluent.S_NO": 0.3, "reactor3.S_O": 0.1, "reactor5.S_O": 0.1,
            "effluent.TSS": 0.5}


def test_steady_state_calibration_fits_averages_back():
    truth = {"mu_A": 0.6, "b_H": 0.25}
    fit = plant.calibrate_steady_state(None, steady_averages(truth, AVERAGED), {"mu_A": (0.3, 1.0), "b_H": (0.1, 0.6)},
                                       AVERAGED, workers=1)
    assert fit.steady and fit.identifiable and list(fit.data.index) == ["steady state"]
    assert fit.values == pytest.approx(truth, rel=1e-4)
    assert np.abs(fit.residuals.to_numpy()).max() < 1e-4
    assert {name: fit.config.kinetic[name] for name in truth} == pytest.approx(truth, rel=1e-4)


def test_a_pair_seen_only_through_its_ratio_is_flagged_not_fitted():
    """Nitrifiers far below their ammonium half-saturation: with K_NH = 80 g N/m3 and the effluent near
    0.2 g N/m3, their growth mu_A S_NH/(K_NH + S_NH) is mu_A/K_NH S_NH to within 0.2 %, and K_NH enters
    nothing else. Steady-state averages then tell mu_A/K_NH and nothing of either: any pair of that ratio
    fits them. Fitting mu_A alone is fine."""
    base = PlantConfig(kinetic={"mu_A": 40.0, "K_NH": 80.0})
    averages = {n: v * 1.02 for n, v in steady_averages(base.kinetic, AVERAGED).items()}
    with pytest.warns(plant.CalibrationWarning, match="mu_A, K_NH are not identifiable"):
        fit = plant.calibrate_steady_state(base, averages, {"mu_A": (20.0, 80.0), "K_NH": (40.0, 160.0)},
                                           AVERAGED, workers=1, max_runs=4)
    assert not fit.identifiable and fit.collinear == (("mu_A", "K_NH"),)
    assert fit.pair_collinearity.loc["mu_A", "K_NH"] > 2 * fit.threshold
    assert fit.collinearity == pytest.approx(fit.pair_collinearity.loc["mu_A", "K_NH"])
    assert abs(fit.correlation.loc["mu_A", "K_NH"]) > 0.999
    assert "NOT IDENTIFIABLE" in fit.table() and "not identifiable" in fit.table().split("Identifiability")[0]
    alone = plant.calibrate_steady_state(base, averages, {"mu_A": (20.0, 80.0)}, AVERAGED, workers=1)
    assert alone.identifiable and alone.collinearity == pytest.approx(1.0, abs=1e-12)   # one column: 1 to rounding
    assert alone.standard_errors["mu_A"] < 0.25 * alone.values["mu_A"]


@pytest.mark.parametrize("change, words", [
    ({"parameters": {"mu_Q": (0.1, 1.0)}}, "unknown parameter 'mu_Q'"),
    ({"parameters": {"kla9": (0.0, 100.0)}}, "unknown parameter 'kla9'"),
    ({"parameters": {"mu_A": (1.0, 0.3)}}, "bounds of 'mu_A' are the wrong way round"),
    ({"parameters": {"mu_A": (0.6, 1.0)}}, "starting value of 'mu_A', 0.5"),
    ({"parameters": {"mu_A": (0.0, 1.0)}}, "bound 0 of 'mu_A'"),
    ({"parameters": {"mu_A": "fast"}}, "bounds of 'mu_A' must be two numbers"),
    ({"measured": {"effluent.S_XX": 0.2}}, "unknown measured series 'effluent.S_XX'"),
    ({"measured": {"outfall.S_NH": 0.2}}, "unknown measured series 'outfall.S_NH'"),
    ({"measured": {"effluent.S_NH": 0.0}}, "'effluent.S_NH' must be positive"),
    ({"measured": {"effluent.S_NO": 0.3}}, "'effluent.S_NO' has no column in the data"),
    ({"data": pd.DataFrame({"t": [1.0], "effluent.S_NH": [1.0]})}, "no 'time' column"),
    ({"data": pd.DataFrame({"time": [0.5, 1.0], "effluent.S_NH": [np.nan, np.nan]})},
     "'effluent.S_NH' has no data"),
    ({"data": pd.DataFrame({"time": [0.5, 0.5], "effluent.S_NH": [1.0, 2.0]})}, "time 0.5 twice"),
    ({"data": pd.DataFrame({"time": [-1.0, 1.0], "effluent.S_NH": [1.0, 2.0]})}, "at least 0"),
    ({"errors": "variance"}, "errors must be 'sd'"),
    ({"start": "cold"}, "start must be"),
])
def test_bad_calibrations_are_refused_by_name_before_any_run(change, words, monkeypatch):
    monkeypatch.setattr(plant.Plant, "steady_state", lambda *a, **k: pytest.fail("a run started"))
    call = {"data": pd.DataFrame({"time": [0.5, 1.0], "effluent.S_NH": [1.0, 2.0]}),
            "parameters": {"mu_A": (0.3, 1.0)}, "measured": {"effluent.S_NH": 0.2}, "errors": "sd",
            "start": "steady_state", **change}
    with pytest.raises(ValueError, match=words.replace("(", r"\(")):
        plant.calibrate(None, call["data"], call["parameters"], call["measured"], errors=call["errors"],
                        start=call["start"])


def test_too_few_measurements_and_a_missing_average_are_refused():
    with pytest.raises(ValueError, match="2 measurements cannot determine 2 parameters"):
        plant.calibrate(None, pd.DataFrame({"time": [0.5, 1.0], "effluent.S_NH": [1.0, 2.0]}),
                        {"mu_A": (0.3, 1.0), "b_H": (0.1, 0.6)}, {"effluent.S_NH": 0.2})
    with pytest.raises(ValueError, match="'effluent.S_NO' has no average"):
        plant.calibrate_steady_state(None, {"effluent.S_NH": 1.0}, {"mu_A": (0.3, 1.0)},
                                     {"effluent.S_NH": 0.2, "effluent.S_NO": 0.3})


def spec_file(tmp_path, text):
    path = tmp_path / "fit.toml"
    path.write_text(text, encoding="utf-8")
    return path


STEADY_SPEC = """
output = "fitted.toml"
influent = "constant"
[averages]
"effluent.S_NH" = {nh}
"effluent.TSS" = {tss}
[parameters]
mu_A = [0.3, 1.0]
[measured]
"effluent.S_NH" = 0.1
"effluent.TSS" = 0.5
"""


def test_the_command_fits_a_file_and_writes_the_fitted_configuration(tmp_path, capsys):
    averages = steady_averages({"mu_A": 0.7}, ["effluent.S_NH", "effluent.TSS"])
    spec = spec_file(tmp_path, STEADY_SPEC.format(nh=averages["effluent.S_NH"], tss=averages["effluent.TSS"]))
    assert cli.main(["calibrate", str(spec), "--plot", str(tmp_path / "fit.png"), "--workers", "1"]) == 0
    printed = capsys.readouterr().out
    assert "mu_A" in printed and "identifiable" in printed and "fitted configuration written" in printed
    assert PlantConfig.from_toml(tmp_path / "fitted.toml").kinetic["mu_A"] == pytest.approx(0.7, rel=1e-4)
    assert (tmp_path / "fit.png").stat().st_size > 5_000
    # The output is there now: refused without --force, before any run.
    assert cli.main(["calibrate", str(spec)]) == 2
    assert "sludgekit calibrate: error: output" in capsys.readouterr().err


@pytest.mark.parametrize("text, words", [
    ('output = "x.toml"\n[parameters]\nmu_A = [0.3, 1.0]\n[measured]\n"effluent.S_NH" = 0.1\n', "either data"),
    ('data = "m.csv"\nouput = "x.toml"\n', "unknown key 'ouput'"),
    ('data = "m.csv"\n[parameters]\nmu_A = [0.3, 1.0]\n[measured]\n"effluent.S_NH" = 0.1\n', "no output"),
    ('data = "m.csv"\noutput = "x.toml"\n[parameters]\nmu_A = [1.0, 0.3]\n[measured]\n"effluent.S_NH" = 0.1\n',
     "wrong way round"),
    ('averages = {"effluent.S_NH" = 1.0}\noutput = "x.toml"\n[parameters]\nmu_A = [0.3, 1.0]\n[measured]\n'
     '"effluent.S_NH" = 0.1\n"reactor9.S_O" = 0.1\n', "unknown measured series 'reactor9.S_O'"),
])
def test_the_command_reports_bad_files_as_errors(tmp_path, capsys, text, words):
    (tmp_path / "m.csv").write_text("time,effluent.S_NH\n0.5,1.0\n1.0,2.0\n", encoding="utf-8")
    assert cli.main(["calibrate", str(spec_file(tmp_path, text))]) == 2
    err = capsys.readouterr().err
    assert err.startswith("sludgekit calibrate: error:") and words in err


def test_the_example_calibration_file_runs(tmp_path):
    out = tmp_path / "fitted.toml"
    done = subprocess.run([sys.executable, "-m", "sludgekit.plant.cli", "calibrate",
                           os.path.join(ROOT, "examples", "calibrate_reference.toml"), "--out", str(out),
                           "--plot", str(tmp_path / "fit.png")], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    fitted = PlantConfig.from_toml(out).kinetic
    # The shipped measurements were made with mu_A 0.62, K_OA 0.55, b_H 0.24.
    assert fitted["mu_A"] == pytest.approx(0.62, abs=0.05) and fitted["b_H"] == pytest.approx(0.24, abs=0.02)
    assert "identifiable" in done.stdout and math.isfinite(fitted["K_OA"])
