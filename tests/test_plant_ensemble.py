"""Ensembles of plant runs: rows, faults, resuming, samplers and sensitivity, on a 2-worker Dask cluster."""

import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

pytest.importorskip("sludgekit.plant")
distributed = pytest.importorskip("distributed")
pytest.importorskip("SALib")
import pandas as pd  # noqa: E402

from sludgekit.plant import (Plant, PlantConfig, Run, TimeLimitError, ensemble, ensembles, evaluate,  # noqa: E402
                             influent)

# A short settling-in keeps each steady state to a fraction of a second.
QUICK = PlantConfig(days=20.0)
# The carbon dose is off, so the carbon source's concentration changes nothing at all.
INERT = "carbon_concentration"


@pytest.fixture(scope="module")
def client():
    with ensembles.local_cluster(2, dashboard_address=":0", silence_logs=40) as cluster, \
            distributed.Client(cluster) as c:
        yield c


def varying(rows):
    """The columns that depend on when and where a run was made."""
    return rows.drop(columns=["wall_time", "finished", "provenance"])


@pytest.fixture(scope="module")
def mixed_runs():
    # Steady states under constant influents, and a day of seeded dry weather after a steady state.
    runs = ensembles.sweep({"q_waste": [300.0, 385.0], "mu_A": [0.45, 0.55]}, base=QUICK)
    runs += ensembles.sweep({"seed": [1, 2]}, fixed={"influent": "dry"}, base=QUICK, days=1.0)
    return runs


def test_rows_are_bit_identical_to_the_same_runs_made_serially(client, mixed_runs):
    rows = ensemble(mixed_runs, client=client, batch=2, progress=False)
    serial = pd.DataFrame([run.execute(index=i) for i, run in enumerate(mixed_runs)])
    assert (rows["status"] == "ok").all(), rows["error"].tolist()
    assert list(rows["run"]) == list(range(len(mixed_runs)))
    numbers = [c for c in varying(rows).columns if pd.api.types.is_numeric_dtype(rows[c])]
    np.testing.assert_array_equal(rows[numbers].to_numpy(float), serial[numbers].to_numpy(float))
    assert rows["run_id"].tolist() == serial["run_id"].tolist()
    # The seeds make different influents, so the two dry runs differ.
    assert rows["S_NH"].iloc[4] != rows["S_NH"].iloc[5]
    # The last row is the plant API's own dry run, figure for figure.
    config = QUICK.replace(influent="dry")
    plant = Plant(config, influent.dry(config.temperature, seed=2))
    result = plant.simulate(1.0, start=plant.steady_state(progress=False), progress=False)
    figures = evaluate(result).to_dict()
    last = rows.iloc[5]
    for name in ("EQI", "OCI", "S_NH", "Ntot", "TSS", "S_NH_p95"):
        assert last[name] == figures[name], name
    reported = result.effluent.columns[:16]            # S_I ... TSS, Q, TEMP
    np.testing.assert_array_equal(last[[f"effluent_{c}" for c in reported]].to_numpy(float),
                                  result.effluent[reported].to_numpy()[-1])
    assert last["influent"] == "dry" and last["seed"] == 2 and last["days"] == 1.0


def test_failed_and_timed_out_runs_are_recorded_and_the_rest_finish(client, tmp_path):
    runs = [Run({"q_waste": 385.0}, QUICK),
            Run({"mu_A": -0.5}, QUICK),                                      # refused by the plant
            Run({"influent": str(tmp_path / "missing.csv")}, QUICK),         # no such table
            Run({"q_waste": 300.0}, QUICK)]
    rows = ensemble(runs, client=client, batch=4, progress=False)
    assert rows["status"].tolist() == ["ok", "failed", "failed", "ok"]
    assert "mu_A" in rows["error"][1] and "missing.csv" in rows["error"][2]
    assert rows["S_NH"][[1, 2]].isna().all() and rows["S_NH"][[0, 3]].notna().all()
    assert rows["mu_A"][1] == -0.5                                       # the inputs of a failure are kept

    long = [Run({"q_waste": q}, PlantConfig(days=200.0), start="initial") for q in (300.0, 385.0)]
    stopped = ensemble(long, client=client, time_limit=0.01, progress=False)
    assert stopped["status"].tolist() == ["timeout", "timeout"]
    assert stopped["error"].str.contains("time limit").all()
    assert (stopped["wall_time"] < 5.0).all()          # stopped, not run to its end and then discarded


