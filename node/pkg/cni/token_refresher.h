#pragma once
// node/pkg/cni/token_refresher.h: keeps the CNI plugin's kubeconfig credential fresh.
//
//   TokenRefresher    obtains service-account tokens for the CNI plugin (the token-request API,
//                     or the pod's own token file on a server without it) and, while Run runs,
//                     hands each new one to TokenChan() well before the last one expires
//   TokenUpdate       a token and its expiry
//   RunWithContext    the CNI token monitor service: every update written into the CNI
//                     kubeconfig until the context ends
//   RefresherHost     what the refresher reaches: its clock, the environment and host paths,
//                     the seed of its jitter
//
//   auto refresher = NewTokenRefresherWithCustomTiming(clients, ns, CNIServiceAccountName(), 86400, 5s, 4);
//   NEROVA_TRY(TokenUpdate first, refresher->UpdateToken());
//
//   NEROVA_CHECK(RunWithContext(ctx));   // returns once ctx ends
//
// A refresher is created stopped; Run blocks until Stop, which may come from any thread and
// more than once; a refresher is not restarted. No token reaches a log line or an error.

#include "lib/std/chans/channel.h"
#include "lib/std/clock/clock.h"
#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"
#include "lib/std/secret/secret_string.h"
#include "lib/winutils/winutils.h"
#include "platform/k8s/client/clientset.h"
#include "platform/k8s/rest/config.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace nerova::node::cni {

/// The CNI kubeconfig, before the host-path mapping.
inline constexpr char kKubeconfigPath[] = "/host/etc/cni/net.d/nerova-kubeconfig";
/// The service account the CNI plugin runs as when NEROVA_CNI_SERVICE_ACCOUNT is not set.
inline constexpr char kDefaultServiceAccountName[] = "nerova-cni-plugin";

/// The timing every caller uses: a 24-hour token, 5 s at the shortest, refreshed after a
/// quarter of its remaining life.
inline constexpr int64_t kTokenValiditySeconds = 86400;
inline constexpr std::chrono::nanoseconds kMinTokenRetryDuration = std::chrono::seconds(5);
inline constexpr std::chrono::nanoseconds kDefaultRefreshFraction{4};

/// One token and when it expires.
struct TokenUpdate {
  SecretString token;
  stdx::clock::WallTime expirationTime{};
};

/// An empty signal.
struct Signal {};

/// A source of signals that the token file changed.
class FileNotifier {
 public:
  virtual ~FileNotifier() = default;
  virtual void Close() = 0;
  /// The signals; a nil channel never delivers one.
  virtual const stdx::chans::Channel<Signal>& Events() const = 0;
};
using FileNotifierPtr = std::unique_ptr<FileNotifier>;

/// What a refresher reaches. The pointed-to objects must outlive the refresher.
struct RefresherHost {
  stdx::clock::Clock* clock = &stdx::clock::RealClock();
  /// The environment (NEROVA_CNI_SERVICE_ACCOUNT, CNI_TOKEN_REFRESH_INTERVAL, KUBECONFIG), the
  /// host-path mapping and the service-account folder.
  winutils::Host host{};
  /// The seed of each jitter draw; empty: the clock's wall time in nanoseconds.
  std::function<uint64_t()> jitterSeed{};
};

class TokenRefresher {
 public:
  /// Use NewTokenRefresherWithCustomTiming.
  TokenRefresher(std::shared_ptr<const platform::k8s::client::Clientset> clientset, std::string namespaceName,
                 std::string serviceAccountName, int64_t tokenValiditySeconds,
                 std::chrono::nanoseconds minTokenRetryDuration, std::chrono::nanoseconds defaultRefreshFraction,
                 RefresherHost host);
  ~TokenRefresher();
  TokenRefresher(const TokenRefresher&) = delete;
  TokenRefresher& operator=(const TokenRefresher&) = delete;

  /// A token from the token-request API; on a server without that API (its not-found answer),
  /// the token file's token with the expiry of its "exp" claim. Failures are logged and
  /// returned.
  Result<TokenUpdate> UpdateToken();
  /// Hands a token update to TokenChan() after each refresh, retrying failures after the short
  /// wait, until Stop. Called once.
  void Run();
  /// Ends Run at its next wait or hand-over (a token request in flight is abandoned). Safe
  /// from any thread, more than once.
  void Stop();
  /// The updates of Run, each handed over directly to a waiting receiver.
  const stdx::chans::Channel<TokenUpdate>& TokenChan() const { return tokenChan_; }
  /// Replaces the notifier Run waits on beside its timer (none: timer only); before Run.
  void SetNotifier(FileNotifierPtr notifier) { notifier_ = std::move(notifier); }

