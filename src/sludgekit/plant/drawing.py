"""Pictures of flowsheets: units as boxes, streams as arrows, control loops as dashed lines.

:func:`draw` lays a :class:`~sludgekit.plant.flowsheet.Flowsheet` out left
to right in the order water flows through it and writes the picture as SVG,
PNG or PDF (by the file's suffix)::

    >>> from sludgekit.plant import PlantConfig
    >>> config = PlantConfig(oxygen_control="pi")       # the reference layout, with its oxygen loop
    >>> draw(config.layout(), "reference.svg", loops=config.loops)
    >>> open("reference.svg", encoding="utf-8").read().count("<svg")
    1

The layout is a layered one, made with networkx: a depth-first search from
the influents finds the streams that run back against the flow (recycles);
without them the flowsheet is acyclic, and each unit's column is the
longest path to it from a source. Within a column the units are ordered by
the positions of the units that feed them, those whose recycles leave or
enter from above at the top and from below at the bottom. A stream to the
next column is a straight arrow; a recycle, or a stream past columns in
between, runs as a bar above or below the plant, shorter ones inside longer
ones. Each unit shows its name and its key figures (a reactor's volume and
KLa, a settler's area and height, a splitter's outlets...), each stream its
name and whether it is pumped. A control loop is a dashed arrow from what
it measures (a reactor, a unit or a stream) to the unit it moves, labelled
with its name; a loop whose ends the flowsheet does not have is left out.

Drawing needs matplotlib and networkx (the ``plant`` extra); it draws on a
figure of its own, through the Agg canvas, and changes no global state.
"""

from __future__ import annotations

import io
import os
from pathlib import Path

__all__ = ["draw", "svg", "FORMATS"]

#: The picture formats, by the file's suffix.
FORMATS = {".svg": "svg", ".png": "png", ".pdf": "pdf"}

# Sizes, in inches (the drawing's data coordinates are inches) and points.
NAME_SIZE, FIGURE_SIZE, LABEL_SIZE = 9.0, 7.5, 7.0
PAD = 0.07              # around a unit's text, inside its box
COLUMN_GAP = 0.4        # between the boxes of neighbouring columns, at least
LABEL_ROOM = 0.15       # beside a stream's label, in the gap it sits in
ROW_GAP = 0.55          # between the boxes of a column
BAR_CLEARANCE = 0.3     # between the boxes and the innermost bar
BAR_PITCH = 0.3         # between bars
MARGIN = 0.25
LEGEND_ROOM = 0.45
DPI = 100

STYLES = {               # kind: (box style, face colour)
    "influent": ("rarrow", "#c7e9c0"),
    "reactor": ("square", "#fdd9b5"),           # unaerated; aerated reactors are blue
    "settler": ("round4", "#dadaeb"),
    "mixer": ("ellipse", "#ffffff"),
    "splitter": ("round", "#ffffcc"),
    "dose": ("round", "#f2c4e0"),
    "lag": ("round", "#e0e0e0"),
    "outlet": ("rarrow", "#c6dbef"),
    "primary_clarifier": ("round4", "#e5e5f0"),
    "thickener": ("round4", "#efe3d3"),
    "dewatering": ("round4", "#e3d3bf"),
    "digester": ("round", "#c9b79c"),
    "storage_tank": ("square", "#d9f0d3"),
}
AERATED = "#9ecae1"
WASTE = "#d9c4a9"
LOOP_COLOUR = "#cb181d"
STREAM_COLOUR = "#252525"


def draw(flowsheet, path: str | os.PathLike, loops=()) -> None:
    """Write a picture of ``flowsheet`` to ``path`` (``.svg``, ``.png`` or ``.pdf``).

    ``loops``: control loops (:class:`~sludgekit.plant.control.ControlLoop`)
    to draw from what each measures to the unit it moves; those the
    flowsheet cannot place are left out.
    """
    suffix = Path(path).suffix.lower()
    if suffix not in FORMATS:
        raise ValueError(f"{os.fspath(path)}: a drawing's file name must end in {', '.join(FORMATS)}")
    _render(flowsheet, loops, path, FORMATS[suffix])


