#!/usr/bin/env python3
"""Pushes mutated image files of every format the project can produce through
the real kernpix binary (load, filter, save) and writes what happened to a
Markdown report: per format the runs, crashes and hangs, and for each crash
where it sits (kernpix's own code or the image library) with its top frames.

Each mutant runs in its own empty folder with an address-space cap and a time
limit, so huge declared images fail to allocate instead of filling the
machine, and endless loops are recorded as hangs. Crashes are re-run under gdb
for their frames; hangs are attached to with gdb once the time limit passes.

Needs a normal build (the kernpix binary and tools/make_format_seeds)
and gdb. Nothing here gates CI: the library's own faults are the subject.
"""

import argparse
import collections
import concurrent.futures
import datetime
import os
import random
import re
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Values that tend to break size and offset fields, as 16- and 32-bit numbers.
INTERESTING_16 = [0, 1, 0x7F, 0x80, 0xFF, 0x100, 0x7FFF, 0x8000, 0xFFFF, 65500]
INTERESTING_32 = [0, 1, 0x7FFF, 0xFFFF, 65500, 0x10000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
                  0xFFFFFFF8, 100000]

# Frames of these libraries are where a fault surfaces, not where it is made.
SYSTEM_LIBRARIES = ("libc.so", "libstdc++", "libgcc_s", "ld-linux", "libm.so", "vgpreload")

# The project's own sources, by file name, to recognise them in valgrind's frames.
PROJECT_SOURCES = {name: os.path.join(ROOT, folder, name)
                   for folder in ("app", "filter")
                   for name in os.listdir(os.path.join(ROOT, folder))}

FORMAT_NAMES = {
    "bmp": "BMP", "dds": "DDS", "exr": "OpenEXR", "gif": "GIF", "hdr": "HDR", "ico": "ICO",
    "j2k": "JPEG-2000 (J2K)", "jng": "JNG", "jp2": "JPEG-2000 (JP2)", "jpeg": "JPEG",
    "pcx": "PCX", "pfm": "PFM", "png": "PNG", "pnm": "PNM", "psd": "PSD", "ras": "RAS",
    "sgi": "SGI", "tga": "TGA", "tiff": "TIFF", "webp": "WebP", "xbm": "XBM", "xpm": "XPM",
}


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


def limit_resources(memory_mb):
    def apply():
        resource.setrlimit(resource.RLIMIT_AS, (memory_mb << 20, memory_mb << 20))
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        os.setsid()
    return apply


def parse_frames(gdb_output):
    """The backtrace lines of gdb's output as (function, where) pairs."""
    frames = []
    for line in gdb_output.splitlines():
        match = re.match(r"#\d+\s+(?:0x[0-9a-f]+ in )?(\S+) \(.*?\)(?: at (\S+)| from (\S+))?",
                         line)
        if match:
            frames.append((match.group(1), match.group(2) or match.group(3) or "?"))
    return frames


def is_project_frame(where):
    return where.startswith(ROOT + os.sep)


def is_runtime_frame(where):
    """Frames of the C and C++ runtime: their shared objects, or the relative
    source paths of glibc's debug information."""
    if ".so" in where:
        return any(name in where for name in SYSTEM_LIBRARIES)
    return not is_project_frame(where)


def place_of(frames):
    """Who a crash or hang belongs to: "kernpix" when the first frame outside
    the C and C++ runtime is the project's own source, else the shared object
    it is in."""
    for _, where in frames:
        if is_project_frame(where):
            return "kernpix"
        if not is_runtime_frame(where):
            return os.path.basename(where)
    return "?"


def site_of(outcome):
    """(signal, place, innermost named function) for grouping crashes; hangs,
    caught anywhere in their loop, are grouped by place alone."""
    if not outcome["frames"]:
        return (outcome["signal"], "not located", "-")
    if outcome["kind"] == "hang":
        return ("-", place_of(outcome["frames"]), "-")
    if outcome["access_frames"]:
        # Where valgrind saw the first invalid access, e.g. "Invalid write".
        kind = " ".join(outcome["access"].split()[:2])
        return (outcome["signal"] + ", " + kind, place_of(outcome["access_frames"]),
                next((f for f, _ in outcome["access_frames"] if f != "???"), "???"))
    named = next((f for f, _ in outcome["frames"] if f != "??"), "??")
    return (outcome["signal"], place_of(outcome["frames"]), named)


def gdb_backtrace(binary, args, folder, memory_mb, timeout):
    # gdb itself needs more room than the cap: prlimit applies it to kernpix
    # alone, and gdb follows it across the exec.
    command = ["gdb", "-q", "-nx", "-batch", "-ex", "set pagination off", "-ex",
               "set startup-with-shell off", "-ex", "run", "-ex", "bt 12", "--args", "prlimit",
               "--as=%d" % (memory_mb << 20), "--core=0", binary] + args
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
    command = ["valgrind", "-q", "--num-callers=12", "--error-limit=no", binary] + args
    try:
        result = subprocess.run(command, cwd=folder, capture_output=True, text=True,
                                errors="replace", timeout=timeout * 20 + 60,
                                stdin=subprocess.DEVNULL,
                                preexec_fn=limit_resources(memory_mb + 2048))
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
        process = subprocess.Popen([options.binary] + args, cwd=folder, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                   preexec_fn=limit_resources(options.memory_mb))
        try:
            _, err = process.communicate(timeout=options.timeout)
        except subprocess.TimeoutExpired:
            if options.hang_frames_left.get(fmt, 0) > 0:
                options.hang_frames_left[fmt] -= 1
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
            if options.crash_frames_left.get(fmt, 0) > 0:
                options.crash_frames_left[fmt] -= 1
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


