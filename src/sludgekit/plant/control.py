"""Control loops: sensors, PI controllers with anti-windup, and actuators.

A loop measures one component of one reactor or of one stream, compares
it with a set point and moves one actuator: a reactor's oxygen transfer
coefficient ``KLa``, a splitter outlet's flow (the internal recycle), a
settler's return or waste sludge flow or a dose flow.

By default sensor and controller are continuous: their states are states
of the plant's ODE, integrated by the same solver as the biology::

    measured --[sensor: dead time, first-order response, noise]--> m
    e = setpoint - m
    v = offset + gain * e + I              (the unlimited output)
    u = min(max(v, lower), upper)          (the actuator's limits)
    dI/dt = gain * e / integral_time + (u - v) / tracking_time

The last term is back-calculation anti-windup: while the actuator is held
at a limit the integral is pulled back so that ``v`` stays within about
``gain * e * tracking_time / integral_time`` of the limit, and the output
leaves the limit as soon as the error changes sign.

Sampled loops, as real instruments and controllers work. A sensor with an
``interval`` h > 0 samples its continuous part (its dead time and response
lags, or the measured value itself) at t_k = k h, adds noise drawn once per
sample (``noise * z_k``, z_k the k-th standard normal draw of its seed) and
holds the value until the next sample. A controller with an ``interval``
h > 0 runs at t_k = k h on the measurement m_k it sees then (the held one of
a sampling sensor, which samples first at a common instant)::

    e_k = setpoint - m_k
    v_k = offset + gain * e_k + I_k
    u_k = min(max(v_k, lower), upper)      (held until t_k+1: zero-order hold)
    I_k+1 = I_k + h * (gain * e_k / integral_time + (u_k - v_k) / tracking_time)

the continuous law with its integral stepped by forward Euler. While the
output is held at a limit the integral's distance from its resting value
is multiplied by (1 - h / tracking_time) at every step, so the anti-windup
converges only for h < 2 tracking_time; a longer interval is refused. The
held measurement, held output and the discrete integral are states of the
plant that do not evolve between samples (their derivatives are 0); the
plant updates them at the sampling instants (:meth:`Plant.sample
<sludgekit.plant.Plant.sample>`). A continuous controller behind a
sampling sensor keeps its integral as an ODE state, driven by the held
measurement.

The two standard loops of the reference plant (switched on in
:class:`~sludgekit.plant.PlantConfig`, with optional sampling):
:func:`oxygen_loop` and :func:`nitrate_loop`.
"""
from __future__ import annotations

import math
from dataclasses import dataclass, field

import numpy as np

from .streams import COMPONENTS

__all__ = ["Sensor", "PIController", "Actuator", "ControlLoop", "oxygen_loop", "nitrate_loop", "ACTUATORS"]

#: What a loop can move besides a reactor's KLa (``"kla1"``, ``"kla2"``, ...).
ACTUATORS = ("q_internal", "q_return", "dose_flow")
#: Units of the actuated quantities.
ACTUATOR_UNITS = {"kla": "1/d", "q_internal": "m3/d", "q_return": "m3/d", "dose_flow": "m3/d"}


