"""Property-based fuzzing of every public function and method of the blocks.

The callables are read from the installed type stubs (sludgekit/*.pyi), so
every module function (`init`, `outputs`, `rhs`, `step`) and every method of
the five block classes (`__init__`, `initialize`, `outputs`, `rhs`, the
aliases `compute` and `derivatives`, `step`) is fuzzed; a test checks that
the stubs and the modules name the same callables.

What is fuzzed:

- one argument at a time: an arbitrary object in one parameter position
  while the others hold valid values (drawn from a few valid choices each);
- the parameters stored on an instance, which the methods pass on: one
  attribute replaced by an arbitrary object, or deleted;
- every position at once, with missing optional and surplus arguments;
- keyword calls, with arbitrary extra keywords;
- the `self` of the methods, called through the class.

The arbitrary objects: None, str, bytes, dicts, sets, nested and ragged
lists, ints of any size, complex numbers, Decimal and Fraction, NumPy
scalars; arrays of every numeric dtype (bool, signed and unsigned ints,
float16/32/64, longdouble, complex, object) and some others (str, bytes,
datetime, structured), 0-d to 3-d, empty and 10**5 long, holding NaN,
infinities, huge and subnormal values; arrays that are byte-swapped,
unaligned (a float64 view at offset 1 of a bytes buffer), non-contiguous,
Fortran-ordered, read-only, of an ndarray subclass or np.matrix, or wrapped in
a memoryview or a list; object arrays and lists holding bad items; objects
whose `__float__`, `__index__`, `__array__` or `__getitem__` raise or return
the wrong thing.

Properties of every call:

- it returns a new, owned, 1-D contiguous float64 ndarray of the callable's
  result length (`step` a pair of them, `__init__` None), sharing memory with
  no argument; or it raises TypeError, ValueError or OverflowError (IndexError
  too where the constructors' scalar rule indexes an empty array, and
  AttributeError where an instance attribute is missing); an exception raised
  by a fuzzed object's own method comes out as that very exception object;
- it changes no argument: arrays keep their data bytes (and their bases'),
  shape, strides and writeable flag; lists, dicts and objects keep their
  items and attributes;
- a method that fails leaves the instance's attributes as they were; `rhs`,
  `outputs` and their aliases never change them, `initialize` and `step`
  change `x` alone, by replacing it with a new array; a failing constructor
  has stored a leading part of its attributes in their order, a successful
  one arrays of their lengths, Python floats and a state array of its own.

One-argument and attribute fuzzing also compare against a reference made by
NumPy alone: the argument converted as the block must convert it
(`np.ascontiguousarray(obj, dtype=np.float64)` then the dimension and length
checks for arrays, the float protocol for float parameters,
`float(np.asarray(obj, dtype=np.float64).ravel()[0])` for the constructors'
scalars). The call fails exactly when the reference fails, with the same
exception type and text, and otherwise gives bit for bit the result of the
same call with the converted value.

Two fixed tables back the sampling up: every position given each object
whose own method raises, and every array argument in ten layouts of the same
values (byte-swapped, unaligned, strided, read-only, subclass, memoryview,
list, longdouble, object, `__array__`), each read bit for bit like the plain
array.

Runs are derandomized so CI is reproducible. `SLUDGEKIT_FUZZ_SCALE=20 pytest
tests/test_fuzz.py` runs 20 times the examples, for a deeper local search.
"""

import ast
import decimal
import fractions
import functools
import importlib
import inspect
import os
import re
import types
import warnings
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from streamvec import bits_equal, combiner_input, dosing_input, typical_stream

pytestmark = [
    # What NumPy says while converting the odd objects drawn here.
    pytest.mark.filterwarnings("ignore::numpy.exceptions.ComplexWarning"),
    pytest.mark.filterwarnings("ignore::DeprecationWarning"),
    pytest.mark.filterwarnings("ignore::PendingDeprecationWarning"),
    pytest.mark.filterwarnings("ignore::RuntimeWarning"),
]

SCALE = float(os.environ.get("SLUDGEKIT_FUZZ_SCALE", "1"))


def fuzz_settings(examples):
    return settings(
        max_examples=max(1, int(examples * SCALE)),
        deadline=None,
        derandomize=True,
        database=None,
        suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
    )


BLOCKS = (
    "combiner", "dosingmixer", "flowlag", "bioreactor", "clarifier",
    "primaryclarifier",
    "separator",
    "storagetank",
    "asm2adm",
    "adm2asm",
)
CLASS = {"combiner": "Combiner", "dosingmixer": "DosingMixer", "flowlag": "FlowLag",
         "bioreactor": "Bioreactor", "clarifier": "Clarifier",
         "primaryclarifier": "PrimaryClarifier",
         "separator": "Separator",
         "storagetank": "StorageTank",
         "asm2adm": "AsmToAdm",
         "adm2asm": "AdmToAsm"}
STATE_LEN = {"flowlag": 21, "bioreactor": 21, "clarifier": 200,
             "primaryclarifier": 21,
             "storagetank": 21}
OUTPUT_LEN = {"combiner": 21, "dosingmixer": 21, "flowlag": 21, "bioreactor": 21, "clarifier": 203,
              "primaryclarifier": 42,
              "separator": 42,
              "storagetank": 21,
              "asm2adm": 33,
              "adm2asm": 21}

# Array parameters: required length, and the name the length message shows
# where it is not the parameter's own.
LENGTHS = {
    "combiner": {"u": 42},
    "dosingmixer": {"u": 22},
    "flowlag": {"x": 21, "u": 21, "PAR1": 26, "XINIT": 21},
    "bioreactor": {"x": 21, "u": 22, "PAR1": 26, "XINIT": 21, "XINIT1": 21},
    "clarifier": {"x": 200, "u": 23, "SETTLERPAR": 6, "DIM": 2, "LAYER": 2, "PAR1": 26,
                  "SETTLERINIT": 200},
    "primaryclarifier": {"x": 21, "u": 21, "PAR1": 26, "XINIT": 21},
    "separator": {"u": 21, "PAR1": 26},
    "storagetank": {"x": 21, "u": 22, "PAR1": 26, "XINIT": 21},
    "asm2adm": {"u": 21, "IPAR": 10},
    "adm2asm": {"u": 33, "PAR1": 26, "IPAR": 10},
}
MESSAGE_NAME = {("bioreactor", "XINIT"): "XINIT1"}

