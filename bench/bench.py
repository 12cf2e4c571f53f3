#!/usr/bin/python3
"""Benchmark of the viewer against the physical limit of its own frame.

Three programs run unmodified under private Xvfb servers with Mesa's llvmpipe:

  clear floor  (clearfloor.c) the viewer's window and loop, clearing only:
               context, ungated, to show what the draws cost
  draw floor   (drawfloor.c) plain C making exactly the viewer's GL calls with
               the same shaders and meshes: what the driver must do for these
               frames whoever writes the program; the viewer is gated on it
  viewer       the built program

A preloaded shim (benchshim.c) gives every program the same scripted clock,
so all of them draw the same frames, ends each run after a set number of
swaps or a set time of steady frames and records the swap times, heap
allocations and peak resident memory.

The machine may be shared, and its load changes from one second to the next
and from one CPU to another. So the timed runs come in rounds: each round
starts the three programs side by side, each on its own X server, so that
all of them meet the same machine; each draws steady frames for the same
time, and frame rates are counted over the stretch of time in which both the
viewer and the draw floor were drawing them. Each timed figure is the median
over the rounds of the per-round ratio viewer / draw floor. The Mesa shader
cache is emptied at the start and filled by one untimed run of each program,
so the timed start-ups always find it warm; short rounds add start-ups, and
cold start-up (cache disabled) has rounds of its own.

Instructions per frame, and the library calls the program's own code makes
per frame, come from callgrind (deterministic: a long run minus a short one).

Writes report.md, results.json and frametimes.png to --out (default
BUILD/bench); exits 1 when a target is missed, 2 when the benchmark itself
could not run.
"""

import argparse
import bisect
import concurrent.futures
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))
from xvfb import Xvfb  # noqa: E402  (the private X server the tests use too)

REPO = Path(__file__).resolve().parent.parent
HERE = Path(__file__).resolve().parent

# Mesa's software rasteriser, whatever GPU drivers a machine may also have.
SOFTWARE_GL = {"LIBGL_ALWAYS_SOFTWARE": "1", "GALLIUM_DRIVER": "llvmpipe"}

# The viewer's Release flags and hardening (CMakeLists.txt), so that start-up
# work such as immediate binding is the same for the floors.
FLOOR_CFLAGS = ["-O3", "-DNDEBUG", "-std=c99", "-Wall", "-Wextra", "-Wpedantic", "-fPIE",
                "-fstack-protector-strong", "-D_FORTIFY_SOURCE=2"]
FLOOR_LDFLAGS = ["-pie", "-Wl,-z,relro", "-Wl,-z,now"]
# -fexceptions: C++ exceptions unwind through the shim's operator new.
SHIM_CFLAGS = ["-O2", "-std=gnu99", "-Wall", "-Wextra", "-Wpedantic", "-fPIC", "-fexceptions", "-shared"]

# A sixtieth of a second of scripted time per frame: the square turns through
# every angle over a few hundred frames, the same ones in every program.
CLOCK_STEP = 1 / 60

# Start-up varies more from run to run than frame rates do, and costs less to
# measure: short rounds add to the long ones' start-ups.
# The steady time of a timed run outlasts the start-up differences between the
# programs (the clear floor compiles no shaders) many times over, even on two
# busy cores, so that their steady frames overlap.
FULL = {"rounds": 31, "seconds": 1.3, "steady_from": 60, "startup_rounds": 150, "cold_rounds": 9,
        "callgrind_frames": (30, 230)}
QUICK = {"rounds": 2, "seconds": 1.0, "steady_from": 30, "startup_rounds": 1, "cold_rounds": 1,
         "callgrind_frames": (10, 30)}
# Runs that only time start-up need no more than the first swap or two.
SHORT_FRAMES = 3
# Fewer shared frames than this and a round says nothing about frame rates.
MIN_SHARED_FRAMES = 40

PROGRAMS = ("clear", "draw", "viewer")
NAMES = {"clear": "clear floor", "draw": "draw floor", "viewer": "viewer"}

FPS_MIN = 0.95
STARTUP_MAX = 1.05
INSTRUCTIONS_MAX = 1.02
MEMORY_MAX = 1.05

RUN_TIMEOUT = 180
CALLGRIND_TIMEOUT = 900


class BenchError(RuntimeError):
    pass