def test_a_run_stops_at_its_time_limit():
    plant = Plant(PlantConfig())
    began = time.perf_counter()
    with pytest.raises(TimeLimitError, match="time limit"):
        plant.simulate(300.0, time_limit=0.02, progress=False)
    assert time.perf_counter() - began < 2.0
    for bad in (0.0, -1.0, "soon"):
        with pytest.raises(ValueError, match="time_limit"):
            plant.simulate(1.0, time_limit=bad)


def test_a_worker_killed_in_mid_run_loses_no_run():
    runs = [Run({"q_waste": q}, QUICK) for q in np.linspace(300.0, 450.0, 8)]
    with ensembles.local_cluster(2, dashboard_address=":0", silence_logs=50) as cluster, \
            distributed.Client(cluster) as c:
        c.wait_for_workers(2)
        done = {}
        thread = threading.Thread(target=lambda: done.update(rows=ensemble(runs, client=c, batch=1,
                                                                           progress=False)))
        thread.start()
        victim = None
        deadline = time.monotonic() + 60
        while victim is None and time.monotonic() < deadline:
            busy = [w for w, tasks in c.processing().items() if tasks]
            victim = busy[0] if busy else None
            time.sleep(0.05)
        assert victim is not None, "no worker ever took a run"
        pid = c.run(os.getpid, workers=[victim])[victim]
        os.kill(pid, signal.SIGKILL)
        assert thread.is_alive()                 # the ensemble was still going
        thread.join(120)
    rows = done["rows"]
    assert len(rows) == len(runs) and rows["run_id"].is_unique
    assert (rows["status"] == "ok").all(), rows[["status", "error"]]
    assert rows["q_waste"].tolist() == [r.settings["q_waste"] for r in runs]


def test_rows_go_to_parquet_and_a_rerun_makes_only_what_is_missing(client, tmp_path, mixed_runs):
    out = tmp_path / "rows"
    first = ensemble(mixed_runs[:3], out, client=client, batch=1, progress=False)
    parts = {p.name: p.read_bytes() for p in out.glob("part-*.parquet")}
    assert len(parts) == 3
    lost = sorted(parts)[1]
    (out / lost).unlink()                                                     # a batch that never landed
    again = ensemble(mixed_runs[:3], out, client=client, batch=1, progress=False)
    after = {p.name: p.read_bytes() for p in out.glob("part-*.parquet")}
    assert all(after[name] == data for name, data in parts.items() if name != lost)     # untouched
    assert len(after) == 3                                                    # the lost run made again
    pd.testing.assert_frame_equal(varying(again), varying(first))
    pd.testing.assert_frame_equal(ensembles.read(out), again)

    # More runs are another study, added to the folder: the three recorded are not made again.
    more = ensemble(mixed_runs[:4], out, client=client, batch=1, progress=False, add=True)
    pd.testing.assert_frame_equal(more.iloc[:3].drop(columns="study"), again.drop(columns="study"))
    assert more["study"].nunique() == 1 and more["study"][0] != again["study"][0]

    # A failed run is kept as it is, unless asked to be made again.
    bad = [Run({"mu_A": -1.0}, QUICK)]
    before = ensemble(bad, out, client=client, progress=False, add=True)
    kept = ensemble(bad, out, client=client, progress=False)
    assert kept["finished"][0] == before["finished"][0]
    redone = ensemble(bad, out, client=client, progress=False, redo=("failed",))
    assert redone["finished"][0] > before["finished"][0] and len(redone) == 1


def test_an_interrupted_ensemble_resumes_without_redoing_finished_runs(tmp_path):
    spec = tmp_path / "sweep.toml"
    spec.write_text('[plant]\ndays = 20.0\n\n[runs]\nbatch = 1\n\n'
                    '[sweep]\nq_waste = [300.0, 320.0, 340.0, 360.0, 380.0, 400.0, 420.0, 440.0]\n'
                    'mu_A = [0.45, 0.55]\n')
    out = tmp_path / "rows"
    argv = [sys.executable, "-m", "sludgekit.plant.cli", "ensemble", str(spec), "--out", str(out),
            "--workers", "2", "--no-progress"]
    first = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    deadline = time.monotonic() + 120
    while len(list(out.glob("part-*.parquet"))) < 3 and time.monotonic() < deadline and first.poll() is None:
        time.sleep(0.05)
    os.killpg(first.pid, signal.SIGKILL)            # the client, its cluster and its workers at once
    first.wait()
    written = {p.name: p.read_bytes() for p in out.glob("part-*.parquet")}
    assert 3 <= len(written) < 16, "the ensemble was not stopped part way"
    finished = set(ensembles.read(out)["run_id"])

    second = subprocess.run(argv, capture_output=True, text=True, timeout=300)
    assert second.returncode == 0, second.stderr
    assert f"{len(finished)} of 16 runs already recorded" in second.stderr, second.stderr
    assert "16 runs: 16 ok" in second.stdout
    after = {p.name: p.read_bytes() for p in out.glob("part-*.parquet")}
    assert all(after[name] == data for name, data in written.items())
    rows = ensembles.read(out)
    assert len(rows) == 16 and rows["run_id"].is_unique
    import pyarrow.parquet as pq

    new = set()
    for name in set(after) - set(written):
        new |= set(pq.read_table(out / name, columns=["run_id"]).column("run_id").to_pylist())
    assert not new & finished and len(new) == 16 - len(finished)


