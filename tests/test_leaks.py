"""Repeated calls keep no memory and no references.

Every entry point of the block modules (each module function, each
method, each constructor) is called over a thousand times on its success
path and on each of its error paths: wrong length, wrong number of
dimensions, an unconvertible object, a wrong argument count, a bad or
repeated keyword, a float parameter whose __float__ raises, a module `np`
that is gone or whose `empty` / `ascontiguousarray` misbehave, a replaced
module function that raises or returns a foreign object, a missing or
unusable instance attribute, the clarifier's feed-layer check.

tracemalloc sees the interpreter's allocations and NumPy's data buffers
alike, so a call that leaves anything behind shows as traced memory that
grows with the number of calls. A leaked reference to an object that
already exists allocates nothing; the reference counts of the arguments,
the instance's attributes and the module's public objects catch those.
"""

import ctypes
import fractions
import inspect
import sys
from dataclasses import dataclass, field

import numpy as np
import pytest

from plantpoint import DIM, DOSE_U, LAG_U, LAG_X, LAYER, PAR1, SETTLING, U22, U42, US, XS, X
from sludgekit import bioreactor, clarifier, combiner, dosingmixer, flowlag
from sludgekit import adm2asm, asm2adm, primaryclarifier, separator, storagetank
from sludgekit import _engine, digester
from sludgekit.plant.digestion import DIGESTED_START, REFERENCE_FEED, parameters

from leakcheck import CALLS, WARMUP, WINDOWS, each_raises, measure
from scalarsystem import integrate, scalar_system

# Leaking a single float (24 bytes, the smallest object a call could leave
# behind) per call grows traced memory by CALLS * 24 = 24 000 bytes. A tenth
# of that leaves room for a one-off allocation inside the interpreter (a
# dict or free list that grows once; a leak-free case grows by the 32 bytes
# of the measurement's own integer) while a per-call leak of any object
# still exceeds it tenfold. A thousand calls keep the ~600 cases of this
# file fast.
BOUND = CALLS * 24 // 10

COMBINER = combiner.Combiner()
DOSER = dosingmixer.DosingMixer(4e5)
LAG = flowlag.FlowLag(LAG_X, PAR1, 1e-4)
REACTOR = bioreactor.Bioreactor(X, PAR1, 1333.0, 8.0, 0.0, 1.0, 1.0)
SETTLER = clarifier.Clarifier(XS, SETTLING, DIM, LAYER, PAR1, 0.0, 1.0, 1.0)
PRIMARY = primaryclarifier.PrimaryClarifier(X, PAR1, 900.0, 0.65, 0.85, 0.007)
THICKENER = separator.Separator(PAR1, 0.98, 70000.0)
TANK_X = np.r_[X[:14], 80.0, X[15:]]      # a storage tank holding 80 m3
TANK = storagetank.StorageTank(TANK_X, PAR1, 160.0, 1.0)
IPAR = np.array([0.08, 0.7, 0.4, 0.08 / 14, 0.06 / 14, 0.007, 0.06 / 14, 0.0376 / 14, 0.08 / 14, 2.86])
ADM_U = np.linspace(0.01, 2.0, 33)
TO_ADM = asm2adm.AsmToAdm(IPAR)
TO_ASM = adm2asm.AdmToAsm(PAR1, IPAR)
AD_X, AD_U, AD_PAR = DIGESTED_START.copy(), REFERENCE_FEED.copy(), parameters()
DIGESTER = digester.Digester(AD_X, AD_PAR, 3400.0, 300.0)


class FloatRaises:
    def __float__(self):
        raise ZeroDivisionError("no value here")


class Refused(Exception):
    pass


def refuse(*args, **kwargs):
    raise Refused("replaced and refusing")


def refuse_memory(*args, **kwargs):
    raise MemoryError("allocation refused")


class NumpyStandIn:
    """A module's `np` whose `empty` or `ascontiguousarray` is replaced."""

    def __init__(self, **replaced):
        self.__dict__.update(replaced)

    def __getattr__(self, name):
        return getattr(np, name)


DELETE = object()   # a patch value: delete the attribute
FOREIGN = object()  # what a replaced module function hands back


