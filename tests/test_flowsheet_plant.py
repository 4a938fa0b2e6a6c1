"""Plants of other layouts than the reference: their balances, Jacobian patterns, refusals and loops.

The plants here run in Python (engine="python", the reference composition); the balance runs take
the plant's derivatives from its compiled engine, which gives the same bits.
"""

import os

import numpy as np
import pytest

pytest.importorskip("scipy")
from flowsheets import FLOWSHEETS, INFLOW, STORM_THRESHOLD, four_stage, step_feed, storm  # noqa: E402
from balances import closing, integrate  # noqa: E402
from patterns import observed_pattern  # noqa: E402
from sludgekit.plant import COMPONENTS, Plant, PlantConfig, control, influent  # noqa: E402
from sludgekit.plant.flowsheet import Flowsheet  # noqa: E402

I = {c: k for k, c in enumerate(COMPONENTS)}
Q, TEMP = I["Q"], I["TEMP"]
LAYERS = 10
COD = ("S_I", "S_S", "X_I", "X_S", "X_BH", "X_BA", "X_P")


def plant_of(flowsheet, **settings):
    return Plant(PlantConfig(engine="python", flowsheet=flowsheet, **settings))


@pytest.mark.parametrize("name", FLOWSHEETS)
def test_water_cod_and_nitrogen_balances_close(name):
    """Water, COD and N: in = out + converted + accumulated, within 1e-6 of the largest term, over two
    days from the plant's rough initial state (its largest transients), integrated as extra states
    (see ``integrate``; the balance terms are those of ``Balances``). The storm-bypass plant runs
    under a storm that overflows its bypass; the others under the constant dry-weather influent."""
    p = plant_of(FLOWSHEETS[name]())
    inflow = storm() if name == "storm_bypass" else influent.constant()
    if name == "storm_bypass":
        peak = p.streams(0.5, p.initial_state(), inflow)
        assert peak["bypass"][Q] == pytest.approx(3.5 * INFLOW - STORM_THRESHOLD, rel=1e-12)
        assert peak["effluent"][Q] == pytest.approx(peak["clarified"][Q] + peak["bypass"][Q], rel=1e-12)
    run = integrate(p, inflow, 2.0)
    np.testing.assert_array_less(np.abs(closing(run)), 1e-6)
    # A real test: the plant turns over much of what it takes in, and fills or empties.
    (water_in, _, _), (cod_in, _, cod_converted), (n_in, _, n_converted) = run["terms"]
    assert water_in > 1.999 * INFLOW
    assert cod_converted > 0.2 * cod_in and n_converted > 0.1 * n_in
    assert np.all(np.abs(run["end"] - run["start"])[1:] > 0.01 * run["terms"][1:, 0])


EXAMPLES = os.path.join(os.path.dirname(__file__), os.pardir, "examples")
SHIPPED = ("step_feed", "bypass", "parallel_trains", "four_stage")


@pytest.mark.parametrize("name", SHIPPED)
def test_the_example_flowsheets_close_their_balances_over_14_days_of_dry_weather(name):
    """The shipped example flowsheets, from their steady states under the average dry weather, through
    14 days of the dry-weather influent (diurnal flows and loads): water, COD and N close within 1e-6
    of the largest term, integrated as extra states (see ``integrate``)."""
    config = PlantConfig.from_toml(os.path.join(EXAMPLES, f"{name}.toml"))
    dry = influent.dry()
    steady = Plant(config).steady_state(days=100.0, influent=dry, progress=False)
    p = Plant(config.replace(engine="python"))
    run = integrate(p, dry, 14.0, rtol=1e-4, start=steady.states[-1])
    np.testing.assert_array_less(np.abs(closing(run)), 1e-6)
    (water_in, water_out, _), (cod_in, _, cod_converted), (n_in, _, n_converted) = run["terms"]
    assert water_in > 13.0 * INFLOW and water_out > 13.0 * INFLOW
    assert cod_converted > 0.3 * cod_in and n_converted > 0.3 * n_in


VARIANTS = {
    # Three days of the dynamic dry-weather influent (diurnal flows and loads) through the carbon dose.
    "dry weather": (lambda: plant_of(four_stage()), influent.dry, 3.0),
    # Oxygen held at its set point in one reactor (its S_O a carried state), and the reactors'
    # temperatures as states that a warmer influent moves (the rates at each reactor's own).
    "held oxygen, temperature model": (
        lambda: plant_of(edited(four_stage, replace={"aerobic2": {"oxygen_setpoint": 2.0}}), temperature_model=True),
        lambda: influent.constant(temperature=20.0), 1.0),
}


