"""A flow collector peer over python3-grpcio, with generic calls on the method path.

Usage: flow_peer.py GENERATED_DIR client TARGET
         one stream: flow A, flow A again, an update without a flow, a flow without a key,
         flow B; prints "receipt I" per receipt, then "status CODE" once the call ends
       flow_peer.py GENERATED_DIR streams TARGET N GO_FILE
         N concurrent streams each send flow A and read its receipt, then print "ready";
         once GO_FILE exists every stream closes and "done" is printed
       flow_peer.py GENERATED_DIR tls-server PORT CERT KEY CA
         a TLS server on 127.0.0.1:PORT that requires client certificates of CA; prints
         "listening" and then, for every update it answers, "update SOURCE_NAME" and
         "flow HEX" (the update's flow, serialised)
       flow_peer.py GENERATED_DIR server PORT
         the same server in plain text
"""
import os
import queue
import sys
import threading
import time
from concurrent import futures

sys.path.insert(0, sys.argv[1])
import grpc  # noqa: E402
import api_pb2 as pb  # noqa: E402

METHOD = "/lumivale.FlowCollector/Connect"


def flow_update(name, start):
    u = pb.FlowUpdate()
    u.flow.Key.source_name = name
    u.flow.Key.action = pb.Allow
    u.flow.Key.reporter = pb.Dst
    u.flow.start_time = start
    u.flow.end_time = start + 15
    return u


def connect(target):
    channel = grpc.insecure_channel(target)
    return channel, channel.stream_stream(METHOD, request_serializer=pb.FlowUpdate.SerializeToString,
                                          response_deserializer=pb.FlowReceipt.FromString)


def one_at_a_time(call_fn, updates, on_receipt):
    acks = queue.Queue()

    def requests():
        for u in updates:
            yield u
            acks.get(timeout=30)

    call = call_fn(requests(), timeout=60)
    for i, _ in enumerate(call):
        on_receipt(i)
        acks.put(i)
    return call


def client(target):
    no_key = pb.FlowUpdate()
    no_key.flow.start_time = 5
    updates = [flow_update("a", 1700000000), flow_update("a", 1700000000), pb.FlowUpdate(), no_key,
               flow_update("b", 1700000000)]
    _, fn = connect(target)
    call = one_at_a_time(fn, updates, lambda i: print("receipt", i, flush=True))
    print("status", call.code().value[0], flush=True)


def streams(target, n, go_file):
    _, fn = connect(target)
    go = threading.Event()
    ready = threading.Barrier(n + 1)

    def stream():
        def requests():
            yield flow_update("a", 1700000000)
            go.wait(120)

        call = fn(requests(), timeout=120)
        for _ in call:
            ready.wait(60)
        call.code()

    threads = [threading.Thread(target=stream) for _ in range(n)]
    for t in threads:
        t.start()
    ready.wait(60)
    print("ready", flush=True)
    while not os.path.exists(go_file):
        time.sleep(0.01)
    go.set()
    for t in threads:
        t.join()
    print("done", flush=True)


def serve(port, creds):
    def handle(updates, context):
        for u in updates:
            print("update", u.flow.Key.source_name, flush=True)
            print("flow", u.flow.SerializeToString().hex(), flush=True)
            yield pb.FlowReceipt()

    srv = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
    srv.add_generic_rpc_handlers((grpc.method_handlers_generic_handler("lumivale.FlowCollector", {
        "Connect": grpc.stream_stream_rpc_method_handler(handle, request_deserializer=pb.FlowUpdate.FromString,
                                                         response_serializer=pb.FlowReceipt.SerializeToString)}),))
    address = "127.0.0.1:%s" % port
    if creds is None:
        srv.add_insecure_port(address)
    else:
        srv.add_secure_port(address, creds)
    srv.start()
    print("listening", flush=True)
    srv.wait_for_termination(300)


def tls_server(port, cert, key, ca):
    with open(cert, "rb") as f:
        cert_pem = f.read()
    with open(key, "rb") as f:
        key_pem = f.read()
    with open(ca, "rb") as f:
        ca_pem = f.read()
    serve(port, grpc.ssl_server_credentials([(key_pem, cert_pem)], root_certificates=ca_pem, require_client_auth=True))


mode = sys.argv[2]
if mode == "client":
    client(sys.argv[3])
elif mode == "streams":
    streams(sys.argv[3], int(sys.argv[4]), sys.argv[5])
elif mode == "tls-server":
    tls_server(sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6])
elif mode == "server":
    serve(sys.argv[3], None)
