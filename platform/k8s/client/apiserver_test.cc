// Tests of the client against the test API server, through its in-process face and over HTTP
// and HTTPS on loopback through CurlTransport.

#include "platform/k8s/client/curl_transport.h"
#include "platform/k8s/client/discovery.h"
#include "platform/k8s/client/rest_client.h"
#include "platform/k8s/client/status_error.h"
#include "platform/k8s/client/typed_client.h"
#include "platform/k8s/meta/list_meta.h"
#include "platform/k8s/meta/object_meta.h"
#include "platform/k8s/meta/type_meta.h"
#include "platform/tls/testing.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace nerova::platform::k8s::client {
namespace {

using namespace std::chrono_literals;
using tests::k8s_apiserver::ApiServer;

// A pod as far as these tests look at it; spec and status are carried whole.
struct TestPod {
  // These defaults mean a pod built by NewPod already names its kind and version when it is sent
  // to the server.
  meta::TypeMeta typeMeta{.kind = "Pod", .apiVersion = "v1"};
  meta::ObjectMeta metadata{};
  // Held as JSON text, so a spec read by Get goes back in Update as it came and can be logged
  // without a typed model.
  stdx::json::RawJson spec{};
  stdx::json::RawJson status{};
  // Inlining typeMeta puts kind and apiVersion at the top level of the object. An empty spec or
  // status is left out, so a pod from NewPod is sent without a status member.
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("TestPod", json::Inline(&TestPod::typeMeta), json::Field("metadata", &TestPod::metadata),
                        json::Field("spec", &TestPod::spec, json::kOmitEmpty),
                        json::Field("status", &TestPod::status, json::kOmitEmpty));
  }
};
// The shape that List decodes into. Its metadata carries the continue token that the paging loop
// in RunScenario hands back for the next page.
struct TestPodList {
  meta::TypeMeta typeMeta{};
  meta::ListMeta metadata{};
  std::vector<TestPod> items{};
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("TestPodList", json::Inline(&TestPodList::typeMeta),
                        json::Field("metadata", &TestPodList::metadata), json::Field("items", &TestPodList::items));
  }
};
using TestPodClient = TypedClient<TestPod, TestPodList>;

TestPod NewPod(std::string name) {
  TestPod pod;
  pod.metadata.name = std::move(name);
  pod.metadata.namespaceName = "default";
  // Has to match the "app=web" selector of the paged List in RunScenario, or the pages would come
  // back empty.
  pod.metadata.labels = {{"app", "web"}};
  pod.spec.text = R"({"nodeName":"n1"})";
  return pod;
}

// Keeps the reason and the code and drops the message, so that wording cannot make the logs of the
// two faces differ. A missing pod gives "error reason=NotFound code=404".
std::string Outcome(const Error& err) {
  return "error reason=" + ReasonOf(err) + " code=" + std::to_string(CodeOf(err));
}

