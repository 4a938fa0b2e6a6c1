"""The calling protocol that every sludgekit block module follows.

Covers the module namespace and its order, the function and class objects,
argument binding and its error messages, the coercion of array arguments,
the float conversion of scalar parameters, the run-time lookup of module
attributes (the functions and `np`), the NumPy calls a module makes, and the
absence of reference leaks on failing calls.

Every test runs over the BLOCKS table below; adding a block module means
adding one row there (and its binding cases to BINDING_ERRORS).
"""

import ctypes
import fractions
import importlib
import inspect
import json
import subprocess
import sys
import textwrap
import types
import weakref
from dataclasses import dataclass

import numpy as np
import pytest

from streamvec import bits_equal, combiner_input, dosing_input, typical_stream

STANDARD_MODULE_DUNDERS = {
    "__name__", "__doc__", "__package__", "__loader__", "__spec__",
    "__file__", "__cached__", "__builtins__", "__path__",
}
# Set when the module object is created, so always ahead of its own names.
CREATION_DUNDERS = ("__name__", "__doc__", "__package__", "__loader__", "__spec__")


@dataclass(frozen=True)
class BlockInfo:
    module: str            # full module name
    cls: str               # block class name
    functions: tuple       # (name, parameter names) in namespace order
    methods: tuple         # (name, parameter names, or the name of the aliased method)
    ctor_params: tuple     # constructor parameters listed in the class docstring
    ctor_args: tuple       # arguments used to build an instance in these tests
    stored: dict           # instance dictionary that ctor_args produce
    outputs_args: tuple    # arguments of the module `outputs` after `u`
    float_params: tuple    # float parameters of the module `outputs`
    u_len: int             # required length of `u`
    flow_positions: tuple  # positions of the flows inside `u`
    sample_u: object       # builds a valid input vector
    title_end: str         # how the first docstring line ends

    @property
    def short(self):
        return self.module.rsplit(".", 1)[1]

    @property
    def public(self):
        return [name for name, _ in self.functions] + [self.cls, "Block"]


def _combiner_u():
    a = typical_stream(q=18446.0, temp=15.0)
    b = typical_stream(q=3692.0, temp=11.5) * 0.75
    b[14] = 3692.0
    return combiner_input(a, b)


def _dosing_u():
    return dosing_input(2.0, typical_stream(q=18446.0, temp=15.0))


BLOCKS = [
    BlockInfo(
        module="sludgekit.combiner",
        cls="Combiner",
        functions=(("outputs", ("u",)),),
        methods=(("__init__", ("self",)), ("outputs", ("self", "u")),
                 ("compute", "outputs")),
        ctor_params=(),
        ctor_args=(),
        stored={},
        outputs_args=(),
        float_params=(),
        u_len=42,
        flow_positions=(14, 35),
        sample_u=_combiner_u,
        title_end="combiner block. No parameters.",
    ),
    BlockInfo(
        module="sludgekit.dosingmixer",
        cls="DosingMixer",
        functions=(("outputs", ("u", "CARBONSOURCECONC")),),
        methods=(("__init__", ("self", "CARBONSOURCECONC")),
                 ("outputs", ("self", "u")), ("compute", "outputs")),
        ctor_params=("CARBONSOURCECONC",),
        ctor_args=(400.0,),
        stored={"CARBONSOURCECONC": 400.0},
        outputs_args=(400.0,),
        float_params=("CARBONSOURCECONC",),
        u_len=22,
        flow_positions=(0, 15),
        sample_u=_dosing_u,
        title_end="dosingmixer block.",
    ),
]
BLOCK_BY_SHORT = {b.short: b for b in BLOCKS}


class Loaded:
    """A block row together with its imported module."""

    def __init__(self, info):
        self.info = info
        self.mod = importlib.import_module(info.module)

    @property
    def cls(self):
        return getattr(self.mod, self.info.cls)

    def new(self):
        return self.cls(*self.info.ctor_args)

    def outputs(self, u):
        return self.mod.outputs(u, *self.info.outputs_args)

    def u(self):
        return self.info.sample_u()


@pytest.fixture(params=BLOCKS, ids=lambda b: b.short)
def blk(request):
    return Loaded(request.param)


def outcome(fn, *args):
    """('ok', result) or (exception type, message) of one call."""
    try:
        return ("ok", fn(*args))
    except Exception as exc:  # noqa: BLE001 - the exception is the outcome
        return (type(exc), str(exc))


def same_outcome(a, b):
    if a[0] == "ok" or b[0] == "ok":
        return a[0] == b[0] == "ok" and bits_equal(a[1], b[1])
    return a == b


# ---------------------------------------------------------------------------
# Module namespace
# ---------------------------------------------------------------------------

