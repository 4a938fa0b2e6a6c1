"""Sampled sensors and discrete PI controllers: the discrete update, the sampling instants, the noise
drawn per sample, the held states in the plant and in the engine, and the configuration."""

import numpy as np
import pytest

pytest.importorskip("scipy")
from enginecheck import assert_engine_is_the_plant, bits  # noqa: E402
from sludgekit.plant import Plant, PlantConfig, control, influent  # noqa: E402
from sludgekit.plant import _native, _solve  # noqa: E402
from sludgekit.plant.streams import INDEX  # noqa: E402

MINUTE = 1.0 / 1440.0


def o2(reactor, *, sensor=None, interval=0.0, name=None, gain=25.0, integral_time=0.005, tracking_time=0.002,
       offset=120.0, lower=0.0, upper=360.0):
    """An oxygen loop on reactor ``reactor``'s KLa with the given sensor and controller interval."""
    return control.ControlLoop(
        reactor, "S_O", control.PIController(2.0, gain, integral_time, tracking_time, offset=offset, interval=interval),
        control.Actuator(f"kla{reactor}", lower, upper), sensor or control.Sensor(), name=name or f"o2_{reactor}")


def measured_index(plant, loop):
    return plant.reactor_slices[loop.loop.reactor - 1].start + INDEX["S_O"]


# -- the discrete controller ---------------------------------------------------------------------------------

# A controller of gain 10, integral time 0.1 d, tracking time 0.05 d, offset 5, run every 0.01 d, its output
# limited to 0..20, fed four measurements: it saturates high (the integral tracks back), comes off the limit,
# and saturates low. Worked by hand from e = 2 - m, v = 5 + 10 e + I, u = clamp(v),
# I' = I + 0.01 (10 e / 0.1 + (u - v) / 0.05).
HAND = [  # measured, output u_k, next integral I_k+1
    (0.5, 20.0, 1.5),      # e 1.5: v = 20, at the limit exactly, no tracking; I = 0.01 * 150
    (0.2, 20.0, 2.4),      # e 1.8: v = 24.5, held at 20; I = 1.5 + 0.01 (180 - 90)
    (2.5, 2.4, 1.9),       # e -0.5: v = 2.4 within the limits; I = 2.4 - 0.01 * 50
    (4.0, 0.0, 2.52),      # e -2: v = -13.1, held at 0; I = 1.9 + 0.01 (-200 + 262)
]


@pytest.mark.parametrize("sensor_interval", [0.0, 0.01, 0.005], ids=["continuous-sensor", "same-instants",
                                                                      "twice-as-often"])
def test_the_discrete_controller_steps_as_worked_by_hand(sensor_interval):
    """Through Plant.sample: the sensor samples first at a common instant, so the controller always steps
    on the value measured at that instant."""
    loop = control.ControlLoop(3, "S_O", control.PIController(2.0, 10.0, 0.1, 0.05, offset=5.0, interval=0.01),
                               control.Actuator("kla3", 0.0, 20.0), control.Sensor(interval=sensor_interval),
                               name="hand")
    plant = Plant(PlantConfig(engine="python", loops=(loop,)))
    compiled = plant.loops[0]
    y = plant.initial_state()
    y[compiled.integral] = 0.0
    for k, (m, u, integral) in enumerate(HAND):
        y[measured_index(plant, compiled)] = m
        y = plant.sample(k * 0.01, y)
        assert y[compiled.output] == pytest.approx(u, abs=1e-12)
        assert y[compiled.integral] == pytest.approx(integral, abs=1e-12)
        # Between the instants the output is held: the setting the plant applies, whatever S_O does.
        y[measured_index(plant, compiled)] = 7.0
        assert plant._evaluate(k * 0.01 + 0.004, y, plant.influent)["settings"][compiled.actuator] == y[compiled.output]


@pytest.mark.parametrize("ratio", [0.2, 0.9, 1.5, 1.9])
def test_at_a_limit_the_discrete_anti_windup_settles_where_the_continuous_one_does(ratio):
    """Held at the upper limit by a steady error, v - u settles at gain e tracking_time / integral_time, the
    continuous law's resting point, at any interval below twice the tracking time (above the tracking time
    the windup alternates in sign as it decays)."""
    pi = control.PIController(2.0, 10.0, 0.1, 0.05, offset=5.0, interval=ratio * 0.05)
    integral, excess = 0.0, []
    for _ in range(400):
        v, _ = pi.output(1.0, integral, 0.0, 8.0)
        u, integral = pi.step(1.0, integral, 0.0, 8.0)
        excess.append(v - u)
    assert excess[-1] == pytest.approx(10.0 * 1.0 * 0.05 / 0.1, rel=1e-9)
    assert (np.diff(np.sign(np.array(excess[:10]) - 5.0)) != 0).any() == (ratio > 1.0)