// One scenario of every verb, written down as lines that do not depend on the face: names,
// revisions, event types, reasons and codes.
std::vector<std::string> RunScenario(std::shared_ptr<Transport> transport) {
  std::vector<std::string> log;
  const Context ctx = Context::Background();
  auto rest = std::make_shared<RestClient>(transport, RestClientConfig{.apiPath = "/api", .group = "", .version = "v1",
                                                                       .userAgent = "", .rateLimiter = {}});
  TestPodClient pods(rest, "pods", "default");

  // Opened before the first create, so that the writes below arrive as events. The loop near the
  // end counts on seeing all eight of them.
  auto watch = pods.Watch(ctx, {.resourceVersion = "0"});
  if (!watch) {
    log.push_back("watch " + Outcome(watch.error()));
    // Without a watch there is nothing to read events from, and the code below dereferences it, so
    // the scenario ends here with one line.
    return log;
  }
  // A failure is logged instead of asserted, so it shows up as a difference between the two logs.
  // Five pods make the paging below end on a page that is not full.
  for (int i = 0; i < 5; ++i) {
    auto created = pods.Create(ctx, NewPod("pod-" + std::to_string(i)));
    log.push_back(created ? "created " + created->metadata.name + " rv=" + created->metadata.resourceVersion
                          : "create " + Outcome(created.error()));
  }
  // The name is taken by now, so the server must refuse this. A refused create changes nothing and
  // adds no event to the count.
  auto again = pods.Create(ctx, NewPod("pod-0"));
  log.push_back(again ? "created twice" : "create twice " + Outcome(again.error()));

  auto got = pods.Get(ctx, "pod-1");
  log.push_back(got ? "got " + got->metadata.name + " spec=" + got->spec.text : "get " + Outcome(got.error()));
  auto missing = pods.Get(ctx, "nope");
  log.push_back(missing ? "got missing" : "get missing " + Outcome(missing.error()) +
                                              (IsNotFound(missing.error()) ? " notfound" : ""));

  std::string pages;
  // Five pods at a limit of 2 come as pages of 2, 2 and 1. The last has no continue token, which
  // ends the loop. The bound of 5 rounds stops it if the token never becomes empty.
  ListOptions page{.labelSelector = "app=web", .limit = 2};
  for (int n = 0; n < 5; ++n) {
    auto list = pods.List(ctx, page);
    if (!list) {
      log.push_back("list " + Outcome(list.error()));
      break;
    }
    pages += "[";
    for (const TestPod& pod : list->items) {
      pages += pod.metadata.name + " ";
    }
    pages += "]";
    if (list->metadata.continueToken.empty()) {
      break;
    }
    // The selector and limit stay as they were, because a continue token belongs to the query that
    // produced it.
    page.continueToken = list->metadata.continueToken;
  }
  log.push_back("pages " + pages);

  // The block works on copies of the pod that was read, so it is skipped if Get failed. The event
  // loop then gets fewer than eight events and stops at its timeout.
  if (got) {
    // Both copies carry the resourceVersion of the same read. Updating the first moves the stored
    // revision on, so the second is out of date and must be refused with a conflict.
    TestPod stale = *got;
    TestPod fresh = *got;
    fresh.metadata.labels["tier"] = "front";
    auto updated = pods.Update(ctx, fresh);
    log.push_back(updated ? "updated rv=" + updated->metadata.resourceVersion : "update " + Outcome(updated.error()));
    stale.metadata.labels["tier"] = "back";
    auto conflict = pods.Update(ctx, stale);
    log.push_back(conflict ? "stale update went through"
                           : "stale update " + Outcome(conflict.error()) +
                                 (IsConflict(conflict.error()) ? " conflict" : ""));
    if (updated) {
      // Starts from the result of the update, since the copy in got holds a revision that the
      // server has already replaced.
      TestPod withStatus = *updated;
      withStatus.status.text = R"({"phase":"Running"})";
      auto status = pods.UpdateStatus(ctx, withStatus);
      log.push_back(status ? "status " + status->status.text : "status " + Outcome(status.error()));
    }
    // This UID is not the pod's, so the delete must be refused and pod-1 must remain for the
    // delete that follows. The suffix taken from the message tells this conflict from one over the
    // resourceVersion, which has the same reason and code.
    meta::DeleteOptions staleUid;
    staleUid.preconditions = meta::Preconditions{.uid = "00000000-0000-4000-8000-000000000000", .resourceVersion = {}};
    auto refused = pods.Delete(ctx, "pod-1", staleUid);
    log.push_back(refused ? "deleted despite uid"
                          : "delete stale uid " + Outcome(refused.error()) +
                                (refused.error().Message().find("UID in precondition") != std::string::npos
                                     ? " uid-precondition"
                                     : ""));
    // The UID from the first read still fits after the two updates: an object keeps its UID for
    // life, while its resourceVersion changes with a write.
    meta::DeleteOptions rightUid;
    rightUid.preconditions = meta::Preconditions{.uid = got->metadata.uid, .resourceVersion = {}};
    auto deleted = pods.Delete(ctx, "pod-1", rightUid);
    log.push_back(deleted ? "deleted pod-1" : "delete " + Outcome(deleted.error()));
  }

  // 5 creates, one update, one status update, one delete.
  auto events = (*watch)->ResultChan();
  // The refused create, update and delete produce no events, so 5 + 1 + 1 + 1 = 8 remain. The 10
  // seconds apply to one event, not to the whole loop.
  for (int i = 0; i < 8; ++i) {
    auto [timeout, cancel] = stdx::context::WithTimeout(ctx, 10s);
    auto event = events.Recv(timeout);
    if (!event) {
      log.push_back("watch ended early");
      break;
    }
    auto object = DecodeObject<TestPod>(*event);
    log.push_back("event " + event->type + " " + (object ? object->metadata.name : "?"));
  }
  (*watch)->Stop();
  // Reads without a timeout until the channel closes, dropping leftover events. The "watch closed"
  // line is thus reached only if Stop really leads to a closed channel; otherwise the test hangs
  // here.
  while (events.Recv()) {
  }
  log.push_back("watch closed");
  return log;
}

