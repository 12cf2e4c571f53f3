"""The program as a desktop receives it: `cmake --install` into a scratch prefix
and the .deb that Debian's package build makes from the source package (as
`make package` does), each checked with the tools a distribution checks them
with (desktop-file-validate, appstreamcli, lintian, dpkg).

Both trees come from one set of install rules, so each check on the files runs
on both: a file that reaches one and not the other is a fault in itself. How
the package goes in beside either of Debian's GLFW builds is asked of apt
itself, which plans the install against this machine's dpkg status without
making it.
"""

import configparser
import gzip
import os
import re
import shutil
import subprocess
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import pytest

import xwin
from conftest import BUILD, REPO

# The package ships the plain Release program; a sanitized build links the
# sanitizer runtimes and would be packaged with them.
pytestmark = pytest.mark.skipif(os.environ.get("VARNEL_SANITIZED") == "1",
                                reason="packages are built from the unsanitized program")

APP_ID = "org.varnel.engine"
PACKAGE = "varnel-engine"
# Debian's two GLFW packages: on Debian 12 two builds of GLFW 3.3 (X11 and
# Wayland), which conflict and share libglfw.so.3; from Debian 13 on, GLFW 3.4
# with both platforms in libglfw3, and libglfw3-wayland a transitional
# package that leads to it.
GLFW_BUILDS = ["libglfw3", "libglfw3-wayland"]
GLFW_EITHER = [(name, ">= 3.3") for name in GLFW_BUILDS]
DPKG_STATUS = Path("/var/lib/dpkg/status")

# Every file either tree may hold, relative to its prefix, with its mode.
# Anything else (a test shim, the static GL loader) would be a stray.
EXPECTED_FILES = {
    "bin/varnel-engine": 0o755,
    f"share/applications/{APP_ID}.desktop": 0o644,
    f"share/icons/hicolor/scalable/apps/{APP_ID}.svg": 0o644,
    f"share/metainfo/{APP_ID}.metainfo.xml": 0o644,
    "share/man/man1/varnel-engine.1.gz": 0o644,
    f"share/doc/{PACKAGE}/copyright": 0o644,
    f"share/doc/{PACKAGE}/changelog.gz": 0o644,
}


def run(*command, **kwargs):
    return subprocess.run([str(part) for part in command], capture_output=True, text=True, **kwargs)


def checked(*command, **kwargs):
    result = run(*command, **kwargs)
    assert result.returncode == 0, f"{' '.join(map(str, command))} failed:\n{result.stdout}{result.stderr}"
    return result.stdout


@pytest.fixture(scope="module")
def cmake_prefix(tmp_path_factory):
    """A scratch `cmake --install`, which must not clobber the manifest a user
    needs to uninstall a real install with."""
    if not (BUILD / "cmake_install.cmake").is_file():
        pytest.fail(f"{BUILD} holds no configured build: configure and build first (make test does)")
    prefix = tmp_path_factory.mktemp("prefix")
    manifest = BUILD / "install_manifest.txt"
    saved = manifest.read_bytes() if manifest.exists() else None
    try:
        checked("cmake", "--install", BUILD, "--prefix", prefix)
    finally:
        if saved is None:
            manifest.unlink(missing_ok=True)
        else:
            manifest.write_bytes(saved)
    return prefix


@pytest.fixture(scope="module")
def package_build(tmp_path_factory):
    """The directory where the packages were built from source, as `make
    package` builds them: the source package, the .deb, the .changes."""
    out = tmp_path_factory.mktemp("package")
    checked("sh", REPO / "tools/build-package.sh", out)
    return out


@pytest.fixture(scope="module")
def deb(package_build):
    packages = list(package_build.glob(f"{PACKAGE}_*.deb"))
    assert len(packages) == 1, f"the package build made {packages}"
    return packages[0]


@pytest.fixture(scope="module")
def deb_root(tmp_path_factory, deb):
    root = tmp_path_factory.mktemp("root")
    checked("dpkg-deb", "-x", deb, root)
    return root


@pytest.fixture(scope="module")
def control(deb):
    fields = {}
    for line in checked("dpkg-deb", "-f", deb).splitlines():
        if not line.startswith(" "):
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return fields


@pytest.fixture(params=["cmake-install", "deb"])
def prefix(request):
    if request.param == "cmake-install":
        return request.getfixturevalue("cmake_prefix")
    return request.getfixturevalue("deb_root") / "usr"


def desktop_entry(prefix):
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str  # keys are case-sensitive
    parser.read(prefix / f"share/applications/{APP_ID}.desktop", encoding="utf-8")
    return parser["Desktop Entry"]