def viewer_shader_sources(source):
    """The viewer's two GLSL sources as the C string-literal tokens its code
    spells them with, which mean the same bytes in C."""
    text = source.read_text()
    found = {}
    for name in ("vertexShaderSource", "fragmentShaderSource"):
        match = re.search(r"\b" + name + r"\s*=\s*((?:\s*\"(?:[^\"\\\n]|\\.)*\")+)\s*;", text)
        if not match:
            raise BenchError(f"{source}: no string literal assigned to {name}")
        found[name] = " ".join(re.findall(r'"(?:[^"\\\n]|\\.)*"', match.group(1)))
    return found


def compile_helpers(build, out):
    """Builds both floors and the shim into OUT; returns their paths."""
    glad = build / "glad"
    if not (glad / "src" / "glad.c").is_file():
        raise BenchError(f"{glad}/src/glad.c is missing: build the viewer first (make bench does)")
    sources = viewer_shader_sources(REPO / "src" / "main.cpp")
    (out / "viewer_shaders.h").write_text(
        "/* Generated by bench.py from src/main.cpp. */\n"
        f"#define VIEWER_VERTEX_SHADER {sources['vertexShaderSource']}\n"
        f"#define VIEWER_FRAGMENT_SHADER {sources['fragmentShaderSource']}\n")
    floors = {name: out / f"{name}floor" for name in ("clear", "draw")}
    shim = out / "libbenchshim.so"
    commands = [
        ["gcc", *FLOOR_CFLAGS, "-I", str(glad / "include"), "-I", str(out), str(HERE / f"{name}floor.c"),
         str(glad / "src" / "glad.c"), "-o", str(path), *FLOOR_LDFLAGS, "-lglfw", "-lm"]
        for name, path in floors.items()
    ] + [["gcc", *SHIM_CFLAGS, str(HERE / "benchshim.c"), "-o", str(shim), "-ldl"]]
    for command in commands:
        result = subprocess.run(command, capture_output=True, text=True)
        if result.returncode != 0 or result.stderr:
            raise BenchError("compiling failed:\n" + " ".join(command) + "\n" + result.stderr)
    return floors["clear"], floors["draw"], shim


def base_env(server, shim, cache):
    env = {k: v for k, v in server.env().items()
           if k not in ("LD_PRELOAD", "MESA_SHADER_CACHE_DISABLE", "LP_NUM_THREADS")}
    env.update(SOFTWARE_GL, LD_PRELOAD=str(shim),
               VARNEL_BENCH_CLOCK_STEP=repr(CLOCK_STEP),
               # A cache of our own: its state is known, and nothing is written to the user's.
               MESA_SHADER_CACHE_DIR=str(cache))
    return env


def read_shim_report(path):
    counts, before, after = {}, [], []
    with open(path) as report:
        for line in report:
            fields = line.split()
            if fields[0] == "swap":
                before.append(int(fields[2]))
                after.append(int(fields[3]))
            else:
                counts[fields[0]] = int(fields[1])
    counts["before"], counts["after"] = before, after
    return counts


