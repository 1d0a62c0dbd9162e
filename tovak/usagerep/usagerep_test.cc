// The usage reporter: its query against Go's encoding, its first delay, and its reports to a
// loopback HTTPS server on a fake clock.

#include "tovak/usagerep/usagerep.h"

#include "lib/std/clock/fake_clock.h"
#include "lib/std/rand/rand.h"
#include "tests/support/etcd_server.h"
#include "tests/support/go_reference.h"
#include "tests/support/log_capture.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace nerova::tovak::usagerep {
namespace {

namespace log = platform::log;
using namespace std::chrono_literals;

// Go's encoding of the key/value pairs given one per line as "key<TAB>value".
constexpr std::string_view kGoEncode = R"(package main

import (
	"bufio"
	"fmt"
	"net/url"
	"os"
	"strings"
)

func main() {
	values := url.Values{}
	scanner := bufio.NewScanner(os.Stdin)
	for scanner.Scan() {
		kv := strings.SplitN(scanner.Text(), "\t", 2)
		values.Add(kv[0], kv[1])
	}
	fmt.Print(values.Encode())
}
)";

// Runs the Go program above on the pairs and returns what it prints. Input is split at line ends
// and at the first tab, so keys may hold neither tab nor newline and values no newline. A failed
// run throws, which fails the calling test.
std::string GoEncode(const std::vector<std::pair<std::string, std::string>>& values) {
  std::string input;
  for (const auto& [key, value] : values) {
    input += key + "\t" + value + "\n";
  }
  auto out = tests::RunGoReference(kGoEncode, input);
  if (!out) {
    throw std::runtime_error(out.error().Message());
  }
  return *out;
}

TEST(EncodeQuery, AsGoEncodesURLValues) {
  NEROVA_REQUIRE_GO();
  // The pairs are out of order on purpose and mix kept punctuation, reserved characters, a space
  // in a key, a multi-byte letter, a control byte and an empty value. "Upper" checks that sorting
  // goes by byte value, which puts capitals before small letters.
  const std::vector<std::pair<std::string, std::string>> values = {
      {"type", "k8s,bpf,nft"},     {"guid", "a b&c=d"},      {"vqz_ver", "v3.30.0-0.dev+12"},
      {"k8s_ver", "v1.29.1/eks"},  {"alp", "true"},          {"rev", "~tilde_under.dot-dash"},
      {"size", "0"},               {"odd key", "%41?#"},     {"utf8", "zoë\x01"},
      {"empty", ""},               {"Upper", "B"},           {"alp_policies", "7"},
  };
  EXPECT_EQ(EncodeQuery(values), GoEncode(values));
}

TEST(CalculateURL, EmptyValuesTakeTheirDefaultsAndTheTypeItsSuffixes) {
  struct Case {
    std::string guid, type, version, k8sVersion;
    bool bpf, nft;
    std::string want;  // the query's guid, type, version and Kubernetes version
  };
  for (const Case& c : std::vector<Case>{
           {"", "", "", "", true, true, "guid=baddecaf&k8s_ver=unknown&type=unknown%2Cbpf%2Cnft&vqz_ver=unknown"},
           {"g1", "k8s,aks", "v3", "v1.29", false, true, "guid=g1&k8s_ver=v1.29&type=k8s%2Caks%2Cnft&vqz_ver=v3"},
           {"g1", "k8s", "v3", "v1.29", true, false, "guid=g1&k8s_ver=v1.29&type=k8s%2Cbpf&vqz_ver=v3"},
       }) {
    UsageReporter reporter({.staticItems = {.KubernetesVersion = c.k8sVersion, .NFTablesEnabled = c.nft},
                            .baseURL = "https://usage.example/UsageCheck/nerovaVersionCheck?"});
    const std::string url = reporter.CalculateURL(c.guid, c.type, c.version, false, c.bpf, {});
    std::string picked;
    // The keys are listed in the order in which the sorted URL holds them, and each search starts
    // at the "?", so the host and path can't match. Every value is cut at the next "&" and joined
    // again to compare with the expected text.
    for (const std::string key : {"guid=", "k8s_ver=", "type=", "vqz_ver="}) {
      const size_t at = url.find(key, url.find('?'));
      ASSERT_NE(at, std::string::npos) << url;
      picked += (picked.empty() ? "" : "&") + url.substr(at, url.find('&', at) - at);
    }
    EXPECT_EQ(picked, c.want) << url;
    // "alp" sorts before all other keys, so it directly follows the base URL.
    EXPECT_TRUE(url.starts_with("https://usage.example/UsageCheck/nerovaVersionCheck?alp=false&")) << url;
  }
}