# Attributes that __init__ stores, in their order, and the initial-state
# parameter that becomes `x`.
STORED = {
    "combiner": (),
    "dosingmixer": ("CARBONSOURCECONC",),
    "flowlag": ("PAR1", "T", "x"),
    "bioreactor": ("PAR1", "VOL1", "SOSAT1", "TEMPMODEL", "ACTIVATE", "DECAY", "x"),
    "clarifier": ("SETTLERPAR", "DIM", "LAYER", "PAR1", "TEMPMODEL", "DECAY", "SETTLER", "x"),
    "primaryclarifier": ("PAR1", "V", "f_corr", "f_X", "f_PS", "x"),
    "separator": ("PAR1", "f_cap", "TSS_u"),
    "storagetank": ("PAR1", "V_max", "V_min", "x"),
    "asm2adm": ("IPAR",),
    "adm2asm": ("PAR1", "IPAR"),
}
STATE_PARAM = {"flowlag": "XINIT", "bioreactor": "XINIT1", "clarifier": "SETTLERINIT",
               "primaryclarifier": "XINIT",
               "storagetank": "XINIT"}

# The instance attributes each forwarding method passes to its module function.
READS = {
    ("dosingmixer", "outputs"): ("CARBONSOURCECONC",),
    ("flowlag", "outputs"): ("x", "PAR1"),
    ("flowlag", "rhs"): ("x", "T"),
    ("flowlag", "step"): ("x", "PAR1", "T"),
    ("bioreactor", "outputs"): ("x", "PAR1", "VOL1", "SOSAT1", "TEMPMODEL", "ACTIVATE"),
    ("bioreactor", "rhs"): ("x", "PAR1", "VOL1", "SOSAT1", "TEMPMODEL", "ACTIVATE", "DECAY"),
    ("clarifier", "outputs"): ("x", "TEMPMODEL"),
    ("clarifier", "rhs"): ("x", "SETTLERPAR", "DIM", "LAYER", "PAR1", "TEMPMODEL", "DECAY",
                           "SETTLER"),
    ("primaryclarifier", "outputs"): ("x", "PAR1", "V", "f_corr", "f_X", "f_PS"),
    ("primaryclarifier", "rhs"): ("x", "V"),
    ("separator", "outputs"): ("PAR1", "f_cap", "TSS_u"),
    ("storagetank", "outputs"): ("x", "PAR1", "V_max", "V_min"),
    ("storagetank", "rhs"): ("x", "V_max", "V_min"),
    ("asm2adm", "outputs"): ("IPAR",),
    ("adm2asm", "outputs"): ("PAR1", "IPAR"),
}
ALIAS = {"compute": "outputs", "derivatives": "rhs"}

# The anaerobic digester.
BLOCKS += ("digester",)
CLASS["digester"] = "Digester"
STATE_LEN["digester"] = 29
OUTPUT_LEN["digester"] = 50
LENGTHS["digester"] = {"x": 29, "u": 33, "PAR": 102, "XINIT": 29}
STORED["digester"] = ("PAR", "V_liq", "V_gas", "x")
STATE_PARAM["digester"] = "XINIT"
READS[("digester", "outputs")] = ("x", "PAR")
READS[("digester", "rhs")] = ("x", "PAR", "V_liq", "V_gas")


def module(block):
    return importlib.import_module(f"sludgekit.{block}")


# ---------------------------------------------------------------------------
# Valid arguments

PAR1 = (4.0, 10.0, 0.2, 0.5, 0.3, 0.5, 1.0, 0.4, 0.05, 0.8, 0.05, 3.0, 0.1, 0.8,
        0.67, 0.24, 0.08, 0.08, 0.06, 0.75, 0.75, 0.75, 0.75, 0.75, 0.4, 0.4)
REACTOR = (30.0, 2.8, 1149.0, 82.1, 2552.0, 148.0, 449.0, 0.0043, 5.37, 7.92, 1.22,
           5.28, 4.93, 3285.0, 92230.0, 15.0, 0.0, 0.0, 0.0, 0.0, 0.0)


def settler_state(scale=1.0):
    x = np.empty(200)
    for slot, value in enumerate(np.array(REACTOR)[[*range(14), *range(15, 21)]]):
        x[10 * slot: 10 * slot + 10] = scale * value * np.linspace(0.01, 2.0, 10)
    return x


def lag_state():
    x = np.array(REACTOR) * 18446.0
    x[14], x[15] = 18446.0, 15.0
    return x


def digester_state():
    from sludgekit.plant.digestion import DIGESTED_START
    x = DIGESTED_START.copy()
    x[26:] = (1e-5, 1.6, 0.014)
    return x


def digester_feed(q=178.4674):
    from sludgekit.plant.digestion import REFERENCE_FEED
    u = REFERENCE_FEED.copy()
    u[26] = q
    return u


def digester_parameters():
    from sludgekit.plant.digestion import parameters
    return parameters()


def choice(*factories):
    """A few valid values, each made afresh for every call."""
    return factories


def floats(*values):
    return tuple((lambda v=v: v) for v in values)


