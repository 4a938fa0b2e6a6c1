"""PlantConfig (settings, checks, TOML) and the named model parameters."""

import dataclasses
import math

import numpy as np
import pytest

pytest.importorskip("scipy")
from sludgekit.plant import PlantConfig, parameters  # noqa: E402

# PAR1 of the reference plant, written out element by element.
REFERENCE_PAR1 = [4.0, 10.0, 0.2, 0.5, 0.3, 0.5, 1.0, 0.4, 0.05, 0.8, 0.05, 3.0, 0.1, 0.8, 0.67, 0.24, 0.08,
                  0.08, 0.06, 0.75, 0.75, 0.75, 0.75, 0.75, 0.4, 0.4]
REFERENCE_SETTLING = [250.0, 474.0, 0.000576, 0.00286, 0.00228, 3000.0]


def round_trip(config, tmp_path):
    path = tmp_path / "plant.toml"
    text = config.to_toml(path)
    assert path.read_text(encoding="utf-8") == text
    return PlantConfig.from_toml(path)


# -- TOML ---------------------------------------------------------------------

@pytest.mark.parametrize("changes", [
    {},
    {"kinetic": {"mu_H": 3.5, "K_NH": 0.7}, "settling": {"v_0": 500.0}},
    {"reactor_volumes": [800.0, 1200.0, 1500.0], "kla": [0.0, 120.0, 60.5], "dose_reactor": 3,
     "reactive_settler": True, "temperature_model": True, "activate": True, "anoxic_decay": True,
     "solver": "bdf", "influent": "diurnal", "days": 2.5, "rtol": 1e-8, "feed_layer": 7, "engine": "python"},
    {"influent": 'C:\\data\\"dry" week é.csv', "dose_flow": 2.0},
    {"influent": "storm", "influent_mean_flow": 40000.0, "influent_seed": 7,
     "influent_components": {"S_NH": 40.0, "X_S": 180.25, "D1": 2.5}},
    {"influent_flow": 21000.5, "influent_components": {"S_ALK": 5.0}},
], ids=["defaults", "parameters", "lists-bools-strings", "quoted-path", "influent-mean-flow", "influent-flow"])
def test_toml_round_trip_gives_an_equal_config(changes, tmp_path):
    config = PlantConfig(**changes)
    back = round_trip(config, tmp_path)
    for f in dataclasses.fields(PlantConfig):
        if f.name not in ("kinetic", "settling"):
            assert getattr(back, f.name) == getattr(config, f.name), f.name
    # What the blocks get must be the same whatever the tables hold.
    np.testing.assert_array_equal(back.par1, config.par1)
    np.testing.assert_array_equal(back.settler_parameters, config.settler_parameters)
    assert back == config


def test_toml_round_trip_of_a_string_with_a_line_break(tmp_path):
    # A file name may hold any character; the written TOML must still parse.
    config = PlantConfig(influent="week 1\nrain.csv")
    assert round_trip(config, tmp_path).influent == config.influent


def test_a_file_with_some_settings_keeps_the_defaults_for_the_rest(tmp_path):
    path = tmp_path / "part.toml"
    path.write_text('q_waste = 400\nkla = [0, 0, 100, 100, 50]\nsolver = "bdf"\n\n[kinetic]\nmu_H = 3.5\n')
    config = PlantConfig.from_toml(path)
    assert config == PlantConfig(q_waste=400.0, kla=(0.0, 0.0, 100.0, 100.0, 50.0), solver="bdf",
                                 kinetic={"mu_H": 3.5})
    assert config.q_return == 18446.0 and config.reactor_volumes == PlantConfig().reactor_volumes
    assert config.par1[0] == 3.5 and config.par1[1] == 10.0


def test_to_toml_comments_every_setting_with_its_unit():
    text = PlantConfig().to_toml()
    lines = text.splitlines()
    for name, unit in (("q_return", "m3/d"), ("reactor_volumes", "m3"), ("kla", "1/d"), ("days", "d"),
                       ("temperature", "degC"), ("oxygen_saturation", "g O2/m3")):
        k = next(i for i, line in enumerate(lines) if line.startswith(f"{name} = "))
        assert lines[k - 1].startswith("#") and lines[k - 1].endswith(f"[{unit}]"), name
    assert "[kinetic]" in lines and "[settling]" in lines
    for name, unit in (("influent_flow", "m3/d"), ("influent_mean_flow", "m3/d")):
        k = lines.index(next(line for line in lines if line.startswith(f"{name} = ")))
        assert lines[k - 1].startswith("#") and lines[k - 1].endswith(f"[{unit}]"), name
    components = lines[lines.index("[influent_components]"):]
    for line in ("S_I = 30.0  # g COD/m3", "S_NH = 31.56  # g N/m3", "S_ALK = 7.0  # mol/m3",
                 "TSS = 211.2675  # g SS/m3", "X_BA = 0.0  # g COD/m3", "D5 = 0.0  # -"):
        assert line in components