@dataclass(frozen=True)
class Sensor:
    """A measuring instrument.

    ``response_time`` (d): time constant of its first-order response (0:
    immediate). ``dead_time`` (d): a transport delay, approximated by
    ``stages`` first-order lags in series of ``dead_time / stages`` each (a
    continuous approximation, so the delay is a state of the ODE). ``noise``:
    standard deviation of additive measurement noise in the measured unit,
    drawn from a generator seeded with ``seed`` on a grid of
    ``noise_interval`` days and interpolated linearly between grid points,
    so a run is reproducible bit for bit. The noise has the standard
    deviation ``noise`` at the grid points only: between them it is a
    linear blend of two independent draws (see :class:`NoiseSignal`), whose
    spread is smaller, ``noise``/sqrt(2) at the midpoint.

    ``interval`` (d): 0 for a continuous sensor; above 0 the sensor samples
    its lags' output (or the measured value, without lags) every
    ``interval`` days from t = 0, adds the noise drawn for that sample (the
    k-th draw of ``seed``, exactly ``noise`` in standard deviation; the
    ``noise_interval`` is then unused) and holds the sum until the next.
    """

    response_time: float = 0.0
    dead_time: float = 0.0
    stages: int = 4
    noise: float = 0.0
    seed: int = 0
    noise_interval: float = 1.0 / 1440.0
    interval: float = 0.0

    def __post_init__(self) -> None:
        for name in ("response_time", "dead_time", "noise", "interval"):
            value = getattr(self, name)
            if not (math.isfinite(value) and value >= 0.0):
                raise ValueError(f"sensor {name} must be a finite number of at least 0, not {value!r}")
        if not (isinstance(self.stages, int) and self.stages >= 1):
            raise ValueError(f"sensor stages must be a whole number of at least 1, not {self.stages!r}")
        if not (math.isfinite(self.noise_interval) and self.noise_interval > 0.0):
            raise ValueError(f"sensor noise_interval must be positive, not {self.noise_interval!r}")

    @property
    def time_constants(self) -> tuple[float, ...]:
        """The time constants of the sensor's states, first to last (none for an ideal sensor)."""
        lags = (self.dead_time / self.stages,) * self.stages if self.dead_time > 0.0 else ()
        return lags + ((self.response_time,) if self.response_time > 0.0 else ())


class NoiseSignal:
    """Seeded noise, ``sigma`` times standard normal draws on a grid ``interval`` apart, linear between them.

    Grid values come in blocks of 4096 from ``numpy.random.default_rng((seed, block))``,
    so the value at a time does not depend on the times asked before it.

    The standard deviation is ``sigma`` at the grid points only. A fraction
    s of the way from one grid point to the next the value is
    sigma ((1 - s) a + s b), a and b independent standard normal draws, so
    its standard deviation is sqrt((1 - s)^2 + s^2) sigma: sigma/sqrt(2)
    (0.71 sigma) at the midpoint, and sqrt(2/3) sigma (0.82 sigma) on
    average over time (the root mean square over an interval).
    """

    BLOCK = 4096

    def __init__(self, sigma: float, seed: int, interval: float) -> None:
        self.sigma, self.seed, self.interval = sigma, seed, interval
        self._blocks: dict[int, np.ndarray] = {}

    def _grid(self, k: int) -> float:
        block, offset = divmod(k, self.BLOCK)
        values = self._blocks.get(block)
        if values is None:
            values = np.random.default_rng((self.seed, block)).standard_normal(self.BLOCK)
            self._blocks[block] = values
        return float(values[offset])

    def draw(self, k: int) -> float:
        """``sigma`` times the k-th standard normal draw: the noise of a sampling sensor's k-th sample."""
        if self.sigma == 0.0:
            return 0.0
        return self.sigma * self._grid(k)

    def __call__(self, t: float) -> float:
        if self.sigma == 0.0:
            return 0.0
        position = max(t, 0.0) / self.interval
        k = int(position)
        w = position - k
        return self.sigma * ((1.0 - w) * self._grid(k) + w * self._grid(k + 1))


