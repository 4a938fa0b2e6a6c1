"""The anaerobic digester (ADM1): steady states, mass balances, pH and structure.

The oracles are independent of the kernel: the Petersen matrix written by
process (the kernel sums the reaction terms by component), the charge
balance solved by a bracketing root finder, the equilibrium constants at
35 degC as tabled in the model description, and the COD, nitrogen and
carbon balances that every steady state must close.
"""

from decimal import Decimal

import numpy as np
import pytest
from scipy.integrate import solve_ivp
from scipy.optimize import brentq, root

from sludgekit import digester
from sludgekit.plant import _native
from sludgekit.plant import digestion as ad

PAR = ad.parameters()
P = ad.DIGESTER_PARAMETERS
FEED = ad.REFERENCE_FEED
S = {name: i for i, name in enumerate(ad.ADM1_STATES)}
Y = {name: i for i, name in enumerate(ad.DIGESTER_OUTPUTS)}
BIOMASS = ("X_su", "X_aa", "X_fa", "X_c4", "X_pro", "X_ac", "X_h2")


def rhs(x, u=FEED, par=PAR, V_gas=ad.V_GAS):
    return digester.rhs(x, u, par, ad.V_LIQ, V_gas)


def state(base=None, **values):
    x = np.zeros(29) if base is None else np.array(base, dtype=float)
    for name, value in values.items():
        x[S[name]] = value
    return x


@pytest.fixture(scope="module")
def steady():
    """The healthy steady state under the reference feed: integrated from the digested start, then
    polished by Newton on rhs = 0."""
    calls = iter(range(30000))    # some 3300 evaluations are needed: a faulty model fails, not hangs

    def counted(t, x):
        next(calls)
        return rhs(x)

    run = solve_ivp(counted, (0.0, 400.0), ad.DIGESTED_START, method="BDF", rtol=1e-10, atol=1e-12)
    assert run.status == 0
    polished = root(rhs, run.y[:, -1], method="hybr", options={"xtol": 1e-13})
    x = polished.x
    assert np.abs(rhs(x)).max() < 1e-12 * max(1.0, np.abs(x).max())
    return x


# ---------------------------------------------------------------------------
# The model written independently of the kernel

def constants(par=P):
    """Equilibrium, Henry and vapour-pressure constants at T_op (van 't Hoff)."""
    factor = 1.0 / par["T_base"] - 1.0 / par["T_op"]
    vth = lambda name: par[name] * np.exp(par["DH_" + name] / (100.0 * par["R"]) * factor)  # noqa: E731
    return {"K_w": vth("K_w"), "K_a_co2": vth("K_a_co2"), "K_a_IN": vth("K_a_IN"), "K_H_co2": vth("K_H_co2"),
            "K_H_ch4": vth("K_H_ch4"), "K_H_h2": vth("K_H_h2"),
            "p_gas_h2o": par["p_gas_h2o"] * np.exp(par["T_h2o"] * factor),
            **{k: par[k] for k in ("K_a_va", "K_a_bu", "K_a_pro", "K_a_ac")}}


def charge_terms(x, S_H, k):
    """The terms of the charge balance, which sum to zero at equilibrium."""
    ion = lambda K, c: k[K] * x[S[c]] / (k[K] + S_H)  # noqa: E731
    return np.array([x[S["S_cat"]], x[S["S_IN"]] - ion("K_a_IN", "S_IN"), S_H, -ion("K_a_co2", "S_IC"),
                     -ion("K_a_ac", "S_ac") / 64, -ion("K_a_pro", "S_pro") / 112, -ion("K_a_bu", "S_bu") / 160,
                     -ion("K_a_va", "S_va") / 208, -k["K_w"] / S_H, -x[S["S_an"]]])