TEST(CalculateInitialDelay, WithinTheHostsSpread) {
  // A fixed seed makes the draws repeatable.
  stdx::rand::Seed(7);
  UsageReporter reporter({.initialDelay = 300s});
  // The edge rows show the clamp: 0 hosts spread like 1 host over 1 s, and 20000 hosts like 10000,
  // over 10000 s.
  for (const auto& [hosts, spread] : std::vector<std::pair<int64_t, std::chrono::seconds>>{
           {0, 1s}, {1, 1s}, {50, 50s}, {20000, 10000s}}) {
    Duration longest{0};
    for (int i = 0; i < 2000; ++i) {
      const Duration delay = reporter.CalculateInitialDelay(hosts);
      ASSERT_GE(delay, 300s) << hosts;
      ASSERT_LT(delay, 300s + spread) << hosts;
      ASSERT_EQ(delay % 1ms, Duration::zero()) << hosts;  // whole milliseconds
      longest = std::max(longest, delay);
    }
    // With 2000 uniform draws, the chance that none falls in the top tenth is 0.9 to the power
    // 2000, which is practically zero.
    EXPECT_GT(longest, 300s + spread * 9 / 10) << hosts;  // the spread is used, not a fixed part of it
  }
}

// A usage-check service on loopback HTTPS with the test CA's certificate; each request takes
// the next scripted answer (or "{}").
class UsageService {
 public:
  explicit UsageService(const tests::TestPki& pki)
      : server_(pki.serverCertFile.c_str(), pki.serverKeyFile.c_str()) {
    // Runs on the server's threads while the test thread calls the methods below, so mu_ guards
    // the recorded queries, the scripted answers and the release flag.
    server_.Get("/UsageCheck/nerovaVersionCheck", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu_);
      // Taken from the raw request target, so tests compare the escaped text as it was sent and
      // not decoded parameters.
      const auto question = req.target.find('?');
      queries_.push_back(question == std::string::npos ? "" : req.target.substr(question + 1));
      std::string body = "{}";
      if (!answers_.empty()) {
        body = answers_.front();
        answers_.pop_front();
      }
      // Comes before the hang below, so AwaitQueries sees a request whose answer is still held
      // back.
      cv_.notify_all();
      if (body == "hang") {
        // Waiting gives up mu_, so the other methods keep working while this request hangs.
        cv_.wait(lock, [this] { return released_; });
        body = "{}";
      }
      res.set_content(body, "application/json");
    });
    // Binding happens before the thread starts, so the port picked by the system is known by the
    // time BaseURL is called.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the loop runs would be missed, leaving the loop running for ever.
    while (!server_.is_running()) {
      std::this_thread::yield();
    }
  }
  ~UsageService() {
    {
      std::lock_guard lock(mu_);
      // A handler still hanging has to be let go before the server stops, or the join below would
      // wait for it without end.
      released_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }
  std::string BaseURL() const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(kUsageCheckPath);
  }
  void Answer(std::string body) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(body));
  }
  std::vector<std::string> Queries() {
    std::lock_guard lock(mu_);
    return queries_;
  }
  // n is the total since the service started, not a number of new requests. The 30 s limit is real
  // time, so a report that never comes fails the test instead of blocking it.
  void AwaitQueries(size_t n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 30s, [&] { return queries_.size() >= n; })) {
      throw std::runtime_error("timed out waiting for report " + std::to_string(n));
    }
  }
  // The flag is never lowered again, so a "hang" answer served after this returns "{}" at once.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> answers_;
  std::vector<std::string> queries_;
  bool released_ = false;
};

class UsageReporterOverHttps : public ::testing::Test {
 protected:
  void SetUp() override {
    NEROVA_ASSERT_OK_AND_ASSIGN(pki_, tests::MakeTestPki(dir_.Path()));
    service_ = std::make_unique<UsageService>(pki_);
  }
  void TearDown() override {
    // The reporter is cancelled and joined while the service still exists, because a request may
    // be under way. A test that never called Start has no thread to join.
    if (task_.joinable()) {
      cancel_.cancel();
      task_.join();
    }
    service_.reset();
  }