// The same scenario gives the same results in process and over HTTP through curl.
TEST(ApiServerFaces, SameResultsThroughBothFaces) {
  // Each face gets a server of its own. On a shared one the second run would find the first run's
  // pods, so its creates would fail and its revisions would differ.
  ApiServer inProcessServer;
  // The empty deleter leaves the transport to the server that owns it. The server is declared
  // first and so outlives this pointer.
  std::shared_ptr<Transport> inProcess(&inProcessServer.InProcess(), [](Transport*) {});
  std::vector<std::string> direct = RunScenario(inProcess);

  ApiServer httpServer;
  auto url = httpServer.StartHttp();
  ASSERT_TRUE(url) << url.error();
  rest::RestConfig config;
  config.host = *url;
  auto curl = CurlTransport::New(config);
  ASSERT_TRUE(curl) << curl.error();
  std::vector<std::string> overHttp = RunScenario(*curl);

  // Compares whole logs, in order and with revision numbers, so both servers must number the same
  // writes alike.
  EXPECT_EQ(direct, overHttp);
  // Spot checks that the scenario did what it says.
  auto has = [&](std::string_view line) { return std::find(direct.begin(), direct.end(), line) != direct.end(); };
  // The list runs before the delete, so pod-1 is still in it. The space before each bracket comes
  // from the one added after a pod's name.
  EXPECT_TRUE(has("pages [pod-0 pod-1 ][pod-2 pod-3 ][pod-4 ]")) << testing::PrintToString(direct);
  EXPECT_TRUE(has("create twice error reason=AlreadyExists code=409"));
  EXPECT_TRUE(has("get missing error reason=NotFound code=404 notfound"));
  EXPECT_TRUE(has("stale update error reason=Conflict code=409 conflict"));
  EXPECT_TRUE(has("delete stale uid error reason=Conflict code=409 uid-precondition"));
  EXPECT_TRUE(has(R"(status {"phase":"Running"})"));
  EXPECT_TRUE(has("deleted pod-1"));
  EXPECT_TRUE(has("event DELETED pod-1"));
  EXPECT_TRUE(has("watch closed"));
}

// Discovery lists the core group first, then the server's groups.
TEST(ApiServerFaces, Discovery) {
  ApiServer server;
  std::shared_ptr<Transport> transport(&server.InProcess(), [](Transport*) {});
  RestClient rest(transport, {.apiPath = "/api", .group = "", .version = "v1", .userAgent = "", .rateLimiter = {}});
  auto groups = ServerGroups(Context::Background(), rest);
  ASSERT_TRUE(groups) << groups.error();
  ASSERT_FALSE(groups->groups.empty());
  // The core group has an empty name, and its groupVersion is "v1" with no slash.
  EXPECT_EQ(groups->groups[0].name, "");
  EXPECT_EQ(groups->groups[0].preferredVersion.groupVersion, "v1");
  bool sawNetworking = false;
  for (const APIGroup& group : groups->groups) {
    sawNetworking = sawNetworking || group.name == "networking.k8s.io";
  }
  EXPECT_TRUE(sawNetworking);
  // From here the server turns discovery away, and the status code of that answer must reach the
  // caller through CodeOf.
  server.RefuseDiscovery(true);
  auto refused = ServerGroups(Context::Background(), rest);
  ASSERT_FALSE(refused);
  EXPECT_EQ(CodeOf(refused.error()), 503);
}

// Makes a fresh CA with server and client certificates in a temporary directory for each test. A
// failed assertion in SetUp keeps the test body from running with empty paths.
class CurlTls : public testing::Test {
 protected:
  void SetUp() override {
    auto pki = platform::tls::testing::MakeTestPki(dir_.Path());
    ASSERT_TRUE(pki) << pki.error();
    pki_ = *pki;
  }
  std::string Read(const std::filesystem::path& path) { return tests::ReadFileOrEmpty(path); }
  // Builds a new transport on each call, so a changed config takes effect and no earlier
  // connection is reused. A failed result can come from building the transport or from the
  // request; tests that need to tell them apart call CurlTransport::New themselves.
  Result<std::string> GetNodes(const rest::RestConfig& config, CurlTransportOptions options = {}) {
    NEROVA_TRY(auto transport, CurlTransport::New(config, options));
    RestClient rest(transport, {.apiPath = "/api", .group = "", .version = "v1", .userAgent = "", .rateLimiter = {}});
    return rest.List(Context::Background(), {.resource = "nodes"});
  }