class Run:
    """One program running under the shim. The exec time is stamped in the
    child, after fork, just before execve, on the CLOCK_MONOTONIC the shim
    stamps swaps with, so fork stays out of the start-up time."""

    def __init__(self, program, env, length, steady_from, workdir, tag):
        """LENGTH is a count of swaps, or a float: seconds of steady frames."""
        self.program, self.length, self.tag = program, length, tag
        self.report = workdir / f"{tag}.txt"
        self.log = workdir / f"{tag}.log"
        self.report.unlink(missing_ok=True)
        run_env = dict(env, VARNEL_BENCH_STEADY_FROM=str(steady_from), VARNEL_BENCH_OUT=str(self.report))
        if isinstance(length, float):
            run_env["VARNEL_BENCH_SECONDS"] = repr(length)
        else:
            run_env["VARNEL_BENCH_FRAMES"] = str(length)
        read_end, write_end = os.pipe()

        def stamp():
            os.write(write_end, str(time.clock_gettime_ns(time.CLOCK_MONOTONIC)).encode())

        with open(self.log, "wb") as log_file:
            self.process = subprocess.Popen([str(program)], env=run_env, stdin=subprocess.DEVNULL,
                                            stdout=log_file, stderr=log_file, preexec_fn=stamp)
        os.close(write_end)
        self.exec_ns = int(os.read(read_end, 64).decode())
        os.close(read_end)

    def finish(self):
        try:
            status = self.process.wait(timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise BenchError(f"{self.tag}: {self.program.name} did not finish within {RUN_TIMEOUT} s")
        if status != 0 or not self.report.is_file():
            raise BenchError(f"{self.tag}: {self.program.name} exited with {status}; see {self.log}")
        counts = read_shim_report(self.report)
        after = counts["after"]
        timed = isinstance(self.length, float)
        if (len(after) != counts["swaps"] or counts["steady_frames"] == 0
                or not timed and counts["swaps"] != self.length):
            raise BenchError(f"{self.tag}: {counts['swaps']} swaps recorded, "
                             f"{counts['steady_frames']} of them steady; {self.length} "
                             + ("seconds" if timed else "swaps") + " expected")
        return {
            "swaps_ns": after,
            "startup_ms": (after[0] - self.exec_ns) / 1e6,
            "allocations_per_frame": counts["allocations"] / counts["steady_frames"],
            "own_allocations": counts["own_allocations"],
            "steady_frames": counts["steady_frames"],
            "peak_resident_mib": counts["peak_resident_kb"] / 1024.0,
            "exit_anon_mib": counts["exit_anon_kb"] / 1024.0,
            "exit_file_mib": counts["exit_file_kb"] / 1024.0,
        }


def starting_order(number):
    """Whoever starts first gets a head start of a millisecond or two; the
    programs take turns."""
    return PROGRAMS[number % 3:] + PROGRAMS[:number % 3]


def run_round(programs, envs, length, steady_from, workdir, tag, order):
    """Starts the programs side by side, in the given order, and waits for all."""
    runs = {name: Run(programs[name], envs[name], length, steady_from, workdir, f"{tag}-{name}")
            for name in order}
    return {name: run.finish() for name, run in runs.items()}


def swaps_within(swaps, start, end):
    return swaps[bisect.bisect_left(swaps, start):bisect.bisect_right(swaps, end)]


def frame_rates(results, steady_from, tag):
    """Frames per second of each program over the time both the viewer and the
    draw floor drew steady frames (the clear floor: over its share of it)."""
    start = max(results[name]["swaps_ns"][steady_from] for name in ("draw", "viewer"))
    end = min(results[name]["swaps_ns"][-1] for name in ("draw", "viewer"))
    rates, frame_ms = {}, {}
    for name, result in results.items():
        swaps = swaps_within(result["swaps_ns"], max(start, result["swaps_ns"][steady_from]), end)
        if len(swaps) < MIN_SHARED_FRAMES:
            raise BenchError(f"{tag}: {name} drew only {len(swaps)} frames while the others did: "
                             "raise --seconds")
        rates[name] = (len(swaps) - 1) * 1e9 / (swaps[-1] - swaps[0])
        frame_ms[name] = [(b - a) / 1e6 for a, b in zip(swaps, swaps[1:])]
    return rates, frame_ms


def measure(programs, envs, settings, workdir, cache, log):
    seconds, steady_from = float(settings["seconds"]), settings["steady_from"]
    # A known cache for every run of the benchmark: empty, then filled by one
    # untimed run of each program, alone, so the timed rounds all find it warm.
    shutil.rmtree(cache, ignore_errors=True)
    for name in PROGRAMS:
        run_round(programs, envs, SHORT_FRAMES, 1, workdir, f"warmup-{name}", [name])
    rounds = []
    frame_ms = {name: [] for name in PROGRAMS}
    for number in range(settings["rounds"]):
        results = run_round(programs, envs, seconds, steady_from, workdir, f"round{number}",
                            starting_order(number))
        rates, times = frame_rates(results, steady_from, f"round {number + 1}")
        for name in PROGRAMS:
            results[name]["fps"] = rates[name]
            del results[name]["swaps_ns"]
            frame_ms[name] += times[name]
        rounds.append(results)
        log(f"  round {number + 1:2d}/{settings['rounds']}  " + "  ".join(
            f"{name} {results[name]['fps']:5.0f} fps {results[name]['startup_ms']:5.0f} ms"
            for name in PROGRAMS))

    def start_ups(kind, rounds, envs):
        found = []
        for number in range(rounds):
            results = run_round(programs, envs, SHORT_FRAMES, 1, workdir, f"{kind}{number}",
                                starting_order(number))
            found.append({name: {"startup_ms": r["startup_ms"]} for name, r in results.items()})
        log(f"  {rounds} {kind} start-up rounds, median ms: " + "  ".join(
            f"{name} {statistics.median(r[name]['startup_ms'] for r in found):.0f}" for name in PROGRAMS))
        return found

    warm = [{name: {"startup_ms": r[name]["startup_ms"]} for name in PROGRAMS} for r in rounds]
    warm += start_ups("warm", settings["startup_rounds"], envs)
    cold_envs = {name: dict(env, MESA_SHADER_CACHE_DISABLE="true") for name, env in envs.items()}
    cold = start_ups("cold", settings["cold_rounds"], cold_envs)
    return rounds, warm, cold, frame_ms


def object_name(path):
    return os.path.realpath(path) if path.startswith("/") else path


def parse_callgrind(path, own_object):
    """From a callgrind output file: total instructions, the program's own
    exclusive ones by function, and the calls its own code makes into other
    objects, counted by callee.

    Cost lines after fn= are that function's self cost, except the one line
    after each calls=, which is the inclusive cost of that call and belongs to
    the callee. Names may be compressed: "(id) name" defines, "(id)" refers.
    cob= and cfn= name the callee of the next calls= line only.
    """
    tables = {"ob": {}, "fn": {}, "fl": {}}
    kinds = {"ob": "ob", "cob": "ob", "fn": "fn", "cfn": "fn",
             "fl": "fl", "fi": "fl", "fe": "fl", "cfi": "fl", "cfl": "fl"}

    def name(kind, text):
        if text.startswith("("):
            close = text.find(")")
            key, rest = text[1:close], text[close + 1:].strip()
            if rest:
                tables[kind][key] = rest
            return tables[kind].get(key, "?")
        return text

    own_object = os.path.realpath(own_object)
    current_object = current_function = callee_object = callee_function = ""
    call_cost_next = False
    total = summed = 0
    own_by_function, calls_out = {}, {}
    with open(path, errors="replace") as data:
        for line in data:
            if not line.strip():
                continue
            first = line[0]
            if first.isdigit() or first in "+-*":
                if call_cost_next:
                    call_cost_next = False
                    continue
                fields = line.split()
                if len(fields) < 2:
                    continue
                cost = int(fields[1])
                summed += cost
                if current_object == own_object:
                    own_by_function[current_function] = own_by_function.get(current_function, 0) + cost
                continue
            key, _, rest = line.rstrip("\n").partition("=")
            if key in kinds and rest:
                value = name(kinds[key], rest)
                if key == "ob":
                    current_object = object_name(value)
                elif key == "fn":
                    current_function = value
                elif key == "cob":
                    callee_object = object_name(value)
                elif key == "cfn":
                    callee_function = value
            elif key == "calls":
                call_cost_next = True
                target = callee_object or current_object
                if current_object == own_object and target != own_object:
                    callee = (target, callee_function)
                    calls_out[callee] = calls_out.get(callee, 0) + int(rest.split()[0])
                callee_object = ""
            elif line.startswith("summary:") or line.startswith("totals:"):
                total = int(line.split()[1])
    if total == 0 or summed != total:
        raise BenchError(f"{path}: self costs add up to {summed}, the file's total is {total}")
    return {"total": total, "own": own_by_function, "calls": calls_out}


def run_callgrind(program, env, frames, workdir, tag):
    out = workdir / f"{tag}.callgrind"
    report = workdir / f"{tag}.txt"
    # One rasterising thread, so the count does not depend on how work is split.
    run_env = dict(env, LP_NUM_THREADS="0", VARNEL_BENCH_FRAMES=str(frames),
                   VARNEL_BENCH_OUT=str(report))
    command = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
               f"--log-file={workdir / (tag + '.valgrind.log')}", str(program)]
    try:
        result = subprocess.run(command, env=run_env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                timeout=CALLGRIND_TIMEOUT)
    except subprocess.TimeoutExpired:
        raise BenchError(f"{tag}: callgrind did not finish within {CALLGRIND_TIMEOUT} s")
    if result.returncode != 0 or not out.is_file():
        raise BenchError(f"{tag}: callgrind run exited with {result.returncode}")
    swaps = read_shim_report(report)["swaps"]
    if swaps != frames:
        raise BenchError(f"{tag}: {swaps} swaps under callgrind, {frames} expected")
    return parse_callgrind(out, program)


