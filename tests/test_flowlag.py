"""The flow lag: a stream held in load form, relaxing towards its input with
one time constant T, its outputs, its explicit Euler step and the FlowLag
class that stores the parameters and the state."""

import importlib
import math

import numpy as np
import pytest

from streamvec import Q, STREAM_LEN, TEMP, TSS, bits_equal, random_stream, typical_stream

NAN = math.nan
INF = math.inf
PAR_LEN = 26
TSS_FACTORS = slice(19, 24)      # PAR1 entries that weight X_I .. X_P
PARTICULATES = slice(2, 7)       # X_I, X_S, X_BH, X_BA, X_P
ABOVE_THRESHOLD = float(np.nextafter(1e-6, 1.0))
BELOW_THRESHOLD = float(np.nextafter(1e-6, 0.0))
NO_LAG_T = [1e-6, BELOW_THRESHOLD, 0.0, -0.0, -3.0, -INF, NAN]


@pytest.fixture(scope="module")
def flowlag():
    return importlib.import_module("sludgekit.flowlag")


def par1(tss=(0.75, 0.75, 0.75, 0.75, 0.75), rest=1.0):
    """A PAR1 vector whose TSS conversion factors are `tss`."""
    p = np.full(PAR_LEN, rest, dtype=np.float64)
    p[TSS_FACTORS] = tss
    return p


def random_par1(rng):
    return np.array([rng.uniform(0.1, 2.0) for _ in range(PAR_LEN)])


def random_state(rng, q):
    """A load-form state with values over several decades and signs."""
    return np.array(random_stream(rng, q), dtype=np.float64)


def rhs_reference(x, u, T):
    """Plain-Python lag derivative in the kernel's evaluation order."""
    x = [float(v) for v in x]
    u = [float(v) for v in u]
    if not T > 1e-6:
        return [0.0] * STREAM_LEN
    dx = [(u[Q] * u[i] - x[i]) / T for i in range(STREAM_LEN)]
    dx[Q] = (u[Q] - x[Q]) / T
    dx[TEMP] = (u[TEMP] - x[TEMP]) / T
    return dx


def outputs_reference(x, par):
    """Loads divided by the lagged flow; TSS summed left to right, divided once."""
    x = np.asarray(x, dtype=np.float64)
    par = [float(v) for v in par]
    xs = [float(v) for v in x]
    s = par[19] * xs[2]
    s = s + par[20] * xs[3]
    s = s + par[21] * xs[4]
    s = s + par[22] * xs[5]
    s = s + par[23] * xs[6]
    with np.errstate(all="ignore"):
        y = x / x[Q]
        y[TSS] = np.float64(s) / x[Q]
    y[Q] = x[Q]
    y[TEMP] = x[TEMP]
    return y


def instant_state(u):
    """The state of a lag of no length: the input stream in load form."""
    u = [float(v) for v in u]
    x = [u[Q] * v for v in u]
    x[Q] = u[Q]
    x[TEMP] = u[TEMP]
    return np.array(x)


def steady_state(u):
    return instant_state(u)


def lag_inputs(rng, q=18446.0):
    x = random_state(rng, rng.uniform(100.0, 5e4))
    u = np.array(random_stream(rng, q), dtype=np.float64)
    return x, u


# ---------------------------------------------------------------------------
# init
# ---------------------------------------------------------------------------


def test_init_copies_the_state_unchanged(flowlag):
    xinit = np.arange(1.0, 22.0) * -1.5
    xinit[Q] = 0.0  # a load-form state, never converted like a stream
    before = xinit.copy()
    x = flowlag.init(xinit)
    assert bits_equal(x, before)
    assert x is not xinit and not np.shares_memory(x, xinit)
    x[:] = 7.0
    assert bits_equal(xinit, before)
    assert bits_equal(flowlag.init(xinit.tolist()), before)


# ---------------------------------------------------------------------------
# rhs
# ---------------------------------------------------------------------------


def test_rhs_from_empty_state(flowlag):
    u = np.ones(STREAM_LEN)
    u[Q], u[TEMP] = 100.0, 20.0
    dx = flowlag.rhs(np.zeros(STREAM_LEN), u, 2.0)
    expected = [50.0] * STREAM_LEN
    expected[TEMP] = 10.0
    assert dx.tolist() == expected


