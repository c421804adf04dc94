#!/usr/bin/env python3
"""Whole runs on one picture in several file formats: kernpix against the
floor (FreeImage's own load and save, bench/floor_copy) and, optionally,
against another kernpix binary, all in one interleaved run.

  bench/format_runs.py KERNPIX FLOOR [--other KERNPIX_B] [--cpu N] [--rounds R]
                       [--filter F] FILE...

Every round runs every program once on every file, the programs in one order
in odd rounds and in the opposite order in even ones, each run pinned to
core N with taskset when --cpu is given, starting without filtered.tif or
floor.tif. Prints, for each file, each program's median wall time and the
medians of the per-round ratios kernpix/floor, other/floor and
kernpix/other."""

import argparse
import os
import statistics
import subprocess
import tempfile
import time

parser = argparse.ArgumentParser()
parser.add_argument("kernpix")
parser.add_argument("floor")
parser.add_argument("files", nargs="+")
parser.add_argument("--other")
parser.add_argument("--cpu")
parser.add_argument("--rounds", type=int, default=15)
parser.add_argument("--filter", default="1")
args = parser.parse_args()
pinned = ["taskset", "-c", args.cpu] if args.cpu else []
files = [os.path.realpath(name) for name in args.files]
programs = {"K": [os.path.realpath(args.kernpix)], "F": [os.path.realpath(args.floor)]}
if args.other:
    programs["B"] = [os.path.realpath(args.other)]


def command(key, path):
    if key == "F":
        return programs[key] + [path, "floor.tif"]
    return programs[key] + [path, args.filter]


def timed(words):
    for old in ("filtered.tif", "floor.tif"):
        if os.path.exists(old):
            os.remove(old)
    started = time.perf_counter()
    subprocess.run(pinned + words, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - started


times = {(path, key): [] for path in files for key in programs}
ratios = {(path, pair): [] for path in files for pair in ("K/F", "B/F", "K/B")}
with tempfile.TemporaryDirectory(dir=os.getcwd()) as folder:
    os.chdir(folder)
    for round_number in range(args.rounds):
        order = list(programs) if round_number % 2 == 0 else list(reversed(programs))
        for path in files:
            took = {key: timed(command(key, path)) for key in order}
            for key, seconds in took.items():
                times[(path, key)].append(seconds)
            ratios[(path, "K/F")].append(took["K"] / took["F"])
            if "B" in took:
                ratios[(path, "B/F")].append(took["B"] / took["F"])
                ratios[(path, "K/B")].append(took["K"] / took["B"])
        print(f"round {round_number + 1} of {args.rounds} done, load {os.getloadavg()[0]:.2f}",
              flush=True)

for path in files:
    line = f"{os.path.basename(path)}: " + ", ".join(
        f"{key} {statistics.median(times[(path, key)]) * 1000:.0f} ms" for key in programs)
    for pair in ("K/F", "B/F", "K/B"):
        values = ratios[(path, pair)]
        if values:
            line += (f", {pair} {statistics.median(values):.3f}"
                     f" [{min(values):.3f}-{max(values):.3f}]")
    print(line, flush=True)
