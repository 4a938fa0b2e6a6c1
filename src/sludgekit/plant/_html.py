"""The small HTML tables the plant's objects show in a notebook (their ``_repr_html_``).

Everything is inline: styles on the elements, pictures as data URIs, no
external CSS or JavaScript, so that a notebook shows the same wherever it
is opened. Every text that reaches the page passes through :func:`escape`:
names and paths come from users' TOML files. The markup is well-formed XML
(closed tags, quoted attributes, no named entities beyond XML's own).
"""

from __future__ import annotations

import base64
import html
from typing import Iterable, Sequence

__all__ = ["escape", "number", "table", "pairs", "section", "note", "block", "svg_image", "CHANGED"]

#: The class and background of a row whose value differs from its default.
CHANGED = "sk-changed"
_CHANGED_STYLE = "background:#fff3bf"

# The styles, scoped to the block's class (as pandas scopes its tables' styles); the highlight and the
# alignment of numbers are on the elements too, so that a page that drops <style> still shows them.
_STYLE = ("<style>"
          ".sludgekit table{border-collapse:collapse;margin:0.2em 0 0.6em 0;font-size:0.85em}"
          ".sludgekit th,.sludgekit td{padding:0.1em 0.6em;border-bottom:1px solid #e0e0e0;text-align:left;"
          "vertical-align:top}"
          ".sludgekit th{border-bottom:1px solid #888}"
          ".sludgekit td.sk-num{text-align:right;font-variant-numeric:tabular-nums}"
          ".sludgekit td.sk-section{font-weight:bold;background:#f4f4f4}"
          ".sludgekit .sk-title{font-weight:bold;margin:0.2em 0}"
          ".sludgekit .sk-note{color:#666;margin:0.2em 0;font-size:0.85em}"
          ".sludgekit summary{cursor:pointer;font-size:0.85em}"
          "</style>")


def escape(value) -> str:
    """``value`` as text that is safe anywhere in the page, quotes included."""
    return html.escape(str(value), quote=True)


def number(value: float, digits: int = 12) -> str:
    """A number as short as it goes: whole floats without their ``.0``, up to ``digits`` significant digits."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    return format(float(value), f".{digits}g")


def _cell(text: str, numeric: bool, head: bool = False, title: str | None = None) -> str:
    tag = "th" if head else "td"
    kind = "" if not numeric else ' style="text-align:right"' if head else ' class="sk-num" style="text-align:right"'
    hint = f' title="{escape(title)}"' if title else ""
    return f"<{tag}{kind}{hint}>{escape(text)}</{tag}>"


def table(headers: Sequence[str], rows: Iterable[Sequence], *, numeric: Sequence[bool] | None = None,
          changed: Iterable[bool] | None = None, titles: Iterable[str | None] | None = None,
          sections: Iterable[str | None] | None = None) -> str:
    """A table of text cells (each escaped here).

    ``numeric``: per column, whether it is right-aligned; ``changed``: per
    row, whether it is highlighted (:data:`CHANGED`); ``titles``: per row,
    a tooltip for its first cell; ``sections``: per row, a heading to put
    above it (None: the same section goes on).
    """
    rows = [list(r) for r in rows]
    numeric = list(numeric) if numeric is not None else [False] * len(headers)
    changed = list(changed) if changed is not None else [False] * len(rows)
    titles = list(titles) if titles is not None else [None] * len(rows)
    sections = list(sections) if sections is not None else [None] * len(rows)
    out = ["<table>"]
    if headers:
        out.append("<thead><tr>" + "".join(_cell(h, n, head=True) for h, n in zip(headers, numeric))
                   + "</tr></thead>")
    out.append("<tbody>")
    for row, highlight, title, heading in zip(rows, changed, titles, sections):
        if heading is not None:
            out.append(f'<tr><td class="sk-section" colspan="{len(headers) or len(row)}">{escape(heading)}</td></tr>')
        mark = f' class="{CHANGED}" style="{_CHANGED_STYLE}"' if highlight else ""
        cells = [_cell(str(text), n, title=title if k == 0 else None) for k, (text, n) in enumerate(zip(row, numeric))]
        out.append(f"<tr{mark}>" + "".join(cells) + "</tr>")
    out.append("</tbody></table>")
    return "".join(out)


def pairs(items: Iterable[tuple[str, str]]) -> str:
    """A table of names and values, without headers."""
    return table([], items, numeric=[False, False])


def section(summary: str, body: str, open: bool = False) -> str:
    """``body`` (HTML) under a heading that folds it away."""
    state = " open=\"open\"" if open else ""
    return f"<details{state}><summary>{escape(summary)}</summary>{body}</details>"


def note(text: str) -> str:
    """A line of grey text."""
    return f'<div class="sk-note">{escape(text)}</div>'


def block(title: str, *parts: str) -> str:
    """The whole of an object's picture: its title, then ``parts`` (HTML)."""
    return f'<div class="sludgekit">{_STYLE}<div class="sk-title">{escape(title)}</div>{"".join(parts)}</div>'


def svg_image(svg: str, alt: str) -> str:
    """An SVG picture as an ``<img>`` of its own: its styles and ids stay out of the page."""
    data = base64.b64encode(svg.encode("utf-8")).decode("ascii")
    return f'<img alt="{escape(alt)}" style="max-width:100%" src="data:image/svg+xml;base64,{data}"/>'
