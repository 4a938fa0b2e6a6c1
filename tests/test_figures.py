"""The figures of plant runs: their panels, units, limits, evaluated windows, legends and the mass balance."""

import re

import numpy as np
import pytest

pytest.importorskip("sludgekit.plant")
import matplotlib  # noqa: E402

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

from sludgekit.plant import Plant, PlantConfig, evaluate, figures, influent  # noqa: E402
from sludgekit.plant.evaluation import LIMITS  # noqa: E402
from sludgekit.plant.streams import INDEX, Q, composites  # noqa: E402


@pytest.fixture(scope="module")
def runs():
    """The reference plant's steady state, then a day of dry weather; the same with oxygen and nitrate control."""
    out = {}
    for key, config in (("open", PlantConfig()), ("closed", PlantConfig(oxygen_control="pi", nitrate_control=True))):
        plant = Plant(config)
        steady = plant.steady_state(progress=False)
        out[key] = plant.simulate(1, influent=influent.dry(), start=steady, progress=False)
        out[f"{key}_steady"] = steady
    return out


@pytest.fixture(autouse=True)
def _close_figures():
    yield
    plt.close("all")


def limit_lines(ax) -> dict[str, float]:
    """The labelled limit lines of an axes: quantity -> the constant value drawn."""
    found = {}
    for line in ax.get_lines():
        words = re.match(r"(\w+) limit ", line.get_label())
        if words:
            y = np.unique(line.get_ydata())
            assert len(y) == 1, line.get_label()
            found[words.group(1)] = float(y[0])
    return found


def spans(ax) -> list[tuple[float, float]]:
    """The time spans shaded on an axes (x extents of its patches drawn across the axes' height)."""
    out = []
    for patch in ax.patches:
        x = patch.get_patch_transform().transform(patch.get_path().vertices)[:, 0]
        out.append((float(x.min()), float(x.max())))
    return out


def has_unit(label: str) -> bool:
    return re.search(r"\([^)]+\)$", label) is not None


def test_dynamic_plot_panels_units_limits_window_and_title(runs, tmp_path):
    run, steady = runs["open"], runs["open_steady"]
    path = tmp_path / "dynamic.png"
    fig = run.plot(path, before=steady, name="plant.toml")
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # Influent flow, effluent nitrogen and TSS for each run, and the settler profile.
    assert len(fig.axes) == 7
    for ax in fig.axes:
        assert has_unit(ax.get_ylabel()), ax.get_ylabel()
    labels = [ax.get_ylabel() for ax in fig.axes[:6]]
    assert labels == ["influent flow (m3/d)", "effluent nitrogen (g N/m3)", "effluent TSS (g SS/m3)"] * 2
    assert all(has_unit(ax.get_xlabel()) for ax in (fig.axes[2], fig.axes[5], fig.axes[6]))
    for col in (0, 3):
        assert limit_lines(fig.axes[col + 1]) == {"S_NH": LIMITS["S_NH"], "Ntot": LIMITS["Ntot"]}
        assert limit_lines(fig.axes[col + 2]) == {"TSS": LIMITS["TSS"]}
        for ax in fig.axes[col + 1: col + 3]:      # the limits in view
            assert ax.get_ylim()[1] > max(limit_lines(ax).values())
    # The dynamic run's evaluated window (here the whole day) is shaded; the steady state, evaluated at an
    # instant, has none.
    ev = evaluate(run)
    for ax in fig.axes[3:6]:
        assert spans(ax) == [pytest.approx((ev.start, ev.end))]
    assert all(spans(ax) == [] for ax in fig.axes[:3])
    # The effluent drawn is the run's, at its quadrature nodes.
    nh = next(line for line in fig.axes[4].get_lines() if line.get_label() == "S_NH")
    np.testing.assert_array_equal(nh.get_xdata(), run.nodes.t)
    np.testing.assert_array_equal(nh.get_ydata(), run.nodes.effluent[:, INDEX["S_NH"]])
    title = fig._suptitle.get_text()
    assert all(words in title for words in ("plant.toml", "dry influent", "seed 1", "1 d", "100 d steady state"))


def test_dynamic_legends_sit_outside_the_data(runs):
    fig = runs["open"].plot()
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    legends = [(ax, ax.get_legend()) for ax in fig.axes[:3] if ax.get_legend() is not None]
    assert len(legends) == 3
    for ax, legend in legends:
        box, frame = legend.get_window_extent(renderer), ax.get_window_extent(renderer)
        assert box.x0 >= frame.x1, "a legend overlaps its axes"