def test_morris_ranks_an_inert_parameter_last(client):
    study = ensembles.morris({"mu_A": (0.4, 0.6), INERT: (3e5, 5e5), "K_NH": (0.7, 1.3)}, trajectories=4,
                             seed=2, base=QUICK)
    assert len(study.runs) == 4 * (3 + 1)
    rows = ensemble(study.runs, client=client, progress=False)
    ranking = study.analyse(rows, "S_NH")
    assert list(ranking.index) == ["mu_A", "K_NH", INERT]
    assert ranking.loc[INERT, "mu_star"] == 0.0 and ranking.loc["K_NH", "mu_star"] > 0.0
    # Faster nitrifiers leave less ammonium: mu_A's effect is negative.
    assert ranking.loc["mu_A", "mu"] < 0.0
    text = study.report(ranking)
    assert text.splitlines()[0] == "Morris screening of S_NH (g N/m3), 16 runs"
    assert text.splitlines()[-1].split()[:2] == ["3", INERT]


def test_sobol_gives_an_inert_parameter_no_share_serially():
    # One day from the initial state: short runs, serial (no Dask), still the study's full path.
    study = ensembles.sobol({"mu_H": (3.0, 5.0), INERT: (3e5, 5e5)}, samples=8, seed=1, base=QUICK,
                            days=1.0, start="initial")
    assert len(study.runs) == 8 * (2 + 2)
    rows = ensemble(study.runs, scheduler="serial", progress=False)
    ranking = study.analyse(rows, "effluent_S_S")
    assert list(ranking.index) == ["mu_H", INERT]
    assert ranking.loc[INERT, "ST"] == 0.0 and ranking.loc[INERT, "S1"] == 0.0
    assert ranking.loc["mu_H", "ST"] > 0.5
    with pytest.raises(ValueError, match="no column"):
        study.analyse(rows, "nothing")
    with pytest.raises(ValueError, match="rows hold 31 of the study's 32 runs"):
        study.analyse(rows.iloc[:-1], "S_NH")
    # Rows found by their runs: shuffled and mixed with others, the same analysis.
    other = ensemble([Run({"mu_H": 4.0}, QUICK, days=1.0, start="initial")], scheduler="serial", progress=False)
    mixed = pd.concat([rows.iloc[::-1], other])
    pd.testing.assert_frame_equal(study.analyse(mixed, "effluent_S_S"), ranking)


def test_samplers_make_the_runs_they_describe():
    runs = ensembles.sweep({"q_waste": [300, 385, 450], "influent": ["dry", "rain"]}, fixed={"dose_flow": 1.0})
    assert [(r.settings["q_waste"], r.settings["influent"]) for r in runs] == [
        (300, "dry"), (300, "rain"), (385, "dry"), (385, "rain"), (450, "dry"), (450, "rain")]
    assert all(r.settings["dose_flow"] == 1.0 for r in runs)
    assert runs[0].config().q_waste == 300 and runs[0].config().dose_flow == 1.0
    assert len({r.key for r in runs}) == 6
    # The same run written another way has the same key; another seed, another key.
    assert Run({"q_waste": 385}).key == Run({"q_waste": 385.0}).key == Run().key
    assert Run({"mu_A": 0.5, "influent": "dry"}).key == Run({"influent": "dry"}, PlantConfig(kinetic={"mu_A": 0.5})).key
    assert Run({"influent": "dry", "seed": 2}).key != Run({"influent": "dry"}).key

    normal = {"mu_A": {"distribution": "norm", "loc": 0.5, "scale": 0.05}}
    a = ensembles.monte_carlo(normal, runs=2000, seed=7)
    b = ensembles.monte_carlo(normal, runs=2000, seed=7)
    draws = np.array([r.settings["mu_A"] for r in a])
    assert draws.tolist() == [r.settings["mu_A"] for r in b]                # reproducible
    assert abs(draws.mean() - 0.5) < 3 * 0.05 / np.sqrt(2000) * 1.5
    assert abs(draws.std() - 0.05) < 0.005
    assert a[0].config().kinetic["mu_A"] == draws[0]

    import scipy.stats

    latin = ensembles.monte_carlo({"K_NH": scipy.stats.uniform(0.0, 1.0)}, runs=10, seed=3, latin=True)
    strata = sorted(int(r.settings["K_NH"] * 10) for r in latin)
    assert strata == list(range(10))                                       # one draw in each tenth


