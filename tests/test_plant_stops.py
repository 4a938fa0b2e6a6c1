"""Runs stopped before their end: at a time limit, or by Ctrl-C.

A run must stop within about a second of its time limit wherever the solver
is (inside CVODE's step, in the Jacobian, in the steady-state polish) with
TimeLimitError, and on Ctrl-C with Interrupted, a KeyboardInterrupt that
tells the day the solver had reached. The stiff case below (K_S of 1e-300)
keeps CVODE inside one call for minutes.
"""

import json
import pickle
import re
import signal
import subprocess
import sys
import textwrap
import time

import pytest

pytest.importorskip("scipy")
from sludgekit.plant import Interrupted, Plant, PlantConfig, Run, TimeLimitError, influent  # noqa: E402
from sludgekit.plant import _solve  # noqa: E402

STIFF = {"kinetic": {"K_S": 1e-300}}


def stopped_at(error) -> float:
    return float(re.match(r"stopped at day (\S+?)[:,]", str(error)).group(1))


@pytest.mark.parametrize("engine", ["native", "python"])
@pytest.mark.parametrize("run", ["simulate", "steady_state"])
def test_a_run_stuck_in_a_solver_step_stops_at_its_time_limit(run, engine):
    plant = Plant(PlantConfig(engine=engine, **STIFF))
    began = time.perf_counter()
    with pytest.raises(TimeLimitError) as caught:
        getattr(plant, run)(5.0, progress=False, time_limit=0.5)
    # Without a check inside the step the run goes on for minutes, and ends
    # in CVODE's own failure.
    assert time.perf_counter() - began < 10.0
    assert type(caught.value) is TimeLimitError
    assert 0.0 <= stopped_at(caught.value) < 5.0


def test_an_ensemble_run_stuck_in_a_solver_step_is_recorded_as_a_timeout():
    row = Run({"K_S": 1e-300}, PlantConfig(days=5.0), start="initial").execute(time_limit=0.5)
    assert row["status"] == "timeout" and "time limit" in row["error"]
    assert row["wall_time"] < 10.0


@pytest.mark.parametrize("engine", ["native", "python"])
def test_the_steady_state_polish_stops_at_the_time_limit(engine, monkeypatch):
    real = _solve.simulate

    def simulate_past_the_deadline(*args):
        # The run itself within the limit; the limit passes as it ends.
        result = real(*args[:-1], None)
        time.sleep(max(args[-1] - time.perf_counter(), 0.0) + 0.01)
        return result

    monkeypatch.setattr(_solve, "simulate", simulate_past_the_deadline)
    plant = Plant(PlantConfig(engine=engine))
    with pytest.raises(TimeLimitError, match="stopped at day 0.05, in the steady-state polish"):
        plant.steady_state(0.05, progress=False, time_limit=0.5)


@pytest.mark.parametrize("engine", ["native", "python"])
def test_ctrl_c_in_the_influent_stops_the_run_at_the_day_it_reached(engine):
    raised = []

    def inflow(t):
        if t >= 0.01 and not raised:
            raised.append(t)
            raise KeyboardInterrupt
        return influent.constant()(t)

    with pytest.raises(Interrupted) as caught:
        Plant(PlantConfig(engine=engine)).simulate(0.1, influent=inflow, progress=False)
    assert isinstance(caught.value, KeyboardInterrupt)
    assert caught.value.day == raised[0]
    assert str(caught.value) == f"stopped at day {raised[0]:g}"
    copy = pickle.loads(pickle.dumps(caught.value))
    assert type(copy) is Interrupted and copy.day == caught.value.day


def test_ctrl_c_stops_a_run_inside_a_solver_step():
    # The compiled engine runs inside CVODE, in compiled code all along: it
    # looks for Ctrl-C itself. The child reports what the run raised.
    script = textwrap.dedent("""
        import json, sys, time
        from sludgekit.plant import Plant, PlantConfig
        Plant().simulate(0.01, progress=False)       # everything imported and warm
        plant = Plant(PlantConfig(kinetic={"K_S": 1e-300}))
        print("started", flush=True)
        try:
            plant.simulate(5.0, progress=False)
        except BaseException as e:
            print(json.dumps([type(e).__name__, getattr(e, "day", None), str(e)]), flush=True)
    """)
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    try:
        assert child.stdout.readline().strip() == "started"
        time.sleep(1.5)                        # well into the stiff run, which lasts minutes
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=20)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, err[-3000:]
    name, day, message = json.loads(out.strip().splitlines()[-1])
    assert name == "Interrupted" and 0.0 < day < 5.0 and message == f"stopped at day {day:g}"



def test_a_run_stopped_before_its_first_step_leaves_a_process_that_goes_on():
    # CVODE's sparse linear solver crashed the process when it was freed
    # before its first factorization: a run stopped at once (a time limit
    # already past), or by an influent refused inside the first step.
    script = textwrap.dedent("""
        import gc, json
        import numpy as np
        from sludgekit.plant import Plant, PlantConfig, influent
        stream = influent.constant()(0.0)
        bad = np.where(np.arange(21) == 1, np.nan, stream)
        seen = []
        for engine in ("native", "python"):
            plant = Plant(PlantConfig(engine=engine))
            for run in (lambda: plant.simulate(1.0, progress=False, time_limit=1e-9),
                        lambda: plant.simulate(1.0, influent=lambda t: stream if t == 0.0 else bad, progress=False)):
                try:
                    run()
                except Exception as e:
                    seen.append([type(e).__name__, str(e)])
                gc.collect()
        print(json.dumps(seen))
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    seen = json.loads(done.stdout.strip().splitlines()[-1])
    assert [name for name, _ in seen] == ["TimeLimitError", "ValueError"] * 2
    assert all("stopped at day 0:" in message for _, message in seen[::2])
    assert all("S_S = nan at day 1e-06" in message for _, message in seen[1::2])
