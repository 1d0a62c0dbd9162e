// Tests of the CNI credential refresher: token claims, the wait before each refresh on a fake
// clock, the token-request API and its file fallback, the refresh loop, and the monitor service
// writing the kubeconfig that kubectl then reads, against the test API server over HTTPS.

#include "node/pkg/cni/token_refresher.h"

#include "lib/std/clock/fake_clock.h"
#include "lib/std/hash/encoding.h"
#include "platform/log/log.h"
#include "platform/os/dir_watcher.h"
#include "platform/os/file.h"
#include "tests/support/host_process/host_process.h"
#include "tests/support/k8s_apiserver/kubectl.h"
#include "tests/support/log_capture.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace nerova::node::cni {
namespace {

using namespace std::chrono_literals;
namespace log = platform::log;
using platform::k8s::client::Clientset;
using platform::k8s::client::ClientOptions;
using platform::k8s::client::Transport;
using stdx::clock::FakeClock;
using stdx::clock::WallTime;
using tests::host_process::ServiceAccountToken;
using tests::host_process::TokenClaims;
using tests::k8s_apiserver::Json;

constexpr char kNamespace[] = "kube-system";
constexpr char kAccount[] = "nerova-cni-plugin";

int64_t Unix(WallTime t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }

// The claims part of a token, and a token with it.
std::string TokenOf(std::string_view claims) {
  return "eyJhbGciOiJSUzI1NiJ9." + stdx::hash::Base64RawUrlEncode(claims) + ".c2ln";
}

// The token and its expiry from the claims; each malformed token fails with the error and the
// log line the refresher reports.
TEST(ParseTokenUpdate, ClaimsAndTheirFailures) {
  struct Row {
    std::string name;
    std::string token;
    std::optional<int64_t> exp;  // nullopt: fails
    std::string error;
    std::string logged;
  };
  // {"exp":1700000000} is 18 bytes: its base64url is 24 characters, a multiple of 4 (no "=").
  ASSERT_EQ(stdx::hash::Base64RawUrlEncode(R"({"exp":1700000000})").size() % 4, 0u);
  const Row rows[] = {
      {"whole seconds", TokenOf(R"({"exp":1700000000})"), 1700000000, "", ""},
      {"padding needed", TokenOf(R"({"exp":1700000000,"a":1})"), 1700000000, "", ""},
      {"fraction dropped", TokenOf(R"({"exp":1700000000.9})"), 1700000000, "", ""},
      {"before 1970", TokenOf(R"({"exp":-5})"), 0, "", ""},
      {"past what the clock holds", TokenOf(R"({"exp":1e300})"), 9200000000, "", ""},
      {"two parts", "abc.def", std::nullopt, "invalid token segment size: 2", "Failed parsing service account token"},
      {"four parts", "a.b.c.d", std::nullopt, "invalid token segment size: 4", "Failed parsing service account token"},
      {"bad base64", "a.*.c", std::nullopt, "", "Failed to decode service account token claims"},
      {"standard alphabet", "a.Pz8/.c", std::nullopt, "illegal base64 data at input byte 3",
       "Failed to decode service account token claims"},
      {"not json", TokenOf("not json"), std::nullopt, "", "Failed to unmarshal service account token claims"},
      {"not an object", TokenOf("[1]"), std::nullopt, "", "Failed to unmarshal service account token claims"},
      {"no exp", TokenOf(R"({"iat":1})"), std::nullopt, "token claims are missing 'exp'",
       "Service account token has no expiration claim"},
      {"exp text", TokenOf(R"({"exp":"1700000000"})"), std::nullopt, "token claims 'exp' has unexpected type string",
       "Service account token expiration claim is not a number"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    tests::LogCapture logs;
    auto parsed = ParseTokenUpdate(row.token);
    if (row.exp) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(parsed->token.Reveal(), row.token);
      EXPECT_EQ(Unix(parsed->expirationTime), *row.exp);
      EXPECT_TRUE(logs.LinesAt(log::Level::kError).empty());
      continue;
    }
    ASSERT_FALSE(parsed);
    if (!row.error.empty()) {
      EXPECT_EQ(parsed.error().Message(), row.error);
    }
    EXPECT_EQ(logs.Count(log::Level::kError, row.logged), 1u);
    for (const auto& line : logs.Lines()) {
      EXPECT_EQ(line.fields.find(row.token), std::string::npos) << "no token in a log line";
    }
  }
}

// A refresher over the test API server in process, on a fake clock, with an environment and
// a service-account folder of its own.
class Refresher : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Seed({"", "v1", "serviceaccounts"}, {{"metadata", {{"name", kAccount}, {"namespace", kNamespace}}}}));
    host_.clock = &clock_;
    host_.host.env = &env_;
    host_.host.serviceAccountDir = dir_.Path().string();
  }
  TokenRefresherPtr Make() {
    auto clients = std::make_shared<const Clientset>(std::shared_ptr<Transport>(&server_.InProcess(), [](Transport*) {}),
                                                     ClientOptions{.qps = 0, .burst = 0, .userAgent = "test", .curl = {}});
    return NewTokenRefresherWithCustomTiming(clients, kNamespace, kAccount, kTokenValiditySeconds,
                                             kMinTokenRetryDuration, kDefaultRefreshFraction, host_);
  }
  WallTime Now() const { return clock_.Now(); }

  FakeClock clock_;
  tests::k8s_apiserver::ApiServer server_{tests::k8s_apiserver::Options{.clock = &clock_}};
  platform::os::FakeEnv env_;
  tests::TempDir dir_;
  RefresherHost host_;
};

