"""The shape of every block module: namespace, class, signatures, import.

The generic calling protocol is exercised in depth on the mixing blocks
(test_protocol.py); this file checks that every module is declared with
the names, orders, defaults and argument counts its users rely on.
"""

import importlib
import subprocess
import sys
import textwrap

import pytest

# module: (functions with their parameters, class, methods in namespace
# order with their parameters after self (or the aliased name), constructor
# parameters)
MODULES = {
    "combiner": (
        {"outputs": "(u)"},
        "Combiner",
        [("__init__", "(self)"), ("outputs", "(self, u)"), ("compute", "outputs")],
    ),
    "dosingmixer": (
        {"outputs": "(u, CARBONSOURCECONC)"},
        "DosingMixer",
        [("__init__", "(self, CARBONSOURCECONC)"), ("outputs", "(self, u)"), ("compute", "outputs")],
    ),
    "flowlag": (
        {"init": "(XINIT)", "outputs": "(x, u, PAR1)", "rhs": "(x, u, T)", "step": "(x, u, PAR1, T, dt)"},
        "FlowLag",
        [("__init__", "(self, XINIT, PAR1, T)"), ("initialize", "(self, XINIT=None)"),
         ("outputs", "(self, u, x=None)"), ("rhs", "(self, u, x=None)"), ("derivatives", "rhs"),
         ("step", "(self, u, dt)")],
    ),
    "bioreactor": (
        {"init": "(XINIT)",
         "outputs": "(x, u, PAR1, VOL1, SOSAT1, TEMPMODEL=0.0, ACTIVATE=1.0)",
         "rhs": "(x, u, PAR1, VOL1, SOSAT1, TEMPMODEL=0.0, ACTIVATE=1.0, DECAY=1.0)"},
        "Bioreactor",
        [("__init__", "(self, XINIT1, PAR1, VOL1, SOSAT1, TEMPMODEL, ACTIVATE, DECAY)"),
         ("initialize", "(self, XINIT1=None)"), ("outputs", "(self, u, x=None)"),
         ("rhs", "(self, u, x=None)"), ("derivatives", "rhs")],
    ),
    "clarifier": (
        {"init": "(SETTLERINIT)", "outputs": "(x, u, TEMPMODEL=0.0)",
         "rhs": "(x, u, SETTLERPAR, DIM, LAYER, PAR1, TEMPMODEL=0.0, DECAY=1.0, SETTLER=1.0)"},
        "Clarifier",
        [("__init__", "(self, SETTLERINIT, SETTLERPAR, DIM, LAYER, PAR1, TEMPMODEL, DECAY, SETTLER)"),
         ("initialize", "(self, SETTLERINIT=None)"), ("outputs", "(self, u, x=None)"),
         ("rhs", "(self, u, x=None)"), ("derivatives", "rhs")],
    ),
    "digester": (
        {"init": "(XINIT)", "outputs": "(x, u, PAR)", "rhs": "(x, u, PAR, V_liq, V_gas)"},
        "Digester",
        [("__init__", "(self, XINIT, PAR, V_liq, V_gas)"), ("initialize", "(self, XINIT=None)"),
         ("outputs", "(self, u, x=None)"), ("rhs", "(self, u, x=None)"), ("derivatives", "rhs")],
    ),
    "primaryclarifier": (
        {"init": "(XINIT)", "outputs": "(x, u, PAR1, V, f_corr=0.65, f_X=0.85, f_PS=0.007)", "rhs": "(x, u, V)"},
        "PrimaryClarifier",
        [("__init__", "(self, XINIT, PAR1, V, f_corr, f_X, f_PS)"), ("initialize", "(self, XINIT=None)"),
         ("outputs", "(self, u, x=None)"), ("rhs", "(self, u, x=None)"), ("derivatives", "rhs")],
    ),
    "separator": (
        {"outputs": "(u, PAR1, f_cap, TSS_u)"},
        "Separator",
        [("__init__", "(self, PAR1, f_cap, TSS_u)"), ("outputs", "(self, u)"), ("compute", "outputs")],
    ),
    "storagetank": (
        {"init": "(XINIT)", "outputs": "(x, u, PAR1, V_max, V_min)", "rhs": "(x, u, V_max, V_min)"},
        "StorageTank",
        [("__init__", "(self, XINIT, PAR1, V_max, V_min)"), ("initialize", "(self, XINIT=None)"),
         ("outputs", "(self, u, x=None)"), ("rhs", "(self, u, x=None)"), ("derivatives", "rhs")],
    ),
    "asm2adm": (
        {"outputs": "(u, IPAR)"},
        "AsmToAdm",
        [("__init__", "(self, IPAR)"), ("outputs", "(self, u)"), ("compute", "outputs")],
    ),
    "adm2asm": (
        {"outputs": "(u, PAR1, IPAR)"},
        "AdmToAsm",
        [("__init__", "(self, PAR1, IPAR)"), ("outputs", "(self, u)"), ("compute", "outputs")],
    ),
}


@pytest.fixture(params=sorted(MODULES))
def block(request):
    name = request.param
    return importlib.import_module(f"sludgekit.{name}"), MODULES[name]


