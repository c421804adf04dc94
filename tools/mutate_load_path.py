#!/usr/bin/env python3
"""Pushes mutated image files of every format the project can produce through
the real kernpix binary (load, filter, save) and writes what happened to a
Markdown report (load_path_report.py): per format the runs, crashes and hangs,
and for each crash where it sits (kernpix's own code or the image library)
with its top frames.

Each mutant runs in its own empty folder with an address-space cap (set by
prlimit, which then runs kernpix, so that no Python code runs between fork and
exec in the thread pool) and a time limit, so huge declared images fail to
allocate instead of filling the machine, and endless loops are recorded as
hangs. Crashes are re-run under gdb
for their frames; hangs are attached to with gdb once the time limit passes.

Needs a normal build (the kernpix binary and tools/make_format_seeds)
and gdb. Nothing here gates CI: the library's own faults are the subject.
"""

import argparse
import collections
import concurrent.futures
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

from load_path_report import ROOT, write_report

# Values that tend to break size and offset fields, as 16- and 32-bit numbers.
INTERESTING_16 = [0, 1, 0x7F, 0x80, 0xFF, 0x100, 0x7FFF, 0x8000, 0xFFFF, 65500]
INTERESTING_32 = [0, 1, 0x7FFF, 0xFFFF, 65500, 0x10000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
                  0xFFFFFFF8, 100000]

# The project's own sources, by file name, to recognise them in valgrind's frames.
PROJECT_SOURCES = {name: os.path.join(ROOT, folder, name)
                   for folder in ("app", "filter")
                   for name in os.listdir(os.path.join(ROOT, folder))}

def mutate(data, rng):
    """Returns `data` with one to four random edits, half of them aimed at the
    first 64 bytes, where the headers are."""
    data = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        if not data:
            data = bytearray(rng.randbytes(rng.randint(1, 16)))
        limit = min(len(data), 64) if rng.random() < 0.5 else len(data)
        where = rng.randrange(limit)
        edit = rng.randrange(7)
        if edit == 0:
            data[where] ^= 1 << rng.randrange(8)
        elif edit == 1:
            data[where] = rng.choice([0, 0xFF, 0x7F, 0x80, rng.randrange(256)])
        elif edit == 2 and where + 2 <= len(data):
            fmt = rng.choice(["<H", ">H"])
            data[where:where + 2] = struct.pack(fmt, rng.choice(INTERESTING_16))
        elif edit == 3 and where + 4 <= len(data):
            fmt = rng.choice(["<I", ">I"])
            data[where:where + 4] = struct.pack(fmt, rng.choice(INTERESTING_32))
        elif edit == 4:
            data[where:where] = rng.randbytes(rng.randint(1, 32))
        elif edit == 5:
            del data[where:where + rng.randint(1, 32)]
        else:
            del data[rng.randint(1, len(data)):]
    return bytes(data)


def limited(command, memory_mb):
    """`command` run by prlimit with its address space capped at `memory_mb`
    MiB and no core file."""
    return ["prlimit", "--as=%d" % (memory_mb << 20), "--core=0", "--"] + command


def take_turn(turns_left, fmt, lock):
    """Whether a run of format `fmt` may still be located with gdb: takes one
    of the format's turns, counting under `lock` (runs finish in many threads)."""
    with lock:
        if turns_left.get(fmt, 0) <= 0:
            return False
        turns_left[fmt] -= 1
        return True


def parse_frames(gdb_output):
    """The backtrace lines of gdb's output as (function, where) pairs."""
    frames = []
    for line in gdb_output.splitlines():
        match = re.match(r"#\d+\s+(?:0x[0-9a-f]+ in )?(\S+) \(.*?\)(?: at (\S+)| from (\S+))?",
                         line)
        if match:
            frames.append((match.group(1), match.group(2) or match.group(3) or "?"))
    return frames


