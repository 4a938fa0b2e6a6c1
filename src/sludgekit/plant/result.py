"""The outcome of a plant run: states over time, every stream as a DataFrame, export and plots."""

from __future__ import annotations

import os

import numpy as np

from .streams import COMPONENTS, LAYERS, SLOT_NAMES, UNITS

__all__ = ["Result"]

# Components shown in tables: the ASM1 state, TSS, flow and temperature.
REPORTED = COMPONENTS[:16]
#: A run's evaluation is shown with it in a notebook up to this many quadrature nodes (about a tenth of a
#: second's work); beyond, ``evaluate()`` gives it.
EVALUATION_NODES = 200_000


class Result:
    """States of a plant run at evenly spaced times.

    - ``time``: the sample times in days since the start of the run;
    - ``states``: the plant states, one row per sample (``plant.state_names``);
    - ``stream(name)``: a stream over time as a DataFrame (index: time in
      days; columns: the 21 components; units in ``attrs["units"]``);
      ``streams`` lists the names, ``effluent`` is a shortcut;
    - ``settler_profile(t)``: the settler's layers at a sample;
    - ``to_parquet(path)``, ``to_csv(path)``, ``to_frame()``, ``plot(path)``, ``plot_settler(path, t)``.

    ``evaluations`` counts right-hand-side evaluations (those of the
    Jacobian estimates included); ``max_derivative`` is set by
    ``steady_state()``: the largest remaining relative derivative per day.
    ``nodes``: the plant's signals at quadrature nodes along the run, from
    the solver's interpolant, which :meth:`evaluate` integrates.
    """

    def __init__(self, plant, influent, time, states, *, solver: str, evaluations: int, wall_time: float,
                 nodes=None, statistics: dict | None = None) -> None:
        self.plant = plant
        self.config = plant.config
        self.influent = influent
        self.time = np.asarray(time, dtype=float)
        self.states = np.asarray(states, dtype=float)
        self.solver = solver
        self.evaluations = evaluations
        self.wall_time = wall_time
        self.max_derivative: float | None = None
        #: The plant's signals at the quadrature nodes of the run (:class:`~sludgekit.plant.evaluation.Nodes`).
        self.nodes = nodes
        #: How the solver got there: ``loop`` ("native": CVODE driven in compiled code; "python": a step at a
        #: time from Python), ``steps``, ``evaluations``, ``jacobians``; the native loop adds its
        #: ``factorizations`` (``fresh_factorizations`` of them with a new pivot order), ``solves`` and
        #: ``seconds``, where the run's time went (``rhs``, ``jacobian``, ``factor``, ``solve``, ``signals``
        #: of the evaluation's nodes, ``total``). What a loop cannot tell is None.
        self.statistics: dict = dict(statistics) if statistics is not None else {}
        self._streams: dict[str, np.ndarray] | None = None

    def __repr__(self) -> str:
        return (f"<Result: {len(self.time)} samples over {self.time[-1] - self.time[0]:g} d, {self.solver}, "
                f"{self.evaluations} evaluations, {self.wall_time:.2f} s>")

    @property
    def y(self) -> np.ndarray:
        """The final plant state (a copy)."""
        return self.states[-1].copy()

    def evaluate(self, start: float | None = None, end: float | None = None):
        """Effluent quality, costs and limit violations over a window (see :func:`sludgekit.plant.evaluate`)."""
        from .evaluation import evaluate

        return evaluate(self, start, end)

    # -- streams ---------------------------------------------------------------

    @property
    def streams(self) -> list[str]:
        """The names :meth:`stream` takes."""
        return self.plant.stream_names()

    def _all_streams(self) -> dict[str, np.ndarray]:
        if self._streams is None:
            names = self.plant.stream_names()
            values = {name: np.empty((len(self.time), len(COMPONENTS))) for name in names}
            for k, (t, y) in enumerate(zip(self.time, self.states)):
                for name, s in self.plant.streams(t, y, self.influent).items():
                    values[name][k] = s
            self._streams = values
        return self._streams

    def stream(self, name: str):
        """One stream of the plant over time, as a pandas DataFrame."""
        import pandas as pd

        streams = self._all_streams()
        if name not in streams:
            raise KeyError(f"no stream {name!r}; the streams are: {', '.join(streams)}")
        frame = pd.DataFrame(streams[name], index=pd.Index(self.time, name="time"), columns=list(COMPONENTS))
        frame.attrs["units"] = dict(UNITS)
        frame.attrs["stream"] = name
        return frame

    @property
    def effluent(self):
        """The effluent over time (see :meth:`stream`)."""
        return self.stream("effluent")

    def _sample(self, t: float | None) -> int:
        if t is None:
            return len(self.time) - 1
        return int(np.argmin(np.abs(self.time - float(t))))

    def settler_profile(self, t: float | None = None, settler: int | str = 0):
        """A settler's 10 layers (top first) at the sample nearest to ``t`` (default: the last).

        ``settler``: which one, by position or name (default: the first).
        Columns: the layer's depth at its middle (m), then the 20 components
        the layers hold (the stream vector without Q).
        """
        import pandas as pd

        k = self._sample(t)
        layers = self.plant.settler_layers(self.states[k], settler)
        unit = self._settler_unit(settler)
        depth = (np.arange(LAYERS) + 0.5) * unit.height / LAYERS
        frame = pd.DataFrame(layers, index=pd.RangeIndex(1, LAYERS + 1, name="layer"), columns=list(SLOT_NAMES))
        frame.insert(0, "depth", depth)
        frame.attrs["units"] = {"depth": "m", **{c: UNITS[c] for c in SLOT_NAMES}}
        frame.attrs["time"] = float(self.time[k])
        return frame

    def _settler_unit(self, settler: int | str = 0):
        settlers = self.plant.wiring.kinds["settler"]
        if isinstance(settler, str):
            found = [s for s in settlers if s.name == settler]
            if not found:
                raise KeyError(f"no settler {settler!r}; the settlers are: {', '.join(s.name for s in settlers)}")
            return found[0]
        return settlers[settler]

    # -- export ---------------------------------------------------------------------

    def to_frame(self):
        """Every stream and settler layer over time in one wide DataFrame.

        Columns are ``stream.component`` (``effluent.S_NH``) and
        ``settler.layerK.component``; ``attrs["units"]`` gives each column's unit.
        """
        import pandas as pd

        columns, units, blocks = [], {}, []
        for name, values in self._all_streams().items():
            blocks.append(values)
            for c in COMPONENTS:
                columns.append(f"{name}.{c}")
                units[f"{name}.{c}"] = UNITS[c]
        for k, unit in enumerate(self.plant.wiring.kinds["settler"]):
            layers = np.stack([self.plant.settler_layers(y, k) for y in self.states])   # samples x layers x slots
            blocks.append(layers.reshape(len(self.time), -1))
            for i in range(LAYERS):
                for c in SLOT_NAMES:
                    columns.append(f"{unit.name}.layer{i + 1}.{c}")
                    units[f"{unit.name}.layer{i + 1}.{c}"] = UNITS[c]
        frame = pd.DataFrame(np.hstack(blocks), index=pd.Index(self.time, name="time"), columns=columns)
        frame.attrs["units"] = units
        return frame

    def to_parquet(self, path: str | os.PathLike) -> None:
        """Write :meth:`to_frame` as Parquet (the units go into the file's metadata)."""
        self.to_frame().to_parquet(path)

    def to_csv(self, path: str | os.PathLike) -> None:
        """Write :meth:`to_frame` as CSV; the first column is the time in days."""
        self.to_frame().to_csv(path)

    # -- text -------------------------------------------------------------------------

    def table(self, t: float | None = None) -> str:
        """The effluent and every reactor outlet at the sample nearest to ``t`` (default: the last), as text."""
        k = self._sample(t)
        streams = self._all_streams()
        effluent = streams["effluent"][k]
        day = f"{self.time[k]:g}"
        lines = [f"Effluent at day {day}", f"{'component':<10} {'unit':<9} {'value':>12}"]
        for i, name in enumerate(REPORTED):
            lines.append(f"{name:<10} {UNITS[name]:<9} {effluent[i]:12.4f}")
        reactors = [r.name for r in self.plant.wiring.kinds["reactor"]]
        heads = ([f"R{r + 1}" for r in range(len(reactors))] if self.config.flowsheet is None else reactors)
        lines += ["", f"Reactor outlets at day {day}",
                  f"{'component':<10} {'unit':<9}" + "".join(f"{head:>12}" for head in heads)]
        for i, name in enumerate(REPORTED):
            values = [streams[r][k][i] for r in reactors]
            lines.append(f"{name:<10} {UNITS[name]:<9}" + "".join(f"{v:12.4f}" for v in values))
        return "\n".join(lines)

    # -- notebooks ---------------------------------------------------------------------

    def _last_effluent(self) -> np.ndarray:
        """The effluent at the last sample (without working out every other sample's streams)."""
        if self._streams is not None:
            return self._streams["effluent"][-1]
        return self.plant.streams(self.time[-1], self.states[-1], self.influent)["effluent"]

    def _cheap_evaluation(self):
        """The run's evaluation and None, where it is quick to make; else None and why it is not shown."""
        hint = "result.evaluate() gives the effluent quality, costs and limit violations"
        if self.max_derivative is None and (self.nodes is None or len(self.nodes) > EVALUATION_NODES):
            why = "this result holds no quadrature nodes" if self.nodes is None else \
                f"{len(self.nodes)} quadrature nodes"
            return None, f"evaluation not shown ({why}): {hint}"
        try:
            return self.evaluate(), None
        except ValueError as e:
            return None, f"evaluation not shown ({e}): {hint}"

    def _repr_html_(self) -> str:
        """What was run, the effluent at the last sample and, where it is quick, the evaluation."""
        from . import _html

        steady = self.max_derivative is not None
        name = getattr(self.influent, "name", None) or type(self.influent).__name__
        description = getattr(self.influent, "description", "")
        run = [("plant", self.config._layout_text()),
               ("influent", f"{name}: {description}" if description else name),
               ("days", f"{self.time[0]:g} to {self.time[-1]:g} ({self.time[-1] - self.time[0]:g} d)"),
               ("samples", str(len(self.time))),
               ("solver", self.solver),
               ("evaluations", str(self.evaluations)),
               ("wall time", f"{self.wall_time:.2f} s")]
        if steady:
            run.append(("largest relative derivative", f"{self.max_derivative:.3g} per day"))
        effluent = self._last_effluent()
        rows = [(c, UNITS[c], f"{effluent[i]:.4f}") for i, c in enumerate(REPORTED)]
        parts = [_html.pairs(run),
                 _html.section(f"effluent at day {self.time[-1]:g}",
                               _html.table(["component", "unit", "value"], rows, numeric=[False, False, True]),
                               open=True)]
        evaluation, hint = self._cheap_evaluation()
        if evaluation is not None:
            parts.append(_html.section(f"evaluation, {evaluation.window_text()}: EQI {evaluation.EQI:.1f} kg PU/d, "
                                       f"OCI {evaluation.OCI:.1f}", evaluation._html_table()))
        else:
            parts.append(_html.note(hint))
        return _html.block(f"Result: {'steady state' if steady else 'run'} of {len(self.time)} samples", *parts)

    # -- plots ---------------------------------------------------------------------------

    def plot(self, path: str | os.PathLike | None = None, *, before: "Result | None" = None, window=None,
             name: str | None = None):
        """Influent flow, effluent nitrogen and suspended solids against their limits over time, the evaluated
        window shaded, and the settler's solids profile (see :func:`sludgekit.plant.figures.dynamic`).

        With ``before`` (for example the steady-state run a dynamic run
        started from), that run gets panels of its own, so that each time
        axis stays readable. ``window``: the (start, end) days to shade as
        evaluated (default: the run's evaluation window); ``name``: the
        configuration's name or file, for the title. Saves to ``path`` when
        given; returns the matplotlib Figure.
        """
        from . import figures

        return figures.dynamic(self, path, before=before, window=window, name=name)

    def plot_settler(self, path: str | os.PathLike | None = None, t=None, settler: int | str = 0):
        """A settler's solids by layer depth at ``t`` (days; several overlaid; default: the last sample), the
        feed layer marked (see :func:`sludgekit.plant.figures.settler`). Returns the matplotlib Figure."""
        from . import figures

        return figures.settler(self, path, t=t, settler=settler)
