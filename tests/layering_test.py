#!/usr/bin/env python3
"""Tests of scripts/check-layering: the tree passes, and planted includes fail or pass by floor and
by room, and files under a top folder on no floor fail.

    tests/layering_test.py SOURCE_DIR
"""
import os
import subprocess
import sys
import tempfile

SOURCE = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
CHECK = os.path.join(SOURCE, "scripts", "check-layering")

# (file, the header it includes, whether the check must refuse it)
CASES = [
    ("lib/std/kit/a.h", "platform/log/log.h", True),  # the kit includes the platform
    ("platform/hns/a.cc", "lib/ipam/ipam.h", True),  # the platform includes the rest of lib
    ("api/a.cc", "lib/backend/model/key.h", True),
    ("crypto/pkg/tls/a.cc", "tovak/calc/a.h", True),
    ("lib/ipam/a.cc", "tovak/ip/cidr.h", True),
    ("tovak/calc/a.cc", "cmd/nerova-windows/main.h", True),
    ("lib/ipam/a.cc", "tests/support/temp_dir.h", True),  # product code never includes tests
    ("api/a.cc", "bench/allocation_counter.h", True),
    ("lib/ipam/a_test.cc", "tests/support/temp_dir.h", False),  # test code may
    ("platform/tls/testing.h", "tests/support/temp_dir.h", False),
    ("lib/std/json/fuzz_test.cc", "tests/support/fuzz_input.h", False),
    ("platform/hns/a_test.cc", "lib/ipam/ipam.h", True),  # but not a floor above its own
    ("tovak/calc/a.cc", "lib/std/json/json.h", False),  # downward and level includes pass
    ("lib/ipam/a.cc", "lib/backend/model/key.h", False),
    ("lib/ipam/a.cc", "pkg/buildinfo/buildinfo.h", False),
    ("crypto/pkg/tls/a.cc", "api/ippool.h", False),
    ("cmd/nerova-windows/a.cc", "tovak/calc/a.h", False),
    ("tests/support/a.h", "cmd/nerova-windows/main.h", False),
    ("lib/ipam/a.cc", "ipam.pb.h", False),  # generated headers belong to no floor
    ("lib/ipam/a.cc", "confd/template.h", True),  # the plugins and daemons stand above lib and tovak
    ("tovak/calc/a.cc", "node/startup.h", True),
    ("binder/a.cc", "cni-plugin/plugin.h", True),
    ("lib/ipam/a.cc", "binder/binder.h", True),  # and so do the agent's neighbours
    ("platform/hns/a.cc", "lumivale/a.h", True),
    ("binder/a.cc", "lib/ipam/ipam.h", False),
    ("app-policy/a.cc", "tovak/proto/messages.h", False),
    ("lumivale/a.cc", "tovak/calc/pipeline/event.h", False),
    ("node/a.cc", "tovak/calc/a.h", False),
    ("node/a.cc", "cni-plugin/ipam/ipam.h", False),  # node includes the plugin
    ("cni-plugin/a.cc", "node/startup.h", False),  # and the other way round (the installer runs the refresher)
    ("confd/a.cc", "cni-plugin/plugin.h", True),
    ("cni-plugin/a.cc", "confd/template.h", True),
    ("cni-plugin/a.cc", "tovak/calc/a.h", True),  # neither the plugin nor confd includes the agent
    ("confd/a.cc", "tovak/config/config.h", True),
    ("cni-plugin/a.cc", "lib/ipam/ipam.h", False),
    ("cmd/nerova-windows/a.cc", "confd/template.h", False),
    ("lib/ipam/a.cc", "gadgets/a.h", True),  # an include of a top folder on no floor
    ("tovak/dataplane/windows/a.cc", "tovak/calc/pipeline/event.h", False),  # the graph's output
    ("tovak/policysync/a.cc", "tovak/calc/pipeline/pipeline_callbacks.h", False),
    ("tovak/collector/a.cc", "tovak/calc/lookups/lookups_cache.h", False),  # and the collector's caches
    ("tovak/dataplane/a.cc", "tovak/calc/sequencer/event_sequencer.h", True),  # but nothing else of the graph
    ("tovak/policysync/a.cc", "tovak/calc/lookups/rule_id.h", True),
    ("tovak/collector/a.cc", "tovak/calc/driver/async_calc_graph.h", True),
    ("tovak/collector/a.cc", "tovak/calc/rule_scanner.h", True),
    ("tovak/daemon/a.cc", "tovak/calc/driver/async_calc_graph.h", False),
]

