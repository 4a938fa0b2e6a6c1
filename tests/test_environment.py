"""The Gymnasium environment: its spaces, what its actions do to the plant, its reward, seeding and errors."""

import math

import gymnasium
import numpy as np
import pytest
from gymnasium.utils.env_checker import check_env

from sludgekit.plant import IntegrationError, PlantConfig
from sludgekit.plant.environment import ENV_ID, PlantEnv
from sludgekit.plant.evaluation import PUMPING, Evaluation
from sludgekit.plant.streams import INDEX

STEP = 15 / 1440
CONTROLLED = PlantConfig(oxygen_control="pi", nitrate_control=True)


def short(**kw) -> PlantEnv:
    """An environment whose episodes last three steps."""
    kw.setdefault("episode_days", 3 * STEP)
    return PlantEnv(**kw)


def aeration(config: PlantConfig, kla: list[float]) -> float:
    """AE (kWh/d) of constant KLa values: S_O,sat / 1800 * sum V_i KLa_i."""
    return config.oxygen_saturation / 1800.0 * sum(v * k for v, k in zip(config.reactor_volumes, kla))


@pytest.mark.parametrize("normalize", [False, True])
def test_passes_the_gymnasium_checker(normalize):
    env = short(normalize=normalize)
    check_env(env, skip_render_check=True)
    obs, _ = env.reset(seed=0)
    assert env.observation_space.contains(obs)
    if normalize:
        assert np.array_equal(env.action_space.low, -np.ones(2)) and np.array_equal(env.action_space.high, np.ones(2))
    else:
        assert env.action_space.high.tolist() == [360.0, pytest.approx(5 * env.plant.influent_average_flow())]


def test_runs_in_two_worker_processes_and_resets_itself():
    # The plant with both loops: its configuration goes to the workers with the environments' maker.
    # Spawned workers: forking a process that runs threads (the test session's) may deadlock the child.
    envs = gymnasium.vector.AsyncVectorEnv([lambda: PlantEnv(CONTROLLED, actions=("oxygen.setpoint",),
                                                             episode_days=2 * STEP)] * 2, context="spawn")
    try:
        obs, info = envs.reset(seed=[1, 2])
        info_seeds = set(info["weather_seed"])
        assert obs.shape == (2, 4) and len(info_seeds) == 2
        ends = []
        for _ in range(2):
            obs, reward, terminated, truncated, info = envs.step(envs.action_space.sample())
            assert np.isfinite(obs).all() and (reward < 0.0).all() and not terminated.any()
            ends.append(truncated.tolist())
        assert ends == [[False, False], [True, True]]          # the second step ends both episodes
        # The next step is the autoreset: no reward, a fresh start with new weather.
        obs, reward, _, _, again = envs.step(envs.action_space.sample())
        assert (reward == 0.0).all() and (again["time"] == 0.0).all()
        assert set(again["weather_seed"]).isdisjoint(info_seeds)
    finally:
        envs.close()


def test_made_by_its_registered_id():
    env = gymnasium.make(ENV_ID, episode_days=STEP, actions=("kla3",))
    obs, _ = env.reset(seed=0)
    _, _, _, truncated, info = env.step(np.array([10.0], dtype=np.float32))
    assert truncated and info["action"] == {"kla3": 10.0}
    env.close()


@pytest.mark.parametrize("kla5, q_internal, applied", [
    (0.0, 0.0, (0.0, 0.0)),
    (150.0, 30000.0, (150.0, 30000.0)),
    (500.0, -10.0, (360.0, 0.0)),          # clipped to the action space
])
def test_actions_reach_the_plant(kla5, q_internal, applied):
    env = short()
    env.reset(seed=0)
    _, _, _, _, info = env.step(np.array([kla5, q_internal]))
    config = env.config
    kla = [*config.kla[:4], applied[0]]
    assert info["action"] == {"kla5": applied[0], "q_internal": applied[1]}
    assert info["AE"] == pytest.approx(aeration(config, kla), rel=1e-12)
    pumped = PUMPING["q_internal"] * applied[1] + PUMPING["q_return"] * config.q_return \
        + PUMPING["q_waste"] * config.q_waste
    assert info["PE"] == pytest.approx(pumped, rel=1e-12)
    assert np.allclose(env.last_nodes.kla[:, 4], applied[0])
    # Mixing energy: reactors below KLa 20 1/d are stirred (the first two always).
    mixed = sum(v for v, k in zip(config.reactor_volumes, kla) if k < 20.0)
    assert info["ME"] == pytest.approx(24 * 0.005 * mixed, rel=1e-12)


