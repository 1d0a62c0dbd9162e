#!/usr/bin/env python3
# The reserved-address filter and block lookup, answered with Python's ipaddress module from
# their definitions, for lib/ipam/addr_filter_test.cc. One query a line on standard input, one
# answer a line on standard output:
#   R <prefix>...          the reserved prefixes from now on (no answer)
#   ip <address>           1 when a reserved prefix contains the address, else 0
#   some <prefix>          1 when a reserved prefix overlaps the prefix, else 0
#   whole <prefix>         1 when the reserved prefixes together hold every address of it
#   dedupe                 the reserved prefixes inside no other one (of two equal ones the
#                          later), smallest first then in list order, and "|" and their size sum
#   block <address> <len>  the network of that length holding the address
import ipaddress
import sys

reserved = []


def same_version(a, b):
    return a.version == b.version


def inside(inner, outer):
    return same_version(inner, outer) and inner.subnet_of(outer)


for line in sys.stdin:
    words = line.split()
    if not words:
        continue
    op = words[0]
    if op == "R":
        reserved = [ipaddress.ip_network(w, strict=False) for w in words[1:]]
        continue
    if op == "ip":
        a = ipaddress.ip_address(words[1])
        print(1 if any(a.version == e.version and a in e for e in reserved) else 0)
    elif op == "some":
        p = ipaddress.ip_network(words[1], strict=False)
        print(1 if any(same_version(e, p) and e.overlaps(p) for e in reserved) else 0)
    elif op == "whole":
        p = ipaddress.ip_network(words[1], strict=False)
        if any(inside(p, e) for e in reserved):
            print(1)
            continue
        parts = [e for e in reserved if inside(e, p)]
        covered = sum(n.num_addresses for n in ipaddress.collapse_addresses(parts)) if parts else 0
        print(1 if parts and covered == p.num_addresses else 0)
    elif op == "dedupe":
        kept = []
        for i, e in enumerate(reserved):
            dropped = any(j != i and inside(e, f) and (f != e or j > i) for j, f in enumerate(reserved))
            if not dropped:
                kept.append((e.num_addresses, i, e))
        kept.sort(key=lambda k: (k[0], k[1]))
        print(" ".join(str(k[2]) for k in kept) + " | " + str(sum(k[0] for k in kept)))
    elif op == "block":
        print(ipaddress.ip_network(words[1] + "/" + words[2], strict=False))
    else:
        sys.exit("unknown query: " + line)
