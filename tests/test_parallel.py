"""Blocks across pickles, threads and processes.

A block instance is an ordinary Python object: it pickles with its stored
parameters and state, and a restored copy computes bit for bit what the
original does; the functions and methods pickle by reference. Threads that
share modules and instances get exactly the serial results, also while the
modules' `np` is rebound under them. A worker process that receives a
pickled block returns what the block returns here, and the ensemble
example runs on Dask workers.
"""

import concurrent.futures
import multiprocessing
import os
import pickle
import sys
import threading

import numpy as np
import pytest

import plantpoint as pp
from plantpoint import DOSE_U, LAG_DT, LAG_U, LAG_X, PAR1, U22, U42, US, XS, X
from sludgekit import bioreactor, clarifier, combiner, dosingmixer, flowlag
from sludgekit import adm2asm, asm2adm, primaryclarifier, separator, storagetank

MODULES = (combiner, dosingmixer, flowlag, bioreactor, clarifier,
           primaryclarifier,
           separator,
           storagetank,
           asm2adm,
           adm2asm)
TANK_X = np.r_[X[:14], 80.0, X[15:]]      # a storage tank holding 80 m3
IPAR = np.array([0.08, 0.7, 0.4, 0.08 / 14, 0.06 / 14, 0.007, 0.06 / 14, 0.0376 / 14, 0.08 / 14, 2.86])
ADM_U = np.linspace(0.01, 2.0, 33)
PROTOCOLS = range(2, pickle.HIGHEST_PROTOCOL + 1)


@pytest.fixture(autouse=True)
def _classes_as_built():
    """Pickling an instance caches `__slotnames__` on its class (copyreg
    does that for any class); take it off again, so that the other tests
    see the class namespaces as the modules built them."""
    had = {mod.Block: "__slotnames__" in vars(mod.Block) for mod in MODULES}
    yield
    for cls, present in had.items():
        if not present and "__slotnames__" in vars(cls):
            del cls.__slotnames__


def same_bits(a, b):
    """Both float64 arrays of one shape holding the very same bits."""
    return (type(a) is type(b) is np.ndarray and a.dtype == b.dtype == np.float64 and a.shape == b.shape
            and np.array_equal(a.view(np.uint64), b.view(np.uint64)))


def exercise(block):
    """Every method of a block on the operating point, in a fixed order; the
    flow lag steps, so its later results depend on its state."""
    if isinstance(block, combiner.Combiner):
        return [block.outputs(U42), block.compute(U42.tolist())]
    if isinstance(block, dosingmixer.DosingMixer):
        return [block.outputs(DOSE_U), block.compute(DOSE_U.tolist())]
    if isinstance(block, flowlag.FlowLag):
        results = [block.initialize(), block.rhs(LAG_U), block.outputs(LAG_U)]
        for _ in range(3):
            results.append(block.step(LAG_U, LAG_DT))
        results += [block.x, block.derivatives(LAG_U, LAG_X)]
        return results
    if isinstance(block, (separator.Separator, asm2adm.AsmToAdm, adm2asm.AdmToAsm)):
        u = exercise_input(block)
        return [block.outputs(u), block.compute(u.tolist())]
    u, x = {bioreactor.Bioreactor: (U22, X), clarifier.Clarifier: (US, XS),
            primaryclarifier.PrimaryClarifier: (LAG_U, X), storagetank.StorageTank: (U22, TANK_X)}[type(block)]
    return [block.initialize(), block.outputs(u), block.rhs(u), block.derivatives(u, x=x * 0.5)]


def new_primary():
    return primaryclarifier.PrimaryClarifier(X, PAR1, 900.0, 0.65, 0.85, 0.007)


def new_thickener():
    return separator.Separator(PAR1, 0.98, 70000.0)


def new_tank():
    return storagetank.StorageTank(TANK_X, PAR1, 160.0, 1.0)


def new_to_adm():
    return asm2adm.AsmToAdm(IPAR)


def new_to_asm():
    return adm2asm.AdmToAsm(PAR1, IPAR)


BLOCKS = [pp.new_combiner, pp.new_doser, pp.new_lag, pp.new_reactor, pp.new_settler,
          new_primary,
          new_thickener,
          new_tank,
          new_to_adm,
          new_to_asm]


def block_id(new):
    return new.__name__.removeprefix("new_")


# ---------------------------------------------------------------------------
# Pickling

def stored_equal(a, b):
    """The same attributes in the same order, arrays as copies of equal bits."""
    va, vb = vars(a), vars(b)
    if list(va) != list(vb):
        return False
    for name, value in va.items():
        other = vb[name]
        if isinstance(value, np.ndarray):
            if not (same_bits(value, other) and other.flags.c_contiguous and not np.shares_memory(value, other)):
                return False
        elif not (type(value) is type(other) is float and np.float64(value).tobytes() == np.float64(other).tobytes()):
            return False
    return True


