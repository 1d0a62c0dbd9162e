// The gRPC dataplane against a Python grpcio service on a unix socket, whose stubs are
// generated from the same schema.
#include "cni-plugin/pkg/dataplane/grpc/grpc_dataplane.h"

#include "cni-plugin/pkg/wait/wait.h"
#include "lib/apiconfig/config.h"
#include "tests/support/backend/in_memory_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/python.h"
#include "tests/support/require.h"
#include "tests/support/temp_dir.h"

#include <cnibackend.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace nerova::cni_plugin::dataplane::grpc {
namespace {

using namespace std::chrono_literals;

// The requests the service printed, in order: each line "Add HEX" or "Del HEX".
std::vector<std::pair<std::string, std::string>> Requests(const std::string& out) {
  std::vector<std::pair<std::string, std::string>> requests;
  std::istringstream lines(out);
  std::string method;
  std::string hex;
  // Extraction splits on whitespace, so method and hex are read in pairs and an unfinished pair at
  // the end is dropped.
  while (lines >> method >> hex) {
    std::string bytes;
    // Two hex digits make one byte: "0a65" becomes 0x0a and 0x65. The bound i + 1 keeps a lone
    // last digit from being read as a byte.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    requests.emplace_back(method, bytes);
  }
  return requests;
}

// Parses the bytes and compares messages, not raw bytes, because protobuf does not fix the order
// in which map entries are serialized. The ASSERT leaves this helper only; the calling test goes
// on.
template <class Message>
void ExpectMessage(const std::string& bytes, const Message& want) {
  Message got;
  ASSERT_TRUE(got.ParseFromString(bytes));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(got, want))
      << "got:\n" << got.DebugString() << "want:\n" << want.DebugString();
}

