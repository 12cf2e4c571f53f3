#!/usr/bin/env python3
"""Generate the OpenGL loader (include/glad/glad.h, src/glad.c) from gl.xml.

The work is parse -> select -> emit: parse() reads the registry as it is,
select() decides what one API version and profile contain, and the emit
functions turn that into C. Output depends only on the registry and the
options, so two runs give the same bytes.
"""

import argparse
import os
import re
import sys
import xml.etree.ElementTree as ET
from collections import namedtuple

# The registry's typedefs lean on KHR/khrplatform.h; the header spells these
# out itself so that it needs nothing beyond the standard C headers.
KHRONOS_TYPES = {f"khronos_{t}": t for t in
                 ("int8_t", "uint8_t", "int16_t", "uint16_t", "int32_t", "int64_t", "uint64_t", "intptr_t")}
KHRONOS_TYPES.update(khronos_ssize_t="ptrdiff_t", khronos_float_t="float")

# Headers whose declarations would clash with ours; we claim their guards.
SYSTEM_GUARDS = ["__gl_h_", "__gl_glcorearb_h_", "__glcorearb_h_", "__gl_glext_h_", "__glext_h_"]

# parse() gives types as (name, requires, api, C text) in registry order, enums
# as name -> [(api, value)], commands by name, and features with their
# <require>/<remove> blocks as (action, profile, api, [(kind, name)]).
Registry = namedtuple("Registry", "types enums commands features")
Feature = namedtuple("Feature", "api name number blocks")
Command = namedtuple("Command", "name result params ptypes")
# select() keeps the khronos_* types to spell out as (name, C type), the typedef
# texts, and per version the (name, value) enums and Commands it brings in.
Selection = namedtuple("Selection", "khronos types features")
Selected = namedtuple("Selected", "name number enums commands")


def c_text(elem, skip=()):
    """The C source an element stands for; <apientry/> is the calling convention."""
    parts = [elem.text or ""]
    for child in elem:
        if child.tag not in skip:
            parts.append("APIENTRY" if child.tag == "apientry" else c_text(child))
        parts.append(child.tail or "")
    return "".join(parts)


def parse(path):
    root = ET.parse(path).getroot()
    types = [(t.get("name") or t.findtext("name"), t.get("requires"), t.get("api"), c_text(t))
             for t in root.iterfind("types/type")]
    enums = {}
    for e in root.iterfind("enums/enum"):
        enums.setdefault(e.get("name"), []).append((e.get("api"), e.get("value") + e.get("type", "")))
    commands = {}
    for c in root.iterfind("commands/command"):
        proto = c.find("proto")
        name = proto.findtext("name")
        params = [" ".join(c_text(p).split()) for p in c.iterfind("param")]
        ptypes = frozenset(x.text for x in c.iter("ptype"))
        commands[name] = Command(name, c_text(proto, skip=("name",)).strip(), ", ".join(params) or "void", ptypes)
    features = []
    for f in root.iterfind("feature"):
        blocks = [(b.tag, b.get("profile"), b.get("api"), [(i.tag, i.get("name")) for i in b])
                  for b in f if b.tag in ("require", "remove")]
        number = tuple(int(n) for n in f.get("number").split("."))
        features.append(Feature(f.get("api"), f.get("name"), number, blocks))
    return Registry(types, enums, commands, features)


