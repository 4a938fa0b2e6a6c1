"""The solver loop in compiled code (``sludgekit._engine.integrate``) against
exact solutions, against the loop driven from Python, and at its errors,
limits and progress; and which loop a build has."""

import math
import os

import numpy as np
import pytest

from sludgekit import _engine
from sludgekit.plant import IntegrationError, Plant, PlantConfig, _solve, influent

from scalarsystem import ONE, integrate, node_rows, scalar_system

native = pytest.mark.skipif(not _solve.NATIVE_LOOP, reason="this build has no native solver loop")


def test_the_build_has_the_loop_it_was_meant_to_have():
    """CI says which build it made (SUNDIALS linked, or the fallback without); a build that silently
    lost its native loop fails here."""
    expected = os.environ.get("SLUDGEKIT_EXPECT_NATIVE_LOOP")
    if expected is None:
        pytest.skip("SLUDGEKIT_EXPECT_NATIVE_LOOP is not set")
    assert _solve.NATIVE_LOOP is (expected == "1")
    assert hasattr(_engine, "integrate") is (expected == "1")


def test_without_the_native_loop_runs_are_driven_from_python():
    if _solve.NATIVE_LOOP:
        with _solve.loop("python"):
            run = Plant().simulate(0.05, progress=False)
    else:
        with pytest.raises(ValueError, match="no native solver loop"):
            with _solve.loop("native"):
                pass
        run = Plant().simulate(0.05, progress=False)
    assert run.statistics["loop"] == "python"
    assert run.statistics["steps"] > 0 and run.statistics["factorizations"] is None


def test_loop_names_are_checked():
    with pytest.raises(ValueError, match="'native' or 'python', not 'fortran'"):
        with _solve.loop("fortran"):
            pass


# -- the loop on small systems with known solutions ----------------------------------------------------------

@native
def test_decay_follows_the_exponential_at_samples_and_nodes():
    times = np.linspace(0.0, 3.0, 13)
    out = integrate(scalar_system(lambda z: -2.0 * z), times)
    assert out["failure"] is None and out["day"] == 3.0
    # The global error of a run at rtol 1e-10 stays well within 1e-7.
    np.testing.assert_allclose(out["samples"][:, 0], np.exp(-2.0 * times), rtol=1e-7, atol=1e-12)
    t, rows = node_rows(out)
    # The start, then each step's midpoint and end; each node's signals are those of the exact state there.
    assert t[0] == 0.0 and t[-1] == 3.0 and len(t) % 2 == 1
    ends = t[::2]
    assert np.all(np.diff(ends) > 0) and np.allclose(t[1::2], ends[:-1] + np.diff(ends) / 2, rtol=0, atol=1e-15)
    np.testing.assert_allclose(rows[:, 0], np.exp(-2.0 * t), rtol=1e-7, atol=1e-12)
    np.testing.assert_array_equal(rows[:, 1], rows[:, 0] * rows[:, 0])
    stats = out["statistics"]
    assert stats["steps"] == (len(t) - 1) // 2
    assert stats["factorizations"] >= stats["fresh_factorizations"] >= 1
    assert stats["solves"] > 0 and stats["seconds"]["total"] > 0.0


@native
def test_a_solution_that_blows_up_fails_with_the_day_it_reached():
    # dz/dt = z^2 from 1: z = 1 / (1 - t), infinite at t = 1.
    out = integrate(scalar_system(lambda z: z * z), [0.0, 2.0], rtol=1e-8, atol=1e-8)
    day, message = out["failure"]
    assert 0.9 < day <= 1.0 + 1e-6 and day == out["day"]
    assert message.endswith(".") and len(message) > 10


@native
@pytest.mark.parametrize("rate", [
    lambda z: math.nan,                          # from the first call
    lambda z: math.nan if z < 0.5 else -z,       # once z falls below 0.5, at t = ln 2
])
def test_derivatives_that_are_not_numbers_fail_the_run_where_they_begin(rate):
    out = integrate(scalar_system(rate), [0.0, 2.0], rtol=1e-6, atol=1e-8)
    day, message = out["failure"]
    begins = 0.0 if rate(1.0) != rate(1.0) else math.log(2.0)
    assert day == pytest.approx(begins, abs=1e-4)     # where the computed z crosses 0.5
    assert message.endswith(".")


@native
def test_an_error_of_the_plant_stops_the_run_as_raised():
    def rate(z):
        if z < 0.5:
            raise ZeroDivisionError("the rate has no value below 0.5")
        return -z

    with pytest.raises(ZeroDivisionError, match="below 0.5"):
        integrate(scalar_system(rate), [0.0, 2.0])