@pytest.mark.parametrize("name", VARIANTS)
def test_balances_close_in_variants_of_a_plant(name):
    """The same three balances as above, on the four-stage plant with its carbon dose."""
    make, inflow, days = VARIANTS[name]
    run = integrate(make(), inflow(), days, rtol=1e-4)
    np.testing.assert_array_less(np.abs(closing(run)), 1e-6)
    assert run["terms"][0, 0] > 0.8 * days * INFLOW and run["terms"][1, 2] > 0.2 * run["terms"][1, 0]


@pytest.mark.parametrize("name", FLOWSHEETS)
def test_a_torn_recycle_is_at_the_temperature_of_the_water_it_is_taken_from(name):
    """Without the temperature model a recycle torn at its splitter takes the flow-weighted
    temperature of what enters its loop; evaluated in flow order, the water reaching the splitter
    must come out at that same temperature. A warm influent meets the plant's cooler return sludge."""
    p = plant_of(FLOWSHEETS[name]())
    s = p.streams(0.0, p.initial_state(), influent.constant(temperature=22.0))
    fs = p.flowsheet
    assert p.wiring.torn
    for k in p.wiring.torn:
        torn = fs.streams[k]
        feed = fs.inlets(torn.source.partition(".")[0])[0].name
        assert 15.0 < s[torn.name][TEMP] < 22.0
        assert s[torn.name][TEMP] == pytest.approx(s[feed][TEMP], rel=1e-13, abs=0.0), torn.name


def lagged_recycle():
    """The four-stage plant with its internal recycle through a flow lag of its own."""
    return edited(four_stage, drop=("internal_recycle",),
                  units=({"name": "recycle_lag", "type": "lag", "time": 0.01},),
                  streams=({"from": "recycle_split.internal_recycle", "to": "recycle_lag", "name": "internal_recycle",
                            "pumping": 0.004},
                           {"from": "recycle_lag", "to": "inlet", "name": "internal_recycle_lagged"}))


def lagged_feed():
    """The step-feed plant with its second feed through a flow lag."""
    return edited(step_feed, drop=("feed_second",), units=({"name": "feed_lag", "type": "lag", "time": 0.02},),
                  streams=({"from": "feed.second", "to": "feed_lag", "name": "feed_second"},
                           {"from": "feed_lag", "to": "m2", "name": "feed_second_lagged"}))


@pytest.mark.parametrize("make, lagged, flow", [(lagged_recycle, "internal_recycle_lagged", 3.0 * INFLOW),
                                                (lagged_feed, "feed_second_lagged", 0.3 * INFLOW)])
def test_a_lag_starts_full_of_what_reaches_it(make, lagged, flow):
    """A flow lag on a recycle or a feed starts at the flow and concentrations of its inflow, so its
    states do not move at the start, and the plant's balances close through it."""
    p = plant_of(make())
    y = p.initial_state()
    s = p.streams(0.0, y, influent.constant())
    assert s[lagged][Q] == pytest.approx(flow, rel=1e-12)
    inflow = s[lagged.removesuffix("_lagged")]
    np.testing.assert_allclose(s[lagged][:TEMP + 1], inflow[:TEMP + 1], rtol=1e-12)
    for part in p.lag_slices:
        np.testing.assert_allclose(p.rhs(0.0, y, influent.constant())[part], 0.0, atol=1e-6 * flow)
    run = integrate(p, influent.constant(), 1.0)
    np.testing.assert_array_less(np.abs(closing(run)), 1e-6)


# -- the Jacobian pattern ----------------------------------------------------------------

def controlled(**settings):
    """The four-stage plant with three loops: the effluent's nitrate (a stream, behind a sensor) by
    the carbon dose, the oxygen of a reactor named by its KLa, and the first anoxic reactor's
    nitrate by the internal recycle (a splitter outlet's set flow)."""
    c = control
    loops = (
        c.ControlLoop("effluent", "S_NO", c.PIController(4.0, -1.0, 0.05, 0.02, offset=2.0),
                      c.Actuator("carbon.flow", 0.0, 10.0), c.Sensor(response_time=10 / 1440), name="dose"),
        c.ControlLoop("aerobic2", "S_O", c.PIController(2.0, **c.OXYGEN_TUNING, offset=240.0),
                      c.Actuator("aerobic2.kla", 0.0, 360.0), c.Sensor(**c.OXYGEN_SENSOR), name="oxygen"),
        c.ControlLoop("anoxic1", "S_NO", c.PIController(1.0, **c.NITRATE_TUNING, offset=3.0 * INFLOW),
                      c.Actuator("recycle_split.internal_recycle", 0.0, 5.0 * INFLOW),
                      c.Sensor(**c.NITRATE_SENSOR), name="recycle"),
    )
    return plant_of(four_stage(), loops=loops, **settings)


