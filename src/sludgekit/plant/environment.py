"""A Gymnasium environment of the plant: an agent sets actuators every interval and is paid the negative cost.

    >>> from sludgekit.plant.environment import PlantEnv
    >>> env = PlantEnv(scenario="dry", actions=("kla5", "q_internal"))
    >>> obs, info = env.reset(seed=0)
    >>> env.observation_names
    ('reactor5.S_O', 'reactor2.S_NO', 'effluent.S_NH', 'influent.Q')
    >>> obs, reward, terminated, truncated, info = env.step(env.action_space.sample())
    >>> obs.shape, terminated, truncated
    ((4,), False, False)
    >>> bool(info["EQI"] > 0 and info["AE"] >= 0 and reward < 0)
    True

Needs the ``rl`` extra (``pip install "sludgekit[rl]"``, Gymnasium). The plant
runs through a :class:`~sludgekit.plant.stepping.Simulation`: each step sets
the actions' settings and integrates on by ``interval`` days; the plant's own
control loops (``oxygen_control``, ``nitrate_control``, ``loops``) keep
running between and within the steps.

Units. Actions and observations are in physical units by default (KLa in
1/d, flows in m3/d, concentrations in g/m3, set points in their measured
component's unit). With ``normalize=True`` both are mapped linearly onto
[-1, 1] by their ranges: an action a in [-1, 1] sets low + (a + 1)/2 (high -
low); an observation x reads 2 (x - low)/(high - low) - 1, clipped to
[-1, 1] (a value beyond its range saturates). Out-of-range actions are
clipped to the action space before they reach the plant.

Action ranges (``actions`` as names takes these; ``actions={"name": (low,
high)}`` gives one's own, and is needed for a setting not listed):

- a reactor's KLa (``kla5``, ``reactor5.kla``): 0 to 360 1/d;
- the internal recycle (``q_internal``, or the flowsheet's setting it
  names): 0 to 5 times the influent's average flow;
- the return sludge (``q_return``, ``<settler>.q_return``): 0 to 2 times the
  average flow; the waste sludge (``q_waste``, ``<settler>.q_waste``): 0 to
  0.05 times the average flow; a carbon dose (``dose_flow``,
  ``<dose>.flow``): 0 to 5 m3/d;
- a loop's set point (``oxygen.setpoint``): S_O 0 to 4 g O2/m3 (half the
  reference saturation), S_NO 0 to 5 g N/m3, S_NH 0 to 10 g N/m3.

A setting that a loop of the configuration moves cannot be an action (the
loop would overwrite it): that is refused with the loop's name; its set point
can be.

Observations (default ``reactor5.S_O``, ``reactor2.S_NO``, ``effluent.S_NH``,
``influent.Q``): a stream's or reactor's component ``<stream>.<component>``
(``sludgekit.plant.COMPONENTS``; the streams of ``Plant.stream_names()``), a
loop's measurement as its controller sees it ``<loop>.measured``, or an
actuator's value now (``kla5``, ``q_internal``, ``oxygen.setpoint``: for a
looped setting, what its loop applies). The space is [0, inf) for each, a
loop's measurement (-inf, inf) (a noisy sensor may read below 0);
concentrations that the solver's round-off leaves a hair below 0 are read as
0. The ranges used by ``normalize=True``: S_O 0 to the oxygen saturation,
S_NO 0 to 25, S_NH 0 to 50, S_ND 0 to 20, S_S 0 to 200 g/m3, S_ALK 0 to 15
mol/m3, TEMP 0 to 40 degC, Q 0 to 5 times the average flow, an actuator its
action range; anything else needs one: ``observations={"name": (low,
high)}``.

Reward (``reward=None``): minus the weighted cost of the interval,
``-interval * sum(weights[k] * figure_k)``, the figures those of
:meth:`Evaluation.from_nodes <sludgekit.plant.Evaluation.from_nodes>` over
the interval (rates per day, so the product is the interval's own kWh and
kg PU). Default weights ``{"AE": 1, "PE": 1, "EQI": 1}``: aeration and
pumping energy at their weight in the operational cost index OCI (1 per
kWh), effluent quality at 1 per kg of pollution units; any figure of the
evaluation (``ME``, ``SP``, ``EC``, ``OCI``, ...) may be weighted. The
reference plant under dry weather costs some 100 per 15-minute step, 1.3e5
over two weeks: scale it (``gymnasium.wrappers.TransformReward``) for a
learner that wants rewards near 1. ``reward`` may instead be a callable
``reward(evaluation) -> float`` of the interval's :class:`Evaluation`
(picklable, for vectorised environments: a module-level function).

Failure. When the solver cannot go on (an :class:`IntegrationError`, or a
:class:`TimeLimitError` past ``step_time_limit``) or the state becomes
non-finite, the step ends the episode: ``terminated`` True, reward
``-failure_penalty`` (default 1e6, several times the whole cost of a
two-week episode of the reference plant, so that failing does not pay), the last good
observation and ``info["failure"]`` the reason. Otherwise ``terminated`` is
False, and ``truncated`` turns True at the step that reaches
``episode_days``.
"""