def calls_per_frame(short, long, frames):
    """Calls per frame by callee, named by object and function. The GL entry
    points are code the dispatch library writes at run time, which callgrind
    cannot name; they are told apart by their order in memory, which the
    loader's fixed order of look-ups makes the same in every program."""
    counted = {}
    for callee in set(short["calls"]) | set(long["calls"]):
        per_frame = (long["calls"].get(callee, 0) - short["calls"].get(callee, 0)) / frames
        if per_frame:
            counted[callee] = per_frame
    named, generated = {}, []
    for (obj, function), count in counted.items():
        if obj.startswith("/"):
            named[f"{os.path.basename(obj)} {function}"] = count
        else:
            generated.append((int(function, 16) if function.startswith("0x") else 0, function, count))
    for index, (_, _, count) in enumerate(sorted(generated)):
        named[f"GL entry point {index + 1}"] = count
    return named


def measure_instructions(programs, env, settings, workdir, log):
    short, long = settings["callgrind_frames"]
    # Under valgrind the JIT sees another CPU and misses the cache the timed
    # runs filled; one run first, so that short and long runs both find it warm.
    cache_env = dict(env, MESA_SHADER_CACHE_DIR=env["MESA_SHADER_CACHE_DIR"] + "-callgrind")
    shutil.rmtree(cache_env["MESA_SHADER_CACHE_DIR"], ignore_errors=True)
    workers = max(1, min(6, len(os.sched_getaffinity(0))))
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        warmups = [pool.submit(run_callgrind, program, cache_env, 2, workdir, f"cgwarm-{name}")
                   for name, program in programs.items()]
        for job in warmups:
            job.result()
        # Instruction counts do not depend on timing, so the runs may overlap.
        jobs = {(name, frames): pool.submit(run_callgrind, program, cache_env, frames, workdir,
                                            f"cg{frames}-{name}")
                for name, program in programs.items() for frames in (short, long)}
        counted = {key: job.result() for key, job in jobs.items()}
    figures = {}
    frames = long - short
    for name in programs:
        a, b = counted[(name, short)], counted[(name, long)]
        per_frame = (b["total"] - a["total"]) / frames
        functions = {fn: (cost - a["own"].get(fn, 0)) / frames for fn, cost in b["own"].items()}
        own = sum(functions.values())
        figures[name] = {
            "instructions_per_frame": per_frame,
            "own_instructions_per_frame": own,
            "own_functions": {fn: cost for fn, cost in sorted(functions.items(), key=lambda i: -i[1])
                              if cost > 0},
            "calls_per_frame": calls_per_frame(a, b, frames),
            "startup_instructions": a["total"] - short * per_frame,
        }
        log(f"  callgrind {NAMES[name]:11s} {per_frame:12.0f} instructions/frame, "
            f"own code {own:.0f}, {sum(figures[name]['calls_per_frame'].values()):.0f} library calls/frame")
    return figures


