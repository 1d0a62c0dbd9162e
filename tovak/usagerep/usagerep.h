#pragma once
// tovak/usagerep/usagerep.h: tells the usage-report service the size and kind of the cluster,
// and logs any usage warning it sends back.
//
//   UsageReporter             PeriodicallyReportUsage: waits for the first statistics and the
//                             first configuration map, then a delay spread by cluster size,
//                             reports, then reports on a jittered ticker of about the interval
//   HttpClient                one GET; CurlHttpClient makes it with libcurl and a whole-request
//                             time-out (5 s in the agent)
//   EncodeQuery               a query in the standard form: keys in byte order, keys and
//                             values escaped as a URL query escapes them ("+" for a space)
//
//   UsageReporter reporter({.interval = 24h, .statsUpdateC = stats, .configUpdateC = configs,
//                           .initialDelay = 300s, .baseURL = UsageCheckBaseURL(host),
//                           .httpClient = std::make_shared<CurlHttpClient>(5s)});
//   std::jthread task([&] { reporter.PeriodicallyReportUsage(Context::Background()); });
//
// An empty base URL (no usage-report host was set for the build) keeps the loop and its
// timing and skips every request with a debug line. A failed request or an answer that is no
// JSON object is logged and forgotten; nothing is retried before the next tick.

#include "lib/std/chans/channel.h"
#include "lib/std/clock/clock.h"
#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"
#include "tovak/calc/driver/stats_collector.h"
#include "tovak/config/config.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nerova::tovak::usagerep {

using Duration = stdx::clock::Duration;

/// The path of every usage report, up to and including "?".
inline constexpr std::string_view kUsageCheckPath = "/UsageCheck/nerovaVersionCheck?";

/// "https://<host>/UsageCheck/nerovaVersionCheck?"; empty for an empty host.
std::string UsageCheckBaseURL(std::string_view host);

/// The pairs as a query: sorted by key (stable for equal keys), "key=value" joined by "&".
std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> values);

/// Values fixed when the agent starts.
struct StaticItems {
  /// The API server's version, empty without a Kubernetes client.
  std::string KubernetesVersion;
  bool NFTablesEnabled = false;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  /// One GET of url: the answer, or the error that stopped the request.
  virtual Result<HttpResponse> Get(const std::string& url) = 0;
};

/// GETs with libcurl; the time-out bounds the whole request, the answer included.
class CurlHttpClient final : public HttpClient {
 public:
  /// caFile: the CAs the server's certificate must chain to; empty for the system's.
  explicit CurlHttpClient(Duration timeout, std::string caFile = {});
  Result<HttpResponse> Get(const std::string& url) override;

 private:
  Duration timeout_;
  std::string caFile_;
};

struct UsageReporterOptions {
  StaticItems staticItems{};
  /// UsageReportingIntervalSecs.
  Duration interval = std::chrono::hours(24);
  /// Cluster counts; each value received replaces the one held.
  stdx::chans::Channel<calc::StatsUpdate> statsUpdateC{};
  /// The agent's configuration maps.
  stdx::chans::Channel<config::RawMap> configUpdateC{};
  /// UsageReportingInitialDelaySecs.
  Duration initialDelay = std::chrono::seconds(300);
  /// The request URL up to and including "?"; empty skips the requests.
  std::string baseURL{};
  std::shared_ptr<HttpClient> httpClient{};
  /// The build's version and source revision, sent with every report.
  std::string buildVersion{};
  std::string gitRevision{};
  /// Times the first delay and the ticker; must outlive the reporter.
  stdx::clock::Clock* clock = &stdx::clock::RealClock();
};

class UsageReporter {
 public:
  explicit UsageReporter(UsageReporterOptions options);

  /// Runs until ctx ends.
  void PeriodicallyReportUsage(const Context& ctx);
  /// InitialDelay plus a uniform whole number of milliseconds in [0, hosts x 1000), the host
  /// count held within [1, 10000].
  Duration CalculateInitialDelay(int64_t numHosts) const;
  /// The report's URL for these values (defaults filled in for empty ones).
  std::string CalculateURL(const std::string& clusterGUID, const std::string& clusterType,
                           const std::string& nerovaVersion, bool alpEnabled, bool bpfEnabled,
                           const calc::StatsUpdate& stats) const;

 private:
  void ReportUsage(const config::RawMap& config, const calc::StatsUpdate& stats);

  UsageReporterOptions options_;
};

}  // namespace nerova::tovak::usagerep