@dataclass(frozen=True)
class PIController:
    """A PI controller with back-calculation anti-windup.

    ``gain`` in actuator units per measured unit, ``integral_time`` and
    ``tracking_time`` in days, ``offset`` the output at zero error and zero
    integral. A negative gain acts in reverse (the output falls as the
    measurement falls below the set point).

    ``interval`` (d): 0 for a continuous controller; above 0 it runs every
    ``interval`` days from t = 0 and holds its output in between (see
    :meth:`step`). It must be below ``2 * tracking_time``, where the
    discrete anti-windup stops converging.
    """

    setpoint: float
    gain: float
    integral_time: float
    tracking_time: float
    offset: float = 0.0
    interval: float = 0.0

    def __post_init__(self) -> None:
        for name in ("setpoint", "gain", "offset"):
            if not math.isfinite(getattr(self, name)):
                raise ValueError(f"controller {name} must be a finite number, not {getattr(self, name)!r}")
        for name in ("integral_time", "tracking_time"):
            value = getattr(self, name)
            if not (math.isfinite(value) and value > 0.0):
                raise ValueError(f"controller {name} must be a positive number of days, not {value!r}")
        if self.gain == 0.0:
            raise ValueError("controller gain must not be 0: a controller of gain 0 never moves its output")
        if not (math.isfinite(self.interval) and self.interval >= 0.0):
            raise ValueError(f"controller interval must be a finite number of days of at least 0 (0: continuous), "
                             f"not {self.interval!r}")
        if not self.interval < 2.0 * self.tracking_time:
            raise ValueError(f"controller interval ({self.interval:g} d) must be below twice its tracking_time "
                             f"({2.0 * self.tracking_time:g} d): at a limit each step multiplies the integral's "
                             f"windup by 1 - interval/tracking_time = {1.0 - self.interval / self.tracking_time:g}, "
                             "which must lie within (-1, 1) for the anti-windup to settle")

    def output(self, measured: float, integral: float, lower: float, upper: float) -> tuple[float, float]:
        """The unlimited output v and the applied output u."""
        v = self.offset + self.gain * (self.setpoint - measured) + integral
        return v, min(max(v, lower), upper)

    def integral_rate(self, measured: float, v: float, u: float) -> float:
        """dI/dt: the integral action plus the anti-windup pull towards the applied output."""
        return self.gain * (self.setpoint - measured) / self.integral_time + (u - v) / self.tracking_time

    def step(self, measured: float, integral: float, lower: float, upper: float) -> tuple[float, float]:
        """One step of the sampled controller: the output u_k it holds and the next integral I_k+1."""
        v, u = self.output(measured, integral, lower, upper)
        return u, integral + self.interval * self.integral_rate(measured, v, u)


def _unit_setting(target) -> bool:
    """Whether ``target`` names a setting of a flowsheet's unit: ``unit.setting``."""
    unit, dot, setting = target.partition(".") if isinstance(target, str) else ("", "", "")
    return bool(unit and dot and setting)


@dataclass(frozen=True)
class Actuator:
    """What a loop moves, within its limits: ``"klaK"`` (reactor K's KLa, 1/d at 15 degC),
    ``"q_internal"``, ``"q_return"`` or ``"dose_flow"`` (m3/d); in a plant with a flowsheet also a
    unit's setting by name, ``"unit.setting"`` (``reactor.kla``, ``dose.flow``, ``settler.q_return``,
    ``settler.q_waste``, ``splitter.outlet``)."""

    target: str
    lower: float
    upper: float

    def __post_init__(self) -> None:
        if not (self.target in ACTUATORS or self.reactor is not None or _unit_setting(self.target)):
            raise ValueError(f"actuator target must be klaK (K a reactor number), one of {', '.join(ACTUATORS)} "
                             f"or a flowsheet unit's setting as unit.setting, not {self.target!r}")
        if not (math.isfinite(self.lower) and math.isfinite(self.upper) and 0.0 <= self.lower <= self.upper):
            raise ValueError(f"actuator limits must satisfy 0 <= lower <= upper, not {self.lower!r}, {self.upper!r}")
        if self.lower == self.upper:
            raise ValueError(f"actuator limits are both {self.lower!r}: an actuator held at one value cannot act; "
                             "give a lower limit below the upper")

    @property
    def reactor(self) -> int | None:
        """The reactor (1 = first) whose KLa this actuator sets as ``klaK``, else None."""
        t = self.target
        return int(t[3:]) if isinstance(t, str) and t.startswith("kla") and t[3:].isdigit() and int(t[3:]) >= 1 \
            else None


