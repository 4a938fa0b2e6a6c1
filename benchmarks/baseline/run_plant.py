"""Simulate the activated-sludge plant of examples/plant.py.

    python examples/run_plant.py                  # 100 days, constant influent, to steady state
    python examples/run_plant.py --scenario diurnal --dose 2 --plot diurnal.png
    python examples/run_plant.py --help

By default the plant runs for 100 days with a constant influent (a stiff BDF
integration whose finite-difference Jacobian follows the wiring's sparsity
pattern), prints the effluent and the five reactors, and saves a plot of the
effluent ammonium, nitrate and suspended solids over time with the settler's
suspended-solids profile.

The diurnal scenario starts from that steady state and runs two weeks of a
synthetic dry-weather influent (see ``diurnal_influent``).
"""

from __future__ import annotations

import argparse
import math
import sys
import time
from pathlib import Path

import numpy as np
from scipy.integrate import solve_ivp
from scipy.optimize import root

sys.path.insert(0, str(Path(__file__).resolve().parent))
import plant  # noqa: E402
from plant import I, LAYERS, N, Q, SLOTS, STREAM_COMPONENTS, TEMP, TSS, UNITS  # noqa: E402

DYNAMIC_DAYS = 14.0

# Components that rise and fall with the daily load; S_I, S_ALK and the rest
# of the influent stay at their constant concentrations.
DAILY_LOAD = [I[name] for name in ("S_S", "X_I", "X_S", "X_BH", "S_NH", "S_ND", "X_ND", "TSS")]


def diurnal_influent(start: float, temperature: float):
    """A synthetic dry-weather influent starting at ``start`` (days).

    - Flow: the constant flow times a daily wave with a morning rise, a
      midday peak (+25 %) and a night low (-25 %), with a second harmonic
      (+-6 %) that sharpens the peak, and a weekly factor that lowers the
      weekend (days 5 and 6 of each week) by up to 8 %.
    - Load: the biodegradable COD, the particulates, ammonium and organic
      nitrogen follow their own daily wave (+-30 %), about 1.5 hours behind
      the flow, as the sewer delivers the morning load after the morning flow.
    - The curves are smooth, so the stiff solver is never forced through a
      step; before ``start`` the influent is constant.
    """
    base = plant.constant_influent()
    base[TEMP] = temperature

    def influent(t: float) -> np.ndarray:
        tau = t - start
        if tau <= 0.0:
            return base
        day = tau % 1.0
        weekly = 1.0 - 0.04 * (1.0 - math.cos(2.0 * math.pi * (tau - 2.5) / 7.0))
        flow = (1.0 + 0.25 * math.sin(2.0 * math.pi * (day - 0.30))
                + 0.06 * math.sin(4.0 * math.pi * (day - 0.05))) * weekly
        load = 1.0 + 0.30 * math.sin(2.0 * math.pi * (day - 0.36))
        s = base.copy()
        s[Q] *= flow
        s[DAILY_LOAD] *= load
        return s

    return influent


def parse_args(argv: list[str] | None = None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        description="Simulate a five-reactor activated-sludge plant with a 10-layer clarifier.")
    parser.add_argument("--days", type=float, default=100.0,
                        help="days with the constant influent (default: 100)")
    parser.add_argument("--scenario", choices=["constant", "diurnal"], default="constant",
                        help="after the constant days, run two weeks of a diurnal influent (default: constant)")
    parser.add_argument("--dose", type=float, default=0.0, metavar="M3_PER_DAY",
                        help="external carbon dose flow into reactor 1, m3/d (default: 0)")
    parser.add_argument("--reactive-settler", action="store_true",
                        help="let the biological reactions go on in the clarifier layers")
    parser.add_argument("--temperature", type=float, default=None, metavar="DEGC",
                        help="influent temperature; with it the reactor and layer temperatures become states "
                             "(default: 15, as a fixed temperature)")
    parser.add_argument("--polish", action="store_true",
                        help="polish the steady state of the constant run with a root solver")
    parser.add_argument("--plot", default="plant.png", metavar="FILE",
                        help="where to save the plot (default: plant.png)")
    parser.add_argument("--no-plot", action="store_true", help="save no plot")
    return parser.parse_args(argv)