def rates(x, S_H, par=P):
    """The 19 process rates by the formulas of the model, taken one by one."""
    k = constants(par)
    v = {name: x[i] for name, i in S.items()}
    hill = lambda g: (lambda K, n: K**n / (S_H**n + K**n))(  # noqa: E731
        10 ** (-(par[f"pH_LL_{g}"] + par[f"pH_UL_{g}"]) / 2), 3 / (par[f"pH_UL_{g}"] - par[f"pH_LL_{g}"]))
    I_IN = v["S_IN"] / (v["S_IN"] + par["K_S_IN"])
    I_h2 = lambda K: 1 / (1 + v["S_h2"] / par[K])  # noqa: E731
    S_nh3 = k["K_a_IN"] * v["S_IN"] / (k["K_a_IN"] + S_H)
    monod = lambda s, g: par[f"k_m_{g}"] * v[s] / (par[f"K_S_{g}"] + v[s])  # noqa: E731
    acidogenic = hill("aa") * I_IN
    c4 = v["S_va"] + v["S_bu"] + par["eps"]
    return np.array([
        par["k_dis"] * v["X_xc"], par["k_hyd_ch"] * v["X_ch"], par["k_hyd_pr"] * v["X_pr"],
        par["k_hyd_li"] * v["X_li"],
        monod("S_su", "su") * v["X_su"] * acidogenic,
        monod("S_aa", "aa") * v["X_aa"] * acidogenic,
        monod("S_fa", "fa") * v["X_fa"] * acidogenic * I_h2("K_I_h2_fa"),
        monod("S_va", "c4") * v["X_c4"] * v["S_va"] / c4 * acidogenic * I_h2("K_I_h2_c4"),
        monod("S_bu", "c4") * v["X_c4"] * v["S_bu"] / c4 * acidogenic * I_h2("K_I_h2_c4"),
        monod("S_pro", "pro") * v["X_pro"] * acidogenic * I_h2("K_I_h2_pro"),
        monod("S_ac", "ac") * v["X_ac"] * hill("ac") * I_IN / (1 + S_nh3 / par["K_I_nh3"]),
        monod("S_h2", "h2") * v["X_h2"] * hill("h2") * I_IN,
        *(par[f"k_dec_X{b[2:]}"] * v[b] for b in BIOMASS),
    ])


def petersen(par=P):
    """The stoichiometric matrix, one row per process as the model tables it (19 x 26)."""
    p = par
    M = np.zeros((19, 26))

    def row(j, **coefficients):
        for name, value in coefficients.items():
            M[j, S[name]] = value

    carbon = lambda j, products: -(sum(p[c] * f for c, f in products) - p[j])  # noqa: E731 -- -s_j
    row(0, X_xc=-1, S_I=p["f_sI_xc"], X_ch=p["f_ch_xc"], X_pr=p["f_pr_xc"], X_li=p["f_li_xc"], X_I=p["f_xI_xc"],
        S_IN=p["N_xc"] - p["f_xI_xc"] * p["N_I"] - p["f_sI_xc"] * p["N_I"] - p["f_pr_xc"] * p["N_aa"],
        S_IC=carbon("C_xc", [("C_sI", p["f_sI_xc"]), ("C_ch", p["f_ch_xc"]), ("C_pr", p["f_pr_xc"]),
                             ("C_li", p["f_li_xc"]), ("C_xI", p["f_xI_xc"])]))
    row(1, X_ch=-1, S_su=1, S_IC=carbon("C_ch", [("C_su", 1)]))
    row(2, X_pr=-1, S_aa=1, S_IC=carbon("C_pr", [("C_aa", 1)]))
    row(3, X_li=-1, S_su=1 - p["f_fa_li"], S_fa=p["f_fa_li"],
        S_IC=carbon("C_li", [("C_su", 1 - p["f_fa_li"]), ("C_fa", p["f_fa_li"])]))
    uptakes = [
        (4, "S_su", "su", {"S_h2": p["f_h2_su"], "S_bu": p["f_bu_su"], "S_pro": p["f_pro_su"], "S_ac": p["f_ac_su"]}),
        (5, "S_aa", "aa", {"S_h2": p["f_h2_aa"], "S_va": p["f_va_aa"], "S_bu": p["f_bu_aa"],
                           "S_pro": p["f_pro_aa"], "S_ac": p["f_ac_aa"]}),
        (6, "S_fa", "fa", {"S_h2": 0.30, "S_ac": 0.70}),
        (7, "S_va", "c4", {"S_h2": 0.15, "S_pro": 0.54, "S_ac": 0.31}),
        (8, "S_bu", "c4", {"S_h2": 0.20, "S_ac": 0.80}),
        (9, "S_pro", "pro", {"S_h2": 0.43, "S_ac": 0.57}),
        (10, "S_ac", "ac", {"S_ch4": 1.0}),
        (11, "S_h2", "h2", {"S_ch4": 1.0}),
    ]
    content = {"S_su": "C_su", "S_aa": "C_aa", "S_fa": "C_fa", "S_va": "C_va", "S_bu": "C_bu", "S_pro": "C_pro",
               "S_ac": "C_ac", "S_ch4": "C_ch4"}
    for j, substrate, group, products in uptakes:
        Y_ = p[f"Y_{group}"]
        biomass = "X_" + group
        made = {name: (1 - Y_) * f for name, f in products.items()}
        row(j, **made, **{substrate: -1, biomass: Y_})
        nitrogen = -Y_ * p["N_bac"] + (p["N_aa"] if substrate == "S_aa" else 0.0)
        taken = [(content[n], f) for n, f in made.items() if n != "S_h2"] + [("C_bac", Y_)]
        M[j, S["S_IN"]] = nitrogen
        M[j, S["S_IC"]] = -(sum(p[c] * f for c, f in taken) - (p[content[substrate]] if substrate != "S_h2" else 0))
    for j, b in enumerate(BIOMASS, start=12):
        row(j, **{b: -1, "X_xc": 1, "S_IN": p["N_bac"] - p["N_xc"], "S_IC": p["C_bac"] - p["C_xc"]})
    return M