  void Start(StaticItems items = {}) {
    // An interval of 1000 s puts ticks 900 s to 1000 s apart on the fake clock. The client's 5 s
    // limit runs in real time, and the test CA's file lets it accept the service's certificate.
    reporter_ = std::make_unique<UsageReporter>(UsageReporterOptions{
        .staticItems = items,
        .interval = 1000s,
        .statsUpdateC = stats_,
        .configUpdateC = configs_,
        .initialDelay = 300s,
        .baseURL = service_->BaseURL(),
        .httpClient = std::make_shared<CurlHttpClient>(5s, pki_.caCertFile.string()),
        .buildVersion = "v1.0.0",
        .gitRevision = "abcdef",
        .clock = &clock_});
    task_ = std::thread([this] { reporter_->PeriodicallyReportUsage(cancel_.ctx); });
  }
  // The first report: the delay armed by stats and configuration, then passed.
  void FirstReport(const config::RawMap& config, calc::StatsUpdate stats) {
    ASSERT_TRUE(configs_.Send(config));
    ASSERT_TRUE(stats_.Send(stats));
    // Waits until the reporter has armed its delay. Advancing earlier would move the clock first,
    // and the delay would then be counted from the later time.
    clock_.WaitForTimers(1);
    // Covers the longest possible delay: 3 hosts draw at most 302.999 s and the clock moves 303 s.
    // At least one second is added because zero hosts are treated as one.
    clock_.Advance(300s + std::chrono::seconds(std::max<int64_t>(stats.NumHosts, 1)));
    service_->AwaitQueries(1);
  }

