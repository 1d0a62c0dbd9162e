#!/usr/bin/env python3
# The address counts of a pool with reservations and blocks taken out, answered with Python's
# ipaddress module, for lib/ipam/utilization_test.cc. One query a line on standard input:
#   <pool cidr> | <reserved cidr> ... | <block cidr> ...
# answered by one line: the pool's size, the addresses reservations take from it, the
# addresses left outside reservations and blocks (all exact, before any clamping), then "|"
# and the minimal prefixes of the pool less the reservations, in address order.
import ipaddress
import sys


def subtract(nets, taken):
    out = []
    for net in nets:
        if net.version != taken.version or not net.overlaps(taken):
            out.append(net)
        elif taken.supernet_of(net):
            continue
        else:
            out.extend(net.address_exclude(taken))
    return out


def count(nets):
    return sum(n.num_addresses for n in nets)


for line in sys.stdin:
    pool_text, reserved_text, blocks_text = line.rstrip("\n").split("|")
    pool = ipaddress.ip_network(pool_text.strip())
    left = [pool]
    for r in reserved_text.split():
        left = subtract(left, ipaddress.ip_network(r))
    left = sorted(ipaddress.collapse_addresses(left))
    outside = list(left)
    for b in blocks_text.split():
        outside = subtract(outside, ipaddress.ip_network(b))
    print(" ".join([str(pool.num_addresses), str(pool.num_addresses - count(left)), str(count(outside)), "|"] +
                   [str(n) for n in left]))