@native
def test_progress_is_reported_in_days_done_and_at_the_end():
    seen = []
    integrate(scalar_system(lambda z: -z), [0.0, 5.0], progress=seen.append, every=0.0)
    assert len(seen) > 3 and seen == sorted(seen) and seen[-1] == 5.0
    quiet = []
    integrate(scalar_system(lambda z: -z), [0.0, 5.0], progress=quiet.append, every=3600.0)
    assert quiet == [5.0]


@native
def test_a_run_past_its_limit_raises_the_deadline_error():
    with pytest.raises(_engine.DeadlineError, match="time limit at day 0"):
        integrate(scalar_system(lambda z: -z), [0.0, 5.0], limit=0.0)


@native
@pytest.mark.parametrize("change, words", [
    ({"indptr": np.array([0, 0], dtype=np.int64), "indices": np.array([], dtype=np.int64)}, "with its diagonal"),
    ({"order": np.array([1], dtype=np.int64)}, "permutation"),
    ({"times": np.array([0.0, 1.0, 1.0])}, "ascending"),
    ({"times": np.array([0.0])}, "at least two"),
    ({"times": np.array([np.nan, 1.0])}, "finite"),
    ({"atol": np.array([0.0])}, "atol must be positive"),
    ({"rtol": -1.0}, "rtol must be positive"),
    ({"z0": np.array([1.0, 2.0])}, "z0 must hold 1 values, not 2"),
    ({"progress": 3}, "progress must be a callable"),
    ({"plant": [len, len, len, np.ones(1), np.zeros(1, dtype=np.int64), 2]}, "an Engine or a tuple"),
    ({"plant": (len, len, len, np.ones(1), np.array([3], dtype=np.int64), 2)}, "outside the state"),
])
def test_bad_arguments_are_refused(change, words):
    indptr, indices, order = ONE
    args = {"plant": scalar_system(lambda z: -z), "times": np.array([0.0, 1.0]), "z0": np.array([1.0]),
            "rtol": 1e-6, "atol": np.array([1e-8]), "indptr": indptr, "indices": indices, "order": order}
    args.update(change)
    with pytest.raises((ValueError, TypeError), match=words):
        _engine.integrate(**args)


# -- the plant on either loop ----------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def diurnal_runs():
    """One day of the diurnal influent from the steady state, on each loop (and the native loop over the
    Python-composed plant)."""
    plant = Plant()
    start = plant.steady_state(progress=False)
    runs = {}
    for name in ("python", "native"):
        if name == "native" and not _solve.NATIVE_LOOP:
            continue
        with _solve.loop(name):
            runs[name] = plant.simulate(1.0, influent=influent.diurnal(), start=start, progress=False)
            if name == "native":
                runs["native, python plant"] = Plant(PlantConfig(engine="python")).simulate(
                    1.0, influent=influent.diurnal(), start=start, progress=False)
    return runs


@native
def test_both_loops_follow_the_same_solution(diurnal_runs):
    a, b = diurnal_runs["python"], diurnal_runs["native"]
    mask = a.plant.evolving()
    gap = np.abs(a.states[:, mask] - b.states[:, mask]) / np.maximum(np.abs(a.states[:, mask]), 1.0)
    assert gap.max() < 1e-4
    # The evaluation's integrals over the two loops' own nodes agree as closely.
    ea, eb = a.evaluate().indices, b.evaluate().indices
    for key in ea:
        assert eb[key] == pytest.approx(ea[key], rel=1e-5), key
    assert b.statistics["loop"] == "native" and a.statistics["loop"] == "python"
    assert abs(b.statistics["steps"] - a.statistics["steps"]) < 0.1 * a.statistics["steps"]


@native
def test_the_native_loop_runs_either_engine_to_the_same_bits(diurnal_runs):
    a, b = diurnal_runs["native"], diurnal_runs["native, python plant"]
    assert np.array_equal(a.states.view(np.uint64), b.states.view(np.uint64))
    assert a.evaluations == b.evaluations
    assert np.array_equal(a.nodes.t, b.nodes.t) and np.array_equal(a.nodes.effluent, b.nodes.effluent)


@native
def test_where_the_native_run_spent_its_time_adds_up(diurnal_runs):
    run = diurnal_runs["native"]
    s = run.statistics
    seconds = s["seconds"]
    parts = seconds["rhs"] + seconds["jacobian"] + seconds["factor"] + seconds["solve"] + seconds["signals"]
    assert 0.0 < parts <= seconds["total"] <= run.wall_time
    assert s["evaluations"] == run.evaluations
    assert s["jacobians"] >= 1 and s["setups"] == s["factorizations"] + s["singular"]
    assert s["solves"] >= s["steps"]


