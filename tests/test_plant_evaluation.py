"""Plant evaluation: the indices on a hand-worked case, windows, violations, and runs of the plant."""

import math

import numpy as np
import pytest

pytest.importorskip("scipy")
from sludgekit.plant import COMPONENTS, Evaluation, Plant, PlantConfig, evaluate, influent  # noqa: E402
from sludgekit.plant._native import SignalLayout  # noqa: E402
from sludgekit.plant.evaluation import Nodes, violations, weighted_percentile  # noqa: E402
from sludgekit.plant.flowsheet import Flowsheet  # noqa: E402
from sludgekit.plant.influent import Influent  # noqa: E402
from sludgekit.plant.streams import SLOT_NAMES  # noqa: E402

from densereference import DenseReference, deviations  # noqa: E402

I = {c: k for k, c in enumerate(COMPONENTS)}
CONFIG = PlantConfig()          # volumes 1000, 1000, 1333, 1333, 1333 m3; f_P 0.08, i_XB 0.08, i_XP 0.06


def stream(**values):
    s = np.zeros(len(COMPONENTS))
    for name, value in values.items():
        s[I[name]] = value
    return s


# The hand-worked case: two days in eight cells of 0.25 d, one node in the middle of each.
EFFLUENT = stream(S_I=30.0, S_S=1.0, X_I=4.0, X_S=0.2, X_BH=10.0, X_BA=0.5, X_P=1.8, S_NO=10.0, S_NH=2.0,
                  S_ND=0.7, X_ND=0.02, TSS=13.0, Q=18000.0, TEMP=15.0)
COD = 1.0 + 30.0 + 0.2 + 4.0 + 10.0 + 0.5 + 1.8                           # 47.5
BOD5 = 0.25 * (1.0 + 0.2 + 0.92 * 10.5)                                     # 2.715
TKN = 2.0 + 0.7 + 0.02 + 0.08 * 10.5 + 0.06 * (1.8 + 4.0)                   # 3.908
WASTE = stream(TSS=6000.0, Q=385.0)
T = 0.125 + 0.25 * np.arange(8)


def hand_nodes(kla1=(0.0, 30.0), switch=0.5, **changes):
    """Reactor 1's KLa switches from kla1[0] to kla1[1] at ``switch``; the dose (2 m3/d) runs on day 2;
    the solids held grow by 1e6 g SS per day from 1e7."""
    kla = np.tile([0.0, 0.0, 240.0, 240.0, 84.0], (len(T), 1))
    kla[:, 0] = np.where(T < switch, kla1[0], kla1[1])
    values = dict(t=T, weight=np.full(len(T), 0.25), effluent=EFFLUENT, waste=WASTE, kla=kla,
                  pumped=[55338.0, 18446.0, 385.0], dose=np.where(T > 1.0, 2.0, 0.0)[:, None],
                  solids=1e7 + 1e6 * T, solids_start=1e7, solids_end=1.2e7)
    values.update(changes)
    return Nodes(**values)


@pytest.fixture(scope="module")
def hand():
    return hand_nodes()


@pytest.mark.parametrize("start, end", [(None, None), (0.0, 2.0), (0.5, 1.5), (0.6, 1.6), (1.1, 1.35)])
def test_every_index_on_the_hand_worked_case(hand, start, end):
    ev = Evaluation.from_nodes(hand, CONFIG, start, end)
    a, b = (0.0, 2.0) if start is None else (start, end)
    days = b - a
    assert (ev.start, ev.end, ev.days) == (a, b, days) and not ev.steady
    # A constant effluent: every mean is its value.
    expected = {"COD": COD, "BOD5": BOD5, "TKN": TKN, "Ntot": TKN + 10.0, "S_NH": 2.0, "S_NO": 10.0, "TSS": 13.0}
    for name, value in expected.items():
        assert getattr(ev, name) == pytest.approx(value, rel=1e-13), name
    assert ev.EQI == pytest.approx((2 * 13.0 + COD + 30 * TKN + 10 * 10.0 + 2 * BOD5) * 18000.0 / 1000.0, rel=1e-13)
    below = max(0.0, min(b, 0.5) - a)           # reactor 1 unaerated before day 0.5
    aerated = 1333.0 * (240.0 + 240.0 + 84.0)
    assert ev.AE == pytest.approx(8.0 / 1800.0 * (aerated + 1000.0 * 30.0 * (days - below) / days), rel=1e-13)
    assert ev.PE == pytest.approx(0.004 * 55338.0 + 0.008 * 18446.0 + 0.05 * 385.0, rel=1e-13)
    assert ev.ME == pytest.approx(24.0 * 0.005 * (1000.0 + 1000.0 * below / days), rel=1e-13)
    assert ev.SP == pytest.approx((1e6 * days + 6000.0 * 385.0 * days) / (1000.0 * days), rel=1e-12)
    dosed = max(0.0, b - max(a, 1.0))
    assert ev.EC == pytest.approx(400000.0 * 2.0 * dosed / (1000.0 * days), rel=1e-13, abs=1e-12)
    assert ev.OCI == pytest.approx(ev.AE + ev.PE + 5 * ev.SP + 3 * ev.EC + ev.ME, rel=1e-15)
    assert ev.share == {"Ntot": 0.0, "COD": 0.0, "S_NH": 0.0, "TSS": 0.0, "BOD5": 0.0}
    assert set(ev.violations.values()) == {0}
    assert ev.p95 == pytest.approx({"S_NH": 2.0, "Ntot": TKN + 10.0, "TSS": 13.0}, rel=1e-13)


