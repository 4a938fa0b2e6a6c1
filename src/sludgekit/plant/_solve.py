"""Integration of the plant: CVODE (SUNDIALS) or SciPy's BDF, and the steady-state polish."""

from __future__ import annotations

import contextlib
import sys
import time
import warnings

import numpy as np

from .result import Result


class IntegrationError(RuntimeError):
    """The solver gave up before the end of the run."""


def _start_state(plant, start) -> np.ndarray:
    if start is None:
        return plant.initial_state()
    if isinstance(start, Result):
        y0 = start.states[-1]
    else:
        y0 = np.asarray(start, dtype=float)
    if y0.shape != (plant.size,):
        raise ValueError(f"start must be a plant state of {plant.size} values, not of shape {y0.shape}")
    if not np.isfinite(y0).all():
        raise ValueError("start holds values that are not finite")
    return np.array(y0, dtype=float)


def _tolerances(plant, config):
    atol = np.full(plant.size, config.atol)
    # The lag holds loads (flow times concentration): scale their tolerance.
    atol[plant.lag_slice] = config.atol * config.q_return
    return config.rtol, atol


@contextlib.contextmanager
def _progress_bar(total: float, enabled: bool | None):
    if enabled is None:
        enabled = total > 1.0 and sys.stderr.isatty()
    if not enabled:
        yield lambda t: None
        return
    from tqdm.auto import tqdm

    bar = tqdm(total=total, unit="d", desc="simulated days", file=sys.stderr, dynamic_ncols=True,
               bar_format="{desc}: {n:.1f}/{total:g} d |{bar}| [{elapsed}<{remaining}]")
    shown = [0.0]

    def advance(elapsed_days: float) -> None:
        step = min(elapsed_days, total) - shown[0]
        if step > 0.0:
            bar.update(step)
            shown[0] += step

    try:
        yield advance
    finally:
        bar.close()


def _integrate(plant, influent, y0, times, solver, progress):
    """States at ``times`` (times[0] is the start), the number of right-hand-side evaluations."""
    config = plant.config
    mask = plant.evolving()
    full = y0.copy()
    rtol, atol = _tolerances(plant, config)
    sparsity = plant.jac_sparsity()[mask][:, mask]
    evaluations = 0
    t0 = times[0]
    states = np.empty((len(times), plant.size))
    states[:] = y0

    with _progress_bar(times[-1] - t0, progress) as advance:
        if solver == "cvode":
            from sksundae.cvode import CVODE

            def evolving_rhs(t, z):
                nonlocal evaluations
                evaluations += 1
                full[mask] = z
                return plant.rhs(t, full, influent)[mask]

            def rhsfn(t, z, zp):
                zp[:] = evolving_rhs(t, z)

            differences = GroupedDifferences(sparsity)
            floor = atol[mask]

            def jacfn(t, z, zp, jacobian):
                differences.forward(lambda moved: evolving_rhs(t, moved), z, zp, jacobian, floor)

            with warnings.catch_warnings():
                # The pattern selects the sparse solver; the Jacobian is ours.
                warnings.filterwarnings("ignore", "Custom sparse Jacobian approximation will be ignored")
                cvode = CVODE(rhsfn, method="BDF", rtol=rtol, atol=atol[mask], linsolver="sparse",
                              sparsity=differences.pattern, jacfn=jacfn, max_num_steps=1_000_000,
                              first_step=1e-6)
            cvode.init_step(t0, y0[mask])
            for k in range(1, len(times)):
                step = cvode.step(times[k])
                if not step.success:
                    raise IntegrationError(f"CVODE stopped at day {float(np.atleast_1d(step.t)[-1]):g}: "
                                           f"{step.message}")
                states[k, mask] = step.y
                advance(times[k] - t0)
        else:
            from scipy.integrate import solve_ivp

            def fun(t, z):
                nonlocal evaluations
                evaluations += 1
                advance(t - t0)
                full[mask] = z
                return plant.rhs(t, full, influent)[mask]

            sol = solve_ivp(fun, (t0, times[-1]), y0[mask], method="BDF", jac_sparsity=sparsity, rtol=rtol,
                            atol=atol[mask], t_eval=times)
            if not sol.success:
                raise IntegrationError(f"BDF stopped: {sol.message}")
            states[:, mask] = sol.y.T
    return states, evaluations