# -- checks ---------------------------------------------------------------------

@pytest.mark.parametrize("changes, word", [
    ({"reactor_volumes": [1000.0, -1.0, 1333.0, 1333.0, 1333.0]}, "reactor_volumes"),
    ({"reactor_volumes": []}, "reactor_volumes"),
    ({"q_internal": -1.0}, "q_internal"),
    ({"q_waste": -0.5}, "q_waste"),
    ({"dose_flow": -2.0}, "dose_flow"),
    ({"q_return": 0.0}, "q_return"),
    ({"days": 0.0}, "days"),
    ({"days": -3.0}, "days"),
    ({"days": float("nan")}, "days"),
    ({"feed_layer": 0}, "feed_layer"),
    ({"feed_layer": 11}, "feed_layer"),
    ({"feed_layer": 2.5}, "feed_layer"),
    ({"kla": [0.0, 0.0, 240.0]}, "kla"),
    ({"kla": [0.0, 0.0, 240.0, -1.0, 84.0]}, "kla"),
    ({"dose_reactor": 0}, "dose_reactor"),
    ({"dose_reactor": 6}, "dose_reactor"),
    ({"kinetic": {"mu_X": 1.0}}, "mu_X"),
    ({"kinetic": {"mu_H": 0.0}}, "mu_H"),
    ({"kinetic": {"mu_H": -4.0}}, "mu_H"),
    ({"settling": {"v_max": -1.0}}, "v_max"),
    ({"solver": "euler"}, "solver"),
    ({"engine": "fortran"}, "engine"),
    ({"rtol": "tight"}, "rtol"),
    ({"rtol": 0.0}, "rtol"),
    ({"rtol": 1.5}, "rtol"),
    ({"atol": -1e-6}, "atol"),
    ({"reactive_settler": 1}, "reactive_settler"),
    ({"influent_flow": 0.0}, "influent_flow must be positive"),
    ({"influent_flow": math.inf}, "influent_flow must be a finite"),
    ({"influent_flow": 2e7}, "influent_flow must be positive and at most"),
    ({"influent_mean_flow": -40000.0}, "influent_mean_flow must be positive"),
    ({"influent_mean_flow": math.nan}, "influent_mean_flow must be a finite"),
    ({"influent_mean_flow": "weekly"}, "influent_mean_flow must be 'auto'"),
    ({"influent_mean_flow": 40000.0, "influent_flow": 30000.0}, "both set the influent's flow"),
    ({"influent_seed": -1}, "influent_seed must be a whole number of at least 0"),
    ({"influent_seed": 2.5}, "influent_seed must be a whole number"),
    ({"influent_components": {"S_XX": 1.0}}, "influent_components: unknown component 'S_XX'"),
    ({"influent_components": {"S_NH": -0.5}}, "influent_components: S_NH must be a concentration of at least 0"),
    ({"influent_components": {"X_S": math.nan}}, "influent_components: X_S must be a finite"),
    ({"influent_components": {"S_S": "lots"}}, "influent_components: S_S must be a number"),
    ({"influent_components": {"Q": 20000.0}}, "Q is not a concentration; set it as influent_flow"),
    ({"influent_components": {"TEMP": 12.0}}, "TEMP is not a concentration; set it as temperature"),
    ({"influent_components": [30.0, 69.5]}, "influent_components must be a table"),
])
def test_bad_settings_are_refused_by_name(changes, word):
    with pytest.raises(ValueError, match=word):
        PlantConfig(**changes)


