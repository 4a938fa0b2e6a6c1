"""Calibrating the reference plant to synthetic measurements, made by the plant itself.

    python examples/calibrate_reference.py [OUTPUT_FOLDER]

Three days of dry weather from the steady state, with the nitrifiers'
growth rate mu_A, their oxygen half-saturation K_OA and the heterotrophs'
decay b_H changed from their defaults, are "measured" at irregular times
(about hourly, a tenth of the values missing) with the errors of online
sensors: ammonium and nitrate 0.2 and 0.3 g N/m3, oxygen 0.1 g O2/m3. The
calibration starts from the defaults and fits the three back; the table
sets the truth beside them. Writes the measurements (calibrate_reference.csv,
the data of calibrate_reference.toml: `sludgekit calibrate
examples/calibrate_reference.toml`), the fit plot and the fitted
configuration to OUTPUT_FOLDER (default: here).
"""

import sys
from pathlib import Path

import numpy as np
import pandas as pd

from sludgekit import plant
from sludgekit.plant.stepping import Simulation

TRUTH = {"mu_A": 0.62, "K_OA": 0.55, "b_H": 0.24}
BOUNDS = {"mu_A": (0.3, 1.0), "K_OA": (0.1, 1.5), "b_H": (0.1, 0.6)}
SDS = {"effluent.S_NH": 0.2, "effluent.S_NO": 0.3, "reactor3.S_O": 0.1, "reactor5.S_O": 0.1}
DAYS = 3.0


def measurements(seed: int = 7) -> pd.DataFrame:
    """The plant under the true parameters, sampled about hourly and with sensor noise."""
    rng = np.random.default_rng(seed)
    times = np.arange(1, int(DAYS * 24) + 1) / 24 - rng.uniform(0.0, 1.0 / 48, int(DAYS * 24))
    truth = plant.Plant(plant.PlantConfig(kinetic=TRUTH), plant.influent.dry())
    steady = truth.steady_state(progress=False)
    run = Simulation(truth, steady, sample_times=np.concatenate([[0.0], times]))
    run.advance(float(times[-1]))
    result = run.result()
    data = {"time": times}
    for name, sd in SDS.items():
        stream, component = name.rsplit(".", 1)
        exact = result.stream(stream)[component].to_numpy()[1:]
        noisy = exact + rng.normal(0.0, sd, len(times))
        noisy[rng.uniform(size=len(times)) < 0.1] = np.nan        # gaps
        data[name] = noisy.round(3)
    return pd.DataFrame(data)


def main() -> None:
    out = Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    data = measurements()
    data.to_csv(out / "calibrate_reference.csv", index=False)
    fit = plant.calibrate(plant.PlantConfig(), data, BOUNDS, SDS, influent=plant.influent.dry())
    print(fit.table())
    print(f"\n{'':<8}{'truth':>10}{'fitted':>10}{'std err':>10}{'(fit - truth)/se':>18}")
    for name, true in TRUTH.items():
        value, se = fit.values[name], fit.standard_errors[name]
        print(f"{name:<8}{true:>10.4g}{value:>10.4g}{se:>10.3g}{(value - true) / se:>18.2f}")
    fit.plot(out / "calibrate_reference.png")
    fit.to_toml(out / "calibrated_reference.toml")
    print(f"\nwrote {out / 'calibrate_reference.csv'}, {out / 'calibrate_reference.png'} and "
          f"{out / 'calibrated_reference.toml'}")


if __name__ == "__main__":      # the Jacobian's runs go to spawned processes, which import this module
    main()