@dataclass(frozen=True)
class ControlLoop:
    """Component ``component`` of reactor ``reactor`` (1 = first), measured by ``sensor``,
    held at the controller's set point by ``actuator``. In a plant with a flowsheet ``reactor``
    may also name a reactor or a stream."""

    reactor: int | str
    component: str
    controller: PIController
    actuator: Actuator
    sensor: Sensor = field(default_factory=Sensor)
    name: str = ""

    def __post_init__(self) -> None:
        if self.component not in COMPONENTS[:13]:
            raise ValueError(f"a loop measures one of {', '.join(COMPONENTS[:13])}, not {self.component!r}")
        named = isinstance(self.reactor, str) and self.reactor.strip() == self.reactor != ""
        if not named and (isinstance(self.reactor, bool) or not (isinstance(self.reactor, int) and self.reactor >= 1)):
            raise ValueError(f"loop reactor must be a reactor number from 1, or the name of a flowsheet's reactor "
                             f"or stream, not {self.reactor!r}")
        if not self.controller.setpoint >= 0.0:
            raise ValueError(f"{self.label}: the set point of a concentration must be at least 0, "
                             f"not {self.controller.setpoint!r}")

    @property
    def label(self) -> str:
        where = self.reactor if isinstance(self.reactor, str) else f"reactor {self.reactor}"
        return self.name or f"{self.component} in {where} by {self.actuator.target}"

    def to_dict(self) -> dict:
        from dataclasses import asdict

        return asdict(self)

    @classmethod
    def from_dict(cls, values: dict) -> "ControlLoop":
        values = dict(values)
        try:
            controller = PIController(**values.pop("controller"))
            actuator = Actuator(**values.pop("actuator"))
            sensor = Sensor(**values.pop("sensor", {}))
            return cls(controller=controller, actuator=actuator, sensor=sensor, **values)
        except KeyError as e:
            raise ValueError(f"a control loop needs a {e.args[0]} table") from None
        except TypeError as e:
            raise ValueError(f"control loop: {e}") from None


# Standard tuning. The oxygen loop: the last reactor's S_O responds to its
# KLa with a gain of about (S_O,sat - S_O) / (KLa + Q/V), some 0.04 g/m3 per
# 1/d, and a time constant 1 / (KLa + Q/V) of about 9 minutes; a PI
# controller tuned for a closed-loop time constant of about 5 minutes with a
# one-minute sensor keeps it stable from KLa 0 to 360. The nitrate loop: the
# second reactor's S_NO follows the internal recycle with a gain of some
# 6e-5 g/m3 per m3/d and the anoxic zone's residence time of half an hour,
# behind a ten-minute sensor; a closed-loop time constant of about an hour.
OXYGEN_TUNING = dict(gain=25.0, integral_time=0.005, tracking_time=0.002)
OXYGEN_SENSOR = dict(response_time=1.0 / 1440.0)
NITRATE_TUNING = dict(gain=10000.0, integral_time=0.03, tracking_time=0.015)
NITRATE_SENSOR = dict(response_time=10.0 / 1440.0)


def _sampled(sensor: dict, seed: int, sampling: float, noise: float) -> tuple[dict, dict]:
    """A standard sensor's settings and the controller's with a sampling interval and noise added."""
    return dict(sensor, interval=sampling, noise=noise, seed=seed), {"interval": sampling}


def oxygen_loop(reactor: int, setpoint: float = 2.0, offset: float = 120.0, sampling: float = 0.0,
                noise: float = 0.0) -> ControlLoop:
    """Dissolved oxygen in ``reactor`` held at ``setpoint`` (g O2/m3) by its KLa, 0 to 360 1/d.

    ``sampling`` (d): 0 for the continuous loop; above 0 the sensor samples and the controller
    runs every ``sampling`` days. ``noise``: the sensor's noise (g O2/m3, standard deviation).
    """
    sensor, sampled = _sampled(OXYGEN_SENSOR, 0, sampling, noise)
    return ControlLoop(reactor, "S_O", PIController(setpoint, offset=offset, **OXYGEN_TUNING, **sampled),
                       Actuator(f"kla{reactor}", 0.0, 360.0), Sensor(**sensor), name="oxygen")


def nitrate_loop(setpoint: float = 1.0, average_flow: float = 18446.0, offset: float = 55338.0,
                 reactor: int = 2, sampling: float = 0.0, noise: float = 0.0) -> ControlLoop:
    """Nitrate in ``reactor`` held at ``setpoint`` (g N/m3) by the internal recycle,
    0 to 5 times the average influent flow; ``sampling`` and ``noise`` as for :func:`oxygen_loop`."""
    sensor, sampled = _sampled(NITRATE_SENSOR, 1, sampling, noise)
    return ControlLoop(reactor, "S_NO", PIController(setpoint, offset=offset, **NITRATE_TUNING, **sampled),
                       Actuator("q_internal", 0.0, 5.0 * average_flow), Sensor(**sensor), name="nitrate")
