"""The ``sludgekit`` command: run and compare plants, write their configuration.

    sludgekit run                                   # the reference plant, 100 days, constant influent
    sludgekit run --influent diurnal --plot dry.png # steady state, then two weeks of dry weather
    sludgekit run --influent seasonal               # 245 days of start-up, then a year, evaluated
    sludgekit run --config plant.toml --out results.parquet --steady-state
    sludgekit compare a.toml b.toml --influent storm --plot storm.png
    sludgekit ensemble study.toml --out results/    # many runs on Dask (a sweep, Monte Carlo, sensitivity)
    sludgekit config plant.toml                     # the default configuration, to edit
    sludgekit draw plant.toml plant.svg             # a picture of the plant's flowsheet
    sludgekit characterise data.csv --out influent.csv  # measured COD, TKN, ... into the model's components
    sludgekit parameters                            # the kinetic and settling parameters
    sludgekit calibrate fit.toml                    # fit parameters to measured data, write the fitted plant

Runs print the effluent, the reactors and the plant's evaluation (effluent
quality, costs, limit violations). Every path and option is checked before
a run starts.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from pathlib import Path

import numpy as np

__all__ = ["main"]

DYNAMIC_DAYS = 14.0
PLOT_SUFFIXES = (".png", ".pdf", ".svg")
OUT_SUFFIXES = (".parquet", ".csv")


class UsageError(Exception):
    """A command-line option or path that cannot be used."""


def _table_options(command, flow: bool = True,
                   title: str = "how a CSV table given as the influent is read") -> None:
    """The options of reading an influent table, for the commands that take one."""
    from .influent import FLOW_UNITS, GAPS, TIME_UNITS

    table = command.add_argument_group("influent tables", title)
    if flow:
        table.add_argument("--flow-unit", choices=list(FLOW_UNITS),
                           help="unit of the table's flow Q (default: m3/d)")
    table.add_argument("--time-unit", choices=list(TIME_UNITS),
                       help="unit of the table's numeric times (default: d, days)")
    table.add_argument("--start", metavar="DATE-TIME",
                       help="the date-time a table of date-times counts its days from (default: its first row)")
    table.add_argument("--gaps", choices=list(GAPS),
                       help="missing values: refuse the table (the default) or interpolate across them in time")


def _parser() -> argparse.ArgumentParser:
    from .. import __version__

    parser = argparse.ArgumentParser(prog="sludgekit", description="Simulate an activated-sludge plant.")
    parser.add_argument("--version", action="version", version=f"sludgekit {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    run = commands.add_parser("run", help="simulate the plant and print the effluent, reactors and evaluation",
                              description="Simulate the plant. With a constant influent the run starts from a "
                                          "rough initial state; with a dynamic influent (a built-in scenario or "
                                          "a table) it starts from the polished steady state under the average "
                                          "influent. Prints the effluent and reactors at the end and the "
                                          "evaluation over --window, by default the scenario's own window "
                                          "(days 7 to 14 of dry, rain and storm, which hold their events; the "
                                          "seasonal influent's evaluated year) where the run covers it, else "
                                          "the last 7 days (of a steady state: at its end).")
    run.add_argument("--config", metavar="PLANT.TOML", help="plant configuration: a TOML file, or plant-wide for the "
                     "built-in plant with its sludge line (default: the reference plant)")
    run.add_argument("--days", type=float, metavar="N",
                     help="days to simulate (default: the configuration's, 100, for a constant influent; "
                          f"{DYNAMIC_DAYS:g} for a built-in dynamic one, 609 for the seasonal one; the table's "
                          "span for a table)")
    run.add_argument("--influent", metavar="NAME|FILE.csv",
                     help="influent: constant, a built-in scenario (such as diurnal or storm), or a CSV table "
                          "with a time column in days (default: the configuration's)")
    run.add_argument("--dose", type=float, metavar="M3_PER_DAY", help="external carbon dose flow, m3/d")
    run.add_argument("--out", metavar="RESULTS.parquet|RESULTS.csv",
                     help="write every stream, the actuators and the whole state over time, with the run's "
                          "provenance and units (a CSV's in RESULTS.csv.json beside it)")
    run.add_argument("--force", action="store_true", help="overwrite an existing --out file")
    run.add_argument("--plot", metavar="PLANT.png",
                     help="save a plot of the influent flow, the effluent against its limits and the settler profile")
    run.add_argument("--steady-state", action="store_true",
                     help="polish the end of a constant run to the steady state with a root solver")
    run.add_argument("--solver", choices=["cvode", "bdf"], help="ODE solver (default: the configuration's)")
    run.add_argument("--engine", choices=["native", "python"],
                     help="evaluate the plant in the compiled engine or with the block modules composed in "
                          "Python, the reference (default: the configuration's, native)")
    run.add_argument("--no-progress", action="store_true", help="show no progress bar")
    _window_option(run)
    _table_options(run)

    compare = commands.add_parser(
        "compare", help="run two configurations on the same influent and compare their evaluations",
        description="Run two plant configurations on the same influent and print their evaluations side by "
                    "side with the differences (B - A). With a dynamic influent each runs from its own polished "
                    "steady state and is evaluated over --window (by default the scenario's own window, as in "
                    "run, else the last 7 days); "
                    "with a constant influent the polished "
                    "steady states are compared.")
    compare.add_argument("config_a", metavar="A.TOML", help="the first configuration (A)")
    compare.add_argument("config_b", metavar="B.TOML", help="the second configuration (B)")
    compare.add_argument("--influent", metavar="NAME|FILE.csv",
                         help="influent of both runs: constant, a built-in scenario or a CSV table (default: the "
                              "one both configurations name; built-in influents at each one's temperature)")
    compare.add_argument("--days", type=float, metavar="N",
                         help=f"days of the dynamic runs (default: {DYNAMIC_DAYS:g} for a built-in influent, 609 for "
                              "the seasonal one, the table's span for a table; with a constant influent: the days "
                              "to the steady state, "
                              "default each configuration's)")
    compare.add_argument("--plot", metavar="COMPARE.png", help="save a plot of both runs: oxygen, nitrate, effluent "
                                                               "ammonium and the actuators (KLa, recycle)")
    compare.add_argument("--no-progress", action="store_true", help="show no progress bar")
    _window_option(compare)
    _table_options(compare)

    ensemble = commands.add_parser(
        "ensemble", help="make many runs on Dask: a sweep, a Monte Carlo study or a sensitivity study",
        description="Make the runs an ensemble file describes on a Dask cluster and write one row per run "
                    "(inputs, evaluation, final effluent, status, wall time) to a Parquet dataset as they finish. "
                    "Run again with the same --out to resume: the runs recorded there are skipped. A folder "
                    "holds the rows of one ensemble unless --add. Prints a summary, and for a Morris or Sobol "
                    "study the parameters ranked by their effect.")
    ensemble.add_argument("spec", metavar="ENSEMBLE.TOML",
                          help="the ensemble: [plant], [runs] and one of [sweep], [monte_carlo], [morris], "
                               "[sobol] or [[run]]")
    ensemble.add_argument("--out", required=True, metavar="FOLDER", help="folder of the Parquet dataset of rows")
    ensemble.add_argument("--scheduler", metavar="ADDRESS",
                          help="address of a running Dask scheduler, such as tcp://host:8786 (default: start a "
                               "local cluster)")
    ensemble.add_argument("--workers", type=int, metavar="N",
                          help="worker processes of the local cluster (default: one per core)")
    ensemble.add_argument("--batch", type=int, metavar="N", help="runs per Dask task (default: the file's, or "
                                                                  "chosen from the runs and workers)")
    ensemble.add_argument("--time-limit", type=float, metavar="SECONDS",
                          help="stop a run after this long and record it as timeout (default: the file's, or none)")
    ensemble.add_argument("--add", action="store_true",
                          help="add the rows to a folder that holds another ensemble's (they are told apart by "
                               "their study column)")
    ensemble.add_argument("--no-progress", action="store_true", help="show no progress bar")

    draw = commands.add_parser("draw", help="draw a configuration's flowsheet as SVG, PNG or PDF",
                               description="Draw the plant's layout: its units (with their volumes, areas and "
                                           "flows), the streams between them and the control loops, left to "
                                           "right in the order water flows; recycles run above and below. The "
                                           "picture's format follows the file name's suffix.")
    draw.add_argument("config", metavar="PLANT.TOML",
                      help="plant configuration: a flowsheet's [[units]] and [[streams]], or the reference "
                           "layout of its settings")
    draw.add_argument("out", metavar="OUT.svg", help="where to write the picture (.svg, .png or .pdf)")

    config = commands.add_parser("config", help="write the default configuration as TOML",
                                 description="Write the reference plant's configuration, every setting with "
                                             "its unit, to a TOML file to edit (or to standard output).")
    config.add_argument("path", nargs="?", metavar="PLANT.TOML", help="where to write it (default: print it)")
    config.add_argument("--force", action="store_true", help="overwrite an existing file")

    characterise = commands.add_parser(
        "characterise", help="turn measured COD, BOD5, TKN, ammonium, solids, ... into the model's components",
        description="Read a CSV table of measurements (time, Q, TEMP, COD and NH4, and where measured fCOD, "
                    "ffCOD, BOD5, TKN, NO3, TSS, VSS, ALK, effluent_fCOD), each column with its unit in its "
                    "header (COD [mg/L]) or given by --unit, split them into the model's stream components by "
                    "fractionation ratios, print what was read and the fractions used, and write the "
                    "components as an influent table for `sludgekit run --influent`.")
    characterise.add_argument("data", metavar="DATA.csv", help="the measurements")
    characterise.add_argument("--out", required=True, metavar="INFLUENT.csv",
                              help="where to write the influent table (time in days and the 21 components)")
    characterise.add_argument("--force", action="store_true", help="overwrite an existing --out file")
    characterise.add_argument("--fraction", action="append", default=[], metavar="NAME=VALUE",
                              help="a fractionation setting other than its default (repeat for more), such as "
                                   "f_XBH=0; the settings are listed in the output")
    characterise.add_argument("--unit", action="append", default=[], metavar="COLUMN=UNIT",
                              help="the unit of a column whose header has none, such as COD=mg/L (repeat for "
                                   "more)")
    characterise.add_argument("--config", metavar="PLANT.TOML",
                              help="take the kinetic parameters (f_P, i_XB, i_XP, the TSS factors) of this plant "
                                   "configuration (default: the reference plant's)")
    _table_options(characterise, flow=False, title="how the table's times and gaps are read")

    commands.add_parser("parameters", help="list the kinetic and settling parameters with units and defaults")

    calibrate = commands.add_parser(
        "calibrate", help="fit parameters to measured data and write the fitted configuration",
        description="Fit the kinetic, settling and operating parameters a calibration file names to measured "
                    "time series (or to steady-state averages) by bounded weighted least squares. Prints each "
                    "parameter's value, standard error, confidence interval and bounds and the identifiability "
                    "diagnosis (collinearity indices), and writes the fitted configuration as TOML.")
    calibrate.add_argument("spec", metavar="CALIBRATION.TOML",
                           help="data (or averages), [parameters] with bounds, [measured] with standard "
                                "deviations, influent, start, plant configuration and output")
    calibrate.add_argument("--out", metavar="FITTED.TOML", help="where to write the fitted configuration "
                                                                 "(default: the file's output)")
    calibrate.add_argument("--plot", metavar="FIT.png", help="save a plot of the fit and the residuals "
                                                               "(default: the file's plot, if any)")
    calibrate.add_argument("--force", action="store_true", help="overwrite an existing output")
    calibrate.add_argument("--workers", type=int, metavar="N",
                           help="processes for the Jacobian's runs (default: chosen from the run time)")
    return parser


def _window_option(command) -> None:
    command.add_argument("--window", nargs=2, type=float, metavar=("START", "END"),
                         help="evaluate from day START to day END of the dynamic run (default: the built-in "
                              "scenario's own window where the run covers it, days 7 to 14 of dry, rain and storm "
                              "and the seasonal year; else the last 7 days)")


def _check_window(window, influent, days: float | None, steady: bool, config) -> tuple[float, float] | None:
    """The evaluation window of ``--window``, refused unless it lies within the dynamic run, START before END."""
    if window is None:
        return None
    start, end = window
    if not (np.isfinite(start) and np.isfinite(end)):
        raise UsageError(f"--window must be two finite days, not {start:g} {end:g}")
    if not start < end:
        raise UsageError(f"--window: START ({start:g}) must come before END ({end:g})")
    if influent.name == "constant":
        if steady:
            raise UsageError("--window: a steady state is evaluated at its end and takes no window")
        length = config.days if days is None else days
    else:
        length = _dynamic_days(influent, days)
    if not (0.0 <= start and end <= length):
        raise UsageError(f"--window from day {start:g} to {end:g} must lie within the run, days 0 to {length:g}")
    return start, end


def _writable(path: str, option: str, suffixes: tuple[str, ...]) -> Path:
    p = Path(path)
    if p.suffix.lower() not in suffixes:
        raise UsageError(f"{option} {path}: the file name must end in {' or '.join(suffixes)}")
    if p.is_dir():
        raise UsageError(f"{option} {path} is a directory")
    folder = p.parent if str(p.parent) else Path(".")
    if not folder.is_dir():
        raise UsageError(f"{option} {path}: the folder {folder} does not exist")
    if not os.access(folder, os.W_OK) or (p.exists() and not os.access(p, os.W_OK)):
        raise UsageError(f"{option} {path}: cannot write there")
    return p


def _new_file(path: str, option: str, suffixes: tuple[str, ...], force: bool) -> Path:
    """A path to write that does not yet exist, unless ``force``; as `sludgekit config` does."""
    p = _writable(path, option, suffixes)
    if p.exists() and not force:
        raise UsageError(f"{option} {path} exists; add --force to overwrite it")
    return p


def _configuration(path: str | None, option: str):
    from .config import PlantConfig

    from .config import BUILTIN

    if path is None:
        return PlantConfig()
    if path in BUILTIN and not Path(path).is_file():
        return PlantConfig.builtin(path)
    if not Path(path).is_file():
        raise UsageError(f"{option} {path}: no such file (the built-in configurations: {', '.join(BUILTIN)})")
    return PlantConfig.from_toml(path)


def _days(value: float | None, option: str = "--days") -> float | None:
    if value is not None and not (value > 0.0 and value < float("inf")):
        raise UsageError(f"{option} must be a positive number of days, not {value:g}")
    return value


def _influent(config, args, option: str = "--influent"):
    """The influent a configuration names, a table read with the command's table options.

    A name or table it cannot use is refused by name; what was read of a
    table is reported on stderr.
    """
    from . import influent as influents
    from . import model

    options = {name: getattr(args, name) for name in ("flow_unit", "time_unit", "start", "gaps")
               if getattr(args, name, None) is not None}
    table = config.influent not in ("constant", *model.SCENARIOS)
    if options and not table:
        flags = ", ".join("--" + name.replace("_", "-") for name in options)
        raise UsageError(f"{flags}: the options of an influent table, but the influent is {config.influent!r}")
    try:
        influent = influents.from_table(config.influent, **options) if table else model.influent_from_config(config)
    except ValueError as e:
        message = f"{option}: {e}"
        if not Path(config.influent).exists():
            built_in = ", ".join(("constant", *model.SCENARIOS))
            message += f" (the built-in influents: {built_in})"
        raise UsageError(message) from None
    if table:
        print(influent.report, file=sys.stderr)
    return influent


def _dynamic_days(influent, days: float | None) -> float:
    if days is not None:
        return days
    if influent.table_times is not None:
        return float(influent.table_times[-1])
    return DYNAMIC_DAYS if influent.days is None else influent.days


def _run_lengths(plant, days: float | None) -> list[float]:
    """The days of each run that `_simulate` makes: one under a constant influent, the steady state and the
    dynamic run otherwise."""
    if plant.influent.name == "constant":
        return [plant.config.days if days is None else days]
    return [plant.config.days, _dynamic_days(plant.influent, days)]


def _check_samples(plant, days: float | None) -> None:
    """Refuse, before any run, runs whose stored states would not fit (see `sample_count`)."""
    from .config import sample_count

    for length in _run_lengths(plant, days):
        sample_count(length, None, plant.config.samples_per_day, plant.size)


def _simulate(plant, days: float | None, steady: bool, progress, label: str = ""):
    """The run that ``run`` makes (and ``compare`` for each plant): the result and the steady state it began from."""
    config, name = plant.config, plant.influent.name
    prefix = f"{label}: " if label else ""
    if name == "constant":
        days = config.days if days is None else days
        print(f"{prefix}constant influent for {days:g} days", file=sys.stderr)
        if not steady:
            return plant.simulate(days, progress=progress), None
        result = plant.steady_state(days, progress=progress)
        print(f"{prefix}steady state: largest relative derivative {result.max_derivative:.1e} per day",
              file=sys.stderr)
        return result, None
    days = _dynamic_days(plant.influent, days)
    print(f"{prefix}steady state under the average influent ({config.days:g} days, polished)", file=sys.stderr)
    before = plant.steady_state(progress=progress)
    print(f"{prefix}{name} influent for {days:g} days", file=sys.stderr)
    return plant.simulate(days, start=before, progress=progress), before


def _report_time(results, began: float) -> None:
    evaluations = sum(r.evaluations for r in results if r is not None)
    solvers = sorted({r.solver for r in results if r is not None})
    print(f"simulated in {time.perf_counter() - began:.2f} s ({evaluations} right-hand-side evaluations, "
          f"{', '.join(solvers)})", file=sys.stderr)


def _run(args) -> int:
    # Everything that can be refused is checked before the plant is built.
    config = _configuration(args.config, "--config")
    changes = {}
    if args.dose is not None:
        changes["dose_flow"] = args.dose
    if args.influent is not None:
        changes["influent"] = args.influent
    if args.solver is not None:
        changes["solver"] = args.solver
    if args.engine is not None:
        changes["engine"] = args.engine
    if changes:
        config = config.replace(**changes)
    days = _days(args.days)
    out = _new_file(args.out, "--out", OUT_SUFFIXES, args.force) if args.out else None
    plot = _writable(args.plot, "--plot", PLOT_SUFFIXES) if args.plot else None
    influent = _influent(config, args)      # reads and checks an influent table
    window = _check_window(args.window, influent, days, args.steady_state, config) or (None, None)

    from .evaluation import evaluate
    from .model import Plant

    plant = Plant(config, influent)
    _check_samples(plant, days)
    progress = False if args.no_progress else None
    began = time.perf_counter()
    result, before = _simulate(plant, days, args.steady_state, progress)
    _report_time([result, before], began)

    print(result.table())
    print()
    print(evaluate(result, *window))
    if out is not None:
        (result.to_parquet if out.suffix.lower() == ".parquet" else result.to_csv)(out)
        print(f"\nresults written to {out}")
    if plot is not None:
        result.plot(plot, before=before, name=_name(args.config), window=None if window[0] is None else window)
        print(f"plot saved to {plot}")
    return 0


def _name(path: str | None) -> str | None:
    """A configuration's name for figures: its file's stem or a built-in's name (None: no file)."""
    return None if path is None else Path(path).stem


