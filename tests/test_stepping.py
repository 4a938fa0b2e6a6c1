"""The step API: a plant integrated stretch by stretch, its actuators moved in between."""

import numpy as np
import pytest

from sludgekit.plant import Plant, PlantConfig, TimeLimitError, influent
from sludgekit.plant import _solve
from sludgekit.plant.evaluation import Evaluation, evaluate
from sludgekit.plant.streams import INDEX

LOOPS = ["native", "python"] if _solve.NATIVE_LOOP else ["python"]
QUARTER_HOUR = 15.0 / 1440.0


@pytest.fixture(scope="module")
def closed():
    """The reference plant with both loops, near its steady state under the dry weather's average."""
    plant = Plant(PlantConfig(oxygen_control="pi", nitrate_control=True))
    return plant, plant.steady_state(days=20, polish=False).states[-1]


@pytest.fixture(scope="module")
def open_loop():
    plant = Plant(PlantConfig())
    return plant, plant.steady_state(days=20, polish=False).states[-1]


def relative(a, b):
    return float(np.max(np.abs(a - b) / np.maximum(np.abs(b), 1.0)))


@pytest.mark.parametrize("loop", LOOPS)
def test_stepping_with_nothing_moved_follows_one_run(closed, loop):
    plant, start = closed
    dry = influent.dry()
    with _solve.loop(loop):
        whole = plant.simulate(0.5, dry, start=start)
        sim = plant.start(start, dry)
        for _ in range(48):
            nodes = sim.advance(QUARTER_HOUR)
            assert nodes.t[0] == pytest.approx(sim.time - QUARTER_HOUR) and nodes.t[-1] == sim.time
        stepped = sim.result()
    assert sim.time == pytest.approx(0.5)
    np.testing.assert_allclose(stepped.time, whole.time, rtol=0, atol=1e-12)
    # The native loop takes the very same steps; the Python-driven one restarts at every stretch.
    assert relative(stepped.states, whole.states) < (1e-12 if loop == "native" else 1e-4)
    if loop == "native":
        assert stepped.statistics["steps"] == whole.statistics["steps"]
    a, b = evaluate(whole, 0.0, 0.5), evaluate(stepped, 0.0, 0.5)
    for name in ("EQI", "AE", "PE"):
        assert b.indices[name] == pytest.approx(a.indices[name], rel=1e-9 if loop == "native" else 1e-4)


@pytest.mark.parametrize("loop", LOOPS)
def test_a_moved_setting_runs_as_a_plant_configured_so(open_loop, loop):
    """Moving reactor 5's KLa and the waste flow mid-run equals a run of a plant configured with them,
    from the state where they moved."""
    plant, start = open_loop
    with _solve.loop(loop):
        sim = plant.start(start)
        sim.advance(0.25)
        middle = sim.state
        sim.set("kla5", 50.0)
        sim.set("settler.q_waste", 300.0)
        nodes = sim.advance(0.25)
        moved = Plant(PlantConfig(kla=(*plant.config.kla[:4], 50.0), q_waste=300.0))
        reference = moved.simulate(0.25, start=middle)
    assert relative(sim.state, reference.states[-1]) < 1e-5
    assert np.all(nodes.kla[:, 4] == 50.0) and sim.get("reactor5.kla") == 50.0
    assert sim.get("q_waste") == 300.0 and sim.actuators["settler.q_waste"] == 300.0
    # The nodes before the move carry the KLa of then; the plant the simulation came from keeps its settings.
    assert np.all(sim.result().nodes.kla[:10, 4] == plant.config.kla[4])
    assert plant.simulate(0.01, start=start).nodes.kla[-1, 4] == plant.config.kla[4]