@pytest.mark.parametrize("make, words", [
    (lambda: control.PIController(1.0, 1.0, 0.1, 0.002, interval=0.004), "below twice its tracking_time"),
    (lambda: control.PIController(1.0, 1.0, 0.1, 0.002, interval=0.005), "1 - interval/tracking_time = -1.5"),
    (lambda: control.PIController(1.0, 1.0, 0.1, 0.1, interval=-0.01), "controller interval"),
    (lambda: control.PIController(1.0, 1.0, 0.1, 0.1, interval=float("inf")), "controller interval"),
    (lambda: control.Sensor(interval=-1.0), "sensor interval"),
    (lambda: control.Sensor(interval=float("nan")), "sensor interval"),
])
def test_bad_intervals_are_refused(make, words):
    with pytest.raises(ValueError, match=words):
        make()


# -- the sampling instants -------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def mixed():
    """A sampling sensor behind a continuous PI, a sampling sensor and controller at different intervals, and
    a continuous sensor before a sampling controller; the fourth loop is continuous."""
    loops = (
        o2(3, sensor=control.Sensor(response_time=MINUTE, interval=MINUTE, noise=0.1, seed=2), name="sensor_only"),
        o2(4, sensor=control.Sensor(interval=MINUTE, noise=0.05, seed=3), interval=2 * MINUTE, name="both"),
        o2(5, sensor=control.Sensor(response_time=MINUTE, noise=0.05, seed=5), interval=3 * MINUTE,
           name="controller_only"),
        control.ControlLoop(2, "S_NO", control.PIController(1.0, 10000.0, 0.03, 0.015, offset=55338.0),
                            control.Actuator("q_internal", 0.0, 92230.0), control.Sensor(response_time=10 * MINUTE),
                            name="nitrate"),
    )
    return Plant(PlantConfig(engine="python", loops=loops))


def instants_of(plant, times):
    """Check that each time is k h exactly for a part's interval h, and give the whole minutes they are."""
    intervals = [h for loop in plant.loops for h in (loop.sensor_interval, loop.interval) if h > 0.0]
    assert all(any(t == round(t / h) * h for h in intervals) for t in times)
    return np.round(times / MINUTE)


def test_sampling_instants_are_the_union_of_every_part_s_k_times_h(mixed):
    times = mixed.sampling_times(0.0, 7 * MINUTE)
    assert np.array_equal(instants_of(mixed, times), np.arange(1, 8))   # 2 and 3 minutes fall on whole minutes
    # Split runs see the same instants as one: (t0, t1] includes t1 and leaves out t0.
    long = mixed.sampling_times(0.0, 1.0)
    parts = np.concatenate([mixed.sampling_times(a, b) for a, b in [(0.0, 0.25), (0.25, 0.5 * MINUTE + 0.25),
                                                                      (0.5 * MINUTE + 0.25, 1.0)]])
    assert np.array_equal(bits(long), bits(parts))
    assert np.array_equal(instants_of(mixed, long), np.arange(1, 1441))
    assert mixed.sampling_times(0.5, 0.5).size == 0 and mixed.sampling_times(0.5, 0.4).size == 0
    assert not Plant(PlantConfig(oxygen_control="pi")).sampled
    assert Plant(PlantConfig(oxygen_control="pi")).sampling_times(0.0, 1.0).size == 0


def test_instants_of_different_intervals_that_coincide_are_one_at_which_both_sample():
    # 3 * 0.1 is 0.30000000000000004 and 1 * 0.3 is 0.3: one instant, the earlier, where both step.
    loops = (o2(4, interval=0.1, tracking_time=0.2, name="a"), o2(5, interval=0.3, tracking_time=0.2, name="b"))
    plant = Plant(PlantConfig(engine="python", loops=loops))
    ha, hb = (loop.interval for loop in plant.loops)
    assert 3 * ha != 1 * hb
    times = plant.sampling_times(0.0, 0.6)
    assert len(times) == 6 and times[2] == min(3 * ha, hb) and np.all(np.diff(times) > 0.0)
    assert plant.sampling_times(times[2], 0.6)[0] == 4 * ha         # the instant is not seen again after it
    y = plant.sample(0.0, plant.initial_state())
    stepped = plant.sample(times[2], y)
    for loop in plant.loops:
        assert stepped[loop.integral] != y[loop.integral]


# -- the noise and the held measurement ------------------------------------------------------------------------

