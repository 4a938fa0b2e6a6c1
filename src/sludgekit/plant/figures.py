"""Figures of plant runs: what an engineer asks first of a run, a comparison, the settler and the mass balance.

    >>> from sludgekit.plant import Plant, PlantConfig, figures, influent
    >>> plant, controlled = Plant(), Plant(PlantConfig(oxygen_control="pi", nitrate_control=True))
    >>> steady = plant.steady_state(progress=False)
    >>> storm = plant.simulate(1, influent=influent.storm(), start=steady, progress=False)
    >>> closed = controlled.simulate(1, influent=influent.storm(), start=controlled.steady_state(progress=False),
    ...                              progress=False)
    >>> figures.dynamic(storm, "storm.png", before=steady, name="plant.toml")   # also storm.plot(...)
    <Figure size ... with ... Axes>
    >>> figures.compare([storm, closed], ("open", "controlled"), "compare.png")
    <Figure size ... with ... Axes>
    >>> figures.settler(storm, "settler.png", t=[0, 0.5, 1])                   # also storm.plot_settler(...)
    <Figure size ... with 1 Axes>
    >>> figures.balance(storm, "balance.png")                                  # COD and nitrogen, in and out
    <Figure size ... with 2 Axes>

- :func:`dynamic`: the influent flow, effluent nitrogen and suspended solids
  against their limits, the evaluated window shaded, and the settler's
  solids profile;
- :func:`compare`: two or more runs overlaid: oxygen in the aerated
  reactors, nitrate in reactor 2 and the effluent, effluent ammonium and
  the actuators (each aerated reactor's KLa, the internal recycle);
- :func:`settler`: suspended solids by layer depth, the feed layer marked;
- :func:`balance`: COD and nitrogen over the evaluated window, in
  (influent, external carbon) against out (effluent, waste sludge, methane).

Each takes an optional ``path`` to save to (the Agg backend; the format
follows the suffix) and returns the matplotlib Figure. The evaluated window
of a dynamic run is the one :func:`~sludgekit.plant.evaluate` takes by
default (the last 7 days, or the influent's own evaluation days) unless a
``window=(start, end)`` in days is given.
"""

from __future__ import annotations

import os
import re

import numpy as np

from .evaluation import LIMITS, WINDOW_DAYS, _window, default_window, evaluate
from .streams import INDEX, LAYERS, Q, UNITS, composites

__all__ = ["dynamic", "compare", "settler", "balance", "evaluation_window", "title"]

#: Kilograms of COD per kilogram of methane (CH4 + 2 O2: 64 g O2 per 16 g CH4).
METHANE_COD = 4.0
# Colours of the quantities the figures show, the same in every figure.
COLOURS = {"S_NH": "tab:blue", "S_NO": "tab:orange", "Ntot": "tab:green", "TSS": "tab:brown", "Q": "tab:cyan",
           "COD": "tab:purple"}
WINDOW_COLOUR = "#dddddd"
RUN_STYLES = ("-", "--", ":", "-.")
# Influent flow points per day on the dynamic plot: the influent is cheap to evaluate, and its storms last hours.
FLOW_POINTS_PER_DAY = 288


def _pyplot(path):
    import matplotlib

    if path is not None:
        matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def _finish(fig, plt, path) -> None:
    if path is not None:
        fig.savefig(path, dpi=110)
        plt.close(fig)


def evaluation_window(result) -> tuple[float, float] | None:
    """The window :func:`~sludgekit.plant.evaluate` takes by default for ``result`` (days), or None for a
    steady state (evaluated at an instant) and a result without quadrature nodes."""
    nodes = getattr(result, "nodes", None)
    if result.max_derivative is not None or nodes is None:
        return None
    start, end = default_window(result.influent, nodes.start, nodes.end)
    length = getattr(result.influent, "evaluation_days", None)
    return _window(nodes, start, end, WINDOW_DAYS if length is None else length)


