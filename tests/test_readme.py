"""The README's Python examples run as written."""

import os
import re

import numpy as np
import pytest

README = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "README.md")


def test_usage_examples_run(tmp_path, monkeypatch):
    pytest.importorskip("scipy")
    pytest.importorskip("distributed")
    monkeypatch.chdir(tmp_path)          # where the examples write their files
    with open(README, encoding="utf-8") as f:
        blocks = re.findall(r"```python\n(.*?)```", f.read(), re.S)
    assert blocks
    namespace = {}
    exec("\n".join(blocks), namespace)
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
