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
KINDS = [("=", "taken once", "#4caf50"), ("D", "taken twice", "#ff9800"), ("M", "missed", "#e53935"),
         ("X", "twice and missed", "#8e24aa"), ("S", "never returned", "#616161"), ("?", "other", "#000000")]


def main(data_path, png_path):
    with open(data_path) as f:
        d = json.load(f)
    panels = d["panels"]
    bounds = list(dict.fromkeys(p["bound"] for p in panels))
    waits = sorted({p["wait"] for p in panels})
    index = {k: i for i, (k, _, _) in enumerate(KINDS)}
    cmap = ListedColormap([c for _, _, c in KINDS])
    widths = d["max_strobe"]
    fig, axes = plt.subplots(len(bounds), len(waits), figsize=(3.4 * len(waits), 2.9 * len(bounds)),
                             sharex=True, sharey=True, squeeze=False)
    for p in panels:
        ax = axes[bounds.index(p["bound"])][waits.index(p["wait"])]
        grid = [[index.get(c, index["?"]) for c in row] for row in p["grid"]]
        ax.imshow(grid, cmap=cmap, vmin=-0.5, vmax=len(KINDS) - 0.5, aspect="auto", interpolation="nearest",
                  origin="lower", extent=(0.5, widths + 0.5, -0.5, d["phases"] - 0.5))
        w = p["window"]
        title = f"{p['bound']}, wait {p['wait']}: " + (f"{w[0]}-{w[1]}" if w else "no window")
        ax.set_title(title, fontsize=9)
        ax.axvline(d["default_strobe"], color="#1e88e5", linewidth=1.2, linestyle="--")
        if d["window_all"]:
            for edge in (d["window_all"][0] - 0.5, d["window_all"][1] + 0.5):
                ax.axvline(edge, color="black", linewidth=1)
    for ax in axes[-1]:
        ax.set_xlabel("strobe width (CPU cycles)", fontsize=8)
    for row in axes:
        row[0].set_ylabel("start phase (cycles)", fontsize=8)
    for ax in axes.flat:
        ax.tick_params(labelsize=7)
    used = {c for p in panels for row in p["grid"] for c in row}
    handles = [Patch(color=c, label=l) for k, l, c in KINDS if k in used]
    handles.append(plt.Line2D([], [], color="black", label="window at every bound and wait"))
    handles.append(plt.Line2D([], [], color="#1e88e5", linestyle="--", label=f"default strobe ({d['default_strobe']})"))
    fig.legend(handles=handles, loc="lower center", ncol=len(handles), fontsize=8, frameon=False)
    fig.suptitle(f"Strobe widths against start phase, byte period {d['byte_period']} cycles: "
                 "one frame per cell", fontsize=10)
    fig.tight_layout(rect=(0, 0.06, 1, 0.96))
    tmp = png_path + ".tmp.png"
    fig.savefig(tmp, dpi=110)
    os.replace(tmp, png_path)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: plot_strobe_window.py DATA.json OUT.png")
    main(sys.argv[1], sys.argv[2])
