"""Global sensitivity studies with SALib: Morris screening and Sobol indices."""

from __future__ import annotations

import math
from typing import Any, Mapping, Sequence

import numpy as np

from ..config import PlantConfig
from .runs import Run, _check_names, _keys
from .samplers import _runs


class Sensitivity:
    """A global sensitivity study with SALib: its runs, and the analysis of their rows.

    ``runs`` go to :func:`ensemble`; :meth:`analyse` takes the rows back and
    gives the parameters ranked by their effect on an output (any numeric
    column of the rows: ``S_NH``, ``EQI``, ``effluent_TSS``...), and
    :meth:`report` prints that as a table.
    """

    def __init__(self, method: str, problem: dict, samples: np.ndarray, runs: list[Run], options: dict) -> None:
        self.method = method
        self.problem = problem
        self.names = list(problem["names"])
        self.samples = samples
        self.runs = runs
        self.options = options

    def __repr__(self) -> str:
        return f"<Sensitivity {self.method}: {len(self.names)} parameters, {len(self.runs)} runs>"

    def analyse(self, rows, output: str = "S_NH"):
        """The parameters ranked by their effect on ``output``, as a DataFrame (rank 1 the largest).

        Morris: ``mu_star`` (the mean absolute elementary effect, the
        ranking), its confidence interval ``mu_star_conf``, ``mu`` and
        ``sigma``. Sobol: the total-order index ``ST`` (the ranking), the
        first-order ``S1`` and their confidence intervals. Every run must
        have finished: a failed one leaves the estimates undefined.
        """
        import pandas as pd

        values = self._outputs(rows, output)
        # SALib 1.5 hands the names to pandas.unique, which pandas 3 takes
        # only as an array.
        problem = {**self.problem, "names": np.array(self.names, dtype=object)}
        if self.method == "morris":
            from SALib.analyze import morris as analyze

            found = analyze.analyze(problem, self.samples, values, num_levels=self.options["levels"],
                                    seed=self.options["seed"], print_to_console=False)
            columns, key = ["mu_star", "mu_star_conf", "mu", "sigma"], "mu_star"
        else:
            from SALib.analyze import sobol as analyze

            found = analyze.analyze(problem, values, calc_second_order=self.options["second_order"],
                                    seed=self.options["seed"], print_to_console=False)
            columns, key = ["ST", "ST_conf", "S1", "S1_conf"], "ST"
        frame = pd.DataFrame({c: np.asarray(found[c], dtype=float) for c in columns},
                             index=pd.Index(self.names, name="parameter"))
        frame = frame.sort_values(key, ascending=False, kind="stable")
        frame.insert(0, "rank", np.arange(1, len(frame) + 1))
        frame.attrs.update(method=self.method, output=output, runs=len(self.runs))
        return frame

    def _outputs(self, rows, output: str) -> np.ndarray:
        """The output of every run of the study, in the order of its samples (rows found by their runs' keys,
        so rows of other ensembles in the same frame are left out)."""
        if output not in rows.columns:
            raise ValueError(f"the rows have no column {output!r}")
        keys = _keys(self.runs)
        found = rows.drop_duplicates("run_id", keep="last").set_index("run_id")
        missing = [key for key in keys if key not in found.index]
        if missing:
            raise ValueError(f"the rows hold {len(keys) - len(missing)} of the study's {len(keys)} runs")
        ordered = found.loc[keys]
        values = ordered[output].to_numpy(dtype=float)
        bad = ~np.isfinite(values)
        if bad.any():
            raise ValueError(f"{int(bad.sum())} of {len(values)} runs have no value of {output} "
                             f"(statuses: {dict(ordered['status'][bad].value_counts())}); the analysis needs "
                             "every run")
        return values

    @staticmethod
    def report(ranking) -> str:
        """A ranked table of an :meth:`analyse` result, as text."""
        from .. import evaluation as ev

        units = {key: unit for key, _, unit in ev._MEANS + ev._INDICES}
        output = ranking.attrs.get("output", "")
        unit = units.get(output, "")
        method = ranking.attrs.get("method", "")
        title = ("Morris screening" if method == "morris" else "Sobol indices") + f" of {output}"
        if unit:
            title += f" ({unit})"
        title += f", {ranking.attrs.get('runs', '?')} runs"
        columns = [c for c in ranking.columns if c != "rank"]
        width = max([len("parameter"), *(len(str(n)) for n in ranking.index)])
        header = f"{'rank':>4}  {'parameter':<{width}}" + "".join(f"{c:>14}" for c in columns)
        lines = [title, header, "-" * len(header)]
        for name, row in ranking.iterrows():
            lines.append(f"{int(row['rank']):>4}  {name:<{width}}" + "".join(f"{row[c]:>14.4g}" for c in columns))
        return "\n".join(lines)