def _chosen_window(result, window) -> tuple[float, float] | None:
    """``window`` checked against the run (as an evaluation checks it), or the run's evaluation window."""
    if window is None:
        return evaluation_window(result)
    start, end = (float(v) for v in window)
    nodes = getattr(result, "nodes", None)
    if nodes is not None:
        return _window(nodes, start, end)
    if not (result.time[0] <= start < end <= result.time[-1]):
        raise ValueError(f"the window from day {start:g} to {end:g} must lie within the run, days "
                         f"{result.time[0]:g} to {result.time[-1]:g}, and end after it starts")
    return start, end


def _seed(influent) -> str | None:
    found = re.search(r"\(seed ([^)]+)\)", getattr(influent, "description", "") or "")
    return found.group(1) if found else None


def _config_name(result, name: str | None) -> str:
    if name is not None:
        return str(name)
    from .config import PlantConfig

    same = result.config.replace(influent="constant") == PlantConfig()
    return "reference plant" if same else "plant"


def title(result, name: str | None = None) -> str:
    """What was run: the configuration's ``name`` (a file name; default: "reference plant" or "plant"), the
    influent with its seed, and the days."""
    return f"{_config_name(result, name)}, {_run_words(result)}"


def _run_words(result) -> str:
    """The influent with its seed, and the days."""
    influent = result.influent
    words = f"{getattr(influent, 'name', 'influent')} influent"
    seed = _seed(influent)
    if seed is not None:
        words += f" (seed {seed})"
    days = result.time[-1] - result.time[0]
    steady = " to the steady state" if result.max_derivative is not None else ""
    return f"{words}, {days:g} d{steady}"


def _legend(ax, handles=None, **options):
    """A legend beside the axes, on the right, where it covers no data."""
    kwargs = dict(loc="upper left", bbox_to_anchor=(1.01, 1.0), borderaxespad=0.0, fontsize="small",
                  frameon=False)
    kwargs.update(options)
    return ax.legend(handles=handles, **kwargs) if handles is not None else ax.legend(**kwargs)


def _limit(ax, quantity: str, colour: str | None = None) -> None:
    limit = LIMITS[quantity]
    ax.axhline(limit, color=colour or COLOURS.get(quantity, "black"), ls=(0, (1, 1.5)), lw=1.3,
               label=f"{quantity} limit {limit:g} {UNITS.get(quantity, 'g N/m3')}", zorder=1.5)


def _shade(ax, window, label: bool) -> None:
    if window is not None:
        ax.axvspan(*window, color=WINDOW_COLOUR, zorder=0,
                   label=f"evaluated, days {window[0]:g} to {window[1]:g}" if label else None)


def _top(ax, *values: float) -> None:
    """Room for the data and the limits drawn (the limit lines in view even where the data stay below)."""
    finite = [v for v in values if np.isfinite(v)]
    ax.set_ylim(0.0, 1.08 * max(finite) if finite and max(finite) > 0 else 1.0)


def _effluent(result) -> tuple[np.ndarray, np.ndarray]:
    """Times and effluent stream vectors: the quadrature nodes of a dynamic run (denser than its samples),
    else the samples."""
    nodes = getattr(result, "nodes", None)
    if nodes is not None and result.max_derivative is None:
        return nodes.t, nodes.effluent
    return result.time, result.effluent.to_numpy()


