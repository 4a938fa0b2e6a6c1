"""The compiled plant engine against the plant composed from the block modules.

The engine composes the same kernels in the same order, so its
right-hand side, Jacobian, signals and whole runs must equal the Python
plant's to the last bit, in every configuration and under every built-in
influent.
"""

import itertools

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("scipy")
from enginecheck import assert_engine_is_the_plant, bits  # noqa: E402
from plantconfigs import CONFIGS  # noqa: E402
from sludgekit.plant import COMPONENTS, Plant, PlantConfig, influent  # noqa: E402
from sludgekit.plant import _native  # noqa: E402


TABLE = pd.DataFrame({"time": [0.0, 0.3, 0.55, 1.0], "Q": [15000.0, 22000.0, 19000.0, 16000.0],
                      "S_S": [60.0, 90.0, 75.0, 50.0], "S_NH": [25.0, 40.0, 33.0, 20.0], "X_S": [200.0, 260.0, 0.0, 180.0],
                      "S_ALK": 7.0, "TEMP": [15.0, 14.0, 14.5, 15.5], "D2": 1.0})

INFLUENTS = {
    "constant": lambda: influent.constant(),
    "diurnal": lambda: influent.diurnal(),
    "dry": lambda: influent.dry(seed=4),
    "rain": lambda: influent.rain(),
    "storm": lambda: influent.storm(),
    "seasonal": lambda: influent.seasonal(seed=1, days=20.0),      # rain from day 3.1 to 5.1
    "table-linear": lambda: influent.from_table(TABLE),
    "table-previous": lambda: influent.from_table(TABLE, interpolation="previous"),
}


@pytest.mark.parametrize("make", INFLUENTS.values(), ids=INFLUENTS.keys())
def test_native_influents_equal_the_python_ones(make):
    inflow = make()
    assert inflow.native is not None
    plant = Plant()
    y = plant.initial_state()
    engine = _native.engine(plant, inflow, y, plant.evolving())
    # Plain times, the rain and storm events with the first flush, the
    # fluctuations' wrap at the end of their period, table rows exactly,
    # before the first and after the last.
    times = np.r_[np.linspace(-0.5, 15.0, 1501), 8.5, 8.6, 9.5, 9.51, 9.52, 9.6, 9.75, 11.5, 11.55,
                  14.0 - 1e-12, 14.0, 0.3, 0.55, 1.0, 2.0]
    # The engine's influent shows in the derivatives: compare those, and
    # the influent through the Python plant's rhs.
    for t in times:
        a = plant.rhs(float(t), y, inflow)
        b = np.empty_like(a)
        engine.full_rhs(float(t), y, b)
        assert np.array_equal(bits(a), bits(b)), f"t = {t}"


@pytest.fixture(scope="module")
def storm():
    return influent.storm()


def visited(plant, inflow):
    """States a dynamic run visits (Python plant), with times across the storms too."""
    run = plant.simulate(0.25, influent=inflow, samples=6, progress=False)
    times = np.r_[run.time, run.time + 9.5, run.time + 11.5]
    return [(float(t), run.states[k % len(run.time)]) for k, t in enumerate(times)]


@pytest.mark.parametrize("settings", CONFIGS.values(), ids=CONFIGS.keys())
def test_rhs_jacobian_and_signals_equal_the_python_plant_bit_for_bit(settings, storm):
    plant = Plant(PlantConfig(engine="python", **settings))
    mask = plant.evolving()
    differences = plant._evolving_differences()[0]
    floor = np.full(int(mask.sum()), 1e-7)
    engine = _native.engine(plant, storm, plant.initial_state(), mask, differences, floor)
    layout = _native.SignalLayout.of(plant.config)
    for t, y in visited(plant, storm):
        assert_engine_is_the_plant(engine, plant, storm, t, y, mask, differences, floor, layout)


@pytest.mark.parametrize("name", ["default", "oxygen-and-nitrate-loops", "dose-and-return-loops"])
def test_whole_runs_are_identical_with_either_engine(name, storm):
    settings = CONFIGS[name]
    runs = [Plant(PlantConfig(engine=e, **settings)).simulate(0.3, influent=storm, progress=False)
            for e in ("python", "native")]
    assert np.array_equal(bits(runs[0].states), bits(runs[1].states))
    assert runs[0].evaluations == runs[1].evaluations
    assert runs[0].evaluate().indices == runs[1].evaluate().indices


