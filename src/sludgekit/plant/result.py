"""The outcome of a plant run: states over time, every stream as a DataFrame, export and plots."""

from __future__ import annotations

import json
import os
import warnings

import numpy as np

from .streams import COMPONENTS, LAYERS, SLOT_NAMES, UNITS

__all__ = ["Result"]

#: The key of a Parquet file's metadata that holds the run's record.
METADATA_KEY = b"sludgekit"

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
    - ``actuators``: the applied actuator values and the control loops over time;
    - ``to_parquet(path)``, ``to_csv(path)``, ``to_frame()``, ``plot(path)``, ``plot_settler(path, t)``;
      :meth:`from_parquet` and :meth:`from_csv` read a written run back;
    - ``provenance``: what made the run (:mod:`~sludgekit.plant.provenance`),
      and :meth:`rerun`, which makes it again.

    ``evaluations`` counts right-hand-side evaluations (those of the
    Jacobian estimates included); ``max_derivative`` is set by
    ``steady_state()``: the largest remaining relative derivative per day.
    ``nodes``: the plant's signals at quadrature nodes along the run, from
    the solver's interpolant, which :meth:`evaluate` integrates.
    """

    def __init__(self, plant, influent, time, states, *, solver: str, evaluations: int, wall_time: float,
                 nodes=None, statistics: dict | None = None, provenance: dict | None = None, moves=None) -> None:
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
        #: What made the run (see :mod:`~sludgekit.plant.provenance`): a dict of JSON values.
        self.provenance: dict = dict(provenance) if provenance is not None else {}
        # The settings and controllers from the start and after each move of a stepped run:
        # (from when, settings, controllers); None: the plant's own throughout.
        self._moves = moves
        self._streams: dict[str, np.ndarray] | None = None
        self._actuators: dict[str, np.ndarray] | None = None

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

    def _samples(self):
        """(k, t, y, plant) for every sample: the plant under the settings of the sample's time (a state
        kept where a setting moved is the one before the move)."""
        if self._moves is None:
            for k, (t, y) in enumerate(zip(self.time, self.states)):
                yield k, t, y, self.plant
            return
        from .stepping import _own_plant

        plant = _own_plant(self.plant)
        starts = [since for since, _, _ in self._moves]
        for k, (t, y) in enumerate(zip(self.time, self.states)):
            _, settings, controllers = self._moves[max(0, int(np.searchsorted(starts, t, side="left")) - 1)]
            plant._settings[:] = settings
            for loop, controller in zip(plant.loops, controllers):
                loop.controller = controller
            yield k, t, y, plant

    def _all_streams(self) -> dict[str, np.ndarray]:
        if self._streams is None:
            names = self.plant.stream_names()
            values = {name: np.empty((len(self.time), len(COMPONENTS))) for name in names}
            for k, t, y, plant in self._samples():
                for name, s in plant.streams(t, y, self.influent).items():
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

    # -- actuators -------------------------------------------------------------------

    @property
    def actuators(self):
        """The actuators as applied at each sample, under the settings of its time, as a DataFrame.

        Index: time (d). Columns: every setting of the flowsheet by name
        (``reactor1.kla`` ... in 1/d, the KLa that ideal oxygen control
        needs included; ``recycle_split.internal_recycle``,
        ``settler.q_return``, ``settler.q_waste``, ``dose.flow`` in m3/d),
        leaving out only those that take what flows in; then for every
        control loop ``<loop>.setpoint``, ``<loop>.measurement`` (as its
        controller sees it: the sensor's lag, noise and held sample) and
        ``<loop>.output`` (applied, within its limits). Units in
        ``attrs["units"]``.
        """
        import pandas as pd

        values, units = self._actuator_columns()
        frame = pd.DataFrame(values, index=pd.Index(self.time, name="time"))
        frame.attrs["units"] = units
        return frame

    def _actuator_units(self) -> dict[str, str]:
        plant = self.plant
        names = plant.wiring.setting_names
        base = self._moves[0][1] if self._moves is not None else plant._settings
        moved = {loop.actuator for loop in plant.loops}
        reactors = set(plant.wiring.kla_setting)
        units = {names[k]: ("1/d" if k in reactors else "m3/d") for k in range(len(names))
                 if base[k] >= 0.0 or k in moved or k in reactors}
        for loop in plant.loops:
            unit = UNITS[loop.loop.component]
            units.update({f"{loop.name}.setpoint": unit, f"{loop.name}.measurement": unit,
                          f"{loop.name}.output": "1/d" if loop.actuator in reactors else "m3/d"})
        return units

    def _actuator_columns(self) -> tuple[dict[str, np.ndarray], dict[str, str]]:
        units = self._actuator_units()
        if self._actuators is None:
            plant = self.plant
            index = plant.wiring.setting_index
            settings = [(name, index[name]) for name in units if name in index]
            kla = plant.wiring.kla_setting
            values = {name: np.empty(len(self.time)) for name in units}
            for k, t, y, now in self._samples():
                p = now._settings.copy()
                control = now._control(t, y, p) if now.loops else []
                for name, j in settings:
                    values[name][k] = p[j]
                if now._held_oxygen:        # ideal control: the KLa the oxygen balance needs
                    applied = now.signals(t, y, self.influent)["kla"]
                    for r in now._held_oxygen:
                        values[plant.wiring.setting_names[kla[r]]][k] = applied[r]
                for loop, (measured, _v, u) in zip(now.loops, control):
                    values[f"{loop.name}.setpoint"][k] = loop.controller.setpoint
                    values[f"{loop.name}.measurement"][k] = measured
                    values[f"{loop.name}.output"][k] = u
            self._actuators = values
        return self._actuators, units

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

    def state_units(self) -> dict[str, str]:
        """The unit of every state by its name (``plant.state_names``)."""
        return _state_units(self.plant)

    def _file_frame(self):
        """What the files hold: :meth:`to_frame`, then ``actuator.<name>`` (:attr:`actuators`) and
        ``state.<name>`` (the whole state) columns, with the units of every column."""
        import pandas as pd

        frame = self.to_frame()
        units = {"time": "d", **frame.attrs["units"]}
        actuators = self.actuators
        states = pd.DataFrame(self.states, index=frame.index, columns=[f"state.{n}" for n in self.plant.state_names])
        units.update({f"actuator.{name}": unit for name, unit in actuators.attrs["units"].items()})
        units.update({f"state.{name}": unit for name, unit in self.state_units().items()})
        whole = pd.concat([frame, actuators.add_prefix("actuator."), states], axis=1)
        whole.attrs["units"] = units
        return whole

    def _file_record(self, units: dict[str, str]) -> dict:
        """The file's own record: the layout, the provenance, the units and what the result knows of its run."""
        from .provenance import FORMAT, plain

        return {"format": FORMAT, "provenance": self.provenance, "units": units,
                "result": plain({"solver": self.solver, "evaluations": self.evaluations, "wall_time": self.wall_time,
                                 "max_derivative": self.max_derivative, "statistics": self.statistics})}

    def to_parquet(self, path: str | os.PathLike) -> None:
        """Write the run as Parquet: :meth:`to_frame`, the actuators (``actuator.<name>``) and the whole
        state (``state.<name>``), indexed by time (d).

        The file's key-value metadata holds, under ``sludgekit``, a JSON
        object: ``format``, ``provenance`` (:attr:`provenance`), ``units``
        (every column's) and ``result`` (solver, evaluations, wall time,
        ``max_derivative``, statistics). ``pandas.read_parquet`` reads the
        data; :meth:`from_parquet` the run.
        """
        import pyarrow as pa
        import pyarrow.parquet as pq

        frame = self._file_frame()
        table = pa.Table.from_pandas(frame)
        record = json.dumps(self._file_record(frame.attrs["units"]), allow_nan=True)
        metadata = {**(table.schema.metadata or {}), METADATA_KEY: record.encode()}
        pq.write_table(table.replace_schema_metadata(metadata), path)

    def to_csv(self, path: str | os.PathLike) -> None:
        """Write the run as CSV, the columns of :meth:`to_parquet` (the first the time in days), and beside it
        ``<path>.json`` (``run.csv.json``), the JSON object a Parquet file keeps in its metadata: ``format``,
        ``provenance``, ``units`` of every column, ``result``.

        The CSV stays a plain table: ``pandas.read_csv(path, index_col="time")``
        reads it (with ``float_precision="round_trip"`` to the last bit);
        :meth:`from_csv` reads the run from the two files.
        """
        frame = self._file_frame()
        record = self._file_record(frame.attrs["units"])
        frame.to_csv(path)
        with open(_sidecar(path), "w", encoding="utf-8") as out:
            json.dump(record, out, indent=1)
            out.write("\n")

    @staticmethod
    def file_record(path: str | os.PathLike) -> dict:
        """The record a result file holds (``format``, ``provenance``, ``units``, ``result``), without its
        data: a Parquet file's metadata, or the JSON file beside a CSV file."""
        if _is_csv(path):
            return _csv_record(path)
        import pyarrow.parquet as pq

        metadata = pq.read_schema(path).metadata or {}
        if METADATA_KEY not in metadata:
            raise ValueError(f"{os.fspath(path)} holds no sludgekit result (its metadata has no {METADATA_KEY!r})")
        return json.loads(metadata[METADATA_KEY])

    @classmethod
    def from_parquet(cls, path: str | os.PathLike, *, influent=None) -> "Result":
        """A run read back from a file of :meth:`to_parquet`: its times, states, streams and actuators as
        written, its provenance, and its plant built again from the configuration and the influent the
        provenance describes (``influent``: in its place, for one the record cannot make again).

        The quadrature nodes of an evaluation are not in the file: a dynamic
        run read back is evaluated by :meth:`rerun` (a steady state at its end
        as ever).
        """
        import pandas as pd

        record = cls.file_record(path)
        return cls._from_file(pd.read_parquet(path), record, influent)

    @classmethod
    def from_csv(cls, path: str | os.PathLike, *, influent=None) -> "Result":
        """A run read back from a file of :meth:`to_csv`, as :meth:`from_parquet` reads one."""
        import pandas as pd

        record = _csv_record(path)
        with warnings.catch_warnings():     # newer pandas parse round trips by default, and warn of the option
            warnings.filterwarnings("ignore", message=".*float_precision")
            frame = pd.read_csv(path, index_col="time", float_precision="round_trip")
        return cls._from_file(frame, record, influent)

    @classmethod
    def _from_file(cls, frame, record: dict, influent) -> "Result":
        from . import provenance

        made = record["provenance"]
        plant, influent = provenance.plant_of(made, influent)
        states = frame[[f"state.{name}" for name in plant.state_names]].to_numpy(dtype=float)
        facts = record["result"]
        result = cls(plant, influent, frame.index.to_numpy(dtype=float), states, solver=facts["solver"],
                     evaluations=facts["evaluations"], wall_time=facts["wall_time"],
                     statistics=facts["statistics"], provenance=made)
        result.max_derivative = facts["max_derivative"]
        result._streams = {name: frame[[f"{name}.{c}" for c in COMPONENTS]].to_numpy(dtype=float)
                           for name in plant.stream_names()}
        result._actuators = {name: frame[f"actuator.{name}"].to_numpy(dtype=float)
                             for name in result._actuator_units()}
        return result

    def rerun(self, *, influent=None, progress: bool = False) -> "Result":
        """The run made again from its provenance (:func:`~sludgekit.plant.provenance.rerun`), from its
        first state."""
        from .provenance import rerun

        kind = self.provenance.get("start", {}).get("kind")
        start = None if kind == "initial state" else self.states[0]
        return rerun(self.provenance, start, influent=influent, progress=progress)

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
        if self.max_derivative is None and self.nodes is None:
            hint = "result.rerun().evaluate() makes the run again and evaluates it"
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


def _state_units(plant) -> dict[str, str]:
    """The unit of every state of ``plant`` by name: a unit's states in its own terms (a flow lag holds
    loads, a digester ADM1's units), a loop's in those of what it measures and moves."""
    from .digestion import ADM1_STATES

    digester = {name: ("kmol C/m3" if name in ("S_IC", "S_gas_co2") else "kmol N/m3" if name == "S_IN"
                       else "kmol/m3" if name in ("S_cat", "S_an") else "kg COD/m3") for name in ADM1_STATES}
    names = plant.state_names
    units = {}
    for unit, part in plant.wiring.state.items():
        kind = plant.flowsheet.units[unit].kind
        for name in names[part]:
            c = name.rsplit(".", 1)[1]
            if kind == "digester":
                units[name] = digester[c]
            elif kind == "lag":        # loads: flow times concentration
                units[name] = ("m3/d" if c == "Q" else UNITS[c].replace("/m3", "/d") if "/m3" in UNITS[c]
                               else f"{UNITS[c]} m3/d" if UNITS[c] != "-" else "m3/d")
            elif kind == "storage_tank" and c == "volume":
                units[name] = "m3"
            else:
                units[name] = UNITS[c]
    reactors = set(plant.wiring.kla_setting)
    for loop in plant.loops:
        measured, moved = UNITS[loop.loop.component], "1/d" if loop.actuator in reactors else "m3/d"
        for k in range(loop.states.start, loop.states.stop):
            name = names[k]
            units[name] = measured if name.rsplit(".", 1)[1].startswith(("sensor", "held")) else moved
    return units


def _is_csv(path) -> bool:
    return os.fspath(path).lower().endswith(".csv")


def _sidecar(path) -> str:
    """The JSON file beside a result CSV that holds its record."""
    return os.fspath(path) + ".json"


def _csv_record(path) -> dict:
    """The record of a result CSV, from the JSON file beside it."""
    try:
        with open(_sidecar(path), encoding="utf-8") as f:
            record = json.load(f)
    except FileNotFoundError:
        raise ValueError(f"{os.fspath(path)} has no record beside it ({_sidecar(path)}): not a sludgekit result, "
                         "or its record was left behind") from None
    if not isinstance(record, dict) or "provenance" not in record:
        raise ValueError(f"{_sidecar(path)} is not the record of a sludgekit result")
    return record