def dynamic(result, path: str | os.PathLike | None = None, *, before=None, window=None,
            name: str | None = None):
    """The run over time: influent flow, effluent nitrogen (S_NH, S_NO, Ntot) and TSS with their limits, the
    evaluated window shaded, and the settler's solids profile at the run's start and end.

    ``before``: a run to show in panels of its own on the left (the steady state a dynamic run started from).
    ``window``: the evaluated window to shade (days; default: the run's evaluation window, none for a steady
    state). ``name``: the configuration's name or file, for the title.
    """
    plt = _pyplot(path)
    runs = [r for r in (before, result) if r is not None]
    fig = plt.figure(figsize=(5.0 * len(runs) + 6.0, 8.6), layout="constrained")
    grid = fig.add_gridspec(3, len(runs) + 1, width_ratios=[2.0] * len(runs) + [1.4], height_ratios=[0.7, 1, 1])
    for col, run in enumerate(runs):
        last = col == len(runs) - 1
        shaded = _chosen_window(run, window) if run is result else None
        ax_q = fig.add_subplot(grid[0, col])
        ax_n = fig.add_subplot(grid[1, col], sharex=ax_q)
        ax_s = fig.add_subplot(grid[2, col], sharex=ax_q)
        t0, t1 = float(run.time[0]), float(run.time[-1])
        grid_t = np.linspace(t0, t1, max(2, int(FLOW_POINTS_PER_DAY * (t1 - t0)) + 1))
        flow = np.array([run.influent(t)[Q] for t in grid_t])
        ax_q.plot(grid_t, flow, color=COLOURS["Q"], label="influent flow Q")
        ax_q.set_ylabel("influent flow (m3/d)")
        _top(ax_q, flow.max())
        times, effluent = _effluent(run)
        c = composites(effluent, run.config.kinetic)
        for quantity in ("S_NH", "S_NO", "Ntot"):
            ax_n.plot(times, c[quantity], color=COLOURS[quantity], lw=1.2, label=f"{quantity}")
        for quantity in ("S_NH", "Ntot"):
            _limit(ax_n, quantity)
        ax_n.set_ylabel("effluent nitrogen (g N/m3)")
        _top(ax_n, c["Ntot"].max(), c["S_NH"].max(), c["S_NO"].max(), LIMITS["Ntot"])
        ax_s.plot(times, c["TSS"], color=COLOURS["TSS"], lw=1.2, label="TSS")
        _limit(ax_s, "TSS")
        ax_s.set_ylabel("effluent TSS (g SS/m3)")
        _top(ax_s, c["TSS"].max(), LIMITS["TSS"])
        ax_s.set_xlabel("time (d)")
        for ax in (ax_q, ax_n, ax_s):
            _shade(ax, shaded, label=True)
            ax.set_xlim(t0, t1)
            ax.grid(alpha=0.3)
            if last:
                _legend(ax)
        for ax in (ax_q, ax_n):
            ax.tick_params(labelbottom=False)
        what = (f"steady state, {t1 - t0:g} d" if run.max_derivative is not None
                else f"{getattr(run.influent, 'name', '')} influent, days {t0:g} to {t1:g}")
        ax_q.set_title(what)
    ax_profile = fig.add_subplot(grid[:, -1])
    # The profile at the run's start and end, and where the effluent carried the most solids.
    peak = float(result.time[int(np.argmax(result.effluent["TSS"].to_numpy()))])
    times = sorted({float(result.time[0]), peak, float(result.time[-1])})
    _settler_axes(ax_profile, result, times, notes={peak: "highest effluent TSS"} if len(times) == 3 else None)
    start = f" after a {before.time[-1] - before.time[0]:g} d steady state" if (
        before is not None and before.max_derivative is not None) else ""
    fig.suptitle(title(result, name) + start)
    _finish(fig, plt, path)
    return fig


def _settler_axes(ax, result, times, settler: int | str = 0, notes: dict | None = None) -> None:
    unit = result._settler_unit(settler)
    styles = ["o-", "s--", "^:", "d-.", "v-"]
    for k, t in enumerate(times):
        profile = result.settler_profile(t, settler)
        note = (notes or {}).get(t)
        ax.semilogx(profile["TSS"], profile["depth"], styles[k % len(styles)], ms=4,
                    label=f"day {profile.attrs['time']:.4g}" + (f", {note}" if note else ""))
    top, bottom = (unit.feed_layer - 1) * unit.height / LAYERS, unit.feed_layer * unit.height / LAYERS
    ax.axhspan(top, bottom, color="0.6", alpha=0.25, lw=0, zorder=0,
               label=f"feed layer {unit.feed_layer}, {top:g} to {bottom:g} m")
    ax.set_ylim(unit.height, 0.0)
    ax.set_xlabel("TSS (g SS/m3)")
    ax.set_ylabel("depth below the surface (m)")
    ax.set_title(f"{unit.name}: solids by layer")
    ax.legend(loc="best", fontsize="small")
    ax.grid(alpha=0.3, which="both")


