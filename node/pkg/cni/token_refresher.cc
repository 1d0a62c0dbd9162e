/*
 * Keeps the CNI plugin's kubeconfig file supplied with a fresh service account token. Run, on its
 * own thread, gets a token from the API server, or from the service account file where the server
 * has no token resource, hands it over an unbuffered channel and sleeps for part of its lifetime.
 * RunWithContext owns that thread, takes each token from the channel and writes it to the file
 * with newly built cluster settings. Stop may be called from another thread and ends both the
 * waits and a running request.
 */
#include "node/pkg/cni/token_refresher.h"

#include "lib/std/chans/select.h"
#include "lib/std/gofmt/duration.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/hash/encoding.h"
#include "lib/std/json/json.h"
#include "platform/k8s/client/status_error.h"
#include "platform/k8s/client/token_request.h"
#include "platform/k8s/rest/in_cluster.h"
#include "platform/log/log.h"
#include "platform/os/file.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <random>
#include <thread>

namespace nerova::node::cni {

namespace log = platform::log;
using platform::k8s::client::Clientset;
using std::chrono::nanoseconds;
using stdx::clock::WallTime;

namespace {

constexpr std::string_view kRefreshIntervalVariable = "CNI_TOKEN_REFRESH_INTERVAL";

// The one notifier of this system: it never signals.
class NoopFileNotifier final : public FileNotifier {
 public:
  // FileNotifier
  void Close() override {}
  const stdx::chans::Channel<Signal>& Events() const override { return events_; }