@pytest.mark.parametrize("T", [ABOVE_THRESHOLD, 1e-3, 0.5, 2.0, 1.0 / 3.0, 1e4])
def test_rhs_matches_the_lag_formula(flowlag, rng, T):
    for q in (18446.0, 0.37, -250.0, 0.0):
        x, u = lag_inputs(rng, q)
        assert bits_equal(flowlag.rhs(x, u, T), rhs_reference(x, u, T))


@pytest.mark.parametrize("T", NO_LAG_T)
def test_rhs_is_zero_without_a_lag(flowlag, rng, T):
    x, u = lag_inputs(rng)
    x[3] = INF  # nothing is computed, so nothing leaks through
    dx = flowlag.rhs(x, u, T)
    assert bits_equal(dx, np.zeros(STREAM_LEN))


def test_rhs_threshold_is_strict(flowlag, rng):
    x, u = lag_inputs(rng)
    assert bits_equal(flowlag.rhs(x, u, 1e-6), np.zeros(STREAM_LEN))
    above = flowlag.rhs(x, u, ABOVE_THRESHOLD)
    assert bits_equal(above, rhs_reference(x, u, ABOVE_THRESHOLD))
    assert np.all(above != 0.0)


@pytest.mark.parametrize("T", [ABOVE_THRESHOLD, 0.01, 2.0, 1e300])
def test_rhs_is_exactly_zero_in_steady_state(flowlag, rng, T):
    for q in (18446.0, 0.37, -250.0):
        u = np.array(random_stream(rng, q))
        dx = flowlag.rhs(steady_state(u), u, T)
        assert dx.tolist() == [0.0] * STREAM_LEN


@pytest.mark.parametrize("T", [2.0, 0.0, NAN])
def test_rhs_leaves_the_callers_state_alone(flowlag, rng, T):
    x, u = lag_inputs(rng)
    x_before, u_before = x.copy(), u.copy()
    dx = flowlag.rhs(x, u, T)
    assert bits_equal(x, x_before) and bits_equal(u, u_before)
    assert not np.shares_memory(dx, x)


# ---------------------------------------------------------------------------
# outputs
# ---------------------------------------------------------------------------


def test_outputs_divide_loads_by_the_flow(flowlag):
    x = np.full(STREAM_LEN, 200.0)
    x[Q], x[TEMP] = 100.0, 15.0
    y = flowlag.outputs(x, np.zeros(STREAM_LEN), par1())
    expected = [2.0] * STREAM_LEN
    expected[TSS], expected[Q], expected[TEMP] = 7.5, 100.0, 15.0
    assert y.tolist() == expected


@pytest.mark.parametrize("q", [18446.0, 0.37, 1e-9, -250.0])
def test_outputs_match_the_reference(flowlag, rng, q):
    for _ in range(10):
        x = random_state(rng, q)
        par = random_par1(rng)
        y = flowlag.outputs(x, np.zeros(STREAM_LEN), par)
        assert bits_equal(y, outputs_reference(x, par))


def test_tss_is_summed_left_to_right_then_divided_once(flowlag):
    # Left to right, 1e16 + 1 and then 1e16 + 1 again round back to 1e16,
    # so the sum is 3; summing from the right or in pairs gives 4, the exact
    # sum is 5, and dividing each product by the flow gives about 5/3.
    x = np.zeros(STREAM_LEN)
    x[PARTICULATES] = [1e16, 1.0, 1.0, -1e16, 3.0]
    x[Q] = 3.0
    par = par1(tss=(1.0, 1.0, 1.0, 1.0, 1.0))
    y = flowlag.outputs(x, np.zeros(STREAM_LEN), par)
    assert y[TSS] == 1.0
    assert y[TSS] == outputs_reference(x, par)[TSS]


def test_outputs_read_only_the_state_and_the_tss_factors(flowlag, rng):
    x = random_state(rng, 18446.0)
    par = random_par1(rng)
    y = flowlag.outputs(x, np.zeros(STREAM_LEN), par)
    # The input values, the TSS load of the state and every PAR1 entry but
    # the five TSS factors play no part.
    x2 = x.copy()
    x2[TSS] = NAN
    par2 = np.full(PAR_LEN, NAN)
    par2[TSS_FACTORS] = par[TSS_FACTORS]
    u2 = np.full(STREAM_LEN, NAN)
    assert bits_equal(flowlag.outputs(x2, u2, par2), y)