from __future__ import annotations

import math
import os
from typing import Any, Callable

import gymnasium
import numpy as np
from gymnasium import spaces

from ._solve import IntegrationError
from .config import BUILTIN, PlantConfig
from .evaluation import Evaluation
from .model import Plant
from .streams import COMPONENTS

__all__ = ["PlantEnv", "DEFAULT_OBSERVATIONS", "DEFAULT_WEIGHTS", "SCENARIOS", "ENV_ID"]

#: The environment's id in Gymnasium's registry (``gymnasium.make(ENV_ID)``).
ENV_ID = "sludgekit/Plant-v0"
#: The observations of a default environment.
DEFAULT_OBSERVATIONS = ("reactor5.S_O", "reactor2.S_NO", "effluent.S_NH", "influent.Q")
#: The weights of the default reward (per kWh, per kg PU).
DEFAULT_WEIGHTS = {"AE": 1.0, "PE": 1.0, "EQI": 1.0}
#: The influent scenarios; those of weather draw their seed from the environment at each reset.
SCENARIOS = ("constant", "diurnal", "dry", "rain", "storm", "seasonal")
SEEDED = ("dry", "rain", "storm", "seasonal")
#: The weather seed of the scenario whose average the cached steady state is computed under: the
#: scenarios' own default. Other seeds' dry-weather averages differ from it by a fraction of a percent.
STEADY_SEED = 1
#: The reward of a step whose solver failed or whose state became non-finite.
FAILURE_PENALTY = 1e6
#: The figures info reports for each step, besides the window.
INFO_FIGURES = ("EQI", "AE", "PE", "ME", "SP", "EC", "OCI", "COD", "BOD5", "TKN", "Ntot", "S_NH", "S_NO", "TSS")

KLA_RANGE = (0.0, 360.0)
# Flow ranges as multiples of the influent's average flow.
FLOW_RANGES = {"q_internal": 5.0, "q_return": 2.0, "q_waste": 0.05}
DOSE_RANGE = (0.0, 5.0)
SETPOINT_RANGES = {"S_O": (0.0, 4.0), "S_NO": (0.0, 5.0), "S_NH": (0.0, 10.0)}
# Normalisation ranges of observed components (the flow's and oxygen's depend on the plant).
OBSERVATION_RANGES = {"S_NO": (0.0, 25.0), "S_NH": (0.0, 50.0), "S_ND": (0.0, 20.0), "S_S": (0.0, 200.0),
                      "S_ALK": (0.0, 15.0), "TEMP": (0.0, 40.0)}

# Steady states by (configuration, scenario): one per process, shared by its environments.
_STEADY: dict[tuple[str, str], np.ndarray] = {}


def _config(config) -> PlantConfig:
    """A PlantConfig from itself, None (the reference plant), a built-in name or a TOML path."""
    if config is None:
        return PlantConfig()
    if isinstance(config, PlantConfig):
        return config
    if isinstance(config, (str, os.PathLike)):
        path = os.fspath(config)
        if path in BUILTIN and not os.path.isfile(path):
            return PlantConfig.builtin(path)
        if not os.path.isfile(path):
            raise ValueError(f"config {path!r}: no such file (the built-in configurations: {', '.join(BUILTIN)})")
        return PlantConfig.from_toml(path)
    raise TypeError(f"config must be a PlantConfig, a built-in name or a TOML path, not {type(config).__name__}")