STREAMS = choice(typical_stream, lambda: typical_stream(q=0.0), lambda: typical_stream(q=-5.0))
SWITCH = floats(0.0, 1.0)
VALID = {
    "combiner": {
        "u": choice(lambda: combiner_input(typical_stream(), typical_stream(q=3692.0, temp=11.5)),
                    lambda: combiner_input(typical_stream(q=0.0), typical_stream(q=0.0))),
    },
    "dosingmixer": {
        "u": choice(lambda: dosing_input(2.0, typical_stream()),
                    lambda: dosing_input(0.0, typical_stream(q=0.0))),
        "CARBONSOURCECONC": floats(4e5, 0.0),
    },
    "flowlag": {
        "x": choice(lag_state, lambda: np.zeros(21)),
        "u": STREAMS,
        "PAR1": choice(lambda: np.array(PAR1)),
        "T": floats(0.5, 0.0, 1e-6),   # the lag, and the lag of no length
        "dt": floats(0.01, 0.0),
    },
    "bioreactor": {
        "x": choice(lambda: np.array(REACTOR), lambda: np.zeros(21)),
        "u": choice(lambda: np.r_[typical_stream(), 240.0], lambda: np.r_[typical_stream(), -1.0]),
        "PAR1": choice(lambda: np.array(PAR1)),
        "VOL1": floats(1000.0, 0.0),
        "SOSAT1": floats(8.0),
        "TEMPMODEL": SWITCH, "ACTIVATE": SWITCH, "DECAY": SWITCH,
    },
    "clarifier": {
        "x": choice(settler_state, lambda: settler_state(-1.0)),
        "u": choice(lambda: np.r_[typical_stream(q=36892.0), 18446.0, 385.0],
                    lambda: np.r_[typical_stream(q=0.0), 0.0, 0.0]),
        "SETTLERPAR": choice(lambda: np.array([250.0, 474.0, 0.000576, 0.00286, 0.00228, 3000.0])),
        "DIM": choice(lambda: np.array([1500.0, 4.0])),
        "LAYER": choice(lambda: np.array([5.0, 10.0]), lambda: np.array([1.0, 10.0]),
                        lambda: np.array([10.0, 10.0]), lambda: np.array([2.5, 7.0])),
        "PAR1": choice(lambda: np.array(PAR1)),
        "TEMPMODEL": SWITCH, "DECAY": SWITCH, "SETTLER": SWITCH,
    },
    "primaryclarifier": {
        "x": choice(lambda: np.array(REACTOR), lambda: np.zeros(21)),
        "u": STREAMS,
        "PAR1": choice(lambda: np.array(PAR1)),
        "V": floats(900.0, 0.0),
        "f_corr": floats(0.65), "f_X": floats(0.85), "f_PS": floats(0.007, 0.0),
    },
    "separator": {
        "u": choice(lambda: np.array(REACTOR), typical_stream, lambda: typical_stream(q=0.0)),
        "PAR1": choice(lambda: np.array(PAR1)),
        "f_cap": floats(0.98, 1.0),
        "TSS_u": floats(70000.0, 0.0),
    },
    "storagetank": {
        "x": choice(lambda: np.r_[REACTOR[:14], 80.0, REACTOR[15:]], lambda: np.zeros(21)),
        "u": choice(lambda: np.r_[typical_stream(), 300.0], lambda: np.r_[typical_stream(), -1.0],
                    lambda: np.r_[typical_stream(q=0.0), 300.0]),
        "PAR1": choice(lambda: np.array(PAR1)),
        "V_max": floats(160.0, 0.0),
        "V_min": floats(1.0),
    },
    "asm2adm": {
        "u": choice(lambda: np.array(REACTOR), typical_stream),
        "IPAR": choice(lambda: np.array([0.08, 0.7, 0.4, 0.08 / 14, 0.06 / 14, 0.007, 0.06 / 14, 0.0376 / 14,
                                         0.08 / 14, 2.86])),
    },
    "adm2asm": {
        "u": choice(lambda: np.linspace(0.01, 2.0, 33), lambda: np.zeros(33)),
        "PAR1": choice(lambda: np.array(PAR1)),
        "IPAR": choice(lambda: np.array([0.08, 0.7, 0.4, 0.08 / 14, 0.06 / 14, 0.007, 0.06 / 14, 0.0376 / 14,
                                         0.08 / 14, 2.86])),
    },
}
VALID["digester"] = {
    "x": choice(digester_state, lambda: np.zeros(29)),
    "u": choice(digester_feed, lambda: digester_feed(q=0.0)),
    "PAR": choice(digester_parameters),
    "V_liq": floats(3400.0, 0.0),
    "V_gas": floats(300.0),
}
for _block, _state in STATE_PARAM.items():
    VALID[_block][_state] = VALID[_block]["x"]
VALID["bioreactor"]["XINIT"] = VALID["bioreactor"]["x"]
PICKS = max(len(options) for names in VALID.values() for options in names.values())


def valid(block, name):
    return st.sampled_from(VALID[block][name]).map(lambda make: make())


def fixed_valid(block, name, pick=0):
    """Valid choice `pick` (the last one where there are fewer)."""
    options = VALID[block][name]
    return options[min(pick, len(options) - 1)]()


# ---------------------------------------------------------------------------
# The callables, from the stubs

REQUIRED = object()


@dataclass(frozen=True)
class Target:
    block: str
    cls: str | None        # None: a module-level function
    name: str
    params: tuple          # (name, default or REQUIRED), self left out

    def __str__(self):
        return f"{self.cls or self.block}.{self.name}"

    @property
    def is_init(self):
        return self.name == "__init__"

    @property
    def result(self):
        """Expected result length; a pair of lengths for `step`; None for `__init__`."""
        b, name = self.block, ALIAS.get(self.name, self.name)
        if self.cls is None:
            return {"init": STATE_LEN.get(b), "outputs": OUTPUT_LEN[b], "rhs": STATE_LEN.get(b),
                    "step": (21, 21)}[name]
        return {"__init__": None, "initialize": STATE_LEN.get(b), "outputs": OUTPUT_LEN[b],
                "rhs": STATE_LEN.get(b), "step": 21}[name]


def _default(node):
    return REQUIRED if node is None else ast.literal_eval(node)


def _params(fn):
    args = fn.args.args
    defaults = [None] * (len(args) - len(fn.args.defaults)) + list(fn.args.defaults)
    return tuple((a.arg, _default(d)) for a, d in zip(args, defaults))


def read_stubs():
    targets = []
    for block in BLOCKS:
        path = Path(module(block).__file__).parent / f"{block}.pyi"
        tree = ast.parse(path.read_text())
        for node in tree.body:
            if isinstance(node, ast.FunctionDef):
                targets.append(Target(block, None, node.name, _params(node)))
            elif isinstance(node, ast.ClassDef):
                for fn in node.body:
                    if isinstance(fn, ast.FunctionDef):
                        params = _params(fn)
                        assert params[0][0] == "self", (node.name, fn.name)
                        targets.append(Target(block, node.name, fn.name, params[1:]))
    return targets


TARGETS = read_stubs()
METHODS = [t for t in TARGETS if t.cls]


def test_stubs_name_every_public_callable():
    named = {str(t) for t in TARGETS}
    public = set()
    for block in BLOCKS:
        mod = module(block)
        public |= {f"{block}.{n}" for n in mod.__all__ if callable(getattr(mod, n))
                   and not isinstance(getattr(mod, n), type)}
        cls = getattr(mod, CLASS[block])
        public |= {f"{cls.__name__}.{n}" for n, v in vars(cls).items()
                   if callable(v) and (n == "__init__" or not n.startswith("_"))}
    assert named == public


# ---------------------------------------------------------------------------
# Parameter kinds and the NumPy-only reference of each conversion

@dataclass(frozen=True)
class Arr:
    n: int
    label: str
    none_means_x: bool     # a method's x=None, initialize's XINIT=None


