"""Flowsheets of plants other than the reference layout, built as a process engineer would.

Reference-like numbers: a dry-weather influent of about 18446 m3/d,
reactors of 1000 to 1333 m3, KLa up to 240 1/d, an internal recycle of
about three times the influent taken from a splitter right after a reactor,
return sludge from each settler through a flow lag into a mixer, waste
sludge to a waste outlet, and the pumped streams with their pumping energy.
"""

import numpy as np

from sludgekit.plant.flowsheet import Flowsheet

INFLOW = 18446.0
INTERNAL, RETURN, WASTE = 0.004, 0.008, 0.05     # kWh/m3 pumped


def _settling_line(fs, prefix, feed, q_return, q_waste, area, into, waste_to):
    """A settler fed by ``feed``, its return sludge through a lag into mixer ``into``, its waste to ``waste_to``."""
    fs.settler(f"{prefix}settler", area=area, height=4.0, q_return=q_return, q_waste=q_waste)
    fs.lag(f"{prefix}return_lag", time=0.0001)
    fs.connect(feed, f"{prefix}settler", f"{prefix}settler_feed")
    fs.connect(f"{prefix}settler.return", f"{prefix}return_lag", f"{prefix}return_sludge", RETURN)
    fs.connect(f"{prefix}return_lag", into, f"{prefix}return_sludge_lagged")
    fs.connect(f"{prefix}settler.waste", waste_to, f"{prefix}waste", WASTE)


def step_feed() -> Flowsheet:
    """The influent split by fractions over three reactors (anoxic, then two aerated)."""
    fs = Flowsheet()
    fs.influent("influent")
    fs.splitter("feed", {"first": {"fraction": 0.5}, "second": {"fraction": 0.3}, "third": "rest"})
    for k, (volume, kla) in enumerate(((1000.0, 0.0), (1333.0, 240.0), (1333.0, 240.0)), start=1):
        fs.mixer(f"m{k}")
        fs.reactor(f"r{k}", volume=volume, kla=kla)
    fs.splitter("recycle_split", {"internal_recycle": {"flow": 3.0 * INFLOW}, "onward": "rest"})
    fs.outlet("effluent", "effluent")
    fs.outlet("waste", "waste")
    fs.connect("influent", "feed")
    fs.connect("feed.first", "m1", "feed_first")
    fs.connect("recycle_split.internal_recycle", "m1", "internal_recycle", INTERNAL)
    fs.connect("m1", "r1")
    fs.connect("r1", "m2")
    fs.connect("feed.second", "m2", "feed_second")
    fs.connect("m2", "r2")
    fs.connect("r2", "m3")
    fs.connect("feed.third", "m3", "feed_third")
    fs.connect("m3", "r3")
    fs.connect("r3", "recycle_split")
    _settling_line(fs, "", "recycle_split.onward", INFLOW, 385.0, 1500.0, "m1", "waste")
    fs.connect("settler.effluent", "effluent", "effluent")
    return fs


STORM_THRESHOLD = 2.5 * INFLOW


def storm_bypass() -> Flowsheet:
    """Two anoxic and three aerated reactors; flow above 2.5 times the average bypasses the plant
    and meets the settler's effluent before the effluent outlet."""
    fs = Flowsheet()
    fs.influent("influent")
    fs.splitter("storm", {"bypass": {"above": STORM_THRESHOLD}, "treated": "rest"})
    fs.mixer("inlet")
    for k, (volume, kla) in enumerate(((1000.0, 0.0), (1000.0, 0.0), (1333.0, 240.0), (1333.0, 240.0),
                                       (1333.0, 84.0)), start=1):
        fs.reactor(f"r{k}", volume=volume, kla=kla)
    fs.splitter("recycle_split", {"internal_recycle": {"flow": 3.0 * INFLOW}, "onward": "rest"})
    fs.mixer("outfall")
    fs.outlet("effluent", "effluent")
    fs.outlet("waste", "waste")
    fs.connect("influent", "storm")
    fs.connect("storm.treated", "inlet", "treated")
    fs.connect("recycle_split.internal_recycle", "inlet", "internal_recycle", INTERNAL)
    fs.connect("inlet", "r1", "mixed")
    for k in range(1, 5):
        fs.connect(f"r{k}", f"r{k + 1}")
    fs.connect("r5", "recycle_split")
    _settling_line(fs, "", "recycle_split.onward", INFLOW, 385.0, 1500.0, "inlet", "waste")
    fs.connect("settler.effluent", "outfall", "clarified")
    fs.connect("storm.bypass", "outfall", "bypass")
    fs.connect("outfall", "effluent", "effluent")
    return fs