@pytest.mark.parametrize("before, after, below", [
    (0.0, 30.0, 0.5),       # aerated from day 0.5: mixed for half a day
    (30.0, 10.0, 1.5),      # aeration drops below 20 at day 0.5
    (19.9, 20.0, 0.5),      # 20 itself is not below 20
    (25.0, 20.0, 0.0),
    (5.0, 5.0, 2.0),
])
def test_mixing_energy_counts_only_the_time_below_20(before, after, below):
    ev = Evaluation.from_nodes(hand_nodes(kla1=(before, after)), CONFIG)
    # Reactor 2 (KLa 0) is mixed all the time, reactor 1 for ``below`` days of 2.
    assert ev.ME == pytest.approx(24.0 * 0.005 * (1000.0 * 2.0 + 1000.0 * below) / 2.0, rel=1e-13)


def test_a_window_cutting_cells_weighs_their_covered_shares():
    # Cells of 0.25 d; the window from 0.1 to 0.35 covers 0.15 of the first (KLa 0) and 0.1 of the second (KLa 30).
    ev = Evaluation.from_nodes(hand_nodes(switch=0.25), CONFIG, 0.1, 0.35)
    assert ev.days == pytest.approx(0.25)
    assert ev.ME == pytest.approx(24.0 * 0.005 * (1000.0 + 1000.0 * 0.15 / 0.25), rel=1e-12)
    # Solids held, linear between the nodes: 1e6 g SS/d over the window.
    assert ev.SP == pytest.approx(1e3 + 6000.0 * 385.0 / 1000.0, rel=1e-12)


@pytest.mark.parametrize("above, count", [
    ([], 0),
    ([False, False, False], 0),
    ([True], 1),
    ([True, True, False, True, False, False, True, True], 3),
    ([False, True, True, True, False], 1),
    ([True, False, True, False, True], 3),
])
def test_violations_count_separate_stretches(above, count):
    assert violations(np.array(above, dtype=bool)) == count


def test_limit_violations_shares_and_percentiles_of_a_hand_made_signal():
    s_nh = np.array([5.0, 5.0, 3.0, 6.0, 3.0, 3.0, 7.0, 7.5])    # limit 4: above in cells 0-1, 3, 6-7
    effluent = np.tile(EFFLUENT, (len(T), 1))
    effluent[:, I["S_NH"]] = s_nh
    effluent[:, I["TSS"]] = [10.0, 10.0, 10.0, 10.0, 10.0, 10.0, 10.0, 40.0]
    nodes = hand_nodes(effluent=effluent)
    ev = Evaluation.from_nodes(nodes, CONFIG)
    assert ev.violations["S_NH"] == 3 and ev.share["S_NH"] == pytest.approx(5 / 8, rel=1e-15)
    assert ev.violations["TSS"] == 1 and ev.share["TSS"] == pytest.approx(1 / 8, rel=1e-15)
    # Ntot = S_NH + (TKN - 2) + 10 = S_NH + 11.908 crosses 18 only in the last two cells.
    assert ev.violations["Ntot"] == 1 and ev.share["Ntot"] == pytest.approx(2 / 8, rel=1e-15)
    assert ev.violations["COD"] == ev.violations["BOD5"] == 0
    # Time-weighted: 7.5 holds the top eighth, so the 95th percentile is 7.5; TSS 40 likewise.
    assert ev.p95["S_NH"] == 7.5 and ev.p95["TSS"] == 40.0
    assert ev.S_NH == pytest.approx(s_nh.mean(), rel=1e-14)      # constant flow: the plain mean
    # A window that starts during a violation counts it; one within a quiet stretch counts none.
    assert Evaluation.from_nodes(nodes, CONFIG, 0.3, 1.0).violations["S_NH"] == 2
    late = Evaluation.from_nodes(nodes, CONFIG, 1.6, 2.0)
    assert late.violations["S_NH"] == 1 and late.share["S_NH"] == pytest.approx(1.0)
    quiet = Evaluation.from_nodes(nodes, CONFIG, 1.0, 1.5)
    assert quiet.violations["S_NH"] == 0 and quiet.share["S_NH"] == 0.0 and quiet.p95["S_NH"] == 3.0


@pytest.mark.parametrize("values, weights, q, expected", [
    ([1.0, 2.0], [0.9, 0.1], 0.95, 2.0),
    ([1.0, 2.0], [0.96, 0.04], 0.95, 1.0),
    ([3.0, 1.0, 2.0], [1.0, 1.0, 1.0], 0.5, 2.0),
    ([4.0], [0.3], 0.95, 4.0),
])
def test_weighted_percentile(values, weights, q, expected):
    assert weighted_percentile(np.array(values), np.array(weights), q) == expected


