#!/usr/bin/python3
"""Benchmark of the viewer against the floor: the least any GLFW window costs.

Both programs run unmodified under a private Xvfb with Mesa's llvmpipe; a
preloaded shim (benchshim.c) counts their frames, ends each run after a set
number of swaps and records what it saw. The floor (floor.c) is built here,
with the viewer's loader and link options, so that the two differ only by the
viewer's scene.

Every figure is given as viewer / floor:
  frames per second          timed runs, interleaved floor, viewer, floor, ...
  exec to first swap         the same runs
  instructions per frame     callgrind, a long run minus a short one
  heap allocations per frame the shim, over the steady frames of the timed runs
  peak resident memory       VmHWM at exit, the timed runs

Writes report.md, results.json and frametimes.png to --out (default
BUILD/bench); exits 1 when a target is missed, 2 when the benchmark itself
could not run.
"""

import argparse
import concurrent.futures
import json
import os
import platform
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
# work such as immediate binding is the same for the floor.
FLOOR_CFLAGS = ["-O3", "-DNDEBUG", "-std=c99", "-Wall", "-Wextra", "-Wpedantic", "-fPIE",
                "-fstack-protector-strong", "-D_FORTIFY_SOURCE=2"]
FLOOR_LDFLAGS = ["-pie", "-Wl,-z,relro", "-Wl,-z,now"]
# -fexceptions: C++ exceptions unwind through the shim's operator new.
SHIM_CFLAGS = ["-O2", "-std=gnu99", "-Wall", "-Wextra", "-Wpedantic", "-fPIC", "-fexceptions", "-shared"]

FULL = {"frames": 2000, "steady_from": 100, "pairs": 9, "callgrind_frames": (50, 350)}
QUICK = {"frames": 300, "steady_from": 100, "pairs": 1, "callgrind_frames": (20, 60)}

TARGETS = {
    "fps": ">= 0.85",
    "startup": "<= 1.10",
    "instructions": "<= 1.15",
    "own_share": "< 1 %",
    "allocations": "(driver's, not gated)",
    "own_allocations": "adds none",
    "memory": "<= 1.10",
}

RUN_TIMEOUT = 180
CALLGRIND_TIMEOUT = 900


class BenchError(RuntimeError):
    pass


def compile_helpers(build, out):
    """Builds the floor and the shim into OUT; returns their paths."""
    glad = build / "glad"
    if not (glad / "src" / "glad.c").is_file():
        raise BenchError(f"{glad}/src/glad.c is missing: build the viewer first (make bench does)")
    floor = out / "floor"
    shim = out / "libbenchshim.so"
    commands = [
        ["gcc", *FLOOR_CFLAGS, "-I", str(glad / "include"), str(HERE / "floor.c"),
         str(glad / "src" / "glad.c"), "-o", str(floor), *FLOOR_LDFLAGS, "-lglfw"],
        ["gcc", *SHIM_CFLAGS, str(HERE / "benchshim.c"), "-o", str(shim), "-ldl"],
    ]
    for command in commands:
        result = subprocess.run(command, capture_output=True, text=True)
        if result.returncode != 0:
            raise BenchError("compiling failed:\n" + " ".join(command) + "\n" + result.stderr)
    return floor, shim


def base_env(display, shim, cache):
    env = {k: v for k, v in os.environ.items() if k not in ("WAYLAND_DISPLAY", "LD_PRELOAD")}
    env.update(SOFTWARE_GL, DISPLAY=display, LD_PRELOAD=str(shim),
               # A cache of our own: repeatable, and nothing written to the user's.
               MESA_SHADER_CACHE_DIR=str(cache))
    env.pop("MESA_SHADER_CACHE_DISABLE", None)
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


