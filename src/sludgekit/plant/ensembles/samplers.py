"""Samplers: lists of runs from a sweep or from distributions."""

from __future__ import annotations

import itertools
import math
from typing import Any, Mapping, Sequence, Iterable

import numpy as np

from ..config import PlantConfig
from .runs import Run, _check_names


def _runs(rows: Iterable[Mapping[str, Any]], fixed: Mapping[str, Any] | None, base, days, start, window):
    base = PlantConfig() if base is None else base
    fixed = dict(fixed or {})
    return [Run({**fixed, **row}, base, days, start, window) for row in rows]


def sweep(settings: Mapping[str, Sequence], *, fixed: Mapping[str, Any] | None = None,
          base: PlantConfig | None = None, days: float | None = None, start: str = "steady",
          window: tuple[float, float] | None = None) -> list[Run]:
    """Every combination of the given values (a full-factorial sweep), the last setting varying fastest.

    >>> runs = sweep({"q_waste": [300, 385, 450], "influent": ["dry", "rain"]})
    >>> len(runs)
    6
    >>> runs[0], runs[1]
    (<Run {'q_waste': 300, 'influent': 'dry'}, start steady>, <Run {'q_waste': 300, 'influent': 'rain'}, start steady>)

    ``fixed``: settings of every run; ``base``, ``days``, ``start``,
    ``window``: as for :class:`Run`.
    """
    names = list(settings)
    _check_names(names)
    values = []
    for name in names:
        v = settings[name]
        if isinstance(v, (str, bytes)) or not hasattr(v, "__iter__"):
            raise ValueError(f"sweep: {name} must be a list of values, not {v!r}")
        v = list(v)
        if not v:
            raise ValueError(f"sweep: {name} has no values")
        values.append(v)
    rows = (dict(zip(names, combination)) for combination in itertools.product(*values))
    return _runs(rows, fixed, base, days, start, window)


def _distribution(name: str, spec):
    """A frozen scipy.stats distribution from one (it passes) or from a table naming one and its parameters."""
    import scipy.stats

    if hasattr(spec, "ppf"):
        return spec
    if not isinstance(spec, Mapping) or "distribution" not in spec:
        raise ValueError(f"monte_carlo: {name} must be a scipy.stats distribution or a table such as "
                         "{distribution = \"norm\", loc = 4.0, scale = 0.4}, not " + repr(spec))
    kind = spec["distribution"]
    family = getattr(scipy.stats, str(kind), None)
    if not isinstance(family, scipy.stats.rv_continuous):
        raise ValueError(f"monte_carlo: {name}: {kind!r} is not a continuous distribution of scipy.stats "
                         "(such as uniform, norm, lognorm, truncnorm, triang)")
    arguments = {k: v for k, v in spec.items() if k != "distribution"}
    try:
        frozen = family(**arguments)
        median = float(frozen.ppf(0.5))
    except (TypeError, ValueError) as e:
        raise ValueError(f"monte_carlo: {name}: {kind} cannot take {arguments}: {e}") from None
    if not math.isfinite(median):         # scipy answers nan for parameters out of range
        raise ValueError(f"monte_carlo: {name}: {kind} cannot take {arguments}: they are out of its range")
    return frozen


def monte_carlo(distributions: Mapping[str, Any], runs: int, *, seed: int = 1, latin: bool = False,
                fixed: Mapping[str, Any] | None = None, base: PlantConfig | None = None,
                days: float | None = None, start: str = "steady",
                window: tuple[float, float] | None = None) -> list[Run]:
    """``runs`` runs with the named settings drawn from their distributions.

    ``distributions``: by setting name (a kinetic or settling parameter,
    a flow...), a frozen ``scipy.stats`` distribution or a table that
    names one and its parameters, ``{"distribution": "norm", "loc": 4.0,
    "scale": 0.4}``. The draws are independent and reproducible: uniform
    numbers from ``numpy.random.default_rng(seed)`` (one row per run, the
    settings in the given order), or a Latin hypercube with ``latin``,
    mapped through each distribution's quantile function. A draw the plant
    refuses (a negative rate, say) is recorded as a failed run.
    """
    if isinstance(runs, bool) or int(runs) != runs or runs < 1:
        raise ValueError(f"runs must be a whole number of at least 1, not {runs!r}")
    names = list(distributions)
    _check_names(names)
    if not names:
        raise ValueError("monte_carlo needs at least one distribution")
    frozen = [_distribution(name, distributions[name]) for name in names]
    rng = np.random.default_rng(seed)
    if latin:
        from scipy.stats import qmc

        u = qmc.LatinHypercube(d=len(names), rng=rng).random(int(runs))
    else:
        u = rng.random((int(runs), len(names)))
    values = np.column_stack([d.ppf(u[:, j]) for j, d in enumerate(frozen)])
    rows = ({name: float(v) for name, v in zip(names, row)} for row in values)
    return _runs(rows, fixed, base, days, start, window)
