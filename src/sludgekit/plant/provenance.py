"""What made a run: the record a :class:`~sludgekit.plant.Result` carries of its making.

``result.provenance`` is a plain dict of JSON values, written into the
result's files (:meth:`Result.to_parquet <sludgekit.plant.Result.to_parquet>`,
:meth:`~sludgekit.plant.Result.to_csv`) and enough to make the run again
(:func:`rerun`):

- ``format``: the layout of this record (1); ``sludgekit``, ``python``,
  ``numpy``: the versions that made the run; ``made``: when (UTC, ISO 8601);
- ``run``: ``"simulate"``, ``"steady state"`` (``polish``: whether the
  last state was polished) or ``"stepped"`` (a
  :class:`~sludgekit.plant.stepping.Simulation`; ``steps``: its calls,
  ``{"advance": days, "times": n}`` and ``{"set": name, "to": value}``, in
  order, and ``samples_per_day``);
- ``days``: the run's length; ``samples``: the states it kept;
- ``solver``: ``name`` (cvode or bdf), ``loop`` (native or python),
  ``engine``, and the tolerances ``rtol`` and ``atol`` (the concentrations';
  the plant scales the others by their units);
- ``start``: ``kind``, what the run began from: ``"initial state"`` (the
  plant's own), ``"state"`` (a state vector given), ``"steady state"`` or
  ``"run"`` (the last state of a result, with ``of``: when that run was made,
  what it was and its length); and ``sha256``, the digest of the first state
  the run kept (its start, with the held states in place);
- ``influent``: ``name``, ``description`` and ``maker``: a built-in
  influent's function (``constant``, ``diurnal``, ``dry``, ``rain``,
  ``storm``, ``seasonal``) with its ``parameters`` (temperature, seed, days,
  components); ``"table"``: a table's ``rows``, ``interpolation``, the
  ``sha256`` digest of its data (times in days and streams, as the plant
  reads them), the ``file`` it was read from (None: a DataFrame) and the
  ``options`` it was read with; ``"stream"``: one stream at every time,
  its ``stream``; None: a callable that the record cannot describe;
- ``config``: the whole configuration as TOML (:meth:`PlantConfig.to_toml
  <sludgekit.plant.PlantConfig.to_toml>`).

Digests are SHA-256 of the float64 values (little-endian) in order.
"""

from __future__ import annotations

import contextlib
import datetime
import hashlib
import platform

import numpy as np

__all__ = ["FORMAT", "digest", "influent_record", "influent_of", "plant_of", "rerun"]

#: The layout of the record (``provenance["format"]``).
FORMAT = 1


def digest(*arrays) -> str:
    """The SHA-256 digest (hex) of the float64 values of ``arrays``, one after the other."""
    h = hashlib.sha256()
    for a in arrays:
        h.update(np.ascontiguousarray(a, dtype="<f8").tobytes())
    return h.hexdigest()


def plain(value):
    """``value`` as JSON takes it: NumPy scalars and arrays as Python numbers and lists."""
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, np.generic):
        return value.item()
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    return str(value)


def _now() -> str:
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")


# -- the influent ----------------------------------------------------------------------------------------------


def influent_record(influent) -> dict:
    """What the record says of an influent (see the module's description)."""
    from .influent import Influent

    if not isinstance(influent, Influent):
        name = getattr(influent, "__qualname__", type(influent).__qualname__)
        return {"name": str(name), "description": "a callable of time", "maker": None}
    out = {"name": influent.name, "description": influent.description}
    recipe = influent.recipe
    if recipe is not None and recipe[0] != "tabled":
        maker, keywords = recipe
        return {**out, "maker": maker, "parameters": plain(keywords)}
    if recipe is not None:
        keywords = recipe[1]
        origin = influent.origin or {}
        return {**out, "maker": "table", "rows": len(keywords["times"]), "interpolation": keywords["interpolation"],
                "sha256": digest(keywords["times"], keywords["values"]), "file": origin.get("file"),
                "options": plain(origin.get("options")),
                "characterised": keywords.get("characterisation") is not None}
    native = influent.native
    if native is not None and native.get("kind") == "constant":
        return {**out, "maker": "stream", "stream": plain(native["stream"])}
    return {**out, "maker": None}


