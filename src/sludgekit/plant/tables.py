"""Measured influents: tables of flows and concentrations over time, checked as they are read.

:func:`from_table` reads a pandas DataFrame or a CSV file into an
:class:`~sludgekit.plant.influent.Influent`, refusing a table that a plant
could not run on (a missing flow or temperature, negative flows or
concentrations, times out of order, text in a number column), naming the
column and the row of the first bad value, and reporting what it read.
"""

from __future__ import annotations

import datetime
import os
import re

import numpy as np

from .influent import Influent
from .streams import COMPONENTS, INDEX, N, Q, TSS

__all__ = ["from_table", "FLOW_UNITS", "TIME_UNITS", "GAPS", "WATER_TEMPERATURE"]


#: Flow units a table can give: the factor to m3/d as (multiplier, divisor),
#: so that round values convert exactly (12.5 l/s * 86400 / 1000 = 1080 m3/d).
FLOW_UNITS = {"m3/d": (1.0, 1.0), "m3/h": (24.0, 1.0), "m3/s": (86400.0, 1.0), "l/s": (86400.0, 1000.0)}
#: Time units a table can give: how many of them make a day.
TIME_UNITS = {"d": 1.0, "h": 24.0, "min": 1440.0, "s": 86400.0}
#: What a table's missing values (NaN, empty cells) are taken as: refused or interpolated in time.
GAPS = ("refuse", "interpolate")
#: The temperatures of liquid water (degC), both ends taken.
WATER_TEMPERATURE = (0.0, 100.0)
# Columns that hold concentrations (g/m3, mol/m3): finite and not negative.
# D1 ... D5 are taken as supplied (finite, any sign).
_CONCENTRATIONS = frozenset(COMPONENTS[:TSS + 1])


def from_table(table, interpolation: str = "linear", *, flow_unit: str = "m3/d", time_unit: str = "d",
               start=None, gaps: str = "refuse") -> Influent:
    """An influent from measured data: a pandas DataFrame or the path of a CSV file.

    The table has a ``time`` column and any of the 21 stream components as
    columns (``S_I`` ... ``D5``); ``Q`` (the flow) and ``TEMP`` (degC) are
    required, the other components left out are zero (the report lists
    them). Between rows the values are interpolated linearly
    (``interpolation="linear"``) or held from the previous row
    (``"previous"``); before the first and after the last row the end rows
    hold.

    - ``time``: numbers in ``time_unit`` (``"d"``, ``"h"``, ``"min"`` or
      ``"s"``), or date-times (a datetime64 column, or ISO 8601 strings such
      as ``2024-03-01T06:15`` in a CSV), which count days from ``start``
      (a date-time; by default the first row's). The times must increase.
    - ``Q`` in ``flow_unit`` (``"m3/d"``, ``"m3/h"``, ``"m3/s"`` or
      ``"l/s"``), positive; both are converted to days and m3/d.
    - ``TEMP`` in degC, within liquid water (0 to 100 degC); concentrations
      (``S_I`` ... ``TSS``) not negative; every value finite and a number
      (not a boolean).
    - Missing values (NaN, empty cells) are refused; with
      ``gaps="interpolate"`` each is interpolated linearly in time between
      the nearest values of its column above and below.

    A value that breaks a rule is refused with a ValueError naming its
    column and row: the line of a CSV file (blank lines counted), the index
    label of a DataFrame. The time column is checked first, then the first
    bad value of the other columns in reading order (row by row, left to
    right) is named. The influent's ``report`` says what was read: rows,
    span, units, the components filled in with 0, the values interpolated.
    """
    if interpolation not in ("linear", "previous"):
        raise ValueError(f"interpolation must be 'linear' or 'previous', not {interpolation!r}")
    if flow_unit not in FLOW_UNITS:
        raise ValueError(f"flow_unit must be one of {', '.join(map(repr, FLOW_UNITS))}, not {flow_unit!r}")
    if time_unit not in TIME_UNITS:
        raise ValueError(f"time_unit must be one of {', '.join(map(repr, TIME_UNITS))}, not {time_unit!r}")
    if gaps not in GAPS:
        raise ValueError(f"gaps must be one of {', '.join(map(repr, GAPS))}, not {gaps!r}")
    table, place = _open(table, "from_table")
    csv = place.csv
    source = place.source
    columns = [str(c).strip() for c in table.columns]
    if "time" not in columns:
        raise ValueError(f"{source} has no 'time' column{_index_hint(table, csv)}")
    _refuse_renamed(columns, source, csv)
    unknown = [c for c in columns if c != "time" and c not in INDEX]
    if unknown:
        raise ValueError(f"{source} has an unknown column {unknown[0]!r}; the columns are 'time' and "
                         f"the stream components {', '.join(COMPONENTS)}{_unnamed_hint(unknown[0])}")
    _refuse_twice(columns, source)
    missing = [c for c in ("Q", "TEMP") if c not in columns]
    if missing:
        what = {"Q": "the flow Q (m3/d, or in flow_unit)", "TEMP": "the temperature TEMP (degC)"}
        raise ValueError(f"{source} has no column for {' and '.join(what[c] for c in missing)}; "
                         "a table must give it")
    if len(table) == 0:
        raise ValueError(f"{source} has no rows")
    frame = table.set_axis(columns, axis=1)

    times, time_text = _table_times(frame["time"], place, time_unit, start)
    given = [c for c in columns if c != "time"]
    kinds = {c: ("flow" if c == "Q" else "temperature" if c == "TEMP" else
                 "concentration" if c in _CONCENTRATIONS else "any") for c in given}
    numbers, filled = _read_columns(frame, given, kinds, place, times, gaps, {"Q": flow_unit})

    values = np.zeros((len(frame), N))
    for c in given:
        values[:, INDEX[c]] = numbers[c]
    if flow_unit != "m3/d":
        multiplier, divisor = FLOW_UNITS[flow_unit]
        values[:, Q] = values[:, Q] * multiplier / divisor
    report = _table_report(source, place, times, time_text, flow_unit, given, filled, interpolation)
    influent = tabled(f"table {source}", times, values, interpolation, report)
    # What reads the table again: its file (none for a DataFrame) and the options it was read with.
    options = {"interpolation": interpolation, "flow_unit": flow_unit, "time_unit": time_unit, "gaps": gaps}
    if start is not None:
        options["start"] = str(start)
    influent.origin = {"file": source if csv else None, "options": options}
    return influent


