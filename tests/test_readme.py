"""The README's example prints what the README shows, the how-to guides' Python examples run as written,
and the influent settings' TOML example makes the influent it describes."""

import contextlib
import io
import os
import re

import numpy as np
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
README = os.path.join(ROOT, "README.md")
# The guides whose examples build on one another, in the order they are run (one namespace).
GUIDES = ["howto/python.md", "howto/results.md", "howto/flowsheets.md", "howto/control.md", "howto/stepping.md",
          "howto/ensembles.md", "reference/blocks.md"]


def _read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def test_readme_example_prints_its_output(tmp_path, monkeypatch):
    pytest.importorskip("scipy")
    monkeypatch.chdir(tmp_path)
    text = _read(README)
    # The one Python example, and the text block after it: what it prints.
    match = re.search(r"```python\n(.*?)```\s*```text\n(.*?)```", text, re.S)
    assert match, "the README has no Python example followed by its output"
    code, shown = match.groups()
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        exec(code, {})
    assert printed.getvalue() == shown
    # The test command stays where .ci/run reads it.
    after = text.split("<!-- test command -->", 1)[1]
    assert re.search(r"^python3\.12 -m venv \.venv && .*pytest$", after, re.M)


def test_guide_examples_run(tmp_path, monkeypatch):
    pytest.importorskip("scipy")
    pytest.importorskip("distributed")
    monkeypatch.chdir(tmp_path)          # where the examples write their files
    blocks = []
    for page in GUIDES:
        found = re.findall(r"```python\n(.*?)```", _read(os.path.join(ROOT, "docs", page)), re.S)
        assert found, page
        blocks += found
    namespace = {}
    exec("\n".join(blocks), namespace)
    # The result's file reads back to the same states, its rerun makes them again, and its pickle keeps them.
    # (The guides use "dry" again later; the pickled copy stands for the run.)
    run = namespace["copied"]
    assert run.provenance["influent"]["name"] == "diurnal" and len(run.time) > 2
    for copy in ("back", "again"):
        assert np.array_equal(namespace[copy].time, run.time) and np.array_equal(namespace[copy].states, run.states)
    assert run.actuators["reactor5.kla"].equals(namespace["aeration"])
    assert namespace["back"].actuators["reactor5.kla"].equals(namespace["aeration"])
    # The mixed stream carries both flows; the reactor stayed finite over a day.
    assert namespace["mixed"][14] == 36892.0
    assert namespace["sol"].status == 0
    assert np.isfinite(namespace["outlet"]).all()
    # The ensembles: every run finished, and the nitrifiers' growth rate leads the ranking.
    assert (namespace["rows"]["status"] == "ok").all() and len(namespace["rows"]) == 16
    assert namespace["ranking"].index[0] == "mu_A"
    assert len(namespace["sweep"]) == 9
    # The stepped plant: a day of quarter hours, its set point moved by what it observed.
    assert namespace["sim"].time == pytest.approx(1.0) and len(namespace["stepped"].time) == 25
    assert namespace["sim"].get("oxygen.setpoint") in (1.5, 2.5)
    # The flowsheet: written and read back whole, and drawn.
    assert namespace["PlantConfig"].from_toml(tmp_path / "mle.toml") == namespace["mle"]
    assert (tmp_path / "mle.svg").read_text(encoding="utf-8").count("<text") >= 10


def test_influent_settings_example_makes_its_influent(tmp_path):
    pytest.importorskip("scipy")
    from sludgekit.plant import PlantConfig, influent, model

    toml = re.search(r"```toml\n(.*?)```", _read(os.path.join(ROOT, "docs", "howto", "influent-settings.md")), re.S)
    assert toml, "the influent settings page has no TOML example"
    (tmp_path / "plant.toml").write_text(toml.group(1), encoding="utf-8")
    made = model.influent_from_config(PlantConfig.from_toml(tmp_path / "plant.toml"))
    # The settings are the scenario's keywords: the mean flow, the seed and the components given.
    expected = influent.dry(mean_flow=40000.0, seed=2, S_NH=35.0, X_S=180.0)
    assert np.array_equal(made.average, expected.average)
    assert made.average[14] == pytest.approx(40000.0)
