"""Evaluation of a plant run over a window: effluent quality, operating cost, limit violations.

The time integrals come from the signals the solver recorded at quadrature
nodes along the run (:class:`Nodes`, ``Result.nodes``: Simpson's rule on
every solver step), not from the stored samples, so the figures do not
depend on how many samples a run keeps::

    >>> from sludgekit.plant import Plant, PlantConfig, influent
    >>> plant = Plant(PlantConfig())
    >>> result = plant.simulate(1, influent=influent.diurnal(), start=plant.steady_state())
    >>> ev = evaluate(result)              # the last 7 days of a dynamic run (or the influent's own days)
    >>> print(round(ev.EQI), round(ev.OCI), round(100 * ev.share["S_NH"]))
    5506 16017 33
    >>> print(ev)                          # a table with units
    Evaluation, days 0 to 1 (1 d)
    <BLANKLINE>
    Effluent, flow-weighted means    unit              value
      COD                            g COD/m3          47.44
    ...
      OCI, operational cost index    -              16016.82
    ...
    >>> dosed = Plant(PlantConfig(dose_flow=2.0))
    >>> ev_b = evaluate(dosed.simulate(1, influent=influent.diurnal(), start=dosed.steady_state()))
    >>> print(Evaluation.compare(ev, ev_b, names=("open loop", "dosed")))
    Evaluation...open loop...dosed...
      EC, external carbon...0.00...800.00...

With ``T`` the window's length (d), ``e`` the effluent, ``w`` the waste
sludge and ``V`` the reactor volumes:

- effluent composites (g/m3): COD = S_S + S_I + X_S + X_I + X_BH + X_BA + X_P;
  BOD5 = 0.25 (S_S + X_S + (1 - f_P)(X_BH + X_BA));
  TKN = S_NH + S_ND + X_ND + i_XB (X_BH + X_BA) + i_XP (X_P + X_I);
  Ntot = TKN + S_NO; their flow-weighted means over the window;
- EQI (kg/d) = 1/(1000 T) int (2 TSS + COD + 30 TKN + 10 S_NO + 2 BOD5) Q_e dt;
- AE (kWh/d) = S_O,sat / (1.8 * 1000 T) int sum_i V_i KLa_i dt, over every
  reactor of the plant's flowsheet, with
  S_O,sat the configuration's ``oxygen_saturation`` (its 15 degC value) and
  KLa_i the coefficient applied in reactor i (for ideal oxygen control,
  the one the oxygen balance needs) as a 15 degC value, as the
  configuration and the controllers set it. The reactors transfer oxygen
  at KLa_i 1.024^(T - 15) (S_O,sat(T) - S_O), with the saturation of their
  own temperature T (8.91 g/m3 at 10 degC, 7.26 at 20 degC); AE leaves
  both corrections out and stays the same at any temperature for the
  same KLa settings;
- PE (kWh/d) = 1/T int sum_s p_s Q_s dt over the flowsheet's streams s
  that declare a pumping energy p_s (kWh/m3); in the reference plant
  0.004 Q_a + 0.008 Q_r + 0.05 Q_w, the internal recycle, return sludge and
  waste sludge (``PUMPING``);
- ME (kWh/d) = 24/T int sum_i 0.005 V_i [KLa_i < 20 1/d] dt;
- SP (kg SS/d) = (M(end) - M(start) + int TSS_w Q_w dt) / (1000 T), M the
  solids held in the reactors and the settler, w the waste sludge of every
  waste outlet combined;
- EC (kg COD/d) = 1/(1000 T) sum_d C_d int Q_d dt over the dose units d,
  C_d the concentration of their carbon source;
- OCI = AE + PE + 5 SP + 3 EC + ME;
- with a digester in the flowsheet, plant-wide: MP (kg CH4/d), the
  methane leaving the digesters' head spaces, 1/T int q_gas S_gas,ch4 / 4 dt;
  HE (kWh/d), the heat that warms their feed, 1/T int rho c_p Q_in
  (T_digester - T_in) / 3600 dt (rho 1000 kg/m3, c_p 4.186 kJ/(kg K));
  HE_net = max(0, HE - 7 MP), the heat bought beyond what the methane
  gives; ME also counts 24 * 0.005 V_liq for each digester (always mixed);
  SP counts the solids held in the primary clarifiers, storage tanks and
  digesters too (a digester's contents as activated-sludge solids); and
  OCI = AE + PE + 3 SP + 3 EC + ME - 6 MP + HE_net;
- for Ntot, COD, S_NH, TSS and BOD5 against their limits (18, 100, 4, 30,
  10 g/m3): the share of the window's time above the limit and the number
  of separate violations; the time-weighted 95th percentiles of S_NH, Ntot
  and TSS. These take each node's value as holding over its cell (for the
  nodes of a run, a sixth or two thirds of a solver step), so a crossing of
  a limit is placed to within a cell, and a stretch above it shorter than
  a cell can go unseen.

Beside these, over the same window (``W`` the total TSS flux leaving,
``TSS_w Q_w`` of the settlers' waste underflows plus ``TSS_e Q_e`` of the
effluent; ``M_as`` the solids in the reactors, sum_i V_i TSS_i, and the
settlers; ``Q_in`` the influents' flow):

- effluent loads (kg/d) of COD, BOD5, TKN, Ntot, S_NH, S_NO and TSS:
  1/(1000 T) int c Q_e dt, the flow-weighted mean times the mean flow;
- SRT (d), the sludge retention time = int M_as dt / int W dt, the mean
  solids inventory over the mean flux of solids leaving (at a steady state
  the inventory over the flux); SRT_aerobic (d) the same with the solids
  of the aerated reactors only (KLa_i of at least 20 1/d at the time, as
  for ME), settlers left out;
- HRT (h) = 24 sum_i V_i / mean Q_in, the reactors' volume over the mean
  influent flow; HRT_total (h) with the settlers' volume added;
- MLSS (g SS/m3): each reactor's time-mean TSS, and their volume-weighted
  mean (sum_i V_i TSS_i / sum_i V_i, time-averaged);
- for each control loop, by name, with the error e = set point - the
  measured component as it is in the plant (not as the sensor, with its
  lags and noise, reports it) and u the applied actuator output: IAE =
  ``int |e| dt``, ISE = ``int e^2 dt`` (over the window, not per day), the largest
  ``|e|`` at a node, and the time-weighted variances of e and of u
  (1/T int (x - mean x)^2 dt).

A steady state (``result.max_derivative`` set) is evaluated at its last
sample: rates per day, shares and counts 0 or 1, percentiles the values,
IAE and ISE those of a day at that state, variances 0.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field

import numpy as np

from .streams import INDEX, Q, UNITS, composites

__all__ = ["evaluate", "Evaluation", "Nodes", "LIMITS", "WINDOW_DAYS", "LOADS"]

#: The default window: the last days of a dynamic run.
WINDOW_DAYS = 7.0
#: Effluent limits (g/m3).
LIMITS = {"Ntot": 18.0, "COD": 100.0, "S_NH": 4.0, "TSS": 30.0, "BOD5": 10.0}
#: Quantities whose time-weighted 95th percentile is reported.
PERCENTILES = ("S_NH", "Ntot", "TSS")
#: Below this KLa (1/d) a reactor is mixed mechanically (ME).
MIXING_KLA = 20.0
# Weights of the effluent quality index (kg pollution units per kg).
EQI_WEIGHTS = {"TSS": 2.0, "COD": 1.0, "TKN": 30.0, "S_NO": 10.0, "BOD5": 2.0}
#: Pumping energy per m3 of each pumped flow of the reference plant (kWh/m3): its
#: internal recycle, return sludge and waste sludge streams declare these.
PUMPING = {"q_internal": 0.004, "q_return": 0.008, "q_waste": 0.05}
MIXING_POWER = 0.005   # kW per m3 of a mixed reactor
# Weights of the operational cost index.
OCI_WEIGHTS = {"AE": 1.0, "PE": 1.0, "SP": 5.0, "EC": 3.0, "ME": 1.0}
#: Weights of the plant-wide operational cost index, for plants with a digester.
PLANT_WIDE_OCI_WEIGHTS = {"AE": 1.0, "PE": 1.0, "SP": 3.0, "EC": 3.0, "ME": 1.0, "MP": -6.0, "HE_net": 1.0}
#: Heat recovered per kg of methane burnt (kWh/kg CH4): what the digesters' heating need not buy.
HEAT_PER_METHANE = 7.0


# The signals the plant records at every node, and what the columns of the per-unit ones stand for.
_SIGNALS = ("effluent", "waste", "kla", "pumped", "dose", "methane", "heating", "solids")
_PER = {"kla": "reactor", "pumped": "pumped stream", "dose": "dose unit", "methane": "digester",
        "heating": "digester", "mlss": "reactor", "measured": "loop", "setpoint": "loop", "actuator": "loop"}
# What the sludge and control figures need besides: recorded by the plant, optional in nodes made by hand.
_OPTIONAL_ROWS = ("mlss", "measured", "setpoint", "actuator")
_OPTIONAL_SCALARS = ("inflow", "settled", "wasted")


@dataclass(frozen=True, eq=False)
class Nodes:
    """The plant's signals at the quadrature nodes of a run, in time order.

    Node ``j`` sits at time ``t[j]`` with quadrature weight ``weight[j]``
    (days) and stands for the cell ``edges[j]`` to ``edges[j + 1]`` of the
    run (used where a window cuts a cell, and for the time shares); the
    cells tile the run from ``edges[0]`` to ``edges[-1]``. Per node:
    ``effluent`` and ``waste`` (21 components each), ``kla`` (one per
    reactor, the applied values), ``pumped`` (the flow of each stream of
    the flowsheet with a pumping energy, in stream order, m3/d), ``dose``
    (the flow of each dose unit, in unit order, m3/d), ``methane`` and
    ``heating`` (kg CH4/d and kWh/d of each digester; none by default) and
    ``solids`` (g SS held in the plant); ``solids_start`` and
    ``solids_end`` are the solids at the run's two ends. Scalars, and a
    single row of ``effluent``, ``waste``, ``kla``, ``pumped`` or ``dose``,
    broadcast to every node; without ``edges`` each cell is centred on its
    node (``t[0] - weight[0] / 2`` onwards), as for midpoint nodes.

    For the sludge figures (SRT, HRT, MLSS) and the loops' performance,
    where recorded (None: not recorded, and those figures are left out):
    ``inflow`` (the influents' flow, m3/d), ``mlss`` (each reactor's TSS,
    g SS/m3), ``settled`` (g SS held in the settlers), ``wasted`` (g SS/d
    leaving the settlers by their waste underflows), and per loop
    ``measured`` (the measured component in the plant), ``setpoint`` and
    ``actuator`` (its applied output); ``loops`` names the loops, each as
    (name, measured component, actuator unit).
    """

    t: np.ndarray
    weight: np.ndarray
    effluent: np.ndarray
    waste: np.ndarray
    kla: np.ndarray
    pumped: np.ndarray
    dose: np.ndarray
    solids: np.ndarray
    solids_start: float
    solids_end: float
    edges: np.ndarray | None = field(default=None)
    methane: np.ndarray | None = field(default=None)
    heating: np.ndarray | None = field(default=None)
    inflow: np.ndarray | None = field(default=None)
    mlss: np.ndarray | None = field(default=None)
    settled: np.ndarray | None = field(default=None)
    wasted: np.ndarray | None = field(default=None)
    measured: np.ndarray | None = field(default=None)
    setpoint: np.ndarray | None = field(default=None)
    actuator: np.ndarray | None = field(default=None)
    loops: tuple = ()

    def __post_init__(self) -> None:
        set_ = lambda name, value: object.__setattr__(self, name, value)  # noqa: E731 (frozen)
        t = np.array(self.t, dtype=float).reshape(-1)
        n = len(t)
        if n == 0:
            raise ValueError("Nodes need at least one node")
        set_("t", t)
        weight = np.array(self.weight, dtype=float).reshape(-1)
        if weight.shape != (n,) or not (weight >= 0.0).all():
            raise ValueError(f"weight must hold {n} values of at least 0")
        set_("weight", weight)
        for name in ("effluent", "waste"):
            values = _kept(self.__dict__[name])
            if values.ndim == 1:
                values = np.broadcast_to(values, (n, len(values))).copy()
            if values.shape != (n, len(INDEX)):
                raise ValueError(f"{name} must be {n} stream vectors of {len(INDEX)} values, not {values.shape}")
            set_(name, values)
        for name in ("kla", "pumped", "dose", "methane", "heating"):
            value = self.__dict__[name]
            values = np.zeros((n, 0)) if value is None else _kept(value)
            if values.ndim < 2:
                values = values.reshape(1, -1)
            if values.ndim != 2 or values.shape[0] not in (1, n):
                raise ValueError(f"{name} must be {n} rows of a value per {_PER[name]}, or one row, "
                                 f"not {values.shape}")
            # One row stands for every node; n rows are already the nodes' own copy.
            set_(name, values if values.shape[0] == n else np.broadcast_to(values, (n, values.shape[1])).copy())
        values = _kept(self.solids)
        if values.ndim == 0:
            values = np.full(n, float(values))
        if values.shape != (n,):
            raise ValueError(f"solids must hold {n} values, not {values.shape}")
        set_("solids", values)
        for name in _OPTIONAL_SCALARS:
            if self.__dict__[name] is not None:
                values = _kept(self.__dict__[name])
                values = np.full(n, float(values)) if values.ndim == 0 else values
                if values.shape != (n,):
                    raise ValueError(f"{name} must hold {n} values, not {values.shape}")
                set_(name, values)
        loops = tuple((str(name), str(component), str(unit)) for name, component, unit in self.loops)
        if not loops and self.measured is not None:         # unnamed loops: by number
            loops = tuple((f"loop{j + 1}", "", "") for j in range(np.shape(np.atleast_2d(self.measured))[1]))
        set_("loops", loops)
        for name in _OPTIONAL_ROWS:
            if self.__dict__[name] is not None:
                values = _kept(self.__dict__[name])
                values = values.reshape(1, -1) if values.ndim < 2 else values
                if values.ndim != 2 or values.shape[0] not in (1, n):
                    raise ValueError(f"{name} must be {n} rows of a value per {_PER[name]}, or one row, "
                                     f"not {values.shape}")
                if name != "mlss" and values.shape[1] != len(loops):
                    raise ValueError(f"{name} holds values of {values.shape[1]} loops, the nodes name {len(loops)}")
                set_(name, values if values.shape[0] == n else np.broadcast_to(values, (n, values.shape[1])).copy())
        if loops and any(self.__dict__[name] is None for name in ("measured", "setpoint", "actuator")):
            raise ValueError("nodes that name loops need their measured values, set points and actuator outputs")
        set_("solids_start", float(self.solids_start))
        set_("solids_end", float(self.solids_end))
        if self.edges is None:
            edges = t[0] - 0.5 * weight[0] + np.concatenate([[0.0], np.cumsum(weight)])
        else:
            edges = np.array(self.edges, dtype=float).reshape(-1)
        if edges.shape != (n + 1,) or (np.diff(edges) < 0.0).any():
            raise ValueError(f"edges must be {n + 1} increasing cell boundaries")
        if not ((edges[:-1] <= t) & (t <= edges[1:])).all():
            raise ValueError("every node must lie within its cell")
        set_("edges", edges)

    @property
    def start(self) -> float:
        """The time the nodes' cells begin (the run's start)."""
        return float(self.edges[0])

    @property
    def end(self) -> float:
        """The time the nodes' cells end (the run's end)."""
        return float(self.edges[-1])

    def __len__(self) -> int:
        return len(self.t)

    def __repr__(self) -> str:
        return f"<Nodes: {len(self)} from day {self.start:g} to {self.end:g}>"

    @classmethod
    def from_signals(cls, t, weight, edges, signals: list[dict], solids_start: float,
                     solids_end: float, loops: tuple = ()) -> "Nodes":
        """Nodes from the plant's ``signals()`` dictionaries, one per node; ``loops`` names the loops
        (see the class)."""
        names = _SIGNALS + tuple(name for name in (*_OPTIONAL_SCALARS, *_OPTIONAL_ROWS) if name in signals[0])
        columns = {name: [s[name] for s in signals] for name in names}
        return cls(t=t, weight=weight, edges=edges, solids_start=solids_start, solids_end=solids_end,
                   loops=loops, **columns)

    def window_weights(self, start: float, end: float) -> np.ndarray:
        """Each node's quadrature weight within ``start`` to ``end``.

        A node whose cell lies inside keeps its weight; one whose cell the
        window cuts keeps the share of its weight that the window covers.
        """
        lo, hi = self.edges[:-1], self.edges[1:]
        overlap = np.clip(np.minimum(hi, end) - np.maximum(lo, start), 0.0, None)
        width = hi - lo
        share = np.divide(overlap, width, out=np.zeros_like(width), where=width > 0.0)
        inside = (lo >= start) & (hi <= end)
        return np.where(inside, self.weight, self.weight * share)

    def solids_at(self, t: float) -> float:
        """The solids held (g SS) at time ``t``: the cubic through the four nearest of the nodes and run ends.

        Linear interpolation would be off by about h^2/8 times the second
        derivative, some hundred grams over 15 minutes of a daily wave; the
        cubic, by a fraction of a gram.
        """
        # At a run end the cubic is that end's value exactly (its other terms carry a factor t - t_end = 0,
        # its own one of (t - x) / (t - x) = 1): taken at once, as an evaluation's window mostly asks.
        if t == self.start:
            return float(self.solids_start)
        if t == self.end:
            return float(self.solids[-1] if len(self.t) and self.t[-1] == t else self.solids_end)
        times = np.concatenate([[self.start], self.t, [self.end]])
        values = np.concatenate([[self.solids_start], self.solids, [self.solids_end]])
        times, first = np.unique(times, return_index=True)      # a node may sit on a run end
        values = values[first]
        k = int(np.searchsorted(times, t))
        lo = min(max(k - 2, 0), max(len(times) - 4, 0))
        xs, ys = times[lo:lo + 4], values[lo:lo + 4]
        total = 0.0
        for j in range(len(xs)):
            others = np.delete(xs, j)
            total += ys[j] * float(np.prod((t - others) / (xs[j] - others)))
        return total


def _kept(value) -> np.ndarray:
    """``value`` as a float64 array that nodes may keep: a read-only array that owns its data is kept as
    it is (nothing can change it: a run hands its signals over so, without a copy of millions of
    rows), anything else is copied."""
    if isinstance(value, np.ndarray) and value.dtype == np.float64 and value.base is None \
            and not value.flags.writeable:
        return value
    return np.array(value, dtype=float)


def weighted_sum(weights: np.ndarray, values: np.ndarray) -> float:
    """The sum of weights times values, summed exactly (math.fsum).

    Not a BLAS dot product: a threaded dot splits a long sum into pieces
    by thread count, so a long window would change in its last bits with
    the machine's threads.
    """
    return math.fsum((np.asarray(weights) * np.asarray(values)).tolist())


def _per_reactor(kla: np.ndarray, values) -> np.ndarray:
    """Sum over the reactors of each node's KLa-dependent value times a per-reactor value, reactor by reactor."""
    total = np.zeros(len(kla))
    for k, value in enumerate(values):
        total += kla[:, k] * value
    return total