# ---------------------------------------------------------------------------
# The entry points

@dataclass
class Entry:
    label: str
    fn: object            # module function, bound method or class
    args: tuple           # a valid call
    arrays: tuple = ()    # positions of array arguments, in the order they are coerced
    floats: tuple = ()    # positions of arguments converted to float
    target: str = ""      # a method: the module function it calls
    reads: tuple = ()     # a method: instance attributes it reads, in order
    np_free: bool = False  # reaches no NumPy function at all
    allocates: bool = True
    changes_x: bool = False
    calls_target: bool = True

    @property
    def module(self):
        return sys.modules[self.fn.__module__]

    @property
    def instance(self):
        return getattr(self.fn, "__self__", None)

    @property
    def constructor(self):
        return isinstance(self.fn, type)


def _method(name, inst, args, arrays=(), floats=(), reads=(), target=None, **kw):
    fn = getattr(inst, name)
    given = ", ".join(list(inspect.signature(fn).parameters)[:len(args)])
    return Entry(f"{type(inst).__name__}.{name}({given})", fn, args, arrays, floats,
                 target or name, reads, **kw)


# The aliases (compute, derivatives) are the very function objects of
# outputs and rhs, so the rows of those cover them.
ENTRIES = [
    Entry("combiner.outputs", combiner.outputs, (U42,), (0,)),
    Entry("Combiner()", combiner.Combiner, (), np_free=True, allocates=False),
    _method("outputs", COMBINER, (U42,), (0,)),

    Entry("dosingmixer.outputs", dosingmixer.outputs, (DOSE_U, 4e5), (0,), (1,)),
    Entry("DosingMixer()", dosingmixer.DosingMixer, (4e5,), (), (0,), allocates=False),
    _method("outputs", DOSER, (DOSE_U,), (0,), reads=("CARBONSOURCECONC",)),

    Entry("flowlag.init", flowlag.init, (LAG_X,), (0,)),
    Entry("flowlag.outputs", flowlag.outputs, (LAG_X, LAG_U, PAR1), (0, 1, 2)),
    Entry("flowlag.rhs", flowlag.rhs, (LAG_X, LAG_U, 1e-4), (0, 1), (2,)),
    Entry("flowlag.step", flowlag.step, (LAG_X, LAG_U, PAR1, 1e-4, 1e-5), (0, 1, 2), (3, 4)),
    Entry("flowlag.step T=0", flowlag.step, (LAG_X, LAG_U, PAR1, 0.0, 1e-5), (0, 1, 2), (3, 4)),
    Entry("FlowLag()", flowlag.FlowLag, (LAG_X, PAR1, 1e-4), (1, 0), (2,)),
    _method("initialize", LAG, (), reads=("x",), target="init", np_free=True, allocates=False, calls_target=False),
    _method("initialize", LAG, (LAG_X,), (0,), target="init", changes_x=True),
    _method("outputs", LAG, (LAG_U,), (0,), reads=("x", "PAR1")),
    _method("rhs", LAG, (LAG_U,), (0,), reads=("x", "T")),
    _method("rhs", LAG, (LAG_U, LAG_X), (1, 0), reads=("T",)),
    _method("step", LAG, (LAG_U, 1e-5), (0,), (1,), reads=("x", "PAR1", "T"), changes_x=True),

    Entry("bioreactor.init", bioreactor.init, (X,), (0,)),
    Entry("bioreactor.outputs", bioreactor.outputs, (X, U22, PAR1, 1333.0, 8.0, 0.0, 0.0),
          (0, 1, 2), (3, 4, 5, 6)),
    Entry("bioreactor.rhs", bioreactor.rhs, (X, U22, PAR1, 1333.0, 8.0, 0.0, 0.0, 1.0),
          (0, 1, 2), (3, 4, 5, 6, 7)),
    Entry("Bioreactor()", bioreactor.Bioreactor, (X, PAR1, 1333.0, 8.0, 0.0, 1.0, 1.0),
          (1, 0), (2, 3, 4, 5, 6)),
    _method("initialize", REACTOR, (), reads=("x",), target="init", np_free=True, allocates=False,
            calls_target=False),
    _method("initialize", REACTOR, (X,), (0,), target="init", changes_x=True),
    _method("outputs", REACTOR, (U22,), (0,), reads=("x", "PAR1", "VOL1", "SOSAT1", "TEMPMODEL", "ACTIVATE")),
    _method("rhs", REACTOR, (U22,), (0,),
            reads=("x", "PAR1", "VOL1", "SOSAT1", "TEMPMODEL", "ACTIVATE", "DECAY")),
    _method("rhs", REACTOR, (U22, X), (1, 0), reads=("PAR1", "VOL1", "SOSAT1", "TEMPMODEL", "ACTIVATE", "DECAY")),

    Entry("clarifier.init", clarifier.init, (XS,), (0,)),
    Entry("clarifier.outputs", clarifier.outputs, (XS, US, 0.0), (0, 1), (2,)),
    Entry("clarifier.rhs", clarifier.rhs, (XS, US, SETTLING, DIM, LAYER, PAR1, 0.0, 1.0, 1.0),
          (0, 1, 2, 3, 4, 5), (6, 7, 8)),
    Entry("Clarifier()", clarifier.Clarifier, (XS, SETTLING, DIM, LAYER, PAR1, 0.0, 1.0, 1.0),
          (1, 2, 3, 4, 0), (5, 6, 7)),
    _method("initialize", SETTLER, (), reads=("x",), target="init", np_free=True, allocates=False,
            calls_target=False),
    _method("initialize", SETTLER, (XS,), (0,), target="init", changes_x=True),
    _method("outputs", SETTLER, (US,), (0,), reads=("x", "TEMPMODEL")),
    _method("rhs", SETTLER, (US,), (0,),
            reads=("x", "SETTLERPAR", "DIM", "LAYER", "PAR1", "TEMPMODEL", "DECAY", "SETTLER")),
    _method("rhs", SETTLER, (US, XS), (1, 0),
            reads=("SETTLERPAR", "DIM", "LAYER", "PAR1", "TEMPMODEL", "DECAY", "SETTLER")),

    Entry("primaryclarifier.init", primaryclarifier.init, (X,), (0,)),
    Entry("primaryclarifier.outputs", primaryclarifier.outputs, (X, LAG_U, PAR1, 900.0, 0.65, 0.85, 0.007),
          (0, 1, 2), (3, 4, 5, 6)),
    Entry("primaryclarifier.rhs", primaryclarifier.rhs, (X, LAG_U, 900.0), (0, 1), (2,)),
    Entry("PrimaryClarifier()", primaryclarifier.PrimaryClarifier, (X, PAR1, 900.0, 0.65, 0.85, 0.007),
          (1, 0), (2, 3, 4, 5)),
    _method("initialize", PRIMARY, (), reads=("x",), target="init", np_free=True, allocates=False,
            calls_target=False),
    _method("initialize", PRIMARY, (X,), (0,), target="init", changes_x=True),
    _method("outputs", PRIMARY, (LAG_U,), (0,), reads=("x", "PAR1", "V", "f_corr", "f_X", "f_PS")),
    _method("rhs", PRIMARY, (LAG_U,), (0,), reads=("x", "V")),
    _method("rhs", PRIMARY, (LAG_U, X), (1, 0), reads=("V",)),

    Entry("separator.outputs", separator.outputs, (LAG_U, PAR1, 0.98, 70000.0), (0, 1), (2, 3)),
    Entry("Separator()", separator.Separator, (PAR1, 0.98, 70000.0), (0,), (1, 2), allocates=False),
    _method("outputs", THICKENER, (LAG_U,), (0,), reads=("PAR1", "f_cap", "TSS_u")),

    Entry("storagetank.init", storagetank.init, (TANK_X,), (0,)),
    Entry("storagetank.outputs", storagetank.outputs, (TANK_X, U22, PAR1, 160.0, 1.0), (0, 1, 2), (3, 4)),
    Entry("storagetank.rhs", storagetank.rhs, (TANK_X, U22, 160.0, 1.0), (0, 1), (2, 3)),
    Entry("StorageTank()", storagetank.StorageTank, (TANK_X, PAR1, 160.0, 1.0), (1, 0), (2, 3)),
    _method("initialize", TANK, (), reads=("x",), target="init", np_free=True, allocates=False,
            calls_target=False),
    _method("initialize", TANK, (TANK_X,), (0,), target="init", changes_x=True),
    _method("outputs", TANK, (U22,), (0,), reads=("x", "PAR1", "V_max", "V_min")),
    _method("rhs", TANK, (U22,), (0,), reads=("x", "V_max", "V_min")),
    _method("rhs", TANK, (U22, TANK_X), (1, 0), reads=("V_max", "V_min")),

    Entry("asm2adm.outputs", asm2adm.outputs, (LAG_U, IPAR), (0, 1)),
    Entry("AsmToAdm()", asm2adm.AsmToAdm, (IPAR,), (0,), allocates=False),
    _method("outputs", TO_ADM, (LAG_U,), (0,), reads=("IPAR",)),

    Entry("adm2asm.outputs", adm2asm.outputs, (ADM_U, PAR1, IPAR), (0, 1, 2)),
    Entry("AdmToAsm()", adm2asm.AdmToAsm, (PAR1, IPAR), (0, 1), allocates=False),
    _method("outputs", TO_ASM, (ADM_U,), (0,), reads=("PAR1", "IPAR")),
    Entry("digester.init", digester.init, (AD_X,), (0,)),
    Entry("digester.outputs", digester.outputs, (AD_X, AD_U, AD_PAR), (0, 1, 2)),
    Entry("digester.rhs", digester.rhs, (AD_X, AD_U, AD_PAR, 3400.0, 300.0), (0, 1, 2), (3, 4)),
    Entry("Digester()", digester.Digester, (AD_X, AD_PAR, 3400.0, 300.0), (1, 0), (2, 3)),
    _method("initialize", DIGESTER, (), reads=("x",), target="init", np_free=True, allocates=False,
            calls_target=False),
    _method("initialize", DIGESTER, (AD_X,), (0,), target="init", changes_x=True),
    _method("outputs", DIGESTER, (AD_U,), (0,), reads=("x", "PAR")),
    _method("rhs", DIGESTER, (AD_U,), (0,), reads=("x", "PAR", "V_liq", "V_gas")),
    _method("rhs", DIGESTER, (AD_U, AD_X), (1, 0), reads=("PAR", "V_liq", "V_gas")),
]