def _open(table, reader: str):
    """A table to read (a DataFrame, or a CSV file read into one) and how its rows are named."""
    import pandas as pd

    source, csv, lines = "the table", False, None
    if isinstance(table, (str, os.PathLike)):
        source = os.fspath(table)
        if not os.path.isfile(source):
            raise ValueError(f"influent table {source} does not exist")
        table, lines = _read_csv(source)
        csv = True
    if not isinstance(table, pd.DataFrame):
        raise TypeError(f"{reader} takes a pandas DataFrame or a CSV path, not {type(table).__name__}")
    return table, _Rows(source, table.index, csv, lines)


def _index_hint(table, csv: bool) -> str:
    """Why a table may lack its time column: a DataFrame that holds it as its index."""
    return (" (the DataFrame's index is named 'time': make it a column with reset_index())"
            if not csv and table.index.name == "time" else "")


def _unnamed_hint(column: str) -> str:
    return (" (a column without a name: was the table written with its index? Write it with index=False)"
            if column.startswith("Unnamed:") else "")


def _refuse_renamed(columns: list[str], source: str, csv: bool) -> None:
    """Refuse a CSV header that names a column twice: pandas reads the second 'Q' as 'Q.1'."""
    renamed = [c for c in columns if csv and re.fullmatch(r"(.+)\.\d+", c) and c.rsplit(".", 1)[0] in columns]
    if renamed:
        raise ValueError(f"{source} names the column {renamed[0].rsplit('.', 1)[0]!r} twice")


def _refuse_twice(columns: list[str], source: str) -> None:
    if len(set(columns)) != len(columns):
        twice = next(c for c in columns if columns.count(c) > 1)
        raise ValueError(f"{source} names the column {twice!r} twice")