// Fixture that runs the Python service beside the test and points a GrpcDataplane at its socket.
// SetUp generates the stubs and fixes the socket path; a test then calls StartServer with a mode,
// Dataplane for the client side, and Add or CleanUpNamespace. Add and WantAdd describe the same
// pod twice, so a change to one needs the same change in the other.
class GrpcDataplaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    python_ = tests::PythonWith({"google.protobuf", "grpc"});
    NEROVA_REQUIRE(!python_.empty(), "python3 with the grpc module", "python3-grpcio");
    NEROVA_REQUIRE(!std::string(NEROVA_GRPC_PYTHON_PLUGIN).empty(), "grpc_python_plugin", "protobuf-compiler-grpc");
    // The service gets this directory as an argument, so the stubs have to be there before
    // StartServer runs.
    ASSERT_TRUE(tests::GeneratePythonProto(NEROVA_PROTOC, NEROVA_CNI_PROTO_DIR, "cnibackend.proto", generated_.Path(),
                                           NEROVA_GRPC_PYTHON_PLUGIN));
    // StartServer, Dataplane and Options all build on this path, which keeps the service, the
    // client and the expected options in agreement.
    socket_ = (dir_ / "dp.sock").string();
    // A resource client the dataplane is handed and never uses, over an in-memory store.
    apiconfig::NerovaAPIConfig config;
    config.spec.datastoreType = "etcdv3";
    client_ = clientv3::NewFromBackend(config, std::make_shared<tests::backend::InMemoryClient>());
  }

  // The mode selects how the service answers: the tests use "ok", "fail" and "hang". It is also
  // part of the ready file's name.
  void StartServer(const std::string& mode) {
    const std::string ready = (dir_ / ("ready-" + mode)).string();
    auto started = tests::StartedProcess::Start({python_, std::string(NEROVA_CNI_GRPC_TESTDATA) + "/dataplane_server.py",
                                                 generated_.Path().string(), socket_, ready, mode});
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    // A started process is not yet a listening one, so the test waits up to 30 s for the ready
    // file before the first call. The service's error output is added to the failure message.
    Result<void> up = wait::ForFileWithTimeout(ready, 30s);
    ASSERT_TRUE(up) << up.error() << "\n" << server_->Err();
  }

  // Goes through ParseNetConf and NewGrpcDataplane as the plugin would. "count" and "flag" are not
  // strings and are there to be left out; Options lists what should remain. A failure gives null,
  // which the tests check before use.
  std::unique_ptr<GrpcDataplane> Dataplane() {
    auto conf = types::ParseNetConf(R"({"name":"net1","type":"nerova","mtu":1410,)"
                                    R"("container_settings":{"allow_ip_forwarding":true},)"
                                    R"("dataplane_options":{"type":"grpc","socket":"unix:)" +
                                    socket_ + R"(","extra":"x y","count":5,"flag":true}})");
    EXPECT_TRUE(conf) << conf.error();
    auto dp = NewGrpcDataplane(*conf, platform::log::WithField("test", 1));
    EXPECT_TRUE(dp) << dp.error();
    return dp ? std::move(*dp) : nullptr;
  }

  std::map<std::string, std::string> Options() const {
    return {{"extra", "x y"}, {"socket", "unix:" + socket_}, {"type", "grpc"}};
  }

  Result<Networked> Add(GrpcDataplane& dp, const Context& ctx) {
    platform::cni::ResultCurrent result;
    // The second address has no gateway, to exercise the "<nil>" text that WantAdd expects.
    result.ips = {{.address = "10.0.0.5/24", .gateway = "10.0.0.1"}, {.address = "fd00::5/64"}};
    apis::internalapi::WorkloadEndpoint wep;
    wep.metadata.name = "node--1-k8s-web--0-eth0";
    wep.metadata.namespaceName = "prod";
    wep.metadata.labels = {{"app", "web"}};
    wep.spec.orchestrator = "k8s";
    wep.spec.node = "node-1";
    wep.spec.pod = "web-0";
    wep.spec.endpoint = "eth0";
    apis::internalapi::WorkloadEndpointPort http{.name = "http", .port = 80, .hostPort = 8080, .hostIP = "192.0.2.1"};
    http.protocol = api::numorstring::Protocol::FromName("TCP");
    apis::internalapi::WorkloadEndpointPort sctp{.name = "", .port = 9};
    // A protocol given by number has to reach the service as decimal text, "132", whereas the
    // first port's protocol goes as the name "TCP".
    sctp.protocol = api::numorstring::Protocol::FromNumber(132);
    wep.spec.ports = std::vector<apis::internalapi::WorkloadEndpointPort>{http, sctp};
    return dp.DoNetworking(ctx, *client_, args_, result, "nerova-host",
                           {net::MustParseCIDR("0.0.0.0/0"), net::MustParseCIDR("fd00::/8")}, wep,
                           {{"note", "a"}}, false);
  }

  ::cni::AddRequest WantAdd() const {
    ::cni::AddRequest want;
    // Written out by hand instead of being derived from Add's inputs, so that a field lost or
    // swapped in DoNetworking shows up as a difference.
    want.set_interface_name("eth0");
    want.set_netns("/var/run/netns/c1");
    want.set_desired_host_interface_name("nerova-host");
    want.mutable_settings()->set_allow_ip_forwarding(true);
    want.mutable_settings()->set_mtu(1410);
    auto* v4 = want.add_container_ips();
    v4->set_address("10.0.0.5/24");
    v4->set_gateway("10.0.0.1");
    auto* v6 = want.add_container_ips();
    v6->set_address("fd00::5/64");
    v6->set_gateway("<nil>");
    want.add_container_routes("0.0.0.0/0");
    want.add_container_routes("fd00::/8");
    auto* w = want.mutable_workload();
    w->set_name("node--1-k8s-web--0-eth0");
    w->set_namespace_("prod");
    (*w->mutable_labels())["app"] = "web";
    (*w->mutable_annotations())["note"] = "a";
    w->set_endpoint("eth0");
    w->set_node("node-1");
    w->set_orchestrator("k8s");
    w->set_pod("web-0");
    auto* http = w->add_ports();
    http->set_name("http");
    http->set_protocol("TCP");
    http->set_port(80);
    http->set_host_port(8080);
    http->set_host_ip("192.0.2.1");
    auto* sctp = w->add_ports();
    // No name is set here although DoNetworking copies an empty one; the two are expected to
    // compare equal.
    sctp->set_protocol("132");
    sctp->set_port(9);
    for (const auto& [k, v] : Options()) {
      (*want.mutable_dataplane_options())[k] = v;
    }
    return want;
  }

  ::cni::DelRequest WantDel() const {
    ::cni::DelRequest want;
    // A delete carries no workload or addresses: the interface, the namespace path and the options
    // are what the service gets to find the pod.
    want.set_interface_name("eth0");
    want.set_netns("/var/run/netns/c1");
    for (const auto& [k, v] : Options()) {
      (*want.mutable_dataplane_options())[k] = v;
    }
    return want;
  }

  std::string python_;
  tests::TempDir generated_;
  tests::TempDir dir_;
  tests::LogCapture logs_;
  std::string socket_;
  // Declared after the temporary directories, so the process handle is destroyed before the
  // directories holding its socket and stubs.
  std::unique_ptr<tests::StartedProcess> server_;
  clientv3::InterfacePtr client_;
  // Shared by Add and CleanUpNamespace, so both requests name the same interface and namespace.
  const platform::cni::CmdArgs args_{.containerID = "c1", .netns = "/var/run/netns/c1", .ifName = "eth0"};
};