def test_namespace_in_declared_order(block):
    module, (functions, cls, _) = block
    own = [k for k in vars(module) if not k.startswith("__") or k in ("__all__", "__test__")]
    assert own == ["np", *functions, cls, "Block", "__all__", "__test__"]
    assert module.__all__ == [*functions, cls, "Block"]
    assert module.__test__ == {} and module.__doc__ is None
    assert module.Block is getattr(module, cls)


def test_functions_and_methods_carry_their_signatures(block):
    module, (functions, cls_name, methods) = block
    for name, signature in functions.items():
        f = getattr(module, name)
        assert (f.__name__, f.__qualname__, f.__module__, f.__doc__) == (name, name, module.__name__, None)
        assert f.__text_signature__ == signature
    cls = getattr(module, cls_name)
    # type() keeps __qualname__ out of the class __dict__.
    declared = [k for k in vars(cls) if k not in ("__dict__", "__weakref__")]
    assert declared == ["__module__", "__doc__", *(m for m, _ in methods)]
    assert cls.__qualname__ == cls_name and cls.__bases__ == (object,) and type(cls) is type
    for name, signature in methods:
        method = vars(cls)[name]
        if not signature.startswith("("):
            assert method is vars(cls)[signature]
            continue
        assert method.__qualname__ == f"{cls_name}.{name}"
        assert method.__text_signature__ == signature


def test_class_docstring_lists_the_constructor_parameters(block):
    module, (_, cls_name, methods) = block
    doc = getattr(module, cls_name).__doc__
    title, *rest = doc.split("\n")
    assert title.endswith((f"{module.__name__.rsplit('.', 1)[1]} block.", f"{cls_name} block.",
                           "combiner block. No parameters."))
    params = methods[0][1][len("(self"):-1].lstrip(", ")
    if params:
        assert rest == ["", "    Parameters:", "      " + params, "    "]
    else:
        assert rest == []


# Argument counts the binder reports: (call, arguments, message).
COUNTS = [
    ("bioreactor.init", 0, "init() takes exactly 1 positional argument (0 given)"),
    ("bioreactor.outputs", 4, "outputs() takes at least 5 positional arguments (4 given)"),
    ("bioreactor.outputs", 8, "outputs() takes at most 7 positional arguments (8 given)"),
    ("bioreactor.rhs", 9, "rhs() takes at most 8 positional arguments (9 given)"),
    ("bioreactor.Bioreactor", 6, "__init__() takes exactly 8 positional arguments (7 given)"),
    ("clarifier.outputs", 1, "outputs() takes at least 2 positional arguments (1 given)"),
    ("clarifier.rhs", 5, "rhs() takes at least 6 positional arguments (5 given)"),
    ("clarifier.rhs", 10, "rhs() takes at most 9 positional arguments (10 given)"),
    ("clarifier.Clarifier", 9, "__init__() takes exactly 9 positional arguments (10 given)"),
    ("flowlag.step", 4, "step() takes exactly 5 positional arguments (4 given)"),
    ("flowlag.FlowLag", 2, "__init__() takes exactly 4 positional arguments (3 given)"),
    ("digester.rhs", 4, "rhs() takes exactly 5 positional arguments (4 given)"),
    ("digester.Digester", 3, "__init__() takes exactly 5 positional arguments (4 given)"),
    ("primaryclarifier.outputs", 8, "outputs() takes at most 7 positional arguments (8 given)"),
    ("primaryclarifier.outputs", 3, "outputs() takes at least 4 positional arguments (3 given)"),
    ("storagetank.rhs", 3, "rhs() takes exactly 4 positional arguments (3 given)"),
    ("separator.Separator", 2, "__init__() takes exactly 4 positional arguments (3 given)"),
    ("adm2asm.outputs", 2, "outputs() takes exactly 3 positional arguments (2 given)"),
]


@pytest.mark.parametrize("target, nargs, message", COUNTS)
def test_argument_counts(target, nargs, message):
    module_name, attr = target.split(".")
    f = getattr(importlib.import_module(f"sludgekit.{module_name}"), attr)
    with pytest.raises(TypeError) as err:
        f(*[0.0] * nargs)
    assert str(err.value) == message


@pytest.mark.parametrize("target, message", [
    ("Bioreactor.initialize", "initialize() takes at most 2 positional arguments (3 given)"),
    ("Clarifier.rhs", "rhs() takes at least 2 positional arguments (1 given)"),
    ("FlowLag.step", "step() takes exactly 3 positional arguments (2 given)"),
])
def test_method_counts_include_self(target, message):
    cls_name, method = target.split(".")
    module = importlib.import_module(f"sludgekit.{cls_name.lower()}")
    obj = getattr(module, cls_name).__new__(getattr(module, cls_name))
    args = (1.0, 2.0) if method == "initialize" else (1.0,) if method == "step" else ()
    with pytest.raises(TypeError) as err:
        getattr(obj, method)(*args)
    assert str(err.value) == message


