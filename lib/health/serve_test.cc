// The health endpoints over HTTP on loopback, probed with curl: the table bodies as
// reporters register, report and go silent, any method, the listen forms, a taken port
// retried each second, rapid enable and disable, and concurrent use.

#include "lib/health/health.h"

#include "lib/std/clock/fake_clock.h"
#include "platform/log/faulty_writer.h"
#include "platform/log/log.h"
#include "tests/support/curl.h"
#include "tests/support/ports.h"
#include "tests/support/require.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace nerova::health {
namespace {

namespace log = platform::log;
using namespace std::chrono_literals;

using Reply = tests::CurlReply;
using tests::WaitForAnswer;

// One request with curl; HEAD asks for the head only.
Reply Curl(const std::string& url, const std::string& method = "GET") {
  if (method == "HEAD") {
    return tests::Curl(url, {"--head"});
  }
  return tests::Curl(url, {"-X", method});
}

// TCP sockets listening on port, counted from the kernel's tables.
int ListenersOn(int port) {
  int count = 0;
  const std::string suffix = fmt::format(":{:04X}", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string slot, local, remote, state;
      words >> slot >> local >> remote >> state;
      if (local.ends_with(suffix) && state == "0A") {  // 0A: listening
        ++count;
      }
    }
  }
  return count;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

class HealthServer : public ::testing::Test {
 protected:
  void SetUp() override { NEROVA_REQUIRE(tests::HaveCurl(), "curl", "curl"); }
  ~HealthServer() override { SetGlobalTimeoutOverrides({}); }

  std::string Url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return fmt::format("http://{}{}", ListenAddress(host, port_), path);
  }

  log::LogCapture capture_;
  stdx::clock::FakeClock clock_;
  HealthAggregator health_{clock_};
  const int port_ = tests::FreeLoopbackPort();
};

