"""An ensemble's folder of rows: concurrent writers, the study it holds, files it cannot read, a folder it
cannot write, and runs stopped at their time limit. The runs are short and made in this process."""

import json
import os
import shutil
import subprocess
import sys
import textwrap
import warnings

import pytest

pytest.importorskip("sludgekit.plant")
pytest.importorskip("pyarrow")
import pandas as pd  # noqa: E402

from sludgekit.plant import Plant, PlantConfig, Run, TimeLimitError, ensemble, ensembles  # noqa: E402

QUICK = PlantConfig(days=20.0)


def short(q_wastes):
    """Half a day from the plant's initial state under the constant influent: some 30 ms a run."""
    return ensembles.sweep({"q_waste": list(q_wastes)}, base=QUICK, days=0.5, start="initial")


def parts(folder):
    return {p.name: p.read_bytes() for p in folder.glob("part-*.parquet")}


WRITER = textwrap.dedent("""
    import pathlib, sys, time
    from sludgekit.plant import PlantConfig, ensembles
    out, go, first, add = sys.argv[1], pathlib.Path(sys.argv[2]), float(sys.argv[3]), sys.argv[4] == "add"
    runs = ensembles.sweep({"q_waste": [first + k for k in range(8)]}, base=PlantConfig(days=20.0), days=0.5,
                           start="initial")
    options = {"add": True} if add else {}
    while not go.exists():
        time.sleep(0.002)
    ensembles.ensemble(runs, out, scheduler="serial", progress=False, **options)
""")


