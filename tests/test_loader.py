"""The GL loader generator (tools/glad_gen.py) and the loader it writes.

What the loader should contain is read here straight from gl.xml, not taken
from the generator, and the loader is run both against scripted version
strings and against Mesa on a private X server.
"""

import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET
from functools import lru_cache
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parent
GENERATOR = TESTS.parent / "tools" / "glad_gen.py"
CHECK_SOURCE = TESTS / "clients" / "loader_check.c"
REGISTRY = Path(os.environ.get("GL_REGISTRY_XML", "/usr/share/khronos-api/gl.xml"))
TOP = (3, 3)
STRICT = ["-Wall", "-Wextra", "-Wpedantic", "-Werror"]
LANGUAGES = {"c99": ["gcc", "-x", "c", "-std=c99"], "c++17": ["g++", "-x", "c++", "-std=c++17"]}


@lru_cache(maxsize=None)
def expected(profile):
    """[(feature, (major, minor), commands, enums)] of GL up to 3.3 in a profile.

    Removals are treated as final, which holds up to 3.3: the first version to
    bring back something removed is 4.3.
    """
    root = ET.parse(REGISTRY).getroot()
    features, removed, seen = [], set(), set()
    for feature in root.iterfind("feature[@api='gl']"):
        number = tuple(int(n) for n in feature.get("number").split("."))
        if number > TOP:
            continue
        blocks = [b for b in feature if b.get("profile") in (None, profile)]
        wanted = [(i.tag, i.get("name")) for b in blocks if b.tag == "require" for i in b]
        removed |= {(i.tag, i.get("name")) for b in blocks if b.tag == "remove" for i in b}
        features.append((feature.get("name"), number, [w for w in wanted if w not in seen]))
        seen.update(wanted)
    return [(name, number,
             [n for kind, n in items if kind == "command" and (kind, n) not in removed],
             [n for kind, n in items if kind == "enum" and (kind, n) not in removed])
            for name, number, items in features]


def generate(out, profile="compatibility", version="3.3"):
    return subprocess.run(
        [sys.executable, str(GENERATOR), "--registry", str(REGISTRY), "--api", "gl",
         "--version", version, "--profile", profile, "--out", str(out)],
        capture_output=True, text=True)


def compile_c(args, cwd):
    return subprocess.run(args, cwd=cwd, capture_output=True, text=True)


@pytest.fixture(scope="session")
def generated(tmp_path_factory):
    """Generated loader directories, by profile."""
    dirs = {}
    for profile in ("compatibility", "core"):
        out = tmp_path_factory.mktemp(f"glad-{profile}")
        run = generate(out, profile)
        assert run.returncode == 0, run.stderr
        dirs[profile] = out
    return dirs


@pytest.fixture(scope="session")
def loader_check(generated, tmp_path_factory):
    work = tmp_path_factory.mktemp("loader-check")
    lines = []
    for name, _, commands, _ in expected("compatibility"):
        lines.append(f"CHECK_VERSION({name})")
        lines += [f"CHECK_COMMAND({c})" for c in commands]
    (work / "loader_names.h").write_text("\n".join(lines) + "\n")
    glad = generated["compatibility"]
    build = compile_c(["gcc", "-std=c99", *STRICT, "-I", str(glad / "include"), "-I", str(work),
                       str(CHECK_SOURCE), str(glad / "src" / "glad.c"), "-o", "loader_check", "-lglfw"],
                      work)
    assert build.returncode == 0, build.stderr
    return work / "loader_check"


class Report:
    def __init__(self, lines):
        self.result = self.version = None
        self.flags, self.nulls = {}, set()
        for line in lines:
            key, _, value = line.partition(" ")
            if key == "result":
                self.result = int(value)
            elif key == "version":
                self.version = tuple(int(n) for n in value.split("."))
            elif key == "flag":
                name, bit = value.split()
                self.flags[name] = int(bit)
            elif key == "null":
                self.nulls.add(value)


def run_check(program, *args, env=None):
    run = subprocess.run([str(program), *args], capture_output=True, text=True, env=env, timeout=60)
    assert run.returncode == 0, run.stderr
    blocks = re.split(r"(?m)^(?=result )", run.stdout)
    return [Report(b.splitlines()) for b in blocks if b]


def assert_loaded_up_to(report, version):
    """Flags and pointers for exactly the versions up to `version`, which None means none."""
    for name, number, commands, _ in expected("compatibility"):
        present = version is not None and number <= version
        assert report.flags[name] == present, name
        assert report.nulls.isdisjoint(commands) if present else report.nulls.issuperset(commands), name


def declared(header):
    text = header.read_text()
    commands = set(re.findall(r"^#define (gl\w+) glad_\1$", text, re.M))
    enums = set(re.findall(r"^#define (GL_\w+) ", text, re.M)) - set(re.findall(r"^#define (GL_VERSION_\d+_\d+) 1$", text, re.M))
    return commands, enums


@pytest.mark.parametrize("profile", ["compatibility", "core"])
def test_header_declares_what_the_registry_lists(generated, profile):
    commands, enums = declared(generated[profile] / "include" / "glad" / "glad.h")
    want = expected(profile)
    assert commands == {c for _, _, cs, _ in want for c in cs}
    assert enums == {e for _, _, _, es in want for e in es}
    # Fixed-function drawing is what the core profile drops.
    assert ("glBegin" in commands) == ("GL_QUADS" in enums) == (profile == "compatibility")