def svg(flowsheet, loops=()) -> str:
    """The picture :func:`draw` writes to an ``.svg`` file, as text."""
    out = io.StringIO()
    _render(flowsheet, loops, out, "svg")
    return out.getvalue()


def _render(flowsheet, loops, target, fmt: str) -> None:
    if not flowsheet.units:
        from .flowsheet import FlowsheetError

        raise FlowsheetError("the flowsheet has no units to draw")
    import matplotlib

    with matplotlib.rc_context({"svg.fonttype": "none", "svg.hashsalt": "sludgekit", "font.family": "DejaVu Sans"}):
        figure = _Drawing(flowsheet, tuple(loops)).figure()
        metadata = {"Date": None} if fmt == "svg" else {"CreationDate": None} if fmt == "pdf" else None
        figure.savefig(target, format=fmt, dpi=DPI, metadata=metadata)


# -- what the boxes and arrows say ----------------------------------------------------


def _number(value: float) -> str:
    """A figure as an engineer writes it: thousands separated, small values to 3 digits."""
    if abs(value) >= 1000.0:
        return f"{value:,.0f}"
    return f"{value:.4g}" if abs(value) >= 1.0 else f"{value:.3g}"


def _figures(unit) -> list[str]:
    """The lines under a unit's name: its key figures."""
    kind = unit.kind
    if kind == "reactor":
        air = (f"S_O held {_number(unit.oxygen_setpoint)} g/m3" if unit.oxygen_setpoint is not None
               else f"KLa {_number(unit.kla)} 1/d")
        return [f"{_number(unit.volume)} m3", air]
    if kind == "settler":
        return [f"{_number(unit.area)} m2 x {_number(unit.height)} m", f"return {_number(unit.q_return)} m3/d",
                f"waste {_number(unit.q_waste)} m3/d"]
    if kind == "dose":
        return [f"{_number(unit.flow)} m3/d"]
    if kind == "lag":
        return [f"T {_number(unit.time)} d"]
    if kind == "splitter":
        lines = []
        for port, spec in unit.outlets.items():
            if spec == "rest":
                lines.append(f"{port}: rest")
                continue
            (mode, value), = spec.items()
            lines.append(f"{port}: " + {"flow": f"{_number(value)} m3/d", "fraction": f"{_number(100.0 * value)} %",
                                        "above": f"above {_number(value)} m3/d"}[mode])
        return lines
    if kind == "outlet":
        return [] if unit.role == unit.name else [unit.role]
    if kind == "influent":
        return [unit.influent] if unit.influent else []
    if kind == "primary_clarifier":
        return [f"{_number(unit.volume)} m3", f"sludge {_number(100.0 * unit.f_PS)} % of inflow"]
    if kind in ("thickener", "dewatering"):
        return [f"to {_number(unit.underflow_solids / 10000.0)} % solids", f"capture {_number(100.0 * unit.capture)} %"]
    if kind == "digester":
        return [f"{_number(unit.volume)} m3 liquid", f"{_number(unit.gas_volume)} m3 gas"]
    if kind == "storage_tank":
        return [f"{_number(unit.min_volume)} to {_number(unit.max_volume)} m3",
                "out: its inflow" if unit.q_out is None else f"out {_number(unit.q_out)} m3/d"]
    return []


def _face(unit) -> str:
    if unit.kind == "reactor" and (unit.kla > 0.0 or unit.oxygen_setpoint is not None):
        return AERATED
    if unit.kind == "outlet" and unit.role == "waste":
        return WASTE
    return STYLES[unit.kind][1]


def _stream_label(stream) -> str:
    return f"{stream.name} (pumped)" if stream.pumping > 0.0 else stream.name


# -- the layout ----------------------------------------------------------------------


