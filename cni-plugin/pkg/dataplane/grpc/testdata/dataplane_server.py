"""A CniDataplane service for the tests, over python3-grpcio with stubs generated from
cnibackend.proto. Usage: dataplane_server.py GENERATED_DIR SOCKET READY_FILE MODE

MODE: ok (Add answers the host interface and MAC, Del succeeds), fail (both answer unsuccessful
with "no room on host"), hang (neither ever answers).
Prints one line per request, before answering: "Add HEX" or "Del HEX", the request's bytes in
hex. Writes READY_FILE (by rename) once it serves.
"""
import os
import sys
import threading
from concurrent import futures

sys.path.insert(0, sys.argv[1])
import grpc  # noqa: E402
import cnibackend_pb2 as pb  # noqa: E402
import cnibackend_pb2_grpc as pb_grpc  # noqa: E402

socket_path, ready_file, mode = sys.argv[2], sys.argv[3], sys.argv[4]
never = threading.Event()


def record(method, request):
    print(method, request.SerializeToString(deterministic=True).hex(), flush=True)
    if mode == "hang":
        never.wait()


class Dataplane(pb_grpc.CniDataplaneServicer):
    def Add(self, request, context):
        record("Add", request)
        if mode == "fail":
            return pb.AddReply(successful=False, error_message="no room on host")
        return pb.AddReply(successful=True, host_interface_name="nerova1a2b3c", container_mac="aa:bb:cc:dd:ee:ff")

    def Del(self, request, context):
        record("Del", request)
        if mode == "fail":
            return pb.DelReply(successful=False, error_message="no room on host")
        return pb.DelReply(successful=True)


server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
pb_grpc.add_CniDataplaneServicer_to_server(Dataplane(), server)
server.add_insecure_port("unix:" + socket_path)
server.start()
with open(ready_file + ".tmp", "w") as f:
    f.write("ready\n")
os.rename(ready_file + ".tmp", ready_file)
server.wait_for_termination()