def test_a_python_callable_influent_is_called_back(storm):
    seen = []

    def inflow(t):
        seen.append(t)
        return storm(t)

    runs = [Plant(PlantConfig(engine=e)).simulate(0.1, influent=f, progress=False)
            for e, f in (("python", storm), ("native", inflow))]
    assert seen
    assert np.array_equal(bits(runs[0].states), bits(runs[1].states))


STREAM = influent.constant()(0.0)

# What an influent may return besides a float64 array of 21 values: anything
# NumPy converts without an unsafe cast. Each form holds the values of the
# float64 stream its right-hand side is compared with.
FORMS = {
    "a row of DataFrame.to_numpy()": (lambda: pd.DataFrame([STREAM * 2.0, STREAM]).to_numpy()[1], STREAM),
    "a column of a 2-D array": (lambda: np.tile(STREAM, (3, 1)).T[:, 1], STREAM),
    "every other value": (lambda: np.repeat(STREAM, 2)[::2], STREAM),
    "reversed": (lambda: STREAM[::-1].copy()[::-1], STREAM),
    "big-endian": (lambda: STREAM.astype(">f8"), STREAM),
    "float32": (lambda: STREAM.astype(np.float32), STREAM.astype(np.float32).astype(float)),
    "int64": (lambda: np.round(STREAM).astype(np.int64), np.round(STREAM)),
    "a list": (lambda: [float(v) for v in STREAM], STREAM),
    "a tuple of ints and floats": (lambda: tuple(int(v) if v == int(v) else v for v in STREAM), STREAM),
    "a pandas Series": (lambda: pd.Series(STREAM), STREAM),
}


@pytest.fixture(scope="module")
def evaluators():
    """The solver's view of the reference plant under an influent, by engine."""
    from sludgekit.plant import _solve

    plants = {e: Plant(PlantConfig(engine=e)) for e in ("python", "native")}

    def make(engine, inflow):
        plant = plants[engine]
        mask = plant.evolving()
        return _solve._Evaluator(plant, inflow, plant.initial_state(), mask, plant._evolving_differences()[0],
                                 np.full(int(mask.sum()), 1e-7))

    return plants, make


@pytest.mark.parametrize("engine", ["python", "native"])
@pytest.mark.parametrize("form, values", FORMS.values(), ids=FORMS.keys())
def test_an_influent_is_taken_in_any_form_numpy_converts(form, values, engine, evaluators):
    plants, make = evaluators
    given = form()
    fixed = np.array(values, dtype=float)
    z = plants[engine].initial_state()[plants[engine].evolving()]
    a = make(engine, lambda t: given).evolving_rhs(0.5, z)
    b = make(engine, lambda t: fixed).evolving_rhs(0.5, z)
    assert np.array_equal(bits(a), bits(b))


@pytest.mark.parametrize("inflow, error, words", [
    (lambda t: 1.0 / 0.0, ZeroDivisionError, "division"),
    (lambda t: np.ones(20), ValueError, r"returned 20 values \(shape \(20,\)\) at day 0; a stream holds 21 values"),
    (lambda t: [1.0] * 21 + [2.0], ValueError, "returned 22 values"),
    (lambda t: np.ones((1, 21)), ValueError, r"returned 21 values \(shape \(1, 21\)\)"),
    (lambda t: 3.0, ValueError, r"returned 1 values \(shape \(\)\)"),
    (lambda t: "stream", TypeError, "returned values of type <U6 at day 0, not numbers"),
    (lambda t: np.ones(21, dtype=complex), TypeError, "complex128 at day 0, not numbers"),
    (lambda t: [1.0] * 20 + [None], TypeError, "returned values of type object"),
    (lambda t: [1.0] * 20 + [[2.0, 3.0]], TypeError, "returned a list at day 0, not 21 numbers: .*inhomogeneous"),
    (lambda t: np.where(np.arange(21) == 9, np.nan, STREAM), ValueError,
     "returned S_NH = nan at day 0; a stream holds finite values"),
    (lambda t: [np.inf if k == 14 else v for k, v in enumerate(STREAM)], ValueError, "returned Q = inf at day 0"),
])
@pytest.mark.parametrize("engine", ["python", "native"])
def test_errors_of_a_python_influent_name_it_in_either_engine(inflow, error, words, engine):
    with pytest.raises(error, match=words):
        Plant(PlantConfig(engine=engine)).simulate(0.1, influent=inflow, progress=False)