def _named(spec, what: str, defaults: tuple[str, ...]) -> dict[str, tuple[float, float] | None]:
    """Names and their ranges (None: the default range) from a sequence of names or a dict name -> (low, high)."""
    if spec is None:
        spec = defaults
    if isinstance(spec, str):
        spec = (spec,)
    if isinstance(spec, dict):
        items = list(spec.items())
    else:
        try:
            items = [(name, None) for name in spec]
        except TypeError:
            raise TypeError(f"{what} must be names or a dict of names and (low, high), not {spec!r}") from None
    out = {}
    for name, bounds in items:
        if not isinstance(name, str) or not name:
            raise ValueError(f"{what}: a name must be a non-empty string, not {name!r}")
        if name in out:
            raise ValueError(f"{what}: {name!r} is named twice")
        if bounds is not None:
            try:
                low, high = (float(b) for b in bounds)
            except (TypeError, ValueError):
                raise ValueError(f"{what}: the range of {name!r} must be (low, high), not {bounds!r}") from None
            if not (math.isfinite(low) and math.isfinite(high) and low < high):
                raise ValueError(f"{what}: the range of {name!r} must be finite with low < high, not {bounds!r}")
            bounds = (low, high)
        out[name] = bounds
    if not out:
        raise ValueError(f"{what}: name at least one")
    return out


