"""The reference plant at steady state, and the same plant with slower nitrifiers.

    python examples/steady_state.py

Prints the effluent of both and the change in effluent ammonium.
"""

from sludgekit.plant import Plant, PlantConfig, parameters

reference = Plant(PlantConfig()).steady_state()
print(reference.table())
print(f"largest remaining relative derivative: {reference.max_derivative:.1e} per day\n")

# Kinetic parameters are set by name; print(parameters.describe()) lists them.
slow = PlantConfig(kinetic={"mu_A": 0.4})
print(f"mu_A = {parameters.kinetic(slow.kinetic)[5]} 1/d instead of {parameters.kinetic()[5]} 1/d")
slower = Plant(slow).steady_state()
for name, result in (("reference", reference), ("mu_A = 0.4", slower)):
    e = result.effluent.iloc[-1]
    print(f"{name:<11} S_NH {e['S_NH']:6.3f}  S_NO {e['S_NO']:6.3f} g N/m3")