def S_H_of(x):
    return digester.outputs(x, FEED, PAR)[Y["S_H"]]


# ---------------------------------------------------------------------------
# The healthy steady state

def test_the_steady_state_closes_cod_nitrogen_and_carbon(steady):
    x = steady
    y = digester.outputs(x, FEED, PAR)
    q_in, q_gas = FEED[ad.ADM1_STREAM.index("Q")], y[Y["q_gas"]]
    assert q_gas > 0.0
    gas_h2, gas_ch4, gas_co2 = x[26:]
    balances = {   # (in, out with the liquid, out with the gas), per day
        "COD": (q_in * ad.cod(FEED), q_in * ad.cod(x), q_gas * (gas_h2 + gas_ch4)),
        "N": (q_in * ad.nitrogen(FEED), q_in * ad.nitrogen(x), 0.0),
        "C": (q_in * ad.carbon(FEED), q_in * ad.carbon(x), q_gas * (gas_co2 + P["C_ch4"] * gas_ch4)),
    }
    for name, (into, liquid, gas) in balances.items():
        assert abs(into - liquid - gas) <= 1e-9 * into, (name, into, liquid, gas)
    # The gas carries a large share of the COD and carbon, so the gas terms count.
    assert balances["COD"][2] > 0.3 * balances["COD"][0]
    assert balances["C"][2] > 0.1 * balances["C"][0]


def test_the_steady_state_is_healthy_and_its_outputs_agree(steady):
    x = steady
    u = FEED.copy()
    u[28:] = (1.0, 2.0, 3.0, 4.0, 5.0)
    y = digester.outputs(x, u, PAR)
    assert 7.0 < y[Y["pH"]] < 7.5
    assert y[Y["S_H"]] == pytest.approx(10 ** -y[Y["pH"]], rel=1e-14)
    dry = y[Y["P_gas"]] - constants()["p_gas_h2o"]
    assert 0.55 < y[Y["p_gas_ch4"]] / dry < 0.7
    assert y[Y["p_gas_h2"]] < 1e-4 and x[S["S_ac"]] < 0.5
    assert all(x[S[b]] > 0.05 for b in BIOMASS)
    # The methanogens convert most of the degradable feed COD: kg CH4/d = COD/4.
    degradable = FEED[ad.ADM1_STREAM.index("Q")] * (ad.cod(FEED) - FEED[S["X_I"]] - FEED[S["S_I"]])
    assert 0.5 < 4.0 * y[Y["methane"]] / degradable < 1.0
    # Methane as a flow of partial pressure, the gas flow at P_atm, the ions against their totals.
    RT = P["R"] * P["T_op"]
    assert y[Y["methane"]] == pytest.approx(16.0 / RT * y[Y["q_gas"]] * y[Y["p_gas_ch4"]], rel=1e-13)
    assert y[Y["q_gas_atm"]] * P["P_atm"] == pytest.approx(y[Y["q_gas"]] * y[Y["P_gas"]], rel=1e-14)
    assert y[Y["q_gas"]] == pytest.approx(P["k_p"] * (y[Y["P_gas"]] - P["P_atm"]), rel=1e-12)
    assert y[Y["S_co2"]] + y[Y["S_hco3_ion"]] == pytest.approx(x[S["S_IC"]], rel=1e-14)
    assert y[Y["S_nh4_ion"]] + y[Y["S_nh3"]] == pytest.approx(x[S["S_IN"]], rel=1e-14)
    # The outflow: the reactor's concentrations, the feed's flow and extras, at 35 degC.
    assert np.array_equal(y[:26], x[:26])
    assert y[26] == u[26] and np.array_equal(y[28:33], u[28:33])
    assert y[27] == pytest.approx(35.0, abs=1e-12)


@pytest.mark.parametrize("V_gas", [30.0, 3000.0])
def test_the_head_space_volume_leaves_the_steady_state_alone(steady, V_gas):
    assert np.abs(rhs(steady, V_gas=V_gas)).max() < 1e-11


