"""The benchmark still works: its shim counts what it claims to, and a quick run
produces a report, a plot and sane figures. Targets are for `make bench` to
judge, not the test suite: a quick run on a busy machine proves nothing there.
"""

import json
import math
import os
import subprocess
import sys

import pytest

from conftest import BUILD, REPO

BENCH = REPO / "bench"
sys.path.insert(0, str(BENCH))
import bench  # noqa: E402  (lives beside the benchmark, not in the tests)

# One malloc and one operator new from the program's own code every frame, so
# the shim's attribution can be checked against a known count.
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
    while (!glfwWindowShouldClose(window)) {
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


def build(command):
    result = subprocess.run(command, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr


def test_shim_ends_the_run_and_counts_the_programs_own_allocations(tmp_path, xserver):
    shim = tmp_path / "libbenchshim.so"
    program = tmp_path / "allocating"
    build(["gcc", *bench.SHIM_CFLAGS, str(BENCH / "benchshim.c"), "-o", str(shim), "-ldl"])
    source = tmp_path / "allocating.cpp"
    source.write_text(ALLOCATING_PROGRAM)
    build(["g++", "-O0", str(source), "-o", str(program), "-lglfw"])

    report = tmp_path / "report.txt"
    frames, steady_from = 120, 40
    result = subprocess.run(
        [str(program)], timeout=60, capture_output=True,
        env=xserver.env(LD_PRELOAD=shim, VARNEL_BENCH_FRAMES=frames,
                        VARNEL_BENCH_STEADY_FROM=steady_from, VARNEL_BENCH_OUT=report))
    assert result.returncode == 0, result.stderr

    counts, swaps = {}, []
    for line in report.read_text().splitlines():
        fields = line.split()
        if fields[0] == "swap":
            swaps.append((int(fields[2]), int(fields[3])))
        else:
            counts[fields[0]] = int(fields[1])
    assert counts["swaps"] == frames
    assert counts["steady_frames"] == frames - steady_from
    # Both the malloc and the operator new, every steady frame, and nothing else
    # from the program; the runtime's own malloc under new is counted in the total.
    assert counts["own_allocations"] == 2 * (frames - steady_from)
    assert counts["allocations"] >= 2 * (frames - steady_from)
    assert counts["peak_resident_kb"] > 0
    assert len(swaps) == frames
    assert all(before <= after for before, after in swaps)
    assert all(a[1] <= b[0] for a, b in zip(swaps, swaps[1:]))


@pytest.mark.skipif(os.environ.get("VARNEL_SANITIZED") == "1",
                    reason="the benchmark measures a Release build; the shim's allocator would "
                           "bypass AddressSanitizer's")
def test_quick_benchmark_reports_finite_figures_and_a_plot(tmp_path):
    if not (BUILD / "varnel-engine").is_file():
        pytest.fail(f"{BUILD}/varnel-engine is missing: build first (make test does)")
    result = subprocess.run(
        ["/usr/bin/python3", str(BENCH / "bench.py"), "--quick", "--build-dir", str(BUILD),
         "--out", str(tmp_path)],
        capture_output=True, text=True, timeout=300)
    # 1 only says a target was missed, which a quick run may well do.
    assert result.returncode in (0, 1), result.stdout + result.stderr

    report = (tmp_path / "report.md").read_text()
    assert "| Frames per second |" in report
    plot = (tmp_path / "frametimes.png").read_bytes()
    assert plot.startswith(b"\x89PNG\r\n\x1a\n") and len(plot) > 10_000

    rows = {row["key"]: row for row in json.loads((tmp_path / "results.json").read_text())["rows"]}
    for key in ("fps", "startup_ms", "instructions", "peak_resident_mib"):
        for field in ("value", "floor_value", "viewer_value"):
            value = rows[key][field]
            assert math.isfinite(value) and value > 0, (key, field, value)
    for key in ("allocations",):
        for field in ("floor_value", "viewer_value"):
            assert math.isfinite(rows[key][field]) and rows[key][field] >= 0, (key, field)
    assert 0 < rows["own_share"]["viewer_value"] < 1
    assert rows["own_allocations"]["viewer_value"] >= 0