def _layers(flowsheet, nx):
    """The units by column (left to right, each column's in order), the streams drawn as bars
    (the recycles, and those that pass columns), and each stream's units (from, to)."""
    units = flowsheet.units
    streams = flowsheet.streams
    unit_of = {s.name: (s.source.partition(".")[0], s.target.partition(".")[0]) for s in streams}
    graph = nx.DiGraph()
    # Influents first, then the rest in the flowsheet's order: the search starts where the water does.
    graph.add_nodes_from(sorted(units, key=lambda n: units[n].kind != "influent"))
    for name in graph.nodes:
        for s in flowsheet.outlets(name):           # in port order: a settler's effluent before its return
            graph.add_edge(*unit_of[s.name])
    # Depth-first search: an edge to a unit still on the search's path runs back (a recycle).
    back, path = set(), set()
    for u, v, kind in nx.dfs_labeled_edges(graph):
        if kind == "forward":
            path.add(v)
        elif kind == "reverse":
            path.discard(v)
        elif kind == "nontree" and v in path:
            back.add((u, v))
    ahead = nx.DiGraph()
    ahead.add_nodes_from(graph.nodes)
    ahead.add_edges_from(e for e in graph.edges if e not in back)
    column = {}
    for n in nx.topological_sort(ahead):
        column[n] = max((column[p] + 1 for p in ahead.predecessors(n)), default=0)
    # Rows: first by discovery, then by the mean row of the units that feed each one.
    found = list(nx.dfs_preorder_nodes(graph))
    columns: dict[int, list[str]] = {}
    for n in found:
        columns.setdefault(column[n], []).append(n)
    for _ in range(2):
        row = {n: k for members in columns.values() for k, n in enumerate(members)}
        for c in sorted(columns)[1:]:
            def centre(n):
                feeders = [row[p] for p in ahead.predecessors(n)]
                return sum(feeders) / len(feeders) if feeders else row[n]
            columns[c].sort(key=centre)
            row.update((n, k) for k, n in enumerate(columns[c]))
    bars = [s for s in streams
            if unit_of[s.name] in back or column[unit_of[s.name][1]] - column[unit_of[s.name][0]] > 1]
    return columns, bars, unit_of