PATTERN_PLANTS = {**{name: (lambda make=make: plant_of(make())) for name, make in FLOWSHEETS.items()},
                  **{f"example {name}": (lambda name=name: Plant(PlantConfig.from_toml(
                      os.path.join(EXAMPLES, f"{name}.toml")).replace(engine="python"))) for name in SHIPPED},
                  "four_stage_controlled": controlled, "held_oxygen_temperature_model": VARIANTS[
                      "held oxygen, temperature model"][0]}


@pytest.mark.parametrize("name", PATTERN_PLANTS)
def test_jacobian_pattern_holds_every_entry_of_the_differences(name):
    """Every entry that bit-wise differences of the rhs show at a perturbed state (each state moved
    up and down by a small and a large step) lies in the composed pattern."""
    p = PATTERN_PLANTS[name]()
    rng = np.random.default_rng(11)
    y = p.initial_state() * rng.uniform(0.8, 1.25, p.size)
    y[p.control_slice] += rng.uniform(0.1, 1.0, p.control_slice.stop - p.control_slice.start)
    y = p.prepare(y)
    structure = p.jac_sparsity().toarray()
    seen = observed_pattern(p, 0.3, y, influent.constant())
    names = np.array(p.state_names)
    missing = [f"{names[i]} <- {names[j]}" for i, j in zip(*np.nonzero(seen & ~structure))]
    assert not missing, f"{len(missing)} entries missing, e.g. {missing[:5]}"
    assert seen.sum() > 0.5 * structure.sum()
    assert structure.sum() < 0.05 * p.size ** 2


# -- refusals ----------------------------------------------------------------------------------

def edited(make, *, drop=(), units=(), streams=(), replace=None):
    """The flowsheet ``make()`` with streams ``drop`` left out, ``units`` and ``streams`` added and
    ``replace`` (a unit's name: its new settings) applied."""
    fs = make()
    table = fs.to_dict()
    for unit in table["units"]:
        unit.update((replace or {}).get(unit["name"], {}))
    table["units"] += list(units)
    table["streams"] = [s for s in table["streams"] if s["name"] not in drop] + list(streams)
    return Flowsheet.from_dict(table)


def pi(setpoint=1.0, gain=1.0):
    return control.PIController(setpoint, gain, 0.05, 0.02)


def loop(measures, actuator, sensor=control.Sensor(response_time=0.01), component="S_NO"):
    return control.ControlLoop(measures, component, pi(), control.Actuator(actuator, 0.0, 10.0), sensor)


def mixer_splitter_loop():
    """Influent into a mixer, on to a splitter whose set-flow outlet returns to the mixer: no reactor between."""
    fs = Flowsheet()
    fs.influent("influent")
    fs.mixer("m")
    fs.splitter("s", {"back": {"flow": 1000.0}, "on": "rest"})
    fs.reactor("r", volume=1000.0, kla=240.0)
    fs.settler("settler", q_return=0.0, q_waste=100.0)
    fs.outlet("effluent")
    fs.outlet("waste", "waste")
    fs.outlet("sink", "sink")
    fs.connect("influent", "m", "influent")
    fs.connect("m", "s", "to_split")
    fs.connect("s.back", "m", "loop_back")
    fs.connect("s.on", "r", "onward")
    fs.connect("r", "settler", "feed")
    fs.connect("settler.effluent", "effluent", "effluent")
    fs.connect("settler.waste", "waste", "waste")
    fs.connect("settler.return", "sink", "return")
    return fs


