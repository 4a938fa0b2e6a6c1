"""Flowsheets as data: building, TOML in and out, the checks, and a configuration's flowsheet."""

import copy
import glob
import os
import pickle

import pytest

pytest.importorskip("scipy")
from sludgekit.plant import PlantConfig, control  # noqa: E402
from sludgekit.plant.flowsheet import Flowsheet, FlowsheetError, reference_flowsheet  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLES = sorted(glob.glob(os.path.join(ROOT, "examples", "*.toml")))
FLOWSHEET_EXAMPLES = [p for p in EXAMPLES if "[[units]]" in open(p, encoding="utf-8").read()]


def small():
    """Influent, a mixer taking a recycle, one reactor, a splitter, a settler, its outlets: the
    smallest flowsheet with every kind of port (named, numbered and a splitter's)."""
    return {
        "units": [
            {"name": "influent", "type": "influent"},
            {"name": "inlet", "type": "mixer"},
            {"name": "r1", "type": "reactor", "volume": 1000.0, "kla": 120.0},
            {"name": "split", "type": "splitter", "outlets": {"recycle": {"flow": 30000.0}, "onward": "rest"}},
            {"name": "settler", "type": "settler", "area": 1500.0, "height": 4.0},
            {"name": "effluent", "type": "outlet", "role": "effluent"},
            {"name": "waste", "type": "outlet", "role": "waste"},
            {"name": "sludge", "type": "outlet", "role": "sink"},
        ],
        "streams": [
            {"from": "influent", "to": "inlet.in1"},
            {"from": "split.recycle", "to": "inlet.in2", "name": "recycle", "pumping": 0.004},
            {"from": "inlet", "to": "r1"},
            {"from": "r1", "to": "split"},
            {"from": "split.onward", "to": "settler"},
            {"from": "settler.effluent", "to": "effluent"},
            {"from": "settler.waste", "to": "waste"},
            {"from": "settler.return", "to": "sludge"},
        ],
    }


def with_units(**changed):
    """``small()`` with units replaced or added (by name; None removes one)."""
    values = small()
    units = {u["name"]: u for u in values["units"]}
    for name, unit in changed.items():
        if unit is None:
            units.pop(name)
        else:
            units[name] = {"name": name, **unit}
    values["units"] = list(units.values())
    return values


# -- TOML and data round trips -------------------------------------------------------


@pytest.mark.parametrize("source", ["reference", "small", *FLOWSHEET_EXAMPLES],
                         ids=lambda s: os.path.basename(s))
def test_data_and_toml_round_trips_give_an_equal_flowsheet(source, tmp_path):
    if source == "reference":
        fs = reference_flowsheet(PlantConfig(dose_flow=2.0, dose_reactor=3, oxygen_control="ideal"))
    elif source == "small":
        fs = Flowsheet.from_dict(small())
    else:
        fs = PlantConfig.from_toml(source).layout()
    fs.check()
    assert Flowsheet.from_dict(fs.to_dict()) == fs
    # The constructor takes units and the streams' tables as to_dict writes them.
    assert Flowsheet(fs.units.values(), fs.to_dict()["streams"]) == fs
    fs.to_toml(tmp_path / "fs.toml")
    back = Flowsheet.from_toml(tmp_path / "fs.toml")
    assert back == fs and back.to_dict() == fs.to_dict()
    # The settings survive in kind as well as value: a splitter's outlets in order, a layer as a whole number.
    for unit, same in zip(fs.units.values(), back.units.values()):
        assert type(unit) is type(same) and unit == same
        if unit.kind == "splitter":
            assert list(same.outlets) == list(unit.outlets)
    config = PlantConfig(flowsheet=fs, influent="dry", kinetic={"mu_A": 0.6}, loops=(control.oxygen_loop(1),))
    assert PlantConfig.from_toml(_write(config, tmp_path)) == config


def _write(config, tmp_path):
    path = tmp_path / "plant.toml"
    config.to_toml(path)
    return path


def test_round_trip_of_names_that_toml_must_quote(tmp_path):
    values = small()
    values["units"][0]["name"] = 'the "raw" influent'
    values["units"][3]["outlets"] = {"re cycle": {"flow": 1.0}, "ön": "rest"}
    values["streams"][0]["from"] = 'the "raw" influent'
    values["streams"][1]["from"] = "split.re cycle"
    values["streams"][4]["from"] = "split.ön"
    fs = Flowsheet.from_dict(values).check()
    fs.to_toml(tmp_path / "fs.toml")
    assert Flowsheet.from_toml(tmp_path / "fs.toml") == fs