def test_outputs_and_the_comparison(hand):
    a = Evaluation.from_nodes(hand, CONFIG)
    b = Evaluation.from_nodes(hand_nodes(kla1=(0.0, 0.0)), CONFIG)      # reactor 1 never aerated
    d = a.to_dict()
    assert d["EQI"] == a.EQI and d["COD"] == a.COD and d["S_NH_share"] == 0.0 and d["S_NH_p95"] == a.p95["S_NH"]
    assert (d["start"], d["end"], d["days"], d["steady"]) == (0.0, 2.0, 2.0, False)
    frame = a.to_frame()
    assert frame.loc["AE", "unit"] == "kWh/d" and frame.loc["AE", "value"] == a.AE
    assert frame.loc["S_NH_share", "unit"] == "% of time"
    text = str(a)
    assert "days 0 to 2 (2 d)" in text
    assert any("EQI" in line and "kg PU/d" in line and f"{a.EQI:.2f}" in line for line in text.splitlines())
    side = Evaluation.compare_frame(a, b, names=("open", "closed"))
    np.testing.assert_array_equal(side["closed - open"], side["closed"] - side["open"])
    assert side.loc["AE", "closed - open"] == pytest.approx(-8.0 / 1800.0 * 1000.0 * 30.0 * 1.5 / 2.0, rel=1e-12)
    table = Evaluation.compare(a, b, names=("open", "closed"))
    line = next(line for line in table.splitlines() if "ME, mixing energy" in line)
    assert line.split()[-3:] == [f"{a.ME:.2f}", f"{b.ME:.2f}", f"{b.ME - a.ME:.2f}"]


@pytest.mark.parametrize("start, end, words", [
    (1.5, 1.0, "end after"),
    (-1.0, 1.0, "within the run"),
    (0.0, 2.5, "within the run"),
    (float("nan"), 1.0, "finite"),
])
def test_bad_windows_are_refused(hand, start, end, words):
    with pytest.raises(ValueError, match=words):
        Evaluation.from_nodes(hand, CONFIG, start, end)


def test_a_window_over_cells_of_no_weight_is_refused():
    nodes = hand_nodes(weight=np.r_[0.0, 0.0, np.full(6, 0.25)], edges=np.linspace(0.0, 2.0, 9))
    with pytest.raises(ValueError, match="no node carries weight"):
        Evaluation.from_nodes(nodes, CONFIG, 0.1, 0.4)


@pytest.mark.parametrize("changes, words", [
    ({"weight": np.full(8, -0.25)}, "weight"),
    ({"effluent": np.zeros((8, 5))}, "effluent"),
    ({"solids": np.zeros(3)}, "solids"),
    ({"pumped": np.zeros((3, 3))}, "pumped must be 8 rows of a value per pumped stream"),
    ({"dose": np.zeros((8, 1, 1))}, "dose must be 8 rows"),
    ({"edges": np.linspace(0.0, 2.0, 8)}, "edges"),
    ({"edges": np.linspace(1.0, 3.0, 9)}, "within its cell"),
])
def test_bad_nodes_are_refused(changes, words):
    with pytest.raises(ValueError, match=words):
        hand_nodes(**changes)


# -- a flowsheet's pumps and dose units -----------------------------------------------------

def two_of_each():
    """Two reactors (1500 m3 unaerated, 3000 m3 at KLa 120), pumped recycle (0.01 kWh/m3) and return sludge
    (0.02 kWh/m3), an unpumped waste stream, and two dose units: methanol 400000 and acetate 100000 g COD/m3."""
    fs = Flowsheet()
    fs.influent("influent")
    fs.mixer("inlet")
    fs.dose("methanol", flow=2.0, concentration=400000.0)
    fs.reactor("anoxic", volume=1500.0)
    fs.dose("acetate", flow=3.0, concentration=100000.0)
    fs.reactor("aerobic", volume=3000.0, kla=120.0)
    fs.splitter("split", {"recycle": {"flow": 20000.0}, "onward": "rest"})
    fs.settler("settler")
    fs.outlet("effluent", "effluent")
    fs.outlet("waste", "waste")
    fs.connect("influent", "inlet")
    fs.connect("split.recycle", "inlet", "recycle", pumping=0.01)
    fs.connect("settler.return", "inlet", "return_sludge", pumping=0.02)
    for source, target in [("inlet", "methanol"), ("methanol", "anoxic"), ("anoxic", "acetate"),
                           ("acetate", "aerobic"), ("aerobic", "split"), ("split.onward", "settler"),
                           ("settler.effluent", "effluent"), ("settler.waste", "waste")]:
        fs.connect(source, target)
    return PlantConfig(flowsheet=fs)


TWO_OF_EACH = two_of_each()


def two_of_each_nodes(**changes):
    """The recycle pumps 1000 m3/d on day 1 and 3000 on day 2, the return 500 m3/d; methanol doses 2 m3/d on
    day 2, acetate 3 m3/d throughout."""
    values = dict(t=T, weight=np.full(len(T), 0.25), effluent=EFFLUENT, waste=WASTE, kla=[0.0, 120.0],
                  pumped=np.c_[np.where(T < 1.0, 1000.0, 3000.0), np.full(len(T), 500.0)],
                  dose=np.c_[np.where(T > 1.0, 2.0, 0.0), np.full(len(T), 3.0)],
                  solids=1e7, solids_start=1e7, solids_end=1e7)
    values.update(changes)
    return Nodes(**values)