def test_normalized_actions_span_the_ranges():
    env = short(normalize=True)
    env.reset(seed=0)
    high = env.plant.influent_average_flow() * 5
    for action, expected in (([-1.0, -1.0], [0.0, 0.0]), ([1.0, 0.0], [360.0, high / 2]), ([3.0, 1.0], [360.0, high])):
        *_, info = env.step(np.array(action))
        assert list(info["action"].values()) == pytest.approx(expected, rel=1e-12)
        env.reset(seed=0)


def test_reward_is_the_weighted_cost_of_the_interval():
    weights = {"AE": 0.5, "PE": 2.0, "EQI": 1.5, "SP": 3.0}
    env = short(weights=weights, episode_days=1.0)
    env.reset(seed=0)
    rewards = []
    for k in range(8):
        _, reward, _, _, info = env.step(np.array([60.0 + 30.0 * k, 20000.0 + 5000.0 * k]))
        nodes = env.last_nodes
        figures = Evaluation.from_nodes(nodes, env.config, nodes.start, nodes.end)
        cost = sum(w * getattr(figures, key) for key, w in weights.items()) * (nodes.end - nodes.start)
        assert reward == pytest.approx(-cost, rel=1e-12)
        assert reward == pytest.approx(-STEP * sum(w * info[key] for key, w in weights.items()), rel=1e-12)
        rewards.append(reward)
    # The figures are time integrals, so the intervals' costs add up to that of the two hours (SP apart,
    # whose held solids are interpolated at the window's ends: within a few parts in a million there).
    whole = env.evaluation()
    assert whole.days == pytest.approx(8 * STEP, rel=1e-12)
    total = whole.days * sum(w * getattr(whole, key) for key, w in weights.items())
    assert sum(rewards) == pytest.approx(-total, rel=1e-6)


def test_a_reward_function_replaces_the_cost():
    env = short(reward=lambda evaluation: -evaluation.S_NH)
    env.reset(seed=0)
    _, reward, _, _, info = env.step(env.action_space.sample())
    assert reward == -info["S_NH"]


def test_seeding_reproduces_the_episode():
    def run(seed):
        env = short(scenario="rain")
        obs, info = env.reset(seed=seed)
        observed, rewards = [obs], []
        for a in (50.0, 200.0, 120.0):
            obs, reward, *_ = env.step(np.array([a, 40000.0]))
            observed.append(obs)
            rewards.append(reward)
        return info["weather_seed"], np.array(observed), rewards

    seed, observed, rewards = run(7)
    again, repeated, rewarded = run(7)
    other, different, _ = run(8)
    assert seed == again and np.array_equal(observed, repeated) and rewards == rewarded
    assert other != seed and not np.allclose(observed[:, 3], different[:, 3])     # the influent flow differs


def test_reset_options_fix_the_weather_and_the_start():
    env = short(observations=("influent.Q", "reactor3.S_NH"))
    obs_a, info_a = env.reset(seed=1, options={"weather_seed": 5})
    obs_b, info_b = env.reset(seed=2, options={"weather_seed": 5})
    assert info_a["weather_seed"] == info_b["weather_seed"] == 5 and np.array_equal(obs_a, obs_b)
    start = env.steady_state()
    start[env.plant.state_slices["reactor3"].start + INDEX["S_NH"]] = 25.0
    obs, _ = env.reset(seed=1, options={"start": start})
    assert obs[1] == pytest.approx(25.0)


def test_set_point_actions_drive_the_loops():
    def run(setpoints):
        env = PlantEnv(CONTROLLED, actions=("oxygen.setpoint", "nitrate.setpoint"), episode_days=0.5,
                       observations=("reactor5.S_O", "oxygen.measured", "kla5", "reactor2.S_NO", "q_internal"))
        first, _ = env.reset(seed=0)
        assert first[0] == pytest.approx(2.0, abs=0.05) and first[3] == pytest.approx(1.0, abs=0.05)
        truncated = False
        while not truncated:
            obs, _, _, truncated, _ = env.step(np.array(setpoints))
        return obs

    # Half a day on, at noon's high load, both loops lag their set points by a little, alike in the two runs.
    held, moved = run([2.0, 1.0]), run([1.0, 2.0])
    assert held[0] == pytest.approx(2.0, abs=0.2) and moved[0] == pytest.approx(1.0, abs=0.2)
    assert held[0] - moved[0] == pytest.approx(1.0, abs=0.1)
    assert moved[1] == pytest.approx(moved[0], abs=0.02)       # the one-minute sensor reads the reactor
    assert moved[2] < held[2] - 10.0                            # less oxygen takes less air
    assert moved[3] - held[3] == pytest.approx(1.0, abs=0.2)
    assert moved[4] > held[4] + 1000.0           # more nitrate in the anoxic zone: more of it recycled