def test_connect_fills_in_ports_and_names():
    fs = Flowsheet.from_dict(small())
    streams = {s.name: s for s in fs.streams}
    # A unit alone names its only port; a mixer alone its next inlet; the name is the source's.
    assert streams["influent"].source == "influent.out" and streams["influent"].target == "inlet.in1"
    assert streams["settler.effluent"].target == "effluent.in"
    assert [s.name for s in fs.inlets("inlet")] == ["influent", "recycle"]
    assert [s.name for s in fs.outlets("settler")] == ["settler.effluent", "settler.return", "settler.waste"]
    fs2 = Flowsheet()
    fs2.influent("a")
    fs2.influent("b")
    fs2.mixer("m")
    fs2.connect("b", "m.in2")
    assert fs2.connect("a", "m").target == "m.in1"          # the first free inlet


# -- refusals, each naming what is wrong -----------------------------------------------


def _without_stream(values, source):
    values["streams"] = [s for s in values["streams"] if s["from"] != source]
    return values


def _plus_stream(values, **stream):
    values["streams"].append(stream)
    return values


@pytest.mark.parametrize("values, words", [
    (_without_stream(small(), "settler.waste"), ["settler.waste", "not connected"]),
    (_without_stream(small(), "split.recycle"), ["split.recycle", "not connected"]),
    (_plus_stream(with_units(extra={"type": "influent"}), **{"from": "extra", "to": "r1"}),
     ["r1.in", "fed twice"]),
    (_plus_stream(with_units(extra={"type": "outlet"}), **{"from": "r1", "to": "extra", "name": "again"}),
     ["r1.out", "feeds two streams"]),
    (with_units(split={"type": "splitter", "outlets": {"recycle": "rest", "onward": "rest"}}),
     ["split", "'recycle'", "'onward'", "rest"]),
    (with_units(split={"type": "splitter", "outlets": {"recycle": {"fraction": 0.7}, "onward": {"fraction": 0.6}}}),
     ["split", "fractions add up to 1.3"]),
    (with_units(split={"type": "splitter", "outlets": {"recycle": {"fraction": 1.5}, "onward": "rest"}}),
     ["split", "'recycle'", "fraction"]),
    (with_units(split={"type": "splitter", "outlets": {"recycle": {"share": 0.5}, "onward": "rest"}}),
     ["split", "'recycle'"]),
    (with_units(r1={"type": "pump"}), ["'r1'", "type 'pump'", "reactor"]),
    (with_units(r1={"type": "reactor", "volume": 1000.0, "kla": 120.0, "colour": "blue"}), ["r1", "colour"]),
    (with_units(r1={"type": "reactor", "volume": -5.0}), ["reactor 'r1'", "volume"]),
    (with_units(settler={"type": "settler", "feed_layer": 11}), ["settler 'settler'", "feed_layer must name"]),
    (with_units(settler={"type": "settler", "feed_layer": "12"}), ["settler 'settler'", "feed_layer must name"]),
    (_plus_stream(small(), **{"from": "settler.overflow", "to": "effluent"}), ["settler", "overflow", "effluent"]),
    (_plus_stream(small(), **{"from": "settler", "to": "effluent"}), ["settler", "3 outlets", "settler.<port>"]),
    (_plus_stream(small(), **{"from": "r1", "to": "nowhere"}), ["'nowhere'"]),
    (_plus_stream(small(), **{"from": "r1", "to": "inlet.out"}), ["mixer 'inlet'", "'out'"]),
    (with_units(effluent={"type": "outlet", "role": "sink"}), ["no effluent outlet"]),
    (with_units(effluent={"type": "outlet", "role": "river"}), ["outlet 'effluent'", "river"]),
], ids=["unconnected-outlet", "unconnected-splitter-outlet", "fed-twice", "feeds-twice", "two-rests",
        "fractions-over-1", "fraction-over-1", "unknown-mode", "unknown-type", "unknown-key", "bad-volume",
        "layer-11", "layer-text-12",
        "unknown-port", "ambiguous-port", "unknown-unit", "mixer-port", "no-effluent", "unknown-role"])
def test_flowsheets_that_cannot_run_are_refused_by_name(values, words):
    with pytest.raises(FlowsheetError) as refused:
        Flowsheet.from_dict(values).check()
    for word in words:
        assert word in str(refused.value)