# ---------------------------------------------------------------------------
# The cases: every entry point on its success path and each error path

@dataclass
class Case:
    label: str
    entry: Entry
    args: tuple
    kwargs: dict = field(default_factory=dict)
    raises: type = None           # None: the call succeeds
    patches: tuple = ()           # (object, attribute, value or DELETE)
    returns: object = None        # the very object the call must return
    match: str = None             # what the error message says

    def __str__(self):
        return self.label


def _replace(args, position, value):
    args = list(args)
    args[position] = value
    return tuple(args)


def _unusable(value):
    """A stored attribute the module function refuses."""
    if isinstance(value, np.ndarray):
        return np.ones(len(value) + 1), ValueError
    return FloatRaises(), ZeroDivisionError


def _converted(e):
    """The same call with lists for the arrays and Fractions for the floats:
    every argument goes through the conversion and Python code runs."""
    args = list(e.args)
    for i in e.arrays:
        args[i] = args[i].tolist()
    for i in e.floats:
        args[i] = fractions.Fraction(args[i])
    return tuple(args)


def cases_of(e):
    case = lambda what, args, **kw: Case(f"{e.label} {what}", e, args, **kw)  # noqa: E731
    names = list(inspect.signature(e.fn).parameters)
    required = sum(p.default is inspect.Parameter.empty for p in inspect.signature(e.fn).parameters.values())
    mod = e.module

    yield case("ok", e.args)
    if e.args:
        yield case("ok by keyword", (), kwargs=dict(zip(names, e.args)))
    if e.arrays or e.floats:
        yield case("ok converted", _converted(e))
    yield case("too many arguments", e.args + (0.0,) * (len(names) - len(e.args) + 1), raises=TypeError,
               match="positional argument")
    if required:
        yield case("no arguments", (), raises=TypeError, match="positional argument")
    yield case("unexpected keyword", e.args, kwargs={"bogus": 1.0}, raises=TypeError,
               match="unexpected keyword argument 'bogus'")
    if e.args:
        yield case("repeated keyword", e.args, kwargs={names[0]: e.args[0]}, raises=TypeError,
                   match="multiple values")

    for i in e.arrays:
        yield case(f"{names[i]} too long", _replace(e.args, i, np.ones(len(e.args[i]) + 1)), raises=ValueError,
                   match="must be a 1D float64 array of length")
    if e.arrays:
        last = e.arrays[-1]
        yield case(f"{names[last]} 2-D", _replace(e.args, last, e.args[last].reshape(1, -1)), raises=ValueError,
                   match="wrong number of dimensions")
        yield case(f"{names[last]} unconvertible", _replace(e.args, last, object()), raises=TypeError,
                   match="float")
    for i in e.floats:
        yield case(f"{names[i]} float raises", _replace(e.args, i, FloatRaises()), raises=ZeroDivisionError)
        if e.constructor:   # float(np.asarray(v).ravel()[0]) of an empty array
            yield case(f"{names[i]} empty", _replace(e.args, i, []), raises=IndexError)

    if not e.np_free:
        yield case("np deleted", e.args, patches=((mod, "np", DELETE),), raises=NameError, match="'np'")
    if e.allocates:
        yield case("np.empty raises", e.args, raises=MemoryError,
                   patches=((mod, "np", NumpyStandIn(empty=refuse_memory)),))
        yield case("np.empty foreign", e.args, raises=TypeError, match="np.empty",
                   patches=((mod, "np", NumpyStandIn(empty=lambda n, dtype: [0.0] * n)),))
    if e.arrays:
        yield case("np.ascontiguousarray foreign", e.args, raises=TypeError, match="Cannot convert",
                   patches=((mod, "np", NumpyStandIn(ascontiguousarray=lambda a, dtype: FOREIGN)),))

    if e.instance is not None and e.calls_target:
        yield case(f"module {e.target} raises", e.args, patches=((mod, e.target, refuse),), raises=Refused)
    if e.instance is not None:
        if e.reads:
            last = e.reads[-1]
            yield case(f"self.{last} missing", e.args, patches=((e.instance, last, DELETE),),
                       raises=AttributeError)
            bad, error = _unusable(getattr(e.instance, last))
            if last != "x" or e.target != "init":   # initialize() copies any x
                yield case(f"self.{last} unusable", e.args, patches=((e.instance, last, bad),), raises=error)
        if e.target == "step":
            yield from step_method_cases(e)
        elif e.target == "init" and e.calls_target:   # the state is stored, then copied
            yield case("module init returns a foreign object", e.args,
                       patches=((mod, "init", lambda *a: FOREIGN),), raises=AttributeError)
        elif e.calls_target:
            yield case(f"module {e.target} returns a foreign object", e.args,
                       patches=((mod, e.target, lambda *a: FOREIGN),), returns=FOREIGN)