def test_failed_import_leaves_no_module_behind(tmp_path):
    # Without NumPy the import fails with the interpreter's own error and
    # leaves nothing in sys.modules; once NumPy is back it imports afresh.
    script = textwrap.dedent("""
        import sys
        sys.modules["numpy"] = None
        for name in ("combiner", "dosingmixer", "flowlag", "bioreactor", "clarifier", "digester",
                     "primaryclarifier", "separator", "storagetank", "asm2adm", "adm2asm"):
            try:
                __import__("sludgekit." + name)
            except ModuleNotFoundError as err:
                assert "numpy" in str(err), err
            else:
                raise SystemExit("imported without numpy: " + name)
            assert "sludgekit." + name not in sys.modules, name
        del sys.modules["numpy"]
        import sludgekit.clarifier as c
        assert c.np.__name__ == "numpy"
        print("ok")
    """)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                         cwd=tmp_path)  # away from the source tree
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "ok"


def _reactor_args():
    import numpy as np
    par = np.array([4.0, 10.0, 0.2, 0.5, 0.3, 0.5, 1.0, 0.4, 0.05, 0.8, 0.05, 3.0, 0.1, 0.8,
                    0.67, 0.24, 0.08, 0.08, 0.06, 0.75, 0.75, 0.75, 0.75, 0.75, 0.4, 0.4])
    x = np.linspace(1.0, 3.0, 21)
    x[14], x[15] = 18446.0, 15.0
    return x, np.r_[x, 240.0], par


def test_methods_read_attributes_as_python_does():
    # A method passes on `self.<name>`: an attribute set after construction,
    # a property of a subclass and a subclass's __getattr__ all count.
    import numpy as np
    from sludgekit import bioreactor

    x, u, par = _reactor_args()

    class Doubled(bioreactor.Bioreactor):
        reads = 0

        @property
        def VOL1(self):
            type(self).reads += 1
            return 2 * 1333.0

    class Fallback(bioreactor.Bioreactor):
        def __getattr__(self, name):
            if name == "DECAY":
                return 0.0
            raise AttributeError(name)

    plain = bioreactor.Bioreactor(x, par, 1333.0, 8.0, 0.0, 1.0, 1.0)
    plain.VOL1 = 500.0
    assert np.array_equal(plain.rhs(u), bioreactor.rhs(x, u, par, 500.0, 8.0, 0.0, 1.0, 1.0))

    doubled = Doubled.__new__(Doubled)
    doubled.__dict__.update(x=x, PAR1=par, SOSAT1=8.0, TEMPMODEL=0.0, ACTIVATE=1.0, DECAY=1.0)
    assert np.array_equal(doubled.rhs(u), bioreactor.rhs(x, u, par, 2666.0, 8.0, 0.0, 1.0, 1.0))
    assert Doubled.reads == 1

    fallback = Fallback(x, par, 1333.0, 8.0, 0.0, 1.0, 1.0)
    del fallback.DECAY
    assert np.array_equal(fallback.rhs(u), bioreactor.rhs(x, u, par, 1333.0, 8.0, 0.0, 1.0, 0.0))
    del fallback.VOL1
    with pytest.raises(AttributeError, match="VOL1"):
        fallback.rhs(u)


def test_methods_see_a_class_changed_after_calls():
    # A method may remember that the class defines none of the names it
    # reads; any change to the class (or a base) must undo that.
    import numpy as np
    from sludgekit import bioreactor

    x, u, par = _reactor_args()

    class Sub(bioreactor.Bioreactor):
        pass

    reactor = Sub(x, par, 1333.0, 8.0, 0.0, 1.0, 1.0)
    given_x = x * 1.5
    for _ in range(3):
        reactor.rhs(u, given_x)      # x passed: the stored x is not read
        reactor.rhs(u)
    Sub.x = property(lambda self: given_x)
    assert np.array_equal(reactor.rhs(u), bioreactor.rhs(given_x, u, par, 1333.0, 8.0, 0.0, 1.0, 1.0))
    del Sub.x
    bioreactor.Bioreactor.VOL1 = property(lambda self: 500.0)
    try:
        assert np.array_equal(reactor.rhs(u), bioreactor.rhs(x, u, par, 500.0, 8.0, 0.0, 1.0, 1.0))
    finally:
        del bioreactor.Bioreactor.VOL1
    assert np.array_equal(reactor.rhs(u), bioreactor.rhs(x, u, par, 1333.0, 8.0, 0.0, 1.0, 1.0))


def test_a_name_never_read_is_not_taken_as_absent_from_the_class():
    # Calls that pass x never look `x` up; a later call that reads it must
    # still find the class's own x.
    import numpy as np
    from sludgekit import bioreactor

    x, u, par = _reactor_args()
    class_x = x * 2.0

    class WithClassState(bioreactor.Bioreactor):
        x = property(lambda self: class_x)

    reactor = WithClassState.__new__(WithClassState)
    reactor.__dict__.update(x=x, PAR1=par, VOL1=1333.0, SOSAT1=8.0, TEMPMODEL=0.0, ACTIVATE=1.0, DECAY=1.0)
    for _ in range(3):
        reactor.rhs(u, x)
    assert np.array_equal(reactor.rhs(u), bioreactor.rhs(class_x, u, par, 1333.0, 8.0, 0.0, 1.0, 1.0))
