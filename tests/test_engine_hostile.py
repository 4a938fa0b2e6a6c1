"""The plant engine handed hostile descriptions and arguments.

``sludgekit._engine.Engine`` is private but reachable, so whatever it is
handed it must read and write only memory it owns: reading a description
runs Python code (buffer hooks, conversions) that may change the description
or the arrays while they are read, and every count, index and period in it
comes from the caller. Each case runs in a child interpreter that imports
only NumPy and the engine, so that a memory fault (fatal under the sanitizer
build, which the child inherits) fails the case instead of the session. A
case must end in a clean exception with a message, or in an engine that
computes what the untouched description gives.
"""

import json
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest

pytest.importorskip("scipy")
from sludgekit.plant import Plant, PlantConfig, influent  # noqa: E402
from sludgekit.plant import _native  # noqa: E402

PRELUDE = """
import json, pickle, sys
import numpy as np
from sludgekit._engine import Engine

with open(sys.argv[1], "rb") as f:
    BASE, WEATHER = pickle.load(f)

def fresh():
    return pickle.loads(pickle.dumps(BASE))

def report(make, t=0.3):
    # What an engine computes at the base state (derivatives and Jacobian;
    # the derivatives at ones for a plant of another size), or the exception
    # that making or calling it raised.
    try:
        engine = make()
        size = len(BASE["state"])
        y = np.array(BASE["state"]) if engine.size == size else np.ones(engine.size)
        dy = np.empty_like(y)
        engine.full_rhs(t, y, dy)
        if engine.size != size:
            return ["ok", dy.tolist()]
        z = y[BASE["evolving"]]
        zp = np.empty_like(z)
        engine.rhs(t, z, zp)
        data = np.empty(BASE["nnz"])
        engine.jacobian(t, z, zp, data)
    except Exception as e:
        return [type(e).__name__, str(e)]
    return ["ok", dy.tolist(), data.tolist()]

class Hook:
    # An array whose buffer is handed out by Python code: `action` runs first.
    def __init__(self, array, action):
        self.array, self.action = array, action
    def __buffer__(self, flags):
        self.action()
        return memoryview(self.array)
"""


@pytest.fixture(scope="module")
def base(tmp_path_factory):
    """A pickled description (one oxygen loop with a sensor lag, the Jacobian groups), a weather influent's,
    and what an engine of it computes."""
    plant = Plant(PlantConfig(oxygen_control="pi"))
    mask = plant.evolving()
    differences = plant._evolving_differences()[0]
    description = _native.describe(plant, plant.influent, plant.initial_state(), mask)
    p = differences.pattern
    description.update({
        "groups": [{"columns": c.astype(np.int64), "entries": e.astype(np.int64)} for c, e, _, _ in differences.groups],
        "nnz": int(p.nnz), "entry_rows": p.indices.astype(np.int64),
        "entry_columns": np.repeat(np.arange(p.shape[1]), np.diff(p.indptr)).astype(np.int64),
        "floor": np.full(int(mask.sum()), 1e-7),
    })
    weather = _native.describe(plant, influent.dry(seed=1), plant.initial_state(), mask)["influents"][0]
    path = tmp_path_factory.mktemp("engine") / "description.pickle"
    path.write_bytes(pickle.dumps((description, weather)))
    reference = run_child("print(json.dumps(report(lambda: Engine(fresh()))))", path)
    assert reference[0] == "ok"
    return path, reference


def run_child(body, path):
    proc = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(body), str(path)],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


REFUSED = {
    # The fluctuations of a weather influent are indexed by t modulo the
    # period times the scale: a period or scale that is not positive and
    # finite indexed outside the table.
    "negative period": ("d = fresh(); d['influents'] = [dict(WEATHER, period=-1.0)]; make = lambda: Engine(d)", "ValueError", "period"),
    "nan period": ("d = fresh(); d['influents'] = [dict(WEATHER, period=float('nan'))]; make = lambda: Engine(d)", "ValueError", "period"),
    "zero period": ("d = fresh(); d['influents'] = [dict(WEATHER, period=0.0)]; make = lambda: Engine(d)", "ValueError", "period"),
    "negative scale": ("d = fresh(); d['influents'] = [dict(WEATHER, scale=-24.0)]; make = lambda: Engine(d)", "ValueError", "scale"),
    "infinite scale": ("d = fresh(); d['influents'] = [dict(WEATHER, scale=float('inf'))]; make = lambda: Engine(d)", "ValueError", "scale"),
    # Units and steps that would reach outside the plant's buffers.
    "reactor states past the plant": ("d = fresh(); d['reactors']['at'] = d['reactors']['at'] + len(d['state']); "
                                      "make = lambda: Engine(d)", "ValueError", "out of range"),
    "a step past the streams": ("d = fresh(); d['steps'] = np.r_[d['steps'], [4, 0, -1, 1, d['streams'], 1, 0, 0]]; "
                                "make = lambda: Engine(d)", "ValueError", "malformed evaluation steps"),
    "a splitter's outlet count past its steps": ("d = fresh(); d['splitters']['outlets'] = d['splitters']['outlets'] + 1; "
                                                 "make = lambda: Engine(d)", "ValueError", "malformed"),
    "a loop on a setting past the settings": ("d = fresh(); d['loops'][0]['setting'] = len(d['settings']); "
                                              "make = lambda: Engine(d)", "ValueError", "outside the plant"),
    # A loop whose first state lies at the end of the int64 range: first
    # plus its states overflowed and passed the range check.
    "loop states past the int64 range": ("d = fresh(); d['loops'][0]['first'] = 2**63 - 1; make = lambda: Engine(d)",
                                         "ValueError", "outside the plant"),
    # Held states of a sampled loop: flags, since the engine places them after the integral; more states than
    # the plant holds.
    "a loop's held flag not 0 or 1": ("d = fresh(); d['loops'][0]['held'] = 2; make = lambda: Engine(d)",
                                      "ValueError", "must be 0 or 1"),
    "held states past the plant": ("d = fresh(); d['loops'][-1]['held'] = d['loops'][-1]['output'] = 1; "
                                   "make = lambda: Engine(d)", "ValueError", "outside the plant"),
    "too many values": ("d = fresh(); d['settings'] = np.zeros(2**24 + 1); make = lambda: Engine(d)", "ValueError", "too many"),
    # Python code run while the description is read sets the engine up.
    "set up while being set up": ("""
        d = fresh()
        engine = Engine.__new__(Engine)
        d["evolving"] = Hook(d["evolving"], lambda: engine.__init__(fresh()))
        make = lambda: (engine.__init__(d), engine)[1]
        """, "RuntimeError", "set up once"),
    # The influent calls its own engine, inside the engine's call.
    "called from its own influent": ("""
        d = fresh()
        stream = np.array(BASE["influents"][0]["stream"])
        calls = []
        def inflow(t):
            calls.append(t)
            if len(calls) == 1:
                engine.full_rhs(t + 1.0, np.array(BASE["state"]), np.empty(len(BASE["state"])))
            return stream
        d["influents"] = [inflow]
        engine = Engine(d)
        make = lambda: engine
        """, "RuntimeError", "inside one of its own calls"),
}