class _Drawing:
    """One picture of a flowsheet: :meth:`figure` lays it out and draws it on a figure of its own."""

    def __init__(self, flowsheet, loops) -> None:
        try:
            import networkx
        except ImportError:
            raise ImportError('drawing a flowsheet needs networkx; install the plant extra: '
                              'pip install "sludgekit[plant]"') from None
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure

        self.nx = networkx
        self.fs = flowsheet
        self.loops = loops
        self.paths = {}             # the points of each arrow drawn, by its id
        self.fig = Figure(dpi=DPI)
        FigureCanvasAgg(self.fig)
        self.ax = self.fig.add_axes((0.0, 0.0, 1.0, 1.0))
        self.ax.set_axis_off()
        self.renderer = self.fig.canvas.get_renderer()

    # -- measuring ------------------------------------------------------------

    def _text(self, x, y, text, **kw):
        return self.ax.text(x, y, text, ha="center", va="center", **kw)

    def _size(self, artist) -> tuple[float, float]:
        box = artist.get_window_extent(self.renderer)
        return float(box.width) / DPI, float(box.height) / DPI

    def figure(self):
        from matplotlib.patches import FancyBboxPatch

        fs, ax = self.fs, self.ax
        columns, bars, unit_of = _layers(fs, self.nx)
        self.unit_of = unit_of
        column_of = {n: c for c, members in columns.items() for n in members}
        # The units' texts, measured where they are made; placed once the layout is known.
        texts, sizes, inner = {}, {}, {}
        self.box = {}
        for name, unit in fs.units.items():
            title = self._text(0, 0, name, fontsize=NAME_SIZE, fontweight="bold", zorder=4)
            lines = _figures(unit)
            body = self._text(0, 0, "\n".join(lines), fontsize=FIGURE_SIZE, zorder=4) if lines else None
            (wt, ht), (wb, hb) = self._size(title), self._size(body) if body else (0.0, 0.0)
            texts[name] = (title, body, ht, hb)
            w, h = max(wt, wb), ht + hb
            patch = FancyBboxPatch((-w / 2, -h / 2), w, h, boxstyle=f"{STYLES[unit.kind][0]},pad={PAD}",
                                   fc=_face(unit), ec=STREAM_COLOUR, lw=1.0, zorder=3)
            patch.set_gid(f"unit {name}")
            ax.add_patch(patch)
            self.box[name] = patch
            outline = patch.get_path().get_extents()      # the box as drawn: an arrow or an ellipse is larger
            sizes[name] = (float(outline.width), float(outline.height))
            inner[name] = (w, h)
        labels = {s.name: self._text(0, 0, _stream_label(s), fontsize=LABEL_SIZE, zorder=5, color=STREAM_COLOUR,
                                     bbox=dict(boxstyle="square,pad=0.1", fc="white", ec="none"))
                  for s in fs.streams}
        label_size = {k: self._size(t) for k, t in labels.items()}

        # Sides of the bars, then the order of each column: units a bar leaves or enters from above at
        # its top, from below at its bottom.
        bar_names = {s.name for s in bars}
        side, level = self._bar_sides(bars, columns, column_of)
        for c, members in columns.items():
            def place(n):
                ends = [side[s.name] for s in bars if n in unit_of[s.name]]
                return 0 if "above" in ends and "below" not in ends else 2 if "below" in ends else 1
            members.sort(key=place)
            members.reverse()                 # networkx puts a column's first unit at the bottom

        # networkx's positions: columns one unit apart, rows one unit apart, centred.
        pos = _multipartite(self.nx, columns)
        # Columns as wide as their widest box, the gaps wide enough for the labels of the streams in them.
        width = {c: max(sizes[n][0] for n in members) for c, members in columns.items()}
        gap = {c: COLUMN_GAP for c in columns}
        for s in fs.streams:
            a, b = unit_of[s.name]
            if s.name not in bar_names and column_of[b] == column_of[a] + 1:
                gap[column_of[a]] = max(gap[column_of[a]], label_size[s.name][0] + 2 * LABEL_ROOM)
        centre_x, right = {}, MARGIN
        for c in sorted(columns):
            centre_x[c] = right + width[c] / 2
            right += width[c] + gap[c]
        right -= gap[max(columns)]
        pitch = max(h for _, h in sizes.values()) + ROW_GAP
        self.xy = {n: (centre_x[column_of[n]], pos[n][1] * pitch) for n in fs.units}

        # The boxes, placed.
        for name in fs.units:
            (x, y), (w, h) = self.xy[name], inner[name]
            title, body, ht, hb = texts[name]
            title.set_position((x, y + hb / 2))
            if body is not None:
                body.set_position((x, y - ht / 2))
            self.box[name].set_bounds(x - w / 2, y - h / 2, w, h)
        top = max(y + sizes[n][1] / 2 for n, (_, y) in self.xy.items()) + BAR_CLEARANCE
        bottom = min(y - sizes[n][1] / 2 for n, (_, y) in self.xy.items()) - BAR_CLEARANCE

        # The streams.
        self.anchor = {}
        bounds = [(MARGIN, bottom), (right, top)]
        pairs: dict[tuple, int] = {}
        slots = self._slots(bars, side, level, inner)
        for s in fs.streams:
            a, b = unit_of[s.name]
            if s.name in bar_names:
                height = top + BAR_PITCH * level[s.name] if side[s.name] == "above" \
                    else bottom - BAR_PITCH * level[s.name]
                xa, xb = slots[(s.name, a)], slots[(s.name, b)]
                ya, yb = self.xy[a][1], self.xy[b][1]
                start = self._edge(a, (xa, ya), (xa, height))
                end = self._edge(b, (xb, yb), (xb, height))
                points = [start, (xa, height), (xb, height), end]
                self.anchor[s.name] = ((xa + xb) / 2, height)
                bounds.append((xa, height))
            else:
                k = pairs.get((a, b), 0)
                pairs[(a, b)] = k + 1
                points = self._curve(a, b, 0.25 * ((k + 1) // 2) * (-1) ** k)     # parallel ones bent apart
                self.anchor[s.name] = points[len(points) // 2] if k else self._midway(points)
            self._arrow(points, gid=f"stream {s.name}")
            labels[s.name].set_position(self.anchor[s.name])
            labels[s.name].set_gid(f"stream label {s.name}")

        drawn = self._loops()
        for points in drawn:
            bounds.extend(points)
        self._legend(drawn)
        xs, ys = [p[0] for p in bounds], [p[1] for p in bounds]
        left, right = min(xs) - MARGIN, max(xs) + MARGIN
        low, high = min(ys) - MARGIN - LEGEND_ROOM, max(ys) + MARGIN
        self.fig.set_size_inches(right - left, high - low)
        ax.set_xlim(left, right)
        ax.set_ylim(low, high)
        return self.fig

    def _bar_sides(self, bars, columns, column_of):
        """Above or below, and how far out (0: innermost), for each bar: shorter bars inside longer ones,
        each on the side with fewer bars over its span (a train's on its own side of the plant)."""
        unit_of = self.unit_of
        row = {}
        for members in columns.values():
            for k, n in enumerate(members):
                row[n] = (len(members) - 1) / 2 - k       # positive: the upper half of the column
        span = {s.name: tuple(sorted(column_of[n] for n in unit_of[s.name])) for s in bars}
        side, level = {}, {}
        for s in sorted(bars, key=lambda s: span[s.name][1] - span[s.name][0]):
            lo, hi = span[s.name]
            crossing = {where: [level[o] for o in side if side[o] == where
                                and span[o][0] <= hi and lo <= span[o][1]] for where in ("above", "below")}
            height = {where: max(crossing[where], default=-1) + 1 for where in crossing}
            a, b = unit_of[s.name]
            lean = row[a] + row[b]
            where = "above" if lean > 0 else "below" if lean < 0 else \
                "above" if height["above"] <= height["below"] else "below"
            side[s.name], level[s.name] = where, height[where]
        return side, level

    def _slots(self, bars, side, level, sizes):
        """Where along the top or bottom of its box each bar leaves or enters: outer bars further out
        towards the side they go, so that nested bars do not cross."""
        unit_of = self.unit_of
        ends: dict[tuple, list] = {}
        for s in bars:
            a, b = unit_of[s.name]
            for here, there in ((a, b), (b, a)):
                towards = (self.xy[there][0] > self.xy[here][0]) - (self.xy[there][0] < self.xy[here][0])
                if here == there:
                    towards = -1 if here == a else 1
                ends.setdefault((here, side[s.name]), []).append((towards, s.name))
        slots = {}
        for (unit, _), found in ends.items():
            found.sort(key=lambda e: (e[0], -level[e[1]] if e[0] < 0 else level[e[1]]))
            x, w = self.xy[unit][0], sizes[unit][0]
            for k, (_, name) in enumerate(found):
                slots[(name, unit)] = x + w * ((k + 1) / (len(found) + 1) - 0.5)
        return slots

    # -- geometry ----------------------------------------------------------------

    def _edge(self, unit, inside, outside):
        """The point where the segment from ``inside`` (in the unit's box) to ``outside`` leaves the box."""
        path = self.box[unit].get_path()
        inside_t, outside_t = 0.0, 1.0
        (x0, y0), (x1, y1) = inside, outside
        if not path.contains_point(inside):
            return inside
        for _ in range(40):
            t = (inside_t + outside_t) / 2
            if path.contains_point((x0 + t * (x1 - x0), y0 + t * (y1 - y0))):
                inside_t = t
            else:
                outside_t = t
        return x0 + outside_t * (x1 - x0), y0 + outside_t * (y1 - y0)

    def _curve(self, a, b, rad, start=None, steps=48):
        """Points of an arc (a quadratic Bezier curve bent by ``rad`` of its length, 0: straight) from
        ``start`` (or unit ``a``'s centre) to unit ``b``'s centre, from where it leaves ``a``'s box to
        where it enters ``b``'s."""
        (x0, y0) = start if start is not None else self.xy[a]
        (x2, y2) = self.xy[b]
        cx, cy = (x0 + x2) / 2 + rad * (y2 - y0), (y0 + y2) / 2 - rad * (x2 - x0)

        def at(t):
            return ((1 - t) ** 2 * x0 + 2 * (1 - t) * t * cx + t * t * x2,
                    (1 - t) ** 2 * y0 + 2 * (1 - t) * t * cy + t * t * y2)

        def crossing(inside, lo, hi):
            """The t in [lo, hi] where the curve crosses the box: inside(at(lo)) differs from inside(at(hi))."""
            was = inside(at(lo))
            for _ in range(40):
                mid = (lo + hi) / 2
                if inside(at(mid)) == was:
                    lo = mid
                else:
                    hi = mid
            return hi if was else lo

        in_a = self.box[a].get_path().contains_point if a is not None else (lambda p: False)
        in_b = self.box[b].get_path().contains_point
        ts = [k / steps for k in range(steps + 1)]
        first = next((t for t in ts if not in_a(at(t))), None)
        t0 = 0.0 if first in (None, 0.0) else crossing(in_a, first - 1 / steps, first)
        last = next((t for t in ts if t > t0 and in_b(at(t))), 1.0)
        t1 = crossing(in_b, last - 1 / steps, last) if last > t0 + 1 / steps else last
        if first is None or t1 <= t0:          # the boxes touch: a stub between their centres
            t0, t1 = 1 / 3, 2 / 3
        return [at(t0 + (t1 - t0) * k / steps) for k in range(steps + 1)]

    @staticmethod
    def _midway(points):
        """Where a straight arrow's label goes: the middle of its visible part, or a third of the way
        along a slanting one, so that the labels of two arrows crossing in the middle stay apart."""
        (x0, y0), (x1, y1) = points[0], points[-1]
        t = 0.5 if abs(y1 - y0) < 1e-9 else 0.35
        return x0 + t * (x1 - x0), y0 + t * (y1 - y0)

    def _arrow(self, points, gid, colour=STREAM_COLOUR, dashed=False):
        from matplotlib.patches import FancyArrowPatch
        from matplotlib.path import Path as MplPath

        arrow = FancyArrowPatch(path=MplPath(points), arrowstyle="-|>", mutation_scale=11, color=colour,
                                lw=1.6 if dashed else 1.2, linestyle=(0, (4, 2.5)) if dashed else "-",
                                zorder=2 if not dashed else 6, shrinkA=0, shrinkB=0)
        arrow.set_gid(gid)
        self.ax.add_patch(arrow)
        self.paths[gid] = points
        return arrow

    # -- control loops -------------------------------------------------------------

    def _measured(self, loop):
        """The unit (or the point of a stream) a loop measures, or None."""
        what = getattr(loop, "reactor", None)
        if isinstance(what, bool):
            return None
        if isinstance(what, int):
            reactors = self.fs.of_kind("reactor")
            return ("unit", reactors[what - 1].name) if 1 <= what <= len(reactors) else None
        if isinstance(what, str):
            if what in self.box:
                return "unit", what
            if what in self.anchor:
                return "stream", what
        return None

    def _actuated(self, loop):
        """The unit a loop moves and what of it, or None."""
        target = getattr(getattr(loop, "actuator", None), "target", None)
        if not isinstance(target, str):
            return None
        units = self.fs.units
        unit, dot, what = target.partition(".")
        if dot:
            found = units.get(unit)
            moves = {"reactor": ("kla",), "dose": ("flow",), "settler": ("q_return", "q_waste"),
                     "storage_tank": ("q_out",)}
            if found is None:
                return None
            if what in moves.get(found.kind, ()) or (found.kind == "splitter" and what in found.outlets):
                return unit, what
            return None
        if target.startswith("kla") and target[3:].isdigit():
            reactors = self.fs.of_kind("reactor")
            k = int(target[3:])
            return (reactors[k - 1].name, "kla") if 1 <= k <= len(reactors) else None
        if target == "q_internal":
            recycle = [s for s in self.fs.streams if s.name == "internal_recycle"]
            return (self.unit_of[recycle[0].name][0], "internal_recycle") if recycle else None
        kind, what = {"q_return": ("settler", "q_return"), "dose_flow": ("dose", "flow")}.get(target, (None, None))
        found = self.fs.of_kind(kind) if kind else []
        return (found[0].name, what) if len(found) == 1 else None

    def _loops(self):
        """Draw the loops the flowsheet can place; returns the points of each one drawn."""
        drawn = []
        for loop in self.loops:
            measured, actuated = self._measured(loop), self._actuated(loop)
            if measured is None or actuated is None:
                continue
            unit, what = actuated
            name = getattr(loop, "name", "") or getattr(loop, "label", "") or "loop"
            component = getattr(loop, "component", None)
            label = f"{name}: {component} → {what}" if component else f"{name} → {what}"
            kind, source = measured
            if kind == "unit" and source == unit:
                # Measured and moved at one unit: a small loop under its box, labelled beside it.
                x, extent = self.xy[unit][0], self.box[unit].get_path().get_extents()
                w, low = extent.width, extent.y0
                xa, xb, depth = x - w / 5, x + w / 5, low - 0.18
                points = [(xa, low), (xa, depth), (xb, depth), (xb, low)]
                spot, align = (xb + 0.06, depth), "left"
            else:
                start = self.anchor[source] if kind == "stream" else None
                points = self._curve(source if kind == "unit" else None, unit, 0.3, start=start)
                spot, align = points[len(points) // 2], "center"
            self._arrow(points, gid=f"loop {name}", colour=LOOP_COLOUR, dashed=True)
            text = self._text(*spot, label, fontsize=LABEL_SIZE, color=LOOP_COLOUR, zorder=7, style="italic",
                              bbox=dict(boxstyle="square,pad=0.1", fc="white", ec="none", alpha=0.85))
            text.set_horizontalalignment(align)
            text.set_gid(f"loop label {name}")
            w, h = self._size(text)
            x0 = spot[0] - (w / 2 if align == "center" else 0.0)
            points = points + [(x0, spot[1] - h / 2), (x0 + w, spot[1] + h / 2)]
            drawn.append(points)
        return drawn

    def _legend(self, loops_drawn) -> None:
        from matplotlib.lines import Line2D
        from matplotlib.patches import Patch

        units = self.fs.units.values()
        handles = []
        for kind, (_, colour) in STYLES.items():
            present = [u for u in units if u.kind == kind]
            if not present:
                continue
            faces = {_face(u) for u in present}
            named = {AERATED: "reactor, aerated", WASTE: "waste outlet"}
            if kind == "reactor":
                named[colour] = "reactor, unaerated"
            for face in sorted(faces, key=lambda f: f in named):
                handles.append(Patch(fc=face, ec=STREAM_COLOUR, label=named.get(face, kind)))
        if loops_drawn:
            handles.append(Line2D([], [], color=LOOP_COLOUR, linestyle="--", label="control loop"))
        self.ax.legend(handles=handles, loc="lower center", ncol=len(handles), frameon=False, fontsize=LABEL_SIZE,
                       handlelength=1.5, borderaxespad=0.2)


def _multipartite(nx, columns):
    """networkx's layered positions of the units: ``columns`` left to right, each column's units
    one row apart about the middle; the positions in rows and columns."""
    graph = nx.Graph()
    for members in columns.values():
        graph.add_nodes_from(members)
    pos = nx.multipartite_layout(graph, subset_key={c: list(columns[c]) for c in sorted(columns)})
    xs = sorted({round(float(p[0]), 12) for p in pos.values()})
    unit = xs[1] - xs[0] if len(xs) > 1 else 1.0
    if len(xs) == 1:
        ys = sorted(float(p[1]) for p in pos.values())
        unit = (ys[1] - ys[0]) if len(ys) > 1 else 1.0
    return {n: (float(p[0]) / unit, float(p[1]) / unit) for n, p in pos.items()}