# Files under a top folder on no floor: refused whatever they include.
PLANTED = ["gadgets/a.cc", "cni_plugin/a.h", "tovak2/calc/a.cc"]

# A tree of rooms: low <- mid (PUBLIC) <- top (PRIVATE), and other, whose test alone links low.
ROOMS = {
    "lib/low/CMakeLists.txt": "add_library(nerova_lib_low low.cc)\n",
    "lib/mid/CMakeLists.txt": "add_library(nerova_lib_mid mid.cc)\n"
                              "target_link_libraries(nerova_lib_mid\n  PUBLIC nerova_lib_low absl::strings)\n",
    "lib/top/CMakeLists.txt": "# The top room.\nadd_library(nerova_lib_top top.cc top_more.cc)\n"
                              "target_link_libraries(nerova_lib_top PRIVATE nerova_lib_mid)\n",
    "lib/other/CMakeLists.txt": "add_library(nerova_lib_other other.cc)\n"
                                "nerova_test(nerova_lib_other_test\n  SOURCES other_test.cc\n"
                                "  LIBS nerova_lib_other nerova_lib_low)\n",
    "lib/user/CMakeLists.txt": "add_library(nerova_lib_user user.cc)\n"
                               "target_link_libraries(nerova_lib_user PUBLIC nerova_lib_top)\n",
}
# (file, the header it includes, whether the check must refuse it)
ROOM_CASES = [
    ("lib/top/top.cc", "lib/mid/mid.h", False),  # a linked room
    ("lib/top/top_more.cc", "lib/low/low.h", False),  # handed on by a PUBLIC link
    ("lib/top/top.h", "lib/mid/mid.h", False),  # a header belongs to the targets of its source
    ("lib/top/top.cc", "lib/top/top_internal.h", False),  # its own room
    ("lib/top/top.cc", "lib/headers/flags.h", False),  # a room without targets is not checked
    ("lib/top/top.cc", "lib/other/other.h", True),  # a room it does not link
    ("lib/top/top_testing.h", "lib/other/other.h", True),
    ("lib/mid/mid.cc", "lib/top/top.h", True),  # the room that links it
    ("lib/user/user.cc", "lib/mid/mid.h", True),  # a PRIVATE link is not handed on
    ("lib/other/other_test.cc", "lib/low/low.h", False),  # the test's own links
    ("lib/other/other.cc", "lib/low/low.h", True),  # are not the library's
]


def run(root):
    done = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
    return done.returncode, done.stdout


def write(root, path, text):
    path = os.path.join(root, path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def check_includes(cases, tree, failures):
    for source, header, refused in cases:
        with tempfile.TemporaryDirectory() as root:
            for path, text in tree.items():
                write(root, path, text)
            write(root, source, f'#pragma once\n#include "{header}"\n#include <vector>\n')
            code, out = run(root)
            if refused and (code != 1 or f"{source}:2: " not in out or header not in out):
                failures.append(f"{source} including {header}: want a refusal at line 2, got exit {code}: {out!r}")
            if not refused and (code != 0 or out):
                failures.append(f"{source} including {header}: want a pass, got exit {code}: {out!r}")


def main():
    failures = []
    code, out = run(SOURCE)
    if code != 0:
        failures.append(f"the source tree fails the check:\n{out}")
    check_includes(CASES, {}, failures)
    check_includes(ROOM_CASES, ROOMS, failures)
    for source in PLANTED:
        with tempfile.TemporaryDirectory() as root:
            write(root, source, '#pragma once\n#include <vector>\n')
            code, out = run(root)
            if code != 1 or not out.startswith(f"{source}: ") or "on no floor" not in out:
                failures.append(f"{source}: want a refusal of its top folder, got exit {code}: {out!r}")
    total = len(CASES) + len(ROOM_CASES) + len(PLANTED) + 1
    for failure in failures:
        print("FAIL:", failure)
    print(f"{total - len(failures)} of {total} layering cases hold")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