@pytest.mark.parametrize("start, end", [(0.0, 2.0), (0.5, 1.5), (1.25, 2.0)])
def test_pumping_dosing_aeration_and_mixing_follow_the_flowsheet(start, end):
    ev = Evaluation.from_nodes(two_of_each_nodes(), TWO_OF_EACH, start, end)
    days = end - start
    first = max(0.0, min(end, 1.0) - start)          # days of the window on day 1
    recycle = (1000.0 * first + 3000.0 * (days - first)) / days
    assert ev.PE == pytest.approx(0.01 * recycle + 0.02 * 500.0, rel=1e-13)
    assert ev.EC == pytest.approx((400000.0 * 2.0 * (days - first) + 100000.0 * 3.0 * days) / (1000.0 * days),
                                  rel=1e-13)
    assert ev.AE == pytest.approx(8.0 / 1800.0 * 3000.0 * 120.0, rel=1e-13)
    assert ev.ME == pytest.approx(24.0 * 0.005 * 1500.0, rel=1e-13)
    assert ev.OCI == pytest.approx(ev.AE + ev.PE + 5 * ev.SP + 3 * ev.EC + ev.ME, rel=1e-15)


@pytest.mark.parametrize("changes, words", [
    ({"kla": [0.0, 0.0, 240.0]}, "KLa of 3 reactors, the flowsheet has 2"),
    ({"pumped": [1000.0, 500.0, 385.0]}, "flows of 3 pumped streams, the flowsheet has 2"),
    ({"dose": [2.0]}, "dose flows of 1 dose units, the flowsheet has 2"),
])
def test_nodes_that_do_not_fit_the_flowsheet_are_refused(changes, words):
    with pytest.raises(ValueError, match=words):
        Evaluation.from_nodes(two_of_each_nodes(**changes), TWO_OF_EACH)


def signals_of(layout, seed):
    """Signals of ``layout``'s sizes, every value different."""
    rng = np.random.default_rng(seed)
    return {"effluent": rng.random(21), "waste": rng.random(21), "kla": rng.random(layout.reactors),
            "pumped": rng.random(layout.pumps), "dose": rng.random(layout.doses),
            "methane": rng.random(layout.digesters), "heating": rng.random(layout.digesters),
            "inflow": float(rng.random()), "mlss": rng.random(layout.reactors), "settled": float(rng.random()),
            "wasted": float(rng.random()), **{name: rng.random(len(layout.loops))
                                              for name in ("measured", "setpoint", "actuator")},
            "solids": float(rng.random())}


@pytest.mark.parametrize("config, sizes", [(CONFIG, (5, 3, 1)), (TWO_OF_EACH, (2, 2, 2))])
def test_signals_packed_flat_come_back_as_they_went_and_make_the_same_nodes(config, sizes):
    layout = SignalLayout.of(config)
    assert (layout.reactors, layout.pumps, layout.doses) == sizes
    assert layout.size == 2 * 21 + sum(sizes) + layout.reactors + 4
    signals = [signals_of(layout, seed) for seed in range(len(T))]
    rows = np.empty((len(T), layout.size))
    for s, row in zip(signals, rows):
        layout.pack(s, row)
        back = layout.as_dict(row)
        assert back.keys() == s.keys() and all(np.array_equal(back[k], s[k]) for k in s)
    # The flat vector's order: effluent, waste, KLa, pumped flows, dose flows, methane, heating, influent flow,
    # MLSS, settled and wasted solids, the loops' measured values, set points and outputs, solids.
    assert np.array_equal(rows[0], np.concatenate([np.atleast_1d(signals[0][k]) for k in (
        "effluent", "waste", "kla", "pumped", "dose", "methane", "heating", "inflow", "mlss", "settled", "wasted",
        "measured", "setpoint", "actuator", "solids")]))
    weight = np.full(len(T), 0.25)
    packed = Nodes(t=T, weight=weight, solids_start=0.0, solids_end=0.0, **layout.columns(rows))
    listed = Nodes.from_signals(T, weight, None, signals, 0.0, 0.0)
    for name in ("effluent", "waste", "kla", "pumped", "dose", "methane", "heating", "solids", "inflow", "mlss",
                 "settled", "wasted"):
        assert np.array_equal(getattr(packed, name), getattr(listed, name)), name
    assert Evaluation.from_nodes(packed, config).to_dict() == Evaluation.from_nodes(listed, config).to_dict()


def test_a_flowsheet_without_pumps_or_dose_units_costs_no_pumping_nor_carbon():
    fs = Flowsheet()
    fs.influent("influent")
    fs.reactor("tank", volume=2000.0, kla=240.0)
    fs.settler("settler")
    fs.mixer("inlet")
    for unit, role in (("effluent", "effluent"), ("waste", "waste")):
        fs.outlet(unit, role)
    for source, target in [("influent", "inlet"), ("settler.return", "inlet"), ("inlet", "tank"),
                           ("tank", "settler"), ("settler.effluent", "effluent"), ("settler.waste", "waste")]:
        fs.connect(source, target)
    config = PlantConfig(flowsheet=fs)
    layout = SignalLayout.of(config)
    assert (layout.reactors, layout.pumps, layout.doses, layout.size) == (1, 0, 0, 2 * 21 + 2 + 4)
    signals = {"effluent": EFFLUENT, "waste": WASTE, "kla": [240.0], "pumped": [], "dose": [], "methane": [],
               "heating": [], "inflow": 18000.0, "mlss": [3000.0], "settled": 2e6, "wasted": 385.0 * 6000.0,
               "measured": [], "setpoint": [], "actuator": [], "solids": 1e7}
    row = np.empty(layout.size)
    layout.pack(signals, row)
    ev = Evaluation.from_signals(layout.as_dict(row), config)
    assert ev.PE == 0.0 and ev.EC == 0.0 and ev.ME == 0.0
    assert ev.AE == pytest.approx(8.0 / 1800.0 * 2000.0 * 240.0, rel=1e-14)
    assert ev.SP == pytest.approx(6000.0 * 385.0 / 1000.0, rel=1e-14)