REFUSED = {
    "unconnected port": (lambda: edited(four_stage, drop=("onward",)), ("recycle_split.onward", "not connected")),
    "port fed twice": (lambda: edited(four_stage, units=({"name": "second", "type": "influent"},),
                                      streams=({"from": "second", "to": "anoxic1", "name": "second"},)),
                       ("anoxic1.in", "fed twice", "'mixed'", "'second'")),
    "two rest outlets": (lambda: edited(four_stage, replace={"recycle_split": {"outlets": {
        "internal_recycle": "rest", "onward": "rest"}}}), ("recycle_split", "'internal_recycle'", "'onward'", "rest")),
    "set flows above the inflow": (lambda: edited(step_feed, replace={"feed": {"outlets": {
        "first": {"flow": 20000.0}, "second": {"fraction": 0.3}, "third": "rest"}}}),
        ("splitter 'feed'", "25533.8", "18446", "exceed")),
    "fractions and set flows above the inflow": (lambda: edited(step_feed, replace={"feed": {"outlets": {
        "first": {"fraction": 0.9}, "second": {"flow": 5000.0}, "third": "rest"}}}),
        ("splitter 'feed'", "21601.4", "18446", "exceed")),
    "water left over with no rest": (lambda: edited(step_feed, replace={"feed": {"outlets": {
        "first": {"fraction": 0.5}, "second": {"fraction": 0.3}, "third": {"fraction": 0.1}}}}),
        ("splitter 'feed'", "rest", "lost")),
    "underflow above the feed": (lambda: edited(four_stage, replace={"settler": {"q_waste": 20000.0}}),
                                 ("settler 'settler'", "q_waste 20000", "backwards")),
    "recycle through a fraction": (lambda: edited(four_stage, replace={"recycle_split": {"outlets": {
        "internal_recycle": {"fraction": 0.75}, "onward": "rest"}}}),
        ("'internal_recycle'", "'mixed'", "'aerobic2'", "algebraic loop")),
    "recycle through the rest": (lambda: edited(four_stage, replace={"recycle_split": {"outlets": {
        "onward": {"flow": 40000.0}, "internal_recycle": "rest"}}}), ("'internal_recycle'", "algebraic loop")),
    "mixer-splitter loop": (mixer_splitter_loop, ("'to_split'", "'loop_back'", "algebraic loop")),
    "recycle of settled effluent": (lambda: edited(four_stage, drop=("effluent",), units=(
        {"name": "polish", "type": "splitter", "outlets": {"back": {"flow": 1000.0}, "out": "rest"}},), streams=(
        {"from": "settler.effluent", "to": "polish", "name": "clarified"},
        {"from": "polish.back", "to": "inlet", "name": "effluent_recycle"},
        {"from": "polish.out", "to": "effluent", "name": "effluent"})),
        ("'clarified'", "'effluent_recycle'", "algebraic loop", "not by its effluent")),
    "no effluent outlet": (lambda: edited(four_stage, replace={"effluent": {"role": "sink"}}),
                           ("no effluent outlet",)),
}

REFUSED_LOOPS = {
    "actuator not in the flowsheet": (lambda: (loop("anoxic2", "dosing.flow"),),
                                      ("'dosing.flow'", "does not have", "carbon.flow")),
    "no dose to move": (lambda: (loop("r3", "q_return"), loop("r1", "dose_flow")), ("'dose_flow'", "does not have")),
    "ideal sensor on a stream": (lambda: (loop("effluent", "carbon.flow", control.Sensor()),),
                                 ("'effluent'", "ideal sensor")),
    "neither reactor nor stream": (lambda: (loop("carbon", "carbon.flow"),),
                                   ("'carbon'", "neither a reactor nor a stream")),
    "two loops on one actuator": (lambda: (loop("anoxic2", "carbon.flow"), loop("effluent", "carbon.flow")),
                                  ("both move carbon.flow",)),
    "one actuator by two names": (lambda: (loop("anoxic2", "carbon.flow"), loop("effluent", "dose_flow")),
                                  ("both move carbon.flow",)),
    "a fraction past the whole": (lambda: (loop("r2", "feed.first"),),
                                  ("feed.first (up to 10)", "splitter 'feed'", "10.3")),
    "a fraction of a splitter with no rest": (lambda: (loop("r2", "feed.first"),),
                                              ("splitter 'feed'", "no outlet for the rest")),
}


@pytest.mark.parametrize("name", REFUSED)
def test_a_flowsheet_that_cannot_run_is_refused_by_name(name):
    make, words = REFUSED[name]
    with pytest.raises(ValueError) as info:
        plant_of(make())
    for word in words:
        assert word in str(info.value), (word, str(info.value))