def test_a_sampling_sensor_holds_its_lag_plus_the_noise_drawn_for_that_sample(mixed):
    loop = mixed.loops[0]                                      # a one-minute lag sampled every minute, seed 2
    draws = np.random.default_rng((2, 0)).standard_normal(4096)
    y = mixed.sample(0.0, mixed.initial_state())
    ks = [0, 7, 3, 4095, 7]                                    # asked out of order, twice, to the block's end
    for k in ks:
        y[loop.integral - 1] = 1.0 + k                        # the lag's output
        y = mixed.sample(k * MINUTE, y)
        assert y[loop.held] == 1.0 + k + 0.1 * draws[k]
    y = mixed.sample(4096 * MINUTE, y)
    assert y[loop.held] == y[loop.integral - 1] + 0.1 * np.random.default_rng((2, 1)).standard_normal(4096)[0]
    # Another seed draws other noise; a time between instants samples nothing.
    assert mixed.loops[1].noise.draw(7) == 0.05 * np.random.default_rng((3, 0)).standard_normal(8)[7]
    assert np.array_equal(bits(mixed.sample(7.5 * MINUTE, y)), bits(y))


def test_held_states_are_states_that_do_not_evolve(mixed):
    names = mixed.state_names[mixed.control_slice]
    assert names == ["sensor_only.sensor1", "sensor_only.integral", "sensor_only.held",
                     "both.integral", "both.held", "both.output",
                     "controller_only.sensor1", "controller_only.integral", "controller_only.output",
                     "nitrate.sensor1", "nitrate.integral"]
    evolving = dict(zip(names, mixed.evolving()[mixed.control_slice]))
    assert [name for name, on in evolving.items() if on] == ["sensor_only.sensor1", "sensor_only.integral",
                                                              "controller_only.sensor1", "nitrate.sensor1",
                                                              "nitrate.integral"]
    y = mixed.sample(0.0, mixed.initial_state())
    y[mixed.loops[0].held] = 1.3                                # the held value, not the lag, drives the PI
    dy = mixed.rhs(0.3, y)
    frozen = [k for k, on in zip(range(mixed.control_slice.start, mixed.size), mixed.evolving()[mixed.control_slice])
              if not on]
    assert np.all(dy[frozen] == 0.0)
    first, pi = mixed.loops[0], mixed.loops[0].controller
    v, u = pi.output(1.3, y[first.integral], first.lower, first.upper)
    assert dy[first.integral] == pi.integral_rate(1.3, v, u)
    assert mixed._control(0.3, y, mixed._settings.copy())[0] == (1.3, v, u)


def test_held_states_start_at_the_measured_value_and_its_output_and_a_start_without_loops_takes_them(mixed):
    y = mixed.initial_state()
    for loop in mixed.loops[:3]:
        measured = y[measured_index(mixed, loop)]
        assert loop.held < 0 or y[loop.held] == measured
        assert loop.output < 0 or y[loop.output] == loop.controller.output(measured, 0.0, loop.lower, loop.upper)[1]
    biology = y[:mixed.control_slice.start]
    assert np.array_equal(bits(mixed._start(biology)), bits(y))


def test_the_jacobian_pattern_holds_what_the_held_states_leave_moving(mixed):
    """Dense differences over the evolving states lie within the pattern; the held states are constants."""
    y = mixed.sample(0.0, mixed.initial_state())
    mask = mixed.evolving()
    structure = mixed.jac_sparsity()[mask][:, mask].toarray()
    z = y[mask]
    full = y.copy()

    def f(moved):
        full[mask] = moved
        return mixed.rhs(0.1, full)[mask]

    f0, seen = f(z), np.zeros_like(structure)
    for j in range(len(z)):
        moved = z.copy()
        moved[j] = z[j] + 1e-3 * max(1.0, abs(z[j]))
        seen[:, j] = f(moved) != f0
    assert not (seen & ~structure).any()
    # The continuous PI behind the held value reads it, not the lag before it: the lag's column leaves
    # the integral's row alone.
    rows = np.flatnonzero(mask)
    lag, integral = (int(np.flatnonzero(rows == k)[0]) for k in (mixed.loops[0].integral - 1, mixed.loops[0].integral))
    assert not structure[integral, lag]


# -- the engine ----------------------------------------------------------------------------------------------

COMBINATIONS = {
    "sampled-sensor-continuous-pi": o2(5, sensor=control.Sensor(response_time=MINUTE, interval=MINUTE, noise=0.1,
                                                                seed=2)),
    "sampled-sensor-discrete-pi": o2(5, sensor=control.Sensor(interval=MINUTE, noise=0.05, seed=3),
                                     interval=2 * MINUTE),
    "continuous-sensor-discrete-pi": o2(5, sensor=control.Sensor(response_time=MINUTE, noise=0.05, seed=5),
                                        interval=3 * MINUTE),
}


