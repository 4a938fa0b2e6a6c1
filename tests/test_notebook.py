"""How the plant's objects show themselves in a notebook: their HTML and pictures, and the progress bars."""

import base64
import copy
import json
import importlib.util
import re
import sys
import types
import xml.etree.ElementTree as ET

import pytest

pytest.importorskip("scipy")
pytest.importorskip("networkx")
from flowsheets import step_feed  # noqa: E402

from sludgekit.plant import Plant, PlantConfig, Result, _progress, _solve, influent, parameters  # noqa: E402
from sludgekit.plant.evaluation import _format  # noqa: E402
from sludgekit.plant.flowsheet import Flowsheet  # noqa: E402
from sludgekit.plant.streams import UNITS  # noqa: E402

HOSTILE = "<script>alert(1)</script>"
SVG = "{http://www.w3.org/2000/svg}"


def parse(html):
    """The HTML as an element tree: it must be well-formed."""
    assert html.lstrip().startswith("<div")
    return ET.fromstring(f"<root>{html}</root>")


def text(element):
    return "".join(element.itertext()).strip()


def rows(root):
    """Every table row as (its cells' texts, whether it is highlighted)."""
    return [([text(c) for c in tr if c.tag in ("td", "th")], "sk-changed" in (tr.get("class") or ""))
            for tr in root.iter("tr")]


def row(root, first):
    found = [r for r in rows(root) if r[0] and r[0][0] == first]
    assert len(found) == 1, f"{first!r}: {len(found)} rows"
    return found[0]


def pictures(root):
    """The SVG pictures embedded as images, parsed."""
    out = []
    for img in root.iter("img"):
        prefix = "data:image/svg+xml;base64,"
        assert img.get("src").startswith(prefix)
        out.append(ET.fromstring(base64.b64decode(img.get("src")[len(prefix):])))
    return out


def hostile_flowsheet():
    """The step-feed flowsheet with its first reactor renamed to a script."""
    text_ = json.dumps(step_feed().to_dict()).replace('"r1"', json.dumps(HOSTILE)).replace('"r1.', f'"{HOSTILE}.')
    return Flowsheet.from_dict(json.loads(text_))


@pytest.fixture(scope="module")
def run():
    return Plant().simulate(0.2, influent=influent.diurnal(), samples=5, progress=False)


def fresh(run, **changes):
    """A new Result of the same run (nothing worked out yet), with ``changes`` to its arguments."""
    values = dict(plant=run.plant, influent=run.influent, time=run.time, states=run.states, solver=run.solver,
                  evaluations=run.evaluations, wall_time=run.wall_time, nodes=run.nodes)
    values.update(changes)
    return Result(values.pop("plant"), values.pop("influent"), values.pop("time"), values.pop("states"), **values)


# -- configurations -----------------------------------------------------------------------


def test_a_configuration_shows_every_setting_with_its_unit_and_highlights_the_changed_ones():
    config = PlantConfig(dose_flow=2.0, oxygen_control="pi", kinetic={"mu_H": 3.5}, settling={"v_0": 500.0})
    root = parse(config._repr_html_())
    assert row(root, "dose_flow") == (["dose_flow", "2", "m3/d"], True)
    assert row(root, "oxygen_control") == (["oxygen_control", "pi", ""], True)
    assert row(root, "q_waste") == (["q_waste", "385", "m3/d"], False)
    assert row(root, "reactor_volumes") == (["reactor_volumes", "1000, 1000, 1333, 1333, 1333", "m3"], False)
    assert row(root, "mu_H") == (["mu_H", "3.5", "4", "1/d"], True)
    assert row(root, "v_0") == (["v_0", "500", "474", "m/d"], True)
    assert row(root, "K_S") == (["K_S", "10", "10", "g COD/m3"], False)
    # Each setting once, with its meaning as the tooltip; as many highlights as changes.
    names = [tr[0].text for tr in root.iter("tr") if tr[0].get("title")]
    assert names[:3] == ["reactor_volumes", "kla", "oxygen_saturation"] and "loops" in names
    assert len(names) == len(set(names))
    assert config.changed() == {"dose_flow": 2.0, "oxygen_control": "pi", "kinetic.mu_H": 3.5,
                                "settling.v_0": 500.0}
    assert sum(highlighted for _, highlighted in rows(root)) == 4
    assert "dose_flow=2.0" in repr(config) and "kinetic.mu_H=3.5" in repr(config)


def test_the_reference_configuration_highlights_nothing_and_says_so():
    root = parse(PlantConfig()._repr_html_())
    assert not any(highlighted for _, highlighted in rows(root))
    assert PlantConfig().changed() == {}
    assert repr(PlantConfig()) == "<PlantConfig: the reference layout, 5 reactors; as the reference plant>"