  tests::TempDir dir_;
  platform::tls::testing::TestPki pki_;
};

// HTTPS: the CA as a file or as data, client certificates as files or data, the insecure
// flag, and the server name checked in the certificate.
TEST_F(CurlTls, ServerAndClientCertificates) {
  ApiServer server;
  auto url = server.StartHttp(tests::k8s_apiserver::TlsFiles{.certFile = pki_.server.cert, .keyFile = pki_.server.key});
  ASSERT_TRUE(url) << url.error();
  ASSERT_TRUE(url->starts_with("https://")) << *url;

  rest::RestConfig config;
  config.host = *url;
  auto untrusted = GetNodes(config);
  ASSERT_FALSE(untrusted) << "the server's CA is not a system root";

  config.tlsClientConfig.caFile = pki_.ca.cert;
  EXPECT_TRUE(GetNodes(config)) << "CA file";

  // Cleared so that the next request can rely on the CA data alone.
  config.tlsClientConfig.caFile.clear();
  config.tlsClientConfig.caData = Read(pki_.ca.cert);
  EXPECT_TRUE(GetNodes(config)) << "CA data";

  config.tlsClientConfig.certData = Read(pki_.client.cert);
  config.tlsClientConfig.keyData = SecretString(Read(pki_.client.key));
  EXPECT_TRUE(GetNodes(config)) << "client certificate as data";
  // The data pair is emptied before the file pair is set, so each form is tried by itself.
  config.tlsClientConfig.certData.clear();
  config.tlsClientConfig.keyData = {};
  config.tlsClientConfig.certFile = pki_.client.cert;
  config.tlsClientConfig.keyFile = pki_.client.key;
  EXPECT_TRUE(GetNodes(config)) << "client certificate as files";

  config.tlsClientConfig.serverName = "localhost";
  EXPECT_TRUE(GetNodes(config)) << "the certificate names localhost";
  // The URL and the CA stay the same as in the passing request before, so the failure comes from
  // the name check.
  config.tlsClientConfig.serverName = "other.example";
  auto wrongName = GetNodes(config);
  EXPECT_FALSE(wrongName) << "the certificate does not name other.example";

  // A fresh config, so no CA or server name is left over from the steps above.
  rest::RestConfig insecure;
  insecure.host = *url;
  insecure.tlsClientConfig.insecure = true;
  EXPECT_TRUE(GetNodes(insecure));
  insecure.tlsClientConfig.caFile = pki_.ca.cert;
  // Calls New directly to show that the contradiction is found when the transport is built, before
  // a request is sent.
  EXPECT_FALSE(CurlTransport::New(insecure)) << "insecure with a CA is refused";

  // A certificate without its key is refused at the same early point.
  rest::RestConfig halfPair;
  halfPair.host = *url;
  halfPair.tlsClientConfig.certFile = pki_.client.cert;
  EXPECT_FALSE(CurlTransport::New(halfPair));
}