def _names(a: str, b: str) -> tuple[str, str]:
    """The two configurations' names for the comparison's figure, told apart by A and B where they match."""
    names = _name(a), _name(b)
    return names if names[0] != names[1] else (f"A: {a}", f"B: {b}")


def _compare(args) -> int:
    # Everything that can be refused is checked before either plant is built.
    config_a = _configuration(args.config_a, "A")
    config_b = _configuration(args.config_b, "B")
    if args.influent is not None:
        config_a, config_b = config_a.replace(influent=args.influent), config_b.replace(influent=args.influent)
    elif config_a.influent != config_b.influent:
        raise UsageError(f"A names the influent {config_a.influent!r} and B {config_b.influent!r}: "
                         "choose the one for both with --influent")
    days = _days(args.days)
    plot = _writable(args.plot, "--plot", PLOT_SUFFIXES) if args.plot else None
    influents = [_influent(config_a, args), _influent(config_b, args)]
    window = _check_window(args.window, influents[0], days, True, config_a) or (None, None)

    from .evaluation import Evaluation, evaluate
    from .model import Plant

    plants = [Plant(config_a, influents[0]), Plant(config_b, influents[1])]
    for plant in plants:
        _check_samples(plant, days)
    progress = False if args.no_progress else None
    began = time.perf_counter()
    results = []
    for label, plant in zip(("A", "B"), plants):
        result, before = _simulate(plant, days, True, progress, label)
        results.append(result)
        _report_time([result, before], began)
        began = time.perf_counter()

    print(f"A = {args.config_a}, B = {args.config_b}\n")
    print(Evaluation.compare(evaluate(results[0], *window), evaluate(results[1], *window), names=("A", "B")))
    if plot is not None:
        from . import figures

        figures.compare(results, _names(args.config_a, args.config_b), plot,
                        window=None if window[0] is None else window)
        print(f"\nplot saved to {plot}")
    return 0


