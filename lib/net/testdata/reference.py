# Reference answers of Python's ipaddress module for address and CIDR text.
#
# Each input line is "<operation> <hex of the input text>"; each output line answers one
# input line:
#
#   ip    -> "ok <str of ip_address>" or "err"
#   cidr  -> "ok <str of the interface's ip> <str of its network>" or "err"
#            (ip_interface also reads a bare address; a CIDR needs its "/")
import ipaddress
import sys


def answer(op, text):
    try:
        if op == "ip":
            return "ok " + str(ipaddress.ip_address(text))
        if op == "cidr":
            if "/" not in text:
                return "err"
            iface = ipaddress.ip_interface(text)
            return "ok %s %s" % (iface.ip, iface.network)
    except ValueError:
        return "err"
    return "unknown operation " + op


def main():
    for line in sys.stdin.buffer:
        op, _, hex_text = line.decode("ascii").strip("\n").partition(" ")
        text = bytes.fromhex(hex_text).decode("utf-8", "surrogateescape")
        sys.stdout.write(answer(op, text) + "\n")


main()