def test_a_moved_set_point_is_followed_and_measured(closed):
    plant, start = closed
    sim = plant.start(start)
    assert sim.measure()["oxygen"] == pytest.approx(2.0, abs=0.05)
    sim.set("oxygen.setpoint", 1.0)
    sim.advance(0.3)
    assert sim.get("oxygen.setpoint") == 1.0
    assert sim.measure()["oxygen"] == pytest.approx(1.0, abs=0.05)
    assert sim.observe("reactor5.S_O")[0] == pytest.approx(1.0, abs=0.1)
    # A looped setting reads as the loop's applied output.
    kla = sim.get("kla5")
    assert 0.0 < kla < 360.0 and sim.actuators["reactor5.kla"] == kla


def test_observations_are_the_plants_own_values(closed):
    plant, start = closed
    sim = plant.start(start)
    sim.advance(0.1)
    streams = plant.streams(sim.time, sim.state)
    names = ["reactor5.S_O", "reactor2.S_NO", "effluent.S_NH", "influent.Q"]
    expected = [sim.state[plant.state_names.index("reactor5.S_O")], sim.state[plant.state_names.index("reactor2.S_NO")],
                streams["effluent"][INDEX["S_NH"]], streams["influent"][INDEX["Q"]]]
    np.testing.assert_array_equal(sim.observe(names), expected)


@pytest.mark.parametrize("call, error, words", [
    (lambda sim: sim.set("reactor9.kla", 1.0), ValueError, "not an actuator"),
    (lambda sim: sim.set("kla5", 1.0), ValueError, "moved by the loop 'oxygen'"),
    (lambda sim: sim.set("kla1", -1.0), ValueError, "at least 0"),
    (lambda sim: sim.set("kla1", float("nan")), ValueError, "at least 0"),
    (lambda sim: sim.set("aeration.setpoint", 1.0), ValueError, "no loop 'aeration'"),
    (lambda sim: sim.advance(0.0), ValueError, "positive number of days"),
    (lambda sim: sim.advance("a day"), ValueError, "must be a number"),
    (lambda sim: sim.observe(["reactor5.S_X"]), ValueError, "neither a state"),
    (lambda sim: sim.observe(["outflow.S_NH"]), ValueError, "no stream 'outflow'"),
    (lambda sim: sim.result(), ValueError, "has not advanced"),
])
def test_bad_calls_are_refused_with_what_is_possible(closed, call, error, words):
    plant, start = closed
    sim = plant.start(start)
    with pytest.raises(error, match=words):
        call(sim)


@pytest.mark.skipif(not _solve.NATIVE_LOOP, reason="the native loop stops inside its steps")
def test_a_stretch_stopped_at_its_time_limit_leaves_the_simulation_where_it_was(closed):
    plant, start = closed
    sim = plant.start(start, influent.dry())
    sim.advance(0.05)
    before = sim.state
    with pytest.raises(TimeLimitError):
        sim.advance(5.0, time_limit=1e-6)
    assert sim.time == 0.05 and np.array_equal(sim.state, before)
    sim.advance(0.05)
    assert sim.time == pytest.approx(0.1) and len(sim.result().time) == 4


def test_the_example_controller_in_python_reproduces_the_plants_sampled_loop():
    import os
    import subprocess
    import sys

    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    done = subprocess.run([sys.executable, os.path.join(root, "examples", "step_pi_controller.py")],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    worst = float(done.stdout.strip().splitlines()[-1].rpartition(": ")[2])
    assert worst < 1e-6


def test_a_stepped_results_streams_are_those_of_the_settings_of_their_time(open_loop):
    plant, start = open_loop
    sim = plant.start(start, samples_per_day=24)
    sim.advance(0.125)
    sim.set("settler.q_waste", 300.0)
    sim.advance(0.125)
    waste = sim.result().stream("waste")["Q"].to_numpy()
    # Three hours at the configured waste flow (the state at the move is the one before it), then the new one.
    np.testing.assert_array_equal(waste[:4], plant.config.q_waste)
    np.testing.assert_array_equal(waste[4:], 300.0)