def run_timed(program, env, frames, steady_from, workdir, tag):
    """One run; the exec time is stamped in the child, after fork, just before
    execve, on the CLOCK_MONOTONIC the shim stamps swaps with, so fork and the
    driver's own overhead stay out of the start-up time."""
    report = workdir / f"{tag}.txt"
    log = workdir / f"{tag}.log"
    report.unlink(missing_ok=True)
    run_env = dict(env, VARNEL_BENCH_FRAMES=str(frames), VARNEL_BENCH_STEADY_FROM=str(steady_from),
                   VARNEL_BENCH_OUT=str(report))
    read_end, write_end = os.pipe()

    def stamp():
        os.write(write_end, str(time.clock_gettime_ns(time.CLOCK_MONOTONIC)).encode())

    with open(log, "wb") as log_file:
        process = subprocess.Popen([str(program)], env=run_env, stdin=subprocess.DEVNULL,
                                   stdout=log_file, stderr=log_file, preexec_fn=stamp)
        os.close(write_end)
        exec_ns = int(os.read(read_end, 64).decode())
        os.close(read_end)
        try:
            status = process.wait(timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            raise BenchError(f"{tag}: {program.name} did not finish within {RUN_TIMEOUT} s")
    if status != 0 or not report.is_file():
        raise BenchError(f"{tag}: {program.name} exited with {status}; see {log}")
    counts = read_shim_report(report)
    after = counts["after"]
    if counts["swaps"] != frames or len(after) != frames:
        raise BenchError(f"{tag}: {counts['swaps']} swaps recorded, {frames} expected")
    steady = counts["steady_frames"]
    return {
        "fps": (frames - 1) * 1e9 / (after[-1] - after[0]),
        "startup_ms": (after[0] - exec_ns) / 1e6,
        "allocations_per_frame": counts["allocations"] / steady,
        "own_allocations": counts["own_allocations"],
        "peak_resident_mib": counts["peak_resident_kb"] / 1024.0,
        "exit_anon_mib": counts["exit_anon_kb"] / 1024.0,
        "exit_file_mib": counts["exit_file_kb"] / 1024.0,
        "frame_ms": [(b - a) / 1e6 for a, b in zip(after, after[1:])],
    }


def parse_callgrind(path, own_object):
    """Total instructions, and the program's own exclusive ones, from a
    callgrind output file.

    Cost lines after fn= are that function's self cost, except the one line
    after each calls=, which is the inclusive cost of that call and belongs to
    the callee. Names may be compressed: "(id) name" defines, "(id)" refers.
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
    current_object = current_function = ""
    call_cost_next = False
    total = summed = own = 0
    own_by_function = {}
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
                    own += cost
                    own_by_function[current_function] = own_by_function.get(current_function, 0) + cost
                continue
            key, _, rest = line.rstrip("\n").partition("=")
            if key in kinds and rest:
                value = name(kinds[key], rest)
                if key == "ob":
                    current_object = os.path.realpath(value) if value.startswith("/") else value
                elif key == "fn":
                    current_function = value
            elif key == "calls":
                call_cost_next = True
            elif line.startswith("summary:") or line.startswith("totals:"):
                total = int(line.split()[1])
    if total == 0 or summed != total:
        raise BenchError(f"{path}: self costs add up to {summed}, the file's total is {total}")
    return total, own, own_by_function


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


def spread(values):
    return {"median": statistics.median(values), "min": min(values), "max": max(values)}


def measure(programs, env, settings, workdir, log):
    frames, steady_from, pairs = settings["frames"], settings["steady_from"], settings["pairs"]
    # Untimed first runs fill the shader cache and the page cache for both.
    for name, program in programs.items():
        run_timed(program, env, min(frames, 200), min(steady_from, 50), workdir, f"warmup-{name}")
    runs = {name: [] for name in programs}
    for pair in range(pairs):
        for name, program in programs.items():
            result = run_timed(program, env, frames, steady_from, workdir, f"run{pair}-{name}")
            runs[name].append(result)
            log(f"  pair {pair + 1}/{pairs} {name:6s} {result['fps']:8.1f} fps  "
                f"start-up {result['startup_ms']:7.1f} ms  "
                f"{result['allocations_per_frame']:6.2f} allocations/frame  "
                f"peak {result['peak_resident_mib']:6.1f} MiB")
    return runs


def measure_instructions(programs, env, settings, workdir, log):
    short, long = settings["callgrind_frames"]
    # Under valgrind the JIT sees another CPU and misses the cache the timed
    # runs filled; one run first, so that short and long runs both find it warm.
    cache_env = dict(env, MESA_SHADER_CACHE_DIR=env["MESA_SHADER_CACHE_DIR"] + "-callgrind")
    workers = max(1, min(4, len(os.sched_getaffinity(0))))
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
    for name in programs:
        total_short, own_short, _ = counted[(name, short)]
        total_long, own_long, own_functions = counted[(name, long)]
        per_frame = (total_long - total_short) / (long - short)
        own_per_frame = (own_long - own_short) / (long - short)
        _, _, own_functions_short = counted[(name, short)]
        functions = {fn: (cost - own_functions_short.get(fn, 0)) / (long - short)
                     for fn, cost in own_functions.items()}
        figures[name] = {
            "instructions_per_frame": per_frame,
            "own_instructions_per_frame": own_per_frame,
            "own_share": own_per_frame / per_frame if per_frame > 0 else float("nan"),
            "own_functions": {fn: cost for fn, cost in sorted(functions.items(), key=lambda i: -i[1])
                              if cost > 0},
            "startup_instructions": total_short - short * per_frame,
        }
        log(f"  callgrind {name:6s} {per_frame:12.0f} instructions/frame, "
            f"own code {own_per_frame:.0f} ({100 * figures[name]['own_share']:.4f} %)")
    return figures


def fmt_number(value, digits):
    if abs(value) >= 1e6:
        return f"{value / 1e6:.{max(digits, 2)}f} M"
    if abs(value) >= 1e4:
        return f"{value / 1e3:.1f} k"
    return f"{value:.{digits}f}"


def fmt_spread(s, digits):
    if s["min"] == s["max"]:
        return fmt_number(s["median"], digits)
    return (f"{fmt_number(s['median'], digits)} "
            f"({fmt_number(s['min'], digits)}–{fmt_number(s['max'], digits)})")


def summarise(runs, instructions):
    def figure(key):
        return {name: spread([r[key] for r in results]) for name, results in runs.items()}

    def pair_ratios(key):
        return spread([v[key] / f[key] for f, v in zip(runs["floor"], runs["viewer"])])

    rows = []

    def ratio_row(label, key, unit_digits, target, ok):
        values = figure(key)
        ratio = values["viewer"]["median"] / values["floor"]["median"]
        pairs = pair_ratios(key)
        rows.append({"key": key, "label": label, "floor": fmt_spread(values["floor"], unit_digits),
                     "viewer": fmt_spread(values["viewer"], unit_digits),
                     "ratio": f"{ratio:.2f} ({pairs['min']:.2f}–{pairs['max']:.2f})"
                              if pairs["min"] != pairs["max"] else f"{ratio:.2f}",
                     "value": ratio, "target": target, "pass": ok(ratio),
                     "floor_value": values["floor"]["median"],
                     "viewer_value": values["viewer"]["median"]})

    ratio_row("Frames per second", "fps", 0, TARGETS["fps"], lambda r: r >= 0.85)
    ratio_row("Exec to first swap, ms", "startup_ms", 1, TARGETS["startup"], lambda r: r <= 1.10)

    floor_ir = instructions["floor"]["instructions_per_frame"]
    viewer_ir = instructions["viewer"]["instructions_per_frame"]
    ir_ratio = viewer_ir / floor_ir
    rows.append({"key": "instructions", "label": "Instructions per frame (callgrind)",
                 "floor": fmt_number(floor_ir, 0), "viewer": fmt_number(viewer_ir, 0),
                 "ratio": f"{ir_ratio:.2f}", "value": ir_ratio, "target": TARGETS["instructions"],
                 "pass": ir_ratio <= 1.15, "floor_value": floor_ir, "viewer_value": viewer_ir})
    share = instructions["viewer"]["own_share"]
    rows.append({"key": "own_share", "label": "… of them in the program's own code",
                 "floor": f"{100 * instructions['floor']['own_share']:.3f} %",
                 "viewer": f"{100 * share:.3f} %", "ratio": "—", "value": share,
                 "target": TARGETS["own_share"], "pass": share < 0.01,
                 "floor_value": instructions["floor"]["own_share"], "viewer_value": share})

    allocations = figure("allocations_per_frame")
    added = allocations["viewer"]["median"] - allocations["floor"]["median"]
    rows.append({"key": "allocations", "label": "Heap allocations per steady frame",
                 "floor": fmt_spread(allocations["floor"], 2),
                 "viewer": fmt_spread(allocations["viewer"], 2),
                 "ratio": f"{added:+.2f}", "value": added, "target": TARGETS["allocations"],
                 # The driver allocates inside draw calls, which the floor does not
                 # make; the program's own share is the gated row below.
                 "pass": None, "floor_value": allocations["floor"]["median"],
                 "viewer_value": allocations["viewer"]["median"]})
    own = {name: sum(r["own_allocations"] for r in results) for name, results in runs.items()}
    rows.append({"key": "own_allocations", "label": "… called from the program's own code (all steady frames)",
                 "floor": str(own["floor"]), "viewer": str(own["viewer"]),
                 "ratio": f"{own['viewer'] - own['floor']:+d}", "value": own["viewer"],
                 "target": TARGETS["own_allocations"], "pass": own["viewer"] == 0,
                 "floor_value": own["floor"], "viewer_value": own["viewer"]})

    ratio_row("Peak resident memory, MiB", "peak_resident_mib", 1, TARGETS["memory"],
              lambda r: r <= 1.10)
    order = ["fps", "startup_ms", "instructions", "own_share", "allocations", "own_allocations",
             "peak_resident_mib"]
    return sorted(rows, key=lambda row: order.index(row["key"]))


def verdict(passed):
    return "—" if passed is None else "pass" if passed else "**miss**"


def table(rows):
    lines = ["| Figure | Floor | Viewer | Viewer ÷ floor | Target | |",
             "|---|---:|---:|---:|---|---|"]
    for row in rows:
        lines.append(f"| {row['label']} | {row['floor']} | {row['viewer']} | {row['ratio']} | "
                     f"{row['target']} | {verdict(row['pass'])} |")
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
    mesa = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "libgl1-mesa-dri"],
                          capture_output=True, text=True).stdout.strip() or "unknown"
    glfw = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "libglfw3"],
                          capture_output=True, text=True).stdout.strip() or "unknown"
    return (f"{cpu}, {os.cpu_count()} cores; Linux {platform.release()}; Mesa {mesa} llvmpipe "
            f"under Xvfb; GLFW {glfw}. {settings['pairs']} interleaved pair(s) of "
            f"{settings['frames']}-frame runs, allocations counted from frame "
            f"{settings['steady_from']}; callgrind {settings['callgrind_frames'][1]} minus "
            f"{settings['callgrind_frames'][0]} frames with LP_NUM_THREADS=0.")


def plot(runs, path, settings):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    colours = {"floor": "#7f7f7f", "viewer": "#1f77b4"}
    figure, (histogram, cdf) = plt.subplots(1, 2, figsize=(11, 4.2))
    pooled = {name: sorted(t for r in results for t in r["frame_ms"]) for name, results in runs.items()}
    everything = [t for times in pooled.values() for t in times]
    low = max(min(everything), 1e-3)
    high = max(everything)
    bins = [low * (high / low) ** (i / 80) for i in range(81)] if high > low else 20
    for name, times in pooled.items():
        median = statistics.median(times)
        p99 = times[min(len(times) - 1, int(0.99 * len(times)))]
        label = f"{name}: median {median:.2f} ms, p99 {p99:.2f} ms"
        histogram.hist(times, bins=bins, histtype="step", linewidth=1.5, color=colours[name],
                       label=label)
        cdf.plot(times, [(i + 1) / len(times) for i in range(len(times))], color=colours[name],
                 label=name)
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
    figure.suptitle(f"Varnel Engine vs. an empty GLFW window, llvmpipe under Xvfb "
                    f"({settings['pairs']} × {settings['frames']} frames each)", fontsize=10)
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    plt.close(figure)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build-dir", type=Path, default=REPO / "build",
                        help="the viewer's build directory (default: build)")
    parser.add_argument("--out", type=Path, help="where results go (default: BUILD/bench)")
    parser.add_argument("--quick", action="store_true",
                        help="a short run that proves the benchmark works; figures are rough")
    parser.add_argument("--pairs", type=int, help="interleaved floor/viewer run pairs")
    parser.add_argument("--frames", type=int, help="frames per timed run")
    args = parser.parse_args(argv)

    settings = dict(QUICK if args.quick else FULL)
    if args.pairs:
        settings["pairs"] = args.pairs
    if args.frames:
        settings["frames"] = args.frames
    if settings["frames"] <= settings["steady_from"] + 1:
        parser.error(f"--frames must exceed {settings['steady_from'] + 1}")
    build = args.build_dir.resolve()
    out = (args.out or build / "bench").resolve()
    runs_dir = out / "runs"
    runs_dir.mkdir(parents=True, exist_ok=True)
    viewer = build / "varnel-engine"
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
    server = None
    try:
        floor, shim = compile_helpers(build, out)
        programs = {"floor": floor, "viewer": viewer}
        server = Xvfb()
        env = base_env(server.display, shim, build / "bench" / "mesa-cache")
        log(f"Timed runs on {server.display}:")
        runs = measure(programs, env, settings, runs_dir, log)
        log(f"Instruction counts ({time.monotonic() - started:.0f} s in):")
        instructions = measure_instructions(programs, env, settings, runs_dir, log)
    except (BenchError, RuntimeError) as error:
        print(f"benchmark failed: {error}", file=sys.stderr)
        return 2
    finally:
        if server:
            server.stop()

    rows = summarise(runs, instructions)
    plot_path = out / "frametimes.png"
    plot(runs, plot_path, settings)
    text = table(rows)
    own_functions = instructions["viewer"]["own_functions"]
    top = ", ".join(f"{fn} {cost:.0f}" for fn, cost in list(own_functions.items())[:5]) or "none"
    resident = "; ".join(
        f"{name} {statistics.median(r['exit_anon_mib'] for r in results):.1f} + "
        f"{statistics.median(r['exit_file_mib'] for r in results):.1f}"
        for name, results in runs.items())
    report = "\n".join([
        "# Benchmark: viewer against the floor" + (" (quick run; figures are rough)" if args.quick else ""),
        "",
        environment(settings),
        "",
        text,
        "",
        "Medians, with the range over runs in brackets; the ratio's range is over the "
        "interleaved pairs. Instruction counts are one long and one short run each.",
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
        "quick": args.quick, "settings": {k: list(v) if isinstance(v, tuple) else v
                                          for k, v in settings.items()},
        "rows": [{k: row[k] for k in ("key", "label", "value", "floor_value", "viewer_value",
                                      "target", "pass")} for row in rows],
        "instructions": instructions,
        "runs": {name: [{k: v for k, v in r.items() if k != "frame_ms"} for r in results]
                 for name, results in runs.items()},
    }
    (out / "results.json").write_text(json.dumps(results, indent=1, allow_nan=True))

    print()
    print(text)
    print(f"\nReport: {out / 'report.md'}\nPlot:   {plot_path}\n"
          f"({time.monotonic() - started:.0f} s)")
    missed = [row["label"] for row in rows if row["pass"] is False]
    if missed:
        print("Targets missed: " + "; ".join(missed), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
