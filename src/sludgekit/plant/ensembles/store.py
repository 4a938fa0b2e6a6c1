"""The rows of an ensemble as a folder of Parquet files."""

from __future__ import annotations

import contextlib
import datetime
import hashlib
import json
import os
import secrets
import tempfile
import warnings
from pathlib import Path

try:
    import fcntl
except ImportError:             # Windows
    fcntl = None

from .runs import _outcome_columns


#: The file in which a folder records the studies whose rows it holds.
RECORD = "ensemble.json"
_FORMAT = 1
_LOCK = ".ensemble.lock"


def study_of(keys: list[str]) -> str:
    """The identity of a study: a digest of its runs' keys, in their order."""
    return hashlib.sha256("\n".join(keys).encode()).hexdigest()[:16]


def _move_it(path: Path) -> str:
    return f"move it out of {path.parent} or remove it, then run again"


class _Dataset:
    """Rows as a folder of Parquet files, one per written batch, and a record of the studies they belong to.

    Each file appears whole (written aside, then linked to its name), so an
    ensemble stopped at any moment leaves a readable dataset. A writer names
    its files by its process and a random token, and a link never replaces
    a file, so ensembles writing into one folder at once keep every row.
    """

    PATTERN = "part-*.parquet"

    def __init__(self, folder: str | os.PathLike, schema) -> None:
        self.folder = Path(folder)
        if self.folder.exists() and not self.folder.is_dir():
            raise ValueError(f"out {os.fspath(folder)} is a file, not a folder")
        self.folder.mkdir(parents=True, exist_ok=True)
        self.schema = schema
        self.writer = f"{os.getpid()}-{secrets.token_hex(4)}"
        self.written = 0
        self.writable = False

    # -- the study ------------------------------------------------------------------------------

    def studies(self) -> dict[str, dict]:
        """The studies recorded in the folder, by identity (none for a new folder or one of an older
        sludgekit)."""
        return _studies(self.folder)

    def take(self, study: str, keys: list[str], add: bool) -> None:
        """Record ``study`` (of the runs ``keys``) as one the folder holds.

        A folder holds the rows of the study first written into it; another
        is refused unless ``add``. A folder without a record takes the study
        if every run it holds is one of the study's.
        """
        if study in self.studies():
            return
        self.check_writable()
        with self._locked():                # two ensembles starting at once: one records first
            studies = self.studies()
            if study in studies:
                return
            if not add:
                if studies:
                    held = ", ".join(f"{s} ({v.get('runs', '?')} runs)" for s, v in studies.items())
                    raise ValueError(self._refusal(f"the study {held}"))
                others = set(self.statuses()) - set(keys)
                if others:
                    raise ValueError(self._refusal(f"{len(others)} runs that are not of this ensemble"))
            studies[study] = {"runs": len(keys),
                              "created": datetime.datetime.now(datetime.timezone.utc).isoformat()}
            record = self.folder / RECORD
            aside = self.folder / f".{RECORD}.{self.writer}.writing"
            aside.write_text(json.dumps({"format": _FORMAT, "studies": studies}, indent=1) + "\n")
            os.replace(aside, record)

    def _refusal(self, held: str) -> str:
        return (f"{self.folder} holds the rows of another ensemble ({held}); write these runs to another "
                "folder, add them to this one with add=True (sludgekit ensemble --add), or move the folder "
                "away to start again")

    @contextlib.contextmanager
    def _locked(self):
        with open(self.folder / _LOCK, "a+b") as f:
            if fcntl is not None:
                fcntl.flock(f.fileno(), fcntl.LOCK_EX)
            else:                                               # Windows: the file's first byte
                import msvcrt

                f.seek(0)
                msvcrt.locking(f.fileno(), msvcrt.LK_LOCK, 1)
            try:
                yield
            finally:
                if fcntl is not None:
                    fcntl.flock(f.fileno(), fcntl.LOCK_UN)
                else:
                    f.seek(0)
                    msvcrt.locking(f.fileno(), msvcrt.LK_UNLCK, 1)

    # -- rows -----------------------------------------------------------------------------------

    def check_writable(self) -> None:
        """Refuse a folder this process cannot write to, before any run is made for it."""
        if self.writable:
            return
        try:
            handle, probe = tempfile.mkstemp(prefix=".probe-", dir=self.folder)
            os.close(handle)
            os.unlink(probe)
        except OSError as e:
            raise PermissionError(f"cannot write to {self.folder}: {e.strerror or e}") from None
        self.writable = True

    def statuses(self) -> dict[str, tuple[str, str | None]]:
        """(status, study) of every run recorded in the folder, by key (the latest row of a run redone)."""
        found: dict[str, tuple] = {}
        for path in sorted(self.folder.glob(self.PATTERN)):
            table = _read_part(path, ["run_id", "status", "finished", "study"])
            columns = [table.column(c).to_pylist() for c in ("run_id", "status", "finished")]
            studies = table.column("study").to_pylist() if "study" in table.column_names else [None] * len(table)
            for key, status, finished, study in zip(*columns, studies):
                if key not in found or finished >= found[key][2]:
                    found[key] = (status, study, finished)
        return {key: (status, study) for key, (status, study, _) in found.items()}

    def rows_of(self, keys: set[str]) -> dict[str, dict]:
        """The latest recorded row of each of the runs ``keys``, by key."""
        import pyarrow as pa
        import pyarrow.compute as pc

        wanted = pa.array(sorted(keys), pa.string())
        found: dict[str, dict] = {}
        for path in sorted(self.folder.glob(self.PATTERN)):
            table = _read_part(path)
            for row in table.filter(pc.is_in(table.column("run_id"), value_set=wanted)).to_pylist():
                key = row["run_id"]
                if key not in found or row["finished"] >= found[key]["finished"]:
                    found[key] = row
        return found

    def write(self, rows: list[dict]) -> Path:
        import pyarrow as pa
        import pyarrow.parquet as pq

        from ... import __version__

        table = pa.Table.from_pylist(rows, schema=self.schema)
        # Each row's provenance column says what made its run; the file says what wrote it, and when.
        written = {"sludgekit": __version__, "written": datetime.datetime.now(datetime.timezone.utc).isoformat()}
        table = table.replace_schema_metadata({**(table.schema.metadata or {}), b"sludgekit": json.dumps(written)})
        while True:
            self.written += 1
            path = self.folder / f"part-{self.writer}-{self.written:06d}.parquet"
            aside = path.with_name(f".{path.name}.writing")
            pq.write_table(table, aside)
            try:
                os.link(aside, path)            # fails rather than replace a file of that name
            except FileExistsError:
                self.writer = f"{os.getpid()}-{secrets.token_hex(4)}"
                continue
            except OSError:                     # a file system without hard links: the name is this writer's
                os.replace(aside, path)
                return path
            finally:
                if aside.exists():
                    aside.unlink()
            return path