def test_a_flowsheet_configuration_shows_its_picture_and_leaves_out_the_reference_layout_settings():
    config = PlantConfig(flowsheet=step_feed())
    root = parse(config._repr_html_())
    first = [r[0][0] for r in rows(root) if r[0]]
    assert "reactor_volumes" not in first and "q_return" not in first and "days" in first
    (svg,) = pictures(root)
    texts = {"".join(t.itertext()) for t in svg.iter(f"{SVG}text")}
    assert {"r1", "r2", "r3", "settler"} <= texts


def test_hostile_names_and_paths_are_escaped_in_a_configuration():
    path = f"/data/{HOSTILE}.csv"
    html = PlantConfig(flowsheet=hostile_flowsheet(), influent=path)._repr_html_()
    assert "<script" not in html
    root = parse(html)
    assert row(root, "influent")[0][1] == path
    (svg,) = pictures(root)
    assert HOSTILE in {"".join(t.itertext()) for t in svg.iter(f"{SVG}text")}
    assert HOSTILE in root.find(".//img").get("alt")


# -- flowsheets -------------------------------------------------------------------------------


def test_a_flowsheet_shows_its_picture_with_names_escaped():
    svg = hostile_flowsheet()._repr_svg_()
    assert "<script" not in svg
    texts = ["".join(t.itertext()) for t in ET.fromstring(svg).iter(f"{SVG}text")]
    assert HOSTILE in texts and "r2" in texts
    assert Flowsheet()._repr_svg_() is None          # nothing to draw yet: the text repr stands


# -- results -----------------------------------------------------------------------------------


def test_a_result_shows_the_run_the_last_effluent_with_units_and_its_evaluation(run):
    result = fresh(run)
    root = parse(result._repr_html_())       # before anything has worked out the streams
    effluent = result.effluent
    (details,) = [d for d in root.iter("details") if text(d.find("summary")) == f"effluent at day {run.time[-1]:g}"]
    shown = {cells[0]: cells for cells, _ in rows(details)}
    assert len(shown) == 17                  # the header, 16 components
    for name in ("S_NH", "S_NO", "TSS", "Q"):
        assert shown[name] == [name, UNITS[name], f"{effluent[name].iloc[-1]:.4f}"]
    assert row(root, "samples")[0] == ["samples", "5"]
    assert row(root, "solver")[0] == ["solver", run.solver]
    assert row(root, "evaluations")[0] == ["evaluations", str(run.evaluations)]
    assert row(root, "influent")[0][1].startswith("diurnal")
    evaluation = run.evaluate()
    assert row(root, "EQI, effluent quality index")[0] == ["EQI, effluent quality index", "kg PU/d",
                                                           _format(evaluation.EQI, False)]


def test_a_steady_state_shows_its_evaluation_at_the_last_sample(run):
    result = fresh(run, nodes=None)
    result.max_derivative = 1e-9
    root = parse(result._repr_html_())
    assert row(root, "largest relative derivative")[0][1] == "1e-09 per day"
    summary = [text(s) for s in root.iter("summary") if text(s).startswith("evaluation")]
    assert summary and f"steady state at day {run.time[-1]:g}" in summary[0]


@pytest.mark.parametrize("nodes, limit, why, how", [
    (None, None, "holds no quadrature nodes", "result.rerun().evaluate()"),    # as a run read back from a file
    ("run", 10, "quadrature nodes", "result.evaluate()"),
])
def test_a_result_whose_evaluation_is_not_quick_says_how_to_get_it(run, monkeypatch, nodes, limit, why, how):
    from sludgekit.plant import result as module

    if limit is not None:
        monkeypatch.setattr(module, "EVALUATION_NODES", limit)
    root = parse(fresh(run, nodes=run.nodes if nodes == "run" else None)._repr_html_())
    notes = [text(d) for d in root.iter("div") if d.get("class") == "sk-note"]
    assert len(notes) == 1 and why in notes[0] and how in notes[0]
    assert not [r for r in rows(root) if r[0] and r[0][0].startswith("EQI")]


def test_a_hostile_influent_name_is_escaped_in_a_result(run):
    hostile = copy.copy(run.influent)
    hostile.name = HOSTILE
    html = fresh(run, influent=hostile)._repr_html_()
    assert "<script" not in html
    assert row(parse(html), "influent")[0][1].startswith(HOSTILE)


# -- evaluations and parameters ---------------------------------------------------------------