def simulate(plant, days, influent, start, samples, solver, progress) -> Result:
    config = plant.config
    days = config.days if days is None else days
    try:
        days = float(days)
    except (TypeError, ValueError):
        raise ValueError(f"days must be a number, not {days!r}") from None
    if not (np.isfinite(days) and days > 0.0):
        raise ValueError(f"days must be a positive number of days, not {days!r}")
    if samples is None:
        samples = max(2, int(round(days * config.samples_per_day)) + 1)
    if isinstance(samples, bool) or int(samples) != samples or samples < 2:
        raise ValueError(f"samples must be a whole number of at least 2, not {samples!r}")
    solver = config.solver if solver is None else solver
    if solver not in ("cvode", "bdf"):
        raise ValueError(f"solver must be 'cvode' or 'bdf', not {solver!r}")
    influent = plant.influent if influent is None else influent
    if not callable(influent):
        raise TypeError("influent must be a callable of time returning a stream vector")
    y0 = _start_state(plant, start)
    times = np.linspace(0.0, days, int(samples))
    began = time.perf_counter()
    states, evaluations = _integrate(plant, influent, y0, times, solver, progress)
    return Result(plant, influent, times, states, solver=solver, evaluations=evaluations,
                  wall_time=time.perf_counter() - began)


def _scaled_residual(plant, influent, y):
    mask = plant.evolving()
    scale = np.maximum(np.abs(y[mask]), 1.0)
    full = y.copy()

    def residual(z):
        full[mask] = z * scale
        return plant.rhs(0.0, full, influent)[mask] / scale

    return mask, scale, residual


def column_groups(pattern) -> np.ndarray:
    """Greedy colouring of the columns of a sparse pattern: columns of one group share no row.

    A finite-difference Jacobian then needs one evaluation per group, not
    per column.
    """
    csc = pattern.tocsc()
    groups = np.full(csc.shape[1], -1)
    rows_of_group: list[np.ndarray] = []
    for j in range(csc.shape[1]):
        rows = csc.indices[csc.indptr[j]:csc.indptr[j + 1]]
        for g, taken in enumerate(rows_of_group):
            if not taken[rows].any():
                groups[j] = g
                taken[rows] = True
                break
        else:
            taken = np.zeros(csc.shape[0], dtype=bool)
            taken[rows] = True
            rows_of_group.append(taken)
            groups[j] = len(rows_of_group) - 1
    return groups


class GroupedDifferences:
    """Finite-difference Jacobians on a fixed sparse pattern, one evaluation per group of columns.

    The columns are grouped once (:func:`column_groups`); a Jacobian then
    costs one right-hand-side evaluation per group (forward differences)
    or two (central), and its values land straight in the CSC data array
    of the pattern.
    """

    def __init__(self, pattern) -> None:
        from scipy import sparse

        csc = sparse.csc_matrix(pattern, dtype=bool)
        csc.sort_indices()
        self.pattern = csc
        groups = column_groups(csc)
        entry_column = np.repeat(np.arange(csc.shape[1]), np.diff(csc.indptr))
        entry_group = groups[entry_column]
        self.groups = []
        for g in range(groups.max() + 1 if len(groups) else 0):
            entries = np.flatnonzero(entry_group == g)
            self.groups.append((np.flatnonzero(groups == g), entries, csc.indices[entries], entry_column[entries]))

    def forward(self, fun, z, f0, out, floor) -> None:
        """Write the forward-difference Jacobian of ``fun`` at ``z`` (``fun(z) == f0``) into ``out`` (CSC data).

        Each state moves by sqrt(eps) times its size, or times ``floor``
        (the absolute tolerance) where it is smaller: a concentration near
        zero is then not pushed across the clamp at zero that the rates
        apply, which would make the derivative jump with the sign.
        """
        h = np.sqrt(np.finfo(float).eps) * np.maximum(floor, np.abs(z))
        for columns, entries, rows, entry_columns in self.groups:
            moved = z.copy()
            moved[columns] += h[columns]
            step = moved - z                 # the step actually taken in floating point
            out[entries] = (fun(moved)[rows] - f0[rows]) / step[entry_columns]

    def central(self, fun, z):
        """The central-difference Jacobian of ``fun`` at ``z``, a CSC matrix.

        Central rather than forward differences where the function has
        switches: where the settler's flux limiter sits exactly on its
        switch (neighbouring layers of equal solids, as below the feed at a
        steady state) a one-sided difference sees the limiter ignore both
        layers, while the central one takes the mean of its two branches, a
        proper generalized derivative. The step is small (sqrt(eps) of each
        scaled state), so that it straddles a switch only once the layers
        are that close to equal.
        """
        from scipy import sparse

        h = np.sqrt(np.finfo(float).eps) * np.maximum(1.0, np.abs(z))
        data = np.empty(self.pattern.nnz)
        for columns, entries, rows, entry_columns in self.groups:
            up, down = z.copy(), z.copy()
            up[columns] += h[columns]
            down[columns] -= h[columns]
            step = up - down
            data[entries] = (fun(up)[rows] - fun(down)[rows]) / step[entry_columns]
        p = self.pattern
        return sparse.csc_matrix((data, p.indices, p.indptr), shape=p.shape)