def parallel_trains() -> Flowsheet:
    """The influent halved over two trains, each an anoxic and an aerated reactor with its own
    recycle, settler and return sludge lag; two effluent outlets, the waste sludge of both combined."""
    fs = Flowsheet()
    fs.influent("influent")
    fs.splitter("trains", {"a": {"fraction": 0.5}, "b": "rest"})
    fs.mixer("sludge")
    fs.outlet("waste", "waste")
    fs.connect("influent", "trains")
    for t in ("a", "b"):
        fs.mixer(f"{t}_inlet")
        fs.reactor(f"{t}_anoxic", volume=1000.0)
        fs.reactor(f"{t}_aerobic", volume=1333.0, kla=240.0)
        fs.splitter(f"{t}_split", {"internal_recycle": {"flow": 1.5 * INFLOW}, "onward": "rest"})
        fs.outlet(f"{t}_effluent", "effluent")
        fs.connect(f"trains.{t}", f"{t}_inlet", f"{t}_feed")
        fs.connect(f"{t}_split.internal_recycle", f"{t}_inlet", f"{t}_internal_recycle", INTERNAL)
        fs.connect(f"{t}_inlet", f"{t}_anoxic")
        fs.connect(f"{t}_anoxic", f"{t}_aerobic")
        fs.connect(f"{t}_aerobic", f"{t}_split")
        _settling_line(fs, f"{t}_", f"{t}_split.onward", INFLOW / 2, 192.5, 750.0, f"{t}_inlet", "sludge")
        fs.connect(f"{t}_settler.effluent", f"{t}_effluent", f"{t}_effluent")
    fs.connect("sludge", "waste", "waste")
    return fs


def four_stage() -> Flowsheet:
    """Anoxic, aerobic (two aerated reactors), a second anoxic fed a carbon dose, re-aeration; the
    internal recycle from the end of the aerobic stage back to the first anoxic reactor."""
    fs = Flowsheet()
    fs.influent("influent")
    fs.mixer("inlet")
    fs.reactor("anoxic1", volume=1333.0)
    fs.reactor("aerobic1", volume=1333.0, kla=240.0)
    fs.reactor("aerobic2", volume=1333.0, kla=240.0)
    fs.splitter("recycle_split", {"internal_recycle": {"flow": 3.0 * INFLOW}, "onward": "rest"})
    fs.dose("carbon", flow=2.0, concentration=400000.0)
    fs.reactor("anoxic2", volume=1000.0)
    fs.reactor("reaeration", volume=1000.0, kla=120.0)
    fs.outlet("effluent", "effluent")
    fs.outlet("waste", "waste")
    fs.connect("influent", "inlet")
    fs.connect("recycle_split.internal_recycle", "inlet", "internal_recycle", INTERNAL)
    fs.connect("inlet", "anoxic1", "mixed")
    fs.connect("anoxic1", "aerobic1")
    fs.connect("aerobic1", "aerobic2")
    fs.connect("aerobic2", "recycle_split")
    fs.connect("recycle_split.onward", "carbon", "onward")
    fs.connect("carbon", "anoxic2", "dosed")
    fs.connect("anoxic2", "reaeration")
    _settling_line(fs, "", "reaeration", INFLOW, 385.0, 1500.0, "inlet", "waste")
    fs.connect("settler.effluent", "effluent", "effluent")
    return fs


FLOWSHEETS = {"step_feed": step_feed, "storm_bypass": storm_bypass, "parallel_trains": parallel_trains,
              "four_stage": four_stage}


def storm(days_to_peak: float = 0.5, peak: float = 3.5):
    """The constant influent whose flow swells to ``peak`` times the average and back (a smooth
    bell a few hours wide), its concentrations unchanged: a storm that overflows the bypass."""
    from sludgekit.plant import influent

    base = influent.constant()(0.0)

    def stream(t):
        s = base.copy()
        s[14] = base[14] * (1.0 + (peak - 1.0) * np.exp(-((t - days_to_peak) / 0.15) ** 2))
        return s

    return stream