def test_an_evaluation_shows_the_rows_of_its_text_table(run):
    evaluation = run.evaluate()
    root = parse(evaluation._repr_html_())
    lines = [ln for ln in str(evaluation).splitlines() if ln.startswith("  ")]     # its figures, in order
    shown = [cells for cells, _ in rows(root) if len(cells) == 3 and cells[0] != "figure"]
    assert len(shown) == len(lines) == len(evaluation._figures())
    for (label, unit, value), line in zip(shown, lines):
        assert line[2:].startswith(label) and f" {unit} " in line and line.split()[-1] == value
    sections = [cells[0] for cells, _ in rows(root) if len(cells) == 1]
    assert sections == list(dict.fromkeys(sec for sec, *_ in evaluation._figures()))


def test_the_parameter_sheet_prints_as_text_and_shows_both_tables_in_a_notebook():
    sheet = parameters.sheet({"mu_H": 3.5}, {"X_t": 2500.0})
    assert str(sheet) == parameters.describe({"mu_H": 3.5}, {"X_t": 2500.0})
    root = parse(sheet._repr_html_())
    body = [(cells, highlighted) for cells, highlighted in rows(root) if cells[0] != "#"]
    assert len(body) == len(parameters.KINETIC) + len(parameters.SETTLING)
    named = {cells[1]: (cells, highlighted) for cells, highlighted in body}
    assert named["mu_H"] == (["0", "mu_H", "3.5", "4", "1/d", parameters.KINETIC[0].description], True)
    assert named["X_t"] == (["5", "X_t", "2500", "3000", "g SS/m3", parameters.SETTLING[5].description], True)
    assert [name for name, (_, highlighted) in named.items() if highlighted] == ["mu_H", "X_t"]
    with pytest.raises(ValueError, match="unknown kinetic parameter 'mu'"):
        parameters.sheet({"mu": 3.0})


def test_short_reprs_say_what_the_objects_are(run):
    assert re.fullmatch(r"<Plant: the reference layout, 5 reactors, \d+ states, constant influent>", repr(Plant()))
    assert repr(parameters.sheet({"mu_H": 3.5})).startswith("<ParameterSheet: 26 kinetic and 6 settling")
    assert repr(PlantConfig(flowsheet=step_feed())).startswith("<PlantConfig: a flowsheet of 13 units")


# -- progress bars ---------------------------------------------------------------------------------


class _Shell:
    def __init__(self, kernel):
        if kernel:
            self.kernel = object()


@pytest.fixture
def place(monkeypatch):
    """Put the run on a terminal or not, and in an IPython shell with or without a kernel, or none."""
    def put(terminal: bool, shell: str):
        monkeypatch.setattr(sys.stderr, "isatty", lambda: terminal, raising=False)
        if shell == "none":
            monkeypatch.delitem(sys.modules, "IPython", raising=False)
            return
        fake = types.ModuleType("IPython")
        fake.get_ipython = {"kernel": lambda: _Shell(True), "terminal": lambda: _Shell(False),
                            "not running": lambda: None}[shell]
        monkeypatch.setitem(sys.modules, "IPython", fake)
    return put


@pytest.mark.parametrize("terminal, shell, progress, expected", [
    (True, "none", None, True),
    (False, "none", None, False),
    (False, "kernel", None, True),          # a notebook
    (False, "terminal", None, False),       # IPython on a pipe
    (True, "terminal", None, True),         # IPython on a terminal
    (False, "not running", None, False),    # IPython imported, no shell
    (False, "kernel", False, False),
    (False, "none", True, True),
])
def test_progress_shows_on_a_terminal_and_in_a_notebook_unless_told(place, terminal, shell, progress, expected):
    place(terminal, shell)
    assert _progress.shown(progress) is expected


def test_runs_and_ensembles_show_their_bars_in_a_notebook(place, capsys):
    pytest.importorskip("dask")
    from sludgekit.plant.ensembles import schedule

    place(False, "kernel")
    with _solve._progress_bar(3.0, None) as advance:
        advance(1.5)
    assert "simulated days" in capsys.readouterr().err
    with _solve._progress_bar(0.5, None) as advance:       # a run under a day shows none
        advance(0.25)
    assert capsys.readouterr().err == ""
    bar = schedule._bar(4, 0, None)
    try:
        assert not bar.disable
    finally:
        bar.close()
    place(False, "none")
    assert schedule._bar(4, 0, None).disable


@pytest.mark.parametrize("shell, widgets, kind", [
    ("kernel", True, "tqdm.notebook"),      # a notebook that can draw a widget
    ("kernel", False, "tqdm.std"),          # a notebook without ipywidgets: text, not tqdm's warning
    ("none", True, "tqdm.std"),             # a terminal or a pipe
])
def test_the_bar_is_a_widget_only_where_a_notebook_can_draw_one(place, monkeypatch, shell, widgets, kind):
    place(False, shell)
    found = importlib.util.find_spec
    monkeypatch.setattr(importlib.util, "find_spec",
                        lambda name, *a: (object() if widgets else None) if name == "ipywidgets" else found(name, *a))
    assert _progress.bar().__module__ == kind