@dataclass(frozen=True)
class Num:
    """Converted through the float protocol at binding."""


@dataclass(frozen=True)
class First:
    """The constructors' scalar rule."""


def kind_of(target, name, default=REQUIRED):
    block = target.block
    if name in LENGTHS[block]:
        return Arr(LENGTHS[block][name], MESSAGE_NAME.get((block, name), name), default is None)
    return First() if target.is_init else Num()


def attr_kind(block, attr):
    if attr in LENGTHS[block]:
        return Arr(LENGTHS[block][attr], attr, False)
    return Num()   # stored floats reach the module functions as float parameters


def reference_array(obj, n, label):
    arr = np.ascontiguousarray(obj, dtype=np.float64)
    if arr.ndim != 1:
        raise ValueError(f"Buffer has wrong number of dimensions (expected 1, got {arr.ndim})")
    if arr.shape[0] != n:
        raise ValueError(f"{label} must be a 1D float64 array of length {n}")
    return arr


def reference_number(obj):
    tp = type(obj)
    if tp is float:
        return obj
    if hasattr(tp, "__float__") or hasattr(tp, "__index__"):
        return float(obj)
    raise TypeError(f"must be real number, not {tp.__name__}")


def reference_first(obj):
    return float(np.asarray(obj, dtype=np.float64).ravel()[0])


def reference(kind, obj):
    """(converted value, None) or (None, the exception of the conversion)."""
    try:
        if isinstance(kind, Arr):
            if kind.none_means_x and obj is None:
                return None, None
            arr = reference_array(obj, kind.n, kind.label)
            return arr.copy(), None   # an aligned, native, owned copy
        if isinstance(kind, Num):
            return reference_number(obj), None
        return reference_first(obj), None
    except Exception as exc:  # noqa: BLE001 - the exception is the reference outcome
        return None, exc


def feed_layer_error(block, name, value):
    """What the clarifier's rhs says of a feed layer outside 1 to 10 (NaN too)."""
    if block == "clarifier" and name == "LAYER" and not 1.0 <= value[0] <= 10.0:
        return ValueError(f"LAYER[0], the feed layer, must lie between 1 and 10 (got {value[0]:g})")
    return None


# ---------------------------------------------------------------------------
# Arbitrary objects

class UserError(Exception):
    """Raised by the fuzzed objects' own methods."""


RAISED = []   # every UserError raised, so a caught one can be told to be the very one


def _raise(where):
    exc = UserError(where)
    RAISED.append(exc)
    raise exc


class FloatRaises:
    def __float__(self):
        _raise("__float__")


class FloatReturnsStr:
    def __float__(self):
        return "1.0"


class FloatReturnsSubclass:
    def __float__(self):
        return np.float64(2.5)


class IndexRaises:
    def __index__(self):
        _raise("__index__")


class IndexReturnsStr:
    def __index__(self):
        return "3"


class IndexHuge:
    def __index__(self):
        return 10 ** 400


class ArrayRaises:
    def __array__(self, dtype=None, copy=None):
        _raise("__array__")


class ArrayReturns:
    """`__array__` returning a fixed object: an array, a list, a 2-D array..."""

    def __init__(self, value):
        self.value = value

    def __array__(self, dtype=None, copy=None):
        return self.value


class SequenceRaises:
    """A sequence of n floats whose item `at` raises."""

    def __init__(self, n, at):
        self.n, self.at = n, at

    def __len__(self):
        return self.n

    def __getitem__(self, i):
        if i == self.at:
            _raise("__getitem__")
        if not 0 <= i < self.n:
            raise IndexError(i)
        return 1.0


class LengthLies:
    """Says it has n + 3 items, has n."""

    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n + 3

    def __getitem__(self, i):
        if not 0 <= i < self.n:
            raise IndexError(i)
        return 2.0


class SubArray(np.ndarray):
    pass


class SubArrayRaising(np.ndarray):
    """A subclass whose own conversion methods raise: NumPy reads the buffer."""

    def __array__(self, dtype=None, copy=None):
        _raise("__array__ of a subclass")

    def __float__(self):
        _raise("__float__ of a subclass")


ODD_ITEMS = (
    lambda: None, lambda: "abc", lambda: "1.5", lambda: b"2", lambda: 1j, lambda: [1.0, 2.0],
    lambda: {}, lambda: 10 ** 400, lambda: decimal.Decimal("nan"), lambda: FloatRaises(),
    lambda: IndexRaises(), lambda: FloatReturnsStr(), lambda: IndexHuge(), lambda: ArrayRaises(),
)

NUMERIC_DTYPES = (
    np.bool_, np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64,
    np.float16, np.float32, np.float64, np.longdouble, np.complex64, np.complex128,
    np.clongdouble, object,
)
OTHER_DTYPES = ("U8", "S8", "M8[s]", "m8[s]", [("a", "f8")], "V8")
SPECIALS = np.array([np.nan, np.inf, -np.inf, 0.0, -0.0, 1e308, -1e308, 5e-324, 1.5, -1.0, 3e38,
                     65504.0, 2.0 ** 63, -(2.0 ** 64)])
FILLS = ("zeros", "ones", "ramp", "nan", "inf", "specials", "random")
LONG = 10 ** 5


def values(fill, size, seed):
    if fill == "zeros":
        return np.zeros(size)
    if fill == "ones":
        return np.ones(size)
    if fill == "ramp":
        return np.arange(size, dtype=np.float64)
    if fill == "nan":
        return np.full(size, np.nan)
    if fill == "inf":
        return np.full(size, -np.inf if seed % 2 else np.inf)
    if fill == "specials":
        return np.resize(np.roll(SPECIALS, seed), size)
    rng = np.random.default_rng(seed)
    return rng.choice([-1.0, 1.0], size) * 10.0 ** rng.uniform(-6, 6, size)


def shapes(n):
    """The required length half of the time, else a wrong length or dimension."""
    odd = [(max(n - 1, 0),), (n + 1,), (0,), (1,), (LONG,), (), (1, n), (n, 1), (2, 3), (1, 1, n),
           (2, 2, 2)]
    return st.one_of(st.just((n,)), st.sampled_from(odd))


def make_array(shape, dtype, fill, seed):
    size = int(np.prod(shape, dtype=np.int64))
    base = values(fill, size, seed)
    if isinstance(dtype, (str, list)):
        return np.zeros(shape, dtype=dtype)
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        return base.astype(dtype).reshape(shape)