@pytest.mark.parametrize("form", ["a list", "a row of DataFrame.to_numpy()"])
def test_a_run_on_an_influent_of_another_form_is_the_run_on_its_values(form):
    constant = influent.constant()
    plant = Plant(PlantConfig(rtol=1e-6, atol=1e-6))     # the same tolerances for both influents
    given = FORMS[form][0]()
    runs = [plant.simulate(0.1, influent=f, progress=False) for f in (constant, lambda t: given)]
    assert np.array_equal(bits(runs[0].states), bits(runs[1].states))


def test_native_jacobian_holds_every_entry_of_dense_differences(storm):
    plant = Plant(PlantConfig(oxygen_control="pi", nitrate_control=True, reactive_settler=True))
    mask = plant.evolving()
    differences, _ = plant._evolving_differences()
    y = plant.simulate(0.2, influent=storm, samples=2, progress=False).states[-1]
    engine = _native.engine(plant, storm, y, mask, differences, np.full(int(mask.sum()), 1e-7))
    z = y[mask]
    f0 = np.empty(len(z))
    engine.rhs(0.2, z, f0)
    structure = differences.pattern.toarray()
    seen = np.zeros_like(structure)
    moved, f = z.copy(), np.empty(len(z))
    for j in range(len(z)):
        for step in (1e-6, 1e-2):
            moved[j] = z[j] + step * max(1.0, abs(z[j]))
            engine.rhs(0.2, moved, f)
            seen[:, j] |= f != f0
        moved[j] = z[j]
    assert not (seen & ~structure).any()
    assert seen.sum() > 0.5 * structure.sum()


@pytest.mark.parametrize("bad, words", [
    ({"evolving": np.array([0, 10_000])}, "out of range"),
    ({"state": np.zeros(5)}, "do not fit the plant"),
    ({"state": np.zeros(400)}, "the plant has 326"),
    ({"influents": [3.0]}, "description dict or a callable"),
    ({"influents": [{"kind": "tide"}]}, "unknown influent kind"),
    ({"settlers": {"layer": np.array([11.0, 10.0])}}, "feed layer"),
])
def test_a_malformed_description_is_refused(bad, words):
    plant = Plant()
    description = _native.describe(plant, plant.influent, plant.initial_state(), plant.evolving())
    for key, value in bad.items():
        if isinstance(description[key], dict):
            description[key] = dict(description[key], **value)
        else:
            description[key] = value
    with pytest.raises((ValueError, TypeError), match=words):
        _native.Engine(description)


def test_dynamic_runs_at_the_default_tolerances_keep_close_to_a_tight_reference():
    steady = Plant().steady_state(progress=False)
    inflow = influent.diurnal()
    runs = {rtol: Plant(PlantConfig(rtol=rtol, atol=1e-10 if rtol == 1e-10 else "auto")).simulate(
        3.0, influent=inflow, start=steady, samples=3 * 24 + 1, progress=False) for rtol in ("auto", 1e-10)}
    default, tight = runs["auto"], runs[1e-10]
    effluent = np.abs(default.effluent.values - tight.effluent.values) / np.maximum(np.abs(tight.effluent.values), 1)
    assert effluent.max() < 1e-5
    plant = Plant()
    gap = np.abs(default.states - tight.states) / np.maximum(np.abs(tight.states), 1.0)
    assert gap[:, plant.evolving()].max() < 1e-3
    # The loose tolerance of constant runs would stray much further here.
    loose = Plant(PlantConfig(rtol=1e-6, atol=1e-6)).simulate(3.0, influent=inflow, start=steady,
                                                             samples=3 * 24 + 1, progress=False)
    strayed = np.abs(loose.effluent.values - tight.effluent.values) / np.maximum(np.abs(tight.effluent.values), 1)
    assert strayed.max() > 5 * effluent.max()