class Progress:
    """Reports the simulated day on stderr as the solver advances."""

    def __init__(self, total: float, offset: float = 0.0) -> None:
        self.total, self.offset, self.shown = total, offset, -1
        self.live = sys.stderr.isatty()

    def __call__(self, t: float) -> None:
        day = int(t - self.offset)
        if day <= self.shown:
            return
        if self.live:
            print(f"\r  simulated day {day:>4d} of {self.total:g}", end="", file=sys.stderr, flush=True)
        elif day // 10 > self.shown // 10:   # a line every ten days in a log
            print(f"  simulated day {day} of {self.total:g}", file=sys.stderr, flush=True)
        self.shown = day

    def done(self) -> None:
        if self.live or self.shown < self.total:
            end = "\r" if self.live else ""
            print(f"{end}  simulated day {self.total:>4g} of {self.total:g}", file=sys.stderr, flush=True)


def integrate(p: plant.Plant, y0: np.ndarray, t0: float, t1: float, samples: int):
    """Integrate from y0 over [t0, t1]; returns the solution with full plant states."""
    progress = Progress(t1 - t0, t0)
    # The solver sees only the states that evolve: the carried ones (each
    # reactor's TSS and Q, and its temperature when it follows the inflow)
    # have zero derivatives and would only stall the Jacobian estimate.
    mask = p.settling_states()
    full = y0.copy()
    evaluations = 0

    def rhs(t, z):
        nonlocal evaluations
        evaluations += 1
        progress(t)
        full[mask] = z
        return p.rhs(t, full)[mask]

    # Loads in the flow lag are flow times concentration: scale their tolerance.
    atol = np.full(p.size, 1e-6)
    atol[p.lag_slice] = 1e-6 * p.config.q_return
    sparsity = p.jac_sparsity()[mask][:, mask]
    sol = solve_ivp(rhs, (t0, t1), y0[mask], method="BDF", jac_sparsity=sparsity,
                    rtol=1e-6, atol=atol[mask], t_eval=np.linspace(t0, t1, samples))
    progress.done()
    if not sol.success:
        raise SystemExit(f"integration failed: {sol.message}")
    states = np.repeat(y0[:, None], len(sol.t), axis=1)
    states[mask] = sol.y
    sol.y = states
    sol.evaluations = evaluations   # nfev leaves out those of the Jacobian estimates
    return sol


def polish(p: plant.Plant, y: np.ndarray) -> np.ndarray:
    """Newton-polish a near steady state; the carried states stay as they are.

    The unknowns and residuals are scaled by the size of each state, since
    the flow lag holds loads (flow times concentration) of order 1e7 beside
    concentrations of order 1.
    """
    mask = p.settling_states()
    scale = np.maximum(np.abs(y[mask]), 1.0)
    full = y.copy()

    def residual(z):
        full[mask] = z * scale
        return p.rhs(0.0, full)[mask] / scale

    before = np.abs(residual(y[mask] / scale)).max()
    result = root(residual, y[mask] / scale, method="hybr")
    after = np.abs(residual(result.x)).max()
    if not result.success or not after < before:
        print(f"  polishing did not converge ({result.message}); keeping the integrated state", file=sys.stderr)
        return y
    polished = y.copy()
    polished[mask] = result.x * scale
    print(f"  polished: largest relative derivative {before:.1e} -> {after:.1e} per day", file=sys.stderr)
    return polished


def print_tables(p: plant.Plant, t: float, y: np.ndarray) -> None:
    s = p.streams(t, y)
    effluent = s["effluent"]
    print(f"\nEffluent at day {t:g}")
    print(f"{'component':<10} {'unit':<9} {'value':>12}")
    for k, name in enumerate(STREAM_COMPONENTS[:16]):
        print(f"{name:<10} {UNITS[name]:<9} {effluent[k]:12.4f}")

    reactors = [y[part] for part in p.reactor_slices]
    print(f"\nReactor outlets at day {t:g}")
    header = "".join(f"{'R' + str(k + 1):>12}" for k in range(len(reactors)))
    print(f"{'component':<10} {'unit':<9}{header}")
    outlets = s["reactor_outflows"]
    for k, name in enumerate(STREAM_COMPONENTS[:16]):
        values = [outlet[k] for outlet in outlets]
        print(f"{name:<10} {UNITS[name]:<9}" + "".join(f"{v:12.4f}" for v in values))