def influent_of(record: dict):
    """The influent a record describes, made again: a built-in one from its parameters, a table read
    again from its file (refused where its data are not those the run read), one stream."""
    from . import influent as influents

    maker = record.get("maker")
    if maker in influents._MAKERS:
        return influents._remade(maker, dict(record["parameters"]))
    if maker == "stream":
        s = np.array(record["stream"], dtype=float)
        made = influents.Influent(record["name"], influents._Same(s), record.get("description", ""), average=s,
                                  native=influents.constant_description(s))
        return made
    name = record.get("name", "the influent")
    if maker == "table":
        path = record.get("file")
        if path is None or record.get("characterised"):
            what = "a DataFrame" if path is None else "characterised measurements"
            raise ValueError(f"the influent {name!r} was made from {what}, which the record does not hold; "
                             "pass it as influent=")
        options = dict(record.get("options") or {})
        options.pop("interpolation", None)
        made = influents.from_table(path, record["interpolation"], **options)
        found = digest(made.recipe[1]["times"], made.recipe[1]["values"])
        if found != record["sha256"]:
            raise ValueError(f"the table {path} holds other data than the run read (SHA-256 {found[:12]}..., "
                             f"the run's {record['sha256'][:12]}...): it changed since")
        return made
    raise ValueError(f"the influent {name!r} is neither built in nor a table: the record cannot make it again; "
                     "pass it as influent=")


# -- the record of a run --------------------------------------------------------------------------------------


def start_record(start, first) -> dict:
    """What a run began from: ``start`` as it was asked for (None, a state vector or a Result) and the first
    state it kept."""
    from .result import Result

    if start is None:
        out = {"kind": "initial state"}
    elif isinstance(start, Result):
        kind = "steady state" if start.max_derivative is not None else "run"
        before = start.provenance or {}
        out = {"kind": kind, "of": {key: before.get(key) for key in ("made", "run", "days")}}
    else:
        out = {"kind": "state"}
    out["sha256"] = digest(first)
    return out


def record(plant, influent, result, *, run: str, days: float, start, **more) -> dict:
    """The provenance of ``result``, a run of ``plant`` under ``influent`` of ``days`` from ``start``."""
    from .. import __version__
    from ._solve import _is_constant

    config = plant.config
    rtol, atol = config.tolerances(dynamic=not _is_constant(influent))
    return {"format": FORMAT, "sludgekit": __version__, "python": platform.python_version(),
            "numpy": np.__version__, "made": _now(), "run": run, "days": float(days),
            "samples": len(result.time), **more,
            "solver": {"name": result.solver, "loop": result.statistics.get("loop"), "engine": config.engine,
                       "rtol": float(rtol), "atol": float(atol)},
            "start": start_record(start, result.states[0]), "influent": influent_record(influent),
            "config": config.to_toml()}


# -- making a run again -------------------------------------------------------------------------------------


def plant_of(provenance: dict, influent=None):
    """The plant and influent of a record: its configuration from the TOML, its influent made again (or
    ``influent``)."""
    import tomllib

    from .config import PlantConfig
    from .model import Plant

    config = PlantConfig.from_dict(tomllib.loads(provenance["config"]), source="the run's configuration")
    if influent is None:
        influent = influent_of(provenance["influent"])
    return Plant(config, influent), influent


def _first_state(plant, start) -> np.ndarray:
    """The first state a run of ``plant`` from ``start`` keeps."""
    y = plant._start(start)
    return plant.sample(0.0, y) if plant.sampled else y


def rerun(provenance: dict, start=None, *, influent=None, progress: bool = False):
    """The run a record describes, made again: same plant, influent, solver, length, samples and start.

    ``start``: the state the run began from (a state vector or a Result),
    which a run from anything but the plant's initial state needs: for a
    result read from a file, its first state (``result.states[0]``);
    refused where its digest is not the record's. ``influent``: in place of
    the one the record describes (for a table read from a DataFrame).
    """
    from . import _solve

    plant, influent = plant_of(provenance, influent)
    begun = provenance["start"]
    if begun["kind"] != "initial state" and start is None:
        raise ValueError(f"the run began from a {begun['kind']}: pass that state as start (for a run read from "
                         "a file, its first state)")
    if start is not None and digest(_first_state(plant, start)) != begun["sha256"]:
        raise ValueError("start is not the state the run began from (its digest differs)")
    solver = provenance["solver"]["name"]
    loop = provenance["solver"].get("loop")
    days, samples, run = provenance["days"], provenance["samples"], provenance["run"]
    chosen = _solve.loop(loop) if solver == "cvode" and loop in ("native", "python") else contextlib.nullcontext()
    with chosen:
        if run == "steady state":
            return plant.steady_state(days, start=start, polish=provenance["polish"], solver=solver,
                                      progress=progress, samples=samples)
        if run == "simulate":
            return plant.simulate(days, start=start, samples=samples, solver=solver, progress=progress)
        if run == "stepped":
            sim = plant.start(start, solver=solver, samples_per_day=provenance["samples_per_day"])
            for step in provenance["steps"]:
                if "advance" in step:
                    for _ in range(step["times"]):
                        sim.advance(step["advance"])
                else:
                    sim.set(step["set"], step["to"])
            return sim.result()
    raise ValueError(f"the record names a run of kind {run!r}, which this sludgekit does not make")
