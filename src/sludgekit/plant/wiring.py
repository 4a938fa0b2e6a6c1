"""A flowsheet compiled for evaluation: where each unit's states lie, the settings that control loops
move, a buffer per stream, and the steps that evaluate the plant in order.

Both compositions of a plant interpret this one wiring: the Python one
(:class:`~sludgekit.plant.Plant`, with the block modules) and the compiled
engine (with the block kernels), step by step in the same order and the
same floating-point operations, so they agree to the last bit.

The order. Influents, flow lags and settler underflows come first: their
outlets depend on time or on the unit's own state alone (a settler's
underflow is its bottom layer at a set flow). The remaining units are taken
in the order of their streams, a loop of streams at a time (a strongly
connected part of the flowsheet, in topological order of those parts).
Within a loop, the streams that leave a reactor through a splitter outlet
of set flow are evaluated first ("torn"): such a stream is the reactor's
outlet, which its state gives, at the set flow. Every other stream of the
loop then follows in flow order. A loop that no such stream breaks is an
algebraic loop and is refused, its streams named.

Temperatures on a torn loop. With the temperature model off, a reactor is
at its inflow's temperature, so the temperature of a loop of reactors,
mixers and splitters has no state of its own: in the steady energy balance
of the loop, what the loop gives off is at the temperature of the torn
stream, which is then the flow-weighted mean of the streams entering the
loop from outside (in the order of the units they enter, then of the
ports). That is exact for the usual recycles, which run from the end of
the biology, where the water leaves the loop. With the temperature model
on, the torn stream takes its reactor's temperature state.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from .flowsheet import FlowsheetError
from .streams import LAYERS, N, SLOTS

__all__ = ["Wiring", "Step"]

# Step operations (the engine takes their numbers).
INFLUENT, LAG, UNDERFLOW, TEAR, MIXER, DOSE, REACTOR, SPLITTER, SETTLER, PRIMARY, SEPARATOR, DIGESTER, STORAGE = \
    range(13)
OPERATIONS = ("influent", "lag", "underflow", "tear", "mixer", "dose", "reactor", "splitter", "settler", "primary",
              "separator", "digester", "storage")
# Splitter outlet modes.
SET_FLOW, FRACTION, ABOVE, REST = range(4)
_MODES = {"flow": SET_FLOW, "fraction": FRACTION, "above": ABOVE}

SETTLER_LEN = SLOTS * LAYERS
DIGESTER_LEN = 29

# The wiring's lists of units: a flowsheet kind's own, except that thickeners and dewatering units
# are both separators (one block).
_GROUP = {"primary_clarifier": "primary", "thickener": "separator", "dewatering": "separator",
          "storage_tank": "storage"}
GROUPS = ("influent", "reactor", "settler", "mixer", "splitter", "dose", "lag", "outlet", "primary", "separator",
          "digester", "storage")
# The states of a unit of each kind.
STATE_SIZE = {"reactor": N, "settler": SETTLER_LEN, "lag": N, "primary_clarifier": N, "digester": DIGESTER_LEN,
              "storage_tank": N}


@dataclass(frozen=True)
class Step:
    """One step of an evaluation: ``op`` on unit ``unit`` (its index among the units of its kind),
    reading streams ``ins`` and writing streams ``outs`` (-1: an outlet written by a tear); ``setting``:
    the setting it reads (a tear's flow), ``sources``: the streams whose flow-weighted temperature a
    tear takes (empty: its reactor's own)."""

    op: int
    unit: int
    ins: tuple[int, ...] = ()
    outs: tuple[int, ...] = ()
    setting: int = -1
    sources: tuple[int, ...] = ()


class Wiring:
    """The compiled flowsheet of a configuration (see the module's text).

    ``state``: each stateful unit's slice of the plant state (reactors 21
    values, settlers 200, lags 21, primary clarifiers 21, digesters 29,
    storage tanks 21, in the flowsheet's order); ``streams``:
    the stream names (their buffer rows); ``settings``, ``setting_names``:
    the values the steps read that a loop may move (a reactor's KLa, -1 for
    oxygen held at its set point; a splitter outlet's flow, fraction or
    threshold; a dose flow; a settler's return and waste flows; a storage
    tank's outflow, -1 for its inflow); ``steps``.
    """

    def __init__(self, flowsheet, config) -> None:
        fs = flowsheet
        self.flowsheet = fs
        units = fs.units
        self.kinds = {kind: [u for u in units.values() if _GROUP.get(u.kind, u.kind) == kind] for kind in GROUPS}
        self.position = {u.name: k for kind in self.kinds.values() for k, u in enumerate(kind)}

        # Each reactor's and settler's switches: its own, else the plant's.
        def switch(unit, name, default):
            value = getattr(unit, name)
            return bool(default if value is None else value)

        self.reactor_switches = [(switch(r, "temperature_model", config.temperature_model),
                                  switch(r, "activate", config.activate), switch(r, "anoxic_decay", config.anoxic_decay))
                                 for r in self.kinds["reactor"]]
        self.settler_switches = [(bool(config.temperature_model), switch(s, "reactive", config.reactive_settler),
                                  bool(config.anoxic_decay)) for s in self.kinds["settler"]]

        # The plant state: stateful units in the flowsheet's order.
        self.state: dict[str, slice] = {}
        offset = 0
        for u in units.values():
            size = STATE_SIZE.get(u.kind)
            if size:
                self.state[u.name] = slice(offset, offset + size)
                offset += size
        self.size = offset

        self.streams = [s.name for s in fs.streams]
        self.stream_index = {name: k for k, name in enumerate(self.streams)}
        self._settings()
        self._order()

    # -- settings --------------------------------------------------------------

    def _settings(self) -> None:
        values, names = [], []

        def add(name, value):
            names.append(name)
            values.append(float(value))
            return len(values) - 1

        self.kla_setting = [add(f"{r.name}.kla", -1.0 if r.oxygen_setpoint is not None else r.kla)
                            for r in self.kinds["reactor"]]
        self.outlet_modes, self.outlet_settings = [], []
        for sp in self.kinds["splitter"]:
            modes, where = [], []
            for port, spec in sp.outlets.items():
                if spec == "rest":
                    modes.append(REST)
                    where.append(-1)
                else:
                    (mode, value), = spec.items()
                    modes.append(_MODES[mode])
                    where.append(add(f"{sp.name}.{port}", value))
            self.outlet_modes.append(modes)
            self.outlet_settings.append(where)
        self.dose_setting = [add(f"{d.name}.flow", d.flow) for d in self.kinds["dose"]]
        self.underflow_settings = [(add(f"{s.name}.q_return", s.q_return), add(f"{s.name}.q_waste", s.q_waste))
                                   for s in self.kinds["settler"]]
        # A storage tank's outflow; -1: what flows in.
        self.outflow_setting = [add(f"{t.name}.q_out", -1.0 if t.q_out is None else t.q_out)
                                for t in self.kinds["storage"]]
        self.settings = np.array(values, dtype=float)
        self.setting_names = names
        self.setting_index = {name: k for k, name in enumerate(names)}

    def actuator(self, target: str, label: str) -> int:
        """The setting a loop's actuator moves: ``unit.kla``, ``dose.flow``, ``settler.q_return`` or
        ``.q_waste``, ``splitter.outlet``; or a name of the reference layout (``klaK``, the K-th
        reactor's; ``q_internal``, ``q_return``, ``q_waste``, ``dose_flow``: the plant's only one)."""
        if target in self.setting_index:
            return self.setting_index[target]
        reactors, settlers, doses = self.kinds["reactor"], self.kinds["settler"], self.kinds["dose"]
        found = None
        if target.startswith("kla") and target[3:].isdigit() and 1 <= int(target[3:]) <= len(reactors):
            found = f"{reactors[int(target[3:]) - 1].name}.kla"
        elif target in ("q_return", "q_waste") and len(settlers) == 1:
            found = f"{settlers[0].name}.{target}"
        elif target == "dose_flow" and len(doses) == 1:
            found = f"{doses[0].name}.flow"
        elif target == "q_internal":
            flows = [self.setting_names[k] for modes, where in zip(self.outlet_modes, self.outlet_settings)
                     for mode, k in zip(modes, where) if mode == SET_FLOW]
            if len(flows) == 1:
                found = flows[0]
        if found is None or found not in self.setting_index:
            raise FlowsheetError(f"loops: {label} moves {target!r}, which this flowsheet does not have; what a loop "
                                 f"can move: {', '.join(n for n in self.setting_names)}")
        return self.setting_index[found]

    # -- the order of evaluation -----------------------------------------------

    def _order(self) -> None:
        fs = self.flowsheet
        units = list(fs.units)
        index = {name: k for k, name in enumerate(units)}
        streams = fs.streams
        unit_of = lambda end: end.partition(".")[0]  # noqa: E731
        # Streams whose value is known before the flow order: from a source, a lag or a settler underflow.
        early = set()
        for k, s in enumerate(streams):
            u = fs.units[unit_of(s.source)]
            if u.kind in ("influent", "lag") or (u.kind == "settler" and s.source.endswith((".return", ".waste"))):
                early.add(k)
        edges = [(index[unit_of(s.source)], index[unit_of(s.target)], k) for k, s in enumerate(streams)
                 if k not in early]
        parts = _strong_components(len(units), [(a, b) for a, b, _ in edges])

        steps = []
        for kind, op in (("influent", INFLUENT), ("lag", LAG)):
            for k, u in enumerate(self.kinds[kind]):
                steps.append(Step(op, k, outs=(self._out(u.name, "out"),)))
        for k, u in enumerate(self.kinds["settler"]):
            steps.append(Step(UNDERFLOW, k, outs=(self._out(u.name, "return"), self._out(u.name, "waste"))))

        self.torn: set[int] = set()
        for members in parts:
            inside = set(members)
            loop_edges = [(a, b, k) for a, b, k in edges if a in inside and b in inside]
            tears = []
            if loop_edges:
                for a, b, k in loop_edges:
                    unit = fs.units[units[a]]
                    if unit.kind != "splitter":
                        continue
                    port = streams[k].source.partition(".")[2]
                    feed = fs.inlets(unit.name)[0]
                    if unit.outlets[port] != "rest" and "flow" in unit.outlets[port] \
                            and fs.units[unit_of(feed.source)].kind == "reactor":
                        tears.append(k)
                kept = [(a, b) for a, b, k in loop_edges if k not in tears]
                order = _topological(sorted(inside), kept)
                if order is None:
                    raise FlowsheetError(self._algebraic_loop(units, loop_edges, tears))
            else:
                order = list(members)
            # The streams entering this part from outside, by the order of the units they enter.
            rank = {u: r for r, u in enumerate(order)}
            entering = sorted((k for k, s in enumerate(streams) if index[unit_of(s.target)] in inside
                               and (k in early or index[unit_of(s.source)] not in inside)),
                              key=lambda k: (rank[index[unit_of(streams[k].target)]], _port_rank(fs, streams[k])))
            for k in tears:
                splitter = fs.units[unit_of(streams[k].source)]
                reactor = unit_of(fs.inlets(splitter.name)[0].source)
                r = self.position[reactor]
                own_temperature = self.reactor_switches[r][0]
                if not own_temperature and not entering:
                    loop = sorted(self.streams[j] for _, _, j in loop_edges)
                    raise FlowsheetError(f"the streams {', '.join(map(repr, loop))} form a loop that no stream "
                                         "enters: it holds water that nothing renews, at no temperature")
                port = streams[k].source.partition(".")[2]
                setting = self.outlet_settings[self.position[splitter.name]][list(splitter.outlets).index(port)]
                steps.append(Step(TEAR, r, outs=(k,), setting=setting,
                                  sources=() if own_temperature else tuple(entering)))
                self.torn.add(k)
            for u in order:
                steps.append(self._step(fs.units[units[u]]))
        self.steps = [s for s in steps if s is not None]
        self._check_loop_temperatures(parts, units)

    def _check_loop_temperatures(self, parts, units) -> None:
        """Reactors on one loop share the temperature model: a loop's temperature is either algebraic
        (solved from what enters it) or carried by the reactors' states, not both."""
        for members in parts:
            reactors = [units[u] for u in members if self.flowsheet.units[units[u]].kind == "reactor"]
            if len(members) > 1 and len({self.reactor_switches[self.position[r]][0] for r in reactors}) > 1:
                raise FlowsheetError(f"reactors {', '.join(map(repr, reactors))} lie on one loop of streams, but "
                                     "not all of them have the temperature model on: give them one setting")

    def _algebraic_loop(self, units, loop_edges, tears) -> str:
        kept = [(a, b, k) for a, b, k in loop_edges if k not in tears]
        cycle = _find_cycle(kept)
        names = [self.streams[k] for k in cycle]
        return (f"the streams {', '.join(map(repr, names))} form a loop with no state to break it (an algebraic "
                "loop): water that returns must leave a reactor through a splitter outlet of set flow, pass "
                "a flow lag, or leave a settler by its underflow (return or waste), not by its effluent")

    def _out(self, unit: str, port: str) -> int:
        for k, s in enumerate(self.flowsheet.streams):
            if s.source == f"{unit}.{port}":
                return k
        raise FlowsheetError(f"port {unit}.{port} is not connected")

    def _step(self, unit) -> Step | None:
        fs = self.flowsheet
        k = self.position[unit.name]
        ins = tuple(self.stream_index[s.name] for s in fs.inlets(unit.name))
        kind = unit.kind
        if kind in ("influent", "lag", "outlet"):
            return None
        if kind == "settler":
            return Step(SETTLER, k, ins, (self._out(unit.name, "effluent"),))
        if kind == "splitter":
            outs = tuple(-1 if self._out(unit.name, port) in self.torn else self._out(unit.name, port)
                         for port in unit.outlets)
            return Step(SPLITTER, k, ins, outs)
        if kind in ("primary_clarifier", "thickener", "dewatering"):
            op = PRIMARY if kind == "primary_clarifier" else SEPARATOR
            return Step(op, k, ins, (self._out(unit.name, "overflow"), self._out(unit.name, "underflow")))
        op = {"mixer": MIXER, "dose": DOSE, "reactor": REACTOR, "digester": DIGESTER, "storage_tank": STORAGE}[kind]
        return Step(op, k, ins, (self._out(unit.name, "out"),))

    # -- what the engine takes ----------------------------------------------------

    def steps_array(self) -> np.ndarray:
        """The steps as rows of int64: op, unit, setting, then counts and indices of ins, outs, sources."""
        flat = []
        for s in self.steps:
            flat += [s.op, s.unit, s.setting, len(s.ins), *s.ins, len(s.outs), *s.outs, len(s.sources), *s.sources]
        return np.array(flat, dtype=np.int64)


def _port_rank(fs, stream) -> int:
    unit = fs.units[stream.target.partition(".")[0]]
    port = stream.target.partition(".")[2]
    if unit.kind == "mixer":
        return int(port[2:])
    return list(unit.inputs).index(port)


def _strong_components(n: int, edges) -> list[list[int]]:
    """The strongly connected parts of a graph of ``n`` nodes, in topological order (Tarjan's
    algorithm, iterative; a part's members in node order)."""
    out = [[] for _ in range(n)]
    for a, b in edges:
        out[a].append(b)
    index, low, on, stack, parts = {}, {}, set(), [], []
    counter = 0
    for root in range(n):
        if root in index:
            continue
        work = [(root, 0)]
        while work:
            v, i = work.pop()
            if i == 0:
                index[v] = low[v] = counter
                counter += 1
                stack.append(v)
                on.add(v)
            if i < len(out[v]):
                work.append((v, i + 1))
                w = out[v][i]
                if w not in index:
                    work.append((w, 0))
                elif w in on:
                    low[v] = min(low[v], index[w])
                continue
            if low[v] == index[v]:
                part = []
                while True:
                    w = stack.pop()
                    on.discard(w)
                    part.append(w)
                    if w == v:
                        break
                parts.append(sorted(part))
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[v])
    parts.reverse()          # Tarjan finds parts in reverse topological order
    return parts


def _topological(nodes, edges) -> list[int] | None:
    """The nodes in an order that respects ``edges`` (ties: the smaller node first), or None on a cycle."""
    import heapq

    indegree = {v: 0 for v in nodes}
    out = {v: [] for v in nodes}
    for a, b in edges:
        out[a].append(b)
        indegree[b] += 1
    ready = [v for v in nodes if indegree[v] == 0]
    heapq.heapify(ready)
    order = []
    while ready:
        v = heapq.heappop(ready)
        order.append(v)
        for w in out[v]:
            indegree[w] -= 1
            if indegree[w] == 0:
                heapq.heappush(ready, w)
    return order if len(order) == len(nodes) else None


def _find_cycle(edges) -> list[int]:
    """The edge labels of one cycle of the graph ``(a, b, label)``."""
    out = {}
    for a, b, k in edges:
        out.setdefault(a, []).append((b, k))
    state, path = {}, []

    def visit(v):
        state[v] = 1
        for w, k in out.get(v, ()):
            path.append((v, k))
            if state.get(w) == 1:
                start = next(i for i, (u, _) in enumerate(path) if u == w)
                return [label for _, label in path[start:]]
            if w not in state:
                found = visit(w)
                if found:
                    return found
            path.pop()
        state[v] = 2
        return None

    for v in sorted(out):
        if v not in state:
            found = visit(v)
            if found:
                return found
    return []
