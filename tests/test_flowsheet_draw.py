"""Pictures of flowsheets, `sludgekit draw`, and the example flowsheets."""

import glob
import itertools
import os
import xml.etree.ElementTree as ET
from types import SimpleNamespace

import pytest

pytest.importorskip("scipy")
pytest.importorskip("networkx")
from sludgekit.plant import PlantConfig, cli, control  # noqa: E402
from sludgekit.plant import drawing  # noqa: E402
from sludgekit.plant.flowsheet import Flowsheet, FlowsheetError  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLES = {os.path.basename(p)[:-5]: p for p in glob.glob(os.path.join(ROOT, "examples", "*.toml"))
            if "[[units]]" in open(p, encoding="utf-8").read()}
SVG = "{http://www.w3.org/2000/svg}"


def reference():
    return PlantConfig(oxygen_control="pi", nitrate_control=True)


def layouts():
    return {"reference": reference(), **{name: PlantConfig.from_toml(p) for name, p in EXAMPLES.items()}}


def svg_texts_and_ids(path):
    """The texts of an SVG file, and its elements by id."""
    root = ET.parse(path).getroot()
    texts = ["".join(t.itertext()) for t in root.iter(f"{SVG}text")]
    ids = {g.get("id"): g for g in root.iter() if g.get("id")}
    return texts, ids


def text_of(element):
    return "".join("".join(t.itertext()) for t in element.iter(f"{SVG}text"))


def test_the_four_examples_are_there():
    assert sorted(EXAMPLES) == ["bypass", "four_stage", "parallel_trains", "step_feed"]


@pytest.mark.parametrize("name", ["reference", "bypass", "four_stage", "parallel_trains", "step_feed"])
def test_the_svg_names_every_unit_and_stream_and_marks_the_pumped_ones(name, tmp_path):
    config = layouts()[name]
    fs = config.layout()
    loops = (control.oxygen_loop(5), control.nitrate_loop()) if name == "reference" else ()
    fs.draw(tmp_path / "fs.svg", loops=loops)
    texts, ids = svg_texts_and_ids(tmp_path / "fs.svg")
    for unit in fs.units:
        assert unit in texts and f"unit {unit}" in ids
    for s in fs.streams:
        assert f"stream {s.name}" in ids
        # Labelled with its name, and "(pumped)" exactly where a pump takes energy.
        assert text_of(ids[f"stream label {s.name}"]) == (f"{s.name} (pumped)" if s.pumping > 0 else s.name)
    reactors = fs.of_kind("reactor")
    assert f"{reactors[0].volume:,.0f} m3" in texts
    if name == "reference":
        assert {"loop oxygen", "loop nitrate"} <= set(ids)
        assert text_of(ids["loop label oxygen"]) == "oxygen: S_O → kla"
        assert text_of(ids["loop label nitrate"]) == "nitrate: S_NO → internal_recycle"
    else:
        assert not any(i.startswith("loop") for i in ids)


@pytest.mark.parametrize("name, recycles", [
    ("reference", {"internal_recycle", "return_sludge_lagged"}),
    ("bypass", {"internal_recycle", "return_sludge_lagged"}),
    ("four_stage", {"internal_recycle", "return_sludge_lagged"}),
    ("step_feed", {"return_sludge_lagged"}),
    ("parallel_trains", {"internal_recycle_a", "internal_recycle_b", "return_sludge_lagged_a",
                         "return_sludge_lagged_b"}),
])
def test_the_layout_runs_with_the_flow_and_boxes_stay_apart(name, recycles):
    fs = layouts()[name].layout()
    picture = drawing._Drawing(fs, ())
    picture.figure()
    # Every stream but the recycles runs left to right; the recycles run right to left.
    x = {n: xy[0] for n, xy in picture.xy.items()}
    backwards = set()
    for s in fs.streams:
        a, b = s.source.partition(".")[0], s.target.partition(".")[0]
        if x[b] <= x[a]:
            backwards.add(s.name)
    assert backwards == recycles
    # No two boxes overlap, and every box and arrow lies within the picture.
    boxes = {n: p.get_path().get_extents() for n, p in picture.box.items()}
    for (m, a), (n, b) in itertools.combinations(boxes.items(), 2):
        assert not a.overlaps(b), (m, n)
    (left, right), (low, high) = picture.ax.get_xlim(), picture.ax.get_ylim()
    points = [(e.x0, e.y0) for e in boxes.values()] + [(e.x1, e.y1) for e in boxes.values()]
    points += [p for path in picture.paths.values() for p in path]
    assert all(left < px < right and low < py < high for px, py in points)


