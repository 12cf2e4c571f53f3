"""The benchmark still works: its draw floor makes exactly the viewer's GL
calls, its shim counts and scripts what it claims to, and a quick run
produces a report, a plot and sane figures. Timed targets are for `make
bench` to judge, not the test suite: a quick run on a busy machine proves
nothing there. The counted ones (library calls and allocations from the
program's own code, instructions) do not depend on timing, and a quick run
must meet them.
"""

import difflib
import json
import math
import os
import subprocess
import sys

import pytest

from conftest import BUILD, REPO
from test_calls import dumped_calls

BENCH = REPO / "bench"
sys.path.insert(0, str(BENCH))
import bench  # noqa: E402  (lives beside the benchmark, not in the tests)

NOT_SANITIZED = pytest.mark.skipif(
    os.environ.get("VARNEL_SANITIZED") == "1",
    reason="the benchmark measures a Release build; the shim's allocator would bypass AddressSanitizer's")

# One malloc and one operator new from the program's own code every frame, so
# the shim's attribution can be checked against a known count; exit status 3
# when the scripted clock does not read a 64th of a second a swap.
ALLOCATING_PROGRAM = r"""
#include <GLFW/glfw3.h>
#include <cstdlib>

volatile void* keep;

int main()
{
    if (!glfwInit())
        return 1;
    GLFWwindow* window = glfwCreateWindow(64, 64, "alloc", nullptr, nullptr);
    if (!window)
        return 1;
    glfwMakeContextCurrent(window);
    for (int frame = 0; !glfwWindowShouldClose(window); ++frame) {
        if (glfwGetTime() != frame / 64.0)
            return 3;
        void* block = std::malloc(64);
        keep = block;
        std::free(block);
        char* array = new char[64];
        keep = array;
        delete[] array;
        glfwSwapBuffers(window);
        glfwPollEvents();
    }
    glfwTerminate();
    return 0;
}
"""

# Frames of the traced runs, on a clock that turns the square by half a radian
# a frame, so that every frame uploads a different model matrix.
TRACED_FRAMES = 4
TRACED_CLOCK = {"VARNEL_CLOCK_START": 0.25, "VARNEL_CLOCK_STEP": 0.5}


def build(command):
    result = subprocess.run(command, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr


@pytest.fixture(scope="module")
def helpers(tmp_path_factory):
    """The floors and the shim, built as make bench builds them."""
    out = tmp_path_factory.mktemp("bench-helpers")
    try:
        clear, draw, shim = bench.compile_helpers(BUILD, out)
    except bench.BenchError as error:
        pytest.fail(str(error))
    return {"clear": clear, "draw": draw, "shim": shim}


def test_shim_scripts_the_clock_ends_the_run_and_counts_the_programs_own_allocations(
        tmp_path, xserver, helpers):
    program = tmp_path / "allocating"
    source = tmp_path / "allocating.cpp"
    source.write_text(ALLOCATING_PROGRAM)
    build(["g++", "-O0", str(source), "-o", str(program), "-lglfw"])

    report = tmp_path / "report.txt"
    frames, steady_from = 120, 40
    result = subprocess.run(
        [str(program)], timeout=60, capture_output=True,
        env=xserver.env(LD_PRELOAD=helpers["shim"], VARNEL_BENCH_FRAMES=frames,
                        VARNEL_BENCH_STEADY_FROM=steady_from, VARNEL_BENCH_OUT=report,
                        VARNEL_BENCH_CLOCK_STEP=1 / 64))
    assert result.returncode == 0, result.stderr

    counts = bench.read_shim_report(report)
    assert counts["swaps"] == frames
    assert counts["steady_frames"] == frames - steady_from
    # Both the malloc and the operator new, every steady frame, and nothing else
    # from the program; the runtime's own malloc under new is counted in the total.
    assert counts["own_allocations"] == 2 * (frames - steady_from)
    assert counts["allocations"] >= 2 * (frames - steady_from)
    assert counts["peak_resident_kb"] > 0
    swaps = list(zip(counts["before"], counts["after"]))
    assert len(swaps) == frames
    assert all(before <= after for before, after in swaps)
    assert all(a[1] <= b[0] for a, b in zip(swaps, swaps[1:]))


def traced_calls(program, xserver, shim, work):
    """Every call the program makes, GL calls with their arguments and
    results, GLX calls by name: their arguments are the process's own
    pointers. Buffer and string arguments are compared by content."""
    trace_file = work / f"{program.name}.trace"
    env = xserver.env(LD_PRELOAD=f"{shim('frameshim')}:{shim('glxredirect')}", VARNEL_CLOSE_AFTER=TRACED_FRAMES,
                      **TRACED_CLOCK)
    result = subprocess.run(["apitrace", "trace", "--api", "gl", "-o", str(trace_file), str(program)],
                            env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    assert result.returncode == 0, (result.stdout + result.stderr).decode(errors="replace")
    return [call.name if call.name.startswith("glX") else f"{call.name}{tuple(call.args)!r} = {call.ret!r}"
            for call in dumped_calls(trace_file, work / f"{program.name}-blobs")]


def test_draw_floor_makes_exactly_the_viewers_calls(viewer, shim, xserver, helpers, tmp_path):
    """Window and context, shader sources, mesh bytes, and per frame every
    look-up, upload and draw, matrices to the last bit."""
    expected = traced_calls(viewer, xserver, shim, tmp_path)
    got = traced_calls(helpers["draw"], xserver, shim, tmp_path)
    assert sum(call.startswith("glDrawArrays(") for call in expected) == TRACED_FRAMES
    assert got == expected, "\n".join(
        difflib.unified_diff(expected, got, "viewer", "draw floor", lineterm="", n=2))


@NOT_SANITIZED
def test_quick_benchmark_reports_finite_figures_and_meets_the_counted_targets(tmp_path):
    if not (BUILD / "varnel-engine").is_file():
        pytest.fail(f"{BUILD}/varnel-engine is missing: build first (make test does)")
    result = subprocess.run(
        ["/usr/bin/python3", str(BENCH / "bench.py"), "--quick", "--build-dir", str(BUILD),
         "--out", str(tmp_path)],
        capture_output=True, text=True, timeout=600)
    # 1 only says a target was missed, which a quick run's timings may well do.
    assert result.returncode in (0, 1), result.stdout + result.stderr

    report = (tmp_path / "report.md").read_text()
    assert "| Frames per second |" in report
    plot = (tmp_path / "frametimes.png").read_bytes()
    assert plot.startswith(b"\x89PNG\r\n\x1a\n") and len(plot) > 10_000

    results = json.loads((tmp_path / "results.json").read_text())
    rows = {row["key"]: row for row in results["rows"]}
    for key in ("fps", "startup_ms", "cold_startup_ms", "instructions", "peak_resident_mib"):
        for field in ("value", "floor_value", "viewer_value"):
            value = rows[key][field]
            assert math.isfinite(value) and value > 0, (key, field, value)
    for key in ("calls", "own_allocations", "instructions"):
        assert rows[key]["pass"] is True, (rows[key], results["call_differences"], result.stdout)
    # Callgrind's count of the draw floor's GL calls a frame is the trace's.
    calls = results["instructions"]["draw"]["calls_per_frame"]
    assert sum(count for callee, count in calls.items() if callee.startswith("GL entry point")) == 15, calls
