"""Water, COD and nitrogen balances of a whole plant, integrated beside it as extra states.

Held amounts are linear in the plant state; in, out and converted per day
are worked out from the plant's streams and from published rates, and
integrated. The residual, accumulated - (in - out - converted), is the
plant's own: see ``integrate``.
"""

import numpy as np

from sludgekit import bioreactor
from sludgekit.plant import COMPONENTS, parameters
from sludgekit.plant.digestion import ADM1_STATES, DIGESTER_PARAMETERS

I = {c: k for k, c in enumerate(COMPONENTS)}
A = {c: k for k, c in enumerate(ADM1_STATES)}
Q, TEMP = I["Q"], I["TEMP"]
LAYERS = 10
COD = ("S_I", "S_S", "X_I", "X_S", "X_BH", "X_BA", "X_P")
# The digester's COD states (kg COD/m3) and its nitrogen contents (kmol N per unit), as ADM1 gives them.
DIGESTER_COD = ("S_su", "S_aa", "S_fa", "S_va", "S_bu", "S_pro", "S_ac", "S_h2", "S_ch4", "S_I",
                "X_xc", "X_ch", "X_pr", "X_li", "X_su", "X_aa", "X_fa", "X_c4", "X_pro", "X_ac", "X_h2", "X_I")
_AD = DIGESTER_PARAMETERS
DIGESTER_N = {"S_IN": 1.0, "S_aa": _AD["N_aa"], "X_pr": _AD["N_aa"], "S_I": _AD["N_I"], "X_I": _AD["N_I"],
              "X_xc": _AD["N_xc"], **{b: _AD["N_bac"] for b in ("X_su", "X_aa", "X_fa", "X_c4", "X_pro", "X_ac",
                                                                 "X_h2")}}


def nitrogen_content(par):
    """g N per unit of each component: nitrate, ammonium and organic N, and the N of the biomass
    (i_XB) and of the inert and product particulates (i_XP)."""
    k = {p.name: j for j, p in enumerate(parameters.KINETIC)}
    i_xb, i_xp = par[k["i_XB"]], par[k["i_XP"]]
    return {"S_NO": 1.0, "S_NH": 1.0, "S_ND": 1.0, "X_ND": 1.0, "X_BH": i_xb, "X_BA": i_xb, "X_P": i_xp,
            "X_I": i_xp}


def denitrification(par, x, temperature):
    """g N/m3/d of nitrate turned to N2 by anoxic heterotrophic growth, from the published ASM1 rate
    (Henze et al. 1987, process 2): (1 - Y_H) / (2.86 Y_H) * mu_H(T) * S_S/(K_S + S_S) *
    K_OH/(K_OH + S_O) * S_NO/(K_NO + S_NO) * eta_g * X_BH, concentrations below zero read as zero."""
    k = {p.name: par[j] for j, p in enumerate(parameters.KINETIC)}
    c = {name: max(float(x[I[name]]), 0.0) for name in ("S_S", "S_O", "S_NO", "X_BH")}
    mu_h = k["mu_H"] * np.exp(np.log(k["mu_H"] / 3.0) / 5.0 * (temperature - 15.0))
    rate = (mu_h * c["S_S"] / (k["K_S"] + c["S_S"]) * k["K_OH"] / (k["K_OH"] + c["S_O"])
            * c["S_NO"] / (k["K_NO"] + c["S_NO"]) * k["eta_g"] * c["X_BH"])
    return (1.0 - k["Y_H"]) / (2.86 * k["Y_H"]) * rate


