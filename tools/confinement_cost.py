#!/usr/bin/env python3
"""Whole runs of two kernpix binaries, interleaved, on the pictures that the
confinement's cost is quoted for: 6000 x 4000 and 64 x 64, at 24 and 8 bits.

  tools/confinement_cost.py A B [--floor F] [--cpu N] [--replace]

A and B are kernpix binaries (for the figures in docs/confinement.md: this
revision, and the revision before the image work moved into a confined
child); F is bench/floor_copy (FreeImage loading the picture and saving it
as TIFF), timed on the small pictures only. With --cpu every run is pinned
to that processor core. Each run starts without a filtered.tif, or with
--replace over an existing one (what the flush to disk costs). Prints, for
each picture, the median wall-clock time of each program and the median of
the per-round ratios; the pictures come from tools/make_sample_image in the
build folder next to A."""

import argparse
import os
import statistics
import subprocess
import tempfile
import time

parser = argparse.ArgumentParser()
parser.add_argument("a")
parser.add_argument("b")
parser.add_argument("--floor")
parser.add_argument("--cpu")
parser.add_argument("--replace", action="store_true")
parser.add_argument("--big-runs", type=int, default=21)
parser.add_argument("--small-runs", type=int, default=301)
args = parser.parse_args()
a, b = os.path.realpath(args.a), os.path.realpath(args.b)
floor = os.path.realpath(args.floor) if args.floor else None
maker = os.path.join(os.path.dirname(a), "tools", "make_sample_image")
pinned = ["taskset", "-c", args.cpu] if args.cpu else []


def timed(command):
    if args.replace:
        with open("filtered.tif", "wb") as old:
            old.write(b"the previous filtered.tif\n")
    elif os.path.exists("filtered.tif"):
        os.remove("filtered.tif")
    started = time.perf_counter()
    subprocess.run(pinned + command, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - started


with tempfile.TemporaryDirectory(dir=os.getcwd()) as folder:
    os.chdir(folder)
    cases = [("big24.png", 24, 6000, 4000, args.big_runs), ("big8.png", 8, 6000, 4000, args.big_runs),
             ("small24.png", 24, 64, 64, args.small_runs), ("small8.png", 8, 64, 64, args.small_runs)]
    for name, depth, width, height, runs in cases:
        if runs == 0:
            continue
        subprocess.run([maker, name, str(depth), str(width), str(height)], check=True,
                       stdout=subprocess.DEVNULL)
        commands = {"A": [a, name, "3"], "B": [b, name, "3"]}
        if floor and width * height < 1_000_000:
            commands["F"] = [floor, name, "floor.tif"]
        times = {key: [] for key in commands}
        ratios = {"A/B": [], "A/F": []}
        for i in range(runs):
            order = list(commands) if i % 2 == 0 else list(reversed(commands))
            took = {key: timed(commands[key]) for key in order}
            for key in commands:
                times[key].append(took[key])
            ratios["A/B"].append(took["A"] / took["B"])
            if "F" in took:
                ratios["A/F"].append(took["A"] / took["F"])
        medians = {key: statistics.median(values) for key, values in times.items()}
        line = (f"{name} ({width}x{height}, {depth}-bit), {runs} rounds: " +
                ", ".join(f"{key} {medians[key] * 1000:.2f} ms" for key in commands) +
                f", A-B {(medians['A'] - medians['B']) * 1000:+.2f} ms")
        for key, values in ratios.items():
            if values:
                line += f", {key} {statistics.median(values):.3f}"
        print(line, flush=True)
