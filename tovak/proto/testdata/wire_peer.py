"""Python's protobuf runtime as an independent peer of our C++ encoding.

Usage: wire_peer.py GENERATED_DIR echo   < lines "Type HEX"  -> lines "Type HEX CASE"
       wire_peer.py GENERATED_DIR build  -> lines "LABEL Type HEX"

echo decodes each message (an empty body is written "-"), re-encodes it deterministically
and names the payload case of an envelope ("-" when none is set or the type has none).
build encodes a few messages of its own for the C++ side to read.
"""
import sys

sys.path.insert(0, sys.argv[1])
import tovakbackend_pb2 as pb  # noqa: E402


def hexof(data):
    return data.hex() if data else "-"


def echo():
    for line in sys.stdin:
        name, body = line.split()
        msg = getattr(pb, name).FromString(b"" if body == "-" else bytes.fromhex(body))
        case = None
        if msg.DESCRIPTOR.oneofs_by_name.get("payload") is not None:
            case = msg.WhichOneof("payload")
        print(name, hexof(msg.SerializeToString(deterministic=True)), case or "-")


def build():
    out = []

    # No type on the wire: the receiver reads IP (0).
    s = pb.IPSetUpdate(id="s:abc", members=["10.0.0.1/32", "10.0.0.2/32"])
    out.append(("ipset-no-type", s))

    # An envelope with no payload case, only a sequence number.
    out.append(("envelope-no-case", pb.ToDataplane(sequence_number=7)))

    # Both maps of a configuration update.
    c = pb.ToDataplane()
    c.config_update.config["LogSeverityScreen"] = "Info"
    c.config_update.config["Unknown"] = "x"
    c.config_update.source_to_raw_config[4].source = "config file"
    c.config_update.source_to_raw_config[4].config["LogSeverityScreen"] = "Info"
    c.config_update.source_to_raw_config[5].source = "environment variable"
    out.append(("config-maps", c))

    # Oneof members, one of them zero, and an absent IP version.
    r = pb.Rule(action="allow")
    r.protocol.name = "TCP"
    r.icmp_type_code.type = 8
    r.not_icmp_type = 0
    out.append(("rule-oneofs", r))

    # A trace of no policy, and statistics by protocol name without an action.
    t = pb.DataplaneStats(src_ip="10.0.0.1", dst_ip="10.0.0.2", src_port=40000, dst_port=80)
    t.protocol.name = "TCP"
    t.rules.add(none=True, direction=pb.RuleTrace.OUTBOUND, rule_num=3)
    t.stats.add(direction=pb.Statistic.OUT, relativity=pb.Statistic.DELTA, kind=pb.Statistic.BYTES, value=1500)
    out.append(("stats", t))

    # A field this schema does not know (number 99, varint 7) after a known one.
    w = pb.WireguardStatusUpdate(public_key="k").SerializeToString() + bytes([0x98, 0x06, 0x07])
    out.append(("unknown-field", (pb.WireguardStatusUpdate, w)))

    for label, msg in out:
        if isinstance(msg, tuple):
            cls, data = msg
            print(label, cls.DESCRIPTOR.name, hexof(data))
        else:
            print(label, msg.DESCRIPTOR.name, hexof(msg.SerializeToString(deterministic=True)))


{"echo": echo, "build": build}[sys.argv[2]]()