def test_module_namespace_order(blk):
    keys = list(vars(blk.mod))
    expected = (["np"] + [name for name, _ in blk.info.functions]
                + [blk.info.cls, "Block", "__all__", "__test__"])
    own = [k for k in keys if k not in STANDARD_MODULE_DUNDERS
           and (not k.startswith("_") or k in expected)]
    assert own == expected
    first_own = keys.index("np")
    for name in CREATION_DUNDERS:
        assert keys.index(name) < first_own, name


def test_module_attributes(blk):
    mod, info = blk.mod, blk.info
    assert mod.np is np
    assert mod.__doc__ is None
    assert type(mod.__all__) is list and mod.__all__ == info.public
    assert type(mod.__test__) is dict and mod.__test__ == {}
    assert mod.Block is blk.cls
    public = {k for k in vars(mod) if not k.startswith("_")}
    assert public == {"np", *info.public}
    # The coercion helper and the numeric kernel stay internal.
    assert not hasattr(mod, "_as_f64_1d")
    assert not hasattr(mod, f"{info.short}_kernel")


# ---------------------------------------------------------------------------
# Function and class objects
# ---------------------------------------------------------------------------

def test_module_functions_are_plain_named_functions(blk):
    for name, _ in blk.info.functions:
        f = getattr(blk.mod, name)
        assert callable(f)
        assert f.__name__ == name
        assert f.__qualname__ == name
        assert f.__module__ == blk.info.module
        assert f.__doc__ is None


def test_methods_bind_like_python_methods(blk):
    cls, info = blk.cls, blk.info
    ns = vars(cls)
    inst = blk.new()
    for name, params in info.methods:
        f = ns[name]
        target = params if isinstance(params, str) else name
        if isinstance(params, str):
            assert f is ns[params], f"{name} must be the very same object as {params}"
        assert f.__name__ == target
        assert f.__qualname__ == f"{info.cls}.{target}"
        assert f.__module__ == info.module
        assert f.__doc__ is None
        # Reached through the class, a method is the function itself; reached
        # through an instance, it is bound to that instance.
        assert getattr(cls, name) is f
        bound = getattr(inst, name)
        assert isinstance(bound, types.MethodType)
        assert bound.__func__ is f
        assert bound.__self__ is inst
    # The method is its own object, not the module-level function.
    for name, _ in info.functions:
        if name in ns:
            assert ns[name] is not getattr(blk.mod, name)


def assert_stored(obj, info):
    """The instance dictionary holds exactly the table's stored values."""
    stored = vars(obj)
    assert list(stored) == list(info.stored)
    for name, value in info.stored.items():
        assert type(stored[name]) is type(value), name
        assert bits_equal(stored[name], value), name


def test_instances_hold_only_their_parameters(blk):
    inst = blk.new()
    assert_stored(inst, blk.info)
    assert inst.__init__(*blk.info.ctor_args) is None
    assert_stored(inst, blk.info)


def test_class_is_made_by_type(blk):
    cls, info = blk.cls, blk.info
    assert type(cls) is type
    assert cls.__bases__ == (object,)
    assert cls.__mro__ == (cls, object)
    assert cls.__name__ == info.cls
    assert cls.__qualname__ == info.cls
    assert cls.__module__ == info.module
    # A class built by `type` from a namespace holding __module__,
    # __qualname__, __doc__ and the methods in that order has exactly this
    # attribute order (type() consumes __qualname__ and appends __dict__ and
    # __weakref__).
    reference = type(info.cls, (), {
        "__module__": info.module, "__qualname__": info.cls, "__doc__": "d",
        **{name: None for name, _ in info.methods},
    })
    assert list(vars(cls)) == list(vars(reference))


def test_class_docstring_shape(blk):
    doc, info = blk.cls.__doc__, blk.info
    assert isinstance(doc, str)
    title, _, rest = doc.partition("\n")
    assert title == info.title_end or title.endswith(" " + info.title_end)
    if info.ctor_params:
        assert rest == ("\n    Parameters:\n      "
                        + ", ".join(info.ctor_params) + "\n    ")
    else:
        assert "\n" not in doc


# ---------------------------------------------------------------------------
# Coercion of array arguments
# ---------------------------------------------------------------------------

class _Sub(np.ndarray):
    pass


def _strided(u):
    big = np.full(2 * len(u), np.nan)
    big[::2] = u
    return big[::2]


def _read_only(u):
    u = u.copy()
    u.flags.writeable = False
    return u


def _negative_stride(u):
    return u[::-1].copy()[::-1]


def _unaligned(u):
    # Contiguous float64 data at an odd address: must still be read as doubles.
    buf = bytearray(u.nbytes + 1)
    a = np.frombuffer(buf, dtype=np.float64, offset=1, count=len(u))
    a[:] = u
    assert not a.flags.aligned
    return a