def weighted_percentile(values: np.ndarray, weights: np.ndarray, q: float) -> float:
    """The ``q``-quantile (0 to 1) of values that each hold for their weight of time.

    The smallest value below or at which the values spend at least the
    share ``q`` of the total time (the inverse of the time-weighted
    distribution function).
    """
    order = np.argsort(values, kind="stable")
    cumulative = np.cumsum(weights[order])
    k = int(np.searchsorted(cumulative, q * cumulative[-1], side="left"))
    return float(values[order][min(k, len(values) - 1)])


def violations(above: np.ndarray) -> int:
    """The number of separate stretches of ``True`` in a time-ordered sequence (one open at the start counts)."""
    above = np.asarray(above, dtype=bool)
    if len(above) == 0:
        return 0
    return int(above[0]) + int(np.count_nonzero(above[1:] & ~above[:-1]))


#: The effluent composites whose loads (kg/d) are reported.
LOADS = ("COD", "BOD5", "TKN", "Ntot", "S_NH", "S_NO", "TSS")
#: Each loop's figures: (key, label, unit made from the error's and the actuator's units).
_LOOP_FIGURES = (("IAE", "IAE, integral of |error|", "{e} d"), ("ISE", "ISE, integral of error^2", "({e})2 d"),
                 ("max_error", "largest |error|", "{e}"), ("error_variance", "variance of the error", "({e})2"),
                 ("actuator_variance", "variance of the actuator", "({u})2"))