def step_method_cases(e):
    """FlowLag.step unpacks what the module step returns as (state, outputs)."""
    state, y = np.ones(21), np.ones(21)

    class FailingIterator:
        def __iter__(self):
            return self

        def __next__(self):
            raise Refused("fails while unpacked")

    class RefusesState(flowlag.FlowLag):
        def __setattr__(self, name, value):
            if name == "x" and "x" in vars(self):
                raise Refused("x is read-only here")
            super().__setattr__(name, value)

    returned = [
        ("a non-iterable", FOREIGN, TypeError),
        ("a triple", (state, y, y), ValueError),
        ("a single item", [state], ValueError),
        ("a failing iterator", FailingIterator(), Refused),
        ("a list pair", [state, y], None),
    ]
    for what, value, error in returned:
        yield Case(f"{e.label} module step returns {what}", e, e.args, raises=error,
                   patches=((e.module, "step", lambda *a, value=value: value),),
                   returns=y if error is None else None)
    refusing = RefusesState(LAG_X, PAR1, 1e-4)
    yield Case(f"{e.label} storing the state fails", Entry(e.label, refusing.step, e.args), e.args, raises=Refused)


def entry(label):
    return next(e for e in ENTRIES if e.label == label)


class FailsEvery:
    """An `np.empty` that refuses every n-th allocation."""

    def __init__(self, n):
        self.n, self.count = n, 0

    def __call__(self, *args, **kwargs):
        self.count += 1
        if self.count % self.n == 0:
            raise MemoryError("allocation refused")
        return np.empty(*args, **kwargs)