def gdb_backtrace(binary, args, folder, memory_mb, timeout):
    # gdb itself needs more room than the cap: prlimit applies it to kernpix
    # alone, and gdb follows it across the exec.
    command = ["gdb", "-q", "-nx", "-batch", "-ex", "set pagination off", "-ex",
               "set startup-with-shell off", "-ex", "run", "-ex", "bt 12",
               "--args"] + limited([binary] + args, memory_mb)
    try:
        result = subprocess.run(command, cwd=folder, capture_output=True, text=True,
                                errors="replace", timeout=timeout * 3 + 30,
                                stdin=subprocess.DEVNULL, start_new_session=True)
    except subprocess.TimeoutExpired:
        return "", []
    signal_match = re.search(r"Program (?:received|terminated with) signal (\w+)", result.stdout)
    return (signal_match.group(1) if signal_match else "?"), parse_frames(result.stdout)


def first_invalid_access(binary, args, folder, memory_mb, timeout):
    """valgrind's first invalid read or write of a crashing run, as
    (description, frames): a corrupted heap is found where it was corrupted,
    not where malloc later notices."""
    command = limited(["valgrind", "-q", "--num-callers=12", "--error-limit=no", binary] + args,
                      memory_mb + 2048)
    try:
        result = subprocess.run(command, cwd=folder, capture_output=True, text=True,
                                errors="replace", timeout=timeout * 20 + 60,
                                stdin=subprocess.DEVNULL, start_new_session=True)
    except subprocess.TimeoutExpired:
        return "", []
    description, frames = "", []
    for line in result.stderr.splitlines():
        text = re.sub(r"^==\d+==\s*", "", line)
        if not description:
            if re.match(r"(Invalid (read|write)|Conditional jump|Use of uninitialised)", text):
                description = text
            continue
        match = re.match(r"(?:at|by) 0x[0-9A-F]+: (.*?) \((?:in )?(.*)\)$", text)
        if not match:
            break
        function, where = match.group(1).split("(")[0], match.group(2)
        file_name = where.split(":")[0]
        frames.append((function, PROJECT_SOURCES.get(file_name, file_name) +
                       where[len(file_name):]))
    return description, frames


