"""The plant-wide plant: primary clarifier, activated sludge, thickening, anaerobic digestion,
dewatering and the reject water back to the inlet.

Its balances are integrated beside it (``balances.py``); its steady state is checked against what
the digester's own balances and the evaluation's definitions require.
"""

import numpy as np
import pytest

pytest.importorskip("scipy")
from balances import closing, integrate  # noqa: E402
from flowsheets import storm  # noqa: E402
from sludgekit import asm2adm  # noqa: E402
from sludgekit.plant import COMPONENTS, Plant, PlantConfig, evaluate, influent  # noqa: E402
from sludgekit.plant import digestion  # noqa: E402
from sludgekit.plant.digestion import ADM1_STREAM, DIGESTER_PARAMETERS  # noqa: E402
from sludgekit.plant.flowsheet import Flowsheet, FlowsheetError  # noqa: E402

I = {c: k for k, c in enumerate(COMPONENTS)}
A = {c: k for k, c in enumerate(ADM1_STREAM)}
Q, TSS, TEMP = I["Q"], I["TSS"], I["TEMP"]
INFLOW = 18446.0


@pytest.fixture(scope="module")
def config():
    return PlantConfig.builtin("plant-wide")


@pytest.fixture(scope="module")
def steady(config):
    return Plant(config).steady_state(progress=False)


def edited(config, *, drop=(), units=(), streams=(), replace=None):
    """The plant-wide flowsheet with streams dropped, units and streams added, unit settings replaced."""
    values = config.layout().to_dict()
    values["streams"] = [s for s in values["streams"] if s["name"] not in drop] + list(streams)
    values["units"] = [{**u, **(replace or {}).get(u["name"], {})} for u in values["units"]] + list(units)
    return config.replace(flowsheet=Flowsheet.from_dict(values))


# -- balances ---------------------------------------------------------------------------

RUNS = {
    # From the rough start (an empty head space, raw water in the primary clarifier), under the
    # daily waves of flow and load.
    "start, diurnal": (lambda c: c, influent.diurnal, None, 1e-4),
    # From the steady state, through a storm that overflows the bypass, with the reject water
    # held back by the storage tank (it fills: its volume times its concentrations is not a linear
    # invariant, which a tighter tolerance follows).
    "steady, storm, tank filling": (
        lambda c: edited(c, replace={"reject_tank": {"q_out": 60.0}}), lambda: storm(peak=3.5), "steady", 1e-8),
}


@pytest.mark.parametrize("name", RUNS)
def test_water_cod_and_nitrogen_of_the_whole_plant_close(name, config, steady):
    """In = out + converted + accumulated within 1e-6 of the largest term, for water, COD and N, over
    a day: the digester's gas and its conversions included (see ``balances.Balances``)."""
    make, inflow, start, rtol = RUNS[name]
    p = Plant(make(config).replace(engine="python"))
    y0 = None if start is None else steady.states[-1]
    run = integrate(p, inflow(), 1.0, rtol=rtol, start=y0)
    np.testing.assert_array_less(np.abs(closing(run)), 1e-6)
    (water_in, water_out, _), (cod_in, cod_out, cod_converted), (n_in, _, n_converted) = run["terms"]
    assert water_in > 0.9 * INFLOW and cod_converted > 0.2 * cod_in and n_converted > 0.1 * n_in
    if start is not None:         # the tank takes in more than it gives: its water accumulates
        assert run["end"][0] - run["start"][0] > 50.0


# -- the steady state ----------------------------------------------------------------------


