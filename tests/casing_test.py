#!/usr/bin/env python3
"""Tests of scripts/check-casing: the tree passes, and planted names in a header fail or pass.

    tests/casing_test.py SOURCE_DIR
"""
import os
import subprocess
import sys
import tempfile

SOURCE = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
CHECK = os.path.join(SOURCE, "scripts", "check-casing")

# (a line of a header, the name the check must refuse, or None when it passes)
CASES = [
    ("class endpointHostnameFilter {", "endpointHostnameFilter"),
    ("struct l3rrNodeInfo {", "l3rrNodeInfo"),
    ("class nodeRoutes final : public Base {", "nodeRoutes"),
    ("template <typename T>\nstruct entry {", "entry"),
    ("class peer;", "peer"),
    ("  void onNodeUpdate(const std::string& name);", "onNodeUpdate"),
    ("  std::string vtepMACForHost(const std::string& nodename, int ipVersion) const;", "vtepMACForHost"),
    ("bool nodeInOurSubnet(int family);", "nodeInOurSubnet"),
    ("class EndpointHostnameFilter {", None),  # upper camel case passes
    ("  void OnNodeUpdate(const std::string& name);", None),
    ("struct std::hash<nerova::Thing> {", None),  # a qualified specialisation
    ("  iterator begin() const;", None),  # lower case alone: the standard library's names
    ("  bool operator()(const A& a) const;", None),
    ("inline constexpr std::chrono::seconds kDefaultTimeout(30);", None),  # constants
    ("        const std::vector<int> selIDs(items.begin(), items.end());", None),  # a local in a body
    ("// class oldName was renamed", None),  # comments
    ("  int count = countOf(items);", None),  # a call, not a declaration
]


def run(root):
    done = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
    return done.returncode, done.stdout


def main():
    failures = []
    code, out = run(SOURCE)
    if code != 0:
        failures.append(f"the source tree fails the check:\n{out}")
    for line, refused in CASES:
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "lib", "thing"))
            with open(os.path.join(root, "lib", "thing", "thing.h"), "w") as f:
                f.write(f"#pragma once\n{line}\n")
            code, out = run(root)
            if refused and (code != 1 or not out.startswith("lib/thing/thing.h:") or refused not in out):
                failures.append(f"{line!r}: want {refused} refused, got exit {code}: {out!r}")
            if not refused and (code != 0 or out):
                failures.append(f"{line!r}: want a pass, got exit {code}: {out!r}")
    for failure in failures:
        print("FAIL:", failure)
    print(f"{len(CASES) + 1 - len(failures)} of {len(CASES) + 1} casing cases hold")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
