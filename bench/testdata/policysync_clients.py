"""Many policy-sync clients at once over python3-grpcio, for the policy-sync benchmark.

Usage: policysync_clients.py GENERATED_DIR SOCKETS_FILE READY_FILE DELTAS [STALLED_SOCKET].
Every socket listed (one a line) gets one Sync call, all started together, each read until its
InSync; once every client is in sync READY_FILE is made, and each client reads DELTAS more
messages. A stalled socket gets a call that is never read. Prints one line per client:
"client SECONDS MESSAGES DELTA_SECONDS", the time from the call's start to its InSync, the
messages up to and including it, and the time from READY_FILE to its last delta.
"""
import sys
import threading
import time

sys.path.insert(0, sys.argv[1])
import grpc  # noqa: E402
import tovakbackend_pb2 as pb  # noqa: E402

OPTIONS = [("grpc.use_local_subchannel_pool", 1), ("grpc.http2.bdp_probe", 0),
           ("grpc.max_receive_message_length", 64 << 20)]


def open_call(socket):
    ch = grpc.insecure_channel("unix:" + socket, options=OPTIONS)
    sync = ch.unary_stream("/tovak.PolicySync/Sync", request_serializer=pb.SyncRequest.SerializeToString,
                           response_deserializer=pb.ToDataplane.FromString)
    return ch, sync(pb.SyncRequest(), timeout=600)


results = []
lock = threading.Lock()


marked = []


def client(socket, ready, synced):
    ready.wait()
    began = time.monotonic()
    ch, call = open_call(socket)
    n = 0
    for msg in call:
        n += 1
        if msg.WhichOneof("payload") == "in_sync":
            break
    took = time.monotonic() - began
    if synced.wait() == 0:
        open(sys.argv[3], "w").close()
        marked.append(time.monotonic())
    synced.wait()
    for _ in range(int(sys.argv[4])):
        next(call)
    deltas = time.monotonic() - marked[0]
    with lock:
        results.append((took, n, deltas))
    call.cancel()
    ch.close()


sockets = [line.strip() for line in open(sys.argv[2]) if line.strip()]
stalled = None
if len(sys.argv) > 5:
    stalled = open_call(sys.argv[5])
ready = threading.Barrier(len(sockets))
synced = threading.Barrier(len(sockets))
threads = [threading.Thread(target=client, args=(s, ready, synced)) for s in sockets]
for t in threads:
    t.start()
for t in threads:
    t.join()
for took, n, deltas in results:
    print("client %.6f %d %.6f" % (took, n, deltas), flush=True)
if stalled is not None:
    stalled[1].cancel()
    stalled[0].close()
