"""Policy-sync clients over python3-grpcio, with generic calls on the method paths, driven by
commands on standard input. Usage: policysync_client.py GENERATED_DIR.

Commands, one a line:
  sync NAME SOCKET    a Sync call that reads and prints every message
  report SOCKET       a Report call
  quit
Printed lines (flushed at once):
  NAME msg TEXT       one streamed envelope (see describe)
  NAME end CODE DETAILS   how a call ended
  report successful BOOL | report error CODE DETAILS
"""
import sys
import threading

sys.path.insert(0, sys.argv[1])
import grpc  # noqa: E402
import tovakbackend_pb2 as pb  # noqa: E402

lock = threading.Lock()
calls = []


def say(*words):
    with lock:
        print(*words, flush=True)


def describe(msg):
    case = msg.WhichOneof("payload")
    m = getattr(msg, case)
    if case == "ipset_update":
        return "IPSet %s %d" % (m.id, len(m.members))
    if case == "ipset_delta_update":
        return "Delta %s +%d -%d" % (m.id, len(m.added_members), len(m.removed_members))
    if case == "ipset_remove":
        return "IPSetRemove " + m.id
    if case in ("active_policy_update", "active_policy_remove"):
        return ("Policy " if case.endswith("update") else "PolicyRemove ") + m.id.name
    if case in ("active_profile_update", "active_profile_remove"):
        return ("Profile " if case.endswith("update") else "ProfileRemove ") + m.id.name
    if case == "workload_endpoint_update":
        return "Wep " + m.id.workload_id
    if case == "workload_endpoint_remove":
        return "WepRemove " + m.id.workload_id
    if case == "service_account_update":
        return "SA " + m.id.name
    if case == "namespace_update":
        return "NS " + m.id.name
    if case == "in_sync":
        return "InSync"
    return case


def channel(socket):
    # A connection of its own for every channel: no call rides on another channel's connection.
    return grpc.insecure_channel("unix:" + socket, options=[("grpc.use_local_subchannel_pool", 1)])


def start_sync(name, socket):
    ch = channel(socket)
    sync = ch.unary_stream("/tovak.PolicySync/Sync", request_serializer=pb.SyncRequest.SerializeToString,
                           response_deserializer=pb.ToDataplane.FromString)
    call = sync(pb.SyncRequest(), timeout=120)
    calls.append((ch, call))

    def ended(c):
        say(name, "end", c.code().value[0], c.details() or "")

    def reader():
        try:
            for msg in call:
                say(name, "msg", describe(msg))
        except grpc.RpcError:
            pass
        ended(call)

    threading.Thread(target=reader, daemon=True).start()


def report(socket):
    ch = channel(socket)
    rpc = ch.unary_unary("/tovak.PolicySync/Report", request_serializer=pb.DataplaneStats.SerializeToString,
                         response_deserializer=pb.ReportResult.FromString)
    try:
        result = rpc(pb.DataplaneStats(src_ip="10.0.0.1", dst_ip="10.0.0.2", src_port=40000, dst_port=80), timeout=30)
        say("report successful", result.successful)
    except grpc.RpcError as err:
        say("report error", err.code().value[0], err.details() or "")
    ch.close()


for line in sys.stdin:
    words = line.split()
    if not words:
        continue
    if words[0] == "sync":
        start_sync(words[1], words[2])
    elif words[0] == "report":
        report(words[1])
    elif words[0] == "quit":
        break
for ch, call in calls:
    call.cancel()
    ch.close()
