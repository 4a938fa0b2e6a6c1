"""Two weeks of dry weather from the steady state; results to Parquet and a plot.

    python examples/dry_weather.py [OUTPUT_FOLDER]
"""

import sys
from pathlib import Path

from sludgekit.plant import Plant, influent

out = Path(sys.argv[1] if len(sys.argv) > 1 else ".")
plant = Plant()
steady = plant.steady_state()
dry = plant.simulate(14, influent=influent.diurnal(), start=steady)

effluent = dry.effluent
print(effluent[["S_NH", "S_NO", "TSS"]].describe().round(3))
print(f"units: S_NH in {effluent.attrs['units']['S_NH']}, TSS in {effluent.attrs['units']['TSS']}")
dry.to_parquet(out / "dry_weather.parquet")
dry.plot(out / "dry_weather.png", before=steady)
print(f"wrote {out / 'dry_weather.parquet'} and {out / 'dry_weather.png'}")
