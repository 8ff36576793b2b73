"""Times on the tools' command lines, as tessmere-sim takes them: seconds
("0.5"), or a number with s, ms, us or ns ("2s", "150ms")."""
import argparse
import math
import re

UNITS = {"s": 1.0, "ms": 1e-3, "us": 1e-6, "ns": 1e-9}


def seconds(minimum=None):
    """An argparse type: a finite time in seconds, at least `minimum`
    (above zero when None)."""
    def parse(text):
        m = re.fullmatch(r"([^\s]+?)(s|ms|us|ns)?", text)
        try:
            if not m:
                raise ValueError(text)
            value = float(m.group(1)) * UNITS[m.group(2) or "s"]
        except ValueError:
            raise argparse.ArgumentTypeError(f"'{text}' is not a time: seconds, or a number with s, ms, us or ns")
        low_ok = value > 0 if minimum is None else value >= minimum
        if not low_ok or not math.isfinite(value):
            bound = "above zero" if minimum is None else f"of {minimum:g} s or more"
            raise argparse.ArgumentTypeError(f"'{text}': expected a finite time {bound}")
        return value
    return parse