class PlantEnv(gymnasium.Env):
    """The plant as a Gymnasium environment (see the module's description for units, ranges, reward and failure).

    - ``config``: a :class:`PlantConfig`, a built-in configuration's name
      (``"plant-wide"``) or a TOML path; default the reference plant. Its
      control loops run as configured.
    - ``scenario``: the influent, one of ``SCENARIOS``; the weather
      scenarios (dry, rain, storm, seasonal) draw a new weather seed from
      the environment's ``np_random`` at each reset (``options={"weather_seed":
      n}`` fixes it).
    - ``interval``: days per step (default 15 minutes).
    - ``actions``: the settings the agent moves, names or ``{name: (low, high)}``.
    - ``observations``: what it sees, names or ``{name: (low, high)}``.
    - ``reward``: None (the weighted cost) or ``reward(evaluation) -> float``.
    - ``episode_days``: the episode's length (truncation).
    - ``weights``: the default reward's weights by figure.
    - ``start``: the state each episode starts from (a state vector or a
      :class:`Result`); default the plant's steady state under the
      scenario's average influent (seed 1), computed once and cached.
    - ``normalize``: actions and observations on [-1, 1] instead of physical units.
    - ``failure_penalty``: the reward of a failed step (see above).
    - ``step_time_limit``: wall-clock seconds one step may take (None: no
      limit); a step stopped at it fails (see above).
    """

    metadata = {"render_modes": []}

    def __init__(self, config: PlantConfig | str | None = None, scenario: str = "dry", interval: float = 15 / 1440,
                 actions=("kla5", "q_internal"), observations=DEFAULT_OBSERVATIONS,
                 reward: Callable[[Evaluation], float] | None = None, episode_days: float = 14.0,
                 weights: dict[str, float] | None = None, start=None, *, normalize: bool = False,
                 failure_penalty: float = FAILURE_PENALTY, step_time_limit: float | None = None) -> None:
        super().__init__()
        self.config = _config(config)
        if scenario not in SCENARIOS:
            raise ValueError(f"scenario must be one of {', '.join(SCENARIOS)}, not {scenario!r}")
        self.scenario = scenario
        for name, value in (("interval", interval), ("episode_days", episode_days)):
            if isinstance(value, bool) or not isinstance(value, (int, float)) or not (0.0 < value < math.inf):
                raise ValueError(f"{name} must be a positive number of days, not {value!r}")
        if interval > episode_days:
            raise ValueError(f"interval ({interval:g} d) must not be longer than episode_days ({episode_days:g} d)")
        self.interval, self.episode_days = float(interval), float(episode_days)
        #: Steps per episode: the last may end past episode_days when the interval does not divide it.
        self.episode_steps = max(1, math.ceil(self.episode_days / self.interval - 1e-9))
        if reward is not None and not callable(reward):
            raise TypeError(f"reward must be None or a callable of an Evaluation, not {reward!r}")
        self.reward_function = reward
        self.weights = dict(DEFAULT_WEIGHTS if weights is None else weights)
        known = {key for key, *_ in _figure_keys()}
        for key, value in self.weights.items():
            if key not in known:
                raise ValueError(f"weights: no figure {key!r}; the figures are: {', '.join(sorted(known))}")
            if not math.isfinite(float(value)):
                raise ValueError(f"weights: {key} must be a finite number, not {value!r}")
        if not (math.isfinite(failure_penalty) and failure_penalty >= 0.0):
            raise ValueError(f"failure_penalty must be a finite number of at least 0, not {failure_penalty!r}")
        self.failure_penalty = float(failure_penalty)
        if step_time_limit is not None and not (isinstance(step_time_limit, (int, float)) and step_time_limit > 0.0):
            raise ValueError(f"step_time_limit must be None or a positive number of seconds, not {step_time_limit!r}")
        self.step_time_limit = step_time_limit
        self.normalize = bool(normalize)

        #: The plant, with the scenario's influent of seed 1 (its average sets the flow ranges).
        self.plant = Plant(self.config, self._influent(STEADY_SEED))
        self._flow = self.plant.influent_average_flow()
        self._loops = {loop.name: loop for loop in self.plant.loops}
        self._start = None if start is None else self.plant._start(start)

        self.action_names = _named(actions, "actions", ())
        self._action_ranges = np.array([self._action_range(name, bounds)
                                        for name, bounds in self.action_names.items()], dtype=float).reshape(-1, 2)
        self.action_names = tuple(self.action_names)
        chosen = _named(observations, "observations", DEFAULT_OBSERVATIONS)
        self._observers = [self._observer(name) for name in chosen]
        self.observation_names = tuple(chosen)
        ranges = [self._observation_range(name, kind, bounds) for (name, bounds), (kind, _) in
                  zip(chosen.items(), self._observers)]
        self._observation_ranges = np.array([r if r is not None else (0.0, math.inf) for r in ranges], dtype=float)
        self._observation_lower = np.array([-math.inf if kind == "measured" else 0.0 for kind, _ in self._observers])

        if self.normalize:
            missing = [name for name, r in zip(self.observation_names, ranges) if r is None]
            if missing:
                raise ValueError(f"observations: normalize=True maps each onto [-1, 1] by its range, but "
                                 f"{', '.join(map(repr, missing))} has no default one; give it as "
                                 f"observations={{{missing[0]!r}: (low, high), ...}}")
            n, m = len(self.action_names), len(self.observation_names)
            self.action_space = spaces.Box(-1.0, 1.0, (n,), dtype=np.float32)
            self.observation_space = spaces.Box(-1.0, 1.0, (m,), dtype=np.float32)
        else:
            self.action_space = spaces.Box(self._action_ranges[:, 0].astype(np.float32),
                                           self._action_ranges[:, 1].astype(np.float32), dtype=np.float32)
            self.observation_space = spaces.Box(self._observation_lower.astype(np.float32),
                                                np.full(len(self._observers), np.inf, dtype=np.float32),
                                                dtype=np.float32)
        self.simulation = None
        self.last_nodes = None
        self._steps = 0
        self._done = True
        self._observation = None

    # -- names ---------------------------------------------------------------------

    def _influent(self, seed: int):
        from .model import _named_influent

        return _named_influent(self.scenario, self.config, seed if self.scenario in SEEDED else None)

    def _setting(self, name: str) -> int | None:
        """The flowsheet setting an actuator name stands for (its index), or None for a loop's set point."""
        loop, _, rest = name.rpartition(".")
        if rest == "setpoint" and loop in self._loops:
            return None
        try:
            return self.plant.wiring.actuator(name, f"the action {name!r}")
        except ValueError:
            settable = [*self.plant.wiring.setting_names, *(f"{n}.setpoint" for n in self._loops)]
            raise ValueError(f"actions: {name!r} is no setting of this plant; what an action can set: "
                             f"{', '.join(settable)} (or klaK, q_internal, q_return, q_waste, dose_flow)") from None

    def _default_action_range(self, name: str) -> tuple[float, float] | None:
        """The documented range of an actuator, or None where there is none."""
        w = self.plant.wiring
        index = self._setting(name)
        if index is None:
            component = self._loops[name.rpartition(".")[0]].loop.component
            return SETPOINT_RANGES.get(component)
        setting = w.setting_names[index]
        if setting.endswith(".kla"):
            return KLA_RANGE
        for reference, factor in FLOW_RANGES.items():
            try:
                matches = w.actuator(reference, "") == index
            except ValueError:
                matches = False
            if matches or (reference != "q_internal" and setting.endswith("." + reference)):
                return 0.0, factor * self._flow
        if index in w.dose_setting:
            return DOSE_RANGE
        return None

    def _action_range(self, name: str, bounds) -> tuple[float, float]:
        index = self._setting(name)
        for loop in self.plant.loops:
            if index is not None and loop.actuator == index:
                raise ValueError(f"actions: {name!r} is moved by the control loop {loop.name!r} "
                                 f"({loop.loop.label}); an action may set its set point, '{loop.name}.setpoint', "
                                 "or the loop may be left out of the configuration")
        if index is not None and self.plant.wiring.settings[index] < 0.0:
            raise ValueError(f"actions: {name!r} gives what its unit takes (no set value); it cannot be an action")
        if bounds is None:
            bounds = self._default_action_range(name)
            if bounds is None:
                raise ValueError(f"actions: {name!r} has no default range; give one as "
                                 f"actions={{{name!r}: (low, high), ...}}")
        if bounds[0] < 0.0:
            raise ValueError(f"actions: the range of {name!r} must not go below 0, not {bounds!r}")
        return bounds

    def _observer(self, name: str) -> tuple[str, Any]:
        """How an observation is read: ("observe", name), ("measured", loop) or ("actuator", name)."""
        where, _, what = name.rpartition(".")
        if what in COMPONENTS and where in self.plant.stream_names():
            return "observe", name
        if what == "measured" and where in self._loops:
            return "measured", where
        try:
            self._setting(name)
        except ValueError:
            raise ValueError(f"observations: {name!r} is neither a stream's component (<stream>.<component>, "
                             f"the streams: {', '.join(self.plant.stream_names())}), a loop's measurement "
                             f"(<loop>.measured, the loops: {', '.join(self._loops) or 'none'}) nor an "
                             "actuator's value") from None
        return "actuator", name

    def _observation_range(self, name: str, kind: str, bounds) -> tuple[float, float] | None:
        if bounds is not None:
            return bounds
        if kind == "actuator":
            return self._default_action_range(name)
        component = (self._loops[name.rpartition(".")[0]].loop.component if kind == "measured"
                     else name.rpartition(".")[2])
        if component == "Q":
            return 0.0, 5.0 * self._flow
        if component == "S_O":
            return 0.0, self.config.oxygen_saturation
        return OBSERVATION_RANGES.get(component)

    # -- the episode ---------------------------------------------------------------

    def steady_state(self) -> np.ndarray:
        """The default start: the plant's steady state under the scenario's average influent (seed 1), cached."""
        key = (self.config.to_toml(), self.scenario)
        if key not in _STEADY:
            _STEADY[key] = self.plant.steady_state(progress=False).states[-1].copy()
        return _STEADY[key].copy()

    def reset(self, *, seed: int | None = None, options: dict | None = None):
        """A new episode: a new weather seed (drawn from ``np_random``) and the start.

        ``options``: ``start`` (a state or :class:`Result` for this episode),
        ``weather_seed`` (the scenario's seed instead of a drawn one).
        """
        super().reset(seed=seed)
        options = dict(options or {})
        unknown = sorted(set(options) - {"start", "weather_seed"})
        if unknown:
            raise ValueError(f"reset: unknown option {unknown[0]!r}; the options are: start, weather_seed")
        drawn = int(self.np_random.integers(0, 2**31 - 1))
        weather = options.get("weather_seed", drawn)
        if "start" in options:
            start = self.plant._start(options["start"])
        elif self._start is not None:
            start = self._start
        else:
            start = self.steady_state()
        self.weather_seed = int(weather) if self.scenario in SEEDED else None
        influent = self._influent(self.weather_seed) if self.scenario in SEEDED else self.plant.influent
        self.simulation = self.plant.start(start, influent)
        self.last_nodes = None
        self._steps = 0
        self._done = False
        self._observation = self._observe()
        info = {"time": self.simulation.time, "weather_seed": self.weather_seed,
                "action": {name: self.simulation.get(name) for name in self.action_names}}
        return self._observation.copy(), info

    def step(self, action):
        if self._done:
            raise RuntimeError("the episode has ended (or never began): call reset() first")
        sim = self.simulation
        applied = self._physical(action)
        for name, value in zip(self.action_names, applied):
            sim.set(name, float(value))
        info: dict[str, Any] = {"action": dict(zip(self.action_names, applied.tolist()))}
        try:
            nodes = sim.advance(self.interval, time_limit=self.step_time_limit)
            state = sim.state
            failure = None if np.isfinite(state).all() else "the plant's state is not finite"
        except IntegrationError as e:
            failure = f"{type(e).__name__}: {e}"
        self._steps += 1
        info["time"] = sim.time
        if failure is None:
            observation = self._observe()
            if not np.isfinite(observation).all():
                failure = "an observation is not finite"
        if failure is not None:
            self._done = True
            info["failure"] = failure
            return self._observation.copy(), -self.failure_penalty, True, False, info
        self.last_nodes = nodes
        evaluation = Evaluation.from_nodes(nodes, self.config, nodes.start, nodes.end)
        info.update({key: float(getattr(evaluation, key)) for key in INFO_FIGURES})
        reward = float(self.reward_function(evaluation) if self.reward_function is not None
                       else self.cost_reward(evaluation))
        truncated = self._steps >= self.episode_steps
        self._done = truncated
        self._observation = observation
        return observation.copy(), reward, False, truncated, info

    def cost_reward(self, evaluation: Evaluation) -> float:
        """The default reward of an interval's evaluation: ``-days * sum(weights[k] * figure_k)``."""
        figures = evaluation.to_dict()
        return -evaluation.days * math.fsum(w * figures[key] for key, w in self.weights.items())

    def evaluation(self, start: float | None = None, end: float | None = None) -> Evaluation:
        """The evaluation of the episode so far, over ``start`` to ``end`` (days; default the whole episode)."""
        if self.simulation is None or self._steps == 0:
            raise RuntimeError("no step of an episode to evaluate yet")
        nodes = self.simulation.result().nodes
        return Evaluation.from_nodes(nodes, self.config, nodes.start if start is None else start,
                                     nodes.end if end is None else end)

    # -- conversions ---------------------------------------------------------------

    def _physical(self, action) -> np.ndarray:
        """The action in physical units, clipped to the ranges."""
        a = np.asarray(action, dtype=float).reshape(-1)
        if a.shape != (len(self.action_names),):
            raise ValueError(f"an action holds {len(self.action_names)} values ({', '.join(self.action_names)}), "
                             f"not {np.asarray(action).size}")
        if not np.isfinite(a).all():
            raise ValueError(f"an action must be finite, not {a.tolist()}")
        low, high = self._action_ranges[:, 0], self._action_ranges[:, 1]
        if self.normalize:
            a = low + (np.clip(a, -1.0, 1.0) + 1.0) * 0.5 * (high - low)
        return np.clip(a, low, high)

    def _observe(self) -> np.ndarray:
        sim = self.simulation
        names = [arg for kind, arg in self._observers if kind == "observe"]
        observed = iter(np.asarray(sim.observe(names), dtype=float).reshape(-1)) if names else iter(())
        measured = sim.measure() if any(kind == "measured" for kind, _ in self._observers) else {}
        values = np.array([next(observed) if kind == "observe" else measured[arg] if kind == "measured"
                           else sim.get(arg) for kind, arg in self._observers], dtype=float)
        values = np.maximum(values, self._observation_lower)
        if self.normalize:
            low, high = self._observation_ranges[:, 0], self._observation_ranges[:, 1]
            values = np.clip(2.0 * (values - low) / (high - low) - 1.0, -1.0, 1.0)
        return values.astype(np.float32)


def _figure_keys():
    from .evaluation import _INDICES, _MEANS

    return [*_INDICES, *_MEANS]


gymnasium.register(ENV_ID, entry_point="sludgekit.plant.environment:PlantEnv")