// The wait before the next refresh: a quarter of the remaining life, the short wait near the
// expiry and after a failure, the configured interval when it parses; each plus a jitter of up
// to the wait again, seeded from the clock unless a seed is given.
TEST_F(Refresher, WaitTable) {
  struct Row {
    std::string name;
    std::chrono::nanoseconds left;  // the expiry minus now; a failure's zero time when -1
    std::optional<std::string> interval;
    std::chrono::nanoseconds low, high;
    bool invalidLogged = false;
  };
  const Row rows[] = {
      {"fresh 24-hour token", 24h, std::nullopt, 6h, 12h},
      {"10 s left", 10s, std::nullopt, 5s, 10s},
      {"just above 20 s left", 21s, std::nullopt, 5250ms, 10500ms},
      {"failed refresh", -1ns, std::nullopt, 5s, 10s},
      {"interval 30m", 24h, "30m", 30min, 60min},
      {"interval near the expiry", 10s, "30m", 5s, 10s},
      {"interval that does not parse", 24h, "soon", 6h, 12h, true},
      {"largest interval", 24h, "2562047h47m16.854775807s", std::chrono::nanoseconds::max() / 2,
       std::chrono::nanoseconds::max()},
  };
  auto refresher = Make();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.interval) {
      ASSERT_TRUE(env_.Set("CNI_TOKEN_REFRESH_INTERVAL", *row.interval));
    } else {
      ASSERT_TRUE(env_.Unset("CNI_TOKEN_REFRESH_INTERVAL"));
    }
    const WallTime expiry = row.left < 0ns ? WallTime{} : Now() + row.left;
    std::set<int64_t> seen;
    for (uint64_t seed = 0; seed < 64; ++seed) {
      host_.jitterSeed = [seed] { return seed; };
      auto seeded = NewTokenRefresherWithCustomTiming(nullptr, kNamespace, kAccount, kTokenValiditySeconds,
                                                      kMinTokenRetryDuration, kDefaultRefreshFraction, host_);
      tests::LogCapture logs;
      const auto wait = seeded->GetSleepTime(expiry);
      EXPECT_GE(wait, row.low);
      EXPECT_LE(wait, row.high);
      EXPECT_TRUE(wait < row.high || row.high == std::chrono::nanoseconds::max());
      seen.insert(wait.count());
      EXPECT_EQ(logs.Count(log::Level::kError, "Detected an invalid CNI_TOKEN_REFRESH_INTERVAL.", "soon"),
                row.invalidLogged ? 1u : 0u);
    }
    if (row.high != std::chrono::nanoseconds::max()) {
      EXPECT_GT(seen.size(), 32u) << "the jitter differs between seeds";
    }
    // Seeded from the clock, one clock reading gives one wait.
    host_.jitterSeed = nullptr;
    EXPECT_EQ(refresher->GetSleepTime(expiry), refresher->GetSleepTime(expiry));
  }
}

