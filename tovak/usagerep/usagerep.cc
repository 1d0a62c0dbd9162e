/*
 * Reports the cluster's size and settings to a web service at long, jittered intervals and logs
 * the warning its answer may hold. One loop selects over the context, two update channels, a
 * one-shot delay and a ticker, and keeps the newest configuration map and statistics in local
 * variables. Once both have arrived the delay starts; its end brings the first report and then the
 * ticker. A report builds a sorted, escaped query from those values, fetches the URL and decodes
 * the JSON body. Requests run inside the loop, so updates and cancellation wait until one returns.
 */
#include "tovak/usagerep/usagerep.h"

#include "lib/logrusr/sensitive.h"
#include "lib/std/chans/select.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/rand/rand.h"
#include "platform/log/log.h"
#include "tovak/jitter/jitter.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

namespace nerova::tovak::usagerep {

namespace chans = stdx::chans;
namespace log = platform::log;

std::string UsageCheckBaseURL(std::string_view host) {
  if (host.empty()) {
    return {};
  }
  return "https://" + std::string(host) + std::string(kUsageCheckPath);
}

namespace {

// A key or value as a URL query escapes it: letters, digits and "-_.~" kept, a space as "+",
// every other byte as "%" and two upper-case hexadecimal digits.
std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Where char is signed, a byte from 0x80 up would be negative and its shifted value no valid
    // index into kHex. As unsigned, the two UTF-8 bytes of "ë" (C3 AB) become "%C3%AB".
    const auto byte = static_cast<unsigned char>(ch);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
        byte == '-' || byte == '_' || byte == '.' || byte == '~') {
      out.push_back(ch);
    } else if (byte == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0f]);
    }
  }
  return out;
}

// The write callback given to libcurl, which may call it several times for one body, so it
// appends. Returning any other number than the bytes received would make libcurl abort the
// transfer.
size_t Collect(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

// A missing key reads the same as an empty value, which lets CalculateURL fill in one default for
// both.
std::string Lookup(const config::RawMap& map, const std::string& key) {
  const auto found = map.find(key);
  return found == map.end() ? std::string() : found->second;
}

// The map as "map[k:v ...]", values of secret-looking names as "<redacted>".
std::string MapText(const config::RawMap& map) {
  std::string out = "map[";
  for (const auto& [name, value] : map) {
    // "map[" is four characters long, so anything longer means that an entry has been written and
    // a space is due.
    if (out.size() > 4) {
      out.push_back(' ');
    }
    out += name + ":" + (logrusr::IsSensitiveParam(name) ? std::string("<redacted>") : value);
  }
  return out + "]";
}

}  // namespace

std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> values) {
  // The list was taken by value, so sorting it leaves the caller's own order alone.
  std::stable_sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : values) {
    // A written pair leaves at least its "=" behind, so even a first pair with empty key and value
    // is followed by "&".
    if (!out.empty()) {
      out.push_back('&');
    }
    out += QueryEscape(key);
    out.push_back('=');
    out += QueryEscape(value);
  }
  return out;
}

CurlHttpClient::CurlHttpClient(Duration timeout, std::string caFile) : timeout_(timeout), caFile_(std::move(caFile)) {}

Result<HttpResponse> CurlHttpClient::Get(const std::string& url) {
  // The deleter frees the handle on every return path below.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    return Error::New("curl_easy_init failed");
  }
  HttpResponse response;
  char errorText[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "https,http");
  // Keeps libcurl from using signals for its time-outs, which matters because the reporter may run
  // on a thread of its own.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  // The cast drops fractions of a millisecond; a time-out below 1 ms becomes 0, which libcurl
  // takes as no limit.
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count()));
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, errorText);
  if (!caFile_.empty()) {
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, caFile_.c_str());
  }
  const CURLcode code = curl_easy_perform(curl.get());
  // Only transport failures end up here. An HTTP error status such as 404 still counts as a
  // completed request and is returned with its body.
  if (code != CURLE_OK) {
    // libcurl's detailed message is preferred; the generic text for the code stands in when the
    // buffer was left empty.
    return stdx::gofmt::Errorf("Get %q: %s", url, errorText[0] != 0 ? std::string(errorText) : curl_easy_strerror(code));
  }
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

UsageReporter::UsageReporter(UsageReporterOptions options) : options_(std::move(options)) {}

