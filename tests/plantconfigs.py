"""Plant configurations the tests run: every block option and every kind of control loop."""

from sludgekit.plant import control
from sludgekit.plant.config import builtin_path
from sludgekit.plant.flowsheet import Flowsheet

CONFIGS = {
    "default": {},
    "reactive-settler": {"reactive_settler": True},
    "temperature-activate-decay": {"temperature_model": True, "activate": True, "anoxic_decay": True},
    "dose-r3-feed3": {"dose_flow": 2.0, "dose_reactor": 3, "feed_layer": 3},
    "oxygen-and-nitrate-loops": {"oxygen_control": "pi", "nitrate_control": True},
    "ideal-oxygen": {"oxygen_control": "ideal", "reactive_settler": True},
    # Loops on the other actuators, with a dead-time sensor and noise.
    "dose-and-return-loops": {"dose_flow": 1.0, "loops": (
        control.ControlLoop(1, "S_NO", control.PIController(2.0, -0.5, 0.05, 0.02, offset=1.0),
                            control.Actuator("dose_flow", 0.0, 5.0),
                            control.Sensor(response_time=0.01, dead_time=0.02, stages=3, noise=0.05, seed=3)),
        control.ControlLoop(4, "S_NH", control.PIController(3.0, 2000.0, 0.1, 0.05, offset=18446.0),
                            control.Actuator("q_return", 5000.0, 40000.0)),
    )},
}
# The plant with its sludge line: primary clarifier, thickener, digester, dewatering, reject water
# through a storage tank back to the inlet.
_PLANT_WIDE = Flowsheet.from_toml(builtin_path("plant-wide"))
CONFIGS["plant-wide"] = {"temperature_model": True, "flowsheet": _PLANT_WIDE}