def unaligned(a):
    if a.dtype.hasobject or a.size == 0:
        return a
    raw = bytearray(a.nbytes + 1)
    out = np.frombuffer(raw, dtype=a.dtype, count=a.size, offset=1).reshape(a.shape)
    out[...] = a
    return out


def strided(a):
    """The same values every second element of a buffer twice as long."""
    if a.ndim == 0:
        return a
    big = np.empty(a.shape[:-1] + (2 * a.shape[-1],), dtype=a.dtype)
    if a.size:
        big[..., ::2] = a
        big[..., 1::2] = a.flat[0]
    return big[..., ::2]


def readonly(a):
    a.flags.writeable = False
    return a


def as_memoryview(a):
    try:
        return memoryview(a)
    except (ValueError, TypeError, BufferError):
        return a


def as_matrix(a):
    if a.ndim > 2 or a.dtype.kind not in "biufcO":
        return a
    return np.matrix(a)


ARRAY_LAYOUTS = {
    "plain": lambda a: a,
    "byteswapped": lambda a: a.astype(a.dtype.newbyteorder("S")) if a.dtype.byteorder != "|" else a,
    "unaligned": unaligned,
    "strided": strided,
    "reversed": lambda a: a[::-1] if a.ndim else a,
    "fortran": np.asfortranarray,
    "readonly": readonly,
    "subclass": lambda a: a.view(SubArray),
    "raising subclass": lambda a: a.view(SubArrayRaising),
}
WRAPPERS = {
    "none": lambda a: a,
    "matrix": as_matrix,
    "memoryview": as_memoryview,
    "list": lambda a: a.tolist(),
    "__array__": ArrayReturns,
}


@st.composite
def arrays(draw, n):
    shape = draw(shapes(n))
    dtype = draw(st.sampled_from(NUMERIC_DTYPES + OTHER_DTYPES)
                 if draw(st.integers(0, 9)) == 0 else st.sampled_from(NUMERIC_DTYPES))
    a = make_array(shape, dtype, draw(st.sampled_from(FILLS)), draw(st.integers(0, 2 ** 16)))
    for layout in draw(st.lists(st.sampled_from(sorted(ARRAY_LAYOUTS)), max_size=2)):
        a = ARRAY_LAYOUTS[layout](a)
    wrapper = draw(st.sampled_from(sorted(WRAPPERS)))
    if wrapper == "list" and a.size > 1000:
        wrapper = "none"
    return WRAPPERS[wrapper](a)


@st.composite
def sequences_with_odd_item(draw, n):
    """n items, one of them odd, as a list or an object array."""
    items = [1.0] * n
    items[draw(st.integers(0, n - 1))] = draw(st.sampled_from(ODD_ITEMS))()
    if draw(st.booleans()):
        return items
    arr = np.empty(n, dtype=object)
    for i, item in enumerate(items):
        arr[i] = item
    return arr