# -- the evaluation ------------------------------------------------------------------

# (key, label, unit) of every figure, in the order of the tables.
_MEANS = [("COD", "COD", "g COD/m3"), ("BOD5", "BOD5", "g O2/m3"), ("TKN", "TKN", "g N/m3"),
          ("Ntot", "Ntot, total nitrogen", "g N/m3"), ("S_NH", "S_NH, ammonium", "g N/m3"),
          ("S_NO", "S_NO, nitrate and nitrite", "g N/m3"), ("TSS", "TSS, suspended solids", "g SS/m3")]
_INDICES = [("EQI", "EQI, effluent quality index", "kg PU/d"), ("AE", "AE, aeration energy", "kWh/d"),
            ("PE", "PE, pumping energy", "kWh/d"), ("ME", "ME, mixing energy", "kWh/d"),
            ("SP", "SP, sludge production", "kg SS/d"), ("EC", "EC, external carbon", "kg COD/d"),
            ("MP", "MP, methane production", "kg CH4/d"), ("HE", "HE, digester heating", "kWh/d"),
            ("HE_net", "HE_net, heating bought", "kWh/d"), ("OCI", "OCI, operational cost index", "-")]


class Evaluation:
    """The figures of a plant over a window (see the module's description).

    Attributes: ``start``, ``end`` (days), ``days`` (the window's length,
    0 for a steady state), ``steady``; the indices ``EQI``, ``AE``, ``PE``,
    ``ME``, ``SP``, ``EC``, ``OCI``; the flow-weighted effluent means
    ``COD``, ``BOD5``, ``TKN``, ``Ntot``, ``S_NH``, ``S_NO``, ``TSS``; by
    name of a limited quantity ``share`` (the fraction of time above its
    limit), ``violations`` (separate violations) and ``limits``; ``p95``,
    the time-weighted 95th percentiles of S_NH, Ntot and TSS; ``loads``,
    the effluent loads (kg/d) by composite; the sludge figures ``SRT``,
    ``SRT_aerobic`` (d), ``HRT``, ``HRT_total`` (h), ``MLSS`` (g SS/m3,
    volume-weighted) and ``mlss``, each reactor's by name (the sludge
    figures are all in ``sludge``, and left out where the nodes do not
    hold what they need); ``control``, by loop name the loop's ``IAE``,
    ``ISE``, ``max_error``, ``error_variance`` and ``actuator_variance``; ``provenance``,
    that of the run evaluated (:attr:`Result.provenance <sludgekit.plant.Result.provenance>`) with the
    window (``evaluated``: start, end, steady), where it came from a run.
    """

    def __init__(self, *, start: float, end: float, steady: bool, means: dict[str, float],
                 indices: dict[str, float], share: dict[str, float], violations: dict[str, int],
                 p95: dict[str, float], limits: dict[str, float] | None = None,
                 loads: dict[str, float] | None = None, sludge: dict[str, float] | None = None,
                 mlss: dict[str, float] | None = None, control: dict[str, dict[str, float]] | None = None,
                 control_units: dict[str, tuple[str, str]] | None = None) -> None:
        self.start, self.end, self.steady = float(start), float(end), bool(steady)
        self.days = self.end - self.start
        self.means = dict(means)
        self.indices = dict(indices)
        self.share = dict(share)
        self.violations = dict(violations)
        self.p95 = dict(p95)
        self.limits = dict(LIMITS if limits is None else limits)
        self.loads = dict(loads or {})
        self.sludge = dict(sludge or {})
        self.mlss = dict(mlss or {})
        self.control = {name: dict(figures) for name, figures in (control or {}).items()}
        #: Each loop's (error unit, actuator unit).
        self.control_units = {name: (control_units or {}).get(name, ("", "")) for name in self.control}
        self.provenance: dict = {}
        for key, value in (*self.means.items(), *self.indices.items(), *self.sludge.items()):
            setattr(self, key, value)

    # -- building ------------------------------------------------------------------

    @classmethod
    def from_nodes(cls, nodes: Nodes, config, start: float | None = None, end: float | None = None, *,
                   steady: bool = False, length: float = WINDOW_DAYS) -> "Evaluation":
        """The evaluation of recorded nodes over ``start`` to ``end`` (default: the last ``length`` days, 7).

        ``config``: the plant's :class:`~sludgekit.plant.PlantConfig`: its
        flowsheet (``config.layout()``: the reactors' volumes, the pumping
        energy of its streams, the dose units' carbon concentrations), the
        oxygen saturation and the kinetic parameters f_P, i_XB, i_XP.
        ``steady``: the nodes hold one instant (the window is reported as
        that instant).
        """
        start, end = _window(nodes, start, end, length)
        w = nodes.window_weights(start, end)
        keep = w > 0.0
        if not keep.any():
            raise ValueError(f"no node carries weight between day {start:g} and {end:g}")
        w = w[keep]
        days = end - start
        fs = config.layout()
        volumes = np.array([unit.volume for unit in fs.of_kind("reactor")], dtype=float)
        rates = [s.pumping for s in fs.streams if s.pumping > 0.0]
        carbon = [unit.concentration for unit in fs.of_kind("dose")]
        digesters = [unit.volume for unit in fs.of_kind("digester")]
        for name, held, wanted in (("KLa", nodes.kla, (len(volumes), "reactors")),
                                   ("flows", nodes.pumped, (len(rates), "pumped streams")),
                                   ("dose flows", nodes.dose, (len(carbon), "dose units")),
                                   ("methane flows", nodes.methane, (len(digesters), "digesters")),
                                   ("heating", nodes.heating, (len(digesters), "digesters"))):
            if held.shape[1] != wanted[0]:
                raise ValueError(f"the nodes hold {name} of {held.shape[1]} {wanted[1]}, the flowsheet has "
                                 f"{wanted[0]}")
        kla = nodes.kla[keep]
        effluent, waste = nodes.effluent[keep], nodes.waste[keep]
        c = composites(effluent, config.kinetic)
        flow = effluent[:, Q]
        water = weighted_sum(w, flow)
        means = {key: (weighted_sum(w, flow * c[key]) / water if water > 0.0 else float("nan"))
                 for key, _, _ in _MEANS}

        quality = sum(weight * c[name] for name, weight in EQI_WEIGHTS.items())
        # Summed stream by stream from 0, in stream order: the reference plant's three flows as ever.
        pumped = sum(rate * nodes.pumped[keep, k] for k, rate in enumerate(rates))
        indices = {"EQI": weighted_sum(w, quality * flow) / (1000.0 * days),
                   "AE": config.oxygen_saturation * weighted_sum(w, _per_reactor(kla, volumes))
                   / (1.8 * 1000.0 * days),
                   "PE": weighted_sum(w, pumped) / days,
                   "ME": 24.0 * MIXING_POWER * weighted_sum(w, _per_reactor(kla < MIXING_KLA, volumes)) / days}
        wasted = weighted_sum(w, waste[:, INDEX["TSS"]] * waste[:, Q])
        held = nodes.solids_at(end) - nodes.solids_at(start)
        indices["SP"] = float((held + wasted) / (1000.0 * days))
        dosed = sum(c * weighted_sum(w, nodes.dose[keep, k]) for k, c in enumerate(carbon))
        indices["EC"] = dosed / (1000.0 * days)
        weights = OCI_WEIGHTS
        if digesters:
            indices["ME"] += sum(24.0 * MIXING_POWER * volume for volume in digesters)
            indices["MP"] = sum(weighted_sum(w, nodes.methane[keep, k]) for k in range(len(digesters))) / days
            indices["HE"] = sum(weighted_sum(w, nodes.heating[keep, k]) for k in range(len(digesters))) / days
            indices["HE_net"] = max(0.0, indices["HE"] - HEAT_PER_METHANE * indices["MP"])
            weights = PLANT_WIDE_OCI_WEIGHTS
        indices["OCI"] = sum(weight * indices[name] for name, weight in weights.items())

        total = float(w.sum())
        share, counts = {}, {}
        for name, limit in LIMITS.items():
            above = c[name] > limit
            share[name] = float(w[above].sum()) / total
            counts[name] = violations(above)
        p95 = {name: weighted_percentile(c[name], w, 0.95) for name in PERCENTILES}
        loads = {name: weighted_sum(w, flow * c[name]) / (1000.0 * days) for name in LOADS}
        sludge, mlss = _sludge(nodes, keep, w, total, fs, volumes, kla, effluent)
        control, units = _control(nodes, keep, w, total)
        if steady:
            start = end = float(nodes.t[-1])
        return cls(start=start, end=end, steady=steady, means=means, indices=indices, share=share,
                   violations=counts, p95=p95, loads=loads, sludge=sludge, mlss=mlss, control=control,
                   control_units=units)

    @classmethod
    def from_signals(cls, signals: dict, config, t: float = 0.0, loops: tuple = ()) -> "Evaluation":
        """The instantaneous evaluation of one state: the plant's ``signals()`` at time ``t``; ``loops``
        names the plant's loops, as :class:`Nodes` do."""
        solids = float(signals["solids"])
        nodes = Nodes.from_signals([t], [1.0], [t - 1.0, t], [{"methane": (), "heating": (), **signals}], solids,
                                   solids, loops=loops)
        return cls.from_nodes(nodes, config, steady=True)

    # -- output ----------------------------------------------------------------------

    def _figures(self) -> list[tuple[str, str, str, str, float]]:
        """(section, key, label, unit, value) of every figure; shares in percent of the time."""
        rows = [("Effluent, flow-weighted means", key, label, unit, self.means[key]) for key, label, unit in _MEANS]
        rows += [("Indices", key, label, unit, self.indices[key]) for key, label, unit in _INDICES
                 if key in self.indices]
        units = {key: unit for key, _, unit in _MEANS}
        for name, limit in self.limits.items():
            rows.append(("Limits", f"{name}_share", f"{name} above {limit:g} {units[name]}", "% of time",
                         100.0 * self.share[name]))
            rows.append(("Limits", f"{name}_violations", f"{name} violations", "count", self.violations[name]))
        rows += [("95th percentiles, time-weighted", f"{name}_p95", name, units[name], self.p95[name])
                 for name in PERCENTILES]
        labels = {key: label for key, label, _ in _MEANS}
        rows += [("Effluent loads", f"{name}_load", labels[name], "k" + units[name].split("/")[0] + "/d", value)
                 for name, value in self.loads.items()]
        rows += [("Sludge and retention", key, label, unit, self.sludge[key]) for key, label, unit in _SLUDGE
                 if key in self.sludge]
        rows += [("Sludge and retention", f"MLSS_{name}", f"MLSS, {name}", "g SS/m3", value)
                 for name, value in self.mlss.items()]
        for name, figures in self.control.items():
            e, u = self.control_units[name]
            rows += [(f"Control loop {name}", f"{name}_{key}", label, unit.format(e=e, u=u) if u or "{u}" not in unit
                      else "", figures[key]) for key, label, unit in _LOOP_FIGURES]
        return rows

    def to_dict(self) -> dict[str, float]:
        """Every figure by key (``EQI``, ``COD``, ``S_NH_share`` as a fraction, ``S_NH_violations``, ``S_NH_p95``),
        with the window (``start``, ``end``, ``days``, ``steady``)."""
        out: dict = {"start": self.start, "end": self.end, "days": self.days, "steady": self.steady}
        out.update(self.means)
        out.update(self.indices)
        for name in self.limits:
            out[f"{name}_share"] = self.share[name]
            out[f"{name}_violations"] = self.violations[name]
        out.update({f"{name}_p95": value for name, value in self.p95.items()})
        out.update({f"{name}_load": value for name, value in self.loads.items()})
        out.update(self.sludge)
        out.update({f"MLSS_{name}": value for name, value in self.mlss.items()})
        for name, figures in self.control.items():
            out.update({f"{name}_{key}": value for key, value in figures.items()})
        return out

    def to_frame(self):
        """The figures as a pandas DataFrame: index the key; columns section, label, unit and value
        (shares in percent of the time); the window in ``attrs``."""
        import pandas as pd

        rows = self._figures()
        frame = pd.DataFrame([(s, label, unit, float(v)) for s, _, label, unit, v in rows],
                             index=pd.Index([key for _, key, _, _, _ in rows], name="figure"),
                             columns=["section", "label", "unit", "value"])
        frame.attrs.update(start=self.start, end=self.end, days=self.days, steady=self.steady)
        return frame

    def window_text(self) -> str:
        if self.steady:
            return f"steady state at day {self.start:g}"
        return f"days {self.start:g} to {self.end:g} ({self.days:g} d)"

    def __str__(self) -> str:
        return _table(f"Evaluation, {self.window_text()}", [self], ["value"])

    def __repr__(self) -> str:
        return f"<Evaluation {self.window_text()}: EQI {self.EQI:.1f} kg/d, OCI {self.OCI:.1f}>"

    def _html_table(self) -> str:
        """The figures of :meth:`__str__` as an HTML table: the same sections, labels, units and digits."""
        from . import _html

        rows, sections, section = [], [], None
        for sec, key, label, unit, value in self._figures():
            sections.append(sec if sec != section else None)
            section = sec
            rows.append((label, unit, _format(value, key.endswith("_violations"))))
        return _html.table(["figure", "unit", "value"], rows, numeric=[False, False, True], sections=sections)

    def _repr_html_(self) -> str:
        from . import _html

        return _html.block(f"Evaluation, {self.window_text()}", self._html_table())

    @classmethod
    def compare(cls, a: "Evaluation", b: "Evaluation", names: tuple[str, str] = ("A", "B")) -> str:
        """Two evaluations side by side with the differences (B - A), as a text table."""
        if a.window_text() == b.window_text():
            title = f"Evaluations, {a.window_text()}"
        else:
            title = f"Evaluations, {names[0]}: {a.window_text()}; {names[1]}: {b.window_text()}"
        return _table(title, [a, b], [names[0], names[1], f"{names[1]} - {names[0]}"], difference=True)

    @classmethod
    def compare_frame(cls, a: "Evaluation", b: "Evaluation", names: tuple[str, str] = ("A", "B")):
        """Two evaluations side by side with the differences (B - A), as a pandas DataFrame."""
        fa, fb = a.to_frame(), b.to_frame()
        # The figures of both, A's first: the loops of one may not be the other's.
        frame = fa[["section", "label", "unit"]].combine_first(fb[["section", "label", "unit"]])
        frame = frame.loc[list(fa.index) + [key for key in fb.index if key not in fa.index]]
        frame[names[0]] = fa["value"]
        frame[names[1]] = fb["value"]
        frame[f"{names[1]} - {names[0]}"] = fb["value"] - fa["value"]
        return frame


