#!/usr/bin/env python3
# The blocks of a pool in the order of a walk from a given start, answered with Python's
# ipaddress module, for lib/ipam/block_search_test.cc. One query a line on standard input:
#   <pool cidr> <block size> <start> <count>
# answered by one line: the number of blocks of the pool, then the first <count> blocks of the
# walk start, start+1, ..., last, first, ... (each block once), separated by blanks.
import ipaddress
import sys

for line in sys.stdin:
    pool_text, block_size, start, count = line.split()
    pool = ipaddress.ip_network(pool_text)
    block_size, start, count = int(block_size), int(start), int(count)
    blocks = 2 ** (block_size - pool.prefixlen) if block_size >= pool.prefixlen else 0
    size = 2 ** (pool.max_prefixlen - block_size)
    base = int(pool.network_address)
    out = [str(blocks)]
    for i in range(min(count, blocks)):
        index = (start + i) % blocks
        out.append(str(ipaddress.ip_network((base + index * size, block_size))))
    print(" ".join(out))