def test_feed_level_substrate_and_little_biomass_sour_the_digester():
    x0 = ad.DIGESTED_START.copy()
    for name in ("X_ch", "X_pr", "X_li"):
        x0[S[name]] = FEED[S[name]]
    for name in BIOMASS:
        x0[S[name]] = 0.01
    run = solve_ivp(lambda t, x: rhs(x), (0.0, 10.0), x0, method="BDF", rtol=1e-6, atol=1e-9, t_eval=[5.0, 10.0])
    assert run.status == 0
    for x in run.y.T:
        y = digester.outputs(x, FEED, PAR)
        assert y[Y["pH"]] < 6.0
        assert x[S["S_ac"]] > 2.0


# ---------------------------------------------------------------------------
# pH

PH_STATES = {
    "water": state(),
    "strong acid": state(S_an=0.1),
    "strong base": state(S_cat=0.1),
    "soured": state(S_ac=10.0, S_pro=2.0, S_bu=1.0, S_va=1.0, S_IC=0.01, S_IN=0.001, S_an=0.02),
    "alkaline": state(S_cat=0.3, S_IN=0.2, S_IC=0.01),
    "digested start": ad.DIGESTED_START,
    "acids without base": state(S_ac=1e-3, S_IC=1e-3),
}


@pytest.mark.parametrize("name", [*PH_STATES, "steady"])
def test_S_H_is_the_root_of_the_charge_balance(name, request):
    x = request.getfixturevalue("steady") if name == "steady" else PH_STATES[name]
    k = constants()
    S_H = S_H_of(x)
    terms = charge_terms(x, S_H, k)
    assert abs(terms.sum()) <= 1e-13 * np.abs(terms).max()
    z = brentq(lambda z: charge_terms(x, np.exp(z), k).sum(), np.log(1e-15), np.log(10.0), xtol=1e-15, rtol=1e-15)
    assert S_H == pytest.approx(np.exp(z), rel=1e-12)


def test_the_pH_depends_on_the_call_alone():
    # No start carried over from an earlier evaluation: the same state gives the same bits whatever came before.
    x = ad.DIGESTED_START
    first = digester.outputs(x, FEED, PAR), rhs(x)
    for other in PH_STATES.values():
        digester.outputs(other, FEED, PAR)
        rhs(other)
    again = digester.outputs(x, FEED, PAR), rhs(x)
    assert all(a.tobytes() == b.tobytes() for a, b in zip(first, again))


def test_a_nan_state_gives_a_nan_pH_not_a_made_up_one():
    y = digester.outputs(state(S_IC=np.nan), FEED, PAR)
    assert np.isnan(y[Y["S_H"]]) and np.isnan(y[Y["pH"]])


# ---------------------------------------------------------------------------
# Temperature

# A state with no dissolved gas (so transfer runs into the liquid only) and a head space below
# atmospheric pressure (so nothing flows out of it).
GAS_ONLY = state(S_gas_h2=1e-3, S_gas_ch4=0.1, S_gas_co2=0.005)


def observed_constants(par):
    """The constants the block uses, read back from its outputs and derivatives."""
    y = digester.outputs(GAS_ONLY, FEED, par)
    still = FEED.copy()
    still[26] = 0.0
    transfer = rhs(GAS_ONLY, still, par)[26:] * ad.V_GAS / ad.V_LIQ / -par[list(P).index("k_L_a")]
    acid = state(S_ac=0.1, S_IC=0.05, S_IN=0.05, S_an=0.01)
    ya = digester.outputs(acid, FEED, par)
    assert y[Y["q_gas"]] == 0.0
    return {
        "K_w": y[Y["S_H"]] ** 2,                                   # pure water
        "K_a_co2": ya[Y["S_H"]] * ya[Y["S_hco3_ion"]] / ya[Y["S_co2"]],
        "K_a_IN": ya[Y["S_H"]] * ya[Y["S_nh3"]] / ya[Y["S_nh4_ion"]],
        "K_a_ac": ya[Y["S_H"]] * ya[Y["S_ac_ion"]] / (acid[S["S_ac"]] - ya[Y["S_ac_ion"]]),
        "K_H_h2": transfer[0] / (16.0 * y[Y["p_gas_h2"]]),
        "K_H_ch4": transfer[1] / (64.0 * y[Y["p_gas_ch4"]]),
        "K_H_co2": transfer[2] / y[Y["p_gas_co2"]],
        "p_gas_h2o": y[Y["P_gas"]] - y[Y["p_gas_h2"]] - y[Y["p_gas_ch4"]] - y[Y["p_gas_co2"]],
    }