SUMMARY = ("EQI", "OCI", "S_NH", "Ntot", "TSS")


def _ensemble(args) -> int:
    from . import ensembles

    if not Path(args.spec).is_file():
        raise UsageError(f"{args.spec}: no such file")
    out = Path(args.out)
    if out.exists() and not out.is_dir():
        raise UsageError(f"--out {args.out} is a file, not a folder")
    if not (out if out.exists() else out.parent if str(out.parent) else Path(".")).is_dir():
        raise UsageError(f"--out {args.out}: the folder {out.parent} does not exist")
    if args.workers is not None and args.workers < 1:
        raise UsageError(f"--workers must be at least 1, not {args.workers}")
    if args.batch is not None and args.batch < 1:
        raise UsageError(f"--batch must be at least 1, not {args.batch}")
    if args.time_limit is not None and not args.time_limit > 0.0:
        raise UsageError(f"--time-limit must be a positive number of seconds, not {args.time_limit:g}")
    if args.scheduler is not None and args.workers is not None:
        raise UsageError("--workers sizes a local cluster; a cluster at --scheduler has its own workers")
    spec = ensembles.read_spec(args.spec)
    ensembles._needs_dask()
    print(f"{len(spec.runs)} runs ({spec.sampler}) to {out}", file=sys.stderr)
    began = time.perf_counter()
    try:
        rows = ensembles.ensemble(spec.runs, out, scheduler=args.scheduler, workers=args.workers,
                                  batch=args.batch or spec.batch,
                                  time_limit=args.time_limit if args.time_limit is not None else spec.time_limit,
                                  progress=False if args.no_progress else None, add=args.add)
    except KeyboardInterrupt:
        print(f"\ninterrupted: the finished runs are in {out}; run the same command again to go on",
              file=sys.stderr)
        return 130
    elapsed = time.perf_counter() - began
    print(_ensemble_summary(rows, elapsed))
    if spec.study is not None:
        for output in spec.outputs:
            print()
            try:
                print(spec.study.report(spec.study.analyse(rows, output)))
            except ValueError as e:
                print(f"no {spec.study.method} analysis of {output}: {e}")
    return 0 if (rows["status"] == "ok").all() else 1


