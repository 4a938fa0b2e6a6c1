"""A discrete PI controller written in Python, acting on the plant through the step API.

    python examples/step_pi_controller.py

The plant's own oxygen loop, sampled every minute (an ideal sensor that
samples and holds, a PI controller that runs every minute with a zero-order
hold on reactor 5's KLa), against the same controller written here: it
reads reactor 5's oxygen every minute through ``sim.observe`` and moves
the KLa with ``sim.set``. Both run a day of dry weather from the open-loop
steady state; their evaluations agree within the solver's tolerance.
"""

from sludgekit.plant import Evaluation, Plant, PlantConfig, control, evaluate, influent

MINUTE = 1.0 / 1440.0
DAYS = 1.0
dry = influent.dry()
start = Plant(PlantConfig()).steady_state(influent=dry, progress=False)

# The plant's loop: the standard oxygen tuning, sampled every minute.
tuning = control.OXYGEN_TUNING
loop = control.ControlLoop(
    5, "S_O", control.PIController(2.0, offset=120.0, interval=MINUTE, **tuning),
    control.Actuator("kla5", 0.0, 360.0), control.Sensor(interval=MINUTE), name="oxygen")
built_in = Plant(PlantConfig(loops=(loop,))).simulate(DAYS, dry, start=start, progress=False)

# The same controller in Python: e = setpoint - S_O, v = offset + gain e + I, u = clamp(v),
# I += h (gain e / Ti + (u - v) / Tt), u held until the next minute.
gain, ti, tt = tuning["gain"], tuning["integral_time"], tuning["tracking_time"]
sim = Plant(PlantConfig()).start(start, dry)
integral = 0.0
for _ in range(round(DAYS / MINUTE)):
    error = 2.0 - sim.observe("reactor5.S_O")[0]
    v = 120.0 + gain * error + integral
    u = min(max(v, 0.0), 360.0)
    integral += MINUTE * (gain * error / ti + (u - v) / tt)
    sim.set("kla5", u)
    sim.advance(MINUTE)
stepped = sim.result()

a, b = evaluate(built_in, 0.0, DAYS), evaluate(stepped, 0.0, DAYS)
print(Evaluation.compare(a, b, ("the plant's loop", "written in Python")))
worst = max(abs(b.indices[k] - a.indices[k]) / abs(a.indices[k]) for k in ("EQI", "AE", "PE") if a.indices[k])
print(f"\nlargest relative difference of EQI, AE and PE: {worst:.1e}")