AT_35 = {"K_w": "2.0788e-14", "K_a_co2": "4.9371e-7", "K_a_IN": "1.1103e-9", "K_a_ac": "1.7378e-5",
         "K_H_co2": "0.027147", "K_H_ch4": "0.0011619", "K_H_h2": "7.3847e-4", "p_gas_h2o": "0.055668"}


@pytest.mark.parametrize("name", AT_35)
def test_the_constants_at_35_degC_match_the_tabled_values(name):
    tabled = Decimal(AT_35[name])
    half_unit = 0.5 * 10.0 ** tabled.as_tuple().exponent
    assert abs(observed_constants(PAR)[name] - float(tabled)) <= half_unit * (1 + 1e-9)


def test_at_the_base_temperature_the_constants_are_their_base_values():
    observed = observed_constants(ad.parameters(T_op=P["T_base"]))
    for name in AT_35:
        assert observed[name] == pytest.approx(P[name], rel=1e-12), name


# ---------------------------------------------------------------------------
# Rates and stoichiometry

def test_the_reaction_terms_are_the_rates_through_the_petersen_matrix(steady):
    # With no flow and no gas transfer the derivatives are the reaction terms alone.
    still = FEED.copy()
    still[26] = 0.0
    par = ad.parameters(k_L_a=0.0)
    M = petersen()
    rng = np.random.default_rng(7)
    # At the steady state every process runs: the comparison covers all 19 rates.
    assert np.all(rates(steady, S_H_of(steady)) > 0.0)
    for x in (steady, steady * rng.uniform(0.3, 3.0, 29), ad.DIGESTED_START):
        expected = rates(x, S_H_of(x)) @ M
        got = rhs(x, still, par)[:26]
        scale = np.abs(M).T @ np.abs(rates(x, S_H_of(x)))     # the size of the largest contributions
        assert np.all(np.abs(got - expected) <= 1e-12 * scale + 1e-300), np.abs(got - expected) / (scale + 1e-300)


def test_disintegration_releases_no_inorganic_nitrogen_or_carbon():
    still = FEED.copy()
    still[26] = 0.0
    dx = rhs(state(X_xc=2.0, S_IN=0.01, S_IC=0.01), still, ad.parameters(k_L_a=0.0))
    assert dx[S["X_xc"]] == -P["k_dis"] * 2.0
    assert dx[S["S_I"]] == pytest.approx(P["f_sI_xc"] * P["k_dis"] * 2.0, rel=1e-15)
    assert abs(dx[S["S_IN"]]) < 1e-17 and abs(dx[S["S_IC"]]) < 1e-17


def test_valerate_and_butyrate_uptake_is_defined_without_either_acid():
    x = state(ad.DIGESTED_START, S_va=0.0, S_bu=0.0)
    dx = rhs(x)
    assert np.all(np.isfinite(dx))
    # Without acids the C4 degraders only decay.
    assert dx[S["X_c4"]] == pytest.approx(-P["k_dec_Xc4"] * x[S["X_c4"]] - FEED[26] / ad.V_LIQ * x[S["X_c4"]])


# ---------------------------------------------------------------------------
# Structure

KERNELS = {   # each kernel as a function of its inputs concatenated: x then u
    "digester.rhs": lambda v: rhs(v[:29], v[29:]),
    "digester.outputs": lambda v: digester.outputs(v[:29], v[29:], PAR),
}


@pytest.mark.parametrize("kernel", KERNELS)
def test_every_input_an_output_changes_with_is_declared(kernel, steady):
    declared = _native.reads(kernel)
    f = KERNELS[kernel]
    rng = np.random.default_rng(11)
    u = FEED.copy()
    u[27:] = (15.0, 1.0, 2.0, 3.0, 4.0, 5.0)
    seen = np.zeros_like(declared)
    for _ in range(3):
        v = np.r_[steady * rng.uniform(0.8, 1.2, 29), u * rng.uniform(0.5, 1.5, 33)]
        v[:26] += 1e-3     # every feed and state component present
        f0 = f(v)
        assert declared.shape == (len(f0), len(v))
        for j in range(len(v)):
            for step in (1e-6, 1e-2):
                for sign in (1.0, -1.0):
                    moved = v.copy()
                    moved[j] += sign * step * max(1e-3, abs(v[j]))
                    seen[:, j] |= f(moved) != f0
    missing = np.argwhere(seen & ~declared)
    assert not len(missing), f"output <- input {missing[:5].tolist()} not declared"
    # The differences see almost all that is declared, so a missing declaration would show.
    assert seen.sum() > 0.9 * declared.sum()