def refusing(cls, name):
    """A subclass whose instances refuse to store attribute `name`."""
    def __setattr__(self, key, value):
        if key == name:
            raise Refused(f"{name} is not stored here")
        object.__setattr__(self, key, value)
    return type(cls.__name__, (cls,), {"__module__": cls.__module__, "__setattr__": __setattr__})


def unaligned(a):
    """The values of `a` in a contiguous float64 array at an odd address."""
    out = np.frombuffer(bytearray(a.nbytes + 1), dtype=np.float64, offset=1, count=len(a))
    out[:] = a
    return out


def special_cases():
    """Error paths that belong to one function."""
    step = entry("flowlag.step")
    for what, rhs, error in [
        ("returns a list", lambda *a: [0.0] * 21, TypeError),
        ("returns a short array", lambda *a: np.zeros(20), ValueError),
        ("returns a 2-D array", lambda *a: np.zeros((1, 21)), ValueError),
        ("raises", refuse, Refused),
        ("missing", DELETE, NameError),
    ]:
        yield Case(f"flowlag.step module rhs {what}", step, step.args, raises=error,
                   patches=((flowlag, "rhs", rhs),))
    for what, outputs, error in [
        ("returns None", lambda *a: None, TypeError),
        ("returns a float32 array", lambda *a: np.zeros(21, dtype=np.float32), ValueError),
        ("raises", refuse, Refused),
        ("missing", DELETE, NameError),
    ]:
        yield Case(f"flowlag.step module outputs {what}", step, step.args, raises=error,
                   patches=((flowlag, "outputs", outputs),))
    # Each step allocates the state copy, rhs's derivative, the new state and
    # the outputs, in this order: refusing every third or fourth allocation
    # fails each call at the new state or at the outputs.
    for n, what in [(3, "the new state"), (4, "the outputs")]:
        yield Case(f"flowlag.step allocating {what} fails", step, step.args, raises=MemoryError,
                   patches=((flowlag, "np", NumpyStandIn(empty=FailsEvery(n))),))
    # With no lag the step coerces u itself, which a replaced rhs let through.
    no_lag = entry("flowlag.step T=0")
    yield Case("flowlag.step T=0 u too long past a lenient rhs", no_lag, _replace(no_lag.args, 1, np.ones(22)),
               raises=ValueError, patches=((flowlag, "rhs", lambda *a: np.zeros(21)),))

    rhs = entry("clarifier.rhs")
    bad_layer = np.array([0.0, 10.0])
    yield Case("clarifier.rhs feed layer 0", rhs, _replace(rhs.args, 4, bad_layer), raises=ValueError)
    method = entry("Clarifier.rhs(u)")
    yield Case("Clarifier.rhs feed layer 0", method, method.args, raises=ValueError,
               patches=((SETTLER, "LAYER", bad_layer),))

    # An unaligned array is read through an aligned copy.
    outputs = entry("bioreactor.outputs")
    odd = _replace(outputs.args, 0, unaligned(X))
    yield Case("bioreactor.outputs unaligned x ok", outputs, odd)
    yield Case("bioreactor.outputs unaligned x, PAR1 too long", outputs, _replace(odd, 2, np.ones(27)),
               raises=ValueError)

    # Constructors: the state comes from the module's init, and storing an
    # attribute can fail part-way.
    for label, last in [("DosingMixer()", "CARBONSOURCECONC"), ("FlowLag()", "T"),
                        ("Bioreactor()", "DECAY"), ("Clarifier()", "SETTLER")]:
        e = entry(label)
        for name in [last, "x"] if label != "DosingMixer()" else [last]:
            yield Case(f"{label} storing {name} fails", Entry(label, refusing(e.fn, name), e.args), e.args,
                       raises=Refused)
        if label != "DosingMixer()":
            yield Case(f"{label} module init raises", e, e.args, raises=Refused,
                       patches=((e.module, "init", refuse),))