# (key, label, unit) of the sludge figures.
_SLUDGE = [("SRT", "SRT, sludge retention time", "d"), ("SRT_aerobic", "SRT, aerobic", "d"),
           ("HRT", "HRT, reactors", "h"), ("HRT_total", "HRT, reactors and settlers", "h"),
           ("MLSS", "MLSS, volume-weighted", "g SS/m3")]


def _sludge(nodes: Nodes, keep, w, total: float, fs, volumes, kla, effluent) -> tuple[dict, dict]:
    """The sludge figures (SRT, SRT_aerobic, HRT, HRT_total, MLSS) and each reactor's MLSS by name, from
    what the nodes hold of them (see the module's description)."""
    sludge, mlss = {}, {}
    settlers = sum(unit.area * unit.height for unit in fs.of_kind("settler"))
    if nodes.inflow is not None:
        inflow = weighted_sum(w, nodes.inflow[keep]) / total
        ratio = lambda volume: 24.0 * volume / inflow if inflow > 0.0 else float("nan")  # noqa: E731
        sludge["HRT"], sludge["HRT_total"] = ratio(float(volumes.sum())), ratio(float(volumes.sum()) + settlers)
    if nodes.mlss is None:
        return sludge, mlss
    if nodes.mlss.shape[1] != len(volumes):
        raise ValueError(f"the nodes hold the MLSS of {nodes.mlss.shape[1]} reactors, the flowsheet has "
                         f"{len(volumes)}")
    tss = nodes.mlss[keep]
    held = _per_reactor(tss, volumes)
    if nodes.settled is not None and nodes.wasted is not None:
        leaving = weighted_sum(w, nodes.wasted[keep] + effluent[:, INDEX["TSS"]] * effluent[:, Q])
        days = lambda solids: weighted_sum(w, solids) / leaving if leaving > 0.0 else float("nan")  # noqa: E731
        sludge["SRT"] = days(held + nodes.settled[keep])
        sludge["SRT_aerobic"] = days(_per_reactor(tss * (kla >= MIXING_KLA), volumes))
    sludge["MLSS"] = weighted_sum(w, held) / (total * float(volumes.sum())) if len(volumes) else float("nan")
    names = [unit.name for unit in fs.of_kind("reactor")]
    mlss.update({name: weighted_sum(w, tss[:, k]) / total for k, name in enumerate(names)})
    return sludge, mlss