def _ensemble_summary(rows, elapsed: float) -> str:
    counts = rows["status"].value_counts()
    made = ", ".join(f"{counts[s]} {s}" for s in ("ok", "failed", "timeout", "lost") if s in counts)
    lines = [f"{len(rows)} runs: {made}; {elapsed:.1f} s here, {rows['wall_time'].sum():.1f} s of runs"]
    ok = rows[rows["status"] == "ok"]
    if len(ok):
        lines += ["", f"{'':<6}" + "".join(f"{c:>12}" for c in ("mean", "std", "min", "5%", "50%", "95%", "max"))]
        for name in SUMMARY:
            v = ok[name].to_numpy(dtype=float)
            figures = (v.mean(), v.std(ddof=1) if len(v) > 1 else float("nan"), v.min(),
                       *np.percentile(v, [5, 50, 95]), v.max())
            lines.append(f"{name:<6}" + "".join(f"{x:>12.4g}" for x in figures))
    bad = rows[rows["status"] != "ok"]
    if len(bad):
        lines += ["", "runs that did not finish:"]
        for _, row in bad.head(10).iterrows():
            lines.append(f"  run {row['run']} ({row['status']}): {row['error']}")
        if len(bad) > 10:
            lines.append(f"  ... and {len(bad) - 10} more (their rows hold the errors)")
    return "\n".join(lines)


