"""Mix two wastewater streams, dose external carbon, print the streams.

    python examples/mix_and_dose.py

The influent of a plant is joined by a recycle stream in a combiner; a
dosing mixer then adds a carbon source (400000 g COD/m3) at 2 m3/d.
"""

import numpy as np

from sludgekit import STREAM_COMPONENTS, combiner, dosingmixer

UNITS = {
    "S_O": "g O2/m3", "S_NO": "g N/m3", "S_NH": "g N/m3", "S_ND": "g N/m3",
    "X_ND": "g N/m3", "S_ALK": "mol/m3", "TSS": "g SS/m3", "Q": "m3/d", "TEMP": "degC",
    "D1": "-", "D2": "-", "D3": "-", "D4": "-", "D5": "-",
}


def stream(**values: float) -> np.ndarray:
    """A stream vector from named components; the rest are zero."""
    s = np.zeros(len(STREAM_COMPONENTS))
    for name, value in values.items():
        s[STREAM_COMPONENTS.index(name)] = value
    return s


def main() -> None:
    influent = stream(S_I=30, S_S=69.5, X_I=51.2, X_S=202.32, X_BH=28.17, S_NH=31.56,
                      S_ND=6.95, X_ND=10.59, S_ALK=7.0, TSS=211.2675, Q=18446, TEMP=15)
    recycle = stream(S_I=30, S_S=2.8, X_I=1149, X_S=82.1, X_BH=2552, X_BA=148, X_P=449,
                     S_O=0.0043, S_NO=5.37, S_NH=7.92, S_ND=1.22, X_ND=5.28, S_ALK=4.93,
                     TSS=3285, Q=55338, TEMP=15)

    mixed = combiner.outputs(np.concatenate([influent, recycle]))
    dose_flow = 2.0  # m3/d of carbon source
    dosed = dosingmixer.DosingMixer(400000.0).outputs(np.concatenate([[dose_flow], mixed]))

    print(f"{'component':<10} {'unit':<9} {'influent':>12} {'recycle':>12} {'mixed':>12} {'dosed':>12}")
    for k, name in enumerate(STREAM_COMPONENTS):
        unit = UNITS.get(name, "g COD/m3")
        print(f"{name:<10} {unit:<9} {influent[k]:12.4f} {recycle[k]:12.4f} {mixed[k]:12.4f} {dosed[k]:12.4f}")


if __name__ == "__main__":
    main()