def test_installs_exactly_the_expected_files(prefix):
    found = {}
    for directory, _, names in os.walk(prefix):
        for name in names:
            path = Path(directory, name)
            found[str(path.relative_to(prefix))] = path.stat().st_mode & 0o7777
    assert found == EXPECTED_FILES


def test_package_is_rooted_at_usr_and_owned_by_root(deb):
    listing = checked("dpkg-deb", "-c", deb).splitlines()
    assert listing
    for line in listing:
        mode, owner, _size, _date, _time, path = line.split(maxsplit=5)
        assert owner == "root/root", line
        assert path == "./" or path.startswith("./usr/"), line
        if mode.startswith("d"):
            assert mode == "drwxr-xr-x", line


def test_desktop_entry_validates_and_points_at_installed_files(prefix):
    entry_path = prefix / f"share/applications/{APP_ID}.desktop"
    result = run("desktop-file-validate", entry_path)
    # It prints only problems, hints included, and exits 0 on hints alone.
    assert result.returncode == 0 and not (result.stdout + result.stderr).strip(), result.stdout + result.stderr

    entry = desktop_entry(prefix)
    # A desktop runs Exec through PATH, so its first word must be a program
    # in the prefix's bin, and Icon a name in the icon theme the tree fills.
    program = entry["Exec"].split()[0]
    assert shutil.which(program, path=str(prefix / "bin")), f"Exec={entry['Exec']} is not installed"
    icons = list((prefix / "share/icons/hicolor").glob(f"*/apps/{entry['Icon']}.*"))
    assert icons, f"Icon={entry['Icon']} names no installed icon"


def appstream_version():
    found = re.search(r"AppStream version: (\d+)\.(\d+)", checked("appstreamcli", "--version"))
    return tuple(map(int, found.groups()))


def validator_findings(output):
    """(severity, tag, detail) of every issue appstreamcli reported, pedantic
    ones (P) too."""
    return [match.groups() for match in re.finditer(r"^\s+([EWIP]): \S+: (\S+) ?(.*)$", output, re.MULTILINE)]


def allowed_findings():
    """What the validator may say of the metainfo, each for a reason: there
    is no project homepage to link to; and the developer block is AppStream
    1.0's, which validators before it (Debian 12's 0.16) do not know yet."""
    allowed = {("W", "url-homepage-missing", "")}
    if appstream_version() < (1, 0):
        allowed.add(("I", "unknown-tag", "developer"))
    return allowed


def test_metainfo_validates_with_its_desktop_entry(prefix):
    # validate-tree runs the same checks as `validate` on every metainfo file
    # in the tree and also looks for the desktop entry each one launches.
    # --strict turns warnings and infos into failures; --pedantic reports
    # even the least of notes, all of them listed here.
    result = run("appstreamcli", "validate-tree", "--no-net", "--strict", "--pedantic", prefix)
    findings = set(validator_findings(result.stdout))
    assert findings <= allowed_findings(), result.stdout + result.stderr
    assert result.returncode == 0 or findings, result.stdout + result.stderr
    # An empty tree passes too, with an info that --strict does not fail on.
    assert "dir-no-metadata-found" not in result.stdout

    component = ElementTree.parse(prefix / f"share/metainfo/{APP_ID}.metainfo.xml").getroot()
    assert component.findtext("id") == APP_ID


def test_release_notes_and_manual_name_the_packaged_version(deb_root, control):
    component = ElementTree.parse(deb_root / f"usr/share/metainfo/{APP_ID}.metainfo.xml").getroot()
    newest_release = component.find("releases/release").get("version")
    with gzip.open(deb_root / f"usr/share/doc/{PACKAGE}/changelog.gz", "rt", encoding="utf-8") as changelog:
        newest_entry = re.match(rf"{PACKAGE} \(([^)]+)\)", changelog.readline())
    assert newest_entry, "the changelog does not start with an entry for the package"
    # The manual's header carries the version the build itself was given.
    with gzip.open(deb_root / "usr/share/man/man1/varnel-engine.1.gz", "rt", encoding="utf-8") as manual:
        header = re.match(r'\.TH \S+ \d \S+ "Varnel Engine ([^"]+)"', manual.readline())
    assert header, "the manual page does not start with a .TH line naming the program's version"
    assert (newest_release, newest_entry.group(1), header.group(1)) == (control["Version"],) * 3


def copyright_paragraphs(path):
    """The paragraphs of a machine-readable copyright file, each a dict of
    its fields, a field's continuation lines joined to it with newlines."""
    paragraphs = []
    for block in re.split(r"\n\s*\n", path.read_text(encoding="utf-8").strip()):
        fields, name = {}, None
        for line in block.splitlines():
            if line.startswith((" ", "\t")):
                fields[name] += "\n" + line
            else:
                name, _, value = line.partition(":")
                fields[name] = value.strip()
        paragraphs.append(fields)
    return paragraphs