def _config(args) -> int:
    from .config import PlantConfig

    if args.path is None:
        sys.stdout.write(PlantConfig().to_toml())
        return 0
    path = Path(args.path)
    if path.exists() and not args.force:
        raise UsageError(f"{path} exists; add --force to overwrite it")
    _writable(args.path, "config", (".toml",))
    PlantConfig().to_toml(path)
    print(f"default configuration written to {path}")
    return 0


def _draw(args) -> int:
    from . import control

    out = _writable(args.out, "picture", PLOT_SUFFIXES)
    config = _configuration(args.config, "configuration")
    # The standard loops the settings switch on, as the plant adds them, then the configuration's own.
    loops = [control.oxygen_loop(config.reactors, config.oxygen_setpoint)] if config.oxygen_control == "pi" else []
    if config.nitrate_control:
        loops.append(control.nitrate_loop(config.nitrate_setpoint))
    config.layout().draw(out, loops=[*loops, *config.loops])
    print(f"flowsheet drawn to {out}", file=sys.stderr)
    return 0


def _assignments(values: list[str], option: str) -> dict[str, str]:
    """NAME=VALUE options as a mapping, each name once."""
    named = {}
    for value in values:
        name, equals, text = value.partition("=")
        name, text = name.strip(), text.strip()
        if not equals or not name or not text:
            raise UsageError(f"{option} {value!r}: write it as NAME=VALUE")
        if name in named:
            raise UsageError(f"{option}: {name} is given twice")
        named[name] = text
    return named


