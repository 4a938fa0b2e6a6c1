"""A dense reference for the evaluation's time integrals, from a run sampled every minute.

The plant's signals are evaluated afresh at every sample (``Plant.signals``,
the Python-composed plant) and integrated by composite Simpson's rule on the
sample grid. The samples come from the solver's interpolant over the same
steps as the run's quadrature nodes (the steps do not depend on the samples),
so the reference integrates the same solution, only independently of the
nodes. Time shares above a level come from the straight lines between the
samples, whose crossings of the level are found exactly.
"""

import math

import numpy as np

from sludgekit.plant.streams import INDEX, Q

# The reference plant's pumped streams, in their order: internal recycle, return sludge, waste sludge.
PUMPING = (0.004, 0.008, 0.05)
EQI_WEIGHTS = {"TSS": 2.0, "COD": 1.0, "TKN": 30.0, "S_NO": 10.0, "BOD5": 2.0}


def simpson(h, values):
    """Composite Simpson's rule over an even number of equal intervals ``h``, summed exactly."""
    n = len(values) - 1
    assert n % 2 == 0 and n > 0, "Simpson's rule needs an even number of intervals"
    w = np.full(n + 1, 2.0)
    w[1::2] = 4.0
    w[0] = w[-1] = 1.0
    return h / 3.0 * math.fsum((w * np.asarray(values, dtype=float)).tolist())


def composites(e, kinetic):
    """COD, BOD5, TKN, Ntot of effluent rows, written out component by component."""
    g = {name: e[:, INDEX[name]] for name in INDEX}
    biomass = g["X_BH"] + g["X_BA"]
    cod = g["S_I"] + g["S_S"] + g["X_I"] + g["X_S"] + g["X_BH"] + g["X_BA"] + g["X_P"]
    bod5 = 0.25 * (g["S_S"] + g["X_S"] + (1.0 - kinetic["f_P"]) * biomass)
    tkn = g["S_NH"] + g["S_ND"] + g["X_ND"] + kinetic["i_XB"] * biomass + kinetic["i_XP"] * (g["X_P"] + g["X_I"])
    return {"COD": cod, "BOD5": bod5, "TKN": tkn, "Ntot": tkn + g["S_NO"], "S_NH": g["S_NH"], "S_NO": g["S_NO"],
            "TSS": g["TSS"]}


def share_above(t, values, level):
    """The share of ``t[0]`` to ``t[-1]`` in which the straight lines through (t, values) lie above ``level``."""
    a, b = values[:-1] - level, values[1:] - level
    dt = np.diff(t)
    up = np.where((a > 0) & (b > 0), dt, 0.0)
    cross = (a > 0) != (b > 0)
    frac = np.divide(np.where(a > 0, a, b), np.abs(a - b), out=np.zeros_like(a), where=cross)
    up = up + np.where(cross, frac * dt, 0.0)
    return math.fsum(up.tolist()) / (t[-1] - t[0])


def crossings(values, level):
    """How often the sampled signal passes ``level`` (either way)."""
    above = values > level
    return int(np.count_nonzero(above[1:] != above[:-1]))


def stretches(values, level):
    above = values > level
    return int(above[0]) + int(np.count_nonzero(above[1:] & ~above[:-1]))