@pytest.mark.parametrize("loop", COMBINATIONS.values(), ids=COMBINATIONS.keys())
def test_the_engine_reads_the_held_states_as_the_python_plant_does_bit_for_bit(loop):
    storm = influent.storm()
    plant = Plant(PlantConfig(engine="python", nitrate_control=True, loops=(loop,)))
    mask = plant.evolving()
    differences = plant._evolving_differences()[0]
    floor = np.full(int(mask.sum()), 1e-7)
    layout = _native.SignalLayout.of(plant.config)
    compiled = plant.loops[1]
    y0 = plant.sample(0.0, plant.initial_state())
    states = [(0.0, y0)]
    rng = np.random.default_rng(0)
    for t in (0.3 * MINUTE, 6 * MINUTE, 9.5):
        y = plant.sample(t, y0 * (1.0 + 0.05 * rng.standard_normal(plant.size)))
        states.append((t, y))
    # Outputs past both limits, a held measurement far off.
    for value in (-50.0, 500.0):
        y = y0.copy()
        y[compiled.output if compiled.output >= 0 else compiled.integral] = value
        if compiled.held >= 0:
            y[compiled.held] = value / 100.0
        states.append((9.52, y))
    for t, y in states:
        engine = _native.engine(plant, storm, y, mask, differences, floor)   # its held states are y's
        assert_engine_is_the_plant(engine, plant, storm, t, y, mask, differences, floor, layout)
    # The held values reach the actuator: a held output past the upper limit is applied as it is held.
    if compiled.output >= 0:
        assert plant.signals(9.52, states[-1][1], storm)["kla"][-1] == 500.0


# -- configuration ---------------------------------------------------------------------------------------------

def test_the_standard_loops_sample_as_configured_and_round_trip_through_toml(tmp_path):
    config = PlantConfig(oxygen_control="pi", nitrate_control=True, oxygen_sampling=MINUTE, oxygen_noise=0.1,
                         nitrate_sampling=5 * MINUTE, nitrate_noise=0.02,
                         loops=(o2(3, sensor=control.Sensor(response_time=MINUTE, interval=2 * MINUTE, noise=0.1)),))
    path = tmp_path / "plant.toml"
    config.to_toml(path)
    text = path.read_text()
    assert "oxygen_sampling = " in text and "interval = " in text
    assert PlantConfig.from_toml(path) == config
    oxygen, nitrate, own = Plant(config).loops
    assert (oxygen.sensor_interval, oxygen.interval, oxygen.noise.sigma) == (MINUTE, MINUTE, 0.1)
    assert (nitrate.sensor_interval, nitrate.interval, nitrate.noise.sigma) == (5 * MINUTE, 5 * MINUTE, 0.02)
    assert (own.sensor_interval, own.interval) == (2 * MINUTE, 0.0)
    # The two standard sensors draw different noise.
    assert oxygen.noise.draw(3) / 0.1 != nitrate.noise.draw(3) / 0.02
    # Unset, the standard loops are the continuous ones.
    assert not Plant(PlantConfig(oxygen_control="pi", nitrate_control=True)).sampled


def test_a_loop_table_takes_the_intervals():
    loop = control.ControlLoop.from_dict({
        "reactor": 4, "component": "S_NH", "name": "ammonia",
        "controller": {"setpoint": 1.0, "gain": -20.0, "integral_time": 0.1, "tracking_time": 0.05,
                       "offset": 200.0, "interval": 0.01},
        "actuator": {"target": "kla4", "lower": 0.0, "upper": 360.0},
        "sensor": {"response_time": 0.005, "interval": 0.004, "noise": 0.1}})
    assert (loop.controller.interval, loop.sensor.interval) == (0.01, 0.004)
    with pytest.raises(ValueError, match="below twice its tracking_time"):
        control.ControlLoop.from_dict({**loop.to_dict(), "controller": {**loop.to_dict()["controller"],
                                                                         "interval": 0.2}})