def _studies(folder: Path) -> dict[str, dict]:
    path = folder / RECORD
    try:
        text = path.read_text()
    except FileNotFoundError:
        return {}
    try:
        record = json.loads(text)
        studies = record["studies"]
        if not (isinstance(studies, dict) and all(isinstance(v, dict) for v in studies.values())):
            raise TypeError("studies is not a table of studies")
    except (ValueError, KeyError, TypeError) as e:
        raise ValueError(f"{path} is not the record of an ensemble folder ({e}); {_move_it(path)}") from None
    return studies


def _read_part(path: Path, columns: list[str] | None = None):
    """A part file's table (``columns``: those of them it has); one that is not a part is refused by name."""
    import pyarrow.parquet as pq

    try:
        names = pq.read_schema(path).names
        missing = [c for c in ("run", "run_id", "status", "finished") if c not in names]
        if missing:
            raise ValueError(f"it has no column {missing[0]!r}")
        return pq.read_table(path, columns=None if columns is None else [c for c in columns if c in names])
    except (OSError, ValueError) as e:
        raise ValueError(f"{path} is not a part of an ensemble's rows ({e}); {_move_it(path)}") from None


def _rows(folder: Path):
    """Every row of the folder's part files, as they are."""
    import pandas as pd

    paths = sorted(folder.glob(_Dataset.PATTERN))
    if not paths:
        raise FileNotFoundError(f"{os.fspath(folder)} holds no ensemble rows (part-*.parquet)")
    return pd.concat([_read_part(p).to_pandas() for p in paths], ignore_index=True)


def _schema(rows_inputs: list[dict]):
    """The arrow schema of an ensemble's rows: its inputs (types from their values), then the outcome."""
    import pyarrow as pa

    types = {"int64": pa.int64(), "float64": pa.float64(), "string": pa.string(),
             "timestamp": pa.timestamp("us", tz="UTC")}
    fields = [pa.field("run", pa.int64()), pa.field("run_id", pa.string()), pa.field("study", pa.string())]
    outcome = dict(_outcome_columns())
    names = []
    for inputs in rows_inputs:
        names += [n for n in inputs if n not in names]
    for name in names:
        if name in outcome or name == "study":
            raise ValueError(f"{name!r} cannot be an input: it is a column of the outcome")
        values = [inputs.get(name) for inputs in rows_inputs]
        try:
            kind = pa.array(values).type
        except (pa.ArrowInvalid, pa.ArrowTypeError):
            kind = pa.string()
        if pa.types.is_null(kind):
            kind = pa.string()
        fields.append(pa.field(name, kind))
    fields += [pa.field(name, types[kind]) for name, kind in outcome.items()]
    return pa.schema(fields)


def read(folder: str | os.PathLike, study: str | None = None):
    """The rows of an ensemble's Parquet folder as a DataFrame, one per run (the latest row of a run redone),
    ordered by run.

    A folder that holds several studies (ensembles added with ``add=True``)
    gives the rows of all, told apart by their ``study`` column, with a
    warning; ``study`` selects the rows of one.
    """
    folder = Path(folder)
    frame = _rows(folder)
    if "study" not in frame.columns:            # written before rows recorded their study
        frame.insert(2, "study", None)
    if study is not None:
        known = sorted(set(_studies(folder)) | set(frame["study"].dropna()))
        frame = frame[frame["study"] == study]
        if not len(frame):
            raise ValueError(f"{os.fspath(folder)} holds no rows of the study {study!r}; it holds "
                             f"{', '.join(map(repr, known)) or 'rows of no recorded study'}")
    else:
        studies = set(_studies(folder)) | set(frame["study"].dropna())
        if len(studies) > 1:
            warnings.warn(f"{os.fspath(folder)} holds the rows of {len(studies)} studies "
                          f"({', '.join(sorted(studies))}), told apart by their study column; "
                          "read(folder, study=...) reads those of one", UserWarning, stacklevel=2)
    frame = frame.sort_values("finished", kind="stable").drop_duplicates("run_id", keep="last")
    return frame.sort_values("run", kind="stable").reset_index(drop=True)


def _frame(rows: list[dict], schema):
    import pyarrow as pa

    frame = pa.Table.from_pylist(rows, schema=schema).to_pandas()
    return frame.sort_values("run", kind="stable").reset_index(drop=True)
