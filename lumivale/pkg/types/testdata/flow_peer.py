"""Python's protobuf runtime as an independent reader and writer of flow messages.

Usage: flow_peer.py GENERATED_DIR < lines "HEX"  -> lines "JSON HEX"
Each line is one encoded Flow ("-" for no bytes). The answer is the flow as JSON (field names
as in the schema, keys sorted, 64-bit numbers as texts, enumerations by name) and the flow
encoded again by Python.
"""
import sys

sys.path.insert(0, sys.argv[1])
from google.protobuf import json_format  # noqa: E402
import api_pb2 as pb  # noqa: E402

for line in sys.stdin:
    body = line.strip()
    flow = pb.Flow.FromString(b"" if body == "-" else bytes.fromhex(body))
    text = json_format.MessageToJson(flow, preserving_proto_field_name=True, indent=None, sort_keys=True)
    data = flow.SerializeToString()
    print(text, data.hex() if data else "-")