# -- runs of the plant -------------------------------------------------------------------

@pytest.fixture(scope="module")
def steady():
    return Plant().steady_state(progress=False)


def test_a_steady_state_is_evaluated_at_its_last_sample(steady):
    ev = evaluate(steady)
    assert ev.steady and ev.start == ev.end == steady.time[-1] and ev.days == 0.0
    waste = steady.stream("waste").iloc[-1]
    # Nothing accumulates: the sludge produced is the sludge wasted.
    assert ev.SP == pytest.approx(waste["TSS"] * waste["Q"] / 1000.0, rel=1e-14)
    e = steady.effluent.iloc[-1]
    cod = e[["S_S", "S_I", "X_S", "X_I", "X_BH", "X_BA", "X_P"]].sum()
    assert ev.COD == pytest.approx(cod, rel=1e-14) and ev.p95["S_NH"] == pytest.approx(e["S_NH"], rel=1e-14)
    assert ev.AE == pytest.approx(8.0 / 1800.0 * 1333.0 * (240.0 + 240.0 + 84.0), rel=1e-14)
    assert ev.ME == pytest.approx(24.0 * 0.005 * 2000.0, rel=1e-14)
    # Shares and counts of one instant: 0 or 1 together.
    for name in ev.share:
        assert ev.share[name] == ev.violations[name] and ev.share[name] in (0.0, 1.0)
    assert ev.share["S_NH"] == 0.0 and e["S_NH"] < 4.0
    with pytest.raises(ValueError, match="no window"):
        evaluate(steady, 0.0, 1.0)


@pytest.mark.parametrize("solver, settings", [
    ("cvode", {}),
    ("bdf", {}),
    ("cvode", {"oxygen_control": "pi", "nitrate_control": True}),
])
def test_a_dynamic_evaluation_does_not_depend_on_the_samples(solver, settings):
    plant = Plant(PlantConfig(**settings))
    diurnal = influent.diurnal()
    start = plant.steady_state(progress=False)
    runs = [plant.simulate(1.0, influent=diurnal, start=start, samples=n, solver=solver, progress=False)
            for n in (25, 97)]
    np.testing.assert_array_equal(runs[0].states[-1], runs[1].states[-1])
    np.testing.assert_array_equal(runs[0].states[::4][:, plant.evolving()], runs[1].states[::16][:, plant.evolving()])
    first, second = (evaluate(r).to_dict() for r in runs)
    assert first == second
    for name in ("t", "weight", "edges", "effluent", "waste", "kla", "pumped", "solids"):
        np.testing.assert_array_equal(getattr(runs[0].nodes, name), getattr(runs[1].nodes, name), err_msg=name)
    assert first["days"] == 1.0 and runs[0].evaluate(0.25, 0.75).to_dict() == runs[1].evaluate(0.25, 0.75).to_dict()


def shifted(scenario, days):
    """A scenario from its day ``days`` on, so that a short run from the steady state meets its events."""
    return Influent(f"{scenario.name} from day {days:g}", lambda t: scenario(t + days))


@pytest.mark.parametrize("solver, settings, shift, days", [
    ("cvode", {}, 9.0, 2.0),                                                   # the first storm, and a day after
    ("cvode", {"oxygen_control": "pi", "nitrate_control": True}, 9.0, 2.0),
    ("bdf", {}, 9.45, 0.25),                                                   # the first storm's rise
])
def test_every_figure_agrees_with_a_dense_reference_through_a_storm(solver, settings, shift, days):
    plant = Plant(PlantConfig(**settings))
    start = plant.steady_state(progress=False)
    run = plant.simulate(days, influent=shifted(influent.storm(), shift), start=start,
                         samples=int(round(days * 1440)) + 1, solver=solver, progress=False)
    ev = evaluate(run)
    integrated, judged = deviations(ev, DenseReference(run, ev.start, ev.end), run.nodes)
    # |error| kinks where a loop crosses its set point, which neither rule places exactly.
    kinked = {key: integrated.pop(key) for key in list(integrated) if key.endswith("_IAE")}
    worst = max(integrated, key=integrated.get)
    assert integrated[worst] < 1e-6, (worst, integrated)
    assert all(value < 1e-5 for value in kinked.values()), kinked
    assert len(integrated) == (35 if settings else 31)           # the sludge and loop figures are among them
    # Counts exactly; time shares and percentiles as far as the minute samples can tell them.
    assert all(judged[f"{name}_violations"] == 0 for name in ev.limits), judged
    assert max(judged.values()) <= 1.0, judged
    if days >= 2.0:
        assert ev.violations["S_NH"] > 0 and 0.0 < ev.share["TSS"] < 1.0   # the storm crosses limits