@pytest.mark.parametrize("settings, words", [
    ({"oxygen_sampling": MINUTE}, "oxygen loop, which is off: set oxygen_control = 'pi'"),
    ({"oxygen_control": "ideal", "oxygen_noise": 0.1}, "oxygen loop, which is off"),
    ({"nitrate_noise": 0.1}, "nitrate loop, which is off: set nitrate_control = true"),
    ({"oxygen_control": "pi", "oxygen_sampling": 0.004}, "oxygen_sampling: controller interval"),
    ({"nitrate_control": True, "nitrate_sampling": 0.05}, "nitrate_sampling: controller interval"),
    ({"oxygen_control": "pi", "oxygen_noise": -0.1}, "oxygen_noise must be at least 0"),
    ({"nitrate_control": True, "nitrate_sampling": "fast"}, "nitrate_sampling must be a number"),
])
def test_bad_sampling_settings_are_refused(settings, words):
    with pytest.raises(ValueError, match=words):
        PlantConfig(**settings)


def test_a_steady_state_of_a_sampled_plant_is_refused(mixed):
    with pytest.raises(NotImplementedError, match="sensor_only, both, controller_only sample"):
        mixed.steady_state(0.1)


# -- whole runs ----------------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def open_start():
    plant = Plant(PlantConfig())
    return plant.steady_state(days=20, polish=False).states[-1]


@pytest.mark.parametrize("solver_loop", ["native", "python"] if _solve.NATIVE_LOOP else ["python"])
def test_a_sampled_loop_runs_as_the_same_controller_written_through_the_step_api(open_start, solver_loop):
    """The plant's discrete PI on an ideal sampled sensor, and the same PI written here by hand acting
    through the step API at the same instants, give the same run (within the solver's tolerance), on
    either solver loop (the Python-driven one restarts the engine's solver at every instant)."""
    h, gain, ti, tt, offset, setpoint = MINUTE, 25.0, 0.005, 0.002, 120.0, 2.0
    loop = control.ControlLoop(5, "S_O", control.PIController(setpoint, gain, ti, tt, offset=offset, interval=h),
                               control.Actuator("kla5", 0.0, 360.0), control.Sensor(interval=h), name="oxygen")
    looped = Plant(PlantConfig(loops=(loop,)))
    days = 60 * h
    with _solve.loop(solver_loop):
        run = looped.simulate(days, start=open_start, samples=61)
        sim = Plant(PlantConfig()).start(open_start, samples_per_day=1440)
        integral = 0.0
        for _ in range(60):
            e = setpoint - sim.observe("reactor5.S_O")[0]
            v = offset + gain * e + integral
            u = min(max(v, 0.0), 360.0)
            integral += h * (gain * e / ti + (u - v) / tt)
            sim.set("kla5", u)
            sim.advance(h)
        stepped = sim.result()
    assert np.allclose(stepped.time, run.time, rtol=0, atol=1e-12)
    units = slice(0, Plant(PlantConfig()).size)
    o2 = units.start + 4 * 21 + INDEX["S_O"]
    np.testing.assert_allclose(stepped.states[:, o2], run.states[:, o2], rtol=1e-4, atol=1e-4)
    np.testing.assert_allclose(stepped.nodes.kla[-1, 4], run.nodes.kla[-1, 4], rtol=1e-4)
    # The loop held what it sampled: its held measurement is reactor 5's oxygen at the last instant.
    held = looped.state_names.index("oxygen.held")
    assert run.states[-1, held] == run.states[-1, o2]


def test_a_noisy_sampled_run_is_reproducible_and_its_noise_draws_are_the_samples(open_start):
    config = PlantConfig(oxygen_control="pi", oxygen_sampling=MINUTE, oxygen_noise=0.1)
    plant = Plant(config)
    a = plant.simulate(0.05, influent.dry(), start=open_start)
    b = plant.simulate(0.05, influent.dry(), start=open_start)
    np.testing.assert_array_equal(bits(a.states), bits(b.states))
    # The held measurement at the end is the sensor's lag at the last instant plus that sample's draw.
    loop = plant.loops[0]
    k = round(0.05 / MINUTE)
    sensor = plant.state_names.index("oxygen.sensor1")
    assert a.states[-1, loop.held] == pytest.approx(a.states[-1, sensor] + loop.noise.draw(k), abs=1e-12)
    # The solver restarts at every instant: its steps are at least the instants.
    assert a.statistics["steps"] >= k


@pytest.mark.parametrize("at, values, words", [
    ([0], [1.0], "does not integrate"),                 # reactor 1's S_I evolves
    ([-1], [1.0], "does not integrate"),
    ([0, 1], [1.0], "must hold 2 values"),
])
def test_the_engine_holds_only_states_it_does_not_integrate(mixed, at, values, words):
    y = mixed.sample(0.0, mixed.initial_state())
    engine = _native.engine(mixed, influent.constant(), y, mixed.evolving())
    with pytest.raises(ValueError, match=words):
        engine.hold(np.array(at, dtype=np.int64), np.array(values))
