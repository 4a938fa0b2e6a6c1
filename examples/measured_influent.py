"""An influent from measured data: a CSV table with a time column in days.

    python examples/measured_influent.py

Makes a small table of hourly flows and ammonium (a storm-like flow peak on
day 1), runs the plant on it from the steady state and prints the daily
effluent ammonium. Components that the table leaves out are zero, so the
table carries every component the plant should see.
"""

import tempfile
from pathlib import Path

import numpy as np
import pandas as pd

from sludgekit.plant import Plant, influent

hours = np.arange(0, 3 * 24 + 1) / 24.0
flow = 18446.0 * (1.0 + 1.5 * np.exp(-((hours - 1.5) / 0.15) ** 2))
table = pd.DataFrame({"time": hours, **{k: v for k, v in influent.REFERENCE.items()}})
table["Q"] = flow
table["S_NH"] = influent.REFERENCE["S_NH"] * 18446.0 / flow      # diluted by the rain

with tempfile.TemporaryDirectory() as folder:
    path = Path(folder) / "influent.csv"
    table.to_csv(path, index=False)
    measured = influent.from_table(path, interpolation="linear")

plant = Plant()
run = plant.simulate(3, influent=measured, start=plant.steady_state(), samples=3 * 24 + 1)
daily = run.effluent["S_NH"].groupby(np.floor(run.time)).mean()
print("mean effluent ammonium per day (g N/m3):")
print(daily.round(3).to_string())
