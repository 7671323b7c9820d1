#!/usr/bin/env python3
"""Checks the layering of the libraries: what each one includes, what its
CMakeLists.txt declares, and the layer table of CONTRIBUTING.md.

A unit is a folder built as one library or program:
  src/NAME/    the layer NAME (orvane_layer(NAME DEPS orv_A orv_B ...)),
               its headers included as "NAME/..."
  client/      the client library and pelorin, included as "client/..."
  tools/NAME/  one outside program, included as "tools/NAME/..."
Its declared dependencies are the orv_* libraries its CMakeLists.txt names
in orvane_layer(... DEPS ...), target_link_libraries(...) and
orvane_tool_test(... LIBS ...), not those that come along with them.

What fails:
  - a file that includes a header of a unit that is neither its own nor
    among the declared dependencies ("path:line: includes "x/y.h" ...");
  - a declared dependency of a library whose headers none of its files
    includes (the list names exactly what the library includes);
  - a layer table in CONTRIBUTING.md (the indented block after the line
    that says each library's CMakeLists.txt "names exactly the libraries")
    whose rows differ from what src/*/CMakeLists.txt and
    client/CMakeLists.txt declare, or where a layer uses one listed after
    it.

    layers.py [ROOT]      checks the tree at ROOT (default: the working folder)
    layers.py --self-test checks the checker on its table of fake trees

Exit status 0 when nothing is found; otherwise each finding is printed on a
line and the status is 1.
"""
import os
import re
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')
# The sentence before the table in CONTRIBUTING.md.
TABLE_MARK = "names exactly the libraries"


def cmake_calls(text):
    """(command, [arguments]) for every call in a CMakeLists.txt."""
    text = re.sub(r"#[^\n]*", "", text)
    calls = []
    for m in re.finditer(r"\b([A-Za-z_]\w*)\s*\(", text):
        depth, k = 1, m.end()
        while k < len(text) and depth:
            depth += {"(": 1, ")": -1}.get(text[k], 0)
            k += 1
        calls.append((m.group(1).lower(), text[m.end():k - 1].split()))
    return calls


def declared(cmake_text):
    """The orv_* libraries a CMakeLists.txt uses, but not those it defines,
    as unit names ("base", "client")."""
    own, uses = set(), set()
    for command, args in cmake_calls(cmake_text):
        if command == "orvane_layer" and args:
            own.add(args[0])
            if "DEPS" in args:
                uses.update(args[args.index("DEPS") + 1:])
        elif command == "add_library" and args:
            own.add(args[0])
        elif command == "target_link_libraries":
            uses.update(args[1:])
        elif command == "orvane_tool_test" and "LIBS" in args:
            rest = args[args.index("LIBS") + 1:]
            keyword = next((k for k, word in enumerate(rest) if re.fullmatch(r"[A-Z]+", word)), len(rest))
            uses.update(rest[:keyword])
    name = lambda lib: lib[len("orv_"):] if lib.startswith("orv_") else lib
    return {name(lib) for lib in uses if re.fullmatch(r"orv_\w+", lib)} - {name(lib) for lib in own}


def units(root):
    """{unit: (folder, include prefix, declared deps)}."""
    found = {}
    for top, prefix in (("src", ""), ("tools", "tools/")):
        base = os.path.join(root, top)
        if not os.path.isdir(base):
            continue
        for name in sorted(os.listdir(base)):
            folder = os.path.join(base, name)
            cmake = os.path.join(folder, "CMakeLists.txt")
            if os.path.isfile(cmake):
                with open(cmake, encoding="utf-8") as f:
                    deps = declared(f.read())
                found[prefix + name] = (folder, prefix + name + "/", deps)
    cmake = os.path.join(root, "client", "CMakeLists.txt")
    if os.path.isfile(cmake):
        with open(cmake, encoding="utf-8") as f:
            deps = declared(f.read())
        found["client"] = (os.path.join(root, "client"), "client/", deps)
    return found


def owner(include, all_units):
    """The unit whose header `include` names, or None (a system header)."""
    for name, (_, prefix, _) in all_units.items():
        if include.startswith(prefix):
            return name
    if include.startswith("tools/"):
        return "tools"
    return None