@pytest.mark.parametrize("make, message", [
    (lambda: ensembles.sweep({"no_such": [1, 2]}), "unknown setting 'no_such'"),
    (lambda: ensembles.sweep({"q_waste": 385}), "list of values"),
    (lambda: ensembles.sweep({"kinetic": [{}]}), "give parameters by name"),
    (lambda: ensembles.monte_carlo({"mu_A": {"distribution": "gauss"}}, runs=4), "not a continuous"),
    (lambda: ensembles.monte_carlo({"mu_A": {"distribution": "norm", "scale": -1}}, runs=4), "cannot take"),
    (lambda: ensembles.monte_carlo({"mu_A": 0.5}, runs=4), "scipy.stats distribution"),
    (lambda: ensembles.monte_carlo({"mu_A": {"distribution": "norm"}}, runs=0), "runs must"),
    (lambda: ensembles.morris({"mu_A": (0.6, 0.4), "K_NH": (0.5, 1.5)}), "low < high"),
    (lambda: ensembles.morris({"mu_A": (0.4, 0.6)}), "at least two"),
    (lambda: ensembles.sobol({"mu_A": (0.4, 0.6), "K_NH": (0.5, 1.5)}, samples=12), "power of 2"),
    (lambda: Run({"q_waste": 300}, start="cold"), "start must"),
    (lambda: Run({"q_waste": 300}, days=-1), "days must"),
    (lambda: ensemble([Run()], scheduler="serial", time_limit=0), "time_limit"),
    (lambda: ensemble([Run()], scheduler="serial", redo=("done",)), "redo"),
    (lambda: ensemble(["q_waste"], scheduler="serial"), "Run objects"),
])
def test_bad_ensembles_are_refused_before_any_run(make, message):
    with pytest.raises((ValueError, TypeError), match=message):
        make()


SPECS = {
    "sweep": ('[plant]\ninfluent = "dry"\n[runs]\ndays = 2\ntime_limit = 30\n[sweep]\nq_waste = [300, 400]\n'
              'seed = [1, 2, 3]\n', 6),
    "monte_carlo": ('[runs]\nfixed = { dose_flow = 1.0 }\n[monte_carlo]\nruns = 5\nseed = 4\n'
                    '[monte_carlo.parameters]\nmu_H = { distribution = "uniform", loc = 3.0, scale = 2.0 }\n', 5),
    "morris": ('[morris]\ntrajectories = 3\noutput = ["S_NH", "EQI"]\n[morris.parameters]\nmu_A = [0.4, 0.6]\n'
               'b_A = [0.04, 0.06]\n', 9),
    "sobol": ('[sobol]\nsamples = 4\n[sobol.parameters]\nmu_A = [0.4, 0.6]\nb_A = [0.04, 0.06]\n', 16),
    "run": ('[[run]]\nname = "reference"\n[[run]]\nname = "dosed"\ndose_flow = 2.0\n', 2),
}


@pytest.mark.parametrize("sampler", SPECS)
def test_ensemble_files_describe_every_sampler(sampler, tmp_path):
    text, count = SPECS[sampler]
    path = tmp_path / "e.toml"
    path.write_text(text)
    spec = ensembles.read_spec(path)
    assert spec.sampler == sampler and len(spec.runs) == count
    assert (spec.study is not None) == (sampler in ("morris", "sobol"))
    if sampler == "sweep":
        assert spec.time_limit == 30 and spec.runs[0].days == 2.0
        assert spec.runs[-1].influent_name == "dry" and spec.runs[-1].seed == 3
    if sampler == "morris":
        assert spec.outputs == ["S_NH", "EQI"]
    if sampler == "monte_carlo":
        assert all(r.config().dose_flow == 1.0 and 3.0 <= r.config().kinetic["mu_H"] <= 5.0 for r in spec.runs)
    if sampler == "run":
        assert [r.name for r in spec.runs] == ["reference", "dosed"]
        assert spec.runs[1].inputs()["name"] == "dosed"


