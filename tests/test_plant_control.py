"""Control loops: set points held at a steady state, anti-windup, ideal oxygen, noise, configuration."""

import numpy as np
import pytest

pytest.importorskip("scipy")
from sludgekit import bioreactor  # noqa: E402
from sludgekit.plant import Plant, PlantConfig, control, influent  # noqa: E402
from sludgekit.plant.streams import INDEX  # noqa: E402

S_O, S_NO = INDEX["S_O"], INDEX["S_NO"]


@pytest.fixture(scope="module")
def closed():
    p = Plant(PlantConfig(oxygen_control="pi", nitrate_control=True))
    return p, p.steady_state()


def test_closed_loop_steady_state_holds_both_set_points(closed):
    p, steady = closed
    y = steady.y
    assert steady.max_derivative < 1e-8
    assert y[p.reactor_slices[-1]][S_O] == pytest.approx(2.0, abs=1e-6)
    assert y[p.reactor_slices[1]][S_NO] == pytest.approx(1.0, abs=1e-6)
    # The loops moved their actuators away from the open-loop values, within their limits.
    s = p.signals(0.0, y)
    assert 0.0 < s["kla"][-1] < 360.0 and s["kla"][-1] != 84.0
    q_internal = s["pumped"][0]                 # the reference plant's pumps: internal recycle, return, waste
    assert 0.0 < q_internal < 5 * 18446.0 and q_internal != 55338.0


def test_open_loop_plant_with_the_controlled_kla_and_recycle_reaches_the_same_state(closed):
    p, steady = closed
    s = p.signals(0.0, steady.y)
    kla = PlantConfig().kla[:-1] + (float(s["kla"][-1]),)
    open_loop = Plant(PlantConfig(kla=kla, q_internal=float(s["pumped"][0])))
    biology = steady.y[:open_loop.size]
    reached = open_loop.steady_state(start=biology)
    mask = open_loop.evolving()
    gap = np.abs(reached.y - biology)[mask] / np.maximum(np.abs(biology), 1.0)[mask]
    assert gap.max() < 1e-7
    assert reached.y[open_loop.reactor_slices[-1]][S_O] == pytest.approx(2.0, abs=1e-6)


def run_controller(controller, lower, upper, measured, t_end, dt=1e-4):
    """Explicit Euler of the integral under a scripted measurement; the applied outputs."""
    integral, outputs = 0.0, []
    for t in np.arange(0.0, t_end, dt):
        m = measured(t)
        v, u = controller.output(m, integral, lower, upper)
        integral += dt * controller.integral_rate(m, v, u)
        outputs.append(u)
    return np.array(outputs)


def test_a_saturated_controller_recovers_at_once_when_the_error_changes_sign():
    # The measurement stays below the set point for a day (the output hits its
    # upper limit), then rises above it at t = 1.
    measured = lambda t: 1.0 if t < 1.0 else 3.0  # noqa: E731
    dt = 1e-4
    with_tracking = control.PIController(2.0, 25.0, 0.005, 0.002, offset=100.0)
    windup = control.PIController(2.0, 25.0, 0.005, 1e12, offset=100.0)       # no back-calculation
    u = run_controller(with_tracking, 0.0, 360.0, measured, 1.05, dt)
    w = run_controller(windup, 0.0, 360.0, measured, 1.05, dt)
    before, after = int(0.99 / dt), int(1.0 / dt) + 1
    assert u[before] == 360.0 and w[before] == 360.0
    # Anti-windup: the very next step below the limit; its integral was held near it.
    assert u[after] < 360.0
    # Without it the wound-up integral keeps the output at the limit for a long while.
    assert (w[after: after + 400] == 360.0).all()