ACCEPTED_CONVERSIONS = [
    ("list", lambda u: u.tolist()),
    ("tuple", lambda u: tuple(u.tolist())),
    ("int64 array", lambda u: u.astype(np.int64)),
    ("float32 array", lambda u: u.astype(np.float32)),
    ("read-only float64", _read_only),
    ("every second element", _strided),
    ("negative stride", _negative_stride),
    ("unaligned float64", _unaligned),
    ("big-endian float64", lambda u: u.astype(">f8")),
    ("ndarray subclass", lambda u: u.copy().view(_Sub)),
]


@pytest.mark.parametrize("make", [c[1] for c in ACCEPTED_CONVERSIONS],
                         ids=[c[0] for c in ACCEPTED_CONVERSIONS])
def test_convertible_inputs_are_accepted(blk, make):
    x = make(blk.u())
    before = np.array(x, dtype=np.float64)
    expected = blk.outputs(np.array(x, dtype=np.float64))
    got = blk.outputs(x)
    assert type(got) is np.ndarray
    assert bits_equal(got, expected)
    # The caller's object is left as it was.
    assert bits_equal(np.array(x, dtype=np.float64), before)


WRONG_LENGTH = [
    ("one short", lambda n: np.ones(n - 1)),
    ("one long", lambda n: np.ones(n + 1)),
    ("empty list", lambda n: []),
    ("python scalar", lambda n: 5.0),
    ("numpy scalar", lambda n: np.float64(5.0)),
    ("0-d array", lambda n: np.array(5.0)),
    ("None", lambda n: None),
    ("a plain stream", lambda n: np.ones(21) if n != 21 else np.ones(22)),
]


@pytest.mark.parametrize("make", [c[1] for c in WRONG_LENGTH],
                         ids=[c[0] for c in WRONG_LENGTH])
def test_wrong_length_is_refused(blk, make):
    n = blk.info.u_len
    with pytest.raises(ValueError) as err:
        blk.outputs(make(n))
    assert str(err.value) == f"u must be a 1D float64 array of length {n}"


