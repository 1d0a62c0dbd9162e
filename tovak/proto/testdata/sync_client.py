"""A policy-sync client over python3-grpcio, with generic calls on the method paths.

Usage: sync_client.py GENERATED_DIR SOCKET SCENARIO. Prints one line per observation:
  status CODE DETAILS     how a call ended
  msg CASE SEQUENCE       one streamed envelope
  successful BOOL         a Report answer
"""
import sys

sys.path.insert(0, sys.argv[1])
import grpc  # noqa: E402
import tovakbackend_pb2 as pb  # noqa: E402

channel = grpc.insecure_channel("unix:" + sys.argv[2])
sync = channel.unary_stream("/tovak.PolicySync/Sync", request_serializer=pb.SyncRequest.SerializeToString,
                            response_deserializer=pb.ToDataplane.FromString)
report = channel.unary_unary("/tovak.PolicySync/Report", request_serializer=pb.DataplaneStats.SerializeToString,
                             response_deserializer=pb.ReportResult.FromString)
raw_report = channel.unary_unary("/tovak.PolicySync/Report", request_serializer=lambda b: b,
                                 response_deserializer=pb.ReportResult.FromString)


def status(code, details):
    print("status", code.value[0], details or "")


def unimplemented():
    try:
        for _ in sync(pb.SyncRequest(), timeout=30):
            pass
    except grpc.RpcError as err:
        status(err.code(), err.details())
    try:
        report(pb.DataplaneStats(), timeout=30)
    except grpc.RpcError as err:
        status(err.code(), err.details())


def stream():
    call = sync(pb.SyncRequest(), timeout=30)
    for msg in call:
        print("msg", msg.WhichOneof("payload") or "-", msg.sequence_number)
    status(call.code(), call.details())


def send_report():
    result = report(pb.DataplaneStats(src_ip="10.0.0.1", dst_ip="10.0.0.2", src_port=40000, dst_port=80),
                    timeout=30)
    print("successful", result.successful)


def garbage():
    try:
        raw_report(b"\xff\xff\xff", timeout=30)
    except grpc.RpcError as err:
        status(err.code(), err.details())


def cancel():
    call = sync(pb.SyncRequest(), timeout=60)
    for _ in range(3):
        msg = next(call)
        print("msg", msg.WhichOneof("payload") or "-", msg.sequence_number)
    call.cancel()
    status(call.code(), "")


{"unimplemented": unimplemented, "stream": stream, "report": send_report, "garbage": garbage,
 "cancel": cancel}[sys.argv[3]]()