@pytest.mark.parametrize("name", REFUSED_LOOPS)
def test_a_loop_that_cannot_act_is_refused_by_name(name):
    loops, words = REFUSED_LOOPS[name]
    make = {"no dose to move": step_feed, "a fraction past the whole": step_feed,
            "a fraction of a splitter with no rest": fractions_only}.get(name, four_stage)
    with pytest.raises(ValueError) as info:
        plant_of(make(), loops=loops())
    for word in words:
        assert word in str(info.value), (word, str(info.value))


def fractions_only():
    """The step-feed plant with its feed split by three fractions that add up to 1, and no rest."""
    return edited(step_feed, replace={"feed": {"outlets": {"first": {"fraction": 0.5}, "second": {"fraction": 0.3},
                                                           "third": {"fraction": 0.2}}}})


def test_a_splitter_whose_fractions_take_the_whole_needs_no_rest():
    p = plant_of(fractions_only())
    s = p.streams(0.0, p.initial_state(), influent.constant())
    parts = [s[name][Q] for name in ("feed_first", "feed_second", "feed_third")]
    assert parts == pytest.approx([0.5 * INFLOW, 0.3 * INFLOW, 0.2 * INFLOW], rel=1e-12)
    assert sum(parts) == pytest.approx(INFLOW, rel=1e-12)


def test_a_loop_may_move_a_fraction_up_to_the_whole():
    moving = control.ControlLoop("r2", "S_NH", pi(), control.Actuator("feed.first", 0.0, 0.7),
                                 control.Sensor(response_time=0.01))
    p = plant_of(step_feed(), loops=(moving,))
    y = p.initial_state()
    y[p.control_slice.stop - 1] = 100.0       # an integral that holds the fraction at its upper limit
    s = p.streams(0.0, y, influent.constant())
    assert s["feed_first"][Q] == pytest.approx(0.7 * INFLOW, rel=1e-12)
    assert s["feed_third"][Q] == pytest.approx(0.0, abs=1e-9 * INFLOW)


@pytest.mark.parametrize("measures, actuator", [("reactor2", "kla5"), (2, "reactor5.kla")])
def test_the_reference_layout_takes_loops_by_number_only(measures, actuator):
    with pytest.raises(ValueError, match="by name"):
        PlantConfig(loops=(loop(measures, actuator),))


# -- control loops ------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def open_loop():
    """The four-stage plant's steady state without its loops (a start for the controlled plant)."""
    return plant_of(four_stage()).steady_state(days=100.0, influent=influent.constant())


def test_loops_of_a_flowsheet_hold_their_set_points_at_the_steady_state(open_loop):
    """Three loops (see ``controlled``) started from the open-loop steady state: at the closed-loop
    steady state each measurement and its sensor sit at the set point, each actuator inside its
    limits, and the flows the streams carry are the ones the loops apply."""
    p = controlled()
    steady = p.steady_state(days=2.0, influent=influent.constant(), start=open_loop)
    assert steady.max_derivative < 1e-8
    y = steady.y
    s = p.streams(0.0, y, steady.influent)
    held = {"dose": s["effluent"][I["S_NO"]], "oxygen": y[p.state_slices["aerobic2"].start + I["S_O"]],
            "recycle": s["anoxic1"][I["S_NO"]]}
    applied = {}
    for compiled in p.loops:
        setpoint = compiled.controller.setpoint
        assert held[compiled.name] == pytest.approx(setpoint, rel=1e-9), compiled.name
        sensor, integral = y[compiled.states.stop - 2], y[compiled.states.stop - 1]
        assert sensor == pytest.approx(setpoint, rel=1e-9), compiled.name
        unlimited, applied[compiled.name] = compiled.controller.output(sensor, integral, compiled.lower,
                                                                       compiled.upper)
        assert compiled.lower < unlimited == applied[compiled.name] < compiled.upper, compiled.name
    assert s["dosed"][Q] - s["onward"][Q] == pytest.approx(applied["dose"], rel=1e-9)
    assert s["internal_recycle"][Q] == applied["recycle"]
    # The open-loop plant leaves more than 5 g N/m3 of nitrate in its effluent: the dose rose above
    # its 2 m3/d to bring it down to 4.
    open_streams = plant_of(four_stage()).streams(0.0, open_loop.y, open_loop.influent)
    assert open_streams["effluent"][I["S_NO"]] > 5.0 and applied["dose"] > 2.0