@pytest.mark.parametrize("text, word", [
    ("q_waste = 385.0\nbogus_flow = 3.0\n", "bogus_flow"),
    ("[kinetic]\nmu_Q = 1.0\n", "mu_Q"),
    ("q_waste = = 3\n", "not valid TOML"),
    ("feed_layer = 12\n", "feed_layer"),
])
def test_bad_toml_files_are_refused(text, word, tmp_path):
    path = tmp_path / "bad.toml"
    path.write_text(text)
    with pytest.raises(ValueError, match=word):
        PlantConfig.from_toml(path)


def test_influent_settings_from_a_file_keep_the_reference_for_the_rest(tmp_path):
    path = tmp_path / "influent.toml"
    path.write_text('influent = "dry"\ninfluent_mean_flow = 40000\ninfluent_seed = 3\n\n'
                    '[influent_components]\nS_NH = 40\n')
    config = PlantConfig.from_toml(path)
    assert config.influent_mean_flow == 40000.0 and config.influent_seed == 3
    components = config.influent_components
    assert components["S_NH"] == 40.0 and components["S_I"] == 30.0 and components["X_BA"] == 0.0
    assert config == PlantConfig(influent="dry", influent_mean_flow=40000.0, influent_seed=3,
                                 influent_components={"S_NH": 40.0})


def test_replace_checks_the_changed_setting():
    with pytest.raises(ValueError, match="q_return"):
        PlantConfig().replace(q_return=-5.0)
    assert PlantConfig().replace(dose_flow=2.0).dose_flow == 2.0


# -- parameters -------------------------------------------------------------------

def test_default_parameter_vectors_are_the_reference_ones():
    np.testing.assert_array_equal(parameters.kinetic(), REFERENCE_PAR1)
    np.testing.assert_array_equal(parameters.settling(), REFERENCE_SETTLING)
    np.testing.assert_array_equal(PlantConfig().par1, REFERENCE_PAR1)


@pytest.mark.parametrize("build, name, position, value", [
    (parameters.kinetic, "mu_H", 0, 3.5),
    (parameters.kinetic, "eta_bA", 25, 0.2),
    (parameters.kinetic, "Y_A", 15, 0.3),
    (parameters.settling, "v_0", 1, 500.0),
    (parameters.settling, "X_t", 5, 2500.0),
])
def test_a_named_value_changes_its_element_only(build, name, position, value):
    default = build()
    changed = build(**{name: value})
    assert changed[position] == value
    assert np.flatnonzero(changed != default).tolist() == [position]
    np.testing.assert_array_equal(build({name: value}), changed)


@pytest.mark.parametrize("build, bad", [
    (parameters.kinetic, {"mu": 1.0}), (parameters.settling, {"mu_H": 1.0}),
    (parameters.kinetic, {"K_S": "ten"}), (parameters.kinetic, {"k_h": 0.0}),
    (parameters.settling, {"r_h": float("inf")}),
])
def test_unknown_or_bad_parameters_are_refused_by_name(build, bad):
    (name,) = bad
    with pytest.raises(ValueError, match=name):
        build(bad)


def test_describe_and_table_list_every_parameter():
    text = parameters.describe(kinetic_values={"mu_H": 3.5})
    rows = {line.split()[1]: line for line in text.splitlines() if line[:2].strip().isdigit()}
    assert set(rows) == set(parameters.kinetic_names()) | set(parameters.settling_names())
    assert "3.5" in rows["mu_H"].split() and "474" in rows["v_0"].split()
    frame = parameters.table("kinetic", {"b_H": 0.25})
    assert list(frame.index) == list(parameters.kinetic_names())
    assert frame.loc["b_H", "value"] == 0.25 and frame.loc["b_H", "default"] == 0.3
    np.testing.assert_array_equal(parameters.table("settling")["value"], REFERENCE_SETTLING)


@pytest.mark.parametrize("rtol, atol, dynamic, expected", [
    ("auto", "auto", False, (1e-6, 1e-6)),
    ("auto", "auto", True, (1e-8, 1e-7)),
    (1e-5, "auto", True, (1e-5, 1e-7)),
    ("auto", 1e-9, False, (1e-6, 1e-9)),
])
def test_automatic_tolerances_follow_the_influent(rtol, atol, dynamic, expected):
    assert PlantConfig(rtol=rtol, atol=atol).tolerances(dynamic) == expected


# -- ranges -------------------------------------------------------------------------

