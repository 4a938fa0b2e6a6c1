"""The docstrings' examples run as doctests, with the outputs they show.

Every module of the package is searched; each one whose docstrings hold
examples is a test case, run in a folder of its own (the examples write
files). Outputs are compared with ELLIPSIS and NORMALIZE_WHITESPACE; an
example that would take long is marked ``# doctest: +SKIP`` where it stands.
"""

import doctest
import importlib
import pkgutil

import pytest

import sludgekit

pytest.importorskip("scipy")

FLAGS = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE


def _module_names():
    names = ["sludgekit"]
    for info in pkgutil.walk_packages(sludgekit.__path__, "sludgekit."):
        names.append(info.name)
    return sorted(names)


def _examples(name):
    module = importlib.import_module(name)
    tests = doctest.DocTestFinder().find(module, name)
    return [t for t in tests if t.examples]


MODULES = [name for name in _module_names() if not name.startswith("sludgekit._")
           and _examples(name)]


def test_the_plant_modules_have_examples():
    # The finder sees the examples (a change of import mode or of the walk would hide them all).
    assert {"sludgekit.plant", "sludgekit.plant.config", "sludgekit.plant.flowsheet",
            "sludgekit.plant.evaluation", "sludgekit.plant.influent"} <= set(MODULES)


@pytest.mark.parametrize("name", MODULES)
def test_docstring_examples(name, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    runner = doctest.DocTestRunner(optionflags=FLAGS)
    report = []
    for test in _examples(name):
        runner.run(test, out=report.append)
    result = runner.summarize(verbose=False)
    assert result.attempted > 0
    assert result.failed == 0, "".join(report)
