"""The compiled block modules, documented from their type stubs.

A block module (``sludgekit.bioreactor`` ...) is an extension module: its
functions are ``block_function`` objects with signatures but no docstrings,
and the words that describe them live in the package's ``.pyi`` stubs. This
extension lets autodoc document those functions as functions, and takes
every missing docstring from the stub of the module that defines it.
"""

import ast
import functools
import importlib.util
import pathlib

from sphinx.ext.autodoc import FunctionDocumenter, MethodDocumenter

BLOCKS = ("combiner", "dosingmixer", "flowlag", "bioreactor", "clarifier", "primaryclarifier", "separator",
          "storagetank", "digester", "asm2adm", "adm2asm")


def _is_block_function(obj):
    return type(obj).__name__ == "block_function"


class BlockFunctionDocumenter(FunctionDocumenter):
    objtype = "blockfunction"
    directivetype = "function"
    priority = 11      # above the attribute documenter (10), which would take a block function as data

    @classmethod
    def can_document_member(cls, member, membername, isattr, parent):
        return _is_block_function(member) and getattr(parent, "objtype", "") == "module"


class BlockMethodDocumenter(MethodDocumenter):
    objtype = "blockmethod"
    directivetype = "method"
    priority = 11

    @classmethod
    def can_document_member(cls, member, membername, isattr, parent):
        return _is_block_function(member) and getattr(parent, "objtype", "") == "class"


@functools.cache
def _stub_docstrings(module):
    """{qualified name: docstring} of one block module's stub file."""
    found = importlib.util.find_spec("sludgekit")
    stub = pathlib.Path(found.origin).parent / f"{module}.pyi"
    if not stub.exists():      # an installed wheel without its stubs: the source tree's
        stub = pathlib.Path(__file__).parents[2] / "src" / "sludgekit" / f"{module}.pyi"
    tree = ast.parse(stub.read_text(encoding="utf-8"))
    docs = {}

    def visit(body, prefix):
        for node in body:
            if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
                doc = ast.get_docstring(node)
                if doc:
                    docs[prefix + node.name] = doc
                if isinstance(node, ast.ClassDef):
                    visit(node.body, prefix + node.name + ".")

    visit(tree.body, "")
    module_doc = ast.get_docstring(tree)
    if module_doc:
        docs[""] = module_doc
    return docs


def _fill_docstring(app, what, name, obj, options, lines):
    parts = name.split(".")
    if len(parts) < 2 or parts[0] != "sludgekit" or parts[1] not in BLOCKS:
        return
    doc = _stub_docstrings(parts[1]).get(".".join(parts[2:]))
    if doc and not any(line.strip() for line in lines):
        lines[:] = doc.splitlines()


def _skip_constructor(app, what, name, obj, skip, options):
    # A block class's constructor is a block function too; the class's own signature stands for it.
    if what == "class" and name == "__init__" and _is_block_function(obj):
        return True
    return None


def setup(app):
    app.setup_extension("sphinx.ext.autodoc")
    app.add_autodocumenter(BlockFunctionDocumenter)
    app.add_autodocumenter(BlockMethodDocumenter)
    app.connect("autodoc-process-docstring", _fill_docstring)
    app.connect("autodoc-skip-member", _skip_constructor)
    return {"parallel_read_safe": True, "version": "1"}