def _read_columns(frame, given: list[str], kinds: dict[str, str], place: "_Rows", times: np.ndarray, gaps: str,
                  units: dict[str, str]) -> tuple[dict[str, np.ndarray], dict[str, list[int]]]:
    """The given columns as float64, checked by kind (see `_table_column`), with their gaps interpolated
    where ``gaps`` says so: the values, and the rows of each column's interpolated values.

    The first bad value in reading order (row by row, left to right) is refused.
    """
    numbers = {}
    first = None                        # (row, column position, message) of the first bad value
    for position, c in enumerate(given):
        numbers[c], problem = _table_column(frame[c], c, place, gaps, kinds[c], units.get(c, ""))
        if problem is not None and (first is None or (problem[0], position) < first[:2]):
            first = (problem[0], position, problem[1])
    if first is not None:
        raise ValueError(first[2])
    filled = {}
    for c in given:
        if np.isnan(numbers[c]).any():
            numbers[c], filled[c] = _fill_gaps(numbers[c], times, c, place)
    return numbers, filled


def tabled(name: str, times: np.ndarray, values: np.ndarray, interpolation: str, report: str,
           **extra) -> Influent:
    """The influent of stream rows (``values``, one row of 21 per time in ``times``, days, increasing),
    interpolated between rows linearly or held from the previous row, the end rows held beyond them.

    ``extra`` goes to the :class:`~sludgekit.plant.influent.Influent`.
    """
    rows = [r.copy() for r in values]
    for r in rows:
        r.flags.writeable = False
    last = len(times) - 1

    if interpolation == "previous":
        def influent(t: float) -> np.ndarray:
            k = int(np.searchsorted(times, t, side="right")) - 1
            return rows[k if k > 0 else 0]
    else:
        def influent(t: float) -> np.ndarray:
            k = int(np.searchsorted(times, t, side="right")) - 1
            if k < 0:
                return rows[0]
            if k >= last:
                return rows[last]
            w = (t - times[k]) / (times[k + 1] - times[k])
            return values[k] + w * (values[k + 1] - values[k])

    average = _table_average(times, values, interpolation)
    native = {"kind": f"table_{interpolation}", "times": times.copy(), "rows": values.ravel().copy()}
    description = f"{len(times)} rows from day {times[0]:g} to {times[-1]:g}, {interpolation} interpolation"
    made = Influent(name, influent, description, average=average, times=times.copy(), native=native,
                    report=report, **extra)
    made.recipe = ("tabled", dict(name=name, times=times, values=values, interpolation=interpolation, report=report,
                                  **extra))
    return made


def _read_csv(path: str):
    """A CSV table as pandas reads it, and the line (1-based) of each of its rows where they can be told (else None).

    The first column is never taken for the index: rows with more fields
    than the header has names are refused (where pandas would shift every
    column by one), and empty fields after the last name (trailing commas)
    are dropped.
    """
    import pandas as pd

    lines, header, longer = _csv_lines(path)
    if longer is not None:
        raise ValueError(f"{path}, line {longer}: the row has more fields than the header has column names "
                         f"({header})")
    try:
        table = pd.read_csv(path, index_col=False)
    except ValueError as e:                # ParserError, EmptyDataError, UnicodeDecodeError
        raise ValueError(f"{path} cannot be read as a CSV table: {e}") from None
    return table, (np.array(lines) if lines is not None and len(lines) == len(table) else None)


def _csv_lines(path: str) -> tuple[list[int] | None, int, int | None]:
    """The first line of each data row of a CSV file, the header's number of fields, the first longer row's line.

    As pandas does, lines that are empty or hold only spaces and tabs are
    skipped, before and after the header. A file that the csv module cannot
    split gives (None, 0, None): pandas' own reading decides.
    """
    import csv
    import io

    with open(path, "rb") as f:
        text = f.read().decode("utf-8-sig", errors="replace")
    lines, header, longer, line = [], None, None, 1
    try:
        reader = csv.reader(io.StringIO(text, newline=""))
        for record in reader:
            first, line = line, reader.line_num + 1
            if not record or (len(record) == 1 and not record[0].strip(" \t")):
                continue
            if header is None:
                header = len(record)
            else:
                lines.append(first)
                if longer is None and len(record) > header and any(v.strip(" \t") for v in record[header:]):
                    longer = first
    except csv.Error:
        return None, 0, None
    return lines, header or 0, longer