def polish(plant, influent, y, iterations: int = 60):
    """Refine a near steady state; returns (state, largest relative derivative before, after).

    The unknowns and residuals are scaled by the size of each state, since
    the lag holds loads of order 1e7 beside concentrations of order 1.
    First Newton steps on the plant's sparse Jacobian, each halved until
    the largest derivative falls. Where the flux limiter's switches stall
    them, pseudo-transient continuation: implicit-Euler steps whose length
    grows as the residual falls (switched evolution relaxation), which
    follow the plant's own dynamics onto the steady state. The state with
    the smallest largest derivative is kept.
    """
    from scipy import sparse
    from scipy.sparse.linalg import splu

    mask, scale, residual = _scaled_residual(plant, influent, y)
    differences = GroupedDifferences(plant.jac_sparsity()[mask][:, mask])
    z = y[mask] / scale
    f = residual(z)
    before = norm = float(np.abs(f).max())
    best = z
    newton, dt = True, 1.0
    identity = sparse.identity(len(z), format="csc")
    for _ in range(iterations):
        if norm < 1e-13:
            break
        jacobian = differences.central(residual, z)
        try:
            if newton:
                step = splu(jacobian).solve(-f)
            else:
                step = splu((identity / dt - jacobian).tocsc()).solve(f)
        except RuntimeError:      # a singular matrix: stop with what we have
            break
        if newton:
            for _halving in range(12):
                f_trial = residual(z + step)
                if np.abs(f_trial).max() < norm:
                    break
                step *= 0.5
            else:
                newton = False    # stalled: go on with implicit-Euler steps from here
                continue
        else:
            f_trial = residual(z + step)
            dt = min(dt * np.linalg.norm(f) / np.linalg.norm(f_trial), 1e10)
        z, f = z + step, f_trial
        if float(np.abs(f).max()) < norm:
            best, norm = z, float(np.abs(f).max())
    if not norm < before:
        return y, before, before
    polished = y.copy()
    polished[mask] = best * scale
    return polished, before, norm


def steady_state(plant, days, influent, start, do_polish, solver, progress, samples) -> Result:
    if influent is None:
        influent = plant.influent
        average = getattr(influent, "average", None)
        if average is not None and getattr(influent, "name", "") != "constant":
            from .influent import Influent

            fixed = np.array(average, dtype=float)
            fixed.flags.writeable = False
            influent = Influent("average", lambda t: fixed, "the plant influent's average")
    result = simulate(plant, days, influent, start, samples, solver, progress)
    began = time.perf_counter()
    y = result.states[-1]
    if do_polish:
        y, before, after = polish(plant, influent, y)
        result.states[-1] = y
    else:
        mask, scale, residual = _scaled_residual(plant, influent, y)
        after = float(np.abs(residual(y[mask] / scale)).max())
    result.max_derivative = after
    result.wall_time += time.perf_counter() - began
    result._streams = None
    return result