def _error_unit(component: str) -> str:
    """The unit a loop's error is given in: its component's, as g/m3 (or mol/m3)."""
    unit = UNITS.get(component, "")
    return "g/m3" if unit.startswith("g ") else unit


def _control(nodes: Nodes, keep, w, total: float) -> tuple[dict, dict]:
    """Each loop's IAE, ISE, largest error and variances, by name, and its (error unit, actuator unit)."""
    figures, units = {}, {}
    if not nodes.loops:
        return figures, units
    measured, setpoint, actuator = nodes.measured[keep], nodes.setpoint[keep], nodes.actuator[keep]

    def variance(x):
        mean = weighted_sum(w, x) / total
        return weighted_sum(w, (x - mean) ** 2) / total

    for j, (name, component, unit) in enumerate(nodes.loops):
        e = setpoint[:, j] - measured[:, j]
        u = actuator[:, j]
        figures[name] = {"IAE": weighted_sum(w, np.abs(e)), "ISE": weighted_sum(w, e * e),
                         "max_error": float(np.max(np.abs(e))), "error_variance": variance(e),
                         "actuator_variance": variance(u)}
        units[name] = (_error_unit(component), unit)
    return figures, units


def _format(value: float, count: bool) -> str:
    if count:
        return f"{int(value):d}"
    if value != value:
        return "nan"
    return f"{value:.2f}" if abs(value) < 1e5 else f"{value:.4g}"