def attach_backtrace(pid):
    try:
        result = subprocess.run(["gdb", "-q", "-nx", "-batch", "-p", str(pid), "-ex", "bt 12"],
                                capture_output=True, text=True, errors="replace", timeout=60,
                                stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return []
    return parse_frames(result.stdout)


def run_one(job, options):
    """Runs one mutant; returns its outcome as a dict."""
    fmt, index, name, data, number = job
    folder = tempfile.mkdtemp(prefix="kernpix-mutant-", dir=options.scratch)
    try:
        input_name = "input" + os.path.splitext(name)[1]
        with open(os.path.join(folder, input_name), "wb") as out:
            out.write(data)
        args = [input_name, str(number)]
        outcome = {"format": fmt, "index": index, "seed": name, "kind": "ok", "status": None,
                   "stderr": False, "leftover": False, "frames": [], "signal": "",
                   "access": "", "access_frames": []}
        # prlimit execs kernpix in its place: the pid and the new session are kernpix's.
        process = subprocess.Popen(limited([options.binary] + args, options.memory_mb),
                                   cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   stdin=subprocess.DEVNULL, start_new_session=True)
        try:
            _, err = process.communicate(timeout=options.timeout)
        except subprocess.TimeoutExpired:
            if take_turn(options.hang_frames_left, fmt, options.lock):
                outcome["frames"] = attach_backtrace(process.pid)
            os.killpg(process.pid, signal.SIGKILL)
            process.communicate()
            outcome["kind"] = "hang"
            save_finding(options, outcome, data, input_name)
            return outcome
        outcome["status"] = process.returncode
        outcome["stderr"] = bool(err)
        leftovers = set(os.listdir(folder)) - {input_name, "filtered.tif"}
        outcome["leftover"] = bool(leftovers)
        if process.returncode < 0 or process.returncode > 2:
            outcome["kind"] = "crash"
            outcome["signal"] = (signal.Signals(-process.returncode).name
                                 if process.returncode < 0 else "exit %d" % process.returncode)
            if take_turn(options.crash_frames_left, fmt, options.lock):
                if os.path.exists(os.path.join(folder, "filtered.tif")):
                    os.remove(os.path.join(folder, "filtered.tif"))
                _, outcome["frames"] = gdb_backtrace(options.binary, args, folder,
                                                     options.memory_mb, options.timeout)
                if os.path.exists(os.path.join(folder, "filtered.tif")):
                    os.remove(os.path.join(folder, "filtered.tif"))
                outcome["access"], outcome["access_frames"] = first_invalid_access(
                    options.binary, args, folder, options.memory_mb, options.timeout)
            save_finding(options, outcome, data, input_name)
        elif process.returncode == 0:
            outcome["kind"] = "written"
        else:
            outcome["kind"] = "refused"
        return outcome
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def save_finding(options, outcome, data, input_name):
    folder = os.path.join(options.findings, {"crash": "crashes", "hang": "hangs"}[outcome["kind"]])
    os.makedirs(folder, exist_ok=True)
    name = "%s-%05d%s" % (outcome["format"], outcome["index"], os.path.splitext(input_name)[1])
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--mutants", type=int, default=2000, help="mutants per format")
    parser.add_argument("--timeout", type=float, default=10, help="seconds per run")
    parser.add_argument("--memory-mb", type=int, default=512, help="address-space cap per run")
    parser.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) // 2))
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--max-located", type=int, default=200,
                        help="crashes and hangs per format located with gdb")
    parser.add_argument("--report", default=os.path.join(ROOT, "docs", "robustness.md"))
    options = parser.parse_args()
    options.binary = os.path.join(options.build, "kernpix")
    options.findings = os.path.join(options.build, "robustness")
    for tool in (options.binary, os.path.join(options.build, "tools/make_format_seeds")):
        if not os.access(tool, os.X_OK):
            sys.exit("mutate_load_path: build kernpix and its tools first (missing %s)" % tool)
    for tool in ("gdb", "valgrind", "prlimit"):
        if shutil.which(tool) is None:
            sys.exit("mutate_load_path: %s is needed to locate crashes (apt-get install %s)"
                     % (tool, tool))

    shutil.rmtree(options.findings, ignore_errors=True)
    os.makedirs(options.findings)
    options.scratch = tempfile.mkdtemp(prefix="kernpix-mutate-")
    seeds_folder = os.path.join(options.scratch, "seeds")
    subprocess.run([os.path.join(options.build, "tools/make_format_seeds"), seeds_folder],
                   check=True)
    seeds = collections.OrderedDict()
    for name in sorted(os.listdir(seeds_folder)):
        with open(os.path.join(seeds_folder, name), "rb") as seed_file:
            seeds.setdefault(name.split("-")[0], []).append((name, seed_file.read()))
    options.crash_frames_left = {fmt: options.max_located for fmt in seeds}
    options.hang_frames_left = {fmt: options.max_located for fmt in seeds}
    options.lock = threading.Lock()

    jobs = []
    for fmt, files in seeds.items():
        for index in range(options.mutants):
            name, data = files[index % len(files)]
            rng = random.Random("%d:%s:%d" % (options.seed, fmt, index))
            jobs.append((fmt, index, name, mutate(data, rng), rng.randint(1, 6)))

    started = time.time()
    outcomes = []
    with concurrent.futures.ThreadPoolExecutor(options.jobs) as pool:
        for done, outcome in enumerate(pool.map(lambda job: run_one(job, options), jobs), 1):
            outcomes.append(outcome)
            if done % 2000 == 0:
                print("mutate_load_path: %d of %d runs" % (done, len(jobs)), flush=True)
    seconds = time.time() - started
    shutil.rmtree(options.scratch, ignore_errors=True)

    version = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "libfreeimage3"],
                             capture_output=True, text=True).stdout or "(unknown)"
    os.makedirs(os.path.dirname(options.report), exist_ok=True)
    write_report(options.report, outcomes, options, seconds, version)
    crashes = sum(o["kind"] == "crash" for o in outcomes)
    hangs = sum(o["kind"] == "hang" for o in outcomes)
    print("mutate_load_path: %d runs, %d crashes, %d hangs in %.0f s; report in %s"
          % (len(outcomes), crashes, hangs, seconds, options.report))


if __name__ == "__main__":
    main()
