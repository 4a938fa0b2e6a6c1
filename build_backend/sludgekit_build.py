"""sludgekit's build backend: scikit-build-core's, asking for SUNDIALS only where it can have it.

The native solver loop links SUNDIALS' CVODES statically from the
sundials4py wheel, which exists for Linux x86_64 with glibc 2.27 or newer,
macOS and Windows, and as nothing else (no source distribution). A build
requirement with environment markers cannot tell glibc from musl, so the
requirement is added here, by machine; where there is no wheel, or where
the build is asked not to have the loop (-Ccmake.define.SLUDGEKIT_NATIVE_LOOP=OFF),
the engine is built without it and runs are driven from Python.
"""

from __future__ import annotations

from scikit_build_core import build as _backend
from scikit_build_core.build import *  # noqa: F401,F403  (every hook as scikit-build-core has it)
from sundials_wheel import SUNDIALS, sundials_wheel_exists


def _wanted(config_settings) -> bool:
    setting = (config_settings or {}).get("cmake.define.SLUDGEKIT_NATIVE_LOOP", "AUTO")
    return str(setting).upper() != "OFF" and sundials_wheel_exists()


def get_requires_for_build_wheel(config_settings=None):
    return [*_backend.get_requires_for_build_wheel(config_settings), *([SUNDIALS] if _wanted(config_settings) else [])]


def get_requires_for_build_editable(config_settings=None):
    return [*_backend.get_requires_for_build_editable(config_settings),
            *([SUNDIALS] if _wanted(config_settings) else [])]