CASES = [c for e in ENTRIES for c in cases_of(e)] + list(special_cases())


# ---------------------------------------------------------------------------
# Measuring

def watched_objects(case):
    """The objects whose references a call might keep: the callable, its
    arguments, the instance and its attributes, the module's public objects."""
    objs = [case.entry.fn, *case.args, *case.kwargs.values(), *(value for _, _, value in case.patches)]
    mod = case.entry.module
    objs += [getattr(mod, name) for name in ["np", *mod.__all__] if hasattr(mod, name)]
    inst = case.entry.instance
    if inst is not None:
        objs.append(inst)
        objs += [v for k, v in vars(inst).items() if not (k == "x" and case.entry.changes_x)]
    if case.returns is not None:
        objs.append(case.returns)
    return objs


def one_call(case):
    fn, args, kwargs = case.entry.fn, case.args, case.kwargs
    if case.raises is None:
        return lambda: fn(*args, **kwargs)
    error = case.raises

    def call():
        try:
            fn(*args, **kwargs)
        except error:
            pass
    return call


@pytest.mark.parametrize("case", CASES, ids=str)
def test_repeated_calls_leak_nothing(case, monkeypatch):
    inst = case.entry.instance
    if inst is not None and hasattr(inst, "x"):
        monkeypatch.setitem(vars(inst), "x", inst.x)   # put back whatever state the calls store
    for obj, name, value in case.patches:
        if value is DELETE:
            monkeypatch.delattr(obj, name)
        else:
            monkeypatch.setattr(obj, name, value)
    fn, args, kwargs = case.entry.fn, case.args, case.kwargs
    # The case takes the path it names.
    if case.raises is None:
        result = fn(*args, **kwargs)
        if case.returns is not None:
            assert result is case.returns
        del result
    else:
        with pytest.raises(case.raises, match=case.match):
            fn(*args, **kwargs)

    grown, changed = measure(one_call(case), watched_objects(case))
    assert not changed, f"reference counts changed: {changed}"
    assert grown < BOUND, f"traced memory grew by {grown} bytes over {CALLS} calls"