def test_steady_state_outputs_return_the_input(flowlag, rng):
    par = par1(tss=(0.75, 0.8, 0.9, 0.9, 0.75))
    for q in (18446.0, 0.37, 92230.0):
        u = typical_stream(q=q, temp=rng.uniform(5.0, 25.0))
        y = flowlag.outputs(steady_state(u), u, par)
        assert y[Q] == u[Q] and y[TEMP] == u[TEMP]
        others = [i for i in range(STREAM_LEN) if i != TSS]
        np.testing.assert_allclose(y[others], u[others], rtol=4e-16, atol=0.0)
        tss = float(np.dot(par[TSS_FACTORS], u[PARTICULATES]))
        assert y[TSS] == pytest.approx(tss, rel=1e-15)
        assert y[TSS] != u[TSS]


@pytest.mark.parametrize("q", [0.0, -0.0])
def test_zero_flow_gives_infinities_without_an_error(flowlag, q):
    x = np.linspace(-50.0, 150.0, STREAM_LEN)
    x[1] = 0.0   # 0/0
    x[Q], x[TEMP] = q, 12.5
    par = par1()
    y = flowlag.outputs(x, np.zeros(STREAM_LEN), par)
    loads = [i for i in range(STREAM_LEN) if i not in (Q, TEMP)]
    assert np.all(np.isinf(y[loads]) | np.isnan(y[loads]))
    assert np.isnan(y[1]) and np.isinf(y[0])
    assert bits_equal(y[Q], q) and y[TEMP] == 12.5
    assert bits_equal(y, outputs_reference(x, par))


# ---------------------------------------------------------------------------
# step
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("T,dt", [
    (2.0, 0.1), (0.5, 1.0 / 3.0), (ABOVE_THRESHOLD, 1e-7), (1.0 / 24.0, 1.0 / 96.0),
    (7.3, 2.9),
])
def test_step_is_one_euler_update(flowlag, rng, T, dt):
    for q in (18446.0, 0.37, -250.0):
        x, u = lag_inputs(rng, q)
        par = random_par1(rng)
        x_before, u_before, par_before = x.copy(), u.copy(), par.copy()
        xn, y = flowlag.step(x, u, par, T, dt)
        dx = flowlag.rhs(x, u, T)
        assert np.array_equal(xn, x + dt * dx)
        assert bits_equal(y, flowlag.outputs(xn, u, par))
        assert xn is not x and not np.shares_memory(xn, x)
        assert bits_equal(x, x_before) and bits_equal(u, u_before)
        assert bits_equal(par, par_before)


def test_zero_length_step_keeps_the_state(flowlag, rng):
    x, u = lag_inputs(rng)
    par = random_par1(rng)
    xn, y = flowlag.step(x, u, par, 2.0, 0.0)
    assert np.array_equal(xn, x) and xn is not x
    assert bits_equal(y, flowlag.outputs(x, u, par))


def test_repeated_steps_approach_the_input(flowlag):
    u = typical_stream(q=18446.0, temp=15.0)
    x = np.zeros(STREAM_LEN)
    x[Q] = 1000.0
    par = par1()
    for _ in range(400):
        x, y = flowlag.step(x, u, par, 0.5, 0.05)
    np.testing.assert_allclose(x, steady_state(u), rtol=1e-12)
    others = [i for i in range(STREAM_LEN) if i != TSS]
    np.testing.assert_allclose(y[others], u[others], rtol=1e-12)


@pytest.mark.parametrize("T", NO_LAG_T)
@pytest.mark.parametrize("dt", [0.0, 0.25, NAN])
def test_step_without_a_lag_passes_the_input_through(flowlag, rng, T, dt):
    x, u = lag_inputs(rng)
    x[5] = NAN  # the old state plays no part
    par = random_par1(rng)
    x_before = x.copy()
    xn, y = flowlag.step(x, u, par, T, dt)
    assert bits_equal(xn, instant_state(u))
    assert bits_equal(y, flowlag.outputs(instant_state(u), u, par))
    assert y[Q] == u[Q] and y[TEMP] == u[TEMP]
    assert bits_equal(x, x_before)