class DenseReference:
    """The evaluation's figures of ``result`` from ``start`` to ``end``, from its samples (every minute or finer)."""

    def __init__(self, result, start, end):
        t = result.time
        first, last = (int(np.flatnonzero(np.isclose(t, x, rtol=0.0, atol=1e-12))[0]) for x in (start, end))
        t = t[first:last + 1]
        h = float(np.diff(t).mean())
        assert np.allclose(np.diff(t), h, rtol=1e-9, atol=0.0) and h <= 1.0 / 1440.0 + 1e-12
        plant, config = result.plant, result.config
        signals = [plant.signals(float(t[k]), result.states[first + k], result.influent)
                   for k in range(len(t))]
        effluent = np.array([s["effluent"] for s in signals])
        waste = np.array([s["waste"] for s in signals])
        kla = np.array([s["kla"] for s in signals])
        volumes = np.asarray(config.reactor_volumes, dtype=float)
        days = t[-1] - t[0]
        self.t, self.days, self.h = t, days, h
        self.c = c = composites(effluent, config.kinetic)
        flow = effluent[:, Q]
        water = simpson(h, flow)
        figures = {key: simpson(h, flow * c[key]) / water for key in ("COD", "BOD5", "TKN", "Ntot", "S_NH", "S_NO",
                                                                      "TSS")}
        quality = sum(w * c[name] for name, w in EQI_WEIGHTS.items())
        figures["EQI"] = simpson(h, quality * flow) / (1000.0 * days)
        figures["AE"] = config.oxygen_saturation * simpson(h, kla @ volumes) / (1.8 * 1000.0 * days)
        flows = np.array([s["pumped"] for s in signals])
        pumped = sum(rate * flows[:, k] for k, rate in enumerate(PUMPING))
        figures["PE"] = simpson(h, pumped) / days
        # Mixing: the time each reactor's KLa spends below 20, from the lines between the samples.
        figures["ME"] = 24.0 * 0.005 * sum(v * (1.0 - share_above(t, kla[:, k], 20.0)) for k, v in enumerate(volumes))
        solids = [s["solids"] for s in signals]
        wasted = simpson(h, waste[:, INDEX["TSS"]] * waste[:, Q])
        figures["SP"] = (solids[-1] - solids[0] + wasted) / (1000.0 * days)
        (dose,) = np.array([s["dose"] for s in signals]).T
        figures["EC"] = config.carbon_concentration * simpson(h, dose) / (1000.0 * days)
        figures["OCI"] = figures["AE"] + figures["PE"] + 5.0 * figures["SP"] + 3.0 * figures["EC"] + figures["ME"]
        for key in ("COD", "BOD5", "TKN", "Ntot", "S_NH", "S_NO", "TSS"):
            figures[f"{key}_load"] = simpson(h, flow * c[key]) / (1000.0 * days)
        figures.update(self._sludge(result, first, t, volumes, kla, effluent, waste))
        self.figures = figures
        self.kla = kla

    def _sludge(self, result, first, t, volumes, kla, effluent, waste):
        """SRT, HRT, MLSS and the loops' IAE, ISE and actuator variance, from the states themselves: the
        reactors' outlets, the settler's layers, the influent, and each loop's measured state and actuator."""
        plant, h, days = result.plant, self.h, self.days
        streams = [plant.streams(float(t[k]), result.states[first + k], result.influent) for k in range(len(t))]
        tss = np.array([[s[f"reactor{j + 1}"][INDEX["TSS"]] for j in range(len(volumes))] for s in streams])
        layer = result.config.settler_area * result.config.settler_depth / 10.0
        settled = np.array([layer * plant.settler_layers(result.states[first + k])[:, INDEX["TSS"]].sum()
                            for k in range(len(t))])
        leaving = simpson(h, waste[:, INDEX["TSS"]] * waste[:, Q] + effluent[:, INDEX["TSS"]] * effluent[:, Q])
        inflow = simpson(h, [s["influent"][Q] for s in streams]) / days
        figures = {"SRT": simpson(h, tss @ volumes + settled) / leaving,
                   "SRT_aerobic": simpson(h, (tss * (kla >= 20.0)) @ volumes) / leaving,
                   "HRT": 24.0 * volumes.sum() / inflow,
                   "HRT_total": 24.0 * (volumes.sum() + 10.0 * layer) / inflow,
                   "MLSS": simpson(h, tss @ volumes) / (days * volumes.sum())}
        figures.update({f"MLSS_reactor{j + 1}": simpson(h, tss[:, j]) / days for j in range(len(volumes))})
        # The reference plant's loops move reactor 5's KLa (oxygen) and the internal recycle (nitrate).
        moved = {"oxygen": kla[:, -1], "nitrate": np.array([s["internal_recycle"][Q] for s in streams])}
        for loop in plant.loops:
            e = loop.controller.setpoint - result.states[first:first + len(t), loop.measured]
            u = moved[loop.name]
            mean = simpson(h, u) / days
            figures[f"{loop.name}_IAE"] = simpson(h, np.abs(e))
            figures[f"{loop.name}_ISE"] = simpson(h, e * e)
            figures[f"{loop.name}_actuator_variance"] = simpson(h, (u - mean) ** 2) / days
        return figures

    def share(self, name, level):
        return share_above(self.t, self.c[name], level)

    def crossings(self, name, level):
        return crossings(self.c[name], level)

    def violations(self, name, level):
        return stretches(self.c[name], level)


def deviations(ev, ref, nodes):
    """The relative deviation of each integrated figure of ``ev`` from ``ref``; and for each time share,
    violation count and percentile, how far it is from the reference in units of what the reference can judge.

    A share above a level is judged to within the crossings of that level times the widest cell that a
    node stands for (the nodes hold their values over their cells); a count must be equal; a percentile
    ``p`` must leave above it 5 % of the time in the reference, to within the same judgement at level ``p``.
    """
    integrated = {key: abs(ev.to_dict()[key] - value) / (abs(value) or 1.0) for key, value in ref.figures.items()
                  if key != "ME"}
    # ME is a share of time below KLa 20, scaled.
    integrated["ME"] = abs(ev.ME - ref.figures["ME"]) / abs(ref.figures["ME"])
    cell = float(np.diff(nodes.edges).max())
    slack = lambda name, level: (ref.crossings(name, level) + 1) * cell / ref.days   # noqa: E731
    judged = {}
    for name, limit in ev.limits.items():
        judged[f"{name}_share"] = abs(ev.share[name] - ref.share(name, limit)) / slack(name, limit)
        judged[f"{name}_violations"] = abs(ev.violations[name] - ref.violations(name, limit))
    for name, p in ev.p95.items():
        judged[f"{name}_p95"] = abs(ref.share(name, p) - 0.05) / slack(name, p)
    return integrated, judged