def fmt_number(value, digits):
    if abs(value) >= 1e6:
        return f"{value / 1e6:.{max(digits, 2)}f} M"
    if abs(value) >= 1e4:
        return f"{value / 1e3:.1f} k"
    return f"{value:.{digits}f}"


def fmt_spread(values, digits):
    low, high, middle = min(values), max(values), statistics.median(values)
    if fmt_number(low, digits) == fmt_number(high, digits):
        return fmt_number(middle, digits)
    return f"{fmt_number(middle, digits)} ({fmt_number(low, digits)}–{fmt_number(high, digits)})"


def signed(value, digits, unit=""):
    text = fmt_number(abs(value), digits)
    return ("+" if value >= 0 else "−") + text + unit


def call_differences(floor, viewer):
    lines = []
    for callee in sorted(set(floor) | set(viewer)):
        a, b = floor.get(callee, 0), viewer.get(callee, 0)
        if a != b:
            lines.append(f"{callee}: draw floor {a:g}, viewer {b:g}")
    return lines


def summarise(rounds, warm, cold, instructions):
    rows = []

    def values(key, name, source=rounds):
        return [r[name][key] for r in source]

    def timed_row(key, label, digits, cost, target, ok, source=rounds):
        ratios = [r["viewer"][key] / r["draw"][key] for r in source]
        ratio = statistics.median(ratios)
        clear, draw = statistics.median(values(key, "clear", source)), statistics.median(values(key, "draw", source))
        rows.append({
            "key": key, "label": label,
            "clear": fmt_spread(values(key, "clear", source), digits),
            "draw": fmt_spread(values(key, "draw", source), digits),
            "cost": cost(clear, draw),
            "viewer": fmt_spread(values(key, "viewer", source), digits),
            "ratio": f"{ratio:.3f} ({min(ratios):.2f}–{max(ratios):.2f})",
            "target": target, "pass": ok(ratio) if ok else None, "value": ratio,
            "floor_value": draw, "viewer_value": statistics.median(values(key, "viewer", source)),
        })

    timed_row("fps", "Frames per second", 0, lambda c, d: signed(1e3 / d - 1e3 / c, 2, " ms a frame"),
              f"≥ {FPS_MIN}", lambda r: r >= FPS_MIN)
    timed_row("startup_ms", "Exec to first swap, warm shader cache, ms", 1,
              lambda c, d: signed(d - c, 1, " ms"), f"≤ {STARTUP_MAX}", lambda r: r <= STARTUP_MAX,
              source=warm)
    timed_row("startup_ms", "Exec to first swap, shader cache disabled, ms", 1,
              lambda c, d: signed(d - c, 1, " ms"), "—", None, source=cold)
    rows[-1]["key"] = "cold_startup_ms"

    ir = {name: instructions[name]["instructions_per_frame"] for name in PROGRAMS}
    ir_ratio = ir["viewer"] / ir["draw"]
    rows.append({"key": "instructions", "label": "Instructions per frame (callgrind)",
                 "clear": fmt_number(ir["clear"], 0), "draw": fmt_number(ir["draw"], 0),
                 "cost": signed(ir["draw"] - ir["clear"], 0), "viewer": fmt_number(ir["viewer"], 0),
                 "ratio": f"{ir_ratio:.4f}", "target": f"≤ {INSTRUCTIONS_MAX}",
                 "pass": ir_ratio <= INSTRUCTIONS_MAX, "value": ir_ratio,
                 "floor_value": ir["draw"], "viewer_value": ir["viewer"]})
    own = {name: instructions[name]["own_instructions_per_frame"] for name in PROGRAMS}
    rows.append({"key": "own_instructions", "label": "… of them in the program's own code",
                 "clear": fmt_number(own["clear"], 0), "draw": fmt_number(own["draw"], 0),
                 "cost": signed(own["draw"] - own["clear"], 0), "viewer": fmt_number(own["viewer"], 0),
                 "ratio": signed(own["viewer"] - own["draw"], 0), "target": "—", "pass": None,
                 "value": own["viewer"] - own["draw"], "floor_value": own["draw"], "viewer_value": own["viewer"]})
    calls = {name: instructions[name]["calls_per_frame"] for name in PROGRAMS}
    total_calls = {name: sum(calls[name].values()) for name in PROGRAMS}
    same = calls["viewer"] == calls["draw"]
    rows.append({"key": "calls", "label": "Library calls per frame from the program's own code",
                 "clear": f"{total_calls['clear']:g}", "draw": f"{total_calls['draw']:g}",
                 "cost": signed(total_calls["draw"] - total_calls["clear"], 0),
                 "viewer": f"{total_calls['viewer']:g}", "ratio": "same" if same else "**differ**",
                 "target": "the draw floor's", "pass": same, "value": total_calls["viewer"],
                 "floor_value": total_calls["draw"], "viewer_value": total_calls["viewer"]})

    allocations = {name: statistics.median(values("allocations_per_frame", name)) for name in PROGRAMS}
    rows.append({"key": "allocations", "label": "Heap allocations per steady frame, all",
                 "clear": fmt_spread(values("allocations_per_frame", "clear"), 2),
                 "draw": fmt_spread(values("allocations_per_frame", "draw"), 2),
                 "cost": signed(allocations["draw"] - allocations["clear"], 2),
                 "viewer": fmt_spread(values("allocations_per_frame", "viewer"), 2),
                 "ratio": signed(allocations["viewer"] - allocations["draw"], 2), "target": "—", "pass": None,
                 "value": allocations["viewer"] - allocations["draw"],
                 "floor_value": allocations["draw"], "viewer_value": allocations["viewer"]})
    steady = {name: sum(values("steady_frames", name)) for name in PROGRAMS}
    own_allocations = {name: sum(values("own_allocations", name)) for name in PROGRAMS}
    per_frame = {name: own_allocations[name] / steady[name] for name in PROGRAMS}
    rows.append({"key": "own_allocations", "label": "… called from the program's own code",
                 "clear": f"{per_frame['clear']:g}", "draw": f"{per_frame['draw']:g}",
                 "cost": signed(per_frame["draw"] - per_frame["clear"], 0),
                 "viewer": f"{per_frame['viewer']:g}"
                           + (f" ({own_allocations['viewer']} in {steady['viewer']} frames)"
                              if own_allocations["viewer"] else ""),
                 "ratio": "—", "target": "0", "pass": own_allocations["viewer"] == 0,
                 "value": per_frame["viewer"], "floor_value": per_frame["draw"], "viewer_value": per_frame["viewer"]})

    timed_row("peak_resident_mib", "Peak resident memory, MiB", 1, lambda c, d: signed(d - c, 1, " MiB"),
              f"≤ {MEMORY_MAX}", lambda r: r <= MEMORY_MAX)
    return rows, call_differences(calls["draw"], calls["viewer"])