def _characterise(args) -> int:
    from .characterisation import from_measurements

    out = _new_file(args.out, "--out", (".csv",), args.force)
    if not Path(args.data).is_file():
        raise UsageError(f"{args.data}: no such file")
    fractions = {}
    for name, text in _assignments(args.fraction, "--fraction").items():
        try:
            fractions[name] = float(text)
        except ValueError:
            raise UsageError(f"--fraction {name}={text}: the value must be a number") from None
    units = _assignments(args.unit, "--unit")
    kinetic = _configuration(args.config, "--config").kinetic if args.config else None
    options = {name: getattr(args, name) for name in ("time_unit", "start", "gaps")
               if getattr(args, name, None) is not None}
    influent = from_measurements(args.data, fractions, units=units, kinetic=kinetic, **options)
    print(influent.report)
    influent.characterisation.table().to_csv(out, index=False)
    print(f"\ninfluent table written to {out}: run it with sludgekit run --influent {out}")
    return 0


CALIBRATION_KEYS = ("data", "averages", "parameters", "measured", "influent", "start", "config", "plant", "output",
                    "plot", "errors", "level", "max_runs")


def _calibrate(args) -> int:
    """`sludgekit calibrate`: a calibration file's fit; its paths are taken from the file's folder."""
    import warnings

    from . import calibration
    from . import influent as influents
    from .config import PlantConfig, read_toml

    if not Path(args.spec).is_file():
        raise UsageError(f"{args.spec}: no such file")
    spec = read_toml(args.spec)
    unknown = sorted(set(spec) - set(CALIBRATION_KEYS))
    if unknown:
        raise UsageError(f"{args.spec}: unknown key {unknown[0]!r}; the keys: {', '.join(CALIBRATION_KEYS)}")
    here = Path(args.spec).parent
    local = lambda path: str(path if Path(path).is_absolute() else here / path)  # noqa: E731
    if ("data" in spec) == ("averages" in spec):
        raise UsageError(f"{args.spec}: give either data (a CSV table of time series) or averages (steady-state "
                         "values by series), not both or neither")
    for key in ("parameters", "measured"):
        if not isinstance(spec.get(key), dict) or not spec[key]:
            raise UsageError(f"{args.spec}: [{key}] must name at least one "
                             f"{'parameter with its bounds' if key == 'parameters' else 'series with its sd'}")
    if args.workers is not None and args.workers < 1:
        raise UsageError(f"--workers must be at least 1, not {args.workers}")
    output = args.out if args.out is not None else (local(spec["output"]) if "output" in spec else None)
    if output is None:
        raise UsageError(f"{args.spec}: no output: name the fitted configuration's file (output or --out)")
    out = _new_file(output, "output", (".toml",), args.force)
    plot = args.plot if args.plot is not None else (local(spec["plot"]) if "plot" in spec else None)
    plot = _writable(plot, "plot", PLOT_SUFFIXES) if plot is not None else None
    if "config" in spec and "plant" in spec:
        raise UsageError(f"{args.spec}: give the plant as config (a file) or as [plant] (its settings), not both")
    if "plant" in spec:
        config = PlantConfig.from_dict(spec["plant"], source=f"[plant] of {args.spec}")
    else:
        config = _configuration(local(spec["config"]) if "config" in spec else None, "config")
    influent = spec.get("influent", config.influent)
    if isinstance(influent, dict):
        table = dict(influent)
        if "table" not in table:
            raise UsageError(f"{args.spec}: an [influent] table names its CSV file as table")
        influent = influents.from_table(local(table.pop("table")), **table)
    elif isinstance(influent, str):
        from . import model

        named = influent if influent in ("constant", *model.SCENARIOS) else local(influent)
        influent = model.influent_from_config(config.replace(influent=named))
    else:
        raise UsageError(f"{args.spec}: influent must be a built-in name, a CSV file or a table, not {influent!r}")
    start = spec.get("start", "steady_state")
    options = {key: spec[key] for key in ("errors", "level", "max_runs") if key in spec}
    began = time.perf_counter()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", calibration.CalibrationWarning)
        if "data" in spec:
            fit = calibration.calibrate(config, local(spec["data"]), spec["parameters"], spec["measured"],
                                        influent=influent, start=start, workers=args.workers, **options)
        else:
            if not isinstance(spec["averages"], dict):
                raise UsageError(f"{args.spec}: [averages] must give each measured series' average")
            fit = calibration.calibrate_steady_state(config, spec["averages"], spec["parameters"], spec["measured"],
                                                     influent=influent, start=None if start == "steady_state"
                                                     else start, workers=args.workers, **options)
    print(fit.table())
    for warning in caught:
        if issubclass(warning.category, calibration.CalibrationWarning):
            print(f"sludgekit calibrate: warning: {warning.message}", file=sys.stderr)
    fit.to_toml(out)
    print(f"\nfitted configuration written to {out} ({time.perf_counter() - began:.1f} s)")
    if plot is not None:
        fit.plot(plot)
        print(f"plot saved to {plot}")
    return 0