class _Rows:
    """Names the rows of a table as its user sees them: CSV lines or DataFrame index labels."""

    def __init__(self, source: str, index, csv: bool, lines: np.ndarray | None) -> None:
        self.source, self._index, self._csv, self._lines = source, index, csv, lines

    @property
    def csv(self) -> bool:
        """Whether the table was read from a CSV file."""
        return self._csv

    def __call__(self, k: int) -> str:
        if self._lines is not None:
            return f"line {self._lines[k]}"
        if self._csv:                               # a CSV whose lines could not be told
            return f"data row {k + 1}"
        return f"row {self._index[k]} (index label)"

    def at(self, column: str, k: int) -> str:
        return f"{self.source}, column {column}, {self(k)}"

    def span(self) -> str:
        n = len(self._index)
        if self._lines is not None:
            return f"lines {self._lines[0]} to {self._lines[-1]}"
        if self._csv:
            return f"data rows 1 to {n}"
        return f"index labels {self._index[0]} to {self._index[-1]}"


def _is_bool(value) -> bool:
    return isinstance(value, (bool, np.bool_))


def _numbers(series, column: str, rows: _Rows) -> tuple[np.ndarray, tuple[int, str] | None]:
    """A column as float64 (NaN where a value is missing) and its first value that is not a number, if any."""
    import pandas as pd

    kind = series.dtype.kind if isinstance(series.dtype, np.dtype) else None
    present = ~series.isna().to_numpy()
    if pd.api.types.is_bool_dtype(series.dtype) or kind in ("M", "m"):
        k = int(np.argmax(present)) if present.any() else 0
        what = "a boolean" if pd.api.types.is_bool_dtype(series.dtype) else "a date-time or duration"
        return np.full(len(series), np.nan), (k, f"{rows.at(column, k)}: {series.iloc[k]} is {what}, "
                                                 "not a number")
    if kind in ("f", "i", "u"):
        return series.to_numpy(dtype=float), None
    if pd.api.types.is_numeric_dtype(series.dtype):          # pandas' nullable numbers
        return series.to_numpy(dtype=float, na_value=np.nan), None
    # Anything else (strings, mixed objects) value by value.
    out = np.full(len(series), np.nan)
    for k, value in enumerate(series.to_numpy(dtype=object)):
        if not present[k]:
            continue
        if _is_bool(value):
            return out, (k, f"{rows.at(column, k)}: {value} is a boolean, not a number")
        if isinstance(value, (int, float, np.integer, np.floating)):
            out[k] = float(value)
            continue
        text = value.strip() if isinstance(value, str) else None
        if text == "":
            continue
        try:
            out[k] = float(text)
        except (TypeError, ValueError):
            hint = " (booleans are not taken)" if text is not None and text.lower() in ("true", "false") else ""
            return out, (k, f"{rows.at(column, k)}: {value!r} is not a number{hint}")
    return out, None


def _table_column(series, column: str, rows: _Rows, gaps: str, kind: str,
                  unit: str = "") -> tuple[np.ndarray, tuple[int, str] | None]:
    """A column as float64 and its first value that breaks a rule (row, message), if any.

    Every value must be a finite number (or missing, where ``gaps`` allows it); by ``kind``, a
    ``"flow"`` (in ``unit``) positive, a ``"temperature"`` within liquid water, a
    ``"concentration"`` not negative; ``"any"`` takes any sign.
    """
    values, problem = _numbers(series, column, rows)
    if problem is not None:
        return values, problem
    nan = np.isnan(values)
    problems = []                           # (mask, message of the value) for each rule
    problems.append((np.isinf(values), lambda v: f"{v} is not finite"))
    if gaps == "refuse":
        problems.append((nan, lambda v: "the value is missing (pass gaps='interpolate' to interpolate "
                                        "across missing values linearly in time)"))
    with np.errstate(invalid="ignore"):
        if kind == "flow":
            problems.append((values <= 0.0, lambda v: f"the flow {v:g} {unit} is not positive"))
        elif kind == "temperature":
            low, high = WATER_TEMPERATURE
            problems.append(((values < low) | (values > high), _temperature_problem))
        elif kind == "concentration":
            problems.append((values < 0.0, lambda v: f"the concentration {v:g}{' ' + unit if unit else ''} "
                                                     "is negative"))
    firsts = [(int(np.argmax(mask)), message) for mask, message in problems if mask.any()]
    if not firsts:
        return values, None
    k, message = min(firsts, key=lambda first: first[0])
    return values, (k, f"{rows.at(column, k)}: {message(values[k])}")


