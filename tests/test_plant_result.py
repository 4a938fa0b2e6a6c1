"""Result: streams as DataFrames, the settler profile, export and the plot."""

import warnings

import numpy as np
import pytest

pd = pytest.importorskip("pandas")
pytest.importorskip("scipy")
from sludgekit.plant import COMPONENTS, UNITS, Plant, influent  # noqa: E402

LAYERS = 10


@pytest.fixture(scope="module")
def run():
    p = Plant()
    return p.simulate(0.2, influent=influent.diurnal(), samples=5)


def test_stream_frames_hold_what_the_plant_computes(run):
    names = run.streams
    assert names == run.plant.stream_names() and "effluent" in names and "waste" in names
    for name in ("influent", "reactor3", "return_sludge_lagged", "effluent"):
        frame = run.stream(name)
        assert list(frame.columns) == list(COMPONENTS)
        assert frame.index.name == "time"
        np.testing.assert_array_equal(frame.index, run.time)
        assert frame.attrs["units"]["S_NH"] == "g N/m3" and frame.attrs["units"] == UNITS
        for k in (0, 2, 4):
            direct = run.plant.streams(run.time[k], run.states[k], run.influent)[name]
            np.testing.assert_array_equal(frame.iloc[k].to_numpy(), direct, err_msg=f"{name} at sample {k}")
    pd.testing.assert_frame_equal(run.effluent, run.stream("effluent"))


def test_unknown_stream_names_the_streams(run):
    with pytest.raises(KeyError) as info:
        run.stream("sludge_line")
    message = str(info.value)
    assert "sludge_line" in message and "effluent" in message and "reactor1_inflow" in message


@pytest.mark.parametrize("t, sample", [(None, 4), (0.0, 0), (0.11, 2), (0.06, 1), (5.0, 4)])
def test_settler_profile_at_the_nearest_sample(run, t, sample):
    profile = run.settler_profile(t)
    assert len(profile) == LAYERS and list(profile.index) == list(range(1, LAYERS + 1))
    assert list(profile.columns) == ["depth"] + [c for c in COMPONENTS if c != "Q"]
    # Layer middles of a 4 m settler in 10 layers.
    np.testing.assert_allclose(profile["depth"], 0.2 + 0.4 * np.arange(LAYERS), rtol=1e-14)
    assert profile.attrs["time"] == run.time[sample]
    assert profile.attrs["units"]["depth"] == "m" and profile.attrs["units"]["TSS"] == "g SS/m3"
    # The state keeps component c of layer i at 10 * slot + i.
    settler = run.states[sample][run.plant.settler_slice]
    tss_slot = [c for c in COMPONENTS if c != "Q"].index("TSS")
    np.testing.assert_array_equal(profile["TSS"], settler[LAYERS * tss_slot: LAYERS * tss_slot + LAYERS])
    assert profile["TSS"].iloc[-1] > profile["TSS"].iloc[0]      # thicker at the bottom


@pytest.mark.parametrize("kind", ["parquet", "csv"])
def test_export_round_trip(run, kind, tmp_path):
    frame = run.to_frame()
    assert frame.columns.is_unique
    assert len(frame.columns) == len(run.streams) * len(COMPONENTS) + LAYERS * (len(COMPONENTS) - 1)
    np.testing.assert_array_equal(frame["effluent.S_NH"], run.effluent["S_NH"])
    # Component slot c of layer i sits at 10 * c + i of the settler state; TSS is slot 13.
    np.testing.assert_array_equal(frame["settler.layer10.TSS"],
                                  run.states[:, run.plant.settler_slice.start + 10 * 13 + 9])
    path = tmp_path / f"run.{kind}"
    # The files hold the frame, then the actuators and the whole state.
    states = [f"state.{name}" for name in run.plant.state_names]
    actuators = [f"actuator.{name}" for name in run.actuators.columns]
    if kind == "parquet":
        run.to_parquet(path)
        back = pd.read_parquet(path)
        assert list(back.columns) == list(frame.columns) + actuators + states
        pd.testing.assert_frame_equal(back[frame.columns], frame, check_exact=True)
    else:
        run.to_csv(path)
        # Older pandas parse floats only nearly exactly unless asked for round
        # trips; newer ones do by default and warn that the option goes away.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            back = pd.read_csv(path, index_col=0, float_precision="round_trip")
        assert back.index.name == "time" and list(back.columns) == list(frame.columns) + actuators + states
        np.testing.assert_allclose(back[frame.columns].to_numpy(), frame.to_numpy(), rtol=1e-15, atol=0.0)
        np.testing.assert_allclose(back.index.to_numpy(), run.time, rtol=1e-15)
    np.testing.assert_array_equal(back[states].to_numpy(), run.states)


def test_plot_writes_a_png(run, tmp_path):
    path = tmp_path / "run.png"
    figure = run.plot(path, before=run)
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert path.stat().st_size > 10_000
    assert len(figure.axes) == 7            # influent flow, effluent N and TSS for each run, the settler profile


def test_table_reports_the_effluent_and_the_reactors(run):
    text = run.table()
    effluent = run.effluent.iloc[-1]
    assert "Effluent at day 0.2" in text
    row = next(line for line in text.splitlines() if line.startswith("S_NH"))
    assert float(row.split()[-1]) == pytest.approx(effluent["S_NH"], abs=1e-4)
    header = next(line for line in text.splitlines() if line.startswith("component") and "R5" in line)
    assert header.split()[-5:] == ["R1", "R2", "R3", "R4", "R5"]
