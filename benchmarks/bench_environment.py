"""The Gymnasium environment's speed: steps per second on one core and on two vectorised workers.

    bash benchmarks/run environment [--steps N] [--repeat R]
    python benchmarks/bench_environment.py [--steps N] [--repeat R]

The reference plant under the dry scenario, 15-minute steps, the last
reactor's KLa and the internal recycle as actions (uniform random, drawn
beforehand from a fixed seed), the default observations, from the cached
steady state. ``--steps`` (default 960, ten simulated days) steps per
environment, measured three ways:

  advance    the step API alone: ``sim.set`` of the two actuators and
             ``sim.advance(15 min)``, no environment around it;
  PlantEnv   ``env.step`` of one environment in this process (the same
             plus the observations, the interval's evaluation and reward);
  2 workers  ``gymnasium.vector.AsyncVectorEnv`` of two environments in two
             worker processes, each stepping ``--steps`` times;
  held       the step API and PlantEnv again, with the first random action
             held for every step: nothing moves after the first step, so the
             solver goes on with its memory, where each random action starts
             it afresh on the transient that the jump sets off.

Columns: steps/s (environment steps per second of wall time; for the
vectorised row both workers' steps), ms/step, simulated days per second of
wall time, speed-up against one PlantEnv. Each figure is the best of
``--repeat`` (default 3) rounds: on a machine shared with others the fastest
round is the steadier figure. The first reset (the steady state, computed
once per process and cached) is shown apart. Worker 0 of the vectorised row runs the
same seed and actions as the single environment: their rewards are checked
to be the same to the last bit. BLAS and OpenMP are held to one thread, so
one environment runs on one core.
"""

from __future__ import annotations

import os

for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import argparse  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

INTERVAL = 15 / 1440


def make_env(steps: int):
    from sludgekit.plant.environment import PlantEnv

    # Long enough that no episode ends within the benchmark (no autoreset in the vectorised row).
    return PlantEnv(scenario="dry", interval=INTERVAL, episode_days=(steps + 1) * INTERVAL)


def draw_actions(env, steps: int, seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    low, high = env.action_space.low, env.action_space.high
    return (low + rng.random((steps, len(low))) * (high - low)).astype(np.float32)


def bare(env, actions: np.ndarray) -> float:
    """Seconds for the step API alone over the actions."""
    env.reset(seed=0)
    sim = env.simulation
    began = time.perf_counter()
    for a in actions:
        for name, value in zip(env.action_names, a):
            sim.set(name, float(value))
        sim.advance(INTERVAL)
    return time.perf_counter() - began


def single(env, actions: np.ndarray) -> tuple[float, np.ndarray]:
    """Seconds for env.step over the actions, and the rewards."""
    env.reset(seed=0)
    rewards = np.empty(len(actions))
    began = time.perf_counter()
    for k, a in enumerate(actions):
        _, rewards[k], terminated, truncated, _ = env.step(a)
        assert not (terminated or truncated)
    return time.perf_counter() - began, rewards


def vectorised(envs, actions: np.ndarray, other: np.ndarray) -> tuple[float, np.ndarray]:
    """Seconds for the two workers to step over their actions (worker 0: ``actions``), and worker 0's rewards."""
    envs.reset(seed=[0, 1])
    rewards = np.empty(len(actions))
    began = time.perf_counter()
    for k in range(len(actions)):
        _, reward, terminated, truncated, _ = envs.step(np.stack([actions[k], other[k]]))
        assert not (terminated.any() or truncated.any())
        rewards[k] = reward[0]
    return time.perf_counter() - began, rewards


def main(argv=None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=960, help="steps per environment (default: 960, ten days)")
    parser.add_argument("--repeat", type=int, default=3, help="rounds; the fastest is shown (default: 3)")
    args = parser.parse_args(argv)

    import gymnasium
    from threadpoolctl import threadpool_limits

    steps = args.steps
    print(f"the reference plant, dry weather, 15-minute steps, {steps} steps per environment; "
          f"{os.cpu_count()} cores, Python {sys.version.split()[0]}, Gymnasium {gymnasium.__version__}", flush=True)
    with threadpool_limits(1):
        env = make_env(steps)
        began = time.perf_counter()
        env.reset(seed=0)
        first = time.perf_counter() - began
        actions, other = draw_actions(env, steps, 1), draw_actions(env, steps, 2)
        held = np.repeat(actions[:1], steps, axis=0)
        best_bare = min(bare(env, actions) for _ in range(args.repeat))
        best_bare_held = min(bare(env, held) for _ in range(args.repeat))
        best_single_held = min(single(env, held)[0] for _ in range(args.repeat))
        timings = [single(env, actions) for _ in range(args.repeat)]
        best_single = min(t for t, _ in timings)
        reference = timings[0][1]
        for _, rewards in timings[1:]:
            np.testing.assert_array_equal(rewards, reference)

    envs = gymnasium.vector.AsyncVectorEnv([lambda: make_env(steps)] * 2)
    try:
        best_vector = float("inf")
        for _ in range(args.repeat):
            elapsed, rewards = vectorised(envs, actions, other)
            np.testing.assert_array_equal(rewards, reference)
            best_vector = min(best_vector, elapsed)
    finally:
        envs.close()

    print()
    print(f"{'':<16}{'steps/s':>10}{'ms/step':>10}{'days/s':>9}{'speed-up':>10}")
    for label, seconds, count in (("advance", best_bare, steps), ("PlantEnv", best_single, steps),
                                  ("2 workers", best_vector, 2 * steps), ("advance, held", best_bare_held, steps),
                                  ("PlantEnv, held", best_single_held, steps)):
        rate = count / seconds
        speed = best_single / seconds * count / steps
        print(f"{label:<16}{rate:>10.0f}{1e3 / rate:>10.2f}{rate * INTERVAL:>9.2f}{speed:>9.2f}x")
    print(f"\nfirst reset (the steady state, once per process): {first:.2f} s. Worker 0's rewards equal the single "
          "environment's to the last bit.")


if __name__ == "__main__":
    main()