class Balances:
    """Water, COD and nitrogen held in a plant, and what crosses its boundary or reacts, per day.

    Held: a reactor and a primary clarifier hold their volume times their
    concentrations, a settler layer its area times its height over 10, a
    flow lag its time constant times its loads (so T times its flow of
    water), a storage tank its volume (its water) times its concentrations
    (the tank must keep its starting volume: it gives what it takes), a
    digester its liquid volume times its states and its head space's volume
    times the gases' (ADM1's kg and kmol as g). In: the influents and the
    dose flows (water, and COD as the dose's S_S). Out: every outlet, and
    the digesters' gas (its H2 and CH4 COD at the head-space flow).
    Converted, in the reactors (the settlers do not react): nitrogen leaves
    as N2 at the denitrification rate; COD is oxidised: the oxygen the
    biology takes up, plus 2.86 g per g of nitrate-N denitrified, less 4.57
    g per g of N nitrified (the autotrophs build biomass COD from the oxygen
    they spend on ammonium). With the net change of nitrate, R_NO =
    nitrified - denitrified, that is O2 - 4.57 R_NO - 1.71 N2. The oxygen
    uptake and R_NO are the reactor's own derivative at KLa 0 less its
    dilution Q/V (in - x); N2 is worked out here from the published rate.
    At a digester's conversions: the oxygen and nitrate its feed brings take
    their COD equivalent (S_O + 2.86 S_NO) and the nitrate's N (to N2); its
    outflow's dissolved H2 and CH4 are stripped.
    """

    NAMES = ("water", "COD", "N")

    def __init__(self, plant, y0=None) -> None:
        self.plant = p = plant
        fs, w = p.flowsheet, p.wiring
        self.par = par = p.par1
        nitrogen = nitrogen_content(par)
        per = {"water": {}, "COD": {c: 1.0 for c in COD}, "N": nitrogen}
        digester = {"water": {}, "COD": {c: 1000.0 for c in DIGESTER_COD},
                    "N": {c: 14000.0 * f for c, f in DIGESTER_N.items()}}
        gas = {"water": {}, "COD": {"S_gas_h2": 1000.0, "S_gas_ch4": 1000.0}, "N": {}}
        y0 = p.initial_state() if y0 is None else y0
        self.weights = np.zeros((3, p.size))
        for b, name in enumerate(self.NAMES):
            for unit, part in w.state.items():
                u = fs.units[unit]
                if u.kind in ("reactor", "primary_clarifier"):
                    for c, f in per[name].items():
                        self.weights[b, part.start + I[c]] = u.volume * f
                elif u.kind == "settler":
                    layer = u.area * u.height / LAYERS
                    for c, f in per[name].items():       # slot c is stream index c below TEMP
                        self.weights[b, part.start + LAYERS * I[c]: part.start + LAYERS * (I[c] + 1)] = layer * f
                elif u.kind == "storage_tank":
                    # Its volume times its concentrations: linear in the state while the volume stays.
                    for c, f in (per[name].items() if name != "water" else ()):
                        self.weights[b, part.start + I[c]] = y0[part.start + Q] * f
                    if name == "water":
                        self.weights[b, part.start + Q] = 1.0
                elif u.kind == "digester":
                    for c, f in digester[name].items():
                        self.weights[b, part.start + A[c]] = u.volume * f
                    for c, f in gas[name].items():
                        self.weights[b, part.start + A[c]] = u.gas_volume * f
                else:                                     # a lag: loads, and its flow
                    for c, f in (per[name].items() if name != "water" else (("Q", 1.0),)):
                        self.weights[b, part.start + I[c]] = u.time * f
        self.weights[:, ~p.evolving()] = 0.0      # carried states (reactor Q, TSS, held oxygen) hold nothing
        # Tanks whose volume moves hold volume times concentrations: not linear in the state.
        evolving = p.evolving()
        self.tanks = []
        for part in (w.state[t.name] for t in w.kinds["storage"]):
            if evolving[part.start + Q]:
                per_tank = np.zeros((3, len(COMPONENTS)))
                for b, name in ((1, "COD"), (2, "N")):
                    for c, f in per[name].items():
                        per_tank[b, I[c]] = f
                        self.weights[b, part.start + I[c]] = 0.0
                self.tanks.append((part, per_tank))
        self.stream_weights = np.zeros((3, len(COMPONENTS)))
        self.stream_weights[0, Q] = 1.0
        for b, name in ((1, "COD"), (2, "N")):
            for c, f in per[name].items():
                self.stream_weights[b, I[c]] = f
        index = w.stream_index
        self.sources = [index[s.name] for s in fs.streams if fs.units[s.source.partition(".")[0]].kind == "influent"]
        self.sinks = [index[s.name] for s in fs.streams if fs.units[s.target.partition(".")[0]].kind == "outlet"]
        self.doses = [(index[fs.inlets(d.name)[0].name], index[fs.outlets(d.name)[0].name], d.concentration)
                      for d in w.kinds["dose"]]
        self.reactors = [(r, block, index[fs.inlets(r.name)[0].name], w.state[r.name])
                         for r, block in zip(w.kinds["reactor"], p.reactors)]
        self.digesters = [(index[fs.inlets(d.name)[0].name], w.state[d.name]) for d in w.kinds["digester"]]

    def held(self, y) -> np.ndarray:
        total = self.weights @ y
        for part, per_tank in self.tanks:
            x = y[part]
            total = total + x[Q] * (per_tank @ x)
        return total

    def load(self, s) -> np.ndarray:
        """What a stream carries per day: its flow, and its flow times its COD and its N."""
        v = np.array(s, dtype=float)
        v[Q] = 1.0
        return s[Q] * (self.stream_weights @ v)

    def fluxes(self, t, y, inflow) -> np.ndarray:
        """In, out and converted per day of each balance, as 3 x 3 (balance by term)."""
        evaluated = self.plant._evaluate(t, y, inflow)
        s = evaluated["streams"]
        into = sum(self.load(s[k]) for k in self.sources)
        for inlet, outlet, concentration in self.doses:
            flow = s[outlet][Q] - s[inlet][Q]
            into = into + np.array([flow, flow * concentration, 0.0])
        out = sum(self.load(s[k]) for k in self.sinks)
        converted = np.zeros(3)
        for r, block, inlet, part in self.reactors:
            x, u = y[part], np.append(s[inlet], 0.0)          # KLa 0: no aeration
            dilution = u[Q] / r.volume * (u[:Q] - x[:Q])
            reaction = bioreactor.rhs(x, u, block.PAR1, block.VOL1, block.SOSAT1, block.TEMPMODEL, block.ACTIVATE,
                                      block.DECAY)[:Q] - dilution
            # The rates run at the reactor's own temperature under its temperature model, else at its inflow's.
            n2 = r.volume * denitrification(self.par, x, x[TEMP] if block.TEMPMODEL else u[TEMP])
            uptake = -r.volume * reaction[I["S_O"]]
            converted += [0.0, uptake - 4.57 * r.volume * reaction[I["S_NO"]] - (4.57 - 2.86) * n2, n2]
        for (inlet, part), d in zip(self.digesters, evaluated["digester_y"]):
            feed, x = s[inlet], y[part]
            q_gas = d[47]
            out = out + np.array([0.0, 1000.0 * q_gas * (x[A["S_gas_h2"]] + x[A["S_gas_ch4"]]), 0.0])
            demand = feed[I["S_O"]] + 2.86 * feed[I["S_NO"]]
            stripped = 1000.0 * (x[A["S_h2"]] + x[A["S_ch4"]])
            converted += [0.0, feed[Q] * (demand + stripped), feed[Q] * feed[I["S_NO"]]]
        return np.stack([into, out, converted], axis=1)