def _temperature_problem(value: float) -> str:
    low, high = WATER_TEMPERATURE
    message = f"the temperature {value:g} degC is outside liquid water ({low:g} to {high:g} degC)"
    if low <= value - 273.15 <= high:
        message += (f"; it looks like kelvin ({value:g} K = {value - 273.15:.4g} degC): "
                    "the temperature must be given in degC")
    return message


def _table_times(series, rows: _Rows, time_unit: str, start) -> tuple[np.ndarray, str]:
    """The time column in days (checked: finite and increasing) and what it was read as."""
    import pandas as pd

    kind = series.dtype.kind if isinstance(series.dtype, np.dtype) else None
    present = series.notna().to_numpy()
    first = series[present].iloc[0] if present.any() else None
    if kind == "m" or isinstance(first, (pd.Timedelta, np.timedelta64)):
        _only_days(time_unit, "durations")
        if start is not None:
            raise ValueError(f"{rows.source}: start is for a time column of date-times; this one holds durations")
        durations = pd.to_timedelta(series, errors="coerce")
        _refuse_missing_times(durations.isna().to_numpy(), series, rows, "a duration")
        times = (durations / pd.Timedelta(days=1)).to_numpy(dtype=float)
        text = "durations, converted to days"
        shown = durations.to_numpy(dtype=object)
    elif (pd.api.types.is_datetime64_any_dtype(series.dtype) or isinstance(first, (pd.Timestamp, np.datetime64))
          or _is_datetime_text(first)):
        _only_days(time_unit, "date-times")
        stamps = _date_times(series, rows)
        origin = stamps.iloc[0]
        if start is not None:
            try:
                if isinstance(start, (bool, int, float, np.number)):
                    raise TypeError
                origin = pd.Timestamp(start)
            except (TypeError, ValueError):
                raise ValueError(f"start must be a date-time (such as '2024-03-01T00:00'), not {start!r}") from None
            if origin is pd.NaT or (origin.tzinfo is None) != (stamps.dt.tz is None):
                zone = "with" if stamps.dt.tz is not None else "without"
                raise ValueError(f"start {start} must be a date-time {zone} a time zone, as the time column's are")
        times = ((stamps - origin) / pd.Timedelta(days=1)).to_numpy(dtype=float)
        text = f"date-times, in days from {origin.isoformat()}" + ("" if start is not None else " (the first row)")
        shown = stamps.to_numpy(dtype=object)
    else:
        if start is not None:
            raise ValueError(f"{rows.source}: start is for a time column of date-times; this one holds numbers")
        raw, problem = _numbers(series, "time", rows)
        if problem is not None:
            raise ValueError(problem[1])
        bad = ~np.isfinite(raw)
        if bad.any():
            k = int(np.argmax(bad))
            what = "missing" if np.isnan(raw[k]) else f"{raw[k]} and not finite"
            raise ValueError(f"{rows.at('time', k)}: the time is {what}; every row needs a finite time")
        per_day = TIME_UNITS[time_unit]
        times = raw if per_day == 1.0 else raw / per_day
        unit = {"d": "days", "h": "hours", "min": "minutes", "s": "seconds"}[time_unit]
        text = "numbers in days" if per_day == 1.0 else f"numbers in {unit}, converted to days"
        shown = raw
    step = np.diff(times)
    if (step <= 0.0).any():
        k = int(np.argmax(step <= 0.0)) + 1
        how = "repeats" if step[k - 1] == 0.0 else "comes before"
        raise ValueError(f"{rows.at('time', k)}: the times must increase; time {_time_text(shown[k], time_unit)} {how} "
                         f"the time {_time_text(shown[k - 1], time_unit)} of {rows(k - 1)}")
    return np.ascontiguousarray(times, dtype=float), text