def test_step_at_the_threshold(flowlag, rng):
    x, u = lag_inputs(rng)
    par = random_par1(rng)
    at, _ = flowlag.step(x, u, par, 1e-6, 1e-7)
    above, _ = flowlag.step(x, u, par, ABOVE_THRESHOLD, 1e-7)
    assert bits_equal(at, instant_state(u))
    assert np.array_equal(above, x + 1e-7 * flowlag.rhs(x, u, ABOVE_THRESHOLD))


class Recorder:
    """Wraps a module function and records the arguments of every call."""

    def __init__(self, fn, result=None):
        self.fn = fn
        self.result = result
        self.calls = []

    def __call__(self, *args):
        self.calls.append(args)
        if self.result is not None:
            return self.result
        return self.fn(*args)


def test_step_looks_up_rhs_and_outputs_at_call_time(flowlag, monkeypatch, rng):
    x, u = lag_inputs(rng)
    u_list = u.tolist()
    par_list = random_par1(rng).tolist()
    dx = np.linspace(-3.0, 4.0, STREAM_LEN)
    dx.flags.writeable = False
    y = np.arange(float(STREAM_LEN))
    rhs = Recorder(flowlag.rhs, dx)
    outputs = Recorder(flowlag.outputs, y)
    monkeypatch.setattr(flowlag, "rhs", rhs)
    monkeypatch.setattr(flowlag, "outputs", outputs)

    xn, yn = flowlag.step(x, u_list, par_list, 2, 0.125)

    assert np.array_equal(xn, x + 0.125 * dx)
    assert yn is y
    assert bits_equal(dx, np.linspace(-3.0, 4.0, STREAM_LEN))
    # rhs gets a private copy of the state, the input as given and T as a float.
    (rx, ru, rT), = rhs.calls
    assert rx is not x and bits_equal(rx, x)
    assert ru is u_list
    assert type(rT) is float and rT == 2.0
    # outputs gets the new state and the input and PAR1 as given.
    (ox, ou, op), = outputs.calls
    assert ox is xn and ou is u_list and op is par_list


def test_rhs_writing_its_state_argument_spares_the_callers(flowlag, monkeypatch, rng):
    x, u = lag_inputs(rng)
    x_before = x.copy()

    def scribbling_rhs(xs, uu, T):
        xs[:] = -1.0
        return np.zeros(STREAM_LEN)

    monkeypatch.setattr(flowlag, "rhs", scribbling_rhs)
    flowlag.step(x, u, par1(), 2.0, 0.1)
    assert bits_equal(x, x_before)


BAD_RESULTS = [
    ("None", lambda: None),
    ("list", lambda: [0.0] * STREAM_LEN),
    ("float32", lambda: np.zeros(STREAM_LEN, dtype=np.float32)),
    ("int64", lambda: np.zeros(STREAM_LEN, dtype=np.int64)),
    ("length 20", lambda: np.zeros(20)),
    ("length 22", lambda: np.zeros(22)),
    ("empty", lambda: np.zeros(0)),
    ("0-d", lambda: np.array(1.0)),
    ("21x1", lambda: np.zeros((STREAM_LEN, 1))),
    ("3x7", lambda: np.zeros((3, 7))),
    ("strided view", lambda: np.zeros(2 * STREAM_LEN)[::2]),
]


@pytest.mark.parametrize("name", ["rhs", "outputs"])
@pytest.mark.parametrize("make", [c[1] for c in BAD_RESULTS],
                         ids=[c[0] for c in BAD_RESULTS])
def test_step_refuses_a_bad_result(flowlag, monkeypatch, rng, name, make):
    x, u = lag_inputs(rng)
    par = par1()
    monkeypatch.setattr(flowlag, name, lambda *args: make())
    with pytest.raises((TypeError, ValueError)):
        flowlag.step(x, u, par, 2.0, 0.1)
    lag = flowlag.FlowLag(x, par, 2.0)
    kept = lag.x
    with pytest.raises((TypeError, ValueError)):
        lag.step(u, 0.1)
    assert lag.x is kept and bits_equal(kept, x)