def _command(args) -> int:
    if args.command == "run":
        return _run(args)
    if args.command == "compare":
        return _compare(args)
    if args.command == "config":
        return _config(args)
    if args.command == "ensemble":
        return _ensemble(args)
    if args.command == "draw":
        return _draw(args)
    if args.command == "characterise":
        return _characterise(args)
    if args.command == "calibrate":
        return _calibrate(args)
    from . import parameters

    print(parameters.describe(), end="")
    return 0


def main(argv: list[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    command = f"sludgekit {args.command}"
    try:
        status = _command(args)
        sys.stdout.flush()          # a closed pipe shows here, and not as the interpreter exits
        return status
    except KeyboardInterrupt as e:
        # A run stopped by Ctrl-C names the day it reached, where it knows it.
        day = getattr(e, "day", None)
        at = f" at day {day:.4g}" if isinstance(day, (int, float)) else ""
        print(f"\n{command}: error: interrupted{at}", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader of the output went away (`sludgekit parameters | head`):
        # nothing is left to tell, and what is left unwritten goes nowhere
        # rather than failing again as the interpreter exits.
        try:
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        except (OSError, ValueError):
            pass
        return 1
    except (UsageError, ValueError, OSError) as e:
        print(f"{command}: error: {e}", file=sys.stderr)
        return 2
    except MemoryError:
        print(f"{command}: error: out of memory", file=sys.stderr)
        return 1
    except ImportError as e:
        print(f"{command}: error: {e}", file=sys.stderr)
        return 1
    except Exception as e:
        from ._solve import IntegrationError

        if isinstance(e, IntegrationError):      # the solver gave up, or the run reached its time limit
            print(f"{command}: error: {e}", file=sys.stderr)
        else:
            print(f"{command}: error: unexpected {type(e).__name__}: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