  /// How long Run waits after a refresh whose token expires at nextExpiry (the zero time after
  /// a failure): a fraction of the remaining life, or CNI_TOKEN_REFRESH_INTERVAL when it
  /// parses, at least the short wait near the expiry, plus a jitter of up to the wait again.
  std::chrono::nanoseconds GetSleepTime(stdx::clock::WallTime nextExpiry);
  /// Whether the server lists "serviceaccounts/token" in its v1 resources; asked once.
  bool TokenRequestSupported();
  /// The token file's token (its path through the host-path mapping) and its expiry.
  Result<TokenUpdate> TokenUpdateFromFile();

  const std::string& TokenFilePath() const { return tokenFilePath_; }

 private:
  bool tokenSupported_ = false;
  std::once_flag tokenOnce_;
  const int64_t tokenValiditySeconds_;
  const std::chrono::nanoseconds minTokenRetryDuration_;
  const std::chrono::nanoseconds defaultRefreshFraction_;
  std::shared_ptr<const platform::k8s::client::Clientset> clientset_;
  const std::string namespace_;
  const std::string serviceAccountName_;
  const std::string tokenFilePath_;
  FileNotifierPtr notifier_;
  stdx::chans::Channel<TokenUpdate> tokenChan_;
  stdx::chans::Channel<Signal> stopChan_;
  std::once_flag stopOnce_;
  RefresherHost host_;
  // Ended by Stop, so that a token request in flight ends with it.
  stdx::context::CancelableContext life_;
};
using TokenRefresherPtr = std::unique_ptr<TokenRefresher>;

/// A stopped refresher with both queues made, no notifier and the token file path filled in.
/// clientset must not be null.
TokenRefresherPtr NewTokenRefresherWithCustomTiming(
    std::shared_ptr<const platform::k8s::client::Clientset> clientset, std::string namespaceName,
    std::string serviceAccountName, int64_t tokenValiditySeconds, std::chrono::nanoseconds minTokenRetryDuration,
    std::chrono::nanoseconds defaultRefreshFraction, RefresherHost host = {});

/// The token (the whole text, unchanged) and the expiry of its "exp" claim (whole seconds after
/// the Unix epoch). Each failure is logged and returned: a token not of three "."-separated
/// parts, claims that do not decode (URL-safe base64, padded here) or are no JSON object, an
/// "exp" missing or not a number.
Result<TokenUpdate> ParseTokenUpdate(std::string_view token);

/// The CNI token monitor service: builds the client (BuildClientSet) and reads the namespace,
/// failing with "failed to create in-cluster client set: %w" or "failed to read service account
/// namespace: %w"; then runs a refresher and writes each update into the CNI kubeconfig, the
/// client configuration rebuilt from KUBECONFIG and its certificate files loaded each time
/// (a failure is logged and that update skipped). Returns no error once ctx ends, after Run
/// has ended (Stop makes that immediate).
Result<void> RunWithContext(const Context& ctx, const RefresherHost& host = {});

/// The Kubernetes client of the configuration KUBECONFIG names (winutils::BuildConfigFromFlags,
/// so in-cluster inside a HostProcess container); the configuration is logged with its
/// credentials masked.
Result<std::shared_ptr<const platform::k8s::client::Clientset>> BuildClientSet(const RefresherHost& host = {});

/// The service-account namespace file's whole content (untrimmed), through the host-path
/// mapping; a read failure is a fatal log ("Failed to read service account namespace file").
std::string NamespaceOfUsedServiceAccount(const RefresherHost& host = {});
/// The same read, its failure returned.
Result<std::string> ReadNamespace(const RefresherHost& host = {});

/// NEROVA_CNI_SERVICE_ACCOUNT when set (logged at debug), else kDefaultServiceAccountName.
std::string CNIServiceAccountName(const RefresherHost& host = {});

/// The CNI kubeconfig's text: 18 lines joined by line feeds, none after the last, the CA data
/// base64-encoded in double quotes.
std::string KubeconfigText(const platform::k8s::rest::RestConfig& config, std::string_view token);
/// Replaces the CNI kubeconfig (host-mapped kKubeconfigPath) whole, mode 0600, with a
/// temporary file renamed over it; success and failure are logged, nothing is returned.
void WriteKubeconfig(const platform::k8s::rest::RestConfig& config, std::string_view token,
                     const RefresherHost& host = {});

}  // namespace nerova::node::cni
