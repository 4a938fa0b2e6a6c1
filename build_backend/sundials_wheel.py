"""Where the pinned sundials4py has a wheel: the build backend asks for it there only."""

from __future__ import annotations

import platform
import sys

SUNDIALS = "sundials4py==7.9.0"


def sundials_wheel_exists(system: str | None = None, machine: str | None = None,
                          libc: tuple[str, str] | None = None) -> bool:
    """Whether the pinned sundials4py has a wheel for this machine (or for the one described)."""
    system = sys.platform if system is None else system
    if system in ("darwin", "win32"):
        return True
    machine = platform.machine() if machine is None else machine
    if system != "linux" or machine.lower() not in ("x86_64", "amd64"):
        return False
    name, version = platform.libc_ver() if libc is None else libc
    try:
        glibc = tuple(int(part) for part in version.split(".")[:2])
    except ValueError:
        return False
    return name == "glibc" and glibc >= (2, 27)