WRONG_DIMENSIONS = [
    ("row", lambda n: np.ones((1, n)), 2),
    ("column", lambda n: np.ones((n, 1)), 2),
    ("two rows", lambda n: np.ones((2, n // 2)), 2),
    ("nested list", lambda n: [[1.0] * n], 2),
    ("empty 2-D", lambda n: np.ones((0, n)), 2),
    ("3-D", lambda n: np.ones((1, 1, n)), 3),
]


@pytest.mark.parametrize("make,ndim", [c[1:] for c in WRONG_DIMENSIONS],
                         ids=[c[0] for c in WRONG_DIMENSIONS])
def test_wrong_dimensions_are_refused(blk, make, ndim):
    with pytest.raises(ValueError) as err:
        blk.outputs(make(blk.info.u_len))
    assert str(err.value) == (
        f"Buffer has wrong number of dimensions (expected 1, got {ndim})")


UNCONVERTIBLE = [
    ("object", lambda n: object()),
    ("text", lambda n: "abc"),
    ("ragged", lambda n: [1.0, [2.0, 3.0]] + [0.0] * (n - 2)),
    ("dict", lambda n: {"u": 1.0}),
    ("list with text", lambda n: ["x"] * n),
]


@pytest.mark.parametrize("make", [c[1] for c in UNCONVERTIBLE],
                         ids=[c[0] for c in UNCONVERTIBLE])
def test_unconvertible_input_raises_numpys_error(blk, make):
    x = make(blk.info.u_len)
    numpy_says = outcome(np.ascontiguousarray, x, np.float64)
    assert numpy_says[0] != "ok"
    assert outcome(blk.outputs, x) == numpy_says


def test_arguments_are_never_written(blk):
    u = blk.u()
    zero_flows = blk.u()
    zero_flows[list(blk.info.flow_positions)] = 0.0
    for x in (u, zero_flows):
        before = x.copy()
        blk.outputs(x)
        blk.new().outputs(x)
        blk.new().compute(x)
        assert bits_equal(x, before)


def test_every_call_returns_a_new_array(blk):
    u = blk.u()
    inst = blk.new()
    results = [blk.outputs(u), blk.outputs(u), inst.outputs(u), inst.compute(u)]
    for r in results:
        assert type(r) is np.ndarray
        assert r.dtype == np.float64 and r.shape == (21,)
        assert r.flags.c_contiguous and r.flags.writeable and r.flags.owndata
        assert not np.shares_memory(r, u)
        assert bits_equal(r, results[0])
    for i, r in enumerate(results):
        for other in results[i + 1:]:
            assert r is not other
            assert not np.shares_memory(r, other)
    # Changing a result touches nothing else.
    results[0][:] = -1.0
    assert bits_equal(results[1], blk.outputs(u))
    # Nothing but the caller holds on to a result.
    refs = [weakref.ref(r) for r in results]
    del r, other, results
    assert all(ref() is None for ref in refs)


# ---------------------------------------------------------------------------
# Argument binding
# ---------------------------------------------------------------------------

def _cm(m):
    return m.Combiner()


def _dm(m):
    return m.DosingMixer(400.0)


# (module, call as shown in the test id, call, exact TypeError message)
BINDING_ERRORS = [
    ("combiner", "outputs()", lambda m, u: m.outputs(),
     "outputs() takes exactly 1 positional argument (0 given)"),
    ("combiner", "outputs(u, u)", lambda m, u: m.outputs(u, u),
     "outputs() takes exactly 1 positional argument (2 given)"),
    ("combiner", "Combiner().outputs()", lambda m, u: _cm(m).outputs(),
     "outputs() takes exactly 2 positional arguments (1 given)"),
    ("combiner", "Combiner().compute()", lambda m, u: _cm(m).compute(),
     "outputs() takes exactly 2 positional arguments (1 given)"),
    ("combiner", "Combiner().outputs(u, u)", lambda m, u: _cm(m).outputs(u, u),
     "outputs() takes exactly 2 positional arguments (3 given)"),
    ("combiner", "Combiner.outputs()", lambda m, u: m.Combiner.outputs(),
     "outputs() takes exactly 2 positional arguments (0 given)"),
    ("combiner", "Combiner.outputs(u=u)", lambda m, u: m.Combiner.outputs(u=u),
     "outputs() takes exactly 2 positional arguments (0 given)"),
    ("combiner", "Combiner(1)", lambda m, u: m.Combiner(1),
     "__init__() takes exactly 1 positional argument (2 given)"),
    ("combiner", "Combiner(1, 2)", lambda m, u: m.Combiner(1, 2),
     "__init__() takes exactly 1 positional argument (3 given)"),
    ("combiner", "Combiner(u=u)", lambda m, u: m.Combiner(u=u),
     "__init__() got an unexpected keyword argument 'u'"),
    ("combiner", "outputs(u, v=u)", lambda m, u: m.outputs(u, v=u),
     "outputs() got an unexpected keyword argument 'v'"),
    ("combiner", "outputs(u=u, v=u)", lambda m, u: m.outputs(u=u, v=u),
     "outputs() got an unexpected keyword argument 'v'"),
    ("combiner", "outputs(u, u=u)", lambda m, u: m.outputs(u, u=u),
     "outputs() got multiple values for keyword argument 'u'"),
    ("combiner", "Combiner().outputs(u, u=u)", lambda m, u: _cm(m).outputs(u, u=u),
     "outputs() got multiple values for keyword argument 'u'"),
    ("combiner", "Combiner().outputs(u, self=None)", lambda m, u: _cm(m).outputs(u, self=None),
     "outputs() got multiple values for keyword argument 'self'"),
    ("dosingmixer", "outputs()", lambda m, u: m.outputs(),
     "outputs() takes exactly 2 positional arguments (0 given)"),
    ("dosingmixer", "outputs(u)", lambda m, u: m.outputs(u),
     "outputs() takes exactly 2 positional arguments (1 given)"),
    ("dosingmixer", "outputs(u, 1.0, 2.0)", lambda m, u: m.outputs(u, 1.0, 2.0),
     "outputs() takes exactly 2 positional arguments (3 given)"),
    # With keywords, the count is the position of the first missing parameter.
    ("dosingmixer", "outputs(u=u)", lambda m, u: m.outputs(u=u),
     "outputs() takes exactly 2 positional arguments (1 given)"),
    ("dosingmixer", "outputs(CARBONSOURCECONC=1.0)", lambda m, u: m.outputs(CARBONSOURCECONC=1.0),
     "outputs() takes exactly 2 positional arguments (0 given)"),
    ("dosingmixer", "outputs(u, 1.0, u=u)", lambda m, u: m.outputs(u, 1.0, u=u),
     "outputs() got multiple values for keyword argument 'u'"),
    ("dosingmixer", "outputs(u, 1.0, CARBONSOURCECONC=2.0)",
     lambda m, u: m.outputs(u, 1.0, CARBONSOURCECONC=2.0),
     "outputs() got multiple values for keyword argument 'CARBONSOURCECONC'"),
    ("dosingmixer", "outputs(u, 1.0, conc=1.0)", lambda m, u: m.outputs(u, 1.0, conc=1.0),
     "outputs() got an unexpected keyword argument 'conc'"),
    ("dosingmixer", "DosingMixer()", lambda m, u: m.DosingMixer(),
     "__init__() takes exactly 2 positional arguments (1 given)"),
    ("dosingmixer", "DosingMixer(1.0, 2.0)", lambda m, u: m.DosingMixer(1.0, 2.0),
     "__init__() takes exactly 2 positional arguments (3 given)"),
    ("dosingmixer", "DosingMixer(1.0, CARBONSOURCECONC=2.0)",
     lambda m, u: m.DosingMixer(1.0, CARBONSOURCECONC=2.0),
     "__init__() got multiple values for keyword argument 'CARBONSOURCECONC'"),
    ("dosingmixer", "DosingMixer(1.0, conc=2.0)", lambda m, u: m.DosingMixer(1.0, conc=2.0),
     "__init__() got an unexpected keyword argument 'conc'"),
    ("dosingmixer", "DosingMixer(400.0).outputs()", lambda m, u: _dm(m).outputs(),
     "outputs() takes exactly 2 positional arguments (1 given)"),
    ("dosingmixer", "DosingMixer(400.0).compute()", lambda m, u: _dm(m).compute(),
     "outputs() takes exactly 2 positional arguments (1 given)"),
    ("dosingmixer", "DosingMixer(400.0).outputs(u, 400.0)", lambda m, u: _dm(m).outputs(u, 400.0),
     "outputs() takes exactly 2 positional arguments (3 given)"),
    # The method has no concentration parameter: it reads the stored one.
    ("dosingmixer", "DosingMixer(400.0).outputs(u, CARBONSOURCECONC=1.0)",
     lambda m, u: _dm(m).outputs(u, CARBONSOURCECONC=1.0),
     "outputs() got an unexpected keyword argument 'CARBONSOURCECONC'"),
    ("dosingmixer", "DosingMixer(400.0).outputs(u, self=None)",
     lambda m, u: _dm(m).outputs(u, self=None),
     "outputs() got multiple values for keyword argument 'self'"),
]


@pytest.mark.parametrize(
    "short,call,message", [(c[0], c[2], c[3]) for c in BINDING_ERRORS],
    ids=[f"{c[0]}:{c[1]}" for c in BINDING_ERRORS])
def test_binding_errors(short, call, message):
    info = BLOCK_BY_SHORT[short]
    mod = importlib.import_module(info.module)
    with pytest.raises(TypeError) as err:
        call(mod, info.sample_u())
    assert str(err.value) == message


def test_every_parameter_binds_by_name(blk):
    # All arguments as keywords, in reverse order, through the table's
    # parameter names: functions, methods (self included) and __init__.
    u = blk.u()
    expected = blk.outputs(u)
    for name, params in blk.info.functions:
        values = dict(zip(params, [u, *blk.info.outputs_args]))
        kwargs = dict(reversed(values.items()))
        assert bits_equal(getattr(blk.mod, name)(**kwargs), expected)
    cls = blk.cls
    for name, params in blk.info.methods:
        if isinstance(params, str):
            params = dict(blk.info.methods)[params]
        if name == "__init__":
            obj = cls.__new__(cls)
            values = dict(zip(params, [obj, *blk.info.ctor_args]))
            assert getattr(cls, name)(**dict(reversed(values.items()))) is None
            assert_stored(obj, blk.info)
        else:
            values = dict(zip(params, [blk.new(), u]))
            got = getattr(cls, name)(**dict(reversed(values.items())))
            assert bits_equal(got, expected)


# Mixed positional and keyword calls; each must give the positional result.
KEYWORD_CALLS = [
    ("combiner", lambda m, u: m.Combiner.outputs(_cm(m), u=u)),
    ("combiner", lambda m, u: _cm(m).compute(u=u)),
    ("dosingmixer", lambda m, u: m.outputs(u, CARBONSOURCECONC=400.0)),
    ("dosingmixer", lambda m, u: m.DosingMixer(CARBONSOURCECONC=400).outputs(u)),
    ("dosingmixer", lambda m, u: m.DosingMixer.compute(_dm(m), u=u)),
]


@pytest.mark.parametrize("short,call", KEYWORD_CALLS,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(KEYWORD_CALLS)])
def test_keywords_bind_by_parameter_name(short, call):
    blk = Loaded(BLOCK_BY_SHORT[short])
    u = blk.u()
    assert bits_equal(call(blk.mod, u), blk.outputs(u))


def test_non_string_keyword_is_refused(blk):
    u = blk.u()
    f = blk.mod.outputs
    args = (u, *blk.info.outputs_args)
    accepted = {"outputs() keywords must be strings", "keywords must be strings"}
    with pytest.raises(TypeError) as err:
        f(*args, **{1: 2})
    assert str(err.value) in accepted
    # Handing the keyword dict straight to the call slot, as C code does.
    call = ctypes.pythonapi.PyObject_Call
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]
    with pytest.raises(TypeError) as err:
        call(f, args, {1: 2})
    assert str(err.value) in accepted


# ---------------------------------------------------------------------------
# Float parameters
# ---------------------------------------------------------------------------

FLOAT_PARAMS = [(info, p) for info in BLOCKS for p in info.float_params]


def float_protocol(value):
    """The interpreter's own conversion of an object to a C double."""
    convert = ctypes.pythonapi.PyFloat_AsDouble
    convert.restype = ctypes.c_double
    convert.argtypes = [ctypes.py_object]
    return convert(value)


class WithFloat:
    def __init__(self, v):
        self.v = v

    def __float__(self):
        return self.v


class WithIndex:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class FloatRaises:
    def __float__(self):
        raise ZeroDivisionError("no value here")


class FloatReturnsText:
    def __float__(self):
        return "400"


def _call_with(info, param, value, u):
    """Call the module `outputs` with `value` in place of `param`."""
    mod = importlib.import_module(info.module)
    params = dict(info.functions)["outputs"]
    args = [u, *info.outputs_args]
    args[params.index(param)] = value
    return mod.outputs(*args)


FLOAT_LIKE = [
    ("int", 400),
    ("bool", True),
    ("int beyond 2**53", 2**70 + 1),
    ("numpy float64", np.float64(400.0)),
    ("numpy float32", np.float32(0.1)),
    ("numpy int64", np.int64(-7)),
    ("0-d array", np.array(400.0)),
    ("fraction", fractions.Fraction(1, 3)),
    ("__float__", WithFloat(1e300)),
    ("__index__ only", WithIndex(400)),
]


@pytest.mark.parametrize("info,param", FLOAT_PARAMS,
                         ids=[f"{i.short}-{p}" for i, p in FLOAT_PARAMS])
@pytest.mark.parametrize("value", [c[1] for c in FLOAT_LIKE],
                         ids=[c[0] for c in FLOAT_LIKE])
def test_float_parameter_goes_through_the_float_protocol(info, param, value):
    u = info.sample_u()
    as_float = float_protocol(value)
    assert type(as_float) is float
    assert bits_equal(_call_with(info, param, value, u),
                      _call_with(info, param, as_float, u))


FLOAT_REFUSED = [
    ("str", "400", TypeError),
    ("None", None, TypeError),
    ("list", [400.0], TypeError),
    ("complex", 400 + 0j, TypeError),
    ("__float__ returns text", FloatReturnsText(), TypeError),
    ("__float__ raises", FloatRaises(), ZeroDivisionError),
]


@pytest.mark.parametrize("info,param", FLOAT_PARAMS,
                         ids=[f"{i.short}-{p}" for i, p in FLOAT_PARAMS])
@pytest.mark.parametrize("value,exc", [c[1:] for c in FLOAT_REFUSED],
                         ids=[c[0] for c in FLOAT_REFUSED])
def test_float_parameter_refused_before_arrays(info, param, value, exc):
    expected = outcome(float_protocol, value)
    assert expected[0] is exc
    # Converted at binding: reported even when `u` is also bad.
    for u in (info.sample_u(), np.ones(3), np.ones((2, 2)), object()):
        assert outcome(_call_with, info, param, value, u) == expected


# ---------------------------------------------------------------------------
# Run-time lookup of module attributes
# ---------------------------------------------------------------------------

FORWARDING_METHODS = ("outputs", "compute")


@pytest.mark.parametrize("method", FORWARDING_METHODS)
def test_method_calls_the_current_module_function(blk, monkeypatch, method):
    params = dict(blk.info.functions)["outputs"]
    signature = inspect.Signature(
        [inspect.Parameter(p, inspect.Parameter.POSITIONAL_OR_KEYWORD)
         for p in params])
    seen = []
    sentinel = object()

    def replacement(*args, **kwargs):
        seen.append(signature.bind(*args, **kwargs).arguments)
        return sentinel

    monkeypatch.setattr(blk.mod, "outputs", replacement)
    inst = blk.new()
    u = [1.0, 2.0]  # passed on untouched: coercion is the module function's job
    assert getattr(inst, method)(u) is sentinel
    assert len(seen) == 1
    assert seen[0]["u"] is u
    for name, value in blk.info.stored.items():
        assert seen[0][name] == value


@pytest.mark.parametrize("method", FORWARDING_METHODS)
def test_method_without_module_function_raises_name_error(blk, monkeypatch, method):
    inst = blk.new()
    monkeypatch.delattr(blk.mod, "outputs")
    with pytest.raises(NameError) as err:
        getattr(inst, method)(blk.u())
    assert str(err.value) == "name 'outputs' is not defined"


def test_missing_np_raises_name_error(blk, monkeypatch):
    inst = blk.new()
    u = blk.u()  # already contiguous float64: np is still looked up
    monkeypatch.delattr(blk.mod, "np")
    for call in (lambda: blk.outputs(u), lambda: blk.outputs(u.tolist()),
                 lambda: inst.outputs(u)):
        with pytest.raises(NameError) as err:
            call()
        assert str(err.value) == "name 'np' is not defined"


# ---------------------------------------------------------------------------
# NumPy calls made through the module's `np`
# ---------------------------------------------------------------------------

class NumpyStandIn:
    """Stands in for `numpy` as a module's `np`, recording the calls made."""

    def __init__(self, empty=None, ascontiguousarray=None, record=True):
        self.calls = []
        self.record = record
        self._empty = empty or np.empty
        self._asc = ascontiguousarray or np.ascontiguousarray
        self.made = []

    def __getattr__(self, name):
        return getattr(np, name)

    def ascontiguousarray(self, *args, **kwargs):
        if self.record:
            self.calls.append(("ascontiguousarray", args, kwargs))
        return self._asc(*args, **kwargs)

    def empty(self, *args, **kwargs):
        if self.record:
            self.calls.append(("empty", args, kwargs))
        arr = self._empty(*args, **kwargs)
        if self.record:
            self.made.append(arr)
        return arr

    def named(self, name):
        return [c for c in self.calls if c[0] == name]


def _bind(fn_signature, args, kwargs):
    return inspect.signature(fn_signature).bind(*args, **kwargs).arguments


def _asc_signature(a, dtype=None, *, like=None):
    pass


def _empty_signature(shape, dtype=float, order="C", *, device=None, like=None):
    pass


STAND_IN_INPUTS = [
    ("float64 array", lambda u: u),
    ("list", lambda u: u.tolist()),
    ("float32 array", lambda u: u.astype(np.float32)),
    ("strided", _strided),
    ("wrong length", lambda u: u[:-1]),
    ("2-D", lambda u: u.reshape(2, -1)),
    ("unconvertible", lambda u: object()),
]


@pytest.mark.parametrize("make", [c[1] for c in STAND_IN_INPUTS],
                         ids=[c[0] for c in STAND_IN_INPUTS])
def test_stand_in_numpy_changes_nothing_observable(blk, monkeypatch, make):
    x = make(blk.u())
    plain = [outcome(blk.outputs, x), outcome(blk.new().outputs, x)]
    monkeypatch.setattr(blk.mod, "np", NumpyStandIn())
    wrapped = [outcome(blk.outputs, x), outcome(blk.new().outputs, x)]
    for a, b in zip(plain, wrapped):
        assert same_outcome(a, b), (a, b)


@pytest.mark.parametrize("make", [c[1] for c in STAND_IN_INPUTS[:4]],
                         ids=[c[0] for c in STAND_IN_INPUTS[:4]])
def test_one_conversion_and_one_allocation_per_call(blk, monkeypatch, make):
    x = make(blk.u())
    stand_in = NumpyStandIn()
    monkeypatch.setattr(blk.mod, "np", stand_in)
    result = blk.outputs(x)
    asc = stand_in.named("ascontiguousarray")
    empty = stand_in.named("empty")
    assert len(asc) == 1 and len(empty) == 1
    asc_args = _bind(_asc_signature, asc[0][1], asc[0][2])
    assert asc_args["a"] is x
    assert asc_args.get("dtype") is not None
    assert np.dtype(asc_args["dtype"]) == np.float64
    empty_args = _bind(_empty_signature, empty[0][1], empty[0][2])
    assert empty_args["shape"] in (21, (21,))
    assert np.dtype(empty_args.get("dtype", float)) == np.float64
    # The array returned is the one that was allocated.
    assert result is stand_in.made[0]


def test_failed_coercion_allocates_nothing(blk, monkeypatch):
    stand_in = NumpyStandIn()
    monkeypatch.setattr(blk.mod, "np", stand_in)
    with pytest.raises(ValueError):
        blk.outputs(np.ones(blk.info.u_len + 1))
    assert len(stand_in.named("ascontiguousarray")) == 1
    assert stand_in.named("empty") == []


def test_kernel_reads_the_converted_array(blk, monkeypatch):
    # Whatever np.ascontiguousarray hands back is what gets computed on.
    substitute = blk.u() * 1.5
    expected = blk.outputs(substitute)
    assert not bits_equal(expected, blk.outputs(blk.u()))
    monkeypatch.setattr(blk.mod, "np", NumpyStandIn(
        ascontiguousarray=lambda *a, **k: substitute))
    assert bits_equal(blk.outputs(blk.u()), expected)


def test_kernel_writes_every_result_element(blk, monkeypatch):
    u = blk.u()
    zero_flows = blk.u()
    zero_flows[list(blk.info.flow_positions)] = 0.0
    expected = [blk.outputs(u), blk.outputs(zero_flows)]
    monkeypatch.setattr(blk.mod, "np", NumpyStandIn(
        empty=lambda *a, **k: np.full(21, 1234.5)))
    for x, exp in zip((u, zero_flows), expected):
        assert bits_equal(blk.outputs(x), exp)


@pytest.mark.parametrize("name", ["empty", "ascontiguousarray"])
def test_replacing_numpys_own_function_takes_effect_at_once(blk, monkeypatch, name):
    # The calls before the replacement went the fast way; the first call
    # after it must go through the replacement.
    u = blk.u()
    for _ in range(3):
        blk.outputs(u)
    seen = []
    original = getattr(np, name)

    def recording(*args, **kwargs):
        seen.append(args)
        return original(*args, **kwargs)

    monkeypatch.setattr(np, name, recording)
    blk.outputs(u)
    assert len(seen) == 1
    monkeypatch.undo()
    blk.outputs(u)
    assert len(seen) == 1


def test_np_swapped_during_a_conversion_is_seen_by_the_allocation(blk, monkeypatch):
    # An argument whose conversion runs Python code that replaces the
    # module's `np`: the result must then be allocated by the replacement.
    stand_in = NumpyStandIn()
    module = blk.mod

    class Swapping:
        def __init__(self, values):
            self.values = values

        def __array__(self, dtype=None, copy=None):
            module.np = stand_in
            return np.asarray(self.values, dtype=dtype)

    monkeypatch.setattr(module, "np", np)
    result = blk.outputs(Swapping(blk.u()))
    assert len(stand_in.named("empty")) == 1
    assert result is stand_in.made[0]


BAD_EMPTY_SCRIPT = textwrap.dedent("""
    import importlib, json, sys
    import numpy as np

    mod = importlib.import_module(MODULE)
    kind = KIND
    keep = {
        "list": [0.0] * 21,
        "too short": np.empty(5),
        "zero length": np.empty(0),
        "float32": np.empty(21, dtype=np.float32),
    }[kind]

    class StandIn:
        def __getattr__(self, name):
            return getattr(np, name)

        def empty(self, *args, **kwargs):
            return keep

    u = np.linspace(1.0, 2.0, U_LEN)
    mod.np = StandIn()
    errors = set()
    before = sys.getrefcount(keep)
    for _ in range(50):
        try:
            mod.outputs(u, *EXTRA)
        except (TypeError, ValueError) as exc:
            errors.add(type(exc).__name__)
        else:
            errors.add("returned")
    after = sys.getrefcount(keep)
    print(json.dumps({"errors": sorted(errors), "leaked": after - before}))
""")


@pytest.mark.parametrize("kind", ["list", "too short", "zero length", "float32"])
def test_unusable_allocation_raises_instead_of_being_written(blk, kind, tmp_path):
    # Run in a child interpreter so that a write through a bad buffer shows
    # as a failed case instead of taking the test session down.
    script = (f"MODULE = {blk.info.module!r}\nKIND = {kind!r}\n"
              f"U_LEN = {blk.info.u_len}\nEXTRA = {blk.info.outputs_args!r}\n"
              + BAD_EMPTY_SCRIPT)
    proc = subprocess.run([sys.executable, "-c", script], cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    report = json.loads(proc.stdout.strip().splitlines()[-1])
    assert report["errors"] in (["TypeError"], ["ValueError"])
    assert report["leaked"] == 0


# ---------------------------------------------------------------------------
# Failed calls release everything they took
# ---------------------------------------------------------------------------

def _refcount_after_calls(fn, x, times=500):
    before = sys.getrefcount(x)
    for _ in range(times):
        try:
            fn(x)
        except (ValueError, MemoryError):
            pass
    return sys.getrefcount(x) - before


def test_calls_leak_no_references(blk, monkeypatch):
    n = blk.info.u_len
    inst = blk.new()
    # Contiguous float64 arrays come back from the conversion as themselves,
    # so a missing release on any path shows as a growing reference count.
    # Checked with NumPy itself and with a pass-through stand-in, which
    # forces every call through the module's `np`.
    for stand_in in (None, NumpyStandIn(record=False)):
        if stand_in is not None:
            monkeypatch.setattr(blk.mod, "np", stand_in)
        for x in (blk.u(), np.ones(n - 1), np.ones((2, n))):
            assert _refcount_after_calls(blk.outputs, x) == 0
            assert _refcount_after_calls(inst.outputs, x) == 0

    def failing_empty(*args, **kwargs):
        raise MemoryError("allocation refused")

    # The stand-in keeps no record here: it must hold no reference itself.
    monkeypatch.setattr(blk.mod, "np", NumpyStandIn(empty=failing_empty, record=False))
    u = blk.u()
    with pytest.raises(MemoryError):
        blk.outputs(u)
    assert _refcount_after_calls(blk.outputs, u) == 0


@pytest.mark.parametrize("info,param", FLOAT_PARAMS,
                         ids=[f"{i.short}-{p}" for i, p in FLOAT_PARAMS])
def test_refused_float_parameter_leaks_nothing(info, param):
    u = info.sample_u()
    bad = FloatRaises()
    before_u, before_bad = sys.getrefcount(u), sys.getrefcount(bad)
    for _ in range(500):
        try:
            _call_with(info, param, bad, u)
        except ZeroDivisionError:
            pass
    assert sys.getrefcount(u) == before_u
    assert sys.getrefcount(bad) == before_bad