def test_a_stream_past_columns_runs_around_the_units_between():
    # The bypass leaves the storm split for the effluent mixer past the biology: as a bar above or
    # below every box, not through them.
    fs = PlantConfig.from_toml(EXAMPLES["bypass"]).layout()
    picture = drawing._Drawing(fs, ())
    picture.figure()
    boxes = [p.get_path().get_extents() for p in picture.box.values()]
    bar = picture.paths["stream bypass"]
    height = bar[1][1]
    assert bar[1][1] == bar[2][1] and bar[1][0] < bar[2][0]
    assert all(height > b.y1 for b in boxes) or all(height < b.y0 for b in boxes)


def four_stage():
    return PlantConfig.from_toml(EXAMPLES["four_stage"]).layout()


def loop(measured, target, name="L", component="S_NO"):
    return SimpleNamespace(name=name, reactor=measured, component=component,
                           actuator=SimpleNamespace(target=target))


# The four-stage plant's reactors in order: anoxic1, aerobic1, aerobic2, anoxic2, reaeration.
@pytest.mark.parametrize("measured, target, ends", [
    (4, "kla5", ("anoxic2", "reaeration")),                     # by number, in the flowsheet's order
    (4, "dose_flow", ("anoxic2", "carbon")),                    # the one dose
    (1, "q_internal", ("anoxic1", "recycle_split")),            # the splitter that sends internal_recycle
    (5, "q_return", ("reaeration", "settler")),
    ("anoxic2", "carbon.flow", ("anoxic2", "carbon")),          # a unit by name
    ("reaeration", "reaeration.kla", ("reaeration", "reaeration")),
    ("settler_feed", "settler.q_waste", ("settler_feed", "settler")),   # a stream
    ("aerobic2", "recycle_split.internal_recycle", ("aerobic2", "recycle_split")),
    (6, "kla1", None),                                          # no sixth reactor
    (1, "kla6", None),
    ("no_such", "carbon.flow", None),
    ("anoxic2", "no_such.kla", None),
    ("anoxic2", "carbon.kla", None),                            # a dose has no KLa
    ("anoxic2", "recycle_split.no_outlet", None),
    ("anoxic2", "settler.area", None),
])
def test_loops_run_from_what_they_measure_to_what_they_move(measured, target, ends, tmp_path):
    fs = four_stage()
    picture = drawing._Drawing(fs, (loop(measured, target),))
    picture.figure()
    if ends is None:
        assert "loop L" not in picture.paths
        return
    path = picture.paths["loop L"]

    def at(point, end):
        if end in picture.box:
            return picture.box[end].get_path().get_extents().padded(0.03).contains(*point)
        return max(abs(point[0] - picture.anchor[end][0]), abs(point[1] - picture.anchor[end][1])) < 1e-9

    assert at(path[0], ends[0]) and at(path[-1], ends[1])
    assert not any(at(p, u) for p in path[1:-1] for u in fs.units if u not in ends)


