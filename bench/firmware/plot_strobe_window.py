#!/usr/bin/python3
"""Draws bench-firmware's strobe window grid: strobe width (CPU cycles)
against starting phase, each cell taken exactly once, doubled, missed, both,
or stuck; one panel per timing bound (rows) and peripheral wait (columns).

    plot_strobe_window.py DATA.json OUT.png

DATA.json is what bench-firmware writes. The PNG is written under a
temporary name and renamed, so a failed run leaves no half picture."""
import json
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.colors import ListedColormap  # noqa: E402
from matplotlib.patches import Patch  # noqa: E402

# Cell letters as bench-firmware writes them, in the colour map's order.
KINDS = [("=", "every byte taken once", "#4caf50"), ("D", "bytes taken twice", "#ff9800"),
         ("M", "bytes missed", "#e53935"), ("X", "bytes taken twice and missed", "#8e24aa"),
         ("S", "bytes missed, the capture did not end", "#616161"), ("?", "other", "#000000")]


def main(data_path, png_path):
    with open(data_path) as f:
        d = json.load(f)
    panels = d["panels"]
    bounds = list(dict.fromkeys(p["bound"] for p in panels))
    waits = sorted({p["wait"] for p in panels})
    index = {k: i for i, (k, _, _) in enumerate(KINDS)}
    cmap = ListedColormap([c for _, _, c in KINDS])
    widths = d["max_strobe"]
    fig, axes = plt.subplots(len(bounds), len(waits), figsize=(3.6 * len(waits), 3.0 * len(bounds) + 0.6),
                             sharex=True, sharey=True, squeeze=False)
    for p in panels:
        ax = axes[bounds.index(p["bound"])][waits.index(p["wait"])]
        grid = [[index.get(c, index["?"]) for c in row] for row in p["grid"]]
        ax.imshow(grid, cmap=cmap, vmin=-0.5, vmax=len(KINDS) - 0.5, aspect="auto", interpolation="nearest",
                  origin="lower", extent=(0.5, widths + 0.5, -0.5, d["phases"] - 0.5))
        w = p["window"]
        cycles = "cycle" if p["wait"] == 1 else "cycles"
        title = f"{p['bound']} bound, {p['wait']} wait {cycles}\n" + (
            f"exact from every phase: {w[0]} to {w[1]}" if w else "no width exact from every phase")
        ax.set_title(title, fontsize=9)
        ax.axvline(d["default_strobe"], color="#1e88e5", linewidth=1.2, linestyle="--")
        if d["window_all"]:
            for edge in (d["window_all"][0] - 0.5, d["window_all"][1] + 0.5):
                ax.axvline(edge, color="black", linewidth=1)
    for ax in axes[-1]:
        ax.set_xlabel("byte-ready strobe width (CPU cycles)", fontsize=9)
    for row in axes:
        row[0].set_ylabel("capture started late by (cycles)", fontsize=9)
    for ax in axes.flat:
        ax.tick_params(labelsize=8)
    used = {c for p in panels for row in p["grid"] for c in row}
    handles = [Patch(color=c, label=l + (f" ({d['capture_limit_s']:g} s tried)" if k == "S" else ""))
               for k, l, c in KINDS if k in used]
    if d["window_all"]:
        lo, hi = d["window_all"]
        handles.append(plt.Line2D([], [], color="black", label=f"window at every bound and wait: {lo} to {hi}"))
    handles.append(plt.Line2D([], [], color="#1e88e5", linestyle="--",
                              label=f"default strobe: {d['default_strobe']} cycles"))
    fig.legend(handles=handles, loc="lower center", ncol=(len(handles) + 1) // 2, fontsize=9, frameon=False)
    fig.suptitle(f"Capture of a whole frame per cell at a byte every {d['byte_period']} CPU cycles (50 MHz): "
                 "strobe width against the capture's start phase,\none row per timing bound, one column per "
                 "peripheral wait (the wait is the model's assumption)", fontsize=10)
    fig.tight_layout(rect=(0, 0.1, 1, 0.95))
    tmp = png_path + ".tmp.png"
    fig.savefig(tmp, dpi=110)
    os.replace(tmp, png_path)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: plot_strobe_window.py DATA.json OUT.png")
    main(sys.argv[1], sys.argv[2])