# ---------------------------------------------------------------------------
# The measurement itself sees a leak

def test_a_leaked_float_per_call_is_seen():
    kept = []
    grown, _ = measure(lambda: kept.append(float(len(kept)) + 0.5), [])
    assert grown >= CALLS * 24 >= 10 * BOUND


def test_a_kept_result_array_is_seen_with_its_data():
    kept = []
    grown, _ = measure(lambda: kept.append(combiner.outputs(U42)), [U42])
    assert grown >= CALLS * 21 * 8   # NumPy's data buffers are traced too


def test_a_one_off_growth_is_not_taken_for_a_leak():
    """A table that grows once, in one window, as the interpreter's own do."""
    kept, calls = [], [0]

    def call():
        calls[0] += 1
        if calls[0] == WARMUP + CALLS + CALLS // 2:
            kept.append(bytearray(50_000))
    grown, _ = measure(call, [])
    assert calls[0] == WARMUP + WINDOWS * CALLS and kept
    assert grown < BOUND


def test_a_leaked_reference_is_seen():
    obj = np.ones(3)
    grown, changed = measure(lambda: ctypes.pythonapi.Py_IncRef(ctypes.py_object(obj)), [obj], calls=100)
    assert changed == {0: WINDOWS * 100}
    for _ in range(WARMUP + WINDOWS * 100):
        ctypes.pythonapi.Py_DecRef(ctypes.py_object(obj))


# ---------------------------------------------------------------------------
# The plant engine's sparse LU and its native solver loop: every path,
# repeated, keeps nothing


def _csc_of_random(n, density, seed):
    """A random nonsingular sparse matrix as (indptr, indices, data), int64 indices."""
    from scipy import sparse

    rng = np.random.default_rng(seed)
    a = sparse.random(n, n, density=density, random_state=rng).toarray()
    a[np.arange(n), rng.permutation(n)] += 3.0
    m = sparse.csc_matrix(a)
    m.sort_indices()
    return m.indptr.astype(np.int64), m.indices.astype(np.int64), m.data.astype(float)