def frames_text(frames, count=8):
    return " ← ".join("`%s` (%s)" % (function, os.path.basename(where))
                      for function, where in frames[:count]) or "(no frames)"


def site_table(outcomes):
    """Markdown rows grouping crashes or hangs by where they happened."""
    sites = collections.OrderedDict()
    for o in outcomes:
        sites.setdefault(site_of(o), []).append(o)
    lines = ["| Signal | In | Innermost function | Runs | Top frames (innermost first) |",
             "|---|---|---|---:|---|"]
    for (sig, place, function), group in sorted(sites.items(), key=lambda kv: -len(kv[1])):
        sample = next((o for o in group if o["frames"]), group[0])
        frames = sample["access_frames"] or sample["frames"]
        lines.append("| %s | %s | `%s` | %d | %s |" % (sig or "-", place, function, len(group),
                                                       frames_text(frames)))
    return lines + [""]


def write_report(path, outcomes, options, seconds, library_version):
    by_format = collections.OrderedDict()
    for outcome in sorted(outcomes, key=lambda o: (o["format"], o["index"])):
        by_format.setdefault(outcome["format"], []).append(outcome)
    total = len(outcomes)
    crashes = [o for o in outcomes if o["kind"] == "crash"]
    hangs = [o for o in outcomes if o["kind"] == "hang"]
    ours = [o for o in crashes if site_of(o)[1] == "kernpix"]
    ours_hung = [o for o in hangs if place_of(o["frames"]) == "kernpix"]
    lines = [
        "# Robustness of the load path",
        "",
        "Generated by `tools/mutate_load_path.py` on %s. Small pictures in every"
        % datetime.date.today().isoformat(),
        "format the project can produce (made by `tools/make_format_seeds`) were",
        "mutated (one to four bit flips, byte and size-field overwrites, insertions,",
        "deletions, truncations) and each mutant was run through the real `kernpix`",
        "binary — load, admit, filter, write — in an empty folder.",
        "",
        "- Image library: FreeImage %s (Debian package libfreeimage3)." % library_version,
        "- %d mutants per format, %d runs in all, %d parallel, random seed %d, %.0f minutes."
        % (options.mutants, total, options.jobs, options.seed, seconds / 60),
        "- Each run: address space capped at %d MiB (`RLIMIT_AS`), killed after %g s"
        % (options.memory_mb, options.timeout),
        "  (a **hang**). A **crash** is death by a signal or an exit status other than",
        "  0, 1 and 2; its frames come from re-running it under gdb, a hang's from gdb",
        "  attaching to it at the time limit (up to %d of each per format). Each located" % options.max_located,
        "  crash is also run under valgrind: where it reports an invalid read or write",
        "  first, that access is the crash's site (a corrupted heap is often noticed",
        "  only later, by malloc, somewhere else).",
        "- Not covered, for want of a seed: JPEG-XR (the library's encoder fails on",
        "  this system), PICT, IFF, MNG, KOALA, CUT, Kodak PCD, camera RAW, and the",
        "  1-bit PBM and WBMP.",
        "- Crashes: %d, of them in kernpix's own code: **%d**. Hangs: %d, of them in"
        % (len(crashes), len(ours), len(hangs)),
        "  kernpix's own code: **%d**." % len(ours_hung),
        "",
        "| Format | Runs | Written | Refused | Crashes | Hangs | Stderr | Files left |",
        "|---|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for fmt, items in by_format.items():
        count = collections.Counter(o["kind"] for o in items)
        lines.append("| %s | %d | %d | %d | %d | %d | %d | %d |" % (
            FORMAT_NAMES.get(fmt, fmt), len(items), count["written"], count["refused"],
            count["crash"], count["hang"],
            sum(o["stderr"] for o in items if o["kind"] != "crash"),
            sum(o["leftover"] for o in items if o["kind"] != "crash")))
    lines += ["", "\"Written\" means exit status 0, \"refused\" 1 or 2. Of the runs that did",
              "not crash, \"Stderr\" counts those that wrote anything on standard error and",
              "\"Files left\" those that left anything but the input and `filtered.tif`",
              "behind (a temporary file would show here).", ""]

    lines += ["## Where the crashes sit", ""]
    if not crashes:
        lines += ["No run crashed.", ""]
    for fmt, items in by_format.items():
        located = [o for o in items if o["kind"] == "crash"]
        if not located:
            continue
        lines += ["### %s: %d crashes" % (FORMAT_NAMES.get(fmt, fmt), len(located)), ""]
        lines += site_table(located)

    lines += ["## Hangs", ""]
    if not hangs:
        lines += ["No run hung.", ""]
    for fmt, items in by_format.items():
        located = [o for o in items if o["kind"] == "hang"]
        if located:
            lines += ["### %s: %d hangs" % (FORMAT_NAMES.get(fmt, fmt), len(located)), ""]
            lines += site_table(located)
    lines += ["", "The mutants themselves are kept in `%s` when the script is run; they"
              % os.path.relpath(options.findings, ROOT),
              "are not committed.", ""]
    with open(path, "w") as out:
        out.write("\n".join(lines))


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
            sys.exit("mutate_load_path: build kernpix and its tests first (missing %s)" % tool)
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