@pytest.mark.parametrize("changes, words", [
    ({"temperature": 288.15}, ["temperature", "liquid water", "kelvin", "15 degC"]),
    ({"temperature": -4.0}, ["temperature", "from 0 to 100"]),
    ({"temperature": 1e300}, ["temperature", "1e+300"]),
    ({"q_internal": 1e8}, ["q_internal", "1e+07 m3/d"]),
    ({"q_return": 5e7}, ["q_return", "1e+07 m3/d"]),
    ({"dose_flow": 1e12}, ["dose_flow", "1e+07 m3/d"]),
    ({"reactor_volumes": [1000.0, 1000.0, 1333.0, 1333.0, 2e7]}, ["reactor_volumes", "1e+07 m3"]),
    ({"kla": [0.0, 0.0, 240.0, 240.0, 2e4]}, ["kla", "10000 1/d"]),
    ({"settler_area": 1e300}, ["settler_area", "1e+07 m2"]),
    ({"settler_depth": 400.0}, ["settler_depth", "100 m"]),
    ({"carbon_concentration": 1e7}, ["carbon_concentration", "2e+06 g COD/m3"]),
    ({"oxygen_saturation": 800.0}, ["oxygen_saturation", "100 g O2/m3"]),
    ({"oxygen_control": "pi", "oxygen_setpoint": 8.0}, ["oxygen_setpoint", "oxygen_saturation"]),
    ({"oxygen_control": "ideal", "oxygen_saturation": 1.5}, ["oxygen_setpoint", "oxygen_saturation"]),
    ({"kinetic": {"Y_H": 1.5}}, ["'Y_H'", "(0, 1)", "yield"]),
    ({"kinetic": {"Y_A": 1.0}}, ["'Y_A'", "(0, 1)"]),
    ({"kinetic": {"K_S": 0.0}}, ["'K_S'", "above 0", "half-saturation"]),
    ({"kinetic": {"K_OA": 0.0}}, ["'K_OA'", "above 0"]),
    ({"kinetic": {"K_X": 0.0}}, ["'K_X'", "above 0"]),
    ({"kinetic": {"eta_g": 1.2}}, ["'eta_g'", "[0, 1]"]),
    ({"kinetic": {"eta_bA": 2.0}}, ["'eta_bA'", "[0, 1]"]),
    ({"kinetic": {"f_P": 1.5}}, ["'f_P'", "[0, 1]"]),
    ({"kinetic": {"i_XB": 3.0}}, ["'i_XB'", "g N per g COD"]),
    ({"kinetic": {"tss_X_I": 0.0}}, ["'tss_X_I'", "above 0"]),
    ({"kinetic": {"tss_X_P": 0.0}}, ["'tss_X_P'", "above 0"]),
    ({"settling": {"v_max": 0.0}}, ["'v_max'", "above 0"]),
    ({"settling": {"v_0": 0.0}}, ["'v_0'", "above 0"]),
    ({"settling": {"f_ns": 1.5}}, ["'f_ns'", "[0, 1]"]),
    ({"settling": {"r_p": 0.0005}}, ["'r_p'", "'r_h'", "nothing settles"]),
    ({"settling": {"r_h": 0.00286}}, ["'r_p'", "'r_h'"]),
])
def test_meaningless_settings_are_refused_with_their_range(changes, words):
    with pytest.raises(ValueError) as info:
        PlantConfig(**changes)
    for word in words:
        assert word in str(info.value), (word, str(info.value))


# The setting, a value on or just inside its bound, and one just beyond it.
@pytest.mark.parametrize("name, inside, outside", [
    ("temperature", 0.0, -1e-9),
    ("temperature", 100.0, 100.0 + 1e-9),
    ("q_internal", 1e7, 1.0000001e7),
    ("settler_depth", 100.0, 100.001),
    ("oxygen_saturation", 100.0, 100.001),
    ("K_S", 1e-300, 0.0),            # a stiff half-saturation stays legal
    ("K_NO", 1e-300, -1e-300),
    ("Y_H", 0.999, 1.0),
    ("Y_A", 1e-9, 0.0),
    ("eta_h", 1.0, 1.0 + 1e-12),
    ("eta_bH", 0.0, -1e-12),
    ("f_ns", 1.0, 1.0001),
    ("r_h", 0.0, -1e-9),             # no hindered settling: still a settling model
    ("v_max", 1e4, 0.0),             # v_max above v_0: the cap never acts, which is legal
])
def test_each_bound_admits_its_edge_and_refuses_beyond_it(name, inside, outside):
    table = "kinetic" if name in parameters.kinetic_names() else "settling" \
        if name in parameters.settling_names() else None

    def config(value):
        return PlantConfig(**({table: {name: value}} if table else {name: value}))

    kept = config(inside)
    assert (getattr(kept, table)[name] if table else getattr(kept, name)) == inside
    with pytest.raises(ValueError, match=name):
        config(outside)