 private:
  // A nil channel is never ready, so the select in Run that also waits on it can be woken just by
  // its other cases.
  stdx::chans::Channel<Signal> events_;  // nil
};

std::string ServiceAccountFile(const winutils::Host& host, std::string_view name) {
  return winutils::GetHostPath(host.serviceAccountDir + "/" + std::string(name), host);
}

// A uniform fraction in [0, 1) in single precision: the top 24 bits of one draw.
float Fraction(uint64_t seed) {
  // Shifting 64 bits by 40 leaves 24, as many as a float holds exactly. The largest draw, 2^24 -
  // 1, therefore stays just under 1 and is not rounded up to it.
  std::mt19937_64 generator(seed);
  return static_cast<float>(generator() >> 40) * 0x1p-24f;
}

Error Logged(Error err, std::string_view message) {
  log::WithField("error", err).Error(message);
  return err;
}

}  // namespace

// The nanosecond count of defaultRefreshFraction is a plain divisor in GetSleepTime, so it must
// not be zero. Members are initialised in the order of their declaration: tokenFilePath_ reads
// host and host_ then moves from it, so tokenFilePath_ has to be declared first.
TokenRefresher::TokenRefresher(std::shared_ptr<const Clientset> clientset, std::string namespaceName,
                               std::string serviceAccountName, int64_t tokenValiditySeconds,
                               nanoseconds minTokenRetryDuration, nanoseconds defaultRefreshFraction,
                               RefresherHost host)
    : tokenValiditySeconds_(tokenValiditySeconds),
      minTokenRetryDuration_(minTokenRetryDuration),
      defaultRefreshFraction_(defaultRefreshFraction),
      clientset_(std::move(clientset)),
      namespace_(std::move(namespaceName)),
      serviceAccountName_(std::move(serviceAccountName)),
      tokenFilePath_(ServiceAccountFile(host.host, "token")),
      tokenChan_(stdx::chans::Channel<TokenUpdate>::Make(0)),
      stopChan_(stdx::chans::Channel<Signal>::Make(0)),
      host_(std::move(host)),
      life_(stdx::context::WithCancel(Context::Background())) {}

// Stop gives the signal but does not wait, so the owner must have joined the thread in Run before
// destroying this object.
TokenRefresher::~TokenRefresher() { Stop(); }

TokenRefresherPtr NewTokenRefresherWithCustomTiming(std::shared_ptr<const Clientset> clientset,
                                                    std::string namespaceName, std::string serviceAccountName,
                                                    int64_t tokenValiditySeconds, nanoseconds minTokenRetryDuration,
                                                    nanoseconds defaultRefreshFraction, RefresherHost host) {
  return std::make_unique<TokenRefresher>(std::move(clientset), std::move(namespaceName),
                                          std::move(serviceAccountName), tokenValiditySeconds, minTokenRetryDuration,
                                          defaultRefreshFraction, std::move(host));
}

Result<TokenUpdate> TokenRefresher::UpdateToken() {
  platform::k8s::client::TokenRequest request;
  request.spec.audiences = {};
  request.spec.expirationSeconds = tokenValiditySeconds_;
  auto issued = clientset_->CreateToken(life_.ctx, namespace_, serviceAccountName_, request);
  if (issued) {
    return TokenUpdate{.token = SecretString(issued->status.token.Reveal()),
                       .expirationTime = WallTime(issued->status.expirationTimestamp.TimePoint())};
  }
  // Not found can also mean that the service account or its namespace is missing. The token file
  // is used just when the API server does not offer the token resource; every other failure is
  // returned, and Run tries again.
  if (platform::k8s::client::IsNotFound(issued.error()) && !TokenRequestSupported()) {
    log::WithField("error", issued.error())
        .Debug("Unable to create token for CNI kubeconfig as token request api is not supported, falling back to "
               "local service account token");
    return TokenUpdateFromFile();
  }
  return Logged(std::move(issued).error(), "Unable to create token for CNI kubeconfig");
}

bool TokenRefresher::TokenRequestSupported() {
  // The answer is looked up on first need and kept, so later refreshes do not ask again. The entry
  // "serviceaccounts/token" in the core v1 list is what shows support.
  std::call_once(tokenOnce_, [this] {
    auto resources = clientset_->ServerResourcesForGroupVersion(life_.ctx, "v1");
    if (!resources) {
      return;
    }
    for (const auto& resource : resources->resources) {
      if (resource.name == "serviceaccounts/token") {
        tokenSupported_ = true;
        return;
      }
    }
  });
  return tokenSupported_;
}

Result<TokenUpdate> TokenRefresher::TokenUpdateFromFile() {
  auto token = platform::os::ReadFile(tokenFilePath_);
  if (!token) {
    return Logged(std::move(token).error(), "Failed to read service account token file");
  }
  return ParseTokenUpdate(*token);
}

// Reads the expiry from the middle of a token's three dot-separated parts and returns the whole
// text as the token. "a.b.c" gives three parts; an empty text gives one and fails the count check.
Result<TokenUpdate> ParseTokenUpdate(std::string_view token) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) {
      break;
    }
    start = dot + 1;
  }
  if (parts.size() != 3) {
    return Logged(Error::New(fmt::format("invalid token segment size: {}", parts.size())),
                  "Failed parsing service account token");
  }
  // The claims in the URL-safe alphabet, padded to a multiple of four: read as the standard
  // alphabet once no character of that alphabet alone is in them.
  std::string claims(parts[1]);
  while (claims.size() % 4 != 0) {
    claims += '=';
  }
  Result<std::string> decoded = Error::New("illegal base64 data at input byte 0");
  // These characters have to be refused before the swap below, which turns "-" into "+" and "_"
  // into "/": afterwards a wrong one could no longer be told from a right one.
  if (const size_t bad = claims.find_first_of("+/"); bad != std::string::npos) {
    decoded = Error::New(fmt::format("illegal base64 data at input byte {}", bad));
  } else {
    for (char& c : claims) {
      c = c == '-' ? '+' : c == '_' ? '/' : c;
    }
    decoded = stdx::hash::Base64Decode(claims);
  }
  if (!decoded) {
    return Logged(std::move(decoded).error(), "Failed to decode service account token claims");
  }
  const nlohmann::json parsed = nlohmann::json::parse(*decoded, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    return Logged(Error::New(parsed.is_discarded() ? "the token claims are not valid JSON"
                                                   : "the token claims are not a JSON object"),
                  "Failed to unmarshal service account token claims");
  }
  auto exp = parsed.find("exp");
  if (exp == parsed.end()) {
    return Logged(Error::New("token claims are missing 'exp'"), "Service account token has no expiration claim");
  }
  if (!exp->is_number()) {
    static constexpr std::pair<nlohmann::json::value_t, const char*> kGoTypes[] = {
        {nlohmann::json::value_t::string, "string"},   {nlohmann::json::value_t::boolean, "bool"},
        {nlohmann::json::value_t::array, "[]interface {}"}, {nlohmann::json::value_t::object, "map[string]interface {}"},
        {nlohmann::json::value_t::null, "<nil>"}};
    std::string type = "<nil>";
    for (const auto& [kind, name] : kGoTypes) {
      if (exp->type() == kind) {
        type = name;
      }
    }
    return Logged(Error::New(fmt::format("token claims 'exp' has unexpected type {}", type)),
                  "Service account token expiration claim is not a number");
  }
  // Whole seconds, held to what the clock can represent: before 1970 counts as 1970 (long
  // expired), after about 2262 as then.
  constexpr double kLatest = 9.2e9;
  // The clamp comes before the conversion because 64-bit nanoseconds end near 9.22e9 s. A fraction
  // is cut off: 1700000000.9 becomes 1700000000.
  const double seconds = std::clamp(exp->get<double>(), 0.0, kLatest);
  return TokenUpdate{.token = SecretString(std::string(token)),
                     .expirationTime = WallTime(std::chrono::seconds(static_cast<int64_t>(seconds)))};
}