def test_the_nodes_are_simpsons_rule_on_the_solvers_steps(steady):
    run = Plant().simulate(0.5, influent=influent.diurnal(), start=steady, samples=3, progress=False)
    n = run.nodes
    ends, middles = n.t[0::2], n.t[1::2]
    assert ends[0] == 0.0 and ends[-1] == 0.5 and (np.diff(ends) > 0.0).all()
    np.testing.assert_allclose(middles, 0.5 * (ends[:-1] + ends[1:]), rtol=1e-15)
    # Short steps under a dynamic influent: seconds to minutes, so thousands of nodes in half a day.
    assert len(n) > 1000 and np.diff(ends).max() < 1.0 / 96
    # Exact for cubics, over the run and over a window that cuts cells (cut cells keep their covered share).
    assert math.fsum((n.weight * n.t ** 3).tolist()) == pytest.approx(0.5 ** 4 / 4, rel=1e-14)
    assert math.fsum(n.weight.tolist()) == pytest.approx(0.5, rel=1e-15)
    w = n.window_weights(0.1, 0.3)
    assert math.fsum(w.tolist()) == pytest.approx(0.2, rel=1e-12)
    # The solids held, from the signals at the run's two ends.
    first, last = (run.plant.signals(run.time[k], run.states[k], run.influent)["solids"] for k in (0, -1))
    assert (n.solids_start, n.solids_end) == (first, last)


def test_either_engine_records_the_same_nodes_to_the_last_bit():
    runs = [Plant(PlantConfig(engine=e, oxygen_control="pi")).simulate(0.1, influent=influent.storm(), samples=2,
                                                                       progress=False) for e in ("python", "native")]
    python, native = (r.nodes for r in runs)
    assert len(python) == len(native) > 100
    for name in ("t", "weight", "edges", "effluent", "waste", "kla", "pumped", "dose", "solids", "solids_start",
                 "solids_end"):
        np.testing.assert_array_equal(getattr(python, name), getattr(native, name), err_msg=name)
    # The Python engine's signals land where the engine writes them: the flows are the configured ones.
    c = PlantConfig()
    assert python.pumped[0].tolist() == [c.q_internal, c.q_return, c.q_waste] and python.dose[0].tolist() == [0.0]


def test_nodes_recorded_in_blocks_are_the_same_nodes_and_keep_what_a_run_hands_over(monkeypatch):
    """A long run records its nodes in blocks; blocks of 8 nodes give the very nodes of one block.
    The nodes keep the arrays a run hands over (read-only, owning their data) without a copy, and
    copy anything a caller may still change."""
    from sludgekit.plant import _solve

    def run():
        return Plant().simulate(0.05, influent=influent.storm(), samples=2, progress=False).nodes

    whole = run()
    monkeypatch.setattr(_solve._Panels, "BLOCK", 8)
    blocks = run()
    assert len(whole) > 100
    for name in ("t", "weight", "edges", "effluent", "waste", "kla", "pumped", "dose", "methane", "heating",
                 "solids", "solids_start", "solids_end"):
        np.testing.assert_array_equal(getattr(blocks, name), getattr(whole, name), err_msg=name)
    assert not blocks.effluent.flags.writeable
    handed = np.array(blocks.effluent)
    handed.flags.writeable = False
    mine = np.array(blocks.effluent)
    kept = Nodes(t=blocks.t, weight=blocks.weight, edges=blocks.edges, effluent=handed, waste=mine,
                 kla=blocks.kla, pumped=blocks.pumped, dose=blocks.dose, solids=blocks.solids,
                 solids_start=0.0, solids_end=0.0)
    assert kept.effluent is handed and not np.shares_memory(kept.waste, mine)


def test_the_default_window_is_the_last_week(steady):
    run = Plant().simulate(9.0, influent=influent.diurnal(), start=steady, samples=10, progress=False)
    assert evaluate(run).to_dict() == evaluate(run, 2.0, 9.0).to_dict()
    assert evaluate(run, end=8.0).start == 1.0


# -- loads, sludge retention and the loops' performance -------------------------------------

VOLUMES = (1000.0, 1000.0, 1333.0, 1333.0, 1333.0)
SETTLER = 1500.0 * 4.0                       # the settler's volume, m3


def sludge_nodes(**changes):
    """hand_nodes with reactor 2 at 3000 g SS/m3 on day 1 and 3400 on day 2 (the others 3000, 3000, 3500, 3500,
    3500), 2e6 g SS in the settler, the waste underflow taking 2.31e6 g SS/d on day 1 and twice that on day 2, the
    influent 18000 m3/d on day 1 and 20000 on day 2."""
    day2 = T > 1.0
    mlss = np.tile([3000.0, 3000.0, 3500.0, 3500.0, 3500.0], (len(T), 1))
    mlss[day2, 1] = 3400.0
    values = dict(inflow=np.where(day2, 20000.0, 18000.0), mlss=mlss, settled=2e6,
                  wasted=np.where(day2, 4.62e6, 2.31e6))
    values.update(changes)
    return hand_nodes(**values)