def test_a_failed_step_ends_the_episode_with_the_penalty(monkeypatch):
    env = short(failure_penalty=5e5)
    first, _ = env.reset(seed=0)

    def fail(days, time_limit=None):
        raise IntegrationError("the solver's step size fell below its minimum")

    monkeypatch.setattr(env.simulation, "advance", fail)
    obs, reward, terminated, truncated, info = env.step(env.action_space.sample())
    assert (reward, terminated, truncated) == (-5e5, True, False)
    assert np.array_equal(obs, first) and "step size" in info["failure"]
    with pytest.raises(RuntimeError, match="reset"):
        env.step(env.action_space.sample())


def test_a_configuration_by_file_or_built_in_name(tmp_path):
    path = tmp_path / "controlled.toml"
    CONTROLLED.to_toml(path)
    env = PlantEnv(str(path), actions=("oxygen.setpoint",), episode_days=STEP)
    assert env.config == CONTROLLED and env.action_space.high.tolist() == [4.0]
    # The plant with its sludge line: a flowsheet's own setting names, one with a range given.
    wide = PlantEnv("plant-wide", actions={"kla5": None, "storm_split.bypass": (0.0, 5000.0)}, episode_days=STEP)
    wide.reset(seed=0)
    _, reward, _, truncated, info = wide.step(np.array([100.0, 2000.0]))
    assert truncated and info["action"] == {"kla5": 100.0, "storm_split.bypass": 2000.0}
    assert reward == pytest.approx(-STEP * (info["AE"] + info["PE"] + info["EQI"]), rel=1e-12)


@pytest.mark.parametrize("kw, error, match", [
    (dict(actions=("kla9",)), ValueError, "no setting of this plant"),
    (dict(actions=("kla5",), config=CONTROLLED), ValueError, "moved by the control loop 'oxygen'"),
    (dict(actions=("settler.q_return", "dose_flow", "nitrate.setpoint")), ValueError, "'nitrate.setpoint' is no"),
    (dict(config="plant-wide", actions=("storm_split.bypass",)), ValueError, "no default range"),
    (dict(config="plant-wide", actions={"reject_tank.q_out": (0.0, 100.0)}), ValueError, "gives what its unit takes"),
    (dict(actions={"reactor1.kla": (5.0, 1.0)}), ValueError, "low < high"),
    (dict(actions={"reactor1.kla": (-5.0, 1.0)}), ValueError, "below 0"),
    (dict(actions=()), ValueError, "at least one"),
    (dict(actions=("kla5", "kla5")), ValueError, "named twice"),
    (dict(observations=("reactor5.S_XX",)), ValueError, "neither a stream's component"),
    (dict(observations=("reactor5.X_BH",), normalize=True), ValueError, "'reactor5.X_BH' has no default one"),
    (dict(scenario="hail"), ValueError, "scenario must be one of"),
    (dict(interval=0.0), ValueError, "interval must be a positive"),
    (dict(weights={"energy": 1.0}), ValueError, "no figure 'energy'"),
    (dict(config="no-such-plant.toml"), ValueError, "no such file"),
])
def test_bad_settings_are_refused_with_the_reason(kw, error, match):
    with pytest.raises(error, match=match):
        PlantEnv(**kw)


def test_bad_calls_are_refused():
    env = short()
    with pytest.raises(RuntimeError, match="reset"):
        env.step(np.zeros(2))
    env.reset(seed=0)
    with pytest.raises(ValueError, match="holds 2 values"):
        env.step(np.zeros(3))
    with pytest.raises(ValueError, match="finite"):
        env.step(np.array([math.nan, 0.0]))
    with pytest.raises(ValueError, match="unknown option 'begin'"):
        env.reset(options={"begin": None})


def test_importing_the_plant_does_not_need_gymnasium():
    import subprocess
    import sys

    code = ("import sys; sys.modules['gymnasium'] = None; import sludgekit.plant; "
            "assert 'sludgekit.plant.environment' not in sys.modules")
    subprocess.run([sys.executable, "-c", code], check=True)
