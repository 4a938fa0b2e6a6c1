"""A random policy against the built-in PI loops, both run through the Gymnasium environment.

    python examples/rl_random_policy.py [DAYS]

Two agents act every 15 minutes on the same dry weather (seed 1) from their
plant's steady state, for DAYS days (default 7):

- random: the reference plant, the last reactor's KLa (0 to 360 1/d) and
  the internal recycle (0 to 5 times the average flow) drawn uniformly at
  every step;
- PI loops: the plant with its oxygen and nitrate loops on; the agent only
  holds their set points (2 g O2/m3, 1 g N/m3) and the loops do the rest.

Prints each episode's return and the two evaluations side by side (needs
the rl extra: pip install "sludgekit[rl]").
"""

import sys

import numpy as np

from sludgekit.plant import Evaluation, PlantConfig
from sludgekit.plant.environment import PlantEnv


def episode(env: PlantEnv, policy) -> tuple[float, Evaluation]:
    """One episode on the dry weather of seed 1: its return and its evaluation over the whole episode."""
    obs, _ = env.reset(seed=0, options={"weather_seed": 1})
    total, done = 0.0, False
    while not done:
        obs, reward, terminated, truncated, info = env.step(policy(obs))
        total += reward
        done = terminated or truncated
    if terminated:
        raise RuntimeError(f"the episode failed: {info['failure']}")
    return total, env.evaluation()


days = float(sys.argv[1]) if len(sys.argv) > 1 else 7.0
random_env = PlantEnv(scenario="dry", actions=("kla5", "q_internal"), episode_days=days)
random_env.action_space.seed(0)
loops_env = PlantEnv(PlantConfig(oxygen_control="pi", nitrate_control=True), scenario="dry",
                     actions=("oxygen.setpoint", "nitrate.setpoint"), episode_days=days)
setpoints = np.array([2.0, 1.0], dtype=np.float32)

returns, evaluations = {}, {}
for name, env, policy in (("random", random_env, lambda obs: random_env.action_space.sample()),
                          ("PI loops", loops_env, lambda obs: setpoints)):
    returns[name], evaluations[name] = episode(env, policy)
    print(f"{name}: return {returns[name]:.1f} over {days:g} days ({env.episode_steps} steps)")
print()
print(Evaluation.compare(evaluations["random"], evaluations["PI loops"], ("random", "PI loops")))