@pytest.mark.parametrize("start, end, day2", [(0.0, 2.0, 0.5), (0.5, 1.5, 0.5), (0.0, 1.0, 0.0), (1.25, 2.0, 1.0)])
def test_loads_retention_times_and_mlss_worked_by_hand(start, end, day2):
    """``day2``: the share of the window on day 2. The SRT is the mean inventory over the mean flux leaving (not the
    mean of their ratio); reactor 1 counts as aerobic from day 0.5 on, when its KLa is 30."""
    ev = Evaluation.from_nodes(sludge_nodes(), CONFIG, start, end)
    for name in ("COD", "BOD5", "TKN", "Ntot", "S_NH", "S_NO", "TSS"):
        assert ev.loads[name] == pytest.approx(ev.means[name] * 18000.0 / 1000.0, rel=1e-13), name
    assert ev.loads["TSS"] == pytest.approx(13.0 * 18.0, rel=1e-13) and ev.loads["COD"] == pytest.approx(855.0)
    reactor2 = 3000.0 + 400.0 * day2
    held = 1000.0 * 3000.0 + 1000.0 * reactor2 + 3999.0 * 3500.0
    leaving = 2.31e6 * (1.0 + day2) + 13.0 * 18000.0
    assert ev.SRT == pytest.approx((held + 2e6) / leaving, rel=1e-13)
    aerated_1 = (min(end, 2.0) - max(start, 0.5)) / (end - start) if end > 0.5 else 0.0
    assert ev.SRT_aerobic == pytest.approx((3999.0 * 3500.0 + 1000.0 * 3000.0 * aerated_1) / leaving, rel=1e-13)
    inflow = 18000.0 + 2000.0 * day2
    assert ev.HRT == pytest.approx(24.0 * sum(VOLUMES) / inflow, rel=1e-13)
    assert ev.HRT_total == pytest.approx(24.0 * (sum(VOLUMES) + SETTLER) / inflow, rel=1e-13)
    assert ev.mlss["reactor2"] == pytest.approx(reactor2, rel=1e-13) and ev.mlss["reactor5"] == 3500.0
    assert ev.MLSS == pytest.approx(held / sum(VOLUMES), rel=1e-13)
    d = ev.to_dict()
    assert (d["SRT"], d["TSS_load"], d["MLSS_reactor2"]) == (ev.SRT, ev.loads["TSS"], ev.mlss["reactor2"])


def test_figures_the_nodes_cannot_tell_are_left_out():
    """Nodes made without the sludge signals or loops give the other figures and none of these."""
    ev = Evaluation.from_nodes(hand_nodes(), CONFIG)
    assert ev.sludge == {} and ev.mlss == {} and ev.control == {} and "SRT" not in ev.to_dict()
    assert set(ev.loads) == {"COD", "BOD5", "TKN", "Ntot", "S_NH", "S_NO", "TSS"}
    assert "Sludge and retention" not in str(ev) and "Effluent loads" in str(ev)
    only_flow = Evaluation.from_nodes(hand_nodes(inflow=18385.0), CONFIG)
    assert set(only_flow.sludge) == {"HRT", "HRT_total"} and only_flow.HRT == pytest.approx(24.0 * 5999.0 / 18385.0)


LOOPS = (("oxygen", "S_O", "1/d"), ("nitrate", "S_NO", "m3/d"))


def loop_nodes():
    """The oxygen loop at its set point, 2 g/m3, on day 1; on day 2 S_O sits at 1.5 and the KLa at 200 instead of
    100. The nitrate loop 0.2 g/m3 above its set point throughout, the recycle at 30000 m3/d."""
    day2 = T > 1.0
    measured = np.c_[np.where(day2, 1.5, 2.0), np.full(len(T), 1.2)]
    return hand_nodes(measured=measured, setpoint=[2.0, 1.0], actuator=np.c_[np.where(day2, 200.0, 100.0),
                                                                              np.full(len(T), 30000.0)], loops=LOOPS)


@pytest.mark.parametrize("start, end, day2", [(0.0, 2.0, 0.5), (0.5, 1.5, 0.5), (0.0, 1.0, 0.0), (1.25, 2.0, 1.0)])
def test_loop_performance_worked_by_hand(start, end, day2):
    ev = Evaluation.from_nodes(loop_nodes(), CONFIG, start, end)
    days = end - start
    oxygen, nitrate = ev.control["oxygen"], ev.control["nitrate"]
    # The step: an error of 0.5 for the window's day-2 share, the KLa 100 higher then.
    assert oxygen["IAE"] == pytest.approx(0.5 * day2 * days, rel=1e-13, abs=1e-15)
    assert oxygen["ISE"] == pytest.approx(0.25 * day2 * days, rel=1e-13, abs=1e-15)
    assert oxygen["max_error"] == (0.5 if day2 > 0.0 else 0.0)
    assert oxygen["error_variance"] == pytest.approx(0.25 * day2 * (1.0 - day2), rel=1e-12, abs=1e-15)
    assert oxygen["actuator_variance"] == pytest.approx(1e4 * day2 * (1.0 - day2), rel=1e-12, abs=1e-9)
    # A constant error e: IAE |e| T, ISE e^2 T, no variance.
    assert nitrate["IAE"] == pytest.approx(0.2 * days, rel=1e-13)
    assert nitrate["ISE"] == pytest.approx(0.04 * days, rel=1e-13)
    assert nitrate["max_error"] == pytest.approx(0.2, rel=1e-15)
    assert nitrate["error_variance"] == pytest.approx(0.0, abs=1e-15) and nitrate["actuator_variance"] == 0.0
    assert ev.to_dict()["nitrate_IAE"] == nitrate["IAE"]
    frame = ev.to_frame()
    assert frame.loc["oxygen_ISE", "unit"] == "(g/m3)2 d" and frame.loc["nitrate_actuator_variance", "unit"] == \
        "(m3/d)2"


def test_evaluations_of_plants_with_other_loops_compare_row_by_row():
    """B has no loops: its loop rows are blank (nan), every other row is both plants'."""
    a, b = Evaluation.from_nodes(loop_nodes(), CONFIG), Evaluation.from_nodes(hand_nodes(), CONFIG)
    for table in (Evaluation.compare(a, b), Evaluation.compare(b, a)):
        iae = [line for line in table.splitlines() if "IAE" in line]
        assert len(iae) == 2 and all(line.split()[-3:].count("nan") == 2 for line in iae)
        me = next(line for line in table.splitlines() if "ME, mixing energy" in line)
        assert me.split()[-1] == "0.00"
    side = Evaluation.compare_frame(b, a)
    assert np.isnan(side.loc["oxygen_IAE", "A"]) and side.loc["oxygen_IAE", "B"] == a.control["oxygen"]["IAE"]
    assert list(side.index[:len(b.to_frame())]) == list(b.to_frame().index)