@pytest.mark.parametrize("T", [0.0, NAN])
def test_step_checks_the_rhs_result_without_a_lag(flowlag, monkeypatch, rng, T):
    x, u = lag_inputs(rng)
    monkeypatch.setattr(flowlag, "rhs", lambda *args: None)
    with pytest.raises((TypeError, ValueError)):
        flowlag.step(x, u, par1(), T, 0.1)


@pytest.mark.parametrize("T", [2.0, 0.0])
@pytest.mark.parametrize("x_len,u_len,par_len,message", [
    (20, 20, 25, "x must be a 1D float64 array of length 21"),
    (21, 20, 25, "u must be a 1D float64 array of length 21"),
    (21, 22, 27, "u must be a 1D float64 array of length 21"),
    (21, 21, 25, "PAR1 must be a 1D float64 array of length 26"),
    (21, 21, 27, "PAR1 must be a 1D float64 array of length 26"),
])
def test_step_validates_x_then_u_then_par1(flowlag, T, x_len, u_len, par_len, message):
    u = np.ones(u_len)
    u[:min(u_len, STREAM_LEN)] = typical_stream()[:min(u_len, STREAM_LEN)]
    with pytest.raises(ValueError) as err:
        flowlag.step(np.ones(x_len), u, np.ones(par_len), T, 0.1)
    assert str(err.value) == message


def test_bad_par1_is_found_after_the_update(flowlag, monkeypatch, rng):
    x, u = lag_inputs(rng)
    rhs = Recorder(flowlag.rhs)
    monkeypatch.setattr(flowlag, "rhs", rhs)
    with pytest.raises(ValueError, match="^PAR1 must be a 1D float64 array of length 26$"):
        flowlag.step(x, u, np.ones(25), 2.0, 0.1)
    assert len(rhs.calls) == 1


@pytest.mark.parametrize("args", [
    ("x", "u", "PAR1", "2.0", 0.1),
    ([1.0], [1.0], [1.0], None, 0.1),
    ([1.0], [1.0], [1.0], 2.0, "0.1"),
    ([1.0], [1.0], [1.0], 2.0, object()),
], ids=["T str", "T None", "dt str", "dt object"])
def test_step_converts_T_and_dt_before_any_vector(flowlag, monkeypatch, args):
    rhs = Recorder(flowlag.rhs)
    monkeypatch.setattr(flowlag, "rhs", rhs)
    with pytest.raises(TypeError):
        flowlag.step(*args)
    assert rhs.calls == []


@pytest.mark.parametrize("call,message", [
    (lambda f: f.outputs(np.ones(20), np.ones(20), np.ones(25)),
     "x must be a 1D float64 array of length 21"),
    (lambda f: f.outputs(np.ones(21), np.ones(20), np.ones(25)),
     "u must be a 1D float64 array of length 21"),
    (lambda f: f.outputs(np.ones(21), np.ones(21), np.ones(25)),
     "PAR1 must be a 1D float64 array of length 26"),
    (lambda f: f.outputs(np.ones(21), np.ones(21), np.ones(27)),
     "PAR1 must be a 1D float64 array of length 26"),
    (lambda f: f.rhs(np.ones(22), np.ones(20), 2.0),
     "x must be a 1D float64 array of length 21"),
    (lambda f: f.rhs(np.ones(21), np.ones(20), 0.0),
     "u must be a 1D float64 array of length 21"),
    (lambda f: f.init(np.ones(26)),
     "XINIT must be a 1D float64 array of length 21"),
], ids=["outputs x", "outputs u", "outputs PAR1 25", "outputs PAR1 27",
        "rhs x", "rhs u", "init XINIT"])
def test_vectors_are_validated_in_order(flowlag, call, message):
    with pytest.raises(ValueError) as err:
        call(flowlag)
    assert str(err.value) == message


def test_rhs_converts_T_before_any_vector(flowlag):
    with pytest.raises(TypeError):
        flowlag.rhs([1.0], [1.0], "2.0")


# ---------------------------------------------------------------------------
# FlowLag
# ---------------------------------------------------------------------------