// The bodies are the summary tables: both endpoints answer 200 with the header alone, then
// 503 on readiness while a new reporter has not reported, 200 once it has, and 503 on both
// once it stays silent one tick past its time-out.
TEST_F(HealthServer, BodiesFollowTheReporters) {
  health_.ServeHTTP(true, "127.0.0.1", port_);
  const std::string headerOnly =
      "+-----------+---------+----------+-----------+--------+\n"
      "| COMPONENT | TIMEOUT | LIVENESS | READINESS | DETAIL |\n"
      "+-----------+---------+----------+-----------+--------+";
  Reply reply = WaitForAnswer(Url("/readiness"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, headerOnly);
  EXPECT_EQ(Curl(Url("/liveness")).body, headerOnly);

  health_.RegisterReporter("CalculationGraph", {.live = true, .ready = true}, 30s);
  reply = Curl(Url("/readiness"));
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body,
            "+------------------+---------+----------------+---------------------+--------+\n"
            "| COMPONENT        | TIMEOUT | LIVENESS       | READINESS           | DETAIL |\n"
            "+------------------+---------+----------------+---------------------+--------+\n"
            "| CalculationGraph | 30s     | reporting live | reporting non-ready |        |\n"
            "+------------------+---------+----------------+---------------------+--------+");
  EXPECT_EQ(Curl(Url("/liveness")).status, 200);

  health_.Report("CalculationGraph", {.live = true, .ready = true, .detail = "synced"});
  clock_.Advance(30s);
  reply = Curl(Url("/readiness"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            "+------------------+---------+----------------+-----------------+--------+\n"
            "| COMPONENT        | TIMEOUT | LIVENESS       | READINESS       | DETAIL |\n"
            "+------------------+---------+----------------+-----------------+--------+\n"
            "| CalculationGraph | 30s     | reporting live | reporting ready | synced |\n"
            "+------------------+---------+----------------+-----------------+--------+");

  clock_.Advance(1ns);
  for (const char* path : {"/readiness", "/liveness"}) {
    reply = Curl(Url(path));
    EXPECT_EQ(reply.status, 503) << path;
    EXPECT_EQ(reply.body,
              "+------------------+---------+-----------+-----------+--------+\n"
              "| COMPONENT        | TIMEOUT | LIVENESS  | READINESS | DETAIL |\n"
              "+------------------+---------+-----------+-----------+--------+\n"
              "| CalculationGraph | 30s     | timed out | timed out | synced |\n"
              "+------------------+---------+-----------+-----------+--------+")
        << path;
  }

  // An override of 0 keeps the silent reporter good and marks its cell.
  SetGlobalTimeoutOverrides({{"CalculationGraph", 0s}});
  reply = Curl(Url("/liveness"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find("| CalculationGraph | - (override) | reporting live |"), std::string::npos) << reply.body;
}

// Every method is answered on both paths; other paths are not served.
TEST_F(HealthServer, AnyMethod) {
  health_.RegisterReporter("graph", {.ready = true}, 0s);
  health_.ServeHTTP(true, "127.0.0.1", port_);
  ASSERT_EQ(WaitForAnswer(Url("/readiness")).status, 503);
  for (const char* method : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(Curl(Url("/readiness"), method).status, 503);
    EXPECT_EQ(Curl(Url("/liveness"), method).status, 200);
  }
  EXPECT_EQ(Curl(Url("/metrics")).status, 404);
}

// A host with ":" listens on that address (bracketed only in the address text); 127.0.0.1
// and "localhost" on the IPv4 loopback; an empty host on every interface of both families.
TEST_F(HealthServer, ListenForms) {
  struct Form {
    std::string host;
    std::vector<std::string> reachable;
  };
  const Form forms[] = {{"::1", {"::1"}},
                        {"127.0.0.1", {"127.0.0.1"}},
                        {"localhost", {"127.0.0.1"}},
                        {"", {"127.0.0.1", "::1"}}};
  for (const Form& form : forms) {
    SCOPED_TRACE("host \"" + form.host + "\"");
    health_.ServeHTTP(true, form.host, port_);
    for (const std::string& address : form.reachable) {
      EXPECT_EQ(WaitForAnswer(Url("/liveness", address)).status, 200) << address;
    }
    health_.ServeHTTP(false, "", 0);
    EXPECT_EQ(ListenersOn(port_), 0) << "the port is closed once ServeHTTP(false) returns";
  }
}

// While the port is taken each attempt fails with the address in the error, once a second;
// once the port is free the next attempt serves.
TEST_F(HealthServer, TakenPortRetriedEachSecond) {
  const int blocker = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(blocker, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(blocker, 1), 0);

  health_.ServeHTTP(true, "127.0.0.1", port_);
  const std::string failed = "level=error msg=\"Health endpoint failed, trying to restart it...\" error=\"listen tcp "
                             "127.0.0.1:" + std::to_string(port_) + ": bind: ";
  for (size_t attempt = 1; attempt <= 3; ++attempt) {
    clock_.WaitForTimers(1);  // the task waits out its second
    EXPECT_EQ(Count(capture_.Lines(), failed), attempt) << capture_.Lines();
    if (attempt < 3) {
      clock_.Advance(1s);
    }
  }
  close(blocker);
  clock_.Advance(1s);
  EXPECT_EQ(WaitForAnswer(Url("/liveness")).status, 200);
  EXPECT_EQ(Count(capture_.Lines(), failed), 3u);
}

// Enable, disable and enable again in quick succession leave one listener serving and no
// repeating error: the stopped task logs its one line and ends.
TEST_F(HealthServer, RapidToggleLeavesOneListener) {
  for (int round = 0; round < 3; ++round) {
    health_.ServeHTTP(true, "127.0.0.1", port_);
    health_.ServeHTTP(false, "", 0);
  }
  health_.ServeHTTP(true, "127.0.0.1", port_);
  health_.ServeHTTP(true, "127.0.0.1", port_);
  ASSERT_EQ(WaitForAnswer(Url("/liveness")).status, 200);
  const std::string failed = "Health endpoint failed, trying to restart it...";
  const size_t failures = Count(capture_.Lines(), failed);
  EXPECT_LE(failures, 3u) << "at most one line per stop";
  for (int i = 0; i < 5; ++i) {
    clock_.Advance(1s);
    EXPECT_EQ(Curl(Url("/liveness")).status, 200);
  }
  EXPECT_EQ(Count(capture_.Lines(), failed), failures) << capture_.Lines();
  EXPECT_EQ(ListenersOn(port_), 1);
  EXPECT_EQ(Count(capture_.Lines(), "Health enabled.  Server is already running."), 1u);
  EXPECT_EQ(Count(capture_.Lines(), "Health disabled.  Stopping server."), 3u);
}

// Reports, summaries, probes and override changes from several threads at once (run under
// the thread sanitizer).
TEST_F(HealthServer, ConcurrentUse) {
  health_.ServeHTTP(true, "127.0.0.1", port_);
  ASSERT_EQ(WaitForAnswer(Url("/liveness")).status, 200);
  for (int i = 0; i < 4; ++i) {
    health_.RegisterReporter("reporter-" + std::to_string(i), {.live = true, .ready = true}, 10s);
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; !stop; ++n) {
        health_.Report("reporter-" + std::to_string(i), {.live = true, .ready = n % 2 == 0});
      }
    });
  }
  threads.emplace_back([&] {
    for (int n = 0; !stop; ++n) {
      SetGlobalTimeoutOverrides({{"reporter-0", std::chrono::seconds(n % 3)}});
      health_.Summary();
    }
  });
  std::atomic<int> answered{0};
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      httplib::Client client("127.0.0.1", port_);
      for (int n = 0; n < 50; ++n) {
        auto res = client.Get(n % 2 == 0 ? "/readiness" : "/liveness");
        if (res && (res->status == 200 || res->status == 503)) {
          ++answered;
        }
      }
    });
  }
  threads[5].join();
  threads[6].join();
  stop = true;
  for (size_t i = 0; i < 5; ++i) {
    threads[i].join();
  }
  EXPECT_EQ(answered.load(), 100);
}

}  // namespace
}  // namespace nerova::health
