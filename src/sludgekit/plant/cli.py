"""The ``sludgekit`` command: run the plant, write its configuration.

    sludgekit run                                   # the reference plant, 100 days, constant influent
    sludgekit run --influent diurnal --plot dry.png # steady state, then two weeks of dry weather
    sludgekit run --config plant.toml --out results.parquet --steady-state
    sludgekit config plant.toml                     # the default configuration, to edit
    sludgekit parameters                            # the kinetic and settling parameters

Every path and option is checked before the run starts.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from pathlib import Path

__all__ = ["main"]

DYNAMIC_DAYS = 14.0
PLOT_SUFFIXES = (".png", ".pdf", ".svg")
OUT_SUFFIXES = (".parquet", ".csv")


class UsageError(Exception):
    """A command-line option or path that cannot be used."""


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="sludgekit", description="Simulate an activated-sludge plant.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    run = commands.add_parser("run", help="simulate the plant and print the effluent and reactors",
                              description="Simulate the plant. With a constant influent the run starts from a "
                                          "rough initial state; with a dynamic influent (diurnal or a table) "
                                          "it starts from the polished steady state under the average influent.")
    run.add_argument("--config", metavar="PLANT.TOML", help="plant configuration (default: the reference plant)")
    run.add_argument("--days", type=float, metavar="N",
                     help="days to simulate (default: the configuration's, 100, for a constant influent; "
                          f"{DYNAMIC_DAYS:g} for the diurnal one; the table's span for a table)")
    run.add_argument("--influent", metavar="constant|diurnal|FILE.csv",
                     help="influent: constant, diurnal, or a CSV table with a time column in days "
                          "(default: the configuration's)")
    run.add_argument("--dose", type=float, metavar="M3_PER_DAY", help="external carbon dose flow, m3/d")
    run.add_argument("--out", metavar="RESULTS.parquet|RESULTS.csv", help="write every stream over time")
    run.add_argument("--plot", metavar="PLANT.png", help="save a plot of the effluent and the settler profile")
    run.add_argument("--steady-state", action="store_true",
                     help="polish the end of a constant run to the steady state with a root solver")
    run.add_argument("--solver", choices=["cvode", "bdf"], help="ODE solver (default: the configuration's)")
    run.add_argument("--no-progress", action="store_true", help="show no progress bar")

    config = commands.add_parser("config", help="write the default configuration as TOML",
                                 description="Write the reference plant's configuration, every setting with "
                                             "its unit, to a TOML file to edit (or to standard output).")
    config.add_argument("path", nargs="?", metavar="PLANT.TOML", help="where to write it (default: print it)")
    config.add_argument("--force", action="store_true", help="overwrite an existing file")

    commands.add_parser("parameters", help="list the kinetic and settling parameters with units and defaults")
    return parser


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


def _run(args) -> int:
    from .config import PlantConfig

    # Everything that can be refused is checked before the plant is built.
    if args.config is not None and not Path(args.config).is_file():
        raise UsageError(f"--config {args.config}: no such file")
    config = PlantConfig.from_toml(args.config) if args.config else PlantConfig()
    changes = {}
    if args.dose is not None:
        changes["dose_flow"] = args.dose
    if args.influent is not None:
        changes["influent"] = args.influent
    if args.solver is not None:
        changes["solver"] = args.solver
    if changes:
        config = config.replace(**changes)
    if args.days is not None and not (args.days > 0.0 and args.days < float("inf")):
        raise UsageError(f"--days must be a positive number of days, not {args.days:g}")
    out = _writable(args.out, "--out", OUT_SUFFIXES) if args.out else None
    plot = _writable(args.plot, "--plot", PLOT_SUFFIXES) if args.plot else None
    if config.influent not in ("constant", "diurnal") and not Path(config.influent).is_file():
        raise UsageError(f"--influent {config.influent}: not constant or diurnal, and no such file")

    from .model import Plant

    plant = Plant(config)          # reads and checks an influent table
    progress = False if args.no_progress else None
    began = time.perf_counter()
    before = None
    if plant.influent.name == "constant":
        days = config.days if args.days is None else args.days
        print(f"constant influent for {days:g} days", file=sys.stderr)
        if args.steady_state:
            result = plant.steady_state(days, progress=progress)
            print(f"steady state: largest relative derivative {result.max_derivative:.1e} per day",
                  file=sys.stderr)
        else:
            result = plant.simulate(days, progress=progress)
    else:
        if args.days is not None:
            days = args.days
        elif plant.influent.name == "diurnal":
            days = DYNAMIC_DAYS
        else:
            days = float(plant.influent.table_times[-1])
        print(f"steady state under the average influent ({config.days:g} days, polished)", file=sys.stderr)
        before = plant.steady_state(progress=progress)
        print(f"{plant.influent.name} influent for {days:g} days", file=sys.stderr)
        result = plant.simulate(days, start=before, progress=progress)
    evaluations = result.evaluations + (before.evaluations if before is not None else 0)
    print(f"simulated in {time.perf_counter() - began:.2f} s ({evaluations} right-hand-side evaluations, "
          f"{result.solver})", file=sys.stderr)

    print(result.table())
    if out is not None:
        (result.to_parquet if out.suffix.lower() == ".parquet" else result.to_csv)(out)
        print(f"\nresults written to {out}")
    if plot is not None:
        result.plot(plot, before=before)
        print(f"plot saved to {plot}")
    return 0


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


def main(argv: list[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    try:
        if args.command == "run":
            return _run(args)
        if args.command == "config":
            return _config(args)
        from . import parameters

        print(parameters.describe(), end="")
        return 0
    except (UsageError, ValueError, OSError) as e:
        print(f"sludgekit {args.command}: error: {e}", file=sys.stderr)
        return 2
    except ImportError as e:
        print(f"sludgekit: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
