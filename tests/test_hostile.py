"""Hostile callers: Python code that runs inside a block call and changes what the call holds.

A conversion (``__float__``, ``__index__``, ``__array__``), a stand-in
``np`` or a looked-up module function can run Python code in the middle of
a call. Whatever that code does to the arrays the call holds (replacing
their buffers with ``ndarray.__setstate__``, rebinding names, changing
classes), the call must read and write only memory it owns, and must see
the change or refuse it. Each case runs in a child interpreter, so that a
memory fault (fatal under the sanitizer build) fails the case instead of the
session.
"""

import json
import subprocess
import sys
import textwrap
import weakref

import numpy as np
import pytest

from sludgekit import bioreactor, clarifier, combiner, flowlag


def run_child(body, tmp_path):
    script = PRELUDE + textwrap.dedent(body)
    proc = subprocess.run([sys.executable, "-c", script], cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


PRELUDE = """
import json
import numpy as np
from sludgekit import bioreactor, clarifier, combiner, dosingmixer, flowlag

def shrink(a, n=2):
    # Replace a live array's buffer by a smaller one, as unpickling does.
    a.__setstate__((1, (n,), np.dtype(np.float64), False, b"\\0" * (8 * n)))

class Trigger:
    # A number whose conversion runs `action` first.
    def __init__(self, value, action):
        self.value, self.action = value, action
    def __float__(self):
        self.action()
        return self.value

def first(namespace, name, key):
    # Puts `key` (which collides with `name`) before `name` in the
    # dictionary's probe sequence, so that looking `name` up compares it.
    value = namespace.pop(name)
    namespace[key] = 1
    namespace[name] = value

def outcome(f, *args):
    try:
        result = f(*args)
    except Exception as e:
        return [type(e).__name__, str(e)]
    return ["ok", np.asarray(result).tolist()]
"""


def test_a_result_shrunk_while_the_argument_converts_is_not_written(tmp_path):
    # init allocates its result first; converting XINIT then runs Python code
    # that replaces the allocated array's buffer by a smaller one.
    report = run_child("""
    kept = []
    class StandIn:
        def __getattr__(self, name):
            return getattr(np, name)
        def empty(self, *args, **kwargs):
            kept.append(np.empty(*args, **kwargs))
            return kept[-1]
    bioreactor.np = StandIn()
    x = [Trigger(1.0, lambda: shrink(kept[-1]))] + [1.0] * 20
    print(json.dumps(outcome(bioreactor.init, x)))
    """, tmp_path)
    assert report[0] == "ValueError" and "changed" in report[1]


@pytest.mark.parametrize("call", [
    "bioreactor.rhs(x, later(22), par, 1000.0, 8.0)",
    "clarifier.outputs(x200, later(23))",
])
def test_an_input_shrunk_while_a_later_one_converts_is_not_read(call, tmp_path):
    # The first array passes as it is; converting a later one (a list) runs
    # Python code that replaces the first one's buffer by a smaller one.
    report = run_child(f"""
    from sludgekit.plant.parameters import kinetic
    x = np.linspace(1.0, 2.0, 21)
    x200 = np.linspace(1.0, 2.0, 200)
    par = np.array(kinetic())
    def later(n):
        return [Trigger(1.0, lambda: (shrink(x), shrink(x200)))] + [1.0] * (n - 1)
    print(json.dumps(outcome(lambda: {call})))
    """, tmp_path)
    assert report[0] == "ValueError" and "x" in report[1] and "changed" in report[1]


def test_an_input_replaced_by_a_same_sized_buffer_is_read_anew(tmp_path):
    # A buffer replaced by one of the right size is a legitimate array: the
    # kernel computes on what it holds at the time it runs.
    report = run_child("""
    a = np.full(42, 2.0)
    a[14] = a[35] = 1.0
    replacement = np.full(42, 3.0)
    replacement[14] = replacement[35] = 1.0
    def swap():
        a.__setstate__((1, (42,), np.dtype(np.float64), False, replacement.tobytes()))
    class StandIn:
        def __getattr__(self, name):
            return getattr(np, name)
        def empty(self, *args, **kwargs):
            swap()
            return np.empty(*args, **kwargs)
    combiner.np = StandIn()
    print(json.dumps(outcome(combiner.outputs, a)))
    """, tmp_path)
    assert report[0] == "ok"
    assert report[1][0] == 3.0


def test_the_lag_step_does_not_read_a_derivative_shrunk_after_it_was_checked(tmp_path):
    # step looks rhs and outputs up at each call; the derivative that rhs
    # returned is shrunk by the allocation of the new state.
    report = run_child("""
    from sludgekit.plant.parameters import kinetic
    returned = []
    original_rhs = flowlag.rhs
    def rhs(x, u, T):
        returned.append(original_rhs(x, u, T))
        return returned[-1]
    flowlag.rhs = rhs
    calls = []
    class StandIn:
        def __getattr__(self, name):
            return getattr(np, name)
        def empty(self, *args, **kwargs):
            calls.append(1)
            if len(calls) == 3:          # the new state (after the state and rhs's result)
                shrink(returned[-1])
            return np.empty(*args, **kwargs)
    flowlag.np = StandIn()
    x = np.linspace(1.0, 2.0, 21)
    u = np.linspace(2.0, 3.0, 21)
    print(json.dumps(outcome(flowlag.step, x, u, np.array(kinetic()), 0.01, 0.001)))
    """, tmp_path)
    assert report[0] == "ValueError" and "changed" in report[1]


def test_the_lag_step_does_not_read_a_state_shrunk_by_its_rhs(tmp_path):
    report = run_child("""
    from sludgekit.plant.parameters import kinetic
    original_rhs = flowlag.rhs
    def rhs(x, u, T):
        dx = original_rhs(x, u, T)
        shrink(x)                          # the state the step passed in
        return dx
    flowlag.rhs = rhs
    x = np.linspace(1.0, 2.0, 21)
    u = np.linspace(2.0, 3.0, 21)
    print(json.dumps(outcome(flowlag.step, x, u, np.array(kinetic()), 0.01, 0.001)))
    """, tmp_path)
    assert report[0] == "ValueError" and "changed" in report[1]


def test_an_error_in_a_namespace_lookup_reaches_the_caller(tmp_path):
    # A key in the block's namespace whose hash collides with "np" and whose
    # comparison raises: the lookup fails, and so must the call, with the
    # caller's exception.
    report = run_child("""
    armed = []
    class Colliding:
        def __hash__(self):
            return hash("np")
        def __eq__(self, other):
            if armed:
                raise RuntimeError("comparison refused")
            return False
    first(vars(combiner), "np", Colliding())
    armed.append(1)
    a = np.full(42, 2.0)
    print(json.dumps(outcome(combiner.outputs, a)))
    """, tmp_path)
    assert report == ["RuntimeError", "comparison refused"]


def test_np_rebound_during_the_fast_path_check_is_seen_by_the_next_call(tmp_path):
    # A comparison that runs while the runtime checks NumPy's namespace
    # rebinds the block's np to a stand-in: the next call must use it.
    report = run_child("""
    used = []
    class StandIn:
        def __getattr__(self, name):
            return getattr(np, name)
        def ascontiguousarray(self, *args, **kwargs):
            used.append(1)
            return np.ascontiguousarray(*args, **kwargs)
    fired = []
    class Colliding:
        def __hash__(self):
            return hash("ascontiguousarray")
        def __eq__(self, other):
            if armed and not fired:
                fired.append(1)
                combiner.np = StandIn()
            return False
    armed = []
    a = np.full(42, 2.0)
    combiner.outputs(a)
    first(vars(np), "ascontiguousarray", Colliding())
    armed.append(1)
    try:
        combiner.outputs(a)           # the check that fires the comparison
        combiner.outputs(a)
    finally:
        del vars(np)[next(k for k in vars(np) if isinstance(k, Colliding))]
    print(json.dumps([len(fired), len(used)]))
    """, tmp_path)
    assert report[0] == 1 and report[1] >= 1


def test_a_class_changed_while_a_method_reads_its_attributes_is_seen(tmp_path):
    # Reading the instance's PAR1 compares a colliding key of the instance
    # dictionary, which gives the class a PAR1 property while the method is
    # finding out whether the class defines any of its names: the next call
    # must honour the property.
    report = run_child("""
    from sludgekit.plant.parameters import kinetic
    class Reactor(bioreactor.Bioreactor):
        pass
    par = np.array(kinetic())
    r = Reactor(np.linspace(1.0, 2.0, 21), par, 1000.0, 8.0, 0.0, 1.0, 1.0)
    u = np.r_[np.linspace(1.0, 2.0, 21), 100.0]
    read = []
    doubled = par * 2.0
    def par1(self):
        read.append(1)
        return doubled
    fired = []
    class Colliding:
        def __hash__(self):
            return hash("PAR1")
        def __eq__(self, other):
            if armed and not fired:
                fired.append(1)
                Reactor.PAR1 = property(par1)
            return False
    armed = []
    first(vars(r), "PAR1", Colliding())
    armed.append(1)
    r.outputs(u)                     # the comparison fires during this call's reads
    r.outputs(u)
    expected = bioreactor.outputs(r.x, u, doubled, 1000.0, 8.0, 0.0, 1.0).tolist()
    print(json.dumps([len(fired), len(read) >= 1, r.outputs(u).tolist() == expected]))
    """, tmp_path)
    assert report == [1, True, True]


class Half(float):
    """A float whose conversion says otherwise, as float() asks it."""

    def __float__(self):
        return 0.5 * float.__float__(self)


def test_float_subclasses_go_through_the_float_protocol():
    x = np.linspace(1.0, 2.0, 21)
    u = np.r_[np.linspace(2.0, 3.0, 21), 100.0]     # an inflow that dilutes: the volume shows
    from sludgekit.plant.parameters import kinetic

    par = np.array(kinetic())
    assert float(Half(2000.0)) == 1000.0
    assert not np.array_equal(bioreactor.rhs(x, u, par, 1000.0, 8.0), bioreactor.rhs(x, u, par, 2000.0, 8.0))
    expected = bioreactor.rhs(x, u, par, 1000.0, 8.0)
    got = bioreactor.rhs(x, u, par, Half(2000.0), 8.0)
    assert np.array_equal(expected, got)
    assert np.array_equal(bioreactor.Bioreactor(x, par, Half(2000.0), 8.0, 0.0, 1.0, 1.0).rhs(u), expected)


def test_function_objects_support_weak_references():
    for f in (combiner.outputs, bioreactor.rhs, clarifier.outputs, flowlag.step):
        ref = weakref.ref(f)
        assert ref() is f
    reactor = bioreactor.Bioreactor(np.ones(21), np.ones(26), 1000.0, 8.0, 0.0, 1.0, 1.0)
    method = weakref.WeakMethod(reactor.rhs)
    assert method() == reactor.rhs
    del reactor
    assert method() is None
