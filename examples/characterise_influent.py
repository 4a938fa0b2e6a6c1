"""An influent from what a plant measures: a day of two-hourly COD, BOD5, nitrogen and solids.

    python examples/characterise_influent.py

Reads examples/plant_measurements.csv (every column with its unit in its
header: the flow in m3/h, the times in hours), splits the measurements into
the model's components with the default fractions but for an influent
without active biomass (f_XBH = 0), prints what was read and the fractions
used, and runs the plant on it for a day from the steady state under its
average, printing the effluent ammonium and nitrate every four hours. The
same from the command line:

    sludgekit characterise examples/plant_measurements.csv --fraction f_XBH=0 --out influent.csv
    sludgekit run --influent influent.csv
"""

from pathlib import Path

from sludgekit.plant import Plant, influent

data = Path(__file__).with_name("plant_measurements.csv")
measured = influent.from_measurements(data, {"f_XBH": 0.0})
print(measured.report)
print()
print(measured.characterisation.table().iloc[::3, :8].round(2).to_string(index=False))

plant = Plant()
run = plant.simulate(1, influent=measured, start=plant.steady_state(), samples=7)
print("\neffluent every four hours (g N/m3):")
print(run.effluent[["S_NH", "S_NO"]].round(3).to_string())