@pytest.mark.parametrize("changes, words", [
    ({"mlss": np.zeros((8, 2))}, "MLSS of 2 reactors"),
    ({"measured": np.zeros((8, 2)), "setpoint": [1.0, 1.0], "actuator": np.zeros((8, 1)), "loops": LOOPS},
     "actuator holds values of 1 loops"),
    ({"measured": np.zeros((8, 2)), "loops": LOOPS}, "set points"),
    ({"inflow": np.zeros(3)}, "inflow must hold 8"),
])
def test_sludge_and_loop_signals_that_do_not_fit_are_refused(changes, words):
    with pytest.raises(ValueError, match=words):
        Evaluation.from_nodes(hand_nodes(**changes), CONFIG)


@pytest.fixture(scope="module")
def controlled():
    return Plant(PlantConfig(oxygen_control="pi", nitrate_control=True)).steady_state(progress=False)


def test_the_steady_states_sludge_figures_are_its_states(controlled):
    """SRT = solids held in the reactors and the settler over the solids wasted and lost with the effluent, from
    the states; HRT = V / Q; MLSS the reactors' TSS; both loops at their set points."""
    run, ev = controlled, evaluate(controlled)
    plant, y = run.plant, run.states[-1]
    last = {name: run.stream(name).iloc[-1] for name in ("influent", "effluent", "waste")}
    tss = [run.stream(f"reactor{k}").iloc[-1]["TSS"] for k in range(1, 6)]
    settler = plant.settler_layers(y)[:, SLOT_NAMES.index("TSS")].sum() * SETTLER / 10.0
    held = sum(v * x for v, x in zip(VOLUMES, tss))
    leaving = last["waste"]["TSS"] * last["waste"]["Q"] + last["effluent"]["TSS"] * last["effluent"]["Q"]
    assert ev.SRT == pytest.approx((held + settler) / leaving, rel=1e-12)
    assert ev.SRT_aerobic == pytest.approx(1333.0 * sum(tss[2:]) / leaving, rel=1e-12)
    assert ev.HRT == pytest.approx(24.0 * 5999.0 / last["influent"]["Q"], rel=1e-14)
    assert ev.HRT_total == pytest.approx(24.0 * 11999.0 / last["influent"]["Q"], rel=1e-14)
    assert [ev.mlss[f"reactor{k}"] for k in range(1, 6)] == tss
    assert ev.MLSS == pytest.approx(held / 5999.0, rel=1e-14)
    for name in ("COD", "TSS", "S_NH"):
        assert ev.loads[name] == pytest.approx(ev.means[name] * last["effluent"]["Q"] / 1000.0, rel=1e-14)
    # Sludge wasted as it is produced: the SP is the waste underflow's solids, and the SRT its inventory's age.
    assert ev.SP * 1000.0 == pytest.approx(last["waste"]["TSS"] * last["waste"]["Q"], rel=1e-12)
    assert 5.0 < ev.SRT < 20.0 and ev.SRT_aerobic < ev.SRT
    assert set(ev.control) == {"oxygen", "nitrate"}
    for figures in ev.control.values():
        assert figures["IAE"] < 1e-8 and figures["ISE"] < 1e-16 and figures["error_variance"] == 0.0
        assert figures["actuator_variance"] == 0.0


class _Run:
    """What evaluate() reads of a run: its nodes, configuration and influent."""

    max_derivative = None

    def __init__(self, nodes, influent):
        self.nodes, self.config, self.influent = nodes, CONFIG, influent


@pytest.mark.parametrize("window, expected", [
    ((0.5, 1.5), (0.5, 1.5)),        # the run covers the influent's window
    ((0.0, 2.0), (0.0, 2.0)),
    ((1.0, 2.5), (0.0, 2.0)),        # not covered: the last 7 days (here the whole run)
    (None, (0.0, 2.0)),
])
def test_the_influents_window_is_the_default_where_the_run_covers_it(hand, window, expected):
    scenario = Influent("scenario", lambda t: EFFLUENT, evaluation_window=window)
    ev = evaluate(_Run(hand, scenario))
    assert (ev.start, ev.end) == expected
    assert evaluate(_Run(hand, scenario), 0.25, 1.0).start == 0.25          # a window asked for wins


def test_the_weather_scenarios_evaluate_their_second_week_and_seasonal_its_year():
    dry = influent.dry()
    hours = np.arange(0.0, 21.0, 1.0 / 24.0)
    for scenario in (dry, influent.rain(), influent.storm(), influent.storm(days=21.0)):
        assert scenario.evaluation_window == (7.0, 14.0)
        # Its events fall in it: outside, the influent is dry weather's.
        wet = np.array([scenario(t)[I["Q"]] > 1.5 * dry(t)[I["Q"]] for t in hours])
        assert (wet.any() or scenario is dry) and not wet[(hours < 7.0) | (hours > 14.0)].any()
    assert influent.seasonal().evaluation_window == (245.0, 609.0)
    assert influent.seasonal(days=100.0).evaluation_window == (0.0, 100.0)
    assert influent.diurnal().evaluation_window is None
