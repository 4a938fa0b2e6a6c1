"""Where a progress bar is shown by default (``progress=None``): on a terminal, and in a notebook.

The bars are tqdm's: a widget in a notebook that has ipywidgets, text
elsewhere (and in a notebook without ipywidgets, where tqdm's widget bar
would only warn that it cannot draw itself). IPython is not needed: a
notebook's kernel has imported it already, so it is looked up among the
imported modules, never imported.
"""

from __future__ import annotations

import importlib.util
import sys

__all__ = ["in_notebook", "on_terminal", "shown", "bar"]


def in_notebook() -> bool:
    """Whether this runs in a Jupyter kernel (an IPython shell with a kernel; a terminal IPython has none)."""
    ipython = sys.modules.get("IPython")
    get = getattr(ipython, "get_ipython", None)
    if get is None:
        return False
    try:
        shell = get()
    except Exception:       # an IPython half imported or in a strange state shows no bar, rather than failing
        return False
    return getattr(shell, "kernel", None) is not None


def on_terminal() -> bool:
    """Whether the standard error stream is a terminal."""
    isatty = getattr(sys.stderr, "isatty", None)
    try:
        return bool(isatty()) if isatty is not None else False
    except ValueError:      # a closed stream
        return False


def shown(progress: bool | None) -> bool:
    """Whether to show a bar: ``progress`` as given, or by default (None) on a terminal or in a notebook."""
    if progress is None:
        return on_terminal() or in_notebook()
    return bool(progress)


def bar():
    """The progress bar class: tqdm's widget bar in a notebook with ipywidgets, its text bar elsewhere."""
    if in_notebook() and importlib.util.find_spec("ipywidgets") is not None:
        from tqdm.notebook import tqdm
    else:
        from tqdm.std import tqdm
    return tqdm