def licence_text(field):
    """The text of a License field after its first line, as written out."""
    _, _, body = field.partition("\n")
    return "\n".join("" if line.strip() == "." else line[1:] for line in body.splitlines())


def test_copyright_carries_the_licence_and_names_real_files(prefix):
    _header, *paragraphs = copyright_paragraphs(prefix / f"share/doc/{PACKAGE}/copyright")
    license_file = (REPO / "LICENSE").read_text(encoding="utf-8")
    holder = re.search(r"^Copyright \(c\) (.+)$", license_file, re.MULTILINE).group(1)
    grant = license_file[license_file.index("Permission is hereby granted"):].strip()

    everything = next(paragraph for paragraph in paragraphs if paragraph.get("Files") == "*")
    assert everything["Copyright"] == holder
    assert everything["License"].split("\n")[0] == "Expat"
    assert licence_text(everything["License"]) == grant, "the copyright file's Expat text is not LICENSE's"
    # A stanza for a file that was renamed or removed would leave the file
    # it meant under the wrong licence.
    for paragraph in paragraphs:
        for pattern in paragraph["Files"].split():
            assert any(path.is_file() for path in REPO.glob(pattern)), f"Files: {pattern} names no file of the source"


def test_control_names_the_package_for_this_machine(control):
    architecture = checked("dpkg", "--print-architecture").strip()
    assert (control["Package"], control["Architecture"], control["Section"]) == (PACKAGE, architecture, "graphics")
    assert re.fullmatch(r"[^<>]+ <[^@<>\s]+@[^@<>\s]+>", control["Maintainer"]), control["Maintainer"]


def owning_packages(library_path):
    """Debian packages shipping this library, whichever side of /usr it was found on."""
    path = str(library_path)
    aliases = {path, path[len("/usr"):] if path.startswith("/usr/") else "/usr" + path}
    owners = set()
    for alias in aliases:
        result = run("dpkg", "-S", alias)
        if result.returncode == 0:
            for line in result.stdout.splitlines():
                names = line.rpartition(": ")[0]
                owners.update(name.strip().split(":")[0] for name in names.split(","))
    return owners


def depends(control):
    """Depends as a list of relations, each a list of alternatives (name, version)."""
    relations = []
    for relation in control["Depends"].split(","):
        alternatives = [re.fullmatch(r"([a-z0-9][a-z0-9+.-]*) \(([^)]*)\)", alternative.strip())
                        for alternative in relation.split("|")]
        assert all(alternatives), f"not name (version) alternatives: {relation.strip()!r}"
        relations.append([match.groups() for match in alternatives])
    return relations


def test_depends_come_from_the_libraries_the_binary_links(deb_root, control):
    binary = deb_root / "usr/bin/varnel-engine"
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", checked("readelf", "-d", binary))
    resolved = dict(re.findall(r"^\s*(\S+) => (/\S+)", checked("ldd", binary), re.MULTILINE))
    assert needed and set(needed) <= set(resolved), f"needs {needed}, loader found {resolved}"
    expected = set()
    for soname in needed:
        owners = owning_packages(resolved[soname])
        assert owners, f"no installed package ships {resolved[soname]}"
        expected |= owners
    assert expected & set(GLFW_BUILDS), f"libglfw.so.3 comes from none of {GLFW_BUILDS}: {expected}"

    relations = depends(control)
    # Either of Debian's GLFW builds will do, whichever the build machine had.
    assert [relation for relation in relations if len(relation) > 1] == [GLFW_EITHER], control["Depends"]
    # dpkg-shlibdeps gives every other dependency the lowest version whose
    # symbols the binary uses; a list written by hand rarely has them all.
    single = {relation[0][0] for relation in relations if len(relation) == 1}
    assert single == expected - set(GLFW_BUILDS), control["Depends"]
    assert "libc6" in single
    for name, version in (alternative for relation in relations for alternative in relation):
        assert re.fullmatch(r">= [0-9][\w.+~:-]*", version), f"{name} ({version})"


def apt_plan(*request, status=DPKG_STATUS):
    """What `apt-get install` would do, planned against a dpkg status file but
    not done: the names of the packages it would install and remove."""
    result = run("apt-get", "-o", f"Dir::State::status={status}", "install", "--simulate", *request)
    assert result.returncode == 0, f"apt-get install {' '.join(map(str, request))}:\n{result.stdout}{result.stderr}"
    actions = re.findall(r"^(Inst|Remv) (\S+)", result.stdout, re.MULTILINE)
    return ({name for action, name in actions if action == "Inst"},
            {name for action, name in actions if action == "Remv"}, result.stdout)


