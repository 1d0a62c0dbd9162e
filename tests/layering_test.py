#!/usr/bin/env python3
"""Tests of scripts/check-layering: the tree passes, and planted includes fail or pass by floor.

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
]


def run(root):
    done = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
    return done.returncode, done.stdout


def main():
    failures = []
    code, out = run(SOURCE)
    if code != 0:
        failures.append(f"the source tree fails the check:\n{out}")
    for source, header, refused in CASES:
        with tempfile.TemporaryDirectory() as root:
            path = os.path.join(root, source)
            os.makedirs(os.path.dirname(path))
            with open(path, "w") as f:
                f.write(f'#pragma once\n#include "{header}"\n#include <vector>\n')
            code, out = run(root)
            if refused and (code != 1 or f"{source}:2: " not in out or header not in out):
                failures.append(f"{source} including {header}: want a refusal at line 2, got exit {code}: {out!r}")
            if not refused and (code != 0 or out):
                failures.append(f"{source} including {header}: want a pass, got exit {code}: {out!r}")
    for failure in failures:
        print("FAIL:", failure)
    print(f"{len(CASES) + 1 - len(failures)} of {len(CASES) + 1} layering cases hold")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