@pytest.mark.parametrize("window", [(0.25, 0.75), (0.0, 0.5)])
def test_dynamic_plot_shades_a_window_given(runs, window):
    fig = figures.dynamic(runs["open"], window=window)
    assert all(spans(ax) == [pytest.approx(window)] for ax in fig.axes[:3])


def test_the_default_window_follows_the_evaluation(runs, monkeypatch):
    run = runs["open"]
    monkeypatch.setattr(run.influent, "evaluation_days", 0.25)
    ev = evaluate(run)
    assert (ev.start, ev.end) == pytest.approx((0.75, 1.0))
    assert figures.evaluation_window(run) == pytest.approx((ev.start, ev.end))
    assert spans(figures.dynamic(run).axes[0]) == [pytest.approx((0.75, 1.0))]
    assert figures.evaluation_window(runs["open_steady"]) is None


@pytest.mark.parametrize("window, words", [((0.5, 2.0), "within the run"), ((0.6, 0.4), "end after")])
def test_windows_outside_the_run_are_refused(runs, window, words):
    with pytest.raises(ValueError, match=words):
        figures.dynamic(runs["open"], window=window)
    with pytest.raises(ValueError, match=words):
        figures.balance(runs["open"], window=window)


def test_compare_overlays_the_runs_with_their_names(runs, tmp_path):
    a, b = runs["open"], runs["closed"]
    path = tmp_path / "compare.png"
    fig = figures.compare([a, b], ["open_loop", "controlled"], path)
    assert path.stat().st_size > 10_000
    assert len(fig.axes) == 5
    for ax in fig.axes:
        assert has_unit(ax.get_ylabel()), ax.get_ylabel()
        texts = [t.get_text() for t in ax.get_legend().get_texts()]
        assert "open_loop" in texts and "controlled" in texts
    assert has_unit(fig.axes[-1].get_xlabel())
    assert "open_loop vs controlled" in fig._suptitle.get_text()
    ax_o, ax_no, ax_nh, ax_kla, ax_q = fig.axes
    legend = lambda ax: [t.get_text() for t in ax.get_legend().get_texts()]  # noqa: E731
    # The aerated reactors of the reference plant: 3, 4 and 5; reactor 2's nitrate and the effluent's.
    assert legend(ax_o)[:3] == ["R3 S_O", "R4 S_O", "R5 S_O"]
    assert legend(ax_kla)[:3] == ["R3 KLa", "R4 KLa", "R5 KLa"]
    assert legend(ax_no)[:2] == ["R2 S_NO", "effluent S_NO"]
    assert limit_lines(ax_nh) == {"S_NH": LIMITS["S_NH"]}
    # Each run in its own line style, the actuators from its quadrature nodes.
    for ax in (ax_o, ax_no, ax_nh, ax_kla, ax_q):
        styles = {line.get_linestyle() for line in ax.get_lines() if not line.get_label().startswith("S_NH limit")}
        assert styles == {"-", "--"}, ax.get_title()
    kla = [line for line in ax_kla.get_lines()]
    np.testing.assert_array_equal(kla[2].get_ydata(), a.nodes.kla[:, 4])
    np.testing.assert_array_equal(kla[5].get_ydata(), b.nodes.kla[:, 4])
    recycle = [line.get_ydata() for line in ax_q.get_lines()]
    np.testing.assert_array_equal(recycle[0], a.nodes.pumped[:, 0])
    np.testing.assert_array_equal(recycle[1], b.nodes.pumped[:, 0])
    assert np.ptp(recycle[1]) > 0.0 and np.ptp(kla[5].get_ydata()) > 0.0     # the controllers moved them
    s_o = ax_o.get_lines()[2]
    np.testing.assert_array_equal(s_o.get_ydata(), a.stream("reactor5")["S_O"])
    assert spans(ax_o) == [pytest.approx((0.0, 1.0))]


@pytest.mark.parametrize("count, names, words", [(2, ["one"], "a name for each"), (5, list("abcde"), "at most")])
def test_compare_refuses_names_that_do_not_fit(runs, count, names, words):
    with pytest.raises(ValueError, match=words):
        figures.compare([runs["open"]] * count, names)