@pytest.fixture
def lag(flowlag):
    xinit = np.linspace(10.0, 30.0, STREAM_LEN)
    xinit[Q], xinit[TEMP] = 500.0, 14.0
    return flowlag.FlowLag(xinit, par1(tss=(0.75, 0.8, 0.9, 0.9, 0.75)), 0.25)


def test_block_is_flowlag_and_derivatives_is_rhs(flowlag):
    assert flowlag.Block is flowlag.FlowLag
    assert flowlag.FlowLag.derivatives is flowlag.FlowLag.rhs


def test_constructor_stores_parameters_and_a_copy_of_the_state(flowlag):
    xinit = np.linspace(1.0, 2.0, STREAM_LEN)
    par = par1()
    lag = flowlag.FlowLag(xinit, par, 4.0)
    assert set(vars(lag)) == {"PAR1", "T", "x"}
    assert lag.PAR1 is par   # a contiguous float64 array is kept as given
    assert lag.T == 4.0 and type(lag.T) is float
    assert bits_equal(lag.x, xinit) and not np.shares_memory(lag.x, xinit)
    xinit[:] = 0.0
    assert bits_equal(lag.x, np.linspace(1.0, 2.0, STREAM_LEN))
    listed = flowlag.FlowLag(xinit.tolist(), par.tolist(), 4.0)
    assert isinstance(listed.PAR1, np.ndarray) and listed.PAR1.dtype == np.float64
    assert bits_equal(listed.PAR1, par)


@pytest.mark.parametrize("T,stored", [
    ([5.0, 7.0], 5.0),
    (3, 3.0),
    (np.array([[2.5, 9.0], [1.0, 1.0]]), 2.5),
    (np.float32(0.1), float(np.float32(0.1))),
    ((0.0,), 0.0),
])
def test_constructor_takes_T_from_the_first_element(flowlag, T, stored):
    lag = flowlag.FlowLag(np.zeros(STREAM_LEN), par1(), T)
    assert type(lag.T) is float
    assert bits_equal(lag.T, stored)


@pytest.mark.parametrize("xinit_len,par_len,T,exc,message,stored", [
    (20, 25, [], ValueError, "PAR1 must be a 1D float64 array of length 26", set()),
    (20, 27, 1.0, ValueError, "PAR1 must be a 1D float64 array of length 26", set()),
    (20, 26, [], IndexError, None, {"PAR1"}),
    (20, 26, 1.0, ValueError, "XINIT must be a 1D float64 array of length 21", {"PAR1", "T"}),
], ids=["PAR1 first", "PAR1 27", "T second", "XINIT last"])
def test_constructor_checks_PAR1_then_T_then_XINIT(flowlag, xinit_len, par_len, T, exc,
                                                  message, stored):
    obj = flowlag.FlowLag.__new__(flowlag.FlowLag)
    par = np.ones(par_len)
    with pytest.raises(exc) as err:
        obj.__init__(np.ones(xinit_len), par, T)
    if message is not None:
        assert str(err.value) == message
    assert set(vars(obj)) == stored
    if "PAR1" in stored:
        assert obj.PAR1 is par
    if "T" in stored:
        assert obj.T == 1.0


def test_initialize_returns_a_copy_and_replaces_on_request(flowlag, lag):
    x = lag.x
    x_before = x.copy()
    got = lag.initialize()
    assert bits_equal(got, x) and got is not x and not np.shares_memory(got, x)
    got[:] = -1.0
    assert lag.x is x and bits_equal(x, x_before)
    assert lag.initialize(None) is not x
    assert lag.x is x

    new = np.full(STREAM_LEN, 3.0)
    got = lag.initialize(new)
    assert bits_equal(lag.x, new) and lag.x is not new and bits_equal(got, new)
    assert got is not lag.x
    new[:] = 0.0
    assert bits_equal(lag.x, np.full(STREAM_LEN, 3.0))
    assert bits_equal(x, x_before)  # the replaced state was not written