def settler(result, path: str | os.PathLike | None = None, *, t=None, settler: int | str = 0):
    """A settler's suspended solids by layer depth (m below the surface) with its feed layer marked.

    ``t``: a time (days) or several, each drawn at the nearest sample (default: the last sample).
    ``settler``: which one, by position or name.
    """
    plt = _pyplot(path)
    times = [None] if t is None else list(np.atleast_1d(np.asarray(t, dtype=float)))
    times = [float(result.time[result._sample(v)]) for v in times]
    fig, ax = plt.subplots(figsize=(5.2, 5.6), layout="constrained")
    _settler_axes(ax, result, list(dict.fromkeys(times)), settler)
    fig.suptitle(title(result), fontsize="medium")
    _finish(fig, plt, path)
    return fig


# -- the comparison -----------------------------------------------------------------------

def _reactor_labels(result) -> list[tuple[str, str]]:
    """(stream name, label) of each reactor: R1 ... of the reference layout, else the reactors' names."""
    reactors = [r.name for r in result.plant.wiring.kinds["reactor"]]
    if result.config.flowsheet is None:
        return [(r, f"R{k + 1}") for k, r in enumerate(reactors)]
    return [(r, r) for r in reactors]


def _actuators(result) -> tuple[np.ndarray, np.ndarray, np.ndarray, list[str]]:
    """Times, KLa per reactor, the pumped flows and their stream names: at the quadrature nodes, or at the
    samples where the run has none."""
    pumped = [s.name for s in result.config.layout().streams if s.pumping > 0.0]
    nodes = getattr(result, "nodes", None)
    if nodes is not None:
        return nodes.t, nodes.kla, nodes.pumped, pumped
    signals = [result.plant.signals(t, y, result.influent) for t, y in zip(result.time, result.states)]
    return (result.time, np.array([s["kla"] for s in signals]), np.array([s["pumped"] for s in signals]),
            pumped)