def verdict(passed):
    return "—" if passed is None else "pass" if passed else "**miss**"


def table(rows):
    lines = ["| Figure | Clear floor | Draw floor | The draws cost | Viewer | Viewer ÷ draw floor | Target | |",
             "|---|---:|---:|---:|---:|---:|---|---|"]
    for row in rows:
        lines.append(f"| {row['label']} | {row['clear']} | {row['draw']} | {row['cost']} | {row['viewer']} | "
                     f"{row['ratio']} | {row['target']} | {verdict(row['pass'])} |")
    return "\n".join(lines)


def environment(settings):
    cpu = "unknown CPU"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    versions = {package: subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package],
                                        capture_output=True, text=True).stdout.strip() or "unknown"
                for package in ("libgl1-mesa-dri", "libglfw3")}
    return (f"{cpu}, {os.cpu_count()} cores; Linux {platform.release()}; Mesa {versions['libgl1-mesa-dri']} "
            f"llvmpipe under Xvfb; GLFW {versions['libglfw3']}. {settings['rounds']} rounds of the three "
            f"programs side by side, {settings['seconds']} s of steady frames each, frame rates over the frames from "
            f"{settings['steady_from']} on that the viewer and the draw floor drew at the same time; "
            f"start-up over these and {settings['startup_rounds']} short rounds with the shader cache "
            f"warm (emptied, then one untimed run of each program), and {settings['cold_rounds']} with it "
            f"disabled; callgrind {settings['callgrind_frames'][1]} "
            f"minus {settings['callgrind_frames'][0]} frames with LP_NUM_THREADS=0.")