def test_a_temperature_out_of_range_in_a_toml_file_is_refused(tmp_path):
    path = tmp_path / "hot.toml"
    path.write_text("temperature = 1e300\n")
    with pytest.raises(ValueError, match="temperature must be in degrees Celsius"):
        PlantConfig.from_toml(path)


# The storm influent averages 17722.46 m3/d, less than the reference flow of 18446.
@pytest.mark.parametrize("influent_name, accepted, refused", [("constant", 18445.0, 18446.0),
                                                              ("storm", 17722.0, 17723.0)])
def test_a_plant_refuses_a_waste_flow_above_its_influent_flow(influent_name, accepted, refused):
    from sludgekit.plant import Plant, influent

    Plant(PlantConfig(influent=influent_name, q_waste=accepted))
    with pytest.raises(ValueError, match=rf"q_waste \({refused:g} m3/d\).*{influent_name} brings .*backwards"):
        Plant(PlantConfig(influent=influent_name, q_waste=refused))
    # A plant given an influent of its own is held to that influent's flow.
    Plant(PlantConfig(q_waste=30000.0), influent=influent.constant(Q=60000.0))


def test_the_waste_flow_is_checked_against_a_known_influent():
    # A table's flow is not known to the configuration: it is checked where the influent is.
    config = PlantConfig(influent="measured.csv", q_waste=900.0, dose_flow=2.0)
    config.check_influent_flow(898.5, "the table")                 # 900 < 898.5 + 2
    with pytest.raises(ValueError, match=r"q_waste \(900 m3/d\).*the table on average, plus dose_flow 2 m3/d"):
        config.check_influent_flow(898.0, "the table")
    with pytest.raises(ValueError, match="q_waste"):
        PlantConfig(influent="measured.csv", q_waste=900.0).check_influent_flow(900.0, "the table")


# -- stored samples ------------------------------------------------------------------

# 2 GiB holds 2**31 // (326 * 8) = 823421 states of the reference plant (326 values).
@pytest.mark.parametrize("days, samples, per_day, expected", [
    (1.0, None, 24.0, 25),
    (1e-3, None, 24.0, 2),
    (823420.0, None, 1.0, 823421),
    (1.0, 823421, 24.0, 823421),
    (1.0, 823421.0, 24.0, 823421),
    (1.0, np.int64(5), 24.0, 5),
])
def test_sample_count_keeps_what_fits(days, samples, per_day, expected):
    from sludgekit.plant.config import sample_count

    count = sample_count(days, samples, per_day, 326)
    assert count == expected and type(count) is int


@pytest.mark.parametrize("days, samples, per_day, words", [
    (823421.0, None, 1.0, ["samples_per_day", "823422 states of 326 values", "2 GiB"]),
    (1e7, None, 24.0, ["samples_per_day", "240000001 states", "583 GiB"]),
    (1e308, None, 24.0, ["samples_per_day", "more than 1e+15 states"]),
    (1.0, 823422, 24.0, ["samples", "823422 states"]),
    (1.0, 10**400, 24.0, ["samples", "more than 1e+15 states"]),
    (1.0, float("inf"), 24.0, ["samples must be a whole number"]),
    (1.0, float("nan"), 24.0, ["samples must be a whole number"]),
    (1.0, 2.5, 24.0, ["samples must be a whole number"]),
    (1.0, 1, 24.0, ["samples must be a whole number"]),
    (1.0, True, 24.0, ["samples must be a whole number"]),
])
def test_sample_count_refuses_what_cannot_be_stored(days, samples, per_day, words):
    from sludgekit.plant.config import sample_count

    with pytest.raises(ValueError) as info:
        sample_count(days, samples, per_day, 326)
    for word in words:
        assert word in str(info.value), (word, str(info.value))


