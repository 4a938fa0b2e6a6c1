"""Memory and references that repeated calls keep: the measure the leak checks share."""

import gc
import sys
import tracemalloc

WARMUP = 100      # calls before the first measurement: caches and free lists fill up
CALLS = 1000      # calls in each measured window
WINDOWS = 3       # measured windows, one after the other


def measure(call, watched, calls=CALLS, warmup=WARMUP, windows=WINDOWS):
    """Traced memory growth over `calls` calls after a warm-up, and the
    change of each watched object's reference count over all the windows.

    The growth is the smallest of `windows` windows of `calls` calls each.
    What a call keeps shows in every window alike; a one-off growth of the
    interpreter's own tables (a dictionary or an arena that happens to be
    resized in one window) shows in one only, and is not a leak of the calls.
    """
    # What exists now is set aside, so that each collection below looks
    # only at what the calls made (a full one would take longer than the
    # calls themselves); tracing runs only here, where it is needed.
    tracing = tracemalloc.is_tracing()
    if not tracing:
        tracemalloc.start(1)
    gc.freeze()
    try:
        for _ in range(warmup):
            call()
        gc.collect()
        refs = [sys.getrefcount(obj) for obj in watched]
        growth = []
        for _ in range(windows):
            before = tracemalloc.get_traced_memory()[0]
            for _ in range(calls):
                call()
            gc.collect()
            growth.append(tracemalloc.get_traced_memory()[0] - before)
        grown = min(growth)
        after = [sys.getrefcount(obj) for obj in watched]
    finally:
        gc.unfreeze()
        if not tracing:
            tracemalloc.stop()
    return grown, {i: a - b for i, (a, b) in enumerate(zip(after, refs)) if a != b}


def each_raises(cases) -> None:
    """Each (call, error) of ``cases`` raises its error."""
    for call, error in cases:
        try:
            call()
        except error:
            pass
        else:
            raise AssertionError(f"no {error.__name__}")
