"""An influent from measured data: a CSV table of hourly values, its time column in hours.

    python examples/measured_influent.py

Makes a small table of hourly flows and ammonium (a storm-like flow peak on
day 1), with two readings of ammonium missing, reads it back with the times
in hours and the gaps interpolated, prints the report of what was read (to
standard error) and runs the plant on it from the steady state, printing the
daily effluent ammonium. The table must give the flow Q and the temperature TEMP; the
other components it leaves out are zero (the report lists them), so it
carries every component the plant should see.
"""

import sys
import tempfile
from pathlib import Path

import numpy as np
import pandas as pd

from sludgekit.plant import Plant, influent

hours = np.arange(0, 3 * 24 + 1)
flow = 18446.0 * (1.0 + 1.5 * np.exp(-((hours / 24.0 - 1.5) / 0.15) ** 2))
table = pd.DataFrame({"time": hours, **{k: v for k, v in influent.REFERENCE.items()}})
table["Q"] = flow
table["S_NH"] = influent.REFERENCE["S_NH"] * 18446.0 / flow      # diluted by the rain
table.loc[[30, 31], "S_NH"] = np.nan                              # the analyser was down for two hours

with tempfile.TemporaryDirectory() as folder:
    path = Path(folder) / "influent.csv"
    table.to_csv(path, index=False)
    measured = influent.from_table(path, interpolation="linear", time_unit="h", gaps="interpolate")
print(measured.report, file=sys.stderr)           # what was read, beside the results

plant = Plant()
run = plant.simulate(3, influent=measured, start=plant.steady_state(), samples=3 * 24 + 1)
daily = run.effluent["S_NH"].groupby(np.floor(run.time)).mean()
print("mean effluent ammonium per day (g N/m3):")
print(daily.round(3).to_string())