Duration UsageReporter::CalculateInitialDelay(int64_t numHosts) const {
  // The lower bound keeps the random range from being empty when no hosts are counted: 0 hosts
  // spread over 0 to 999 ms, as 1 host does. With 50 hosts and an initial delay of 300 s the
  // result lies between 300 s and 349.999 s.
  const int64_t hosts = std::clamp<int64_t>(numHosts, 1, 10000);
  return options_.initialDelay + std::chrono::milliseconds(stdx::rand::Int63n(hosts * 1000));
}

void UsageReporter::PeriodicallyReportUsage(const Context& ctx) {
  // Optional so that an empty map that was received differs from no map yet; the first delay waits
  // for a real one.
  std::optional<config::RawMap> lastConfig;
  calc::StatsUpdate lastStats;
  bool statsUpdateReceived = false;
  bool firstDelayStarted = false;
  // Raised once by the first delay's timer; nil once taken, so it is no longer waited for.
  auto firstDelay = chans::Channel<bool>::Make(1);
  stdx::clock::TimerPtr firstDelayTimer;
  std::unique_ptr<jitter::Ticker> ticker;
  // A nil channel until the ticker exists: never ready.
  jitter::TickChannel ticks{};

  // Both update handlers call this, so the order in which statistics and configuration arrive
  // doesn't matter. The call that finds both present arms the timer, and the flag turns later
  // calls into no-ops. The spread uses the host count known at that moment.
  auto maybeStartInitialDelay = [&] {
    if (!statsUpdateReceived || !lastConfig || firstDelayStarted) {
      return;
    }
    const Duration delay = CalculateInitialDelay(lastStats.NumHosts);
    log::WithField("delay", delay).Info("Waiting before first check-in");
    // The callback holds its own handle to the channel, so clearing firstDelay in the loop doesn't
    // touch it. With one free slot, TrySend delivers the signal without blocking the clock.
    firstDelayTimer = options_.clock->AfterFunc(delay, [firstDelay] { (void)firstDelay.TrySend(true); });
    firstDelayStarted = true;
  };

  for (bool running = true; running;) {
    // The selection is built anew on each pass, so a channel set to nil by a handler drops out of
    // the next wait.
    chans::Select()
        .Done(ctx,
              [&] {
                log::Warn("Context stopped");
                if (ticker) {
                  ticker->Stop();
                }
                if (firstDelayTimer) {
                  firstDelayTimer->Stop();
                }
                running = false;
              })
        .Recv(ticks,
              [&](auto tick) {
                if (!tick) {
                  // An empty value means the channel was closed. A closed channel would be ready
                  // on every pass and spin the loop, so a nil one takes its place; the two update
                  // handlers do the same.
                  ticks = {};
                  return;
                }
                log::Debug("Received tick");
                ReportUsage(lastConfig.value_or(config::RawMap{}), lastStats);
              })
        .Recv(firstDelay,
              [&](auto) {
                log::Info("Initial delay complete, doing first report");
                ReportUsage(lastConfig.value_or(config::RawMap{}), lastStats);
                log::Info("First report done, starting ticker");
                // Nine tenths of the interval is the fixed part and the rest is jitter: 24 h gives
                // at least 21 h 36 min plus up to 2 h 24 min. The ticker is created after the
                // first report, so the time that request took doesn't shorten the first gap.
                const Duration minimum = options_.interval * 9 / 10;
                ticker = jitter::NewTicker(minimum, options_.interval - minimum, *options_.clock);
                ticks = ticker->Channel();
                firstDelay = {};
              })
        .Recv(options_.configUpdateC,
              [&](std::optional<config::RawMap> update) {
                if (!update) {
                  // The last map stays in use, and reports go on with it.
                  options_.configUpdateC = {};
                  return;
                }
                lastConfig = std::move(*update);
                log::WithField("config", log::Literal{MapText(*lastConfig)}).Debug("Received config update");
                maybeStartInitialDelay();
              })
        .Recv(options_.statsUpdateC,
              [&](std::optional<calc::StatsUpdate> update) {
                if (!update) {
                  options_.statsUpdateC = {};
                  return;
                }
                lastStats = *update;
                statsUpdateReceived = true;
                log::WithField("stats", lastStats).Debug("Received stats update");
                maybeStartInitialDelay();
              })
        .Wait();
  }
}

