"""CPU time per call, measured the same way for every candidate of a run."""

import time


def cpu_per_call(function, calls, repeats=5):
    """Best-of-`repeats` process CPU seconds per call of `function()`."""
    function()  # warm up caches and lazy imports
    best = float("inf")
    for _ in range(repeats):
        start = time.process_time()
        for _ in range(calls):
            function()
        best = min(best, (time.process_time() - start) / calls)
    return best


def report(title, rows, targets, calls=None):
    """Prints each figure in microseconds (with its calls per repeat, when given) and each
    ratio against its target; returns whether a target was missed."""
    print(title)
    for name, seconds in rows.items():
        counted = f"   ({calls[name]} calls)" if calls and name in calls else ""
        print(f"  {name:<44} {seconds * 1e6:10.2f} us/call{counted}")
    failed = False
    for label, ratio, limit in targets:
        verdict = "ok" if ratio <= limit else "MISSED"
        failed |= ratio > limit
        print(f"  {label:<44} {ratio:10.3f}   (target <= {limit}) {verdict}")
    return failed