@native
def test_a_failed_plant_run_names_the_day_it_reached(monkeypatch):
    """CVODE's failure inside a plant run comes out as an IntegrationError naming the day."""
    def failing(*args, **kwargs):
        out = real(*args, **kwargs)
        out["failure"] = (0.25, "Convergence tests failed too many times, or reached min step size.")
        return out

    real = _engine.integrate
    monkeypatch.setattr(_engine, "integrate", failing)
    with pytest.raises(IntegrationError, match=r"CVODE stopped at day 0.25: Convergence tests failed"):
        Plant().simulate(0.05, progress=False)


def test_the_steady_state_polish_reaches_the_plant_wide_steady_state_from_either_loop():
    """The polish goes on until the plant settles (its pseudo-transient steps need more than a few dozen
    iterations from some ends of the 100-day run), whichever loop made that end."""
    plant = Plant(PlantConfig.builtin("plant-wide"))
    for name in ("python", "native") if _solve.NATIVE_LOOP else ("python",):
        with _solve.loop(name):
            assert plant.steady_state(progress=False).max_derivative < 1e-8, name


@pytest.mark.parametrize("system, machine, libc, exists", [
    ("linux", "x86_64", ("glibc", "2.36"), True),
    ("linux", "x86_64", ("glibc", "2.27"), True),
    ("linux", "x86_64", ("glibc", "2.17"), False),       # older than the wheel's manylinux_2_27
    ("linux", "x86_64", ("", ""), False),                 # musl: no wheel, and a marker cannot tell
    ("linux", "aarch64", ("glibc", "2.36"), False),
    ("darwin", "arm64", ("", ""), True),
    ("win32", "AMD64", ("", ""), True),
    ("freebsd14", "amd64", ("", ""), False),
])
def test_the_build_asks_for_sundials_only_where_its_wheel_exists(system, machine, libc, exists):
    import importlib.util
    from pathlib import Path

    path = Path(__file__).resolve().parents[1] / "build_backend" / "sundials_wheel.py"
    spec = importlib.util.spec_from_file_location("sundials_wheel", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    assert module.sundials_wheel_exists(system, machine, libc) is exists
    assert module.SUNDIALS == "sundials4py==7.9.0"


# -- a run advanced stretch by stretch ------------------------------------------------------------------------

@native
def test_a_run_advanced_in_stretches_takes_the_steps_of_one_run_and_restarts_where_asked():
    system = scalar_system(lambda z: -2.0 * z)
    indptr, indices, order = ONE
    times = np.linspace(0.0, 3.0, 13)
    whole = integrate(system, times, rtol=1e-8, atol=1e-12)
    run = _engine.Run(system, 0.0, np.array([1.0]), 1e-8, np.array([1e-12]), indptr, indices, order)
    samples, steps = [np.array([1.0])], 0
    for a, b in zip(times[:-1], times[1:]):
        out = run.advance(np.array([a, b]))
        assert out["failure"] is None and run.time == b
        samples.append(out["samples"][-1])
        steps += out["statistics"]["steps"]
        t, _ = node_rows(out)
        assert t[0] == a and t[-1] == b     # each stretch's nodes begin at its start
    # The same steps, so the same bits: no stop time, a stretch ending inside a step goes on from there.
    np.testing.assert_array_equal(np.array(samples)[:, 0], whole["samples"][:, 0])
    assert steps == whole["statistics"]["steps"]
    # A restart takes the state it is given, from its time on.
    run.restart(3.0, np.array([2.0]))
    out = run.advance(np.array([3.0, 4.0]))
    assert out["samples"][-1, 0] == pytest.approx(2.0 * np.exp(-2.0), rel=1e-6)


@native
@pytest.mark.parametrize("call, error, words", [
    (lambda run: run.advance(np.array([0.5, 1.0])), ValueError, "begin where the run is"),
    (lambda run: run.advance(np.array([0.0])), ValueError, "at least two finite times"),
    (lambda run: run.restart(float("inf"), np.array([1.0])), ValueError, "finite time"),
    (lambda run: run.restart(0.0, np.array([1.0, 2.0])), ValueError, "must hold 1 values"),
    (lambda run: run.hold(np.array([0]), np.array([1.0])), ValueError, "does not integrate"),
    (lambda run: run.hold(np.array([0, 1]), np.array([1.0])), ValueError, "must hold 2 values"),
])
def test_bad_run_calls_are_refused(call, error, words):
    indptr, indices, order = ONE
    run = _engine.Run(scalar_system(lambda z: -z), 0.0, np.array([1.0]), 1e-6, np.array([1e-10]), indptr, indices,
                      order)
    with pytest.raises(error, match=words):
        call(run)
    assert run.ready and run.advance(np.array([0.0, 0.1]))["failure"] is None