@pytest.mark.parametrize("setup, error, words", REFUSED.values(), ids=REFUSED.keys())
def test_a_hostile_description_is_refused_cleanly(setup, error, words, base):
    path, _ = base
    result = run_child(textwrap.dedent(setup) + "\nprint(json.dumps(report(make)))", path)
    assert result[0] == error and words in result[1], result


CHANGED_WHILE_READ = {
    # A Python influent held only by the description, removed from it while
    # a later field is read: the engine held a borrowed reference to it.
    "influent removed": """
        d = fresh()
        stream = np.array(BASE["influents"][0]["stream"])
        d["influents"] = [lambda t: stream]
        d["evolving"] = Hook(d["evolving"], lambda: d.pop("influents"))
        """,
    # The groups' list emptied (and dropped) while a group is read.
    "groups emptied": """
        d = fresh()
        def empty():
            d.pop("groups").clear()
        d["groups"][0]["columns"] = Hook(d["groups"][0]["columns"], empty)
        """,
    # The loops' list emptied (and dropped) while a loop is read.
    "loops emptied": """
        d = fresh()
        def empty():
            d.pop("loops").clear()
        d["loops"][0]["taus"] = Hook(d["loops"][0]["taus"], empty)
        """,
    # Every array of the description replaced by a zero-length one once read.
    "arrays replaced after their read": """
        d = fresh()
        for key in ("settings", "steps", "par", "state", "evolving", "entry_rows", "floor"):
            d[key] = Hook(d[key], lambda key=key: d.__setitem__(key, np.zeros(0)))
        """,
}


@pytest.mark.parametrize("setup", CHANGED_WHILE_READ.values(), ids=CHANGED_WHILE_READ.keys())
def test_a_description_changed_while_read_gives_the_engine_it_held(setup, base):
    path, reference = base
    result = run_child(textwrap.dedent(setup) + "\nprint(json.dumps(report(lambda: Engine(d))))", path)
    assert result == reference


CALLS = {
    # A state handed out by Python code (a buffer hook) that shrinks the
    # exact array given before it: the engine had taken that array's data.
    "z shrunk by zp's hook": ("""
        engine = Engine(fresh())
        y = np.array(BASE["state"])
        z = y[BASE["evolving"]]
        zp = Hook(np.empty(len(z)), lambda: z.__setstate__((1, (2,), np.dtype(float), False, bytes(16))))
        make = lambda: engine.rhs(0.3, z, zp)
        """, "ValueError", "z must hold"),
    "y shrunk by dy's hook": ("""
        engine = Engine(fresh())
        y = np.array(BASE["state"])
        dy = Hook(np.empty(len(y)), lambda: y.__setstate__((1, (2,), np.dtype(float), False, bytes(16))))
        make = lambda: engine.full_rhs(0.3, y, dy)
        """, "ValueError", "y must hold"),
}


@pytest.mark.parametrize("setup, error, words", CALLS.values(), ids=CALLS.keys())
def test_arrays_changed_by_another_arguments_hook_are_read_after_it(setup, error, words, base):
    path, _ = base
    result = run_child(textwrap.dedent(setup) + "\nprint(json.dumps(report(make)))", path)
    assert result[0] == error and words in result[1], result


@pytest.mark.parametrize("t", [float("nan"), 1e300])
def test_a_weather_influent_at_any_time_stays_in_its_table(t, base):
    # t modulo the period is NaN at a time that is not finite: the interval
    # it picked was converted from NaN, far outside the table.
    path, _ = base
    result = run_child(f"""
    d = fresh()
    d["influents"] = [WEATHER]
    engine = Engine(d)
    y = np.array(BASE["state"])
    dy = np.empty_like(y)
    engine.full_rhs(float("{t!r}"), y, dy)
    print(json.dumps([repr(v) for v in dy]))
    """, path)
    assert len(result) == len(pickle.loads(path.read_bytes())[0]["state"])
    if np.isfinite(t):
        # The Python influent it stands for, called back, gives the same bits.
        plant = Plant(PlantConfig(oxygen_control="pi"))
        engine = _native.engine(plant, influent.dry(seed=1).__call__, plant.initial_state(), plant.evolving())
        y = plant.initial_state()
        dy = np.empty_like(y)
        engine.full_rhs(t, y, dy)
        assert result == [repr(v) for v in dy]