def compare(results, names, path: str | os.PathLike | None = None, *, window=None):
    """Runs overlaid, one line style each: S_O of each aerated reactor, S_NO in reactor 2 and the
    effluent, effluent S_NH with its limit, each aerated reactor's KLa and the internal recycle flow.

    ``names``: one per run, for the legends and the title. ``window``: the evaluated window to shade (days;
    default: the first run's evaluation window).
    """
    results, names = list(results), [str(n) for n in names]
    if len(results) != len(names) or not results:
        raise ValueError(f"compare needs a name for each of the runs: {len(results)} runs, {len(names)} names")
    if len(results) > len(RUN_STYLES):
        raise ValueError(f"compare overlays at most {len(RUN_STYLES)} runs, not {len(results)}")
    plt = _pyplot(path)
    from matplotlib.lines import Line2D

    fig, axes = plt.subplots(5, 1, figsize=(10.5, 12.0), sharex=True, layout="constrained",
                             gridspec_kw={"height_ratios": [1, 1, 1, 1, 0.8]})
    ax_o, ax_no, ax_nh, ax_kla, ax_q = axes
    labels = _reactor_labels(results[0])
    actuators = [_actuators(r) for r in results]
    # The reactors that matter for oxygen: those aerated (KLa above 0) at any time in any run.
    aerated = [k for k in range(len(labels)) if any((a[1][:, k] > 0.0).any() for a in actuators)]
    if not aerated:
        aerated = [len(labels) - 1]
    palette = [f"C{k}" for k in range(10)]
    entries = {ax: {} for ax in axes}       # label -> colour, per panel, for the legends

    def draw(ax, t, values, label, colour, style):
        ax.plot(t, values, color=colour, ls=style, lw=1.1)
        entries[ax].setdefault(label, colour)

    peaks = {ax: [] for ax in axes}
    for run, style, (t_act, kla, pumped, pumped_names) in zip(results, RUN_STYLES, actuators):
        for j, k in enumerate(aerated):
            stream, label = labels[k]
            s_o = run.stream(stream)["S_O"]
            draw(ax_o, s_o.index, s_o, f"{label} S_O", palette[j], style)
            draw(ax_kla, t_act, kla[:, k], f"{label} KLa", palette[j], style)
            peaks[ax_o].append(s_o.max())
            peaks[ax_kla].append(kla[:, k].max())
        second = labels[1] if len(labels) > 1 else labels[0]
        s_no = run.stream(second[0])["S_NO"]
        draw(ax_no, s_no.index, s_no, f"{second[1]} S_NO", COLOURS["S_NO"], style)
        times, effluent = _effluent(run)
        draw(ax_no, times, effluent[:, INDEX["S_NO"]], "effluent S_NO", "tab:red", style)
        draw(ax_nh, times, effluent[:, INDEX["S_NH"]], "effluent S_NH", COLOURS["S_NH"], style)
        peaks[ax_no] += [s_no.max(), effluent[:, INDEX["S_NO"]].max()]
        peaks[ax_nh].append(effluent[:, INDEX["S_NH"]].max())
        recycles = [k for k, n in enumerate(pumped_names) if "recycle" in n] or list(range(len(pumped_names)))
        for j, k in enumerate(recycles):
            draw(ax_q, t_act, pumped[:, k], pumped_names[k].replace("_", " "), palette[(j + 4) % 10], style)
            peaks[ax_q].append(pumped[:, k].max())
    _limit(ax_nh, "S_NH", "black")
    peaks[ax_nh].append(LIMITS["S_NH"])
    shaded = _chosen_window(results[0], window)
    runs_legend = [Line2D([], [], color="black", ls=style, label=n) for n, style in zip(names, RUN_STYLES)]
    for ax, unit in ((ax_o, "dissolved oxygen (g O2/m3)"), (ax_no, "nitrate (g N/m3)"),
                     (ax_nh, "effluent ammonium (g N/m3)"), (ax_kla, "KLa (1/d)"), (ax_q, "flow (m3/d)")):
        ax.set_ylabel(unit)
        _top(ax, *peaks[ax])
        _shade(ax, shaded, label=ax is ax_o)
        ax.grid(alpha=0.3)
        handles = [Line2D([], [], color=colour, lw=2.0, label=label) for label, colour in entries[ax].items()]
        extra = [h for h in ax.get_legend_handles_labels()[0]]      # the limit line, the window
        _legend(ax, handles + extra + runs_legend)
    ax_o.set_title("oxygen in the aerated reactors")
    ax_no.set_title(f"nitrate in {labels[1][1] if len(labels) > 1 else labels[0][1]} and the effluent")
    ax_nh.set_title("effluent ammonium")
    ax_kla.set_title("aeration: KLa applied (at 15 degC)")
    ax_q.set_title("internal recycle" if any("recycle" in n for n in actuators[0][3]) else "pumped flows")
    ax_q.set_xlabel("time (d)")
    ax_q.set_xlim(min(r.time[0] for r in results), max(r.time[-1] for r in results))
    fig.suptitle(f"{' vs '.join(names)}: {_run_words(results[0])}")
    _finish(fig, plt, path)
    return fig


# -- the mass balance ---------------------------------------------------------------------

def _loads(result, window) -> tuple[dict[str, dict[str, float]], tuple[float, float] | None, object]:
    """COD and nitrogen loads (kg/d) in and out over the window, and the evaluation over it."""
    kinetic = result.config.kinetic
    if result.max_derivative is not None:
        if window is not None:
            raise ValueError("a steady state is evaluated at its last sample: it takes no window")
        t = float(result.time[-1])
        signals = result.plant.signals(t, result.states[-1], result.influent)
        times, w, days = np.array([t]), np.array([1.0]), 1.0
        effluent, waste = np.atleast_2d(signals["effluent"]), np.atleast_2d(signals["waste"])
        ev, chosen = evaluate(result), None
    else:
        chosen = _chosen_window(result, window)
        if chosen is None:
            raise ValueError("this result holds no quadrature nodes to balance (runs of Plant.simulate do)")
        nodes = result.nodes
        w = nodes.window_weights(*chosen)
        keep = w > 0.0
        times, w, effluent, waste = nodes.t[keep], w[keep], nodes.effluent[keep], nodes.waste[keep]
        days = chosen[1] - chosen[0]
        ev = evaluate(result, *chosen)
    influent = np.array([result.influent(t) for t in times])

    def load(streams, quantity):
        return float(np.sum(w * streams[:, Q] * composites(streams, kinetic)[quantity])) / (1000.0 * days)

    cod = {"in": {"influent": load(influent, "COD")},
           "out": {"effluent": load(effluent, "COD"), "waste sludge": load(waste, "COD")}}
    if ev.indices.get("EC", 0.0) > 0.0:
        cod["in"]["external carbon"] = ev.EC
    if "MP" in ev.indices:
        cod["out"]["methane"] = METHANE_COD * ev.MP
    nitrogen = {"in": {"influent": load(influent, "Ntot")},
                "out": {"effluent": load(effluent, "Ntot"), "waste sludge": load(waste, "Ntot")}}
    return {"COD": cod, "N": nitrogen}, chosen, ev


