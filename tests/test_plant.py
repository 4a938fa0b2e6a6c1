"""The plant example: what must hold whatever the biology does.

The plant is run briefly; these are identities of the wiring (tracer and
flow conservation), not figures of the biology.
"""

import os
import sys

import numpy as np
import pytest

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")
sys.path.insert(0, EXAMPLES)

pytest.importorskip("scipy")
import plant  # noqa: E402
import run_plant  # noqa: E402

D1 = plant.I["D1"]
D1_SLOT = D1 - 1   # settler slots skip Q


def with_tracer(p, y, level):
    """Every block of plant p at the tracer level (the lag holds it as a load)."""
    y = y.copy()
    for part in p.reactor_slices:
        y[part.start + D1] = level
    s0 = p.settler_slice.start + 10 * D1_SLOT
    y[s0: s0 + plant.LAYERS] = level
    y[p.lag_slice.start + D1] = y[p.lag_slice.start + plant.Q] * level
    return y


def tracer_everywhere(p, y):
    s = p.streams(0.0, y)
    values = [s["effluent"][D1], s["waste"][D1], s["return_sludge"][D1], s["feed"][D1]]
    values += [out[D1] for out in s["reactor_outflows"]]
    values += list(s["settler_layers"][D1_SLOT: 200: plant.SLOTS])
    return np.array(values)


def test_conservative_tracer_stays_at_its_level():
    level = 3.5
    influent = plant.constant_influent()
    influent[D1] = level
    # D1 reaches the reactor outlets only with ACTIVATE on.
    p = plant.Plant(plant.PlantConfig(influent=lambda t: influent, activate=1.0))
    y0 = with_tracer(p, p.initial_state(), level)
    sol = run_plant.integrate(p, y0, 0.0, 0.5, samples=3)
    for k in range(len(sol.t)):
        np.testing.assert_allclose(tracer_everywhere(p, sol.y[:, k]), level, rtol=1e-9)


def test_tracer_is_lost_in_the_reactors_without_activate():
    # The converse shows the test above can fail: with ACTIVATE off the
    # reactor outlets carry no D1, so the settler's tracer is washed out.
    influent = plant.constant_influent()
    influent[D1] = 3.5
    p = plant.Plant(plant.PlantConfig(influent=lambda t: influent))
    sol = run_plant.integrate(p, with_tracer(p, p.initial_state(), 3.5), 0.0, 0.5, samples=2)
    assert tracer_everywhere(p, sol.y[:, -1]).min() < 3.0


@pytest.mark.parametrize("dose", [0.0, 2.0])
def test_flows_balance(dose):
    # Effluent and waste leave what the influent and the dose bring in, at
    # every moment of a dynamic influent.
    influent = run_plant.diurnal_influent(0.0, 15.0)
    p = plant.Plant(plant.PlantConfig(influent=influent, dose_flow=dose))
    sol = run_plant.integrate(p, p.initial_state(), 0.0, 0.5, samples=6)
    for t, y in zip(sol.t, sol.y.T):
        s = p.streams(t, y)
        inflow = influent(t)[plant.Q] + dose
        outflow = s["effluent"][plant.Q] + s["waste"][plant.Q]
        assert outflow == pytest.approx(inflow, rel=1e-12)
        assert s["feed"][plant.Q] == pytest.approx(inflow + p.config.q_internal + p.config.q_return, rel=1e-12)


def test_diurnal_influent_is_the_constant_one_before_it_starts():
    influent = run_plant.diurnal_influent(10.0, 15.0)
    np.testing.assert_array_equal(influent(5.0), plant.constant_influent())
    flows = [influent(10.0 + h / 24)[plant.Q] for h in range(24)]
    assert min(flows) < 0.8 * 18446.0 < 1.2 * 18446.0 < max(flows)


def test_command_line_runs_one_day(tmp_path, capsys):
    png = tmp_path / "plant.png"
    run_plant.main(["--days", "1", "--plot", str(png), "--dose", "1"])
    out = capsys.readouterr().out
    assert "Effluent at day 1" in out and "S_NH" in out
    assert png.stat().st_size > 10_000