TEST_F(GrpcDataplaneTest, TheServiceReceivesTheExactRequests) {
  StartServer("ok");
  auto dp = Dataplane();
  ASSERT_NE(dp, nullptr);
  Result<Networked> added = Add(*dp, Context::Background());
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(added->hostIfName, "nerova1a2b3c");
  EXPECT_EQ(added->containerMac, "aa:bb:cc:dd:ee:ff");
  ASSERT_TRUE(dp->CleanUpNamespace(args_));
  // An Add whose request context has ended fails without asking; Del uses its own context.
  auto [ended, cancel] = stdx::context::WithCancel(Context::Background());
  cancel();
  Result<Networked> refused = Add(*dp, ended);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "rpc error: code = Canceled desc = context canceled");
  ASSERT_TRUE(dp->CleanUpNamespace(args_));

  auto requests = Requests(server_->Out());
  // The minimum is three and the last entry is taken with back(), so the test does not depend on
  // whether the cancelled Add left a line: the Add, the Del and the final Del must be there.
  ASSERT_GE(requests.size(), 3u) << server_->Out();
  EXPECT_EQ(requests[0].first, "Add");
  ExpectMessage(requests[0].second, WantAdd());
  EXPECT_EQ(requests[1].first, "Del");
  ExpectMessage(requests[1].second, WantDel());
  EXPECT_EQ(requests.back().first, "Del");
  // Call logs this line before it opens the channel, so the cancelled Add counts too: two Adds and
  // two Dels make 4.
  EXPECT_EQ(logs_.Count(platform::log::Level::kInfo, "Connecting to GRPC backend server at unix:" + socket_), 4u);
}

// Here the call itself succeeds and the reply reports the failure, so the message has the
// dataplane's prefix and no "rpc error" code.
TEST_F(GrpcDataplaneTest, AnUnsuccessfulReplyIsTheServicesError) {
  StartServer("fail");
  auto dp = Dataplane();
  ASSERT_NE(dp, nullptr);
  Result<Networked> added = Add(*dp, Context::Background());
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().Message(), "grpc dataplane error: no room on host");
  Result<void> deleted = dp->CleanUpNamespace(args_);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().Message(), "grpc dataplane error: no room on host");
}

// The background context sets no deadline, so each call runs into kCallTimeout and the test takes
// about 10 s for its two calls.
TEST_F(GrpcDataplaneTest, AServiceThatNeverAnswersFailsAtTheDeadline) {
  StartServer("hang");
  auto dp = Dataplane();
  ASSERT_NE(dp, nullptr);
  Result<Networked> added = Add(*dp, Context::Background());
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().Message(), "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
  Result<void> deleted = dp->CleanUpNamespace(args_);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().Message(), "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
  // One error line from Call for the Add and one for the Del.
  EXPECT_EQ(logs_.Count(platform::log::Level::kError,
                        "request to grpc dataplane failed : rpc error: code = DeadlineExceeded desc = context "
                        "deadline exceeded"),
            2u);
}

TEST(TargetOf, MapsSocketTextsToTargets) {
  const std::pair<const char*, const char*> cases[] = {
      {"unix:/run/dp.sock", "unix:/run/dp.sock"},
      {"unix:///run/dp.sock", "unix:///run/dp.sock"},
      {"127.0.0.1:5000", "ipv4:127.0.0.1:5000"},
      {"[::1]:5000", "ipv6:[::1]:5000"},
      {"localhost:5000", "localhost:5000"},
      {"/run/dp.sock", "/run/dp.sock"},
  };
  // "/run/dp.sock" has no colon and "localhost" is no IP literal, so both come back unchanged
  // through different branches of TargetOf.
  for (const auto& [socket, want] : cases) {
    EXPECT_EQ(TargetOf(socket), want) << socket;
  }
}

}  // namespace
}  // namespace nerova::cni_plugin::dataplane::grpc