def _merged(figures: list[list[tuple]]) -> list[tuple]:
    """The rows of every evaluation's figures, the first's in their order, each other's after the last row of
    its section (or at the end): two plants' loops may differ."""
    rows = list(figures[0])
    for other in figures[1:]:
        keys = {row[1] for row in rows}
        for row in other:
            if row[1] not in keys:
                at = max((k for k, r in enumerate(rows) if r[0] == row[0]), default=len(rows) - 1)
                rows.insert(at + 1, row)
                keys.add(row[1])
    return rows


def _table(title: str, evaluations: list[Evaluation], headers: list[str], difference: bool = False) -> str:
    figures = [{key: value for _, key, _, _, value in e._figures()} for e in evaluations]
    rows = _merged([e._figures() for e in evaluations])
    width = max(12, *(len(h) + 2 for h in headers))
    label_width = max(max(len(label) + 4, len(sec) + 2) for sec, _, label, _, _ in rows)
    lines = [title]
    section = None
    for sec, key, label, unit, _ in rows:
        if sec != section:
            section = sec
            lines += ["", f"{sec:<{label_width}}{'unit':<11}" + "".join(f"{h:>{width}}" for h in headers)]
        values = [f.get(key, float("nan")) for f in figures]
        if difference:
            values.append(values[1] - values[0])
        count = key.endswith("_violations") and all(v == v for v in values)
        cells = "".join(f"{_format(v, count):>{width}}" for v in values)
        lines.append(f"  {label:<{label_width - 2}}{unit:<11}{cells}")
    return "\n".join(lines)