def test_the_plant_wide_steady_state_is_polished_and_methanogenic(config, steady):
    p = steady.plant
    y, t = steady.states[-1], float(steady.time[-1])
    assert steady.max_derivative < 1e-8
    d = p.digesters(t, y)["digester"]
    assert 7.0 < d["pH"] < 7.6
    dry_gas = d["p_gas_h2"] + d["p_gas_ch4"] + d["p_gas_co2"]
    assert 0.55 < d["p_gas_ch4"] / dry_gas < 0.70
    # The methane leaving the head space: its flow there times its concentration, 4 kg COD per kg CH4.
    x = y[p.digester_slices[0]]
    assert d["methane"] == pytest.approx(d["q_gas"] * x[27] / 4.0, rel=1e-14)
    s = p.streams(t, y)
    # Reject water: the digester's released ammonium, dozens of times the sewage's.
    assert s["reject_water"][I["S_NH"]] > 30.0 * s["sewage"][I["S_NH"]]
    assert s["reject_water"][TEMP] == pytest.approx(35.0) and s["dewatered_sludge"][TSS] == pytest.approx(280000.0)
    assert s["thickened_sludge"][TSS] == pytest.approx(70000.0)


def test_the_digester_in_the_plant_conserves_cod_and_nitrogen(steady):
    """At the steady state the digester's own balances close: its feed (after the conversion) brings
    what its liquid and its gas take away."""
    p = steady.plant
    y, t = steady.states[-1], float(steady.time[-1])
    s = p.streams(t, y)
    feed = asm2adm.outputs(s["digester_feed"], p.interface_par)
    d = p.digesters(t, y)["digester"]
    x = y[p.digester_slices[0]]
    q = feed[A["Q"]]
    cod_in = q * digestion.cod(feed)
    cod_out = q * digestion.cod(x) + d["q_gas"] * (x[26] + x[27])
    assert cod_out == pytest.approx(cod_in, rel=1e-7)
    n_in, n_out = q * digestion.nitrogen(feed), q * digestion.nitrogen(x)
    assert n_out == pytest.approx(n_in, rel=1e-7)


def test_the_plant_wide_evaluation_adds_methane_heating_and_the_plant_wide_cost(config, steady):
    ev = evaluate(steady)
    p = steady.plant
    y, t = steady.states[-1], float(steady.time[-1])
    s = p.streams(t, y)
    feed = s["digester_feed"]
    assert ev.MP == pytest.approx(p.digesters(t, y)["digester"]["methane"], rel=1e-14)
    assert ev.HE == pytest.approx(1000.0 * 4.186 * feed[Q] * (35.0 - feed[TEMP]) / 3600.0, rel=1e-12)
    assert ev.HE_net == max(0.0, ev.HE - 7.0 * ev.MP)
    # Mixing: the two unaerated reactors, and the digester always.
    assert ev.ME == pytest.approx(24.0 * 0.005 * (2000.0 + 3400.0), rel=1e-14)
    # Pumping: the water line's three flows and the sludge line's three.
    pumped = {"internal_recycle": 0.004, "return_sludge": 0.008, "waste_sludge": 0.05, "primary_sludge": 0.075,
              "thickened_sludge": 0.060, "dewatered_sludge": 0.004}
    assert ev.PE == pytest.approx(sum(f * s[k][Q] for k, f in pumped.items()), rel=1e-12)
    # At a steady state the sludge for disposal is the dewatered cake.
    assert ev.SP == pytest.approx(s["dewatered_sludge"][TSS] * s["dewatered_sludge"][Q] / 1000.0, rel=1e-12)
    assert ev.OCI == pytest.approx(ev.AE + ev.PE + 3.0 * ev.SP + 3.0 * ev.EC + ev.ME - 6.0 * ev.MP + ev.HE_net,
                                   rel=1e-14)
    table = str(ev)
    assert "MP, methane production" in table and "kg CH4/d" in table


def test_the_reference_plant_reports_no_plant_wide_figures():
    ev = evaluate(Plant().steady_state(days=5.0, polish=False, progress=False))
    assert not {"MP", "HE", "HE_net"} & set(ev.indices)
    assert ev.OCI == pytest.approx(ev.AE + ev.PE + 5.0 * ev.SP + 3.0 * ev.EC + ev.ME, rel=1e-14)


# -- the storage tank in the plant ----------------------------------------------------------