def test_legacy_loops_on_a_plant_with_two_settlers_or_without_a_dose_are_left_out(tmp_path):
    # q_return names no settler when there are two, dose_flow no dose where there is none.
    fs = PlantConfig.from_toml(EXAMPLES["parallel_trains"]).layout()
    loops = (loop(1, "q_return", "return"), loop(1, "dose_flow", "dose"), loop(2, "kla2", "air"))
    fs.draw(tmp_path / "p.svg", loops=loops)
    texts, ids = svg_texts_and_ids(tmp_path / "p.svg")
    assert "loop air" in ids and "loop return" not in ids and "loop dose" not in ids


@pytest.mark.parametrize("suffix, magic", [(".svg", b"<?xml"), (".png", b"\x89PNG"), (".PDF", b"%PDF")])
def test_the_suffix_picks_the_format_and_a_picture_is_the_same_each_time(suffix, magic, tmp_path):
    for k in range(2):
        reference().layout().draw(tmp_path / f"fs{k}{suffix}")
    first = (tmp_path / f"fs0{suffix}").read_bytes()
    assert first.startswith(magic) and first == (tmp_path / f"fs1{suffix}").read_bytes()


def test_drawing_refuses_other_suffixes_and_empty_flowsheets(tmp_path):
    with pytest.raises(ValueError, match=r"\.svg"):
        reference().layout().draw(tmp_path / "fs.jpg")
    with pytest.raises(FlowsheetError, match="no units"):
        Flowsheet().draw(tmp_path / "fs.svg")
    assert not list(tmp_path.iterdir())


def test_odd_shapes_are_drawn_self_feeding_units_and_parallel_streams(tmp_path):
    # A splitter whose two outlets both feed one mixer, and a mixer that feeds itself: drawn, each
    # stream once, without a crash.
    fs = Flowsheet()
    fs.influent("in")
    fs.splitter("s", {"a": {"fraction": 0.5}, "b": "rest"})
    fs.mixer("m")
    fs.splitter("loop", {"again": {"flow": 10.0}, "on": "rest"})
    fs.outlet("e")
    fs.connect("in", "s")
    fs.connect("s.a", "m")
    fs.connect("s.b", "m")
    fs.connect("loop.again", "m")
    fs.connect("m", "loop")
    fs.connect("loop.on", "e")
    fs.draw(tmp_path / "odd.svg")
    texts, ids = svg_texts_and_ids(tmp_path / "odd.svg")
    assert {f"stream {s.name}" for s in fs.streams} <= set(ids)
    assert texts.count("s.a") == 1 and texts.count("s.b") == 1


# -- sludgekit draw ---------------------------------------------------------------------


@pytest.mark.parametrize("name", sorted(EXAMPLES))
def test_sludgekit_draw_writes_each_example(name, tmp_path, capsys):
    out = tmp_path / f"{name}.svg"
    assert cli.main(["draw", EXAMPLES[name], str(out)]) == 0
    texts, _ = svg_texts_and_ids(out)
    assert set(PlantConfig.from_toml(EXAMPLES[name]).layout().units) <= set(texts)


def test_sludgekit_draw_draws_the_configurations_loops_and_the_standard_ones(tmp_path):
    path = tmp_path / "plant.toml"
    mine = control.ControlLoop(4, "S_NH", control.PIController(2.0, 5.0, 0.1, 0.05), control.Actuator("kla4", 0, 300),
                               name="ammonium")
    PlantConfig(oxygen_control="pi", nitrate_control=True, loops=(mine,)).to_toml(path)
    assert cli.main(["draw", str(path), str(tmp_path / "plant.svg")]) == 0
    texts, ids = svg_texts_and_ids(tmp_path / "plant.svg")
    assert {"loop oxygen", "loop nitrate", "loop ammonium"} <= set(ids)
    assert text_of(ids["loop label ammonium"]) == "ammonium: S_NH → kla"