def test_outputs_and_rhs_forward_without_changing_the_state(flowlag, lag, rng):
    x = lag.x
    x_before = x.copy()
    u = typical_stream(q=20000.0, temp=12.0)
    other = random_state(rng, 300.0)
    assert bits_equal(lag.outputs(u), flowlag.outputs(x, u, lag.PAR1))
    assert bits_equal(lag.outputs(u, None), flowlag.outputs(x, u, lag.PAR1))
    assert bits_equal(lag.outputs(u, other), flowlag.outputs(other, u, lag.PAR1))
    for method in (lag.rhs, lag.derivatives):
        assert bits_equal(method(u), flowlag.rhs(x, u, 0.25))
        assert bits_equal(method(u, x=other), flowlag.rhs(other, u, 0.25))
    assert lag.x is x and bits_equal(x, x_before)


def test_step_replaces_the_state(flowlag, lag):
    u = typical_stream(q=20000.0, temp=12.0)
    old = lag.x
    old_before = old.copy()
    expected_x, expected_y = flowlag.step(old, u, lag.PAR1, lag.T, 0.01)
    y = lag.step(u, 0.01)
    assert bits_equal(y, expected_y)
    assert bits_equal(lag.x, expected_x) and lag.x is not old
    assert bits_equal(old, old_before)
    # The next step starts from the stored new state.
    expected_x2, _ = flowlag.step(lag.x, u, lag.PAR1, lag.T, 0.01)
    lag.step(u, 0.01)
    assert bits_equal(lag.x, expected_x2)


def test_step_reads_the_stored_parameters_at_each_call(flowlag, lag):
    u = typical_stream(q=20000.0, temp=12.0)
    lag.T = 0.0
    lag.PAR1 = par1(tss=(1.0, 0.0, 0.0, 0.0, 0.0))
    y = lag.step(u, 0.01)
    assert bits_equal(lag.x, instant_state(u))
    assert y[TSS] == pytest.approx(u[2], rel=1e-15)


def test_step_method_calls_the_current_module_step(flowlag, lag, monkeypatch):
    new_state, outputs = np.zeros(STREAM_LEN), np.ones(STREAM_LEN)
    step = Recorder(flowlag.step, (new_state, outputs))
    monkeypatch.setattr(flowlag, "step", step)
    u, dt = [1.0, 2.0], "not converted here"
    x = lag.x
    assert lag.step(u, dt) is outputs
    assert lag.x is new_state
    (sx, su, sp, sT, sdt), = step.calls
    assert sx is x and su is u and sp is lag.PAR1 and sT == lag.T and sdt is dt


def python_unpacking_error(value):
    try:
        _a, _b = value
    except Exception as exc:  # noqa: BLE001 - the error is what is compared
        return type(exc), str(exc)
    raise AssertionError("value unpacks into two items")


@pytest.mark.parametrize("result", [
    None, 5, (np.zeros(STREAM_LEN),), (np.zeros(STREAM_LEN),) * 3, (),
], ids=["None", "int", "one item", "three items", "empty"])
def test_step_method_needs_a_pair(flowlag, lag, monkeypatch, result):
    monkeypatch.setattr(flowlag, "step", lambda *args: result)
    x = lag.x
    x_before = x.copy()
    exc_type, message = python_unpacking_error(result)
    with pytest.raises(exc_type) as err:
        lag.step(typical_stream(), 0.01)
    assert str(err.value) == message
    assert lag.x is x and bits_equal(x, x_before)


@pytest.mark.parametrize("change,args,exc", [
    (lambda lag: setattr(lag, "PAR1", np.ones(25)), (0.01,), ValueError),
    (lambda lag: None, ("0.01",), TypeError),
    (lambda lag: setattr(lag, "T", "slow"), (0.01,), TypeError),
], ids=["bad PAR1", "dt str", "T str"])
def test_failed_step_leaves_the_state(flowlag, lag, change, args, exc):
    change(lag)
    x = lag.x
    x_before = x.copy()
    with pytest.raises(exc):
        lag.step(typical_stream(), *args)
    assert lag.x is x and bits_equal(x, x_before)


def test_failed_step_on_a_bad_input_leaves_the_state(flowlag, lag):
    x = lag.x
    with pytest.raises(ValueError, match="^u must be a 1D float64 array of length 21$"):
        lag.step(np.ones(20), 0.01)
    assert lag.x is x