def save_plot(p: plant.Plant, sol, path: str, dynamic_from: float | None) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    effluent = np.array([p.streams(t, sol.y[:, k])["effluent"] for k, t in enumerate(sol.t)])
    fig, (ax, ax_profile) = plt.subplots(1, 2, figsize=(12, 4.5), gridspec_kw={"width_ratios": [2.2, 1]})
    ax.plot(sol.t, effluent[:, I["S_NH"]], label="S_NH (g N/m3)")
    ax.plot(sol.t, effluent[:, I["S_NO"]], label="S_NO (g N/m3)")
    ax.plot(sol.t, effluent[:, TSS], label="TSS (g SS/m3)")
    if dynamic_from is not None:
        ax.axvline(dynamic_from, color="grey", lw=0.8, ls="--")
    ax.set_xlabel("time (d)")
    ax.set_ylabel("effluent concentration")
    ax.set_title("Effluent")
    ax.set_ylim(bottom=0)
    ax.legend()
    ax.grid(alpha=0.3)

    settler = sol.y[p.settler_slice, -1]
    tss = settler[10 * TSS: 10 * TSS + LAYERS]
    depth = (np.arange(LAYERS) + 0.5) * p.config.depth / LAYERS
    ax_profile.semilogx(tss, depth, "o-")
    ax_profile.axhline((p.config.feed_layer - 0.5) * p.config.depth / LAYERS, color="grey", lw=0.8, ls="--",
                       label="feed layer")
    ax_profile.invert_yaxis()
    ax_profile.set_xlabel("TSS (g SS/m3)")
    ax_profile.set_ylabel("depth (m)")
    ax_profile.set_title(f"Settler at day {sol.t[-1]:g}")
    ax_profile.legend()
    ax_profile.grid(alpha=0.3, which="both")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    print(f"\nplot saved to {path}")


def main(argv: list[str] | None = None) -> None:
    args = parse_args(argv)
    temperature = 15.0 if args.temperature is None else args.temperature
    start = args.days
    if args.scenario == "diurnal":
        influent = diurnal_influent(start, temperature)
    else:
        base = plant.constant_influent()
        base[TEMP] = temperature
        influent = plant.constant(base)
    config = plant.PlantConfig(influent=influent, dose_flow=args.dose, reactive_settler=args.reactive_settler,
                               tempmodel=0.0 if args.temperature is None else 1.0)
    p = plant.Plant(config)

    began = time.perf_counter()
    print(f"constant influent for {args.days:g} days", file=sys.stderr)
    sol = integrate(p, p.initial_state(), 0.0, args.days, samples=max(2, int(args.days * 4) + 1))
    evaluations = sol.evaluations
    y = sol.y[:, -1]
    if args.polish:
        y = polish(p, y)
        sol.y[:, -1] = y
    dynamic_from = None
    if args.scenario == "diurnal":
        print(f"diurnal influent for {DYNAMIC_DAYS:g} days", file=sys.stderr)
        dyn = integrate(p, y, start, start + DYNAMIC_DAYS, samples=int(DYNAMIC_DAYS * 96) + 1)
        evaluations += dyn.evaluations
        sol.t = np.concatenate([sol.t, dyn.t[1:]])
        sol.y = np.concatenate([sol.y, dyn.y[:, 1:]], axis=1)
        dynamic_from = start
    print(f"simulated in {time.perf_counter() - began:.1f} s "
          f"({evaluations} right-hand-side evaluations)", file=sys.stderr)

    print_tables(p, sol.t[-1], sol.y[:, -1])
    if not args.no_plot:
        save_plot(p, sol, args.plot, dynamic_from)


if __name__ == "__main__":
    main()