def test_a_storage_tank_with_a_set_outflow_fills_then_passes_the_excess(config, steady):
    """Reject water at about 150 m3/d into a tank of 80 m3 that gives 60: it is full (160 m3) within
    a day, and from then on returns all it gets, the excess round it."""
    p = Plant(edited(config, replace={"reject_tank": {"q_out": 60.0}}))
    run = p.simulate(2.0, start=steady, samples=9, progress=False)
    volume = run.states[:, p.storage_slices[0].start + Q]
    assert volume[0] == 80.0 and np.all(np.diff(volume) >= -1e-9)
    assert volume[-1] == pytest.approx(160.0, abs=1e-3)
    s = p.streams(float(run.time[-1]), run.states[-1])
    assert s["reject_from_tank"][Q] == pytest.approx(s["reject_to_tank"][Q], rel=1e-9)


# -- refusals ---------------------------------------------------------------------------------


def test_a_reject_line_without_a_lag_is_an_algebraic_loop(config):
    """The reject water's flow follows the primary sludge's, which follows the inlet's: without the
    lag the loop has no state to break it."""
    values = config.layout().to_dict()
    values["units"] = [u for u in values["units"] if u["name"] != "reject_lag"]
    values["streams"] = [s for s in values["streams"] if s["name"] not in ("reject_from_tank", "reject_water")]
    values["streams"].append({"name": "reject_water", "from": "reject_tank", "to": "inlet.in2"})
    with pytest.raises(FlowsheetError, match="algebraic loop") as caught:
        Plant(config.replace(flowsheet=Flowsheet.from_dict(values)))
    assert "reject_water" in str(caught.value)


@pytest.mark.parametrize("unit, settings, words", [
    ("primary", {"f_PS": 1.0}, "f_PS"),
    ("primary", {"volume": 0.0}, "volume must be positive"),
    ("thickener", {"capture": 1.2}, "capture"),
    ("dewatering", {"underflow_solids": -1.0}, "underflow_solids must be positive"),
    ("digester", {"gas_volume": 0.0}, "gas_volume must be positive"),
    ("reject_tank", {"volume": 200.0}, "from min_volume to max_volume"),
    ("reject_tank", {"min_volume": 170.0}, "min_volume"),
    ("reject_tank", {"q_out": -5.0}, "q_out must be at least 0"),
])
def test_sludge_line_settings_are_checked_by_name(config, unit, settings, words):
    with pytest.raises(FlowsheetError, match=words) as caught:
        edited(config, replace={unit: settings})
    assert repr(unit) in str(caught.value)


def test_the_plant_wide_layout_reads_back_from_its_toml(config, tmp_path):
    path = tmp_path / "plant.toml"
    config.to_toml(path)
    again = PlantConfig.from_toml(path)
    assert again.layout() == config.layout() and again.temperature_model
    kinds = {u.kind for u in config.layout().units.values()}
    assert {"primary_clarifier", "thickener", "dewatering", "digester", "storage_tank"} <= kinds


def test_the_digesters_parameters_are_settings_by_name(config, tmp_path):
    slow = config.replace(digestion={"k_dis": 0.25})
    fast, plant = Plant(config), Plant(slow)
    assert plant.digester_par[list(DIGESTER_PARAMETERS).index("k_dis")] == 0.25
    y = fast.initial_state()
    part = fast.digester_slices[0]
    # Disintegration of composites (X_xc, index 12) at half the rate: its derivative moves by the difference.
    rate = (plant.rhs(0.0, y)[part][12] - fast.rhs(0.0, y)[part][12])
    assert rate == pytest.approx(0.25 * y[part][12], rel=1e-12)
    slow.to_toml(tmp_path / "slow.toml")
    assert PlantConfig.from_toml(tmp_path / "slow.toml") == slow


@pytest.mark.parametrize("values, words", [
    ({"k_dis2": 1.0}, "unknown digester parameter 'k_dis2'"),
    ({"k_dis": "fast"}, "'k_dis' must be a number"),
    ({"k_m_ac": float("inf")}, "'k_m_ac' must be a finite number"),
    ({"T_op": 35.0}, "kelvin"),
])
def test_bad_digester_parameters_are_refused_by_name(values, words):
    with pytest.raises(ValueError, match=words):
        PlantConfig(digestion=values)