def test_generation_is_deterministic(generated, tmp_path):
    assert generate(tmp_path).returncode == 0
    for output in ("include/glad/glad.h", "src/glad.c"):
        again = (tmp_path / output).read_bytes()
        assert again == (generated["compatibility"] / output).read_bytes()
        for local in (str(tmp_path), str(REGISTRY.parent)):
            assert local.encode() not in again
    assert (generated["core"] / "src/glad.c").read_bytes() != (generated["compatibility"] / "src/glad.c").read_bytes()


GLFW_USER = """\
#include <glad/glad.h>
#include <GLFW/glfw3.h>
/* Sizes the GL ABI fixes, whatever the header maps the types to. */
typedef char abi_sizes[(sizeof(GLubyte) == 1 && sizeof(GLshort) == 2 && sizeof(GLfloat) == 4 &&
                        sizeof(GLint64) == 8 && sizeof(GLsizeiptr) == sizeof(void *) &&
                        sizeof(GLintptr) == sizeof(void *)) ? 1 : -1];
int load(void) { return gladLoadGLLoader((GLADloadproc)glfwGetProcAddress) && glCreateShader; }
"""


@pytest.mark.parametrize("language", LANGUAGES)
@pytest.mark.parametrize("profile", ["compatibility", "core"])
def test_generated_code_compiles_without_warnings(generated, tmp_path, profile, language):
    glad = generated[profile]
    (tmp_path / "user.c").write_text(GLFW_USER)
    for source in (glad / "src" / "glad.c", tmp_path / "user.c"):
        build = compile_c([*LANGUAGES[language], *STRICT, "-I", str(glad / "include"), "-c", str(source),
                           "-o", str(tmp_path / "out.o")], tmp_path)
        assert build.returncode == 0, f"{source.name}:\n{build.stderr}"


@pytest.mark.parametrize("system_header", ["GL/gl.h", "GL/glcorearb.h"])
def test_system_gl_header_first_is_refused(generated, tmp_path, system_header):
    (tmp_path / "early.c").write_text(f"#include <{system_header}>\n#include <glad/glad.h>\n")
    build = compile_c(["gcc", "-std=c99", "-I", str(generated["compatibility"] / "include"),
                       "-c", "early.c", "-o", "early.o"], tmp_path)
    assert build.returncode != 0
    assert "include glad/glad.h before it" in build.stderr


def test_every_command_resolves_against_mesa(loader_check, xserver):
    [report] = run_check(loader_check, "glfw", env=xserver.env())
    assert report.result != 0
    assert report.version >= TOP
    assert report.nulls == set()
    assert_loaded_up_to(report, TOP)


@pytest.mark.parametrize("version_string, version", [
    ("4.5 (Core Profile) Mesa 22.3.6", (4, 5)),
    ("3.1 Mesa 22.3.6", (3, 1)),
    ("OpenGL ES 3.2 Mesa 22.3.6", (3, 2)),
    ("OpenGL ES-CM 1.1 Mesa 22.3.6", (1, 1)),
    ("OpenGL ES-CL 1.0", (1, 0)),
    ("2.1.2 NVIDIA 390.157", (2, 1)),
    ("3.10", (3, 10)),
    ("10.0", (10, 0)),
    ("", None),
    ("abc", None),
    ("3", None),
    (".3", None),
    ("0.9", None),
    ("OpenGL 3.3", None),
    ("1234.5", None),
    ("NULL", None),
])
def test_version_string_decides_what_is_loaded(loader_check, version_string, version):
    [report] = run_check(loader_check, "fake", version_string)
    assert (report.result != 0) == (version is not None)
    assert report.version == (version or (0, 0))
    assert_loaded_up_to(report, min(version, TOP) if version else None)


def test_a_loader_that_finds_nothing_loads_nothing(loader_check):
    [report] = run_check(loader_check, "null")
    assert (report.result, report.version) == (0, (0, 0))
    assert_loaded_up_to(report, None)


def test_loading_again_forgets_what_the_new_context_lacks(loader_check):
    newer, older, broken = run_check(loader_check, "fake", "4.5 Mesa", "3.1 Mesa", "NULL")
    assert_loaded_up_to(newer, TOP)
    assert older.version == (3, 1)
    assert_loaded_up_to(older, (3, 1))
    assert (broken.result, broken.version) == (0, (0, 0))
    assert_loaded_up_to(broken, None)


@pytest.mark.parametrize("change, message", [
    ({"version": "3.7"}, "no gl version 3.7"),
    ({"version": "three"}, "major.minor"),
    ({"profile": "es"}, "invalid choice"),
])
def test_bad_options_are_refused(tmp_path, change, message):
    run = generate(tmp_path, **change)
    assert run.returncode != 0
    assert message in run.stderr
    assert not any(tmp_path.iterdir())


def test_missing_registry_is_refused(tmp_path):
    run = subprocess.run([sys.executable, str(GENERATOR), "--registry", str(tmp_path / "gl.xml"),
                          "--out", str(tmp_path / "out")], capture_output=True, text=True)
    assert run.returncode != 0
    assert "gl.xml" in run.stderr and "Traceback" not in run.stderr