  // Polls (every 10 ms, at most 30 s) until the reporter has logged message.
  void AwaitLog(log::Level level, const std::string& message) {
    // Uses the real clock, since the reporter logs from its own thread and the fake clock moves
    // only when a test advances it.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!logs_.Logged(level, message)) {
      if (std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("timed out waiting for \"" + message + "\"");
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  tests::TempDir dir_;
  tests::TestPki pki_;
  tests::LogCapture logs_;
  // Declared before reporter_, so it is destroyed after it, as the reporter's options require.
  stdx::clock::FakeClock clock_;
  std::unique_ptr<UsageService> service_;
  // Unbuffered, so a Send returns only when the reporter has taken the value; the configuration
  // channel below holds one map.
  stdx::chans::Channel<calc::StatsUpdate> stats_ = stdx::chans::Channel<calc::StatsUpdate>::Make(0);
  stdx::chans::Channel<config::RawMap> configs_ = stdx::chans::Channel<config::RawMap>::Make(1);
  stdx::context::CancelableContext cancel_ = stdx::context::WithCancel(Context::Background());
  std::unique_ptr<UsageReporter> reporter_;
  std::thread task_;
};

TEST_F(UsageReporterOverHttps, NoReportWithoutStatistics) {
  Start();
  ASSERT_TRUE(configs_.Send(config::RawMap{{"ClusterGUID", "g"}}));
  ASSERT_TRUE(configs_.Send(config::RawMap{{"ClusterGUID", "h"}}));
  ASSERT_TRUE(configs_.Send(config::RawMap{{"ClusterGUID", "i"}}));  // the second was taken
  // The loop took the second map only after handling the first in full, so a timer armed by
  // configuration alone would show by now.
  EXPECT_EQ(clock_.ArmedTimers(), 0u);
  clock_.Advance(100000s);
  EXPECT_TRUE(service_->Queries().empty());
  EXPECT_FALSE(logs_.Logged(log::Level::kInfo, "Waiting before first check-in"));
}

TEST_F(UsageReporterOverHttps, TheQueryCarriesTheClusterAsGoEncodesIt) {
  NEROVA_REQUIRE_GO();
  Start({.KubernetesVersion = "v1.29.1", .NFTablesEnabled = true});
  // Empty GUID and type take their defaults, "True" isn't "true" and so adds no ",bpf", and the
  // policy sync prefix turns "alp" on. NumTiers is set although the expected query has no field
  // for it.
  FirstReport({{"ClusterGUID", ""}, {"ClusterType", ""}, {"NerovaVersion", "v3.1 rc"}, {"BPFEnabled", "True"},
               {"PolicySyncPathPrefix", "/var/run/nerova/policysync"}},
              {.NumHosts = 3, .NumWorkloadEndpoints = 12, .NumHostEndpoints = 1, .NumTiers = 2, .NumPolicies = 5,
               .NumProfiles = 4, .NumALPPolicies = 1});
  EXPECT_EQ(service_->Queries().at(0),
            GoEncode({{"guid", "baddecaf"}, {"type", "unknown,nft"}, {"vqz_ver", "v3.1 rc"}, {"k8s_ver", "v1.29.1"},
                      {"alp", "true"}, {"size", "3"}, {"weps", "12"}, {"heps", "1"}, {"version", "v1.0.0"},
                      {"rev", "abcdef"}, {"policies", "5"}, {"profiles", "4"}, {"alp_policies", "1"}}));
}

TEST_F(UsageReporterOverHttps, FirstDelayThenTicksOfAboutTheInterval) {
  stdx::rand::Seed(11);
  Start();
  ASSERT_TRUE(configs_.Send(config::RawMap{{"ClusterType", "k8s"}, {"BPFEnabled", "true"}}));
  ASSERT_TRUE(stats_.Send(calc::StatsUpdate{.NumHosts = 40}));
  clock_.WaitForTimers(1);
  // One millisecond short of the fixed 300 s, so no draw of the random part can have fired yet.
  clock_.Advance(300s - 1ms);
  EXPECT_TRUE(service_->Queries().empty());
  // Brings the total to 339.999 s, exactly the longest delay that 40 hosts can draw (300 s plus
  // 39999 ms).
  clock_.Advance(40s);
  service_->AwaitQueries(1);
  EXPECT_NE(service_->Queries().at(0).find("type=k8s%2Cbpf&"), std::string::npos) << service_->Queries().at(0);
  EXPECT_EQ(logs_.Count(log::Level::kInfo, "Waiting before first check-in"), 1u);

  // Later reports come 900 s to 1000 s apart; a later update never restarts the first delay.
  clock_.WaitForTimers(1);
  // Taken after the first report, so it must not arm another delay but must show up as "size=41"
  // in the last query.
  ASSERT_TRUE(stats_.Send(calc::StatsUpdate{.NumHosts = 41}));
  for (size_t report = 2; report <= 4; ++report) {
    clock_.WaitForTimers(1);
    // The shortest gap is nine tenths of 1000 s, so 899.999 s may not bring a report. The second
    // advance completes 1000 s, the longest gap. Each round first waits for the ticker's next
    // timer, so the steps count from the right moment.
    clock_.Advance(900s - 1ms);
    EXPECT_EQ(service_->Queries().size(), report - 1);
    clock_.Advance(100s + 1ms);
    service_->AwaitQueries(report);
  }
  EXPECT_NE(service_->Queries().back().find("size=41"), std::string::npos);
  EXPECT_EQ(logs_.Count(log::Level::kInfo, "Waiting before first check-in"), 1u);
}

TEST_F(UsageReporterOverHttps, AnswersThatAreNotUnderstoodAreLoggedAndForgotten) {
  // Answers are served in this order, one per report: text that doesn't parse, a proper warning,
  // then a request that gets no reply in time.
  service_->Answer("this is not JSON");
  service_->Answer(R"({"usage_warning":"Your version is old"})");
  service_->Answer("hang");
  Start();
  FirstReport({{"ClusterGUID", "g"}}, {.NumHosts = 1});
  AwaitLog(log::Level::kWarning, "Failed to decode report server response");
  clock_.WaitForTimers(1);  // the ticker, started after the first report
  clock_.Advance(1000s);
  AwaitLog(log::Level::kWarning, "Usage warning: Your version is old");
  // An answer that hangs past the 5 s limit: the request error, and the next tick still fires.
  clock_.WaitForTimers(1);
  clock_.Advance(1000s);
  // This takes about 5 s of real time, as the client's own limit has to run out.
  AwaitLog(log::Level::kInfo, "Failed to report usage/get deprecation warnings.");
  EXPECT_EQ(service_->Queries().size(), 3u);
  // Frees the stuck handler. The script is used up by now, so the fourth report gets the default
  // "{}".
  service_->Release();
  clock_.WaitForTimers(1);
  clock_.Advance(1000s);
  service_->AwaitQueries(4);
}

}  // namespace
}  // namespace nerova::tovak::usagerep