// The sleep is the remaining lifetime divided by the refresh fraction, plus up to as much again at
// random. With a divisor of 4 and 24 h left, the base is 6 h and the result lies between 6 h and
// 12 h.
nanoseconds TokenRefresher::GetSleepTime(WallTime nextExpiry) {
  stdx::clock::Clock& clock = *host_.clock;
  const WallTime now = clock.Now();
  nanoseconds sleep = (nextExpiry - now) / defaultRefreshFraction_.count();
  // An interval that parses replaces the computed sleep; one that does not is logged, and the
  // computed sleep stays.
  if (auto interval = host_.host.env->Lookup(kRefreshIntervalVariable)) {
    auto parsed = stdx::gofmt::ParseDuration(*interval);
    if (parsed) {
      log::WithField("interval", stdx::gofmt::FormatDuration(*parsed))
          .Debugf("Detected a valid %s", kRefreshIntervalVariable);
      sleep = *parsed;
    } else {
      log::WithFields({{"error", parsed.error()}, {std::string(kRefreshIntervalVariable), *interval}})
          .Errorf("Detected an invalid %s.", kRefreshIntervalVariable);
    }
  }
  // An expiry this near, or the zero one Run passes after a failed update, falls back to the retry
  // pace. With 5 s and a divisor of 4 the bound is 20 s, so 16 s left gives a base of 5 s, not 4
  // s. Coming after the variable, it also overrides a long configured interval.
  if (nextExpiry < now + minTokenRetryDuration_ * defaultRefreshFraction_.count()) {
    sleep = minTokenRetryDuration_;
  }
  // A fixed jitterSeed makes the sleep repeatable, since one seed gives one draw. Otherwise the
  // current time in nanoseconds is the seed.
  const uint64_t seed = host_.jitterSeed ? host_.jitterSeed()
                                         : static_cast<uint64_t>(now.time_since_epoch() / nanoseconds(1));
  const float jitter = Fraction(seed) * static_cast<float>(sleep.count());
  // A configured interval near the largest duration saturates instead of overflowing.
  const int64_t room = nanoseconds::max().count() - sleep.count();
  if (jitter >= static_cast<float>(room)) {
    return nanoseconds::max();
  }
  return sleep + nanoseconds(static_cast<int64_t>(jitter));
}