@pytest.mark.parametrize("args, words", [
    (["missing.toml", "out.svg"], "missing.toml"),
    (["{bypass}", "out.txt"], ".svg"),
    (["{bypass}", "no/such/folder/out.svg"], "no/such/folder"),
    (["{broken}", "out.svg"], "not valid TOML"),
    (["{unconnected}", "out.svg"], "settler.waste"),
])
def test_sludgekit_draw_refuses_bad_input_with_status_2(args, words, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "broken.toml").write_text("[[units]\n")
    text = open(EXAMPLES["bypass"], encoding="utf-8").read()
    waste = '[[streams]]\nname = "waste"\nfrom = "settler.waste"\nto = "waste"\npumping = 0.05\n'
    assert waste in text
    (tmp_path / "unconnected.toml").write_text(text.replace(waste, ""))
    files = {"bypass": EXAMPLES["bypass"], "broken": "broken.toml", "unconnected": "unconnected.toml"}
    assert cli.main(["draw", *(a.format(**files) for a in args)]) == 2
    err = capsys.readouterr().err
    assert err.startswith("sludgekit draw: error:") and words in err
    assert not list(tmp_path.glob("out.*"))


# -- the examples ---------------------------------------------------------------------------


def water_balance(fs, influent):
    """Each stream's flow at a steady influent (m3/d): set flows, fractions and overflows of the
    splitters, the settlers' underflows, the doses' flows, repeated until the recycles settle."""
    flow = {s.name: 0.0 for s in fs.streams}
    into = {n: [s.name for s in fs.inlets(n)] for n in fs.units}
    for _ in range(200):
        before = dict(flow)
        for name, unit in fs.units.items():
            q = sum(flow[s] for s in into[name]) + (influent if unit.kind == "influent" else 0.0)
            out = {s.source.partition(".")[2]: s.name for s in fs.outlets(name)}
            if unit.kind == "dose":
                q += unit.flow
            if unit.kind == "settler":
                flow[out["return"]], flow[out["waste"]] = unit.q_return, unit.q_waste
                flow[out["effluent"]] = q - unit.q_return - unit.q_waste
            elif unit.kind == "splitter":
                left = q
                for port, spec in unit.outlets.items():
                    if spec != "rest":
                        (mode, v), = spec.items()
                        flow[out[port]] = {"flow": v, "fraction": v * q, "above": max(q - v, 0.0)}[mode]
                        left -= flow[out[port]]
                for port, spec in unit.outlets.items():
                    if spec == "rest":
                        flow[out[port]] = left
            elif out:
                flow[out["out"]] = q
        if flow == before:
            break
    return flow


@pytest.mark.parametrize("name", sorted(EXAMPLES))
@pytest.mark.parametrize("influent", [18446.0, 3 * 18446.0])
def test_the_examples_water_balances_close_with_every_flow_forwards(name, influent):
    fs = PlantConfig.from_toml(EXAMPLES[name]).layout()
    flow = water_balance(fs, influent)
    assert min(flow.values()) >= 0.0, {k: v for k, v in flow.items() if v < 0}
    leaving = sum(flow[s.name] for u in fs.of_kind("outlet") for s in fs.inlets(u.name))
    dosed = sum(u.flow for u in fs.of_kind("dose"))
    assert leaving == pytest.approx(influent + dosed, rel=1e-12)
    # The settlers: a surface loading below 2 m/h even at three times the average flow, an
    # underflow of about the average flow; reactors sized as the reference plant's.
    for settler in fs.of_kind("settler"):
        feed = flow[fs.inlets(settler.name)[0].name]
        assert (feed - settler.q_return - settler.q_waste) / settler.area / 24.0 < 2.0
        assert 0.4 < settler.q_return * len(fs.of_kind("settler")) / 18446.0 < 1.6
    assert all(1000.0 <= r.volume <= 1333.0 and 0.0 <= r.kla <= 240.0 for r in fs.of_kind("reactor"))
    if name == "bypass":        # the overflow takes only what is above 2.5 times the average flow
        assert flow["bypass"] == pytest.approx(max(influent - 2.5 * 18446.0, 0.0), abs=1.0)
