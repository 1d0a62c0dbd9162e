# Rule IDs computed independently with Python's protobuf runtime and hashlib.
#   rule_ids.py <folder of tovakbackend_pb2.py>   < lists on standard input
# Input lines: "S <seed in hex>" starts a list, "R <rule in text format, in hex>" adds a rule
# to it, "E" ends it and prints its IDs on one line, separated by spaces ("-" for none).
# A rule's ID: h = SHA-224(seed); per rule h = SHA-224(h + the rule's deterministic encoding
# with rule_id cleared); the ID is the first 16 characters of h in unpadded URL-safe base64.
import base64
import hashlib
import sys

sys.path.insert(0, sys.argv[1])
import tovakbackend_pb2 as pb  # noqa: E402
from google.protobuf import text_format  # noqa: E402

seed, rules = b"", []
for line in sys.stdin.read().splitlines():
    kind, _, arg = line.partition(" ")
    if kind == "S":
        seed, rules = bytes.fromhex(arg), []
    elif kind == "R":
        rules.append(text_format.Parse(bytes.fromhex(arg).decode(), pb.Rule()))
    elif kind == "E":
        h = hashlib.sha224(seed).digest()
        ids = []
        for rule in rules:
            rule.ClearField("rule_id")
            h = hashlib.sha224(h + rule.SerializeToString(deterministic=True)).digest()
            ids.append(base64.urlsafe_b64encode(h).decode().rstrip("=")[:16])
        print(" ".join(ids) if ids else "-")