def test_derivatives_written_over_the_state_they_read_are_right():
    plant = Plant()
    y = plant.initial_state()
    engine = _native.engine(plant, plant.influent, y, plant.evolving())
    expected = np.empty_like(y)
    engine.full_rhs(0.5, y, expected)
    shared = y.copy()
    engine.full_rhs(0.5, shared, shared)
    assert np.array_equal(bits(shared), bits(expected))
    buffer = np.r_[y, 0.0]
    engine.full_rhs(0.5, buffer[:-1], buffer[1:])       # overlapping, shifted by one
    assert np.array_equal(bits(buffer[1:]), bits(expected))


# -- the dependency patterns the kernels declare ----------------------------------

@pytest.fixture(scope="module")
def operating_point():
    """Block inputs of the reference plant a little way into a diurnal run."""
    plant = Plant(PlantConfig(reactive_settler=True))
    inflow = influent.diurnal()
    y = plant.simulate(0.3, influent=inflow, samples=2, progress=False).states[-1]
    s = plant.streams(0.3, y, inflow)
    c = plant.config
    return {
        "reactor": (y[plant.reactor_slices[2]], np.r_[s["reactor3_inflow"], 240.0]),
        "settler": (y[plant.settler_slice], np.r_[s["settler_feed"], c.q_return, c.q_waste]),
        "lag": (y[plant.lag_slice], s["return_sludge"]),
        "mix": np.r_[s["influent"], s["internal_recycle"]],
        "par": c.par1, "settling": c.settler_parameters, "dim": np.array([c.settler_area, c.settler_depth]),
    }


def block_functions(p):
    """Each kernel as a function of its inputs concatenated, with its switches: (name, switches, f, inputs)."""
    from sludgekit import bioreactor, clarifier, combiner, dosingmixer, flowlag

    par = p["par"]
    x, u = p["reactor"]
    held = u.copy()
    held[21] = -1.0                       # set-point mode
    xs, us = p["settler"]
    xl, ul = p["lag"]
    lag_x = xl
    cases = []
    for t, d, h in itertools.product((0, 1), repeat=3):
        v = np.r_[x, held if h else u]
        cases.append(("bioreactor.rhs", (t, d, h),
                      lambda v, t=t, d=d: bioreactor.rhs(v[:21], v[21:], par, 1333.0, 8.0, t, 1.0, d), v))
    for t, a in itertools.product((0, 1), repeat=2):
        cases.append(("bioreactor.outputs", (t, a),
                      lambda v, t=t, a=a: bioreactor.outputs(v[:21], v[21:], par, 1333.0, 8.0, t, a), np.r_[x, u]))
    cases += [
        ("combiner.outputs", (), combiner.outputs, p["mix"]),
        ("dosingmixer.outputs", (), lambda v: dosingmixer.outputs(v, 400000.0), np.r_[2.0, p["mix"][:21]]),
        ("flowlag.rhs", (), lambda v: flowlag.rhs(v[:21], v[21:], 0.01), np.r_[xl, ul]),
        ("flowlag.outputs", (), lambda v: flowlag.outputs(v, ul, par), lag_x),
        ("clarifier.outputs", (), lambda v: clarifier.outputs(v[:200], v[200:]), np.r_[xs, us]),
    ]
    for f, t, d, r in itertools.product(range(1, 11), (0, 1), (0, 1), (0, 1)):
        cases.append(("clarifier.rhs", (f, t, d, r),
                      lambda v, f=f, t=t, d=d, r=r: clarifier.rhs(v[:200], v[200:], p["settling"], p["dim"],
                                                                  np.array([f, 10.0]), par, t, d, r), np.r_[xs, us]))
    return cases + sludge_line_functions(p)


def short_of_nitrogen(sludge):
    s = sludge.copy()
    for name, value in (("S_NH", 1.0), ("S_ND", 0.7), ("X_ND", 45.0), ("S_ALK", 0.01), ("S_NO", 0.0)):
        s[COMPONENTS.index(name)] = value
    return s