@pytest.mark.parametrize("mode", ["alone", "add", "same"])
def test_two_processes_writing_into_one_folder_lose_no_rows(mode, tmp_path):
    # Two ensembles of 8 runs each into one folder, both started before either has written a row: two
    # studies, the second refused or (with add) both kept; or the same study twice.
    out, go = tmp_path / "rows", tmp_path / "go"
    firsts = (300.0, 300.0) if mode == "same" else (300.0, 400.0)
    writers = [subprocess.Popen([sys.executable, "-c", WRITER, str(out), str(go), str(first), mode],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for first in firsts]
    go.touch()
    done = [(w.returncode, err) for w in writers for _, err in [w.communicate(timeout=120)]]
    codes = [code for code, _ in done]
    if mode == "alone":
        # The second to record its study finds the first's in the folder and stops before any run.
        assert sorted(codes) == [0, 1], done
        refused = next(err for code, err in done if code)
        assert f"{out} holds the rows of another" in refused and "add=True" in refused
        firsts = [firsts[codes.index(0)]]
        rows = ensembles.read(out)
    elif mode == "add":
        assert codes == [0, 0], done
        with pytest.warns(UserWarning, match="2 studies"):
            rows = ensembles.read(out)
        assert rows["study"].nunique() == 2
    else:
        assert codes == [0, 0], done
        rows = ensembles.read(out)
        firsts = firsts[:1]
    assert sorted(rows["q_waste"]) == [first + k for first in firsts for k in range(8)]
    studies = json.loads((out / "ensemble.json").read_text())["studies"]
    assert (rows["status"] == "ok").all() and len(studies) == len(set(rows["study"]))
    assert not list(out.glob(".*.writing"))


def test_a_folder_holds_one_study_unless_asked_to_add_another(tmp_path):
    out = tmp_path / "rows"
    first = short([300.0, 320.0, 340.0, 360.0])
    rows = ensemble(first, out, scheduler="serial", progress=False)
    study = rows["study"].iloc[0]
    assert rows["study"].eq(study).all() and len(study) == 16
    written = parts(out)

    # A changed study into the same folder is refused before it makes a run.
    changed = ensembles.monte_carlo({"q_waste": {"distribution": "uniform", "loc": 300.0, "scale": 100.0}},
                                    runs=5, seed=2, latin=True, base=QUICK, days=0.5, start="initial")
    with pytest.raises(ValueError, match=f"{out} holds the rows of another ensemble .*add=True"):
        ensemble(changed, out, scheduler="serial", progress=False)
    assert parts(out) == written

    # The same study again makes nothing and writes nothing.
    again = ensemble(first, out, scheduler="serial", progress=False)
    pd.testing.assert_frame_equal(again, rows)
    assert parts(out) == written

    # Added, the other study's rows are told apart by their study and numbered from 0.
    added = ensemble(changed, out, scheduler="serial", progress=False, add=True)
    assert added["run"].tolist() == list(range(5)) and added["study"].nunique() == 1
    assert added["study"].iloc[0] != study
    with pytest.warns(UserWarning, match="2 studies"):
        both = ensembles.read(out)
    assert both.groupby("study").size().to_dict() == {study: 4, added["study"].iloc[0]: 5}
    pd.testing.assert_frame_equal(ensembles.read(out, study=study), rows)
    with pytest.raises(ValueError, match="holds no rows of the study 'nosuch'"):
        ensembles.read(out, study="nosuch")

    # A third study that shares runs with the first makes only its new run, and the folder holds all its rows.
    third = first[1:3] + short([380.0])
    before = parts(out)
    made = ensemble(third, out, scheduler="serial", progress=False, add=True)
    assert made["run"].tolist() == [0, 1, 2] and made["study"].nunique() == 1
    pd.testing.assert_frame_equal(made.drop(columns=["run", "study"]).iloc[:2],
                                  rows.drop(columns=["run", "study"]).iloc[1:3].reset_index(drop=True))
    new = set(parts(out)) - set(before)
    made_here = pd.concat([pd.read_parquet(out / name) for name in new])
    assert sorted(made_here["q_waste"]) == [320.0, 340.0, 380.0]
    assert made_here.set_index("q_waste").loc[[320.0, 340.0], "finished"].tolist() == \
        rows.set_index("q_waste").loc[[320.0, 340.0], "finished"].tolist()       # copied, not made again
    pd.testing.assert_frame_equal(ensembles.read(out, study=made["study"].iloc[0]), made)


def test_an_unlabelled_folder_is_taken_by_the_study_whose_runs_it_holds(tmp_path):
    # A folder written before folders recorded their study: rows without a study column, and no record.
    import pyarrow.parquet as pq

    out = tmp_path / "rows"
    runs = short([300.0, 320.0, 340.0])
    ensemble(runs[:2], out, scheduler="serial", progress=False)
    (out / "ensemble.json").unlink()
    for path in out.glob("part-*.parquet"):
        pq.write_table(pq.read_table(path).drop_columns(["study"]), path)
    old = ensembles.read(out)
    assert old["study"].isna().all() and len(old) == 2

    # Its runs are all of this study, which takes the folder, makes the third run and labels the two.
    rows = ensemble(runs, out, scheduler="serial", progress=False)
    assert rows["status"].eq("ok").all() and rows["study"].nunique() == 1
    pd.testing.assert_frame_equal(rows.iloc[:2].drop(columns="study"), old.drop(columns="study"))
    pd.testing.assert_frame_equal(ensembles.read(out, study=rows["study"][0]), rows)

    # Another study would not be: the folder's rows include runs that are not its.
    (out / "ensemble.json").unlink()
    with pytest.raises(ValueError, match="holds the rows of another ensemble .*3 runs that are not of this"):
        ensemble(short([500.0]), out, scheduler="serial", progress=False)


@pytest.mark.parametrize("content", ["[]", "{not json", '{"format": 1, "studies": ["x"]}'])
def test_a_broken_study_record_is_named(content, tmp_path):
    out = tmp_path / "rows"
    out.mkdir()
    (out / "ensemble.json").write_text(content)
    with pytest.raises(ValueError, match=f"{out / 'ensemble.json'} .*remove it"):
        ensemble(short([300.0]), out, scheduler="serial", progress=False)


def foreign(path, good):
    pd.DataFrame({"x": [1.0]}).to_parquet(path)


def truncated(path, good):
    data = good.read_bytes()
    path.write_bytes(data[:len(data) // 2])


def text(path, good):
    path.write_text("run,status\n0,ok\n")


@pytest.mark.parametrize("make", [foreign, truncated, text])
def test_a_file_it_cannot_read_is_named_with_what_to_do(make, tmp_path):
    out = tmp_path / "rows"
    runs = short([300.0, 320.0])
    ensemble(runs, out, scheduler="serial", progress=False)
    bad = out / "part-zz-copied.parquet"
    make(bad, next(out.glob("part-*.parquet")))
    for attempt in (lambda: ensemble(runs, out, scheduler="serial", progress=False), lambda: ensembles.read(out)):
        with pytest.raises(ValueError, match=f"{bad} is not a part of an ensemble's rows .* move it out"):
            attempt()
    bad.unlink()
    assert len(ensemble(runs, out, scheduler="serial", progress=False)) == 2


READ_ONLY = textwrap.dedent("""
    import os, sys
    from sludgekit.plant import PlantConfig, Run, ensembles

    out = sys.argv[1]
    runs = ensembles.sweep({"q_waste": [300.0, 320.0]}, base=PlantConfig(days=20.0), days=0.5, start="initial")
    def gave_up(*args, **kwargs):
        raise RuntimeError("the solver gave up")
    def started(*args, **kwargs):
        raise SystemExit("a run started")
    Run.simulate = gave_up
    ensembles.ensemble(runs, out, scheduler="serial", progress=False)          # both recorded as failed
    os.chmod(out, 0o555)
    if os.access(out, os.W_OK):
        sys.exit("this user may write into a read-only folder")
    Run.simulate = started
    try:
        ensembles.ensemble(runs, out, scheduler="serial", progress=False, redo=("failed",))
    except PermissionError as e:
        print(e)
    # Reading, and an ensemble with nothing left to make, need no writing.
    print(len(ensembles.ensemble(runs, out, scheduler="serial", progress=False)))
""")


def test_a_folder_it_cannot_write_is_refused_before_any_run(tmp_path):
    out = tmp_path / "rows"
    argv = [sys.executable, "-c", READ_ONLY, str(out)]
    if os.geteuid() == 0:
        # Root writes into any folder: the script runs as another user, in a user namespace.
        if shutil.which("unshare") is None:
            pytest.skip("running as root without unshare")
        argv = ["unshare", "--user", "--map-user=1000", "--map-group=1000"] + argv
    try:
        done = subprocess.run(argv, capture_output=True, text=True, timeout=120)
        if "unshare:" in done.stderr:
            pytest.skip(f"no user namespace: {done.stderr.strip()}")
        assert done.returncode == 0, done.stderr
        assert done.stdout.splitlines() == [f"cannot write to {out}: Permission denied", "2"]
    finally:
        if out.exists():
            out.chmod(0o755)


def test_the_command_refuses_another_study_and_adds_it_when_asked(tmp_path, capsys):
    from sludgekit.plant import cli

    out = tmp_path / "rows"
    ensemble(short([300.0]), out, scheduler="serial", progress=False)
    spec = tmp_path / "e.toml"
    spec.write_text("[plant]\ndays = 20.0\n[runs]\ndays = 0.5\nstart = \"initial\"\n[sweep]\nq_waste = [320.0]\n")
    argv = ["ensemble", str(spec), "--out", str(out), "--scheduler", "serial", "--no-progress"]
    assert cli.main(argv) == 2
    err = capsys.readouterr().err
    assert f"sludgekit ensemble: error: {out} holds the rows of another" in err and "--add" in err
    assert cli.main(argv + ["--add"]) == 0
    assert "1 runs: 1 ok" in capsys.readouterr().out
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert sorted(ensembles.read(out)["q_waste"]) == [300.0, 320.0]


class LateError(TimeLimitError):
    pass


def wrapped():
    try:
        raise TimeLimitError("stopped at day 0.3: the run reached its time limit")
    except TimeLimitError as e:
        try:
            raise RuntimeError("the solver's callback failed") from e
        except RuntimeError as outer:
            return outer


@pytest.mark.parametrize("where, error", [
    ("simulate", TimeLimitError("stopped at day 1: the run reached its time limit")),
    ("steady_state", TimeLimitError("stopped at day 4: the run reached its time limit")),
    ("steady_state", LateError("stopped at day 2: the run reached its time limit")),
    ("simulate", wrapped()),
])
def test_a_run_stopped_at_its_time_limit_is_a_timeout(where, error, tmp_path, monkeypatch):
    def stopped(self, *args, **kwargs):
        raise error

    monkeypatch.setattr(Plant, where, stopped)
    # A dry day after the steady state goes through both; a constant influent's steady state only the first.
    runs = [Run({"influent": "dry"}, QUICK, days=1.0), Run({"q_waste": 300.0}, QUICK, start="initial", days=1.0)]
    rows = ensemble(runs, tmp_path / "rows", scheduler="serial", progress=False, time_limit=60)
    statuses = ["timeout", "timeout" if where == "simulate" else "ok"]
    assert rows["status"].tolist() == statuses, rows["error"].tolist()
    assert "time limit" in rows["error"][0]
    assert runs[0].execute(time_limit=60)["status"] == "timeout"
    # A run stopped at its limit is made again only when asked, like a failed one.
    monkeypatch.undo()
    kept = ensemble(runs, tmp_path / "rows", scheduler="serial", progress=False)
    assert kept["status"].tolist() == statuses
    assert ensemble(runs, tmp_path / "rows", scheduler="serial", progress=False,
                    redo=("timeout",))["status"].tolist() == ["ok", "ok"]


SPENT = textwrap.dedent("""
    import gc, time
    from sludgekit.plant import Plant, PlantConfig, Run

    run = Run({"influent": "dry"}, PlantConfig(days=20.0), days=0.5)
    steady = Plant(run.config(), run.influent()).steady_state(progress=False)
    def slow_steady_state(*args, **kwargs):
        time.sleep(1.2)
        return steady
    Plant.steady_state = slow_steady_state
    # The plant is built within the limit too (its influent's average is worked out then: slow in a
    # sanitizer build), so the limit leaves it room and the steady state alone outlasts it.
    row = run.execute(time_limit=1.0)
    gc.collect()
    print(row["status"], row["error"])
""")


def test_a_run_whose_time_is_up_after_its_steady_state_is_stopped_before_its_next_part():
    # Set up and dropped before its first step, the solver would bring the process down (scikit-sundae 1.2
    # frees memory it does not own), so the script runs in a process of its own.
    done = subprocess.run([sys.executable, "-c", SPENT], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "timeout stopped after its steady state: the run reached its time limit"