#: What the gap between in and out holds, for the balance's legend: the terms the run does not add up.
GAP = {"COD": "in - out: oxidised (by O2, nitrate), change held", "N": "in - out: denitrified to N2, change held"}
_UNIT = {"COD": "kg COD/d", "N": "kg N/d"}


def balance(result, path: str | os.PathLike | None = None, *, window=None, name: str | None = None):
    """COD and nitrogen of the plant over the evaluated window: in (influent, external carbon) against out
    (effluent, waste sludge, and for a plant with a digester its methane as COD), bars in kg/d.

    The gap, in - out, is what the run's streams leave unaccounted: for COD what was oxidised by oxygen and
    nitrate, for nitrogen what was denitrified to N2, each with the change in what the plant holds over the
    window. ``window``: (start, end) in days, or an :class:`~sludgekit.plant.Evaluation` of the run whose
    window to take (default: the run's evaluation window; a steady state: its last sample).
    Returns the Figure; its ``loads`` attribute holds the values drawn (kg/d) by quantity, "in" and "out".
    """
    if window is not None and hasattr(window, "steady"):
        window = None if window.steady else (window.start, window.end)
    loads, chosen, ev = _loads(result, window)
    plt = _pyplot(path)
    from matplotlib.patches import Patch

    fig, axes = plt.subplots(1, 2, figsize=(10.5, 4.8), layout="constrained")
    colours = {"influent": "tab:blue", "external carbon": "tab:cyan", "effluent": "tab:orange",
               "waste sludge": "tab:brown", "methane": "tab:olive"}
    for ax, (quantity, terms) in zip(axes, loads.items()):
        handles = []
        totals = {}
        for x, side in enumerate(("in", "out")):
            bottom = 0.0
            for term, value in terms[side].items():
                ax.bar(x, value, bottom=bottom, color=colours[term], width=0.6, edgecolor="white")
                handles.append(Patch(color=colours[term], label=f"{side}: {term} {value:,.0f}"))
                bottom += value
            totals[side] = bottom
            ax.text(x + 0.32, bottom, f"{side} {bottom:,.0f}", ha="left", va="center", fontsize="small")
        gap = totals["in"] - totals["out"]
        low, high = sorted((totals["out"], totals["in"]))
        ax.bar(1, high - low, bottom=low, width=0.6, facecolor="none", edgecolor="black", hatch="//")
        share = 100.0 * gap / totals["in"] if totals["in"] > 0.0 else float("nan")
        ax.text(1, 0.5 * (low + high), f"{gap:,.0f}", ha="center", va="center", fontsize="small",
                bbox={"facecolor": "white", "edgecolor": "none", "pad": 1.5})
        handles.append(Patch(facecolor="none", edgecolor="black", hatch="//",
                             label=f"{GAP[quantity]}: {gap:,.0f} ({share:.0f} % of in)"))
        ax.set_xticks([0, 1], ["in", "out"])
        ax.set_xlim(-0.6, 1.9)
        ax.set_ylim(0.0, 1.12 * max(totals.values()))
        ax.set_ylabel(f"{'COD' if quantity == 'COD' else 'nitrogen'} ({_UNIT[quantity]})")
        ax.set_title(f"{'COD' if quantity == 'COD' else 'total nitrogen'} ({_UNIT[quantity]})")
        ax.grid(alpha=0.3, axis="y")
        ax.legend(handles=handles, loc="upper center", bbox_to_anchor=(0.5, -0.08), fontsize="small",
                  frameon=False)
    fig.suptitle(f"{title(result, name)}: mass balance, {ev.window_text()}")
    fig.loads = loads
    fig.window = chosen
    _finish(fig, plt, path)
    return fig