def select(registry, api, version, profile):
    features = [f for f in registry.features if f.api == api and f.number <= version]
    if not any(f.number == version for f in features):
        raise ValueError(f"the registry has no {api} version {'.'.join(map(str, version))}")

    # Walk the versions in order so that a later <remove> drops what an earlier
    # one required, and a later <require> can bring it back under a new owner.
    owner = {}
    for f in features:
        for action, block_profile, block_api, items in f.blocks:
            if block_profile not in (None, profile) or block_api not in (None, api):
                continue
            for item in items:
                if action == "require":
                    owner.setdefault(item, f.name)
                else:
                    owner.pop(item, None)

    def enum_value(name):
        values = [v for a, v in registry.enums.get(name, []) if a in (None, api)]
        if not values:
            raise ValueError(f"enum {name} has no value for {api}")
        return values[0]

    selected = []
    for f in features:
        mine = [(kind, name) for (kind, name), o in owner.items() if o == f.name]
        selected.append(Selected(
            f.name, f.number,
            [(name, enum_value(name)) for kind, name in mine if kind == "enum"],
            [registry.commands[name] for kind, name in mine if kind == "command"]))

    wanted = {name for kind, name in owner if kind == "type"}
    wanted |= {t for f in selected for c in f.commands for t in c.ptypes}
    requires = {name: r for name, r, type_api, _ in registry.types if type_api in (None, api)}
    pending = list(wanted)
    while pending:
        needed = requires.get(pending.pop())
        if needed and needed not in wanted:
            wanted.add(needed)
            pending.append(needed)
    types = [text for name, _, type_api, text in registry.types
             if name in wanted and name != "khrplatform" and type_api in (None, api)]

    used = set(re.findall(r"\bkhronos_\w+", "\n".join(types)))
    unknown = used - KHRONOS_TYPES.keys()
    if unknown:
        raise ValueError(f"no standard C type known for {', '.join(sorted(unknown))}")
    khronos = [(k, c) for k, c in KHRONOS_TYPES.items() if k in used]
    return Selection(khronos, types, selected)


def pfn(command):
    return f"PFN{command.name.upper()}PROC"


HEADER_PRELUDE = r"""
#include <stddef.h>
#include <stdint.h>

#ifndef APIENTRY
#if defined(_WIN32) && !defined(__CYGWIN__)
#define APIENTRY __stdcall
#else
#define APIENTRY
#endif
#endif
#ifndef APIENTRYP
#define APIENTRYP APIENTRY *
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef void *(*GLADloadproc)(const char *name);
struct gladGLversionStruct { int major; int minor; };
extern struct gladGLversionStruct GLVersion;
int gladLoadGLLoader(GLADloadproc load);

"""


def emit_header(sel, banner_text):
    out = [banner_text, "#ifndef GLAD_GLAD_H_\n#define GLAD_GLAD_H_\n\n",
           "#if " + " || ".join(f"defined({g})" for g in SYSTEM_GUARDS) + "\n",
           '#error "OpenGL header already included, include glad/glad.h before it"\n#endif\n',
           "/* Later includes of the system GL headers (GLFW's among them) see these and\n"
           " * add nothing, since this header already declares all they would. */\n"]
    out += [f"#define {g}\n" for g in SYSTEM_GUARDS]
    out.append(HEADER_PRELUDE)
    if sel.khronos:
        out.append("#ifndef __khrplatform_h_\n#define __khrplatform_h_\n")
        out += [f"typedef {c} {k};\n" for k, c in sel.khronos]
        out.append("#endif\n\n")
    out += [t + "\n" for t in sel.types]
    for f in sel.features:
        out.append(f"\n#define {f.name} 1\nextern int GLAD_{f.name};\n")
        out += [f"#define {name} {value}\n" for name, value in f.enums]
        for c in f.commands:
            space = "" if c.result.endswith("*") else " "
            out.append(f"typedef {c.result}{space}(APIENTRYP {pfn(c)})({c.params});\n"
                       f"extern {pfn(c)} glad_{c.name};\n#define {c.name} glad_{c.name}\n")
    out.append('\n#ifdef __cplusplus\n}\n#endif\n\n#endif\n')
    return "".join(out)