def test_ideal_oxygen_holds_the_set_point_and_reports_the_kla_it_takes():
    p = Plant(PlantConfig(oxygen_control="ideal", oxygen_setpoint=1.5))
    run = p.simulate(0.5, influent=influent.diurnal(), samples=6)
    last = p.reactor_slices[-1]
    assert (run.states[:, last.start + S_O] == 1.5).all()
    for t, y in zip(run.time, run.states):
        kla = p.signals(t, y)["kla"][-1]
        # Applied in open loop, that KLa leaves the oxygen balance at rest.
        u = p.streams(t, y)["reactor5_inflow"]
        rates = bioreactor.rhs(y[last], np.r_[u, kla], *p._reactor_rhs_args[-1])
        assert kla > 0.0
        assert abs(rates[S_O]) < 1e-9 * kla


def test_sensor_noise_is_reproducible_and_seeded():
    def run(seed):
        loop = control.oxygen_loop(3)
        loop = control.ControlLoop(3, "S_O", loop.controller, loop.actuator,
                                   control.Sensor(response_time=0.001, noise=0.1, seed=seed))
        p = Plant(PlantConfig(loops=(loop,)))
        return p.simulate(0.2, samples=5).states

    first, again, other = run(1), run(1), run(2)
    np.testing.assert_array_equal(first, again)
    assert not np.array_equal(first, other)
    noise = control.NoiseSignal(0.1, 7, 0.01)
    late = noise(5.3)
    assert noise(0.2) == control.NoiseSignal(0.1, 7, 0.01)(0.2) and noise(5.3) == late


def test_dead_time_delays_the_measurement():
    sensor = control.Sensor(dead_time=0.1, stages=8)
    taus = sensor.time_constants
    assert len(taus) == 8 and sum(taus) == pytest.approx(0.1)
    # A unit step through the chain of lags: little has arrived before the dead time.
    x, dt = np.zeros(8), 1e-5
    for _ in range(int(0.05 / dt)):
        previous = 1.0
        for k, tau in enumerate(taus):
            x[k] += dt * (previous - x[k]) / tau
            previous = x[k]
    assert x[-1] < 0.1


def test_loops_round_trip_through_toml(tmp_path):
    loop = control.ControlLoop(2, "S_NH", control.PIController(1.5, -3.0, 0.2, 0.1, offset=1.0),
                               control.Actuator("dose_flow", 0.0, 4.0),
                               control.Sensor(response_time=0.01, dead_time=0.02, noise=0.1, seed=4), name="carbon")
    config = PlantConfig(loops=(loop,), oxygen_control="ideal", nitrate_control=True, nitrate_setpoint=1.5)
    path = tmp_path / "plant.toml"
    config.to_toml(path)
    assert "[[loops]]" in path.read_text()
    assert PlantConfig.from_toml(path) == config


@pytest.mark.parametrize("settings, words", [
    ({"oxygen_control": "on"}, "oxygen_control"),
    ({"oxygen_control": "pi", "loops": (control.oxygen_loop(5),)}, "kla5"),
    ({"nitrate_control": True, "loops": (control.nitrate_loop(),)}, "q_internal"),
    ({"loops": (control.oxygen_loop(7),)}, "reactor 7"),
    ({"loops": ({"reactor": 1, "component": "S_O"},)}, "controller"),
])
def test_bad_loops_are_refused(settings, words):
    with pytest.raises(ValueError) as info:
        PlantConfig(**settings)
    assert words in str(info.value)


@pytest.mark.parametrize("make, words", [
    (lambda: control.Actuator("kla0", 0.0, 1.0), "klaK"),
    (lambda: control.Actuator("q_waste", 0.0, 1.0), "q_internal"),
    (lambda: control.Actuator("kla1", 5.0, 1.0), "lower <= upper"),
    (lambda: control.PIController(1.0, 1.0, 0.0, 1.0), "integral_time"),
    (lambda: control.Sensor(dead_time=-1.0), "dead_time"),
    (lambda: control.ControlLoop(1, "Q", control.PIController(1, 1, 1, 1), control.Actuator("kla1", 0, 1)), "S_O"),
])
def test_bad_control_parts_are_refused(make, words):
    with pytest.raises(ValueError) as info:
        make()
    assert words in str(info.value)