def _window(nodes: Nodes, start: float | None, end: float | None,
            length: float = WINDOW_DAYS) -> tuple[float, float]:
    first, last = nodes.start, nodes.end
    end = last if end is None else float(end)
    start = max(first, end - length) if start is None else float(start)
    if not (np.isfinite(start) and np.isfinite(end)):
        raise ValueError(f"the window's ends must be finite numbers of days, not {start!r} and {end!r}")
    slack = 1e-9 * max(1.0, abs(last - first))
    if not (first - slack <= start < end <= last + slack):
        raise ValueError(f"the window from day {start:g} to {end:g} must lie within the run, "
                         f"days {first:g} to {last:g}, and end after it starts")
    return start, end


def evaluate(result, start: float | None = None, end: float | None = None) -> Evaluation:
    """The evaluation of a plant run (a :class:`~sludgekit.plant.Result`) from ``start`` to ``end`` (days).

    Default window: the influent's own ``evaluation_window`` where the run
    covers it (days 7 to 14 of the dry, rain and storm scenarios, the week
    their events fall in, however long the run; the seasonal scenario's
    evaluated year); else the last 7 days of the run, or the whole run if
    it is shorter; under an influent with evaluation days of its own (its
    ``evaluation_days``: the seasonal scenario's year), the last that many
    days. A steady-state result (``result.max_derivative`` set) is
    evaluated at its last sample and takes no window.
    """
    if result.max_derivative is not None:
        if start is not None or end is not None:
            raise ValueError("a steady state is evaluated at its last sample: it takes no window")
        t = float(result.time[-1])
        plant = result.plant
        signals = plant.signals(t, result.states[-1], result.influent)
        return _of_run(Evaluation.from_signals(signals, result.config, t, loops=_loops(plant)), result)
    nodes = getattr(result, "nodes", None)
    if nodes is None:
        raise ValueError("this result holds no quadrature nodes to evaluate (runs of Plant.simulate do; a run read "
                         "back from a file does not: result.rerun().evaluate() makes it again and evaluates it)")
    if start is None and end is None:
        start, end = default_window(result.influent, nodes.start, nodes.end)
    length = getattr(result.influent, "evaluation_days", None)
    return _of_run(Evaluation.from_nodes(nodes, result.config, start, end,
                                         length=WINDOW_DAYS if length is None else length), result)


def default_window(influent, first: float, last: float) -> tuple[float | None, float | None]:
    """The window an evaluation of a run from day ``first`` to ``last`` under ``influent`` takes by default:
    the influent's ``evaluation_window`` where the run covers it, else (None, None), the last days."""
    window = getattr(influent, "evaluation_window", None)
    if window is not None:
        slack = 1e-9 * max(1.0, abs(last - first))
        if first - slack <= window[0] and window[1] <= last + slack:
            return window
    return None, None


def _loops(plant) -> tuple:
    """The plant's loops as nodes name them: (name, measured component, actuator unit)."""
    from ._native import SignalLayout

    loops = SignalLayout.of(plant.config).loops
    if [name for name, _, _ in loops] != [loop.name for loop in plant.loops]:
        raise ValueError("the plant's loops are not its configuration's")
    return loops


def _of_run(evaluation: Evaluation, result) -> Evaluation:
    """``evaluation`` with the provenance of the run it evaluates, and its window."""
    made = getattr(result, "provenance", None) or {}
    evaluation.provenance = {**made, "evaluated": {"start": evaluation.start, "end": evaluation.end,
                                                   "steady": evaluation.steady}}
    return evaluation