def exercise_input(block):
    return {combiner.Combiner: U42, dosingmixer.DosingMixer: DOSE_U, flowlag.FlowLag: LAG_U,
            bioreactor.Bioreactor: U22, clarifier.Clarifier: US,
            primaryclarifier.PrimaryClarifier: LAG_U,
            separator.Separator: LAG_U,
            storagetank.StorageTank: U22,
            asm2adm.AsmToAdm: LAG_U,
            adm2asm.AdmToAsm: ADM_U}[type(block)]


@pytest.mark.parametrize("new", BLOCKS, ids=block_id)
def test_instances_survive_pickling(new):
    for protocol in PROTOCOLS:
        block = new()
        if isinstance(block, flowlag.FlowLag):
            block.step(LAG_U, LAG_DT)   # a state of its own, not the initial one
        restored = pickle.loads(pickle.dumps(block, protocol))
        assert type(restored) is type(block)
        assert stored_equal(block, restored), protocol
        # A bound method travels with a copy of its instance.
        method = pickle.loads(pickle.dumps(block.outputs, protocol))
        assert method.__self__ is not block and type(method.__self__) is type(block)
        u = exercise_input(block)
        assert same_bits(method(u), block.outputs(u))
        mine, theirs = exercise(block), exercise(restored)
        assert len(mine) == len(theirs)
        assert all(same_bits(a, b) for a, b in zip(mine, theirs)), protocol


def test_a_changed_parameter_travels_with_the_instance():
    # The copy carries what the instance holds now, not what it was built with.
    reactor = pp.new_reactor()
    reactor.TEMPMODEL = 0.0
    reactor.PAR1 = PAR1 * 1.5
    restored = pickle.loads(pickle.dumps(reactor))
    assert same_bits(restored.rhs(U22), reactor.rhs(U22))
    assert not same_bits(restored.rhs(U22), pp.new_reactor().rhs(U22))


@pytest.mark.parametrize("mod", MODULES, ids=lambda m: m.__name__)
def test_functions_and_methods_pickle_by_reference(mod):
    cls = mod.Block
    objects = [getattr(mod, name) for name in mod.__all__]
    objects += [value for name, value in vars(cls).items() if not name.startswith("__") or name == "__init__"]
    for protocol in PROTOCOLS:
        for obj in objects:
            assert pickle.loads(pickle.dumps(obj, protocol)) is obj, (obj, protocol)


# ---------------------------------------------------------------------------
# Threads

class PassThrough:
    """A stand-in for `numpy` as a module's `np`: the same functions, but
    reached through Python code, where threads can switch."""

    def __getattr__(self, name):
        return getattr(np, name)


def shared_jobs(reactor, settler, lag):
    """(label, call) pairs of module functions and of methods of shared
    instances; the states differ between calls of one function, so that
    calls that mixed up their data would show."""
    return [
        ("combiner.outputs", lambda: combiner.outputs(U42)),
        ("combiner.outputs list", lambda: combiner.outputs(U42.tolist())),
        ("dosingmixer.outputs", lambda: dosingmixer.outputs(DOSE_U, 4e5)),
        ("flowlag.rhs", lambda: flowlag.rhs(LAG_X, LAG_U, 1e-4)),
        ("flowlag.step", lambda: flowlag.step(LAG_X, LAG_U, PAR1, 1e-4, LAG_DT)[1]),
        ("bioreactor.rhs", lambda: bioreactor.rhs(X, U22, PAR1, 1333.0, 8.0, 1.0, 1.0, 1.0)),
        ("bioreactor.rhs lists", lambda: bioreactor.rhs((X * 0.5).tolist(), U22.tolist(), PAR1, 1333.0, 8.0)),
        ("bioreactor.outputs strided", lambda: bioreactor.outputs(np.repeat(X, 2)[::2], U22, PAR1, 1333.0, 8.0)),
        ("clarifier.rhs", lambda: clarifier.rhs(XS, US, pp.SETTLING, pp.DIM, pp.LAYER, PAR1)),
        ("Bioreactor.rhs", lambda: reactor.rhs(U22)),
        ("Bioreactor.outputs", lambda: reactor.outputs(U22)),
        ("Clarifier.rhs", lambda: settler.rhs(US)),
        ("Clarifier.outputs", lambda: settler.outputs(US.tolist())),
        ("FlowLag.rhs", lambda: lag.rhs(LAG_U)),
        ("FlowLag.rhs of another state", lambda: lag.rhs(LAG_U, x=LAG_X * 0.9)),
        ("Bioreactor.rhs of another state", lambda: reactor.rhs(U22, x=X * 2.0)),
        ("FlowLag.initialize", lambda: lag.initialize()),
    ]


def run_threads(workers, extra=None):
    """Starts the workers (and `extra`) together; re-raises what one raised."""
    errors = []
    barrier = threading.Barrier(len(workers) + (extra is not None))

    def wrap(fn):
        def run():
            try:
                barrier.wait()
                fn()
            except BaseException as exc:  # noqa: BLE001 - handed to the main thread
                errors.append(exc)
        return run

    threads = [threading.Thread(target=wrap(fn)) for fn in workers]
    if extra is not None:
        threads.append(threading.Thread(target=wrap(extra)))
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads), "a thread did not finish"
    if errors:
        raise errors[0]