def sludge_line_functions(p):
    """The sludge line's kernels, the same way: at a raw-water tank, a sludge, a storage tank normal, full
    and empty, and the digester's outflow."""
    from sludgekit import adm2asm, asm2adm, digester, primaryclarifier, separator, storagetank
    from sludgekit.plant.digestion import DIGESTED_START, REFERENCE_FEED, parameters
    from sludgekit.plant.sludgeline import interface_parameters

    par, ipar = p["par"], interface_parameters()
    raw = p["mix"][:21].copy()
    sludge = p["reactor"][0].copy()              # a reactor's contents: an activated sludge
    sludge[14], sludge[7], sludge[8] = 385.0, 0.5, 6.0       # at a waste flow, with oxygen and nitrate
    tank = raw.copy()
    cases = [
        ("primaryclarifier.rhs", (), lambda v: primaryclarifier.rhs(v[:21], v[21:], 900.0), np.r_[raw, raw]),
        ("primaryclarifier.outputs", (), lambda v: primaryclarifier.outputs(v[:21], v[21:], par, 900.0),
         np.r_[raw, raw]),
        ("separator.outputs", (), lambda v: separator.outputs(v, par, 0.98, 70000.0), sludge),
        ("asm2adm.outputs", (), lambda v: asm2adm.outputs(v, ipar), sludge),
        # Raw water: its oxygen taken from S_S, amino acids limited by S_ND, proteins by X_ND.
        ("asm2adm.outputs", (), lambda v: asm2adm.outputs(v, ipar), np.r_[raw[:7], 2.0, raw[8:]]),
        # A thickened sludge short of nitrogen for its soluble inerts (proteins give it up), whose
        # ammonium outweighs its alkalinity (strong anions).
        ("asm2adm.outputs", (), lambda v: asm2adm.outputs(v, ipar), short_of_nitrogen(sludge)),
        ("adm2asm.outputs", (), lambda v: adm2asm.outputs(v, par, ipar),
         digester.outputs(DIGESTED_START, REFERENCE_FEED, parameters())[:33]),
    ]
    for volume, q_out in ((80.0, 150.0), (160.0, 50.0), (1.0, 400.0), (80.0, -1.0)):
        tank[14] = volume
        inflow = np.r_[sludge[:14], 200.0, sludge[15:], q_out]
        for kernel in ("rhs", "outputs"):
            f = (lambda v: storagetank.rhs(v[:21], v[21:], 160.0, 1.0)) if kernel == "rhs" else \
                (lambda v: storagetank.outputs(v[:21], v[21:], par, 160.0, 1.0))
            cases.append((f"storagetank.{kernel}", (), f, np.r_[tank, inflow]))
    return cases


def test_every_kernel_declares_every_input_its_outputs_read(operating_point):
    seen_by_kernel = {}
    for name, switches, f, v in block_functions(operating_point):
        declared = _native.reads(name, *switches)
        f0 = f(v)
        assert declared.shape == (len(f0), len(v)), name
        seen = np.zeros_like(declared)
        for j in range(len(v)):
            for step in (1e-6, 1e-2):
                for sign in (1.0, -1.0):
                    moved = v.copy()
                    moved[j] += sign * step * max(1.0, abs(v[j]))
                    seen[:, j] |= f(moved) != f0
        missing = np.argwhere(seen & ~declared)
        assert not len(missing), f"{name}{switches}: output <- input {missing[:5].tolist()} not declared"
        key = (name, switches)
        seen_by_kernel[key] = seen_by_kernel.get(key, np.zeros_like(seen)) | seen
    # The differences see most of what is declared (over the points a kernel is tried at: a kernel that
    # branches reads some inputs in one branch only), so a missing entry would show.
    for (name, switches), seen in seen_by_kernel.items():
        assert seen.sum() > 0.6 * _native.reads(name, *switches).sum(), (name, switches)


@pytest.mark.parametrize("args, error, words", [
    (("reactor.rhs",), ValueError, "no kernel named"),
    (("bioreactor.rhs", 1), TypeError, "takes 3 switches"),
    (("clarifier.rhs", 11, 0, 0, 0), ValueError, "feed layer"),
    ((3,), TypeError, "kernel name"),
])
def test_reads_refuses_unknown_kernels_and_switches(args, error, words):
    with pytest.raises(error, match=words):
        _native.reads(*args)


def test_an_error_looking_up_the_description_reaches_the_caller():
    class Colliding:
        armed = False

        def __hash__(self):
            return hash("state")

        def __eq__(self, other):
            if Colliding.armed:
                raise RuntimeError("comparison refused")
            return False

    plant = Plant()
    description = _native.describe(plant, plant.influent, plant.initial_state(), plant.evolving())
    state = description.pop("state")
    description[Colliding()] = 0          # before "state" in the probe sequence
    description["state"] = state
    Colliding.armed = True
    with pytest.raises(RuntimeError, match="comparison refused"):
        _native.Engine(description)