// A token from the token-request API asks for the refresher's lifetime with no audience; a
// server answer other than not-found is returned as it is, without the file fallback.
TEST_F(Refresher, TokenFromTheTokenApi) {
  auto refresher = Make();
  NEROVA_ASSERT_OK_AND_ASSIGN(const TokenUpdate update, refresher->UpdateToken());
  EXPECT_EQ(Unix(update.expirationTime), Unix(Now()) + 86400);
  EXPECT_EQ(server_.TokensIssued(), 1);
  const auto requests = server_.Requests();
  ASSERT_FALSE(requests.empty());
  const Json asked = Json::parse(requests.back().body);
  EXPECT_EQ(asked["spec"]["expirationSeconds"], 86400);
  EXPECT_EQ(asked["spec"]["audiences"], Json::array());

  server_.FailNext({.verb = "create", .resource = "serviceaccounts", .subresource = "token"},
                   {.code = 500, .reason = "InternalError", .message = "etcd is down"});
  tests::LogCapture logs;
  auto failed = refresher->UpdateToken();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find("etcd is down"), std::string::npos) << failed.error();
  EXPECT_EQ(logs.Count(log::Level::kError, "Unable to create token for CNI kubeconfig"), 1u);
  EXPECT_EQ(server_.RequestCount("/api/v1"), 0) << "no probe for an answer other than not-found";
}

// On a server without the token-request API the token file is used, its expiry from its
// claims, and the server is probed once for the refresher's whole life; a file token without
// "exp" fails every refresh.
TEST_F(Refresher, FileFallbackWithoutTheTokenApi) {
  server_.ServeTokenApi(false);
  const std::string token = ServiceAccountToken(TokenClaims(Unix(Now()) + 3600));
  dir_.Write("token", token);
  auto refresher = Make();
  for (int round = 0; round < 2; ++round) {
    NEROVA_ASSERT_OK_AND_ASSIGN(const TokenUpdate update, refresher->UpdateToken());
    EXPECT_EQ(update.token.Reveal(), token);
    EXPECT_EQ(Unix(update.expirationTime), Unix(Now()) + 3600);
  }
  EXPECT_EQ(server_.RequestCount("/api/v1"), 1) << "the probe runs once";

  dir_.Write("token", ServiceAccountToken({{"iat", 1}}));
  auto noExp = refresher->UpdateToken();
  ASSERT_FALSE(noExp);
  EXPECT_EQ(noExp.error().Message(), "token claims are missing 'exp'");

  std::filesystem::remove(dir_ / "token");
  tests::LogCapture logs;
  EXPECT_FALSE(refresher->UpdateToken());
  EXPECT_EQ(logs.Count(log::Level::kError, "Failed to read service account token file"), 1u);
}

// Run retries a failed refresh after 5 to 10 s, hands each token over, and ends at once on
// Stop during its wait; a file token without "exp" is never handed over.
TEST_F(Refresher, RunRetriesAndStops) {
  server_.FailNext({.verb = "create", .resource = "serviceaccounts", .subresource = "token"},
                   {.code = 503, .reason = "ServiceUnavailable", .message = "busy"}, 2);
  auto refresher = Make();
  std::jthread run([&] { refresher->Run(); });
  for (int failure = 0; failure < 2; ++failure) {
    clock_.WaitForTimers(1);
    EXPECT_FALSE(refresher->TokenChan().TryRecv());
    clock_.Advance(5s - 1ns);
    EXPECT_EQ(clock_.ArmedTimers(), 1u) << "not before 5 s";
    clock_.Advance(5s);
  }
  auto [ctx, cancel] = stdx::context::WithTimeout(Context::Background(), 60s);
  auto update = refresher->TokenChan().Recv(ctx);
  ASSERT_TRUE(update);
  EXPECT_EQ(Unix(update->expirationTime), Unix(Now()) + 86400);
  clock_.WaitForTimers(1);
  refresher->Stop();
  run.join();
  refresher->Stop();

  server_.ServeTokenApi(false);
  dir_.Write("token", ServiceAccountToken({{"iat", 1}}));
  auto never = Make();
  std::jthread again([&] { never->Run(); });
  for (int round = 0; round < 3; ++round) {
    clock_.WaitForTimers(1);
    EXPECT_FALSE(never->TokenChan().TryRecv());
    clock_.Advance(10s);
  }
  clock_.WaitForTimers(1);
  never->Stop();
  again.join();
  EXPECT_EQ(server_.TokensIssued(), 1);
}