THREADS = 4
ROUNDS = 150
STEPS = 60


@pytest.mark.parametrize("rebinding", [False, True], ids=["numpy", "np rebound meanwhile"])
def test_threads_get_the_serial_results(frequent_switches, rebinding, monkeypatch):
    reactor, settler, shared_lag = pp.new_reactor(), pp.new_settler(), pp.new_lag()
    jobs = shared_jobs(reactor, settler, shared_lag)
    expected = [call() for _, call in jobs]
    # Stepping lags: each thread steps its own; the serial run gives the path.
    serial_lag = pp.new_lag()
    path = [serial_lag.step(LAG_U, LAG_DT) for _ in range(STEPS)]
    lags = [pp.new_lag() for _ in range(THREADS)]
    mismatches = [[] for _ in range(THREADS)]
    flips = [0]
    running = threading.Event()
    running.set()

    def worker(k):
        def run():
            order = list(range(len(jobs)))
            for r in range(ROUNDS):
                i = order[(r * (k + 1)) % len(order)]   # threads go through the jobs out of step
                for j in order[i:] + order[:i]:
                    if not same_bits(jobs[j][1](), expected[j]):
                        mismatches[k].append(jobs[j][0])
                if r < STEPS and not same_bits(lags[k].step(LAG_U, LAG_DT), path[r]):
                    mismatches[k].append(f"FlowLag.step {r}")
        return run

    def rebind():
        # Flips every module's `np` between NumPy and a pass-through
        # stand-in while the workers call; the results must not change.
        stand_in = PassThrough()
        while running.is_set():
            flips[0] += 1
            for mod in MODULES:
                mod.np = stand_in if flips[0] % 2 else np

    workers = [worker(k) for k in range(THREADS)]
    if rebinding:
        for mod in MODULES:
            monkeypatch.setattr(mod, "np", np)   # put back at the end
        done = threading.Barrier(THREADS, action=running.clear)

        def then_stop_rebinding(run):
            def go():
                try:
                    run()
                finally:
                    done.wait()
            return go
        run_threads([then_stop_rebinding(w) for w in workers], extra=rebind)
        assert flips[0] > 100   # the rebinding went on while the workers called
    else:
        run_threads(workers)
    assert mismatches == [[] for _ in range(THREADS)]
    assert all(same_bits(lag.x, serial_lag.x) for lag in lags)
    # The shared instances are as they were.
    assert same_bits(shared_lag.x, LAG_X)


# ---------------------------------------------------------------------------
# Processes

@pytest.fixture(scope="module")
def pool():
    # spawn: a worker starts from a fresh interpreter, as on another
    # machine, and nothing of this process's threads is forked into it.
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")) as ex:
        yield ex


def worker_calls():
    lag = pp.new_lag()
    lag.step(LAG_U, LAG_DT)
    return [
        (bioreactor.Bioreactor.rhs, pp.new_reactor(), U22),
        (bioreactor.Bioreactor.outputs, pp.new_reactor(), U22),
        (clarifier.Clarifier.rhs, pp.new_settler(), US),
        (flowlag.FlowLag.step, lag, LAG_U, LAG_DT),
        (dosingmixer.DosingMixer.outputs, pp.new_doser(), DOSE_U),
        (combiner.outputs, U42),
    ]


def test_a_pickled_block_computes_the_same_in_a_worker(pool):
    # The executor pickles a call some time after submit() returns, so the
    # local calls run on blocks of their own.
    futures = [pool.submit(*call) for call in worker_calls()]
    for call, future in zip(worker_calls(), futures):
        assert same_bits(future.result(timeout=120), call[0](*call[1:])), call[0].__qualname__
    # The instance itself goes there and back unchanged.
    settler = pp.new_settler()
    back = pool.submit(pickle.loads, pickle.dumps(settler)).result(timeout=120)
    assert stored_equal(settler, back)


# ---------------------------------------------------------------------------
# The ensemble example

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")


@pytest.fixture(scope="module")
def ensemble():
    pytest.importorskip("sludgekit.plant")
    sys.path.insert(0, EXAMPLES)   # also how the spawned workers find the example
    import ensemble
    return ensemble


def test_the_ensemble_example_runs_on_two_workers(ensemble, capsys):
    pytest.importorskip("distributed")
    rows = ensemble.main(["--runs", "4", "--days", "0.5", "--workers", "2"])
    out = capsys.readouterr().out
    assert (rows["status"] == "ok").all() and len(rows) == 4
    assert out.startswith("4 of 4 runs finished")
    assert "S_NH, g N/m3" in out and "rank correlation with S_NH: mu_A" in out
    # Four different draws: four different effluents.
    assert rows["effluent_S_NH"].nunique() == 4