def _time_text(value, time_unit: str) -> str:
    """A time of a table as its user wrote it: a date-time, a duration or a number in its unit."""
    if isinstance(value, (float, np.floating)):
        return f"{value:g} {time_unit}"
    return value.isoformat() if isinstance(value, datetime.datetime) else str(value)


def _only_days(time_unit: str, what: str) -> None:
    if time_unit != "d":
        raise ValueError(f"time_unit {time_unit!r} is for a time column of numbers; this one holds {what}, "
                         "which carry their own unit")


def _refuse_missing_times(missing: np.ndarray, series, rows: _Rows, what: str) -> None:
    if missing.any():
        k = int(np.argmax(missing))
        value = series.iloc[k]
        shown = "missing" if _missing(value) else f"{value!r}, not {what}"
        raise ValueError(f"{rows.at('time', k)}: the time is {shown}; every row needs a time")


def _missing(value) -> bool:
    import pandas as pd

    try:
        return bool(pd.isna(value))
    except (TypeError, ValueError):
        return False


def _is_datetime_text(value) -> bool:
    """Whether a time column's first value is a date-time as text (ISO 8601 or a datetime object)."""
    import pandas as pd

    if isinstance(value, datetime.date):
        return True
    if not isinstance(value, str):
        return False
    try:
        float(value)
        return False                    # a number, even one written as text
    except ValueError:
        pass
    return pd.to_datetime(pd.Series([value]), format="ISO8601", errors="coerce").notna().all()


def _date_times(series, rows: _Rows):
    """A time column of date-times as a datetime64 series: naive, or zoned and taken on UTC.

    Text is read as ISO 8601. Times with a zone (an offset such as +01:00,
    or Z) may differ in it, as across a change to summer time: they count
    elapsed time. Times with and without a zone in one column are refused,
    as are numbers (which pandas would read as nanoseconds since 1970).
    """
    import pandas as pd

    if pd.api.types.is_datetime64_any_dtype(series.dtype):
        stamps = series
    else:
        zones = []                      # for each value: has a zone, has none, or None where missing
        for k, value in enumerate(series.to_numpy(dtype=object)):
            if _missing(value):
                zones.append(None)
            elif isinstance(value, (bool, int, float, np.number)):
                raise ValueError(f"{rows.at('time', k)}: the time {value!r} is a number, not a date-time, and the "
                                 "first time is a date-time; give every time as a date-time")
            elif isinstance(value, str):
                zones.append(_ZONE.search(value.strip()) is not None)
            else:
                zones.append(getattr(value, "tzinfo", None) is not None)
        known = [z for z in zones if z is not None]
        if known and not all(z == known[0] for z in known):
            k = next(k for k, z in enumerate(zones) if z is not None and z != known[0])
            raise ValueError(f"{rows.at('time', k)}: the time {series.iloc[k]} has {'a' if zones[k] else 'no'} "
                             f"time zone and the first time {'has' if known[0] else 'has none'}; give every time "
                             "with its zone or none")
        stamps = pd.to_datetime(series, format="ISO8601", errors="coerce", utc=bool(known and known[0]))
    stamps = stamps.reset_index(drop=True)
    _refuse_missing_times(stamps.isna().to_numpy(), series, rows, "an ISO 8601 date-time")
    return stamps


# A zone at the end of an ISO 8601 date-time: Z or an offset after the time of day.
_ZONE = re.compile(r"[T ]\d{2}(?::?\d{2}(?::?\d{2}(?:[.,]\d+)?)?)?\s*(?:Z|[+-]\d{2}(?::?\d{2})?)$", re.IGNORECASE)