@pytest.mark.parametrize("ports, words", [
    (("in1", "in3"), ["inlet.in2", "not connected"]),
    (("in1", "in01"), ["mixer 'inlet'", "'in01'"]),     # in01 would be a second name of in1
    (("in1", "in٢"), ["mixer 'inlet'", "'in٢'"]),       # an Arabic-Indic two is not a port number
    (("in1", "in0"), ["mixer 'inlet'", "'in0'"]),
])
def test_mixer_inlets_are_numbered_from_1_without_gaps_or_second_names(ports, words):
    values = small()
    values["streams"][0]["to"], values["streams"][1]["to"] = (f"inlet.{p}" for p in ports)
    with pytest.raises(FlowsheetError) as refused:
        Flowsheet.from_dict(values).check()
    for word in words:
        assert word in str(refused.value)


# -- a configuration's flowsheet ---------------------------------------------------------------


def test_a_configurations_flowsheet_is_its_own_and_refuses_change():
    fs = Flowsheet.from_dict(small())
    config = PlantConfig(flowsheet=fs)
    layout = config.layout()
    assert layout is config.flowsheet and layout == fs
    for change in (lambda: layout.reactor("r2", volume=500.0), lambda: layout.connect("r1", "effluent"),
                   lambda: config.layout().add(layout.units["r1"])):
        with pytest.raises(FlowsheetError, match="belongs to a configuration"):
            change()
    # Changing the caller's flowsheet, or data taken from the configuration, leaves the configuration be.
    fs.reactor("r2", volume=500.0)
    data = config.to_dict()
    data["units"][3]["outlets"]["recycle"]["flow"] = 1.0
    assert config.layout() == Flowsheet.from_dict(small())
    assert config.layout().units["split"].outlets["recycle"] == {"flow": 30000.0}
    # Nor can a unit's table be changed in place.
    with pytest.raises(TypeError):
        layout.units["split"].outlets["recycle"] = {"flow": 1.0}
    with pytest.raises(TypeError):
        layout.units["split"].outlets["recycle"]["flow"] = 1.0
    assert config.layout().units["split"].outlets["recycle"] == {"flow": 30000.0}
    # A copy is free to change, and a pickled or copied configuration keeps its flowsheet.
    free = layout.copy()
    free.reactor("r2", volume=500.0)
    assert len(free.units) == len(layout.units) + 1
    for twin in (pickle.loads(pickle.dumps(config)), copy.deepcopy(config)):
        assert twin == config and twin.layout().units["split"].outlets == layout.units["split"].outlets


@pytest.mark.parametrize("setting, value", [
    ("reactor_volumes", (1000.0, 1000.0, 1333.0, 1333.0, 1500.0)), ("kla", (0.0, 0.0, 240.0, 240.0, 100.0)),
    ("q_return", 20000.0), ("q_waste", 400.0), ("dose_flow", 2.0), ("settler_area", 1200.0), ("oxygen_control", "pi"),
    ("nitrate_control", True),
])
def test_layout_settings_are_refused_alongside_a_flowsheet(setting, value, tmp_path):
    with pytest.raises(ValueError, match=setting):
        PlantConfig(flowsheet=Flowsheet.from_dict(small()), **{setting: value})
    # ... in a TOML file as well, where the tables and the setting meet.
    path = tmp_path / "plant.toml"
    text = Flowsheet.from_dict(small()).to_toml()
    written = repr(list(value)) if isinstance(value, tuple) else ("true" if value is True else repr(value))
    path.write_text(f"{setting} = {written}\n".replace("'", '"') + text)
    with pytest.raises(ValueError, match=setting):
        PlantConfig.from_toml(path)


def test_the_reference_layout_follows_the_settings():
    config = PlantConfig(reactor_volumes=(1000.0, 1500.0, 2000.0), kla=(0.0, 100.0, 200.0), q_internal=30000.0,
                         dose_flow=1.5, dose_reactor=2, oxygen_control="ideal", oxygen_setpoint=1.5)
    fs = config.layout()
    reactors = fs.of_kind("reactor")
    assert [(r.volume, r.kla) for r in reactors] == [(1000.0, 0.0), (1500.0, 100.0), (2000.0, 200.0)]
    assert [r.oxygen_setpoint for r in reactors] == [None, None, 1.5]
    # The dose sits in the second reactor's inflow; the recycle leaves after the last reactor.
    assert fs.inlets("dose")[0].name == "reactor1" and fs.outlets("dose")[0].target == "reactor2.in"
    assert fs.units["recycle_split"].outlets["internal_recycle"] == {"flow": 30000.0}
    assert fs.inlets("recycle_split")[0].name == "reactor3"
    assert sum(s.pumping > 0 for s in fs.streams) == 3 and config.reactors == 3