void TokenRefresher::Run() {
  if (!notifier_) {
    log::Info("The file-change fast path for the CNI token is disabled on Windows; the refresh relies on the timer only");
    notifier_ = std::make_unique<NoopFileNotifier>();
  }
  struct CloseNotifier {
    FileNotifier& notifier;
    ~CloseNotifier() { notifier.Close(); }
  } closer{*notifier_};
  for (;;) {
    // Starts at the epoch in each round, so a failed update reaches GetSleepTime as long expired
    // and is retried at the shortest pace.
    WallTime nextExpiry{};
    auto update = UpdateToken();
    if (!update) {
      log::WithField("error", update.error()).Error("Failed to update CNI token, retrying...");
    } else {
      nextExpiry = update->expirationTime;
      bool stopped = false;
      // The send waits until a receiver takes the token, so the sleep below starts after delivery.
      // Waiting on stopChan_ as well keeps Run from hanging here when the receiver has already
      // gone.
      stdx::chans::Select()
          .Send(tokenChan_, std::move(*update), [](bool) {})
          .Recv(stopChan_, [&](std::optional<Signal>) { stopped = true; })
          .Wait();
      if (stopped) {
        return;
      }
    }
    const nanoseconds sleep = GetSleepTime(nextExpiry);
    log::Debugf("Going to sleep for %s", stdx::gofmt::FormatDuration(sleep));
    stdx::clock::TimerPtr timer = host_.clock->NewTimer(sleep);
    bool stopped = false;
    // Whichever comes first ends the sleep. A file event or the timer leads to the next update,
    // and a stop leaves the loop.
    stdx::chans::Select()
        .Recv(stopChan_, [&](std::optional<Signal>) { stopped = true; })
        .Recv(notifier_->Events(), [](std::optional<Signal>) {})
        .Recv(timer->C(), [](std::optional<stdx::clock::MonoTime>) {})
        .Wait();
    if (stopped) {
      timer->Stop();
      return;
    }
  }
}

// A closed channel is ready for each later receive, so Run sees the stop at whichever select it
// reaches next. Cancelling life_ breaks off a token request in progress. The once flag makes
// repeated calls harmless, which matters because RunWithContext and the destructor may both call
// this.
void TokenRefresher::Stop() {
  std::call_once(stopOnce_, [this] {
    stopChan_.Close();
    life_.cancel();
  });
}

Result<std::shared_ptr<const Clientset>> BuildClientSet(const RefresherHost& host) {
  const std::string kubeconfig = host.host.env->Get("KUBECONFIG");
  auto config = winutils::BuildConfigFromFlags("", kubeconfig, host.host);
  log::WithFields({{"KUBECONFIG", kubeconfig},
                   {"cfg", config ? config->String() : std::string("<nil>")}})
      .Debug("running cni.BuildClientSet");
  if (!config) {
    return std::move(config).error();
  }
  NEROVA_TRY(std::shared_ptr<Clientset> clients, Clientset::New(*config));
  return std::shared_ptr<const Clientset>(std::move(clients));
}

Result<std::string> ReadNamespace(const RefresherHost& host) {
  return platform::os::ReadFile(ServiceAccountFile(host.host, "namespace"));
}

std::string NamespaceOfUsedServiceAccount(const RefresherHost& host) {
  auto ns = ReadNamespace(host);
  if (!ns) {
    // The return below reads *ns without a further check, so Fatal must not come back.
    // RunWithContext calls ReadNamespace itself and returns the error instead.
    log::WithField("error", ns.error()).Fatal("Failed to read service account namespace file");
  }
  return std::move(*ns);
}

std::string CNIServiceAccountName(const RefresherHost& host) {
  if (auto name = host.host.env->Lookup("NEROVA_CNI_SERVICE_ACCOUNT")) {
    log::WithField("name", *name).Debug("Using service account from NEROVA_CNI_SERVICE_ACCOUNT");
    return *name;
  }
  return kDefaultServiceAccountName;
}

