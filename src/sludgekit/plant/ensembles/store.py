"""The rows of an ensemble as a folder of Parquet files."""

from __future__ import annotations

import os
from pathlib import Path

from .runs import _outcome_columns


class _Dataset:
    """Rows as a folder of Parquet files, one per written batch; each file appears whole (written aside,
    then renamed), so an ensemble stopped at any moment leaves a readable dataset."""

    PATTERN = "part-*.parquet"

    def __init__(self, folder: str | os.PathLike, schema) -> None:
        self.folder = Path(folder)
        if self.folder.exists() and not self.folder.is_dir():
            raise ValueError(f"out {os.fspath(folder)} is a file, not a folder")
        self.folder.mkdir(parents=True, exist_ok=True)
        self.schema = schema
        parts = sorted(self.folder.glob(self.PATTERN))
        self.next = 1 + max((int(p.stem.split("-")[1]) for p in parts if p.stem.split("-")[1].isdigit()),
                            default=-1)

    def statuses(self) -> dict[str, str]:
        """The status of every run recorded in the folder, by key (the latest row of a run redone)."""
        import pyarrow.parquet as pq

        found: dict[str, tuple] = {}
        for path in sorted(self.folder.glob(self.PATTERN)):
            table = pq.read_table(path, columns=["run_id", "status", "finished"])
            for key, status, finished in zip(*(table.column(c).to_pylist() for c in ("run_id", "status",
                                                                                      "finished"))):
                if key not in found or finished >= found[key][1]:
                    found[key] = (status, finished)
        return {key: status for key, (status, _) in found.items()}

    def write(self, rows: list[dict]) -> Path:
        import pyarrow as pa
        import pyarrow.parquet as pq

        table = pa.Table.from_pylist(rows, schema=self.schema)
        path = self.folder / f"part-{self.next:06d}.parquet"
        self.next += 1
        aside = path.with_name(f".{path.name}.writing")
        pq.write_table(table, aside)
        os.replace(aside, path)
        return path


def _schema(rows_inputs: list[dict]):
    """The arrow schema of an ensemble's rows: its inputs (types from their values), then the outcome."""
    import pyarrow as pa

    types = {"int64": pa.int64(), "float64": pa.float64(), "string": pa.string(),
             "timestamp": pa.timestamp("us", tz="UTC")}
    fields = [pa.field("run", pa.int64()), pa.field("run_id", pa.string())]
    outcome = dict(_outcome_columns())
    names = []
    for inputs in rows_inputs:
        names += [n for n in inputs if n not in names]
    for name in names:
        if name in outcome:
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


def read(folder: str | os.PathLike):
    """The rows of an ensemble's Parquet folder as a DataFrame, one per run (the latest row of a run redone),
    ordered by run."""
    import pandas as pd
    import pyarrow.parquet as pq

    paths = sorted(Path(folder).glob(_Dataset.PATTERN))
    if not paths:
        raise FileNotFoundError(f"{os.fspath(folder)} holds no ensemble rows (part-*.parquet)")
    frame = pd.concat([pq.read_table(p).to_pandas() for p in paths], ignore_index=True)
    frame = frame.sort_values("finished", kind="stable").drop_duplicates("run_id", keep="last")
    return frame.sort_values("run", kind="stable").reset_index(drop=True)


def _frame(rows: list[dict], schema):
    import pyarrow as pa

    frame = pa.Table.from_pylist(rows, schema=schema).to_pandas()
    return frame.sort_values("run", kind="stable").reset_index(drop=True)