@pytest.mark.parametrize("call", [
    lambda p: p.simulate(1e7),
    lambda p: p.simulate(1.0, samples=10**9),
    lambda p: p.simulate(1.0, samples=float("inf")),
    lambda p: p.steady_state(1e7, polish=False),
], ids=["days", "samples", "infinite-samples", "steady-state"])
def test_a_run_whose_samples_cannot_be_stored_is_refused_before_it_starts(call):
    from sludgekit.plant import Plant

    with pytest.raises(ValueError, match="samples"):
        call(Plant())


# -- the influent the settings make ------------------------------------------------

# Each built-in influent of the default settings at one time, and its average: Q, S_NH and TEMP at t, the
# average's Q and S_NH, as they were before the influents had settings.
TODAYS_INFLUENTS = [
    ("constant", 0.3, 18446.0, 31.56, 15.0, 18446.0, 31.56),
    ("diurnal", 0.3, 17418.170410644467, 28.074596735181466, 15.0, 17708.16, 32.66039047104874),
    ("dry", 5.2, 15667.120458167426, 24.357929170167175, 15.0, 17722.46160235987, 32.72240170791729),
    ("rain", 9.6, 51558.86213975292, 19.61070789937017, 14.195026843542383, 17722.46160235987, 32.72240170791729),
    ("storm", 9.6, 70004.86213975292, 14.443365134097224, 14.011890061837294, 17722.46160235987, 32.72240170791729),
    ("seasonal", 300.4, 19452.354512636306, 32.802142613939004, 17.292992120881134, 19823.739954051238,
     29.173436234193286),
]


@pytest.mark.parametrize("name, t, q, s_nh, temp, mean_q, mean_s_nh", TODAYS_INFLUENTS,
                         ids=[case[0] for case in TODAYS_INFLUENTS])
def test_default_influent_settings_give_todays_influents_to_the_bit(name, t, q, s_nh, temp, mean_q, mean_s_nh):
    from sludgekit.plant import influent
    from sludgekit.plant.model import influent_from_config

    made = influent_from_config(PlantConfig(influent=name))
    s, average = made(t), made.average
    assert (s[14], s[9], s[15], average[14], average[9]) == (q, s_nh, temp, mean_q, mean_s_nh)
    plain = getattr(influent, name)(15.0)
    for u in (0.0, 0.77, 4.1, 9.7, 11.6, 200.3):
        assert np.array_equal(made(u), plain(u)), u
    assert np.array_equal(average, plain.average)


SETTINGS = {"influent_mean_flow": 30000.0, "influent_seed": 4, "temperature": 12.0,
            "influent_components": {"S_NH": 40.0, "X_S": 150.0, "D2": 1.5}}


@pytest.mark.parametrize("name", ["constant", "diurnal", "dry", "rain", "storm", "seasonal"])
def test_the_influent_settings_reach_every_built_in_influent(name):
    from sludgekit.plant import influent
    from sludgekit.plant.model import influent_from_config

    seeded = {"seed": 4} if name in ("dry", "rain", "storm", "seasonal") else {}
    made = influent_from_config(PlantConfig(influent=name, **SETTINGS))
    wanted = getattr(influent, name)(12.0, mean_flow=30000.0, S_NH=40.0, X_S=150.0, D2=1.5, **seeded)
    for t in (0.0, 0.77, 4.1, 9.7, 11.6):
        assert np.array_equal(made(t), wanted(t)), t
    if name != "seasonal":          # its average is the evaluated year's, with rain and infiltration
        assert made.average[14] == pytest.approx(30000.0, rel=1e-9, abs=0.0)
    if seeded:                      # a seed given to the call wins over the configuration's
        again = influent_from_config(PlantConfig(influent=name, **SETTINGS), seed=9)
        assert np.array_equal(again(3.3), getattr(influent, name)(12.0, mean_flow=30000.0, S_NH=40.0, X_S=150.0,
                                                                    D2=1.5, seed=9)(3.3))


def test_influent_flow_is_the_base_flow_of_every_built_in_influent():
    from sludgekit.plant import Plant
    from sludgekit.plant.model import influent_from_config

    assert influent_from_config(PlantConfig(influent_flow=21000.0))(2.0)[14] == 21000.0
    diurnal = influent_from_config(PlantConfig(influent="diurnal", influent_flow=21000.0))
    assert diurnal.average[14] == pytest.approx(0.96 * 21000.0, rel=1e-12)
    # A plant's waste flow is checked against the flow the settings give.
    with pytest.raises(ValueError, match="q_waste"):
        Plant(PlantConfig(influent_flow=300.0))