def _fill_gaps(values: np.ndarray, times: np.ndarray, column: str, rows: _Rows) -> tuple[np.ndarray, list[int]]:
    """A column with its missing values interpolated linearly in time between its nearest values, and their rows."""
    known = np.flatnonzero(~np.isnan(values))
    if len(known) == 0:
        raise ValueError(f"{rows.source}, column {column}: every value is missing; give the column's values "
                         "or leave the column out")
    if known[0] > 0 or known[-1] < len(values) - 1:
        k = 0 if known[0] > 0 else len(values) - 1
        side = "before" if k == 0 else "after"
        raise ValueError(f"{rows.at(column, k)}: the value is missing, with no value of the column {side} it to "
                         "interpolate from (gaps='interpolate' fills only gaps between two values)")
    gaps = np.flatnonzero(np.isnan(values))
    after = np.searchsorted(known, gaps)
    a, b = known[after - 1], known[after]
    # The same formula as the influent's linear interpolation between rows.
    w = (times[gaps] - times[a]) / (times[b] - times[a])
    values = values.copy()
    values[gaps] = values[a] + w * (values[b] - values[a])
    return values, gaps.tolist()


def _table_report(source: str, rows: _Rows, times: np.ndarray, time_text: str, flow_unit: str,
                  given: list[str], filled: dict[str, list[int]], interpolation: str) -> str:
    """What was read from a table, for its user: rows, span, units, components filled in, gaps."""
    lines = report_head(f"influent table {source}", rows, times, time_text, interpolation)
    if flow_unit == "m3/d":
        lines.append("  flow Q: m3/d")
    else:
        multiplier, divisor = FLOW_UNITS[flow_unit]
        lines.append(f"  flow Q: {flow_unit}, converted to m3/d (times {multiplier / divisor:g})")
    lines.append(f"  components read: {', '.join(c for c in COMPONENTS if c in given)}")
    zero = [c for c in COMPONENTS if c not in given]
    lines.append(f"  filled in with 0: {', '.join(zero) if zero else 'none'}")
    lines.append(gaps_line(rows, filled))
    return "\n".join(lines)


def report_head(title: str, rows: _Rows, times: np.ndarray, time_text: str,
                interpolation: str | None) -> list[str]:
    """The first lines of the report of a table: its rows, their span and interpolation (if given), its time
    column."""
    span = times[-1] - times[0]
    between = "" if interpolation is None else f", {interpolation} interpolation between rows"
    return [f"{title}: {len(times)} row{'s' if len(times) != 1 else ''} ({rows.span()}), "
            f"from day {times[0]:g} to {times[-1]:g} ({span:g} day{'s' if span != 1.0 else ''}){between}",
            f"  time: {time_text}"]


def gaps_line(rows: _Rows, filled: dict[str, list[int]]) -> str:
    """The report's line on the missing values of a table that were interpolated in time."""
    if not filled:
        return "  missing values: none"
    gaps = "; ".join(f"{c}: {len(k)} value{'s' if len(k) > 1 else ''} ({_rows_text(rows, k)})"
                     for c, k in filled.items())
    return f"  missing values interpolated in time: {gaps}"


def _rows_text(rows: _Rows, ks: list[int], most: int = 5) -> str:
    shown = ", ".join(rows(k) for k in ks[:most])
    return shown + (f" and {len(ks) - most} more" if len(ks) > most else "")


def _table_average(times: np.ndarray, values: np.ndarray, interpolation: str) -> np.ndarray:
    """Mean flow and flow-weighted concentrations of a table over its time span, as it is interpolated."""
    if len(times) == 1:
        return values[0].copy()
    h = np.diff(times)[:, None]
    a, b = values[:-1], values[1:]
    qa, qb = a[:, Q:Q + 1], b[:, Q:Q + 1]
    if interpolation == "previous":
        water, loads = (qa * h).sum(), (qa * a * h).sum(axis=0)
    else:
        # Flow and concentration are both linear over each interval: the
        # load integrates exactly as h/6 (2 qa a + qa b + qb a + 2 qb b).
        water = ((qa + qb) * h / 2.0).sum()
        loads = (h / 6.0 * (2.0 * qa * a + qa * b + qb * a + 2.0 * qb * b)).sum(axis=0)
    mean = loads / water
    mean[Q] = water / (times[-1] - times[0])
    return mean
