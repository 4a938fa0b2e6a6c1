"""The benchmark's hand-written peers compute sludgekit's derivatives.

The speed comparison is only fair if the NumPy and numba peers do the same
work: each must agree with sludgekit.bioreactor.rhs and
sludgekit.clarifier.rhs in every switch mode, on the benchmark's own
reactor and settler and on random ones (benchmarks/check_peers.py). The
numba peer is tested where numba is installed.
"""

import importlib
import math
import os
import sys

import numpy as np
import pytest

from sludgekit import clarifier

BENCHMARKS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "benchmarks")
if BENCHMARKS not in sys.path:
    sys.path.insert(0, BENCHMARKS)

import check_peers  # noqa: E402


@pytest.fixture(scope="module", params=["peers_numpy", "peers_numba"])
def peer(request):
    if request.param == "peers_numba":
        pytest.importorskip("numba")
    return importlib.import_module(request.param)


@pytest.fixture(scope="module")
def reactors():
    return check_peers.reactor_cases()


@pytest.fixture(scope="module")
def settlers():
    return check_peers.settler_cases()


def mode_id(mode):
    return "-".join(f"{name}={value:g}" for name, value in mode.items())


@pytest.mark.parametrize("mode", check_peers.BIOREACTOR_MODES, ids=mode_id)
def test_bioreactor_peer_agrees(peer, mode, reactors):
    check_peers.check_bioreactor(peer, mode, reactors)


@pytest.mark.parametrize("mode", check_peers.CLARIFIER_MODES, ids=mode_id)
def test_clarifier_peer_agrees(peer, mode, settlers):
    check_peers.check_clarifier(peer, mode, settlers)


@pytest.mark.parametrize("feed_layer", [0.99, 10.01, math.nan])
def test_clarifier_peer_refuses_a_feed_layer_outside_the_settler(peer, settlers, feed_layer):
    x, u, settling, dim, _, par = settlers[0]
    layer = np.array([feed_layer, 10.0])
    with pytest.raises(ValueError, match="feed layer"):
        clarifier.rhs(x, u, settling, dim, layer, par)
    with pytest.raises(ValueError, match="feed layer"):
        peer.clarifier_rhs(x, u, settling, dim, layer, par)


def test_the_check_catches_a_peer_that_differs_in_one_element(reactors):
    import peers_numpy

    class Skewed:
        __name__ = "skewed"

        @staticmethod
        def bioreactor_rhs(*args):
            dx = peers_numpy.bioreactor_rhs(*args)
            dx[9] *= 1.0 + 1e-9
            return dx

    with pytest.raises(AssertionError):
        check_peers.check_bioreactor(Skewed, check_peers.BIOREACTOR_MODES[0], reactors)
