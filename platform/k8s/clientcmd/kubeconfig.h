#pragma once
// platform/k8s/clientcmd/kubeconfig.h: kubeconfig files read into memory.
//
//   auto config = LoadFromFile("/home/me/.kube/config");
//   const Cluster& cluster = config->clusters.at("prod");
//
// The supported fields are those that say how to reach and authenticate to a server:
// server, certificate-authority(-data), insecure-skip-tls-verify and tls-server-name of a
// cluster; token, tokenFile, client-certificate(-data) and client-key(-data) of a user;
// cluster, user and namespace of a context; current-context. Authentication and transport
// settings this client does not implement (exec, auth-provider, username, password,
// impersonation, proxy-url) are errors naming the field, so a configuration is never used
// with part of its meaning silently dropped. Descriptive fields (extensions, preferences,
// apiVersion, kind) are ignored.

#include "lib/std/errors/errors.h"
#include "lib/std/secret/secret_string.h"

#include <map>
#include <string>
#include <string_view>

namespace nerova::platform::k8s::clientcmd {

/// Where a server is and how it is checked.
struct Cluster {
  std::string server;
  std::string certificateAuthority;      // a file; relative paths resolved against the kubeconfig's folder
  std::string certificateAuthorityData;  // PEM (base64-decoded from the file)
  bool insecureSkipTLSVerify = false;
  std::string tlsServerName;

  bool operator==(const Cluster&) const = default;
};

/// Who the client is.
struct AuthInfo {
  std::string clientCertificate;      // a file, resolved like certificateAuthority
  std::string clientCertificateData;  // PEM
  std::string clientKey;              // a file, resolved like certificateAuthority
  SecretString clientKeyData;   // PEM
  SecretString token;
  std::string tokenFile;  // a file, resolved like certificateAuthority

  bool operator==(const AuthInfo&) const = default;
};

/// A named pair of a cluster and a user.
struct ContextInfo {
  std::string cluster;
  std::string authInfo;
  std::string namespaceName;

  bool operator==(const ContextInfo&) const = default;
};

/// One kubeconfig, or several merged.
struct Config {
  std::map<std::string, Cluster> clusters;
  std::map<std::string, AuthInfo> authInfos;
  std::map<std::string, ContextInfo> contexts;
  std::string currentContext;

  bool operator==(const Config&) const = default;
  /// True when nothing at all is configured.
  bool Empty() const { return clusters.empty() && authInfos.empty() && contexts.empty() && currentContext.empty(); }
};

/// Parses kubeconfig text (YAML, or JSON, which is YAML too). source names the input in
/// errors, which also name the field ("<source>: users[0].user.exec: ..."); errors never
/// show field values. Relative file paths are resolved against baseDir when it is not
/// empty. An empty text is an empty Config. Two entries of a list with the same name are
/// an error.
Result<Config> Load(std::string_view text, std::string_view source, std::string_view baseDir);

/// Load of the file at path, relative paths resolved against the file's folder.
Result<Config> LoadFromFile(std::string_view path);

/// Merges from into into: a cluster, user or context already in into is kept; the current
/// context is taken from from only when into has none. Merging the files of a list one
/// after the other therefore lets the first file that defines a name win.
void Merge(Config& into, const Config& from);

}  // namespace nerova::platform::k8s::clientcmd