def with_installed(control, directory):
    """This machine's dpkg status with the package added as installed."""
    stanza = "".join(f"{name}: {value}\n" for name, value in control.items() if name != "Description")
    status = directory / "status"
    status.write_text(DPKG_STATUS.read_text(encoding="utf-8").rstrip("\n") + "\n\n"
                      + stanza + "Status: install ok installed\n", encoding="utf-8")
    return status


def in_archive(name):
    """Whether this release's archive has a package of that name."""
    result = run("apt-cache", "show", "--no-all-versions", name)
    return result.returncode == 0 and re.search(rf"^Package: {re.escape(name)}$", result.stdout, re.MULTILINE)


# Once libglfw3 has both platforms, a release may drop the transitional
# libglfw3-wayland altogether: the package's Depends then finds libglfw3 alone.
WAYLAND_PACKAGE_IN_ARCHIVE = pytest.mark.skipif(not in_archive("libglfw3-wayland"),
                                                reason="this release's archive has no libglfw3-wayland")


def glfw_builds_conflict():
    """Whether this release's archive has two GLFW builds that cannot be
    installed together, rather than one that has both platforms."""
    fields = checked("apt-cache", "show", "--no-all-versions", "libglfw3-wayland")
    relations = " ".join(re.findall(r"^(?:Conflicts|Breaks): (.*)$", fields, re.MULTILINE))
    return bool(re.search(r"\blibglfw3\b(?!-)", relations))


def replaced_by_the_wayland_package():
    """What asking apt for libglfw3-wayland takes away: the X11 build, where
    the two conflict; nothing where it is a step on the way to libglfw3."""
    return {"libglfw3"} if glfw_builds_conflict() else set()


def without_glfw(directory):
    """This machine's dpkg status as a machine without any GLFW package has it."""
    stanzas = DPKG_STATUS.read_text(encoding="utf-8").strip("\n").split("\n\n")
    kept = [stanza for stanza in stanzas if not re.match(r"Package: libglfw3(-[a-z]+)?\n", stanza)]
    status = directory / "status"
    status.write_text("\n\n".join(kept) + "\n", encoding="utf-8")
    return status


def test_brings_libglfw3_to_a_machine_without_glfw(deb, tmp_path):
    # The first of the Depends' alternatives, which every release's archive has.
    installed, removed, plan = apt_plan(deb, status=without_glfw(tmp_path))
    assert {PACKAGE, "libglfw3"} <= installed and "libglfw3-wayland" not in installed, plan
    assert not removed, plan


@WAYLAND_PACKAGE_IN_ARCHIVE
def test_installs_beside_the_wayland_glfw_package(deb):
    installed, removed, plan = apt_plan(deb, "libglfw3-wayland")
    assert {PACKAGE, "libglfw3-wayland"} <= installed, plan
    assert removed == replaced_by_the_wayland_package(), plan


@WAYLAND_PACKAGE_IN_ARCHIVE
def test_stays_installed_when_the_wayland_glfw_package_comes(control, tmp_path):
    installed, removed, plan = apt_plan("libglfw3-wayland", status=with_installed(control, tmp_path))
    assert "libglfw3-wayland" in installed, plan
    # The package stays: nothing of it is removed with the X11 build.
    assert removed == replaced_by_the_wayland_package(), plan


def test_lintian_finds_no_errors(package_build):
    # The .changes names the source package and every binary one.
    changes = next(package_build.glob(f"{PACKAGE}_*.changes"))
    result = run("lintian", "--info", "--allow-root", changes)
    errors = [line for line in result.stdout.splitlines() if line.startswith("E:")]
    assert not errors, result.stdout
    # lintian exits 2 when it could not check at all; 1 only means tags.
    assert result.returncode in (0, 1), result.stdout + result.stderr


def test_launched_window_matches_its_desktop_entry(cmake_prefix, xserver):
    """Desktops tie a running window to its entry, and so to its name and
    icon in a dock or switcher, by the window's WM_CLASS."""
    entry = desktop_entry(cmake_prefix)
    command = entry["Exec"].split()
    env = xserver.env(PATH=f"{cmake_prefix / 'bin'}{os.pathsep}{os.environ.get('PATH', '')}")
    program = shutil.which(command[0], path=env["PATH"])
    process = subprocess.Popen([program, *command[1:]], env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    dpy = xwin.connect(xserver.display)
    try:
        window = xwin.find_window(dpy, entry["Name"], pid=process.pid, process=process)
        wm_class = window.get_wm_class()
        assert wm_class is not None and wm_class[1] == entry["StartupWMClass"], wm_class
        xwin.request_close(dpy, window)
        assert process.wait(timeout=20) == 0
    finally:
        dpy.close()
        if process.poll() is None:
            process.kill()
            process.wait()
