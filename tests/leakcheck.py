"""Memory and references that repeated calls keep: the measure the leak checks share."""

import gc
import sys
import tracemalloc

WARMUP = 100      # calls before the first measurement: caches and free lists fill up
CALLS = 1000      # calls between the two measurements


def measure(call, watched, calls=CALLS, warmup=WARMUP):
    """Traced memory growth over `calls` calls after a warm-up, and the
    change of each watched object's reference count."""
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
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(calls):
            call()
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - before
        after = [sys.getrefcount(obj) for obj in watched]
    finally:
        gc.unfreeze()
        if not tracing:
            tracemalloc.stop()
    return grown, {i: a - b for i, (a, b) in enumerate(zip(after, refs)) if a != b}
