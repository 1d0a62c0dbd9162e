"""A flow collector peer over python3-grpcio, with generic calls on the method path.

Usage: collector_peer.py GENERATED_DIR SOCKET client unimplemented
       collector_peer.py GENERATED_DIR SOCKET client updates N
       collector_peer.py GENERATED_DIR SOCKET server
Prints one line per observation:
  status CODE DETAILS   how a client call ended
  receipt I             the receipt of the client's update I (sent only after receipt I-1)
  update TEXT           one update the server read, in protobuf's one-line text form
  end                   the client closed its side; the server answered every update
"""
import queue
import sys
import threading
from concurrent import futures

sys.path.insert(0, sys.argv[1])
import grpc  # noqa: E402
from google.protobuf import text_format  # noqa: E402
import api_pb2 as pb  # noqa: E402

METHOD = "/lumivale.FlowCollector/Connect"


def update(i):
    u = pb.FlowUpdate()
    u.flow.Key.source_name = "pod-%d" % i
    u.flow.Key.action = pb.Allow
    u.flow.start_time = 1700000000 + i
    return u


def client(socket, scenario, count=0):
    channel = grpc.insecure_channel("unix:" + socket)
    connect = channel.stream_stream(METHOD, request_serializer=pb.FlowUpdate.SerializeToString,
                                    response_deserializer=pb.FlowReceipt.FromString)
    if scenario == "unimplemented":
        call = connect(iter([update(0)]), timeout=30)
        try:
            for _ in call:
                print("receipt")
        except grpc.RpcError as err:
            print("status", err.code().value[0], err.details() or "")
        return

    acks = queue.Queue()

    def requests():
        for i in range(count):
            yield update(i)
            acks.get(timeout=30)  # one update in flight: wait for its receipt

    call = connect(requests(), timeout=60)
    for i, _ in enumerate(call):
        print("receipt", i)
        acks.put(i)
    print("status", call.code().value[0], call.details() or "")


def server(socket):
    done = threading.Event()

    def handle(updates, context):
        for u in updates:
            print("update", text_format.MessageToString(u, as_one_line=True), flush=True)
            yield pb.FlowReceipt()
        print("end", flush=True)
        done.set()

    srv = grpc.server(futures.ThreadPoolExecutor(max_workers=2))
    srv.add_generic_rpc_handlers((grpc.method_handlers_generic_handler("lumivale.FlowCollector", {
        "Connect": grpc.stream_stream_rpc_method_handler(handle, request_deserializer=pb.FlowUpdate.FromString,
                                                         response_serializer=pb.FlowReceipt.SerializeToString)}),))
    srv.add_insecure_port("unix:" + socket)
    srv.start()
    done.wait(90)
    srv.stop(5).wait()


if sys.argv[3] == "client":
    client(sys.argv[2], sys.argv[4], int(sys.argv[5]) if len(sys.argv) > 5 else 0)
else:
    server(sys.argv[2])