def _study(method: str, bounds: Mapping[str, Sequence[float]], sample, options: dict, fixed, base, days, start,
           window) -> Sensitivity:
    """A study of ``bounds``: SALib's ``sample(problem)`` gives one row of settings per run."""
    _bounds(method, bounds)
    names = list(bounds)
    problem = {"num_vars": len(names), "names": names, "bounds": [[float(b) for b in bounds[n]] for n in names]}
    x = sample(problem)
    runs = _runs(({n: float(v) for n, v in zip(names, row)} for row in x), fixed, base, days, start, window)
    return Sensitivity(method, problem, x, runs, options)


def _bounds(method: str, bounds: Mapping[str, Sequence[float]]) -> None:
    names = list(bounds)
    _check_names(names)
    if len(names) < 2:
        raise ValueError(f"{method} needs at least two parameters to rank")
    for name in names:
        b = bounds[name]
        try:
            low, high = (float(v) for v in b)
        except (TypeError, ValueError):
            raise ValueError(f"{method}: {name} must be bounds [low, high], not {b!r}") from None
        if not (math.isfinite(low) and math.isfinite(high) and low < high):
            raise ValueError(f"{method}: {name} must have finite bounds with low < high, not {b!r}")


def morris(bounds: Mapping[str, Sequence[float]], trajectories: int = 10, *, levels: int = 4, seed: int = 1,
           fixed: Mapping[str, Any] | None = None, base: PlantConfig | None = None, days: float | None = None,
           start: str = "steady", window: tuple[float, float] | None = None) -> Sensitivity:
    """Morris screening: ``trajectories`` one-at-a-time paths through a grid of ``levels`` levels within
    ``bounds`` (by setting name, [low, high]); (parameters + 1) x trajectories runs."""
    from SALib.sample import morris as sample

    if isinstance(trajectories, bool) or int(trajectories) != trajectories or trajectories < 2:
        raise ValueError(f"trajectories must be a whole number of at least 2, not {trajectories!r}")
    return _study("morris", bounds,
                  lambda problem: sample.sample(problem, int(trajectories), num_levels=int(levels), seed=seed),
                  {"levels": int(levels), "seed": seed}, fixed, base, days, start, window)


def sobol(bounds: Mapping[str, Sequence[float]], samples: int = 64, *, second_order: bool = False, seed: int = 1,
          fixed: Mapping[str, Any] | None = None, base: PlantConfig | None = None, days: float | None = None,
          start: str = "steady", window: tuple[float, float] | None = None) -> Sensitivity:
    """Sobol indices by Saltelli's scheme: ``samples`` (a power of 2) base points within ``bounds``;
    samples x (parameters + 2) runs (x (2 parameters + 2) with ``second_order``)."""
    from SALib.sample import sobol as sample

    if isinstance(samples, bool) or int(samples) != samples or samples < 2 or int(samples) & (int(samples) - 1):
        raise ValueError(f"samples must be a power of 2, not {samples!r}")
    return _study("sobol", bounds,
                  lambda problem: sample.sample(problem, int(samples), calc_second_order=bool(second_order),
                                                seed=seed),
                  {"second_order": bool(second_order), "seed": seed}, fixed, base, days, start, window)
