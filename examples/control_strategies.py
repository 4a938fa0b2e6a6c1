"""Open loop against oxygen and nitrate control, through a storm.

    python examples/control_strategies.py

Both plants start from their own steady state under the dry-weather
average and run the two-week storm scenario; the evaluations over the last
week are printed side by side.
"""

from sludgekit.plant import Evaluation, Plant, PlantConfig, evaluate, influent

storm = influent.storm()
runs = {}
for name, config in (("open loop", PlantConfig()),
                     ("controlled", PlantConfig(oxygen_control="pi", nitrate_control=True))):
    plant = Plant(config, influent=storm)
    runs[name] = plant.simulate(14, start=plant.steady_state(), progress=False)

(a, ra), (b, rb) = runs.items()
print(Evaluation.compare(evaluate(ra), evaluate(rb), (a, b)))