@functools.cache
def protocol_objects(n):
    def good():
        return np.arange(n, dtype=np.float64)
    makers = (
        FloatRaises, FloatReturnsStr, FloatReturnsSubclass, IndexRaises, IndexReturnsStr, IndexHuge,
        ArrayRaises,
        lambda: ArrayReturns(good()), lambda: ArrayReturns(good().tolist()),
        lambda: ArrayReturns(good().reshape(1, n)), lambda: ArrayReturns(np.arange(n)),
        lambda: ArrayReturns(np.zeros(n + 1)), lambda: ArrayReturns("abc"),
        lambda: ArrayReturns(None), lambda: ArrayReturns(unaligned(good())),
        lambda: ArrayReturns(good().astype(">f8")),
        lambda: SequenceRaises(n, n // 2), lambda: LengthLies(n),
    )
    return st.sampled_from(makers).map(lambda make: make())


def numpy_scalar(dtype, value):
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        return np.array(value).astype(dtype)[()]


numbers = st.one_of(
    st.floats(), st.integers(), st.booleans(), st.complex_numbers(),
    st.sampled_from((10 ** 400, -(10 ** 400), 2 ** 63, -(2 ** 63) - 1)),
    st.sampled_from((decimal.Decimal("1.5"), decimal.Decimal("nan"), decimal.Decimal("-inf"),
                     fractions.Fraction(1, 3))),
    st.tuples(st.sampled_from(NUMERIC_DTYPES[:-1]), st.floats()).map(lambda p: numpy_scalar(*p)),
)

ragged = st.recursive(
    st.one_of(st.floats(), st.integers(-5, 5), st.none(), st.sampled_from(("", "1", "x"))),
    lambda inner: st.lists(inner, max_size=4),
    max_leaves=12,
)


# A fixed alphabet spares Hypothesis building its Unicode tables.
TEXT = st.text(alphabet="aeinfx015.-+_ \x00é∞", max_size=6)


@functools.cache
def arbitrary(n):
    """Any object: a quarter arrays, a quarter lists of floats, a quarter
    sequences with an odd item and objects with odd conversion methods, a
    quarter anything else."""
    n = max(n, 1)
    return st.one_of(
        arrays(n),
        st.one_of(st.lists(st.floats(), min_size=n, max_size=n),
                  st.lists(st.lists(st.floats(), min_size=n, max_size=n), min_size=1, max_size=2)),
        st.one_of(sequences_with_odd_item(n), protocol_objects(n)),
        st.one_of(st.none(), TEXT, st.binary(max_size=6),
                  st.dictionaries(TEXT, st.integers(), max_size=3),
                  st.sampled_from((frozenset(), "nan", "1e999", b"1.5", bytearray(b"\x00" * 8))),
                  numbers, ragged),
    )


@functools.cache
def arbitrary_for(kind):
    return arbitrary(kind.n if isinstance(kind, Arr) else 1)


# ---------------------------------------------------------------------------
# Snapshots

def snapshot(obj, seen=None):
    """What a call must not change about one object."""
    seen = set() if seen is None else seen
    if id(obj) in seen:
        return ("seen", id(obj))
    seen.add(id(obj))
    if isinstance(obj, np.ndarray):
        base = obj.base
        return ("array", type(obj), obj.dtype.str, obj.shape, obj.strides, obj.flags.writeable,
                obj.tobytes() if not obj.dtype.hasobject else [id(v) for v in np.asarray(obj).reshape(-1)],
                snapshot(base, seen) if base is not None else None)
    if isinstance(obj, memoryview):
        return ("memoryview", obj.tobytes(), snapshot(obj.obj, seen))
    if isinstance(obj, (bytearray, bytes)):
        return ("bytes", bytes(obj))
    if isinstance(obj, list):
        return ("list", [(id(v), snapshot(v, seen)) for v in obj])
    if isinstance(obj, dict):
        return ("dict", [(k, id(v)) for k, v in obj.items()])
    if hasattr(obj, "__dict__") and not isinstance(obj, (type, types.ModuleType)):
        return ("object", sorted((k, id(v), snapshot(v, seen)) for k, v in vars(obj).items()))
    return ("immutable", id(obj))


def instance_snapshot(inst):
    if inst is None:
        return None
    return {k: (id(v), snapshot(v)) for k, v in vars(inst).items()}


# ---------------------------------------------------------------------------
# Calling and checking

BINDING_MESSAGE = re.compile(
    r"^\w+\(\) (takes (exactly|at least|at most) \d+ positional arguments? \(\d+ given\)"
    r"|got an unexpected keyword argument '.*'|got multiple values for keyword argument '.*'"
    r"|keywords must be strings)$", re.S)


def new_instance(block, ctor_args):
    return getattr(module(block), CLASS[block])(*ctor_args)


def blank_instance(block):
    cls = getattr(module(block), CLASS[block])
    return cls.__new__(cls)


def invoke(target, inst, args, kwargs):
    if target.cls is None:
        return getattr(module(target.block), target.name)(*args, **kwargs)
    if target.is_init:
        return type(inst).__init__(inst, *args, **kwargs)
    return getattr(inst, target.name)(*args, **kwargs)


def arrays_in(objs):
    out = []
    for obj in objs:
        if isinstance(obj, np.ndarray):
            out.append(obj)
        elif isinstance(obj, ArrayReturns) and isinstance(obj.value, np.ndarray):
            out.append(obj.value)
    return out


def check_result(target, result, inputs):
    expected = target.result
    if expected is None:
        assert result is None
        return
    if isinstance(expected, tuple):
        assert type(result) is tuple and len(result) == len(expected)
        parts = list(zip(result, expected))
    else:
        parts = [(result, expected)]
    for arr, n in parts:
        assert type(arr) is np.ndarray
        assert arr.dtype == np.float64 and arr.dtype.isnative
        assert arr.shape == (n,)
        assert arr.flags.c_contiguous and arr.flags.aligned and arr.flags.writeable
        assert arr.flags.owndata
        for other in inputs:
            assert not np.may_share_memory(arr, other)
    if isinstance(expected, tuple):
        assert not np.may_share_memory(result[0], result[1])


def check_stored(block, inst, inputs):
    """Arrays of their lengths, Python floats, and a state of the instance's own."""
    for name, value in vars(inst).items():
        if name == "x" or name in LENGTHS[block]:
            n = STATE_LEN[block] if name == "x" else LENGTHS[block][name]
            assert type(value) is np.ndarray and value.dtype == np.float64 and value.shape == (n,), name
        else:
            assert type(value) is float, name
    if "x" in vars(inst):
        assert inst.x.flags.owndata and not any(np.may_share_memory(inst.x, a) for a in inputs)


def check_failure(exc, allowed):
    if isinstance(exc, UserError):
        assert any(exc is raised for raised in RAISED), "a user exception was replaced"
    else:
        assert isinstance(exc, allowed), f"{type(exc).__name__}: {exc}"


FAILURES = (TypeError, ValueError, OverflowError)


@dataclass
class Outcome:
    result: object = None
    exc: Exception | None = None


def checked_call(target, inst, args, kwargs=None, allowed=FAILURES):
    """Calls and checks every property that holds whatever the arguments."""
    kwargs = kwargs or {}
    objs = [*args, *kwargs.values()]
    before = [snapshot(o) for o in objs]
    inst_before = instance_snapshot(inst)
    old_x = getattr(inst, "x", None) if inst is not None else None
    old_x_snap = snapshot(old_x)
    RAISED.clear()
    out = Outcome()
    try:
        out.result = invoke(target, inst, args, kwargs)
    except Exception as exc:  # noqa: BLE001 - checked against the allowed types
        check_failure(exc, allowed)
        out.exc = exc
    assert [snapshot(o) for o in objs] == before, "an argument was changed"
    if inst is None:
        if out.exc is None:
            check_result(target, out.result, arrays_in(objs))
        return out
    assert snapshot(old_x) == old_x_snap, "the stored state was written in place"
    if out.exc is None:
        check_result(target, out.result, arrays_in(objs) + arrays_in(vars(inst).values()))
    if target.is_init:
        # Stored one after another: a failure leaves a leading part set.
        names = list(vars(inst))
        order = list(STORED[target.block])
        assert names == (order if out.exc is None else order[:len(names)]), names
        if out.exc is None:
            check_stored(target.block, inst, arrays_in(objs))
        return out
    after = instance_snapshot(inst)
    name = ALIAS.get(target.name, target.name)
    if out.exc is not None or name in ("outputs", "rhs"):
        assert after == inst_before, "the instance was changed"
    else:   # initialize and step change x alone, to a new array
        assert {k: v for k, v in after.items() if k != "x"} == \
               {k: v for k, v in inst_before.items() if k != "x"}
        state = target.params[0][0]   # initialize's initial state, or step's u
        given = args[0] if args else kwargs.get(state)
        if name == "step" or given is not None:
            assert inst.x is not old_x
        else:
            assert inst.x is old_x
        assert type(inst.x) is np.ndarray
        if name == "initialize":
            assert bits_equal(out.result, inst.x) and not np.may_share_memory(out.result, inst.x)
    return out


def same(a, b):
    if isinstance(a, tuple):
        return isinstance(b, tuple) and len(a) == len(b) and all(same(p, q) for p, q in zip(a, b))
    if a is None or b is None:
        return a is b
    return bits_equal(a, b)


def same_instance(a, b):
    va, vb = vars(a), vars(b)
    assert list(va) == list(vb)
    for k in va:
        if isinstance(va[k], float):
            assert type(vb[k]) is float and bits_equal([va[k]], [vb[k]]), k
        else:
            assert bits_equal(va[k], vb[k]), k


def same_failure(exc, ref_exc):
    assert type(exc) is type(ref_exc) and str(exc) == str(ref_exc), (exc, ref_exc)


# ---------------------------------------------------------------------------
# One argument at a time

ONE_ARGUMENT = [(t, i) for t in TARGETS for i in range(len(t.params))]


def argument_id(case):
    t, i = case
    return f"{t}:{t.params[i][0]}"


@functools.cache
def valid_args(target):
    return st.tuples(*(valid(target.block, name) for name, _ in target.params)).map(list)


@functools.cache
def ctor_args(block):
    return valid_args(init_target(block))


def init_target(block):
    return next(t for t in METHODS if t.is_init and t.block == block)


def fixed_args(target, pick=0):
    return [fixed_valid(target.block, name, pick) for name, _ in target.params]


def make_pair(target, ctor):
    """Two equal instances: the one fuzzed and the reference one."""
    if target.cls is None:
        return None, None
    if target.is_init:
        return blank_instance(target.block), blank_instance(target.block)
    return new_instance(target.block, ctor), new_instance(target.block, ctor)


@pytest.mark.parametrize("case", ONE_ARGUMENT, ids=argument_id)
@fuzz_settings(20)
@given(data=st.data())
def test_one_argument(case, data):
    target, i = case
    name, default = target.params[i]
    kind = kind_of(target, name, default)
    args = data.draw(valid_args(target), label="valid")
    ctor = data.draw(ctor_args(target.block), label="ctor") if target.cls else None
    obj = data.draw(arbitrary_for(kind), label=name)
    ref_value, ref_exc = reference(kind, obj)
    if ref_exc is None and target.name == "rhs":
        ref_exc = feed_layer_error(target.block, name, ref_value)

    inst, ref_inst = make_pair(target, ctor)
    allowed = FAILURES + ((IndexError,) if isinstance(kind, First) else ())
    out = checked_call(target, inst, args[:i] + [obj] + args[i + 1:], allowed=allowed)

    if ref_exc is not None:
        assert out.exc is not None, f"accepted what the conversion refuses: {ref_exc!r}"
        same_failure(out.exc, ref_exc)
        return
    assert out.exc is None, f"refused what converts: {out.exc!r}"
    ref_args = args[:i] + [ref_value] + args[i + 1:]
    assert same(out.result, invoke(target, ref_inst, ref_args, {}))
    if inst is not None:
        same_instance(inst, ref_inst)
    if target.is_init and name != STATE_PARAM.get(target.block) and isinstance(kind, Arr):
        # A float64 array that needs no conversion is stored as it is.
        stored = vars(inst)[name]
        assert type(stored) is np.ndarray
        if type(obj) is np.ndarray and np.ascontiguousarray(obj, dtype=np.float64) is obj:
            assert stored is obj


# ---------------------------------------------------------------------------
# The stored parameters, which the methods pass on

DELETED = object()
ATTRIBUTE_CASES = [(block, method, attr) for (block, method), attrs in READS.items()
                   for attr in attrs]


def attribute_id(case):
    block, method, attr = case
    return f"{CLASS[block]}.{method}:{attr}"


def method_target(block, name):
    return next(t for t in METHODS if t.block == block and t.name == name)


@pytest.mark.parametrize("case", ATTRIBUTE_CASES, ids=attribute_id)
@fuzz_settings(12)
@given(data=st.data())
def test_stored_attribute(case, data):
    block, method, attr = case
    target = method_target(block, method)
    kind = attr_kind(block, attr)
    ctor = data.draw(ctor_args(block), label="ctor")
    args = data.draw(valid_args(target), label="valid")
    names = [name for name, _ in target.params]
    if "x" in names:
        args[names.index("x")] = None   # the state from the instance
    obj = data.draw(st.one_of(st.just(DELETED), arbitrary_for(kind)), label=attr)

    inst, ref_inst = make_pair(target, ctor)
    if obj is DELETED:
        delattr(inst, attr)
        out = checked_call(target, inst, args, allowed=(AttributeError,))
        assert isinstance(out.exc, AttributeError)
        return
    setattr(inst, attr, obj)
    ref_value, ref_exc = reference(kind, obj)
    if ref_exc is None and method == "rhs":
        ref_exc = feed_layer_error(block, attr, ref_value)
    out = checked_call(target, inst, args)
    if ref_exc is not None:
        assert out.exc is not None, f"accepted what the conversion refuses: {ref_exc!r}"
        same_failure(out.exc, ref_exc)
        return
    assert out.exc is None, f"refused what converts: {out.exc!r}"
    setattr(ref_inst, attr, ref_value)
    assert same(out.result, invoke(target, ref_inst, args, {}))
    if method == "step":
        assert bits_equal(inst.x, ref_inst.x)


# ---------------------------------------------------------------------------
# Every position at once, and keywords

def call_id(t):
    return str(t)


@pytest.mark.parametrize("target", TARGETS, ids=call_id)
@fuzz_settings(20)
@given(data=st.data())
def test_all_arguments_arbitrary(target, data):
    kinds = [kind_of(target, name, default) for name, default in target.params]
    args = [data.draw(arbitrary_for(k), label=name) for k, (name, _) in zip(kinds, target.params)]
    required = sum(default is REQUIRED for _, default in target.params)
    count = data.draw(st.integers(max(required - 1, 0), len(args) + 2), label="count")
    args = (args + [data.draw(arbitrary(1)) for _ in range(2)])[:count]
    ctor = data.draw(ctor_args(target.block), label="ctor") if target.cls else None
    inst, _ = make_pair(target, ctor)
    has_first = any(isinstance(k, First) for k in kinds)
    out = checked_call(target, inst, args, allowed=FAILURES + ((IndexError,) if has_first else ()))
    if not required <= count <= len(target.params):
        assert type(out.exc) is TypeError and BINDING_MESSAGE.match(str(out.exc)), out.exc


KEY_NAMES = st.one_of(TEXT, st.sampled_from(("self", "X", "u ", "x1", "T", "dt")))


@pytest.mark.parametrize("target", TARGETS, ids=call_id)
@fuzz_settings(15)
@given(data=st.data())
def test_keywords(target, data):
    names = [name for name, _ in target.params]
    values = data.draw(valid_args(target), label="valid")
    npos = data.draw(st.integers(0, len(names)), label="positional")
    kwargs = {}
    for name, value in zip(names[npos:], values[npos:]):
        if data.draw(st.integers(0, 5), label=f"give {name}"):   # mostly given
            kwargs[name] = value
    for key in data.draw(st.lists(st.one_of(KEY_NAMES, st.sampled_from(names)), max_size=3) if names
                         else st.lists(KEY_NAMES, max_size=3), label="extra"):
        kwargs[key] = values[names.index(key)] if key in names else data.draw(arbitrary(1))
    args = values[:npos]
    ctor = data.draw(ctor_args(target.block), label="ctor") if target.cls else None
    inst, ref_inst = make_pair(target, ctor)

    # What Python binds for a function with these parameters, self first.
    signature = inspect.Signature(
        ([inspect.Parameter("self", inspect.Parameter.POSITIONAL_OR_KEYWORD)] if target.cls else [])
        + [inspect.Parameter(n, inspect.Parameter.POSITIONAL_OR_KEYWORD,
                             default=inspect.Parameter.empty if d is REQUIRED else d)
           for n, d in target.params])
    try:
        bound = signature.bind(*([inst] if target.cls else []), *args, **kwargs)
    except TypeError:
        bound = None
    out = checked_call(target, inst, args, kwargs)
    if bound is None:
        assert type(out.exc) is TypeError and BINDING_MESSAGE.match(str(out.exc)), out.exc
        return
    bound.apply_defaults()
    positional = list(bound.args[1:] if target.cls else bound.args)
    assert out.exc is None, out.exc
    assert same(out.result, invoke(target, ref_inst, positional, {}))
    if inst is not None:
        same_instance(inst, ref_inst)


# ---------------------------------------------------------------------------
# The self of the methods

class Slotted:
    __slots__ = ("x",)


class Dynamic:
    def __getattr__(self, name):
        return np.zeros(LENGTHS["clarifier"].get(name, 21))


def odd_selves(block):
    def sibling(other):
        return lambda: new_instance(other, fixed_args(init_target(other)))

    def subclass_raising(attr):
        cls = getattr(module(block), CLASS[block])
        sub = type("Sub", (cls,), {attr: property(lambda self: _raise(f"property {attr}"))})
        return lambda: sub.__new__(sub)

    def namespace(attrs):
        return lambda: types.SimpleNamespace(**attrs)

    makers = [sibling(b) for b in BLOCKS if b != block]
    makers += [subclass_raising(a) for a in STORED[block]]
    makers += [Slotted, Dynamic, namespace({}), namespace({a: 1.0 for a in STORED[block]}),
               namespace({a: np.ones(LENGTHS[block].get(a, 1)) for a in STORED[block]})]
    return st.sampled_from(makers).map(lambda make: make())


@pytest.mark.parametrize("target", METHODS, ids=call_id)
@fuzz_settings(12)
@given(data=st.data())
def test_arbitrary_self(target, data):
    func = vars(getattr(module(target.block), CLASS[target.block]))[target.name]
    args = data.draw(valid_args(target), label="valid")
    me = data.draw(st.one_of(arbitrary(1), odd_selves(target.block)), label="self")
    before = [snapshot(a) for a in args]
    RAISED.clear()
    try:
        result = func(me, *args)
    except Exception as exc:  # noqa: BLE001 - checked against the allowed types
        check_failure(exc, FAILURES + (AttributeError,))
    else:
        if target.name != "initialize":   # that returns whatever self.x.copy() gives
            check_result(target, result, arrays_in(args))
    assert [snapshot(a) for a in args] == before


# ---------------------------------------------------------------------------
# Fixed tables: what sampling may miss in a short run

@pytest.mark.parametrize("target", TARGETS, ids=call_id)
def test_user_exceptions_come_out_unchanged(target):
    """In every position, an exception of the object's own __float__,
    __index__, __array__ or __getitem__ is the one the caller gets, except
    where the float protocol refuses the object before calling anything."""
    ctor = fixed_args(init_target(target.block)) if target.cls else None
    for i, (name, default) in enumerate(target.params):
        kind = kind_of(target, name, default)
        n = kind.n if isinstance(kind, Arr) else 3
        for make in (FloatRaises, IndexRaises, ArrayRaises, lambda: SequenceRaises(n, n // 2)):
            obj = make()
            args = fixed_args(target)
            args[i] = obj
            inst, _ = make_pair(target, ctor)
            out = checked_call(target, inst, args, allowed=FAILURES + (IndexError,))
            if isinstance(kind, Num) and not isinstance(obj, (FloatRaises, IndexRaises)):
                assert type(out.exc) is TypeError, (name, obj, out.exc)
            else:
                assert isinstance(out.exc, UserError), (name, obj, out.exc)


LAYOUT_VARIANTS = {
    "byte-swapped": lambda a: a.astype(">f8"),
    "unaligned": unaligned,
    "strided": strided,
    "read-only": lambda a: readonly(a.copy()),
    "subclass": lambda a: a.view(SubArray),
    "memoryview": memoryview,
    "list": lambda a: a.tolist(),
    "longdouble": lambda a: a.astype(np.longdouble),
    "object": lambda a: a.astype(object),
    "__array__": ArrayReturns,
}
WITH_ARRAYS = [t for t in TARGETS if any(name in LENGTHS[t.block] for name, _ in t.params)]


@pytest.mark.parametrize("target", WITH_ARRAYS, ids=call_id)
def test_array_layouts_read_the_same_values(target):
    """Every array argument, in every layout that holds the same float64
    values, gives bit for bit the result of the plain array."""
    for pick in range(PICKS):
        args = fixed_args(target, pick)
        ctor = fixed_args(init_target(target.block), pick) if target.cls else None
        for i, (name, _) in enumerate(target.params):
            if name not in LENGTHS[target.block]:
                continue
            for layout, make in LAYOUT_VARIANTS.items():
                inst, ref_inst = make_pair(target, ctor)
                out = checked_call(target, inst, args[:i] + [make(args[i])] + args[i + 1:])
                assert out.exc is None, (name, layout, out.exc)
                assert same(out.result, invoke(target, ref_inst, args, {})), (name, layout, pick)
                if inst is not None:
                    same_instance(inst, ref_inst)


@pytest.mark.parametrize("T", [0.0, 1e-6, -1.0, np.nan])
def test_step_of_a_lag_of_no_length_reads_an_unaligned_input(T):
    """The lag of no length passes its input through; that input reaches
    the step as given, and may be a float64 view at an odd address."""
    flowlag = module("flowlag")
    u = typical_stream()
    odd = unaligned(u)
    assert not odd.flags.aligned
    state, y = flowlag.step(lag_state(), odd, np.array(PAR1), T, 0.01)
    expected_state, expected_y = flowlag.step(lag_state(), u, np.array(PAR1), T, 0.01)
    assert bits_equal(state, expected_state) and bits_equal(y, expected_y)
    assert bits_equal(odd, u)
