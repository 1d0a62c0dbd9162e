/*
 * Turns kubeconfig files plus caller overrides into one REST client configuration. The rules
 * object decides which files are read and merges them. Resolve then picks a context, follows it to
 * a cluster and a user, lays the overrides on top, checks the result and copies it out. Files are
 * read anew at each Resolve, not when the client configuration is built. Absent files in the
 * precedence list are no error, so an empty merged Config is a normal value that Resolve must
 * handle itself.
 */
#include "platform/k8s/clientcmd/loader.h"

#include "lib/std/gofmt/format.h"
#include "platform/log/log.h"
#include "platform/os/file.h"
#include "platform/os/win_path.h"

#include <absl/strings/str_join.h>

#include <algorithm>
#include <cerrno>
#include <set>

namespace nerova::platform::k8s::clientcmd {

namespace {

using stdx::gofmt::Sprintf;

// An empty path passes because it means the setting is unused. Only existence is tested here; what
// names the setting in the error text.
Result<void> CheckFile(std::string_view path, std::string_view what) {
  if (path.empty() || os::Exists(path)) {
    return Ok();
  }
  return Error::New(Sprintf("invalid configuration: unable to read %s %s: no such file or directory", what, path));
}

}  // namespace

std::string EmptyConfigError::Message() const { return "invalid configuration: no configuration has been provided"; }

Result<Config> ClientConfigLoadingRules::Load() const {
  if (!explicitPath.empty()) {
    return LoadFromFile(explicitPath);
  }
  // none_of is true for an empty list, hence the separate check that there are paths to report.
  if (warnIfAllMissing && !precedence.empty() &&
      std::none_of(precedence.begin(), precedence.end(), [](const std::string& path) { return os::Exists(path); })) {
    log::Warnf("Config not found: %s", absl::StrJoin(precedence, ", "));
  }
  Config merged;
  for (const std::string& path : precedence) {
    auto loaded = LoadFromFile(path);
    if (!loaded) {
      const auto* pathError = errors::As<os::PathError>(loaded.error());
      // Only ENOENT means "skip this one". A file that exists but fails to load for another reason
      // ends the whole load, so a broken file is not silently passed over in favour of a later
      // one.
      if (pathError != nullptr && pathError->ErrnoValue() == ENOENT) {
        continue;
      }
      return std::move(loaded).error();
    }
    // Files are merged in list order, which is what gives earlier ones priority. If all were
    // missing, merged stays empty and is still returned as a success.
    Merge(merged, *loaded);
  }
  return merged;
}

ClientConfigLoadingRules NewDefaultClientConfigLoadingRules(const os::Env& env) {
  ClientConfigLoadingRules rules;
  const std::string list = env.Get("KUBECONFIG");
  if (!list.empty()) {
    std::set<std::string> seen;
    size_t start = 0;
    // A position one past the last character ends the loop. With ':' as separator, "/a::/b" (6
    // characters) gives "/a" with start going to 3, then an empty entry, then "/b" with end 6 and
    // start 7, which stops.
    while (start <= list.size()) {
      size_t end = list.find(os::kPathListSeparator, start);
      if (end == std::string::npos) {
        end = list.size();
      }
      std::string entry = list.substr(start, end - start);
      start = end + 1;
      // The set keeps its own copy, so moving entry afterwards is fine. Repeats are found by exact
      // text: "/a" and "/a/" count as different.
      if (!entry.empty() && seen.insert(entry).second) {
        rules.precedence.push_back(std::move(entry));
      }
    }
    // A set KUBECONFIG rules out the home file even when it holds only separators and precedence
    // stays empty.
    return rules;
  }
#ifdef _WIN32
  std::string home = env.Get("USERPROFILE");
  if (home.empty()) {
    home = env.Get("HOME");
  }
#else
  const std::string home = env.Get("HOME");
#endif
  if (!home.empty()) {
    rules.precedence.push_back(home + "/" + kRecommendedHomeFile);
  }
  return rules;
}

Result<rest::RestConfig> DeferredLoadingClientConfig::Resolve() const {
  NEROVA_TRY(const Config config, loader_.Load());
  // Must come before the lookups: one override, or anything in the kubeconfig, is enough to rule
  // out the in-cluster path.
  if (config.Empty() && overrides_.Empty() && rest::InClusterPossible(*fallback_.env, fallback_.files)) {
    return rest::InClusterConfig(*fallback_.env, fallback_.files);
  }
  const std::string contextName = overrides_.currentContext.empty() ? config.currentContext : overrides_.currentContext;
  // Without a context name, context, cluster and user stay at their defaults, so a server override
  // alone can still give a usable result.
  ContextInfo context;
  if (!contextName.empty()) {
    auto it = config.contexts.find(contextName);
    if (it == config.contexts.end()) {
      return Error::New(Sprintf("invalid configuration: context was not found for specified context: %s", contextName));
    }
    context = it->second;
  }
  Cluster cluster;
  if (!context.cluster.empty()) {
    auto it = config.clusters.find(context.cluster);
    if (it == config.clusters.end()) {
      return Error::New(
          Sprintf("invalid configuration: cluster %q was not found for context %q", context.cluster, contextName));
    }
    cluster = it->second;
  }
  AuthInfo user;
  if (!context.authInfo.empty()) {
    auto it = config.authInfos.find(context.authInfo);
    if (it == config.authInfos.end()) {
      return Error::New(
          Sprintf("invalid configuration: user %q was not found for context %q", context.authInfo, contextName));
    }
    user = it->second;
  }
  if (!overrides_.clusterInfo.server.empty()) {
    cluster.server = overrides_.clusterInfo.server;
  }
  // Runs before the CA override on purpose: it drops the kubeconfig's CA, but a CA given as an
  // override is set afterwards and so reaches the contradiction check below.
  if (overrides_.clusterInfo.insecureSkipTLSVerify) {
    cluster.insecureSkipTLSVerify = true;
    cluster.certificateAuthority.clear();
    cluster.certificateAuthorityData.clear();
  }
  if (!overrides_.clusterInfo.certificateAuthority.empty()) {
    cluster.certificateAuthority = overrides_.clusterInfo.certificateAuthority;
    cluster.certificateAuthorityData.clear();
  }
  if (!overrides_.authInfo.clientCertificate.empty()) {
    user.clientCertificate = overrides_.authInfo.clientCertificate;
    user.clientCertificateData.clear();
  }
  if (!overrides_.authInfo.clientKey.empty()) {
    user.clientKey = overrides_.authInfo.clientKey;
    user.clientKeyData = SecretString();
  }
  if (!overrides_.authInfo.token.Empty()) {
    user.token = overrides_.authInfo.token;
    // Otherwise the kubeconfig's token file would be passed on beside the override token.
    user.tokenFile.clear();
  }
  if (cluster.server.empty()) {
    // Telling "nothing configured" from "configured without a server" lets callers recognise the
    // former by its type.
    if (config.Empty() && overrides_.Empty()) {
      return Error::Make<EmptyConfigError>();
    }
    return Error::New(Sprintf("invalid configuration: no server found for cluster %q", context.cluster));
  }
  if (cluster.insecureSkipTLSVerify && (!cluster.certificateAuthority.empty() || !cluster.certificateAuthorityData.empty())) {
    return Error::New(Sprintf(
        "invalid configuration: cluster %q: specifying a root certificates file with the insecure flag is not allowed",
        context.cluster));
  }
  // Checked after the overrides, so a missing kubeconfig file that an override replaced does no
  // harm.
  NEROVA_CHECK(CheckFile(cluster.certificateAuthority, "certificate-authority"));
  NEROVA_CHECK(CheckFile(user.clientCertificate, "client-certificate"));
  NEROVA_CHECK(CheckFile(user.clientKey, "client-key"));

  rest::RestConfig out;
  out.host = cluster.server;
  out.tlsClientConfig.insecure = cluster.insecureSkipTLSVerify;
  out.tlsClientConfig.serverName = cluster.tlsServerName;
  out.tlsClientConfig.caFile = cluster.certificateAuthority;
  out.tlsClientConfig.caData = cluster.certificateAuthorityData;
  out.tlsClientConfig.certFile = user.clientCertificate;
  out.tlsClientConfig.certData = user.clientCertificateData;
  out.tlsClientConfig.keyFile = user.clientKey;
  out.tlsClientConfig.keyData = user.clientKeyData;
  // An inline token wins: the token file is then not read, though its path is still handed on.
  if (!user.token.Empty()) {
    out.bearerToken = user.token;
    out.bearerTokenFile = user.tokenFile;
  } else if (!user.tokenFile.empty()) {
    NEROVA_TRY(std::string token, os::ReadFile(user.tokenFile));
    out.bearerToken = SecretString(std::move(token));
    out.bearerTokenFile = user.tokenFile;
  }
  return out;
}

DeferredLoadingClientConfig NewNonInteractiveDeferredLoadingClientConfig(const ClientConfigLoader& loader,
                                                                         ConfigOverrides overrides,
                                                                         InClusterFallback fallback) {
  return DeferredLoadingClientConfig(loader, std::move(overrides), std::move(fallback));
}

}  // namespace nerova::platform::k8s::clientcmd