def layer_table(root):
    """(rows, line number) of CONTRIBUTING.md's layer table: rows as
    [(layer, [deps])] in their order; None when there is no table."""
    path = os.path.join(root, "CONTRIBUTING.md")
    if not os.path.isfile(path):
        return None
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    for at, line in enumerate(lines):
        if TABLE_MARK in line:
            break
    else:
        return None
    rows = []
    k = at + 1
    while k < len(lines) and lines[k].strip() and not lines[k].startswith("    "):
        k += 1  # the rest of the paragraph
    while k < len(lines) and not lines[k].strip():
        k += 1
    if k == len(lines) or not lines[k].startswith("    "):
        return None
    first = k + 1
    while k < len(lines) and lines[k].startswith("    "):
        words = lines[k].split("(")[0].split(None, 1)
        deps = [d.strip() for d in words[1].split(",")] if len(words) > 1 else []
        rows.append((words[0], [d for d in deps if d]))
        k += 1
    return rows, first


def findings(root):
    """Every violation in the tree at `root`, as printable lines."""
    out = []
    all_units = units(root)
    included = {name: set() for name in all_units}
    for name, (folder, prefix, deps) in sorted(all_units.items()):
        for top, subfolders, files in sorted(os.walk(folder)):
            subfolders.sort()
            for file in sorted(files):
                if not file.endswith((".cc", ".h")):
                    continue
                path = os.path.join(top, file)
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read().split("\n")
                for number, line in enumerate(text, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = owner(m.group(1), all_units)
                    if target is None or target == name:
                        continue
                    included[name].add(target)
                    if target not in deps:
                        out.append('%s:%d: includes "%s", but %s does not depend on %s (declared: %s)' %
                                   (os.path.relpath(path, root), number, m.group(1), name, target,
                                    ", ".join(sorted(deps)) or "none"))
    for name, (folder, _, deps) in sorted(all_units.items()):
        for dep in sorted(deps - included[name]):
            out.append("%s: %s declares %s, but no file of it includes a header of %s" %
                       (os.path.relpath(os.path.join(folder, "CMakeLists.txt"), root), name, dep, dep))

    libraries = {name: deps for name, (_, _, deps) in all_units.items() if not name.startswith("tools/")}
    table = layer_table(root)
    if table is None:
        out.append('CONTRIBUTING.md: no layer table (an indented block after the line "... %s ...")' %
                   TABLE_MARK)
        return out
    rows, first = table
    seen = []
    for k, (layer, deps) in enumerate(rows):
        where = "CONTRIBUTING.md:%d" % (first + k)
        if layer not in libraries:
            out.append("%s: the layer table names %s, which no CMakeLists.txt defines" % (where, layer))
        elif set(deps) != libraries[layer]:
            out.append("%s: the layer table gives %s as %s, its CMakeLists.txt declares %s" %
                       (where, layer, ", ".join(deps) or "(none)", ", ".join(sorted(libraries[layer])) or "(none)"))
        for dep in deps:
            if dep not in seen:
                out.append("%s: %s uses %s, which the table lists after it or not at all" % (where, layer, dep))
        seen.append(layer)
    for layer in sorted(set(libraries) - {layer for layer, _ in rows}):
        out.append("CONTRIBUTING.md:%d: the layer table has no row for %s" % (first, layer))
    return out


TABLE = """Each library's CMakeLists.txt names exactly the libraries whose headers it
includes:

    base     (none)
    config   base
    queues   base
    store    queues, config, base
    client   base
"""
CMAKES = {
    "src/base/CMakeLists.txt": "orvane_layer(base)\n",
    "src/config/CMakeLists.txt": "orvane_layer(config DEPS orv_base)\n",
    "src/queues/CMakeLists.txt": "orvane_layer(queues DEPS orv_base)\n",
    "src/store/CMakeLists.txt": "orvane_layer(store DEPS orv_queues orv_config\n  orv_base)  # orv_server\n",
    "client/CMakeLists.txt": "add_library(orv_client STATIC a.cc)\ntarget_link_libraries(orv_client PUBLIC orv_base)\n",
    "tools/vdrive/CMakeLists.txt": "add_executable(vdrive main.cc)\ntarget_link_libraries(vdrive PRIVATE orv_base)\n",
    "tools/orvprio/CMakeLists.txt":
        "add_executable(Orvprio p.cc)\n"
        "orvane_tool_test(p_test PROGRAM Orvprio LIBS ${X_LIBRARIES} orv_queues orv_base DEFINES X=1 orv_store)\n",
}
SOURCES = {
    "src/base/log.h": '#include <string>\n#include "base/sys.h"\n',
    "src/config/config.h": '#include "base/log.h"\n',
    "src/queues/job_table.h": '#include "base/log.h"\n// #include "store/store.h"\n',
    "src/store/store.cc": '#include "store/store.h"\n#include "queues/job_table.h"\n#include "config/config.h"\n'
                          '#include "base/sys.h"\n',
    "client/client.cc": '#include "client/client.h"\n#include "base/log.h"\n',
    "tools/vdrive/main.cc": '#include "tools/vdrive/state.h"\n#include "base/sys.h"\n',
    "tools/orvprio/p_test.cc": '#include "queues/job_table.h"\n#include "base/log.h"\n',
}

# Each case: what it changes in the fake tree above (a path and its new
# text, appended when it starts with "+"), and the start of every finding
# (none for the tree as it is).
CASES = [
    ({}, []),
    # An upward include, in a header and in a source; and in the angle form.
    ({"src/queues/job_table.h": '+#include "store/store.h"\n'},
     ['src/queues/job_table.h:3: includes "store/store.h", but queues does not depend on store']),
    ({"src/config/values_test.cc": '#include "config/config.h"\n  #  include <queues/service_queue.h>\n'},
     ['src/config/values_test.cc:2: includes "queues/service_queue.h", but config does not depend on queues']),
    # A layer's own header of a lower layer it does not declare.
    ({"src/queues/job_table.h": '+#include "config/config.h"\n'},
     ['src/queues/job_table.h:3: includes "config/config.h", but queues does not depend on config']),
    # The client includes the server; a shipped tool includes the virtual drive.
    ({"client/client.cc": '+#include "store/store.h"\n'},
     ['client/client.cc:3: includes "store/store.h", but client does not depend on store']),
    ({"tools/orvprio/p.cc": '#include "tools/vdrive/state.h"\n'},
     ['tools/orvprio/p.cc:1: includes "tools/vdrive/state.h", but tools/orvprio does not depend on tools/vdrive']),
    ({"src/queues/x.cc": '#include "tools/orvcheck/orvcheck.h"\n'},
     ['src/queues/x.cc:1: includes "tools/orvcheck/orvcheck.h", but queues does not depend on tools']),
    # Declared in CMake, so the include passes, but the table says otherwise.
    ({"src/queues/CMakeLists.txt": "orvane_layer(queues DEPS orv_config orv_base)\n",
      "src/queues/job_table.h": '+#include "config/config.h"\n'},
     ["CONTRIBUTING.md:6: the layer table gives queues as base, its CMakeLists.txt declares base, config"]),
    # A dependency declared and never included.
    ({"src/queues/CMakeLists.txt": "orvane_layer(queues DEPS orv_config orv_base)\n"},
     ["src/queues/CMakeLists.txt: queues declares config, but no file of it includes a header of config",
      "CONTRIBUTING.md:6: the layer table gives queues as base"]),
    # The table: a layer above its user, a missing row, an unknown layer.
    ({"CONTRIBUTING.md": TABLE.replace("    config   base\n", "") + "    config   base\n"},
     ["CONTRIBUTING.md:6: store uses config, which the table lists after it"]),
    ({"CONTRIBUTING.md": TABLE.replace("    client   base\n", "")},
     ["CONTRIBUTING.md:4: the layer table has no row for client"]),
    ({"CONTRIBUTING.md": TABLE + "    web      base\n"},
     ["CONTRIBUTING.md:9: the layer table names web, which no CMakeLists.txt defines"]),
    ({"CONTRIBUTING.md": "Layers:\n\n    base     (none)\n"}, ["CONTRIBUTING.md: no layer table"]),
]


def self_test():
    failed = 0
    for changes, expected in CASES:
        with tempfile.TemporaryDirectory() as root:
            files = dict(CMAKES, **SOURCES)
            files["CONTRIBUTING.md"] = TABLE
            for path, text in changes.items():
                files[path] = files.get(path, "") + text[1:] if text.startswith("+") else text
            for path, text in files.items():
                os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
                with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                    f.write(text)
            got = findings(root)
        ok = len(got) == len(expected) and all(g.startswith(e) for g, e in zip(got, expected))
        if not ok:
            failed += 1
            print("case %s:\n  expected %s\n  got      %s" % (changes, expected, got))
    print("%d passed, %d failed" % (len(CASES) - failed, failed))
    return 1 if failed else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) > 2 or (len(argv) == 2 and argv[1].startswith("-")):
        print(__doc__, file=sys.stderr)
        return 2
    found = findings(argv[1] if len(argv) == 2 else ".")
    for line in found:
        print(line)
    if found:
        print("Include only the layers a library declares, and keep CONTRIBUTING.md's layer table and the "
              "CMakeLists.txt files alike (see tests/lint/layers.py).")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
