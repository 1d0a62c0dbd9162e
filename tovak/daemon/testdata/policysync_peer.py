"""A workload's enforcer on its policy-sync socket, over python3-grpcio: reads its stream up to
the first InSync, printing "msg <payload>" for each message, then reports one flow's statistics
and prints "report <successful>". Usage: policysync_peer.py GENERATED_DIR SOCKET SRC DST PORT."""
import sys

sys.path.insert(0, sys.argv[1])
import grpc  # noqa: E402
import tovakbackend_pb2 as pb  # noqa: E402

socket, src, dst, port = sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
channel = grpc.insecure_channel("unix:" + socket, options=[("grpc.use_local_subchannel_pool", 1)])
sync = channel.unary_stream("/tovak.PolicySync/Sync", request_serializer=pb.SyncRequest.SerializeToString,
                            response_deserializer=pb.ToDataplane.FromString)
call = sync(pb.SyncRequest(), timeout=60)
for msg in call:
    case = msg.WhichOneof("payload")
    print("msg", case, flush=True)
    if case == "in_sync":
        break
call.cancel()

report = channel.unary_unary("/tovak.PolicySync/Report", request_serializer=pb.DataplaneStats.SerializeToString,
                             response_deserializer=pb.ReportResult.FromString)
stats = pb.DataplaneStats(src_ip=src, dst_ip=dst, src_port=40000, dst_port=port, protocol=pb.Protocol(number=6),
                          stats=[pb.Statistic(direction=pb.Statistic.IN, relativity=pb.Statistic.DELTA,
                                              kind=pb.Statistic.PACKETS, action=pb.ALLOWED, value=3)])
print("report", report(stats, timeout=30).successful, flush=True)
channel.close()
