"""Ensemble files: the TOML that ``sludgekit ensemble`` reads."""

from __future__ import annotations

import os
import tomllib
from dataclasses import dataclass, field
from pathlib import Path

from ..config import PlantConfig
from .runs import Run
from .samplers import monte_carlo, sweep
from .sensitivity import Sensitivity, morris, sobol


@dataclass
class Spec:
    """An ensemble as a TOML file describes it: its runs, the study they belong to (if any) and how to run them."""

    runs: list[Run]
    study: Sensitivity | None = None
    outputs: list[str] = field(default_factory=lambda: ["S_NH"])
    time_limit: float | None = None
    batch: int | None = None
    sampler: str = ""


_SAMPLERS = ("runs", "sweep", "monte_carlo", "morris", "sobol")


def read_spec(path: str | os.PathLike) -> Spec:
    """Read an ensemble file (``sludgekit ensemble``'s input).

    - ``[plant]``: the base configuration (the keys of a plant TOML), or
      ``plant = "plant.toml"``, a configuration file beside this one.
    - ``[runs]``: ``days``, ``start``, ``window``, ``time_limit`` (seconds
      a run may take), ``batch`` (runs per task) and ``fixed``, settings of
      every run.
    - One sampler: ``[sweep]``, lists of values by setting;
      ``[monte_carlo]`` with ``runs``, ``seed``, ``latin`` and
      ``[monte_carlo.parameters]``, distributions by setting;
      ``[morris]`` with ``trajectories``, ``levels``, ``seed``, ``output``
      and ``[morris.parameters]``, bounds [low, high] by setting;
      ``[sobol]`` with ``samples``, ``second_order``, ``seed``, ``output``
      and ``[sobol.parameters]``; or ``[[run]]`` tables, one run each
      (``name`` and settings).
    """
    path = Path(path)
    with open(path, "rb") as f:
        try:
            spec = tomllib.load(f)
        except tomllib.TOMLDecodeError as e:
            raise ValueError(f"{path} is not valid TOML: {e}") from None
    unknown = sorted(set(spec) - {"plant", "runs", "run", "sweep", "monte_carlo", "morris", "sobol"})
    if unknown:
        raise ValueError(f"{path}: unknown table {unknown[0]!r}; an ensemble file has [plant], [runs] and one of "
                         "[sweep], [monte_carlo], [morris], [sobol] or [[run]]")
    plant = spec.get("plant", {})
    if isinstance(plant, str):
        base_path = path.parent / plant
        if not base_path.is_file():
            raise ValueError(f"{path}: plant = {plant!r}: no such file")
        base = PlantConfig.from_toml(base_path)
    else:
        base = PlantConfig.from_dict(plant, source=f"[plant] of {path}")
    common = dict(spec.get("runs", {}))
    options = {k: common.pop(k) for k in ("time_limit", "batch") if k in common}
    allowed = {"days", "start", "window", "fixed"}
    if set(common) - allowed:
        raise ValueError(f"{path}: [runs] takes {', '.join(sorted(allowed | {'time_limit', 'batch'}))}, "
                         f"not {sorted(set(common) - allowed)[0]!r}")
    kwargs = dict(base=base, days=common.get("days"), start=common.get("start", "steady"),
                  window=tuple(common["window"]) if "window" in common else None, fixed=common.get("fixed"))
    chosen = [s for s in ("run", "sweep", "monte_carlo", "morris", "sobol") if s in spec]
    if len(chosen) != 1:
        raise ValueError(f"{path}: give exactly one of [sweep], [monte_carlo], [morris], [sobol] or [[run]], "
                         f"not {len(chosen)}")
    sampler, table = chosen[0], spec[chosen[0]]
    study, outputs = None, ["S_NH"]
    try:
        if sampler == "run":
            runs = []
            fixed = dict(kwargs.pop("fixed") or {})
            for entry in table:
                entry = dict(entry)
                name = str(entry.pop("name", ""))
                runs.append(Run({**fixed, **entry}, kwargs["base"], kwargs["days"], kwargs["start"],
                                kwargs["window"], name))
        elif sampler == "sweep":
            runs = sweep(table, **kwargs)
        else:
            table = dict(table)
            given = table.pop("parameters", None)
            if not given:
                raise ValueError(f"[{sampler}.parameters] names no parameters")
            if sampler in ("morris", "sobol"):
                output = table.pop("output", "S_NH")
                outputs = [output] if isinstance(output, str) else list(output)
            make = {"monte_carlo": monte_carlo, "morris": morris, "sobol": sobol}[sampler]
            result = make(given, **table, **kwargs)
            runs, study = (result.runs, result) if isinstance(result, Sensitivity) else (result, None)
    except TypeError as e:
        raise ValueError(f"{path}: [{sampler}]: {e}") from None
    return Spec(runs, study, outputs, options.get("time_limit"), options.get("batch"), sampler)