// Bearer tokens are sent; a token file is read again when it changes; the token is never in
// an error.
TEST_F(CurlTls, BearerTokenFileIsReread) {
  // The server accepts "second-token" while the file starts with "first-token", so the first
  // request must fail and the one after the rewrite must pass.
  ApiServer server(tests::k8s_apiserver::Options{.clock = nullptr,
                                                 .customGroups = tests::k8s_apiserver::CustomGroups::kBoth,
                                                 .bearerToken = "second-token",
                                                 .historyLimit = 2000,
                                                 .requestLogLimit = 20000,
                                                 .watchBacklogLimit = 20000});
  auto url = server.StartHttp();
  ASSERT_TRUE(url) << url.error();
  const auto tokenFile = dir_.Write("token", "first-token\n");
  rest::RestConfig config;
  config.host = *url;
  config.bearerTokenFile = tokenFile;
  auto transport = CurlTransport::New(config);
  ASSERT_TRUE(transport) << transport.error();
  RestClient rest(*transport, {.apiPath = "/api", .group = "", .version = "v1", .userAgent = "", .rateLimiter = {}});

  auto refused = rest.List(Context::Background(), {.resource = "nodes"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsUnauthorized(refused.error()));
  EXPECT_EQ(refused.error().Message().find("first-token"), std::string::npos);

  // The same transport stays in use, so success proves that it read the file again. The file's
  // trailing newline must not become part of the token sent.
  dir_.Write("token", "second-token\n");
  // Two writes in quick succession can get the same timestamp on a coarse file system. Moving it
  // on by a second makes the change visible to a comparison of times.
  std::filesystem::last_write_time(tokenFile, std::filesystem::last_write_time(tokenFile) + 1s);
  EXPECT_TRUE(rest.List(Context::Background(), {.resource = "nodes"}));

  rest::RestConfig missing;
  missing.host = *url;
  missing.bearerTokenFile = dir_ / "absent";
  EXPECT_FALSE(CurlTransport::New(missing));
}

// A cancelled or expired context ends a waiting request at once, with an error wrapping its own.
TEST(CurlTransport, ContextEndsRequest) {
  ApiServer server;
  auto url = server.StartHttp();
  ASSERT_TRUE(url) << url.error();
  rest::RestConfig config;
  config.host = *url;
  auto transport = CurlTransport::New(config);
  ASSERT_TRUE(transport) << transport.error();
  RestClient rest(*transport, {.apiPath = "/api", .group = "", .version = "v1", .userAgent = "", .rateLimiter = {}});

  // The 20 second delay keeps the request waiting long after the cancel at 100 ms, so a prompt
  // return can only come from the context.
  server.DelayNext({.verb = "list", .resource = "nodes", .subresource = {}, .name = {}}, 20s);
  auto [ctx, cancel] = stdx::context::WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto cancelled = rest.List(ctx, {.resource = "nodes"});
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the program.
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(errors::Is(cancelled.error(), stdx::context::Canceled())) << cancelled.error();

  server.DelayNext({.verb = "list", .resource = "nodes", .subresource = {}, .name = {}}, 20s);
  auto [timed, stop] = stdx::context::WithTimeout(Context::Background(), 200ms);
  auto expired = rest.List(timed, {.resource = "nodes"});
  ASSERT_FALSE(expired);
  EXPECT_TRUE(errors::Is(expired.error(), stdx::context::DeadlineExceeded())) << expired.error();
  // Covers both requests, which should take about 100 ms and 200 ms. Sitting out even one 20
  // second delay would break the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// A watch over HTTP closes its channel when the server ends the stream, and ERROR events
// arrive as API errors.
TEST(CurlTransport, WatchServerCloseAndError) {
  ApiServer server;
  auto url = server.StartHttp();
  ASSERT_TRUE(url) << url.error();
  rest::RestConfig config;
  config.host = *url;
  auto transport = CurlTransport::New(config);
  ASSERT_TRUE(transport) << transport.error();
  RestClient rest(*transport, {.apiPath = "/api", .group = "", .version = "v1", .userAgent = "", .rateLimiter = {}});
  const tests::k8s_apiserver::ResourceId nodes{.group = "", .version = "v1", .resource = "nodes"};

  auto watch = rest.Watch(Context::Background(), {.resource = "nodes"}, {.resourceVersion = "0"});
  ASSERT_TRUE(watch) << watch.error();
  // Waits up to 200 x 10 ms = 2 s for the server to register the watch, since an error injected
  // earlier could find no watch to go to.
  for (int i = 0; i < 200 && server.OpenWatches(nodes) == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  server.InjectWatchError(nodes, {.code = 410, .reason = "Expired", .message = "too old", .causes = {}, .rawBody = {}});
  auto events = (*watch)->ResultChan();
  auto [timeout, cancel] = stdx::context::WithTimeout(Context::Background(), 10s);
  auto event = events.Recv(timeout);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->type, "ERROR");
  ASSERT_TRUE(event->error.has_value());
  EXPECT_TRUE(IsExpired(*event->error));
  server.CloseWatches(nodes);
  EXPECT_FALSE(events.Recv(timeout).has_value()) << "closed by the server";
  // Recv also returns nothing when its context expires. A timeout that has not fired shows that
  // the channel was really closed.
  EXPECT_FALSE(timeout.Done());
}

}  // namespace
}  // namespace nerova::platform::k8s::client
