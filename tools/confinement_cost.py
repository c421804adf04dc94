#!/usr/bin/env python3
"""Whole runs of two kernpix binaries, interleaved, on the pictures that the
confinement's cost is quoted for: 6000 x 4000 at 24 and 8 bits and 64 x 64.

  tools/confinement_cost.py A B [--replace]

A and B are kernpix binaries (for the figures in docs/robustness.md: this
revision, and the revision before the image work moved into a confined
child). Each run starts without a filtered.tif, or with --replace over an
existing one (what the flush to disk costs). Prints the median wall-clock
time of each and their ratio; the pictures come from tools/make_sample_image
in the build folder next to A."""

import argparse
import os
import statistics
import subprocess
import tempfile
import time

parser = argparse.ArgumentParser()
parser.add_argument("a")
parser.add_argument("b")
parser.add_argument("--replace", action="store_true")
parser.add_argument("--big-runs", type=int, default=21)
parser.add_argument("--small-runs", type=int, default=301)
args = parser.parse_args()
a, b = os.path.realpath(args.a), os.path.realpath(args.b)
maker = os.path.join(os.path.dirname(a), "tools", "make_sample_image")

with tempfile.TemporaryDirectory(dir=os.getcwd()) as folder:
    os.chdir(folder)
    cases = [("big24.png", 24, 6000, 4000, args.big_runs), ("big8.png", 8, 6000, 4000, args.big_runs),
             ("small.png", 24, 64, 64, args.small_runs)]
    for name, depth, width, height, runs in cases:
        subprocess.run([maker, name, str(depth), str(width), str(height)], check=True,
                       stdout=subprocess.DEVNULL)
        times = {a: [], b: []}
        for i in range(runs):
            for binary in (a, b) if i % 2 == 0 else (b, a):
                if args.replace:
                    with open("filtered.tif", "wb") as old:
                        old.write(b"the previous filtered.tif\n")
                elif os.path.exists("filtered.tif"):
                    os.remove("filtered.tif")
                started = time.perf_counter()
                subprocess.run([binary, name, "3"], check=True, stdout=subprocess.DEVNULL)
                times[binary].append(time.perf_counter() - started)
        ma, mb = statistics.median(times[a]), statistics.median(times[b])
        print(f"{name} ({width}x{height}, {depth}-bit), {runs} runs each: "
              f"A {ma * 1000:.2f} ms, B {mb * 1000:.2f} ms, A/B {ma / mb:.3f}, "
              f"A-B {(ma - mb) * 1000:+.2f} ms", flush=True)