std::string UsageReporter::CalculateURL(const std::string& clusterGUID, const std::string& clusterType,
                                        const std::string& nerovaVersion, bool alpEnabled, bool bpfEnabled,
                                        const calc::StatsUpdate& stats) const {
  const std::string guid = clusterGUID.empty() ? "baddecaf" : clusterGUID;
  std::string type = clusterType.empty() ? "unknown" : clusterType;
  // Suffixes are added in a fixed order and also follow the default, so an empty type with both
  // features on gives "unknown,bpf,nft".
  if (bpfEnabled) {
    type += ",bpf";
  }
  if (options_.staticItems.NFTablesEnabled) {
    type += ",nft";
  }
  const std::string version = nerovaVersion.empty() ? "unknown" : nerovaVersion;
  const std::string k8sVersion =
      options_.staticItems.KubernetesVersion.empty() ? "unknown" : options_.staticItems.KubernetesVersion;
  log::WithFields({{"clusterGUID", guid},
                   {"clusterType", type},
                   {"nerovaVersion", version},
                   {"kubernetesVersion", k8sVersion},
                   {"alpEnabled", alpEnabled},
                   {"stats", stats},
                   {"version", options_.buildVersion},
                   {"gitRevision", options_.gitRevision}})
      .Info("Reporting cluster usage/checking for deprecation warnings.");
  // The order of this list has no effect on the URL, since EncodeQuery sorts by key.
  const std::string query = EncodeQuery({{"guid", guid},
                                         {"type", type},
                                         {"vqz_ver", version},
                                         {"k8s_ver", k8sVersion},
                                         {"alp", alpEnabled ? "true" : "false"},
                                         {"size", std::to_string(stats.NumHosts)},
                                         {"weps", std::to_string(stats.NumWorkloadEndpoints)},
                                         {"heps", std::to_string(stats.NumHostEndpoints)},
                                         {"version", options_.buildVersion},
                                         {"rev", options_.gitRevision},
                                         {"policies", std::to_string(stats.NumPolicies)},
                                         {"profiles", std::to_string(stats.NumProfiles)},
                                         {"alp_policies", std::to_string(stats.NumALPPolicies)}});
  std::string url = options_.baseURL + query;
  log::WithField("url", url).Debug("Calculated URL.");
  return url;
}

void UsageReporter::ReportUsage(const config::RawMap& config, const calc::StatsUpdate& stats) {
  // Built before the check below, so the info line with the cluster's values is logged even when
  // no request follows. Any non-empty PolicySyncPathPrefix turns "alp" on, while BPFEnabled must
  // be exactly "true"; "True" doesn't count.
  const std::string url =
      CalculateURL(Lookup(config, "ClusterGUID"), Lookup(config, "ClusterType"), Lookup(config, "NerovaVersion"),
                   !Lookup(config, "PolicySyncPathPrefix").empty(), Lookup(config, "BPFEnabled") == "true", stats);
  if (options_.baseURL.empty() || !options_.httpClient) {
    log::Debug("No usage-report host is configured; skipping the report");
    return;
  }
  auto response = options_.httpClient->Get(url);
  if (!response) {
    log::WithField("error", response.error()).Info("Failed to report usage/get deprecation warnings.");
    return;
  }
  // With exceptions off, bad JSON gives a discarded value instead of a throw that would leave the
  // reporting loop. The HTTP status isn't consulted; the body alone decides.
  nlohmann::json answer = nlohmann::json::parse(response->body, nullptr, /*allow_exceptions=*/false);
  if (answer.is_discarded() || !answer.is_object()) {
    const std::string reason = answer.is_discarded() ? "invalid character in the response body"
                                                     : "the response body is not a JSON object";
    log::WithField("error", reason).Warn("Failed to decode report server response");
    return;
  }
  log::WithField("json", log::Literal{answer.dump()}).Debug("Response");
  if (const auto warning = answer.find("usage_warning"); warning != answer.end()) {
    // A warning that isn't a string is logged as its JSON text, because get<std::string>() would
    // throw on it.
    log::Warnf("Usage warning: %v", warning->is_string() ? warning->get<std::string>() : warning->dump());
  }
}

}  // namespace nerova::tovak::usagerep