// The refresher's kubeconfig, byte for byte: no line feed after the last line, the CA data
// quoted; the installer's client code reads it as kubectl does.
TEST(KubeconfigText, Layout) {
  platform::k8s::rest::RestConfig config;
  config.host = "https://[fd00::1]:6443";
  config.tlsClientConfig.caData = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  const std::string text = KubeconfigText(config, "tok.en.value");
  EXPECT_EQ(text,
            "# Kubeconfig file for Nerova CNI plugin. Installed by nerova/node.\n"
            "apiVersion: v1\n"
            "kind: Config\n"
            "clusters:\n"
            "- name: local\n"
            "  cluster:\n"
            "    server: https://[fd00::1]:6443\n"
            "    certificate-authority-data: \"" +
                stdx::hash::Base64Encode(config.tlsClientConfig.caData) +
                "\"\n"
                "users:\n"
                "- name: nerova\n"
                "  user:\n"
                "    token: tok.en.value\n"
                "contexts:\n"
                "- name: nerova-context\n"
                "  context:\n"
                "    cluster: local\n"
                "    user: nerova\n"
                "current-context: nerova-context");
}

// The service account's name and namespace from the environment and the mount.
TEST_F(Refresher, AccountNameAndNamespace) {
  EXPECT_EQ(CNIServiceAccountName(host_), "nerova-cni-plugin");
  ASSERT_TRUE(env_.Set("NEROVA_CNI_SERVICE_ACCOUNT", "other-sa"));
  tests::LogCapture logs;
  EXPECT_EQ(CNIServiceAccountName(host_), "other-sa");
  EXPECT_EQ(logs.Count(log::Level::kDebug, "Using service account from NEROVA_CNI_SERVICE_ACCOUNT", "other-sa"), 1u);

  EXPECT_FALSE(ReadNamespace(host_));
  dir_.Write("namespace", " kube-system\n");
  NEROVA_ASSERT_OK_AND_ASSIGN(const std::string ns, ReadNamespace(host_));
  EXPECT_EQ(ns, " kube-system\n") << "untrimmed";
  EXPECT_EQ(NamespaceOfUsedServiceAccount(host_), " kube-system\n");
}

// The monitor service in a HostProcess container, against the API server over HTTPS with its
// tokens living 60 s on the same fake clock as the refresher: each kubeconfig is written before
// the token it replaces expires, kubectl reads the server with it, an expired token no longer
// does, and cancelling during a wait ends the service with no error.
TEST(RunWithContext, KeepsTheKubeconfigFresh) {
  NEROVA_REQUIRE_KUBECTL();
  FakeClock clock;
  NEROVA_ASSERT_OK_AND_ASSIGN(auto node, tests::host_process::HostProcessNode::Make({.clock = &clock}));
  node->Server().SetTokenLifetime(60s);
  RefresherHost host{.clock = &clock, .host = {.env = &node->Env()}, .jitterSeed = {}};
  const std::filesystem::path kubeconfig = node->HostPath("host/etc/cni/net.d/nerova-kubeconfig");

  NEROVA_ASSERT_OK_AND_ASSIGN(auto watcher, platform::os::NewInotifyWatcher());
  ASSERT_TRUE(watcher->Add(kubeconfig.parent_path().string()));
  auto [ctx, cancel] = stdx::context::WithCancel(Context::Background());
  std::optional<Result<void>> ended;
  std::jthread service([&, ctx = ctx] { ended = RunWithContext(ctx, host); });

  auto waitForWrite = [&] {
    auto [guard, stop] = stdx::context::WithTimeout(Context::Background(), 60s);
    for (;;) {
      auto event = watcher->Events().Recv(guard);
      if (!event) {
        return false;
      }
      if (event->path == kubeconfig.string() && event->Has(platform::os::FileOp::kCreate)) {
        return true;
      }
    }
  };
  std::optional<WallTime> previousExpiry;
  std::string first;
  WallTime firstExpiry{};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(waitForWrite());
    if (previousExpiry) {
      EXPECT_LT(clock.Now(), *previousExpiry) << "written before the last token expired";
    }
    NEROVA_ASSERT_OK_AND_ASSIGN(const std::string text, platform::os::ReadFile(kubeconfig.string()));
    EXPECT_FALSE(text.ends_with("\n"));
    EXPECT_NE(text.find("    server: https://127.0.0.1:" + std::to_string(node->Server().Port()) + "\n"),
              std::string::npos);
    const size_t at = text.find("    token: ") + 11;
    NEROVA_ASSERT_OK_AND_ASSIGN(const TokenUpdate current, ParseTokenUpdate(text.substr(at, text.find('\n', at) - at)));
    EXPECT_NE(current.token.Reveal(), node->Token()) << "an issued token, not the pod's own";
    EXPECT_EQ(std::filesystem::status(kubeconfig).permissions(), std::filesystem::perms::owner_read |
                                                                     std::filesystem::perms::owner_write);

    NEROVA_ASSERT_OK_AND_ASSIGN(auto version, node->Kubectl(kubeconfig, {"get", "--raw", "/version"}));
    EXPECT_EQ(version.exitCode, 0) << version.err;
    if (round == 0) {
      NEROVA_ASSERT_OK_AND_ASSIGN(auto view, node->Kubectl(kubeconfig, {"config", "view", "-o", "json", "--raw"}));
      ASSERT_EQ(view.exitCode, 0) << view.err;
      const Json viewed = Json::parse(view.out);
      EXPECT_EQ(viewed["users"][0]["user"]["token"], current.token.Reveal());
      EXPECT_EQ(viewed["current-context"], "nerova-context");
      first = text;
      firstExpiry = current.expirationTime;
    }
    previousExpiry = current.expirationTime;

    // The refresher waits 15 to 30 s on a fresh 60 s token; step until its timer fires.
    clock.WaitForTimers(1);
    const int issued = node->Server().TokensIssued();
    int steps = 0;
    while (clock.ArmedTimers() == 1 && node->Server().TokensIssued() == issued) {
      ASSERT_LT(steps, 60);
      clock.Advance(1s);
      ++steps;
    }
    EXPECT_LE(steps, 30);
  }
  ASSERT_TRUE(waitForWrite());
  clock.WaitForTimers(1);
  cancel();
  service.join();
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(*ended) << ended->error();
  ASSERT_TRUE(watcher->Close());

  // Once the first token has expired the server refuses it, while the last one still works.
  if (clock.Now() < firstExpiry) {
    clock.Advance(firstExpiry - clock.Now());
  }
  tests::TempDir old;
  NEROVA_ASSERT_OK_AND_ASSIGN(auto refused, node->Kubectl(old.Write("kubeconfig", first), {"get", "--raw", "/version"}));
  EXPECT_NE(refused.exitCode, 0);
  EXPECT_NE(refused.err.find("Unauthorized"), std::string::npos) << refused.err;
  NEROVA_ASSERT_OK_AND_ASSIGN(auto accepted, node->Kubectl(kubeconfig, {"get", "--raw", "/version"}));
  EXPECT_EQ(accepted.exitCode, 0) << accepted.err;
}