def o2_loop(reactor, kla_reactor=None, setpoint=2.0, gain=25.0, component="S_O", upper=360.0):
    return control.ControlLoop(reactor, component, control.PIController(setpoint, gain, 0.005, 0.002, offset=120.0),
                               control.Actuator(f"kla{kla_reactor or reactor}", 0.0, upper))


TWO = {"reactor_volumes": (1000.0, 1333.0)}


# Layouts in which a loop cannot act, and what the refusal must name; None: a layout that works.
@pytest.mark.parametrize("settings, words", [
    ({**TWO, "kla": (0.0, 240.0), "nitrate_control": True}, ["nitrate_control", "second reactor", "240 1/d"]),
    ({"reactor_volumes": (1000.0,), "kla": (0.0,), "nitrate_control": True}, ["nitrate_control", "one reactor"]),
    ({**TWO, "kla": (0.0, 0.0), "nitrate_control": True, "oxygen_control": "pi"}, ["oxygen_control", "kla2"]),
    ({"nitrate_control": True, "loops": (o2_loop(2),)}, ["nitrate_control", "aerates", "kla2"]),
    ({"kla": (0.0, 0.0, 240.0, 240.0, 0.0), "oxygen_control": "ideal", "loops": (o2_loop(5, 4),)},
     ["ideal", "S_O in reactor 5", "cannot move it"]),
    ({"loops": (o2_loop(3, setpoint=8.0),)}, ["set point", "oxygen_saturation"]),
    ({"oxygen_saturation": 1.5, "loops": (o2_loop(3),)}, ["set point", "oxygen_saturation (1.5"]),
    ({"loops": (o2_loop(3, gain=-25.0),)}, ["gain is negative", "more air"]),
    ({"loops": (o2_loop(3, component="S_I"),)}, ["S_I", "no reaction"]),
    ({"loops": (o2_loop(3, component="X_I"),)}, ["X_I", "no reaction"]),
    ({"loops": (o2_loop(3, upper=5e4),)}, ["kla3", "50000 1/d", "10000 1/d"]),
    ({"loops": (control.ControlLoop(4, "S_NH", control.PIController(3.0, 2000.0, 0.1, 0.05),
                                    control.Actuator("q_return", 0.0, 2e7)),)}, ["q_return", "1e+07 m3/d"]),
    # Layouts that work: the nitrate loop behind an anoxic second reactor, oxygen in the last.
    ({"reactor_volumes": (1000.0, 1333.0, 1333.0), "kla": (0.0, 0.0, 240.0), "nitrate_control": True,
      "oxygen_control": "pi"}, None),
    ({**TWO, "kla": (0.0, 240.0), "oxygen_control": "ideal"}, None),
    # Oxygen measured downstream of the aerated reactor, and a reverse-acting KLa loop on ammonium.
    ({"loops": (o2_loop(5, 4), o2_loop(4, 3, component="S_NH", gain=-1.0))}, None),
])
def test_loops_are_checked_against_the_layout(settings, words):
    if words is None:
        plant = Plant(PlantConfig(**settings))
        assert np.isfinite(plant.rhs(0.0, plant.initial_state())).all()
        return
    with pytest.raises(ValueError) as info:
        PlantConfig(**settings)
    for word in words:
        assert word in str(info.value), (word, str(info.value))


@pytest.mark.parametrize("make, words", [
    (lambda: control.PIController(1.0, 0.0, 0.1, 0.1), "gain must not be 0"),
    (lambda: control.Actuator("kla1", 120.0, 120.0), "both 120.0"),
    (lambda: control.Actuator("q_internal", 0.0, 0.0), "cannot act"),
    (lambda: o2_loop(3, setpoint=-0.5), "at least 0"),
    (lambda: control.ControlLoop(True, "S_O", control.PIController(1, 1, 1, 1), control.Actuator("kla1", 0, 1)),
     "reactor number"),
])
def test_control_parts_that_cannot_act_are_refused(make, words):
    with pytest.raises(ValueError, match=words):
        make()