@pytest.mark.parametrize("text, message", [
    ("[sweep]\nq_waste = [1]\n[morris]\n", "exactly one"),
    ("[plant]\nq_waste = 1\n", "exactly one"),
    ("[sweeps]\nq_waste = [1]\n", "unknown table 'sweeps'"),
    ("[runs]\nlength = 3\n[sweep]\nq_waste = [1]\n", "not 'length'"),
    ("[plant]\nno_such = 1\n[sweep]\nq_waste = [1]\n", "unknown setting 'no_such'"),
    ("[monte_carlo]\nruns = 3\n", "names no parameters"),
    ("[morris]\nsteps = 3\n[morris.parameters]\nmu_A = [0.4, 0.6]\nb_A = [0.04, 0.06]\n", "steps"),
    ("[sweep\n", "not valid TOML"),
])
def test_bad_ensemble_files_are_refused(text, message, tmp_path):
    path = tmp_path / "e.toml"
    path.write_text(text)
    with pytest.raises(ValueError, match=message):
        ensembles.read_spec(path)


def test_the_command_runs_on_a_given_scheduler_and_prints_the_ranking(client, tmp_path):
    spec = tmp_path / "morris.toml"
    spec.write_text(f'[plant]\ndays = 20.0\n[runs]\nfixed = {{ dose_flow = 0.0 }}\n[morris]\ntrajectories = 2\n'
                    f'[morris.parameters]\nmu_A = [0.4, 0.6]\n{INERT} = [3e5, 5e5]\n')
    argv = [sys.executable, "-m", "sludgekit.plant.cli", "ensemble", str(spec), "--out", str(tmp_path / "rows"),
            "--scheduler", client.scheduler.address, "--no-progress"]
    done = subprocess.run(argv, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert "6 runs: 6 ok" in done.stdout
    ranked = done.stdout[done.stdout.index("Morris screening of S_NH"):].splitlines()
    assert ranked[3].split()[:2] == ["1", "mu_A"] and ranked[4].split()[:2] == ["2", INERT]
    assert "dashboard" in done.stderr
    assert len(ensembles.read(tmp_path / "rows")) == 6


@pytest.mark.parametrize("argv, message", [
    (["ensemble", "missing.toml", "--out", "r"], "no such file"),
    (["ensemble", "{spec}", "--out", "r", "--workers", "0"], "--workers"),
    (["ensemble", "{spec}", "--out", "r", "--time-limit", "-1"], "--time-limit"),
    (["ensemble", "{spec}", "--out", "/no/such/folder/r"], "does not exist"),
    (["ensemble", "{spec}", "--out", "r", "--workers", "2", "--scheduler", "tcp://127.0.0.1:1"], "--scheduler"),
])
def test_bad_ensemble_options_are_refused(argv, message, tmp_path, capsys, monkeypatch):
    from sludgekit.plant import cli

    spec = tmp_path / "e.toml"
    spec.write_text("[sweep]\nq_waste = [300]\n")
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(ensembles, "ensemble", lambda *a, **k: pytest.fail("the ensemble started"))
    assert cli.main([a.format(spec=spec) for a in argv]) == 2
    assert message in capsys.readouterr().err


def test_long_sums_do_not_depend_on_the_threads_a_process_starts_with():
    # Dask workers start with one BLAS thread; a threaded BLAS dot splits a
    # sum of more than 10,000 terms by thread count. The influent's average
    # and the evaluation's window sums must not change with that.
    script = ("import numpy as np; from sludgekit.plant import influent; from sludgekit.plant.evaluation import "
              "weighted_sum; x = np.random.default_rng(0).random((2, 40001)); "
              "print(influent.dry(seed=3).average.tobytes().hex(), weighted_sum(x[0], x[1]).hex())")
    outputs = set()
    for threads in ("1", "4"):
        env = {**os.environ, "OPENBLAS_NUM_THREADS": threads, "OMP_NUM_THREADS": threads}
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=120)
        assert done.returncode == 0, done.stderr
        outputs.add(done.stdout)
    assert len(outputs) == 1


def test_local_cluster_workers_run_without_the_statistical_profiler(client):
    def profiling():
        import dask

        return dask.config.get("distributed.worker.profile.enabled")

    assert set(client.run(profiling).values()) == {False}
