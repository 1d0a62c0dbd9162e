"""Decodes dataplane messages with Python's protobuf runtime and prints chosen fields.

Input lines: "<message type> <hex of its wire encoding>". Output: one line per message, the
type and the fields a dataplane reads of it, as "name=value" items.
Usage: decode_messages.py <folder holding tovakbackend_pb2.py>
"""
import binascii
import sys

sys.path.insert(0, sys.argv[1])
import tovakbackend_pb2 as pb  # noqa: E402


def describe(kind, msg):
    if kind == "IPSetUpdate":
        return ["id=" + msg.id, "type=" + pb.IPSetUpdate.IPSetType.Name(msg.type),
                "members=" + ",".join(sorted(msg.members))]
    if kind == "ActivePolicyUpdate":
        return ["name=" + msg.id.name, "kind=" + msg.id.kind, "tier=" + msg.policy.tier,
                "inbound=" + str(len(msg.policy.inbound_rules)),
                "src_ip_set_ids=" + ",".join(r for rule in msg.policy.inbound_rules for r in rule.src_ip_set_ids)]
    if kind == "WorkloadEndpointUpdate":
        tiers = [t.name + ":" + "/".join(p.name for p in t.ingress_policies) for t in msg.endpoint.tiers]
        return ["workload=" + msg.id.workload_id, "endpoint=" + msg.id.endpoint_id, "state=" + msg.endpoint.state,
                "ipv4=" + ",".join(msg.endpoint.ipv4_nets), "tiers=" + ";".join(tiers)]
    return []


for line in sys.stdin:
    kind, _, data = line.strip().partition(" ")
    msg = getattr(pb, kind)()
    msg.ParseFromString(binascii.unhexlify(data))
    print(" ".join([kind] + describe(kind, msg)))
