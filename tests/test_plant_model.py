"""The wired plant: Jacobian pattern, wiring identities, runs and the steady state."""

import warnings

import numpy as np
import pytest

pytest.importorskip("scipy")
from patterns import observed_pattern  # noqa: E402
from plantconfigs import CONFIGS  # noqa: E402
from sludgekit.plant import COMPONENTS, Plant, PlantConfig, Result, influent  # noqa: E402

I = {c: k for k, c in enumerate(COMPONENTS)}
Q, D1 = I["Q"], I["D1"]
D1_SLOT = D1 - 1            # settler slots skip Q
LAYERS = 10

def relative_gap(a, b, mask):
    return float((np.abs(a - b) / np.maximum(np.abs(b), 1.0))[mask].max())


@pytest.fixture(scope="module")
def diurnal():
    return influent.diurnal()


@pytest.fixture(scope="module")
def plant():
    return Plant()


# -- the Jacobian pattern ---------------------------------------------------------

@pytest.mark.parametrize("settings", CONFIGS.values(), ids=CONFIGS.keys())
def test_jacobian_pattern_holds_every_entry_the_rhs_has(settings, diurnal):
    p = Plant(PlantConfig(**settings))
    structure = p.jac_sparsity().toarray()
    assert structure.shape == (p.size, p.size)
    assert structure.sum() < 0.05 * p.size ** 2          # a real pattern, not a dense block
    names = np.array(p.state_names)
    moved = p.simulate(0.15, influent=diurnal, samples=2)
    for label, t, y in (("initial", 0.0, p.initial_state()), ("after 0.15 d", 0.15, moved.states[-1])):
        seen = observed_pattern(p, t, y, diurnal)
        missing = [f"{names[i]} <- {names[j]}" for i, j in zip(*np.nonzero(seen & ~structure))]
        assert not missing, f"{label}: {len(missing)} entries missing, e.g. {missing[:5]}"
        # The differences see most of the pattern, so a missing entry would show.
        assert seen.sum() > 0.5 * structure.sum(), label


def test_the_rhs_reads_no_carried_state(plant, diurnal):
    # Reactor Q, TSS (and TEMP without the temperature model) are not integrated:
    # the rhs must neither read them nor move them.
    y = plant.initial_state()
    carried = np.flatnonzero(~plant.evolving())
    assert len(carried) == 3 * len(plant.reactors)
    f0 = plant.rhs(0.2, y, diurnal)
    assert (f0[carried] == 0.0).all()
    for j in carried:
        z = y.copy()
        z[j] = 3.0 * z[j] + 7.0
        np.testing.assert_array_equal(plant.rhs(0.2, z, diurnal), f0, err_msg=plant.state_names[j])


# -- wiring identities --------------------------------------------------------------

def with_tracer(p, y, level):
    """Every state at the tracer level; the lag holds it as a load."""
    y = y.copy()
    for part in p.reactor_slices:
        y[part.start + D1] = level
    first = p.settler_slice.start + LAYERS * D1_SLOT
    y[first: first + LAYERS] = level
    y[p.lag_slice.start + D1] = y[p.lag_slice.start + Q] * level
    return y


def tracer_levels(p, run):
    """D1 in every stream and every settler layer, at every sample."""
    levels = []
    for t, y in zip(run.time, run.states):
        levels += [s[D1] for s in p.streams(t, y, run.influent).values()]
        first = p.settler_slice.start + LAYERS * D1_SLOT
        levels += list(y[first: first + LAYERS])
    return np.array(levels)


@pytest.mark.parametrize("activate", [True, False])
def test_conservative_tracer_stays_at_its_level(activate):
    level = 3.5
    p = Plant(PlantConfig(activate=activate))
    run = p.simulate(0.25, influent=influent.constant(D1=level), start=with_tracer(p, p.initial_state(), level),
                     samples=3)
    levels = tracer_levels(p, run)
    if activate:
        np.testing.assert_allclose(levels, level, rtol=1e-9)
    else:
        # Reactors that do not pass D1 lose it: the same check must fail here.
        assert levels.min() < 0.5 * level


