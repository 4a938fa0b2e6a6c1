"""Sphinx configuration of sludgekit's documentation: MyST pages, executed notebooks, the API from docstrings."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "_ext"))

import sludgekit  # noqa: E402  (the installed, compiled package)

project = "sludgekit"
author = "the sludgekit developers"
copyright = "sludgekit developers, MIT licence"
release = version = sludgekit.__version__

extensions = [
    "myst_nb",                      # MyST Markdown pages and notebooks (includes myst_parser)
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.napoleon",
    "sphinx.ext.mathjax",
    "sphinx.ext.viewcode",
    "sphinx_copybutton",
    "blockstubs",                   # the compiled blocks documented from their type stubs
]

# .rst first: autosummary writes its generated pages with the first suffix, from reST templates.
source_suffix = {".rst": "restructuredtext", ".md": "myst-nb"}
exclude_patterns = ["_build", "**.ipynb_checkpoints", "jupyter_execute"]
templates_path = ["_templates"]

myst_enable_extensions = ["dollarmath", "amsmath", "colon_fence", "deflist"]
myst_heading_anchors = 3

# The tutorials run at every build; each is a few seconds of simulation.
nb_execution_mode = "force"
nb_execution_timeout = 300
nb_execution_raise_on_error = True
nb_merge_streams = True
# Progress bars go to standard error: the pages show what the cells print and draw, not the bars.
nb_output_stderr = "remove"

autosummary_generate = True
autodoc_default_options = {"members": True, "member-order": "bysource", "show-inheritance": True}
# The class-based documenters, which the blocks' functions extend (_ext/blockstubs.py); Sphinx 8 has only these.
autodoc_use_legacy_class_based = True
autodoc_inherit_docstrings = False     # our own words only (not, e.g., gymnasium.Env.step's)
autodoc_typehints = "description"
autodoc_class_signature = "separated"
napoleon_google_docstring = False
napoleon_numpy_docstring = True

html_theme = "furo"
html_title = f"sludgekit {release}"
html_static_path = []
copybutton_prompt_text = r">>> |\.\.\. |\$ "
copybutton_prompt_is_regexp = True