# The solver's tolerance sets how closely the run follows the plant, not how closely the balances close.
RTOL = 1e-5


def integrate(plant, inflow, days, rtol=RTOL, start=None):
    """Run ``plant`` for ``days`` from ``start`` (default: its initial state) with each balance's terms
    as extra states.

    Every balance is a linear invariant of the extended system: held(y) - (in - out - converted),
    integrated, stays constant if and only if the plant conserves it. A BDF method keeps a linear
    invariant to rounding when its Newton matrix does: the Jacobian rows of the integrated net terms
    are therefore the balance weights times the plant's own Jacobian, so neither the solver's
    tolerance nor its Newton iterations leave a residual; what remains is the plant's own. (A storage
    tank whose volume moves holds volume times concentration, which is not linear: its share of
    the residual follows the solver's tolerance.) Returns the held amounts at both ends and the
    integrated in, out and converted (3 x 3 each).
    """
    from scipy import sparse
    from scipy.integrate import BDF

    mask = plant.evolving()
    n = int(mask.sum())
    y0 = plant.initial_state() if start is None else plant.prepare(start)
    b = Balances(plant, y0)
    full = y0.copy()
    differences = plant._evolving_differences()[0]
    weights = b.weights[:, mask]

    # The plant's own derivatives from its compiled engine (the same bits as plant.rhs, faster).
    from sludgekit.plant import _native

    engine = _native.engine(plant, inflow, y0, mask)

    def evolving(t, z):
        zp = np.empty(n)
        engine.rhs(t, np.ascontiguousarray(z), zp)
        return zp

    def rhs(t, z):
        full[mask] = z[:n]
        terms = b.fluxes(t, full, inflow)
        net = terms[:, 0] - terms[:, 1] - terms[:, 2]
        return np.concatenate([evolving(t, z[:n]), terms.ravel(), net])

    # The extended Jacobian: the plant's pattern, nine empty rows (the terms), then the net terms'
    # rows, dense over the evolving states; its data array is filled in place.
    pattern = differences.pattern.tocsc()
    top = sparse.vstack([pattern, sparse.csc_matrix((9, n)), sparse.csc_matrix(np.ones((3, n)))], format="csc")
    top.sort_indices()
    shape = (n + 12, n + 12)
    structure = sparse.csc_matrix((np.ones(top.nnz), top.indices, np.append(top.indptr, [top.nnz] * 12)), shape=shape)
    plant_entries = np.flatnonzero(structure.indices < n)
    net_entries = np.flatnonzero(structure.indices >= n + 9)
    # A digester's states are in kg and kmol per m3, some of them (dissolved hydrogen) near 1e-7.
    scale = np.ones(plant.size)
    for part in plant.digester_slices:
        scale[part] = 1e-3
    floor = 1e-6 * scale[mask]

    def jacobian(t, z):
        data = np.empty(pattern.nnz)
        differences.forward(lambda moved: evolving(t, moved), z[:n], evolving(t, z[:n]), data, floor)
        plant_part = sparse.csc_matrix((data, pattern.indices, pattern.indptr), shape=pattern.shape)
        out = structure.copy()
        out.data[plant_entries] = data
        out.data[net_entries] = (sparse.csc_matrix(weights) @ plant_part).toarray().T.ravel()
        return out

    z0 = np.concatenate([y0[mask], np.zeros(12)])
    atol = np.concatenate([np.maximum(floor, 1e-6 * np.abs(y0[mask])), np.ones(12)])
    solver = BDF(rhs, 0.0, z0, days, rtol=rtol, atol=atol, jac=jacobian)
    while solver.status == "running":
        solver.step()
    assert solver.status == "finished", solver.status
    end = y0.copy()
    end[mask] = solver.y[:n]
    return {"start": b.held(y0), "end": b.held(end), "terms": solver.y[n:n + 9].reshape(3, 3),
            "net": solver.y[n + 9:]}


def closing(run):
    """Each balance's residual, accumulated - (in - out - converted), relative to its largest term."""
    accumulated = run["end"] - run["start"]
    terms = np.column_stack([run["terms"], accumulated])
    return (accumulated - run["net"]) / np.abs(terms).max(axis=1)