// The service fails at start without a client or without the namespace file, each wrapped.
TEST(RunWithContext, StartFailures) {
  NEROVA_ASSERT_OK_AND_ASSIGN(auto node, tests::host_process::HostProcessNode::Make({}));
  RefresherHost host{.clock = &stdx::clock::RealClock(), .host = {.env = &node->Env()}, .jitterSeed = {}};
  std::filesystem::remove(node->HostPath("var/run/secrets/kubernetes.io/serviceaccount/namespace"));
  auto noNamespace = RunWithContext(Context::Background(), host);
  ASSERT_FALSE(noNamespace);
  EXPECT_EQ(noNamespace.error().Message().rfind("failed to read service account namespace: ", 0), 0u)
      << noNamespace.error();

  tests::TempDir empty;
  node->Env().Set("CONTAINER_SANDBOX_MOUNT_POINT", empty.Path().string()).value();
  tests::LogCapture logs;
  auto noClient = RunWithContext(Context::Background(), host);
  ASSERT_FALSE(noClient);
  EXPECT_EQ(noClient.error().Message().rfind("failed to create in-cluster client set: ", 0), 0u) << noClient.error();
}

// BuildClientSet logs its configuration with the token masked.
TEST(BuildClientSet, LogsTheConfigurationMasked) {
  NEROVA_ASSERT_OK_AND_ASSIGN(auto node, tests::host_process::HostProcessNode::Make({}));
  RefresherHost host{.clock = &stdx::clock::RealClock(), .host = {.env = &node->Env()}, .jitterSeed = {}};
  tests::LogCapture logs;
  NEROVA_ASSERT_OK_AND_ASSIGN(auto clients, BuildClientSet(host));
  ASSERT_NE(clients, nullptr);
  EXPECT_EQ(logs.Count(log::Level::kDebug, "running cni.BuildClientSet", "<redacted>"), 1u);
  for (const auto& line : logs.Lines()) {
    EXPECT_EQ(line.fields.find(node->Token()), std::string::npos);
  }
  NEROVA_ASSERT_OK_AND_ASSIGN(auto version, clients->ServerVersion(Context::Background()));
  EXPECT_FALSE(version.gitVersion.empty());
}

}  // namespace
}  // namespace nerova::node::cni