def plot(frame_ms, path, settings):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    colours = {"clear": "#7f7f7f", "draw": "#ff7f0e", "viewer": "#1f77b4"}
    figure, (histogram, cdf) = plt.subplots(1, 2, figsize=(11, 4.2))
    pooled = {name: sorted(times) for name, times in frame_ms.items()}
    everything = [t for times in pooled.values() for t in times]
    low = max(min(everything), 1e-3)
    high = max(everything)
    bins = [low * (high / low) ** (i / 80) for i in range(81)] if high > low else 20
    for name, times in pooled.items():
        median = statistics.median(times)
        p99 = times[min(len(times) - 1, int(0.99 * len(times)))]
        label = f"{NAMES[name]}: median {median:.2f} ms, p99 {p99:.2f} ms"
        histogram.hist(times, bins=bins, histtype="step", linewidth=1.5, color=colours[name], label=label)
        cdf.plot(times, [(i + 1) / len(times) for i in range(len(times))], color=colours[name],
                 label=NAMES[name])
    plain = matplotlib.ticker.FuncFormatter(lambda value, _: f"{value:g}")
    for axes in (histogram, cdf):
        axes.set_xscale("log")
        # Frame times span less than a decade or two: label 1-2-5 steps, not powers of ten.
        axes.xaxis.set_major_locator(matplotlib.ticker.LogLocator(subs=(1.0, 2.0, 5.0)))
        axes.xaxis.set_major_formatter(plain)
        axes.xaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
        axes.set_xlabel("frame time, ms (swap to swap)")
        axes.grid(True, which="both", alpha=0.3)
    histogram.set_ylabel("frames")
    histogram.set_title("Frame-time distribution")
    histogram.legend(fontsize=8)
    cdf.set_ylabel("fraction of frames at or below")
    cdf.set_title("Cumulative")
    cdf.legend(fontsize=8, loc="lower right")
    figure.suptitle(f"Varnel Engine beside its draw floor and a clear-only window, llvmpipe under Xvfb "
                    f"({settings['rounds']} rounds side by side)", fontsize=10)
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    plt.close(figure)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build-dir", type=Path, default=REPO / "build",
                        help="the viewer's build directory (default: build)")
    parser.add_argument("--viewer", type=Path, help="the program to measure (default: BUILD/varnel-engine)")
    parser.add_argument("--out", type=Path, help="where results go (default: BUILD/bench)")
    parser.add_argument("--quick", action="store_true",
                        help="a short run that proves the benchmark works; figures are rough")
    parser.add_argument("--rounds", type=int, help="timed rounds of the three programs side by side")
    parser.add_argument("--seconds", type=float, help="seconds of steady frames per timed run")
    args = parser.parse_args(argv)

    settings = dict(QUICK if args.quick else FULL)
    if args.rounds:
        settings["rounds"] = args.rounds
    if args.seconds:
        settings["seconds"] = args.seconds
    build = args.build_dir.resolve()
    out = (args.out or build / "bench").resolve()
    runs_dir = out / "runs"
    runs_dir.mkdir(parents=True, exist_ok=True)
    viewer = (args.viewer or build / "varnel-engine").resolve()
    if not viewer.is_file():
        print(f"{viewer} is missing: build first (make bench does)", file=sys.stderr)
        return 2
    for tool in ("gcc", "Xvfb", "valgrind"):
        if shutil.which(tool) is None:
            print(f"{tool} is missing (make bench installs what the benchmark needs)", file=sys.stderr)
            return 2

    def log(text):
        print(text, flush=True)

    started = time.monotonic()
    servers = []
    try:
        clear, draw, shim = compile_helpers(build, out)
        programs = {"clear": clear, "draw": draw, "viewer": viewer}
        cache = out / "mesa-cache"
        # A server each, so that no program waits on the X server for another.
        for _ in PROGRAMS:
            servers.append(Xvfb())
        envs = {name: base_env(server, shim, cache) for name, server in zip(PROGRAMS, servers)}
        log("Timed rounds on " + ", ".join(f"{NAMES[n]} {s.display}" for n, s in zip(PROGRAMS, servers)) + ":")
        rounds, warm, cold, frame_ms = measure(programs, envs, settings, runs_dir, cache, log)
        log(f"Instruction counts ({time.monotonic() - started:.0f} s in):")
        instructions = measure_instructions(programs, envs["viewer"], settings, runs_dir, log)
    except (BenchError, RuntimeError) as error:
        print(f"benchmark failed: {error}", file=sys.stderr)
        return 2
    finally:
        for server in servers:
            server.stop()

    rows, differences = summarise(rounds, warm, cold, instructions)
    plot_path = out / "frametimes.png"
    plot(frame_ms, plot_path, settings)
    text = table(rows)
    own_functions = instructions["viewer"]["own_functions"]
    top = ", ".join(f"{fn} {cost:.0f}" for fn, cost in list(own_functions.items())[:5]) or "none"
    resident = "; ".join(
        f"{NAMES[name]} {statistics.median(r[name]['exit_anon_mib'] for r in rounds):.1f} + "
        f"{statistics.median(r[name]['exit_file_mib'] for r in rounds):.1f}" for name in PROGRAMS)
    report = "\n".join([
        "# Benchmark: the viewer against its draw floor" + (" (quick run; figures are rough)" if args.quick else ""),
        "",
        environment(settings),
        "",
        text,
        "",
        "Medians, with the range over rounds in brackets; the ratio is the median of the per-round "
        "ratios. Instruction and call counts are one long and one short run each.",
        "",
        "Library calls from the program's own code that differ from the draw floor's, per frame: "
        + ("; ".join(differences) if differences else "none") + ".",
        "",
        f"The program's own instructions per frame, by function: {top}.",
        "",
        f"Resident at exit, anonymous + file-backed (code and other mapped files), MiB: {resident}.",
        "",
        f"![Frame-time distribution]({plot_path.name})",
        "",
    ])
    (out / "report.md").write_text(report)
    results = {
        "quick": args.quick, "settings": {k: list(v) if isinstance(v, tuple) else v for k, v in settings.items()},
        "rows": [{k: row[k] for k in ("key", "label", "value", "floor_value", "viewer_value", "target", "pass")}
                 for row in rows],
        "call_differences": differences,
        "instructions": instructions,
        "rounds": rounds,
        "warm": warm,
        "cold": cold,
    }
    (out / "results.json").write_text(json.dumps(results, indent=1, allow_nan=True))

    print()
    print(text)
    if differences:
        print("\nLibrary calls that differ, per frame:\n  " + "\n  ".join(differences))
    print(f"\nReport: {out / 'report.md'}\nPlot:   {plot_path}\n({time.monotonic() - started:.0f} s)")
    missed = [row["label"] for row in rows if row["pass"] is False]
    if missed:
        print("Targets missed: " + "; ".join(missed), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