SOURCE_HELPERS = r"""
/* ISO C has no conversion from void * to a function pointer, so fetched
 * addresses are copied bytewise; that needs the two to be the same size,
 * as they are wherever dlsym-style lookup exists. */
typedef char glad_pointer_sizes_match[sizeof(void *) == sizeof(GLADloadproc) ? 1 : -1];

static void fetch(void *slot, GLADloadproc load, const char *name) {
    void *proc = load(name);
    memcpy(slot, &proc, sizeof proc);
}

static void *load_nothing(const char *name) {
    (void)name;
    return NULL;
}

/* The version string comes from the driver, so it is read by hand: at most
 * three digits per number means no overflow and no locale involved. */
static int read_number(const char **s) {
    int value = 0, digits = 0;
    while (**s >= '0' && **s <= '9') {
        if (++digits > 3) return -1;
        value = value * 10 + (**s - '0');
        ++*s;
    }
    return digits ? value : -1;
}

static void parse_version(const char *s) {
    static const char *const prefixes[] = {"OpenGL ES-CM ", "OpenGL ES-CL ", "OpenGL ES "};
    size_t i;
    int major, minor;
    for (i = 0; i < sizeof prefixes / sizeof prefixes[0]; ++i) {
        if (strncmp(s, prefixes[i], strlen(prefixes[i])) == 0) {
            s += strlen(prefixes[i]);
            break;
        }
    }
    major = read_number(&s);
    if (major < 1 || *s++ != '.') return;
    minor = read_number(&s);
    if (minor < 0) return;
    GLVersion.major = major;
    GLVersion.minor = minor;
}

static int at_least(int major, int minor) {
    return GLVersion.major > major || (GLVersion.major == major && GLVersion.minor >= minor);
}
"""

SOURCE_ENTRY = r"""
/* Versions the context lacks get null pointers, not whatever an earlier
 * call left there. */
int gladLoadGLLoader(GLADloadproc load) {
    PFNGLGETSTRINGPROC get_string = NULL;
    const char *version = NULL;
    GLVersion.major = GLVersion.minor = 0;
    fetch(&get_string, load, "glGetString");
    if (get_string != NULL) version = (const char *)get_string(GL_VERSION);
    if (version != NULL) parse_version(version);
"""


def emit_source(sel, banner_text):
    out = [banner_text, "#include <string.h>\n\n#include <glad/glad.h>\n\n",
           "struct gladGLversionStruct GLVersion = {0, 0};\n"]
    out += [f"int GLAD_{f.name} = 0;\n" for f in sel.features]
    out += [f"{pfn(c)} glad_{c.name} = NULL;\n" for f in sel.features for c in f.commands]
    out.append(SOURCE_HELPERS)
    for f in sel.features:
        out.append(f"\nstatic void load_{f.name}(GLADloadproc load) {{\n")
        if not f.commands:
            out.append("    (void)load;\n")
        out += [f'    fetch(&glad_{c.name}, load, "{c.name}");\n' for c in f.commands]
        out.append("}\n")
    out.append(SOURCE_ENTRY)
    out += [f"    GLAD_{f.name} = at_least({f.number[0]}, {f.number[1]});\n" for f in sel.features]
    out += [f"    load_{f.name}(GLAD_{f.name} ? load : load_nothing);\n" for f in sel.features]
    out.append("    return GLVersion.major != 0;\n}\n")
    return "".join(out)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--registry", required=True, help="path of gl.xml")
    parser.add_argument("--api", default="gl")
    parser.add_argument("--version", default="3.3", help="highest version covered, e.g. 3.3")
    parser.add_argument("--profile", default="compatibility", choices=["core", "compatibility"])
    parser.add_argument("--out", required=True, help="directory that receives include/ and src/")
    args = parser.parse_args(argv)
    if not re.fullmatch(r"\d+\.\d+", args.version):
        parser.error(f"--version wants major.minor, not {args.version!r}")
    version = tuple(int(n) for n in args.version.split("."))
    try:
        sel = select(parse(args.registry), args.api, version, args.profile)
    except (OSError, ET.ParseError, ValueError) as e:
        sys.exit(f"glad_gen.py: {args.registry}: {e}")
    text = (f"/* OpenGL loader for {args.api} {'.'.join(map(str, version))}, {args.profile} profile.\n"
            f" * Generated by glad_gen.py from {os.path.basename(args.registry)}; edit the generator,"
            " not this file. */\n")
    write(os.path.join(args.out, "include", "glad", "glad.h"), emit_header(sel, text))
    write(os.path.join(args.out, "src", "glad.c"), emit_source(sel, text))


if __name__ == "__main__":
    main()