def test_the_sparse_lu_keeps_nothing_on_any_path():
    indptr, indices, data = _csc_of_random(30, 0.1, 15)
    b = np.ones(30)
    bad_indptr = np.array([0, 2, 1], dtype=np.int64)
    bad_order = np.zeros(30, dtype=np.int64)

    def every_path():
        good, lu = _engine.SparseLU(indptr, indices), _engine.SparseLU(indptr, indices)
        assert good.factor(data) and lu.factor(data)
        good.solve(b)
        assert good.order.size == 30
        assert not lu.factor(0.0 * data)
        each_raises(((lambda: lu.solve(b), RuntimeError), (lambda: good.solve(b[:-1]), ValueError),
                     (lambda: lu.factor(data[:-1]), ValueError),
                     (lambda: _engine.SparseLU(bad_indptr, indices), ValueError),
                     (lambda: _engine.SparseLU(indptr, indices, order=bad_order), ValueError)))
        _engine.fill_order(indptr, indices)

    grown, references = measure(every_path, (indptr, indices, data, b, bad_indptr, bad_order), warmup=100)
    assert not references
    assert grown < 2400, f"{grown} bytes kept over 1000 rounds"


@pytest.mark.skipif(not hasattr(_engine, "integrate"), reason="this build has no native solver loop")
def test_the_native_solver_loop_keeps_nothing_on_any_path():
    """Runs that finish, fail, raise or stop at their limit release what they took: the plant's callables,
    the arrays, CVODE's memory (tracemalloc sees only Python's allocations, so CVODE's show in the
    references the callables and arrays keep)."""
    decay, undefined = scalar_system(lambda z: -z), scalar_system(lambda z: float("nan"))
    raising = scalar_system(lambda z: 1.0 / 0.0)
    def progress(days):
        pass

    def every_path():
        assert integrate(decay, [0.0, 1.0, 2.0], rtol=1e-3, progress=progress, every=0.0)["failure"] is None
        assert integrate(undefined, [0.0, 2.0])["failure"] is not None
        for plant, error, limit in ((raising, ZeroDivisionError, None), (decay, _engine.DeadlineError, 0.0)):
            try:
                integrate(plant, [0.0, 1.0], limit=limit)
            except error:
                pass
            else:
                raise AssertionError(f"no {error.__name__}")

    # A float (24 bytes) kept per round would grow the traced memory by 24 000 bytes.
    grown, references = measure(every_path, (*decay, *raising, progress), calls=1000, warmup=50)
    assert not references
    assert grown < 2400, f"{grown} bytes kept over 1000 rounds"


@pytest.mark.skipif(not hasattr(_engine, "Run"), reason="this build has no native solver loop")
def test_a_run_advanced_restarted_and_held_keeps_nothing():
    """A run made, advanced, restarted, given held values, stopped and refused releases what it took."""
    from scalarsystem import ONE

    decay = scalar_system(lambda z: -z)
    indptr, indices, order = ONE
    z0, atol = np.array([1.0]), np.array([1e-10])
    stretch, late = np.array([0.0, 0.5, 1.0]), np.array([1.0, 2.0])

    def every_path():
        run = _engine.Run(decay, 0.0, z0, 1e-6, atol, indptr, indices, order)
        assert run.advance(stretch)["failure"] is None
        run.restart(1.0, run.state)
        assert run.advance(late)["failure"] is None and run.time == 2.0
        each_raises(((lambda: run.advance(stretch), ValueError),            # not where the run is
                     (lambda: run.hold(np.array([0]), np.array([1.0])), ValueError),   # an evolving state
                     (lambda: run.advance(np.array([2.0, 3.0]), limit=0.0), _engine.DeadlineError),
                     (lambda: run.advance(np.array([2.0, 3.0])), RuntimeError)))      # stopped: restart first

    grown, references = measure(every_path, (*decay, z0, atol, stretch, late), calls=300, warmup=30)
    assert not references
    assert grown < 2400, f"{grown} bytes kept over 300 rounds"