@pytest.mark.parametrize("dose, reactor", [(0.0, 1), (2.0, 1), (2.0, 3)])
def test_flows_balance_at_every_sample(dose, reactor, diurnal):
    c = PlantConfig(dose_flow=dose, dose_reactor=reactor)
    p = Plant(c)
    run = p.simulate(0.25, influent=diurnal, samples=6)
    for t, y in zip(run.time, run.states):
        s = {name: v[Q] for name, v in p.streams(t, y, diurnal).items()}
        q_in = diurnal(t)[Q]
        assert s["influent"] == q_in
        assert s["effluent"] + s["waste"] == pytest.approx(q_in + dose, rel=1e-12)
        assert s["waste"] == c.q_waste and s["return_sludge"] == c.q_return
        lagged = s["return_sludge_lagged"]
        assert lagged == pytest.approx(c.q_return, rel=1e-12)
        assert s["reactor1_inflow"] == pytest.approx(q_in + c.q_internal + lagged + (dose if reactor == 1 else 0.0),
                                                     rel=1e-12)
        for k in range(2, len(p.reactors) + 1):
            added = dose if k == reactor else 0.0
            assert s[f"reactor{k}_inflow"] == pytest.approx(s[f"reactor{k - 1}"] + added, rel=1e-12)
        assert s["internal_recycle"] == c.q_internal
        assert s["settler_feed"] == pytest.approx(q_in + dose + lagged, rel=1e-12)
        assert s["settler_feed"] == pytest.approx(s["reactor5"] - c.q_internal, rel=1e-12)


# -- runs -----------------------------------------------------------------------------

@pytest.fixture(scope="module")
def short_runs(plant, diurnal):
    return {n: plant.simulate(0.3, influent=diurnal, samples=n) for n in (2, 51)}


def test_samples_are_evenly_spaced_from_the_start(plant, short_runs):
    for n, run in short_runs.items():
        np.testing.assert_array_equal(run.time, np.linspace(0.0, 0.3, n))
        assert run.states.shape == (n, plant.size)
        np.testing.assert_array_equal(run.states[0], plant.initial_state())
    # The solver steps do not depend on where the samples fall.
    np.testing.assert_array_equal(short_runs[2].states[-1], short_runs[51].states[-1])


def test_start_takes_a_result_or_a_state(plant, short_runs, diurnal):
    previous = short_runs[51]
    from_result = plant.simulate(0.05, influent=diurnal, start=previous, samples=2)
    from_state = plant.simulate(0.05, influent=diurnal, start=list(previous.states[-1]), samples=2)
    np.testing.assert_array_equal(from_result.states[0], previous.states[-1])
    np.testing.assert_array_equal(from_result.states, from_state.states)
    assert not np.array_equal(from_result.states[-1], previous.states[-1])


@pytest.mark.parametrize("kwargs, word", [
    ({"days": 0.0}, "days"), ({"days": -1.0}, "days"), ({"days": float("nan")}, "days"), ({"days": "two"}, "days"),
    ({"samples": 1}, "samples"), ({"samples": 2.5}, "samples"), ({"samples": True}, "samples"),
    ({"start": np.zeros(5)}, "start"), ({"start": np.full(326, np.nan)}, "start"),
    ({"solver": "rk45"}, "solver"),
])
def test_bad_run_arguments_are_refused(plant, kwargs, word):
    kwargs = {"days": 0.1, **kwargs}
    with pytest.raises(ValueError, match=word):
        plant.simulate(**kwargs)


def test_cvode_and_bdf_agree():
    p = Plant(PlantConfig(rtol=1e-8, atol=1e-8))
    wave = influent.diurnal()
    cvode = p.simulate(2.0, influent=wave, samples=3, solver="cvode")
    bdf = p.simulate(2.0, influent=wave, samples=3, solver="bdf")
    assert cvode.solver == "cvode" and bdf.solver == "bdf"
    mask = p.evolving()
    # Each solver keeps its local error near 1e-8; a few hundred steps later they agree well within 3e-5.
    assert relative_gap(bdf.states[-1], cvode.states[-1], mask) < 3e-5
    assert relative_gap(bdf.states[1], cvode.states[1], mask) < 3e-5


# -- the steady state -------------------------------------------------------------------

@pytest.fixture(scope="module")
def steady(plant):
    return plant.steady_state()


@pytest.fixture(scope="module")
def hundred_days(plant):
    return plant.simulate(100.0, influent=influent.constant(), samples=2)


def test_steady_state_has_no_derivative_left(plant, steady):
    assert isinstance(steady, Result) and steady.time[-1] == 100.0
    y = steady.y
    mask = plant.evolving()
    derivative = plant.rhs(0.0, y, steady.influent)
    worst = float((np.abs(derivative) / np.maximum(np.abs(y), 1.0))[mask].max())
    assert worst == pytest.approx(steady.max_derivative, rel=1e-6)
    assert steady.max_derivative < 1e-8


def test_a_long_run_ends_at_the_steady_state(plant, steady, hundred_days):
    assert relative_gap(hundred_days.states[-1], steady.y, plant.evolving()) < 3.4e-6