// The CA goes in as base64 text and not as a file path, so caData has to be filled before the
// call. The arguments fill the braces by position: server, CA, token.
std::string KubeconfigText(const platform::k8s::rest::RestConfig& config, std::string_view token) {
  return fmt::format(
      "# Kubeconfig file for Nerova CNI plugin. Installed by nerova/node.\n"
      "apiVersion: v1\n"
      "kind: Config\n"
      "clusters:\n"
      "- name: local\n"
      "  cluster:\n"
      "    server: {}\n"
      "    certificate-authority-data: \"{}\"\n"
      "users:\n"
      "- name: nerova\n"
      "  user:\n"
      "    token: {}\n"
      "contexts:\n"
      "- name: nerova-context\n"
      "  context:\n"
      "    cluster: local\n"
      "    user: nerova\n"
      "current-context: nerova-context",
      config.host, stdx::hash::Base64Encode(config.tlsClientConfig.caData), token);
}

// The file holds a live token, so it is written with mode 0600, and the atomic write keeps a
// reader from seeing half a file. A failure is logged and not returned: RunWithContext goes on,
// and the next token brings a new try.
void WriteKubeconfig(const platform::k8s::rest::RestConfig& config, std::string_view token,
                     const RefresherHost& host) {
  const std::string path = winutils::GetHostPath(kKubeconfigPath, host.host);
  if (auto written = platform::os::WriteFileAtomic(path, KubeconfigText(config, token), 0600); !written) {
    log::WithField("error", written.error()).Error("Failed to write CNI plugin kubeconfig file");
    return;
  }
  log::WithField("path", path).Info("Wrote updated CNI kubeconfig file.");
}

Result<void> RunWithContext(const Context& ctx, const RefresherHost& host) {
  auto clients = BuildClientSet(host);
  if (!clients) {
    return Error::Wrap(std::move(clients).error(), "failed to create in-cluster client set");
  }
  auto ns = ReadNamespace(host);
  if (!ns) {
    return Error::Wrap(std::move(ns).error(), "failed to read service account namespace");
  }
  TokenRefresherPtr refresher =
      NewTokenRefresherWithCustomTiming(std::move(*clients), std::move(*ns), CNIServiceAccountName(host),
                                        kTokenValiditySeconds, kMinTokenRetryDuration, kDefaultRefreshFraction, host);
  // The thread uses refresher by reference. Being declared after it, run is joined before
  // refresher is destroyed.
  std::jthread run([&refresher] { refresher->Run(); });
  // Destroyed before run is joined: Run has ended once this returns, whichever way it returns.
  struct StopOnReturn {
    TokenRefresher& refresher;
    ~StopOnReturn() { refresher.Stop(); }
  } stopOnReturn{*refresher};
  // Run does not watch ctx, so the end of ctx has to be passed on to it through Stop.
  stdx::context::Registration stopOnDone = ctx.OnDone([&refresher] { refresher->Stop(); });

  const std::string kubeconfig = host.host.env->Get("KUBECONFIG");
  for (;;) {
    std::optional<TokenUpdate> update;
    bool done = false;
    stdx::chans::Select()
        .Recv(refresher->TokenChan(), [&](std::optional<TokenUpdate> u) { update = std::move(u); })
        .Done(ctx, [&] { done = true; })
        .Wait();
    if (done || !update) {
      return Ok();
    }
    log::Info("Update of CNI kubeconfig triggered based on elapsed time.");
    // The settings are built again for each token, so a changed server or CA reaches the file with
    // the next refresh. On failure this token is dropped and the file keeps its old content until
    // the next one arrives.
    auto config = winutils::BuildConfigFromFlags("", kubeconfig, host.host);
    if (!config) {
      log::WithField("error", config.error()).Error("Error generating kube config.");
      continue;
    }
    // KubeconfigText embeds caData itself, so certificates named by path have to be read in first.
    if (auto loaded = platform::k8s::rest::LoadTLSFiles(*config); !loaded) {
      log::WithField("error", loaded.error()).Error("Error loading TLS files.");
      continue;
    }
    WriteKubeconfig(*config, update->token.Reveal(), host);
  }
}

}  // namespace nerova::node::cni