@pytest.mark.parametrize("t, days", [(None, [1.0]), (0.5, [0.5]), ([0, 0.5, 1.0], [0.0, 0.5, 1.0]),
                                     ([1.0, 0.99], [1.0])])
def test_settler_profile_by_depth_with_the_feed_layer(runs, t, days, tmp_path):
    run = runs["open"]
    fig = run.plot_settler(tmp_path / "settler.png", t=t)
    (ax,) = fig.axes
    assert ax.get_xlabel() == "TSS (g SS/m3)" and has_unit(ax.get_ylabel())
    assert ax.get_ylim() == (4.0, 0.0)                      # the surface at the top
    lines = ax.get_lines()
    assert [line.get_label() for line in lines] == [f"day {d:g}" for d in days]
    for line, d in zip(lines, days):
        profile = run.settler_profile(d)
        np.testing.assert_array_equal(line.get_xdata(), profile["TSS"])
        np.testing.assert_array_equal(line.get_ydata(), profile["depth"])
    # The reference settler feeds layer 5 of 10 in 4 m: 1.6 to 2.0 m below the surface.
    (feed,) = ax.patches
    y = feed.get_patch_transform().transform(feed.get_path().vertices)[:, 1]
    assert (y.min(), y.max()) == pytest.approx((1.6, 2.0))
    assert "feed layer 5" in feed.get_label()


def test_steady_state_balance_closes_on_the_streams(runs):
    steady = runs["open_steady"]
    fig = figures.balance(steady)
    loads = fig.loads
    kinetic = steady.config.kinetic

    def load(name, quantity):
        s = steady.stream(name).to_numpy()[-1:]
        return float(s[0, Q] * composites(s, kinetic)[quantity][0]) / 1000.0

    for quantity, key in (("COD", "COD"), ("N", "Ntot")):
        assert loads[quantity]["in"] == {"influent": pytest.approx(load("influent", key), rel=1e-12)}
        assert loads[quantity]["out"] == {"effluent": pytest.approx(load("effluent", key), rel=1e-12),
                                          "waste sludge": pytest.approx(load("waste", key), rel=1e-12)}
        # At a steady state nothing is held up: the gap is what was oxidised or denitrified, well above 0.
        gap = sum(loads[quantity]["in"].values()) - sum(loads[quantity]["out"].values())
        assert 0.2 < gap / loads[quantity]["in"]["influent"] < 0.8
    for ax, unit in zip(fig.axes, ("kg COD/d", "kg N/d")):
        assert unit in ax.get_ylabel()
        texts = [t.get_text() for t in ax.get_legend().get_texts()]
        assert any(t.startswith("in - out") for t in texts) and any(t.startswith("out: waste sludge") for t in texts)
    with pytest.raises(ValueError, match="no window"):
        figures.balance(steady, window=(0.0, 1.0))


def test_balance_over_a_window_or_an_evaluations_window(runs, tmp_path):
    run = runs["open"]
    whole = figures.balance(run, tmp_path / "balance.png")
    assert whole.window == pytest.approx((0.0, 1.0))
    half = figures.balance(run, window=run.evaluate(0.5, 1.0))
    assert half.window == (0.5, 1.0)
    # The influent drawn is the dry weather's load over the window, by the quadrature of the nodes.
    t = np.linspace(0.5, 1.0, 2001)
    inflow = np.array([run.influent(x) for x in t])
    mean = np.mean(inflow[:, Q] * composites(inflow, run.config.kinetic)["COD"]) / 1000.0
    assert half.loads["COD"]["in"]["influent"] == pytest.approx(mean, rel=1e-3)
    assert half.loads["COD"]["in"]["influent"] != pytest.approx(whole.loads["COD"]["in"]["influent"], rel=1e-3)
    # The out bar stacks the effluent and the waste, the in bar the influent.
    ax = half.axes[0]
    heights = sorted(p.get_height() for p in ax.patches if p.get_facecolor()[3] > 0)
    expected = sorted([*half.loads["COD"]["in"].values(), *half.loads["COD"]["out"].values()])
    assert heights == pytest.approx(expected)


def test_balance_counts_an_external_carbon_dose_as_in():
    plant = Plant(PlantConfig(dose_flow=2.0))
    steady = plant.steady_state(progress=False)
    loads = figures.balance(steady).loads
    # 2 m3/d of a 400 kg COD/m3 carbon source.
    assert loads["COD"]["in"]["external carbon"] == pytest.approx(800.0)
    assert "external carbon" not in loads["N"]["in"]