def test_steady_state_balances(plant, steady):
    s = plant.streams(0.0, steady.y, steady.influent)
    # S_I neither reacts nor settles: every stream carries the influent's.
    for name, v in s.items():
        assert v[I["S_I"]] == pytest.approx(30.0, rel=1e-12), name
    # X_I does not react: what comes in leaves in the effluent and the waste.
    load = lambda name, c: s[name][Q] * s[name][I[c]]  # noqa: E731
    assert load("influent", "X_I") == pytest.approx(load("effluent", "X_I") + load("waste", "X_I"), rel=5e-6)
    # The settler (no reactions) passes on the solids it is fed, and the lag its inflow.
    out = load("effluent", "TSS") + load("waste", "TSS") + load("return_sludge", "TSS")
    assert load("settler_feed", "TSS") == pytest.approx(out, rel=1e-7)
    np.testing.assert_allclose(s["return_sludge_lagged"], s["return_sludge"], rtol=1e-9, atol=1e-12)


# -- one plant, several threads ------------------------------------------------------

def in_threads(jobs):
    """Run each job in its own thread, all at once; their results in order."""
    import threading

    results = [None] * len(jobs)
    start = threading.Barrier(len(jobs))

    def work(k):
        start.wait()
        results[k] = jobs[k]()

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(jobs))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return results


def test_calls_from_several_threads_share_no_buffer(frequent_switches):
    # Closed loops write their actuators into the block inputs: each call
    # must assemble its own.
    p = Plant(PlantConfig(engine="python", oxygen_control="pi", nitrate_control=True))
    y0 = p.initial_state()
    states = [y0 * f for f in (1.0, 0.5, 1.5, 0.8)]
    alone = [(p.rhs(0.1, y), p.signals(0.1, y)) for y in states]

    def repeated(k):
        def job():
            return [(p.rhs(0.1, states[k]), p.signals(0.1, states[k])) for _ in range(100)]
        return job

    for k, calls in enumerate(in_threads([repeated(k) for k in range(len(states))])):
        for rhs, signals in calls:
            assert np.array_equal(rhs, alone[k][0])
            assert np.array_equal(signals["pumped"], alone[k][1]["pumped"])
            assert np.array_equal(signals["kla"], alone[k][1]["kla"])


@pytest.mark.parametrize("engine", ["python", "native"])
def test_runs_on_one_plant_from_several_threads_equal_runs_made_alone(engine, frequent_switches):
    p = Plant(PlantConfig(engine=engine, oxygen_control="pi"))
    starts = [p.initial_state(), p.initial_state() * 0.9]
    run = [lambda y=y: p.simulate(0.02, influent=influent.diurnal(), start=y, progress=False).states
           for y in starts]
    alone = [job() for job in run]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for _ in range(3):       # interleavings vary: a few rounds show more of them
            for states, single in zip(in_threads(run), alone):
                assert np.array_equal(states, single)
    # Each run hushes the solver's notice that it takes our Jacobian; the
    # filters are the process's, so runs at once must not undo each other's.
    assert not [w for w in caught if "Jacobian" in str(w.message)]


# -- the influent of a steady state ------------------------------------------------

def test_steady_state_holds_a_dynamic_influent_at_its_average(plant, diurnal):
    from sludgekit.plant.influent import Influent, constant_description

    fixed = diurnal.average
    average = Influent("average", lambda t: fixed, native=constant_description(fixed))
    given = plant.steady_state(3, influent=diurnal, polish=False, progress=False)
    held = plant.steady_state(3, influent=average, polish=False, progress=False)
    assert np.array_equal(given.states, held.states)
    assert np.array_equal(given.influent(0.3), fixed)


def test_steady_state_takes_a_plain_callable_only_if_it_is_constant(plant):
    reference = influent.constant()(0.0)
    steady = plant.steady_state(1, influent=lambda t: reference, polish=False, progress=False)
    assert steady.influent(0.5) is reference
    with pytest.raises(ValueError, match="changes in time"):
        plant.steady_state(1, influent=lambda t: reference * (1.0 + 0.1 * np.sin(t)), progress=False)


def test_runs_in_threads_share_one_hold_on_the_thread_pools():
    # Runs that overlap, the first ending first: the pools stay at one
    # thread until the last run ends, then come back to what they were.
    from threadpoolctl import ThreadpoolController

    from sludgekit.plant._solve import _one_thread

    def threads():
        return [pool["num_threads"] for pool in ThreadpoolController().info()]

    before = threads()
    first, second = _one_thread(), _one_thread()
    first.__enter__()
    second.__enter__()
    first.__exit__(None, None, None)
    assert set(threads()) == {1}
    second.__exit__(None, None, None)
    assert threads() == before
