#include "platform/k8s/rest/config.h"

#include "platform/os/file.h"

#include <ostream>

namespace nerova::platform::k8s::rest {

namespace {

std::string DataLength(const std::string& data) {
  return data.empty() ? std::string() : stdx::gofmt::Sprintf("%d bytes", data.size());
}

}  // namespace

std::string RestConfig::String() const {
  const TLSClientConfig& tls = tlsClientConfig;
  return stdx::gofmt::Sprintf(
      "{Host:%q BearerToken:%q BearerTokenFile:%q TLSClientConfig:{Insecure:%t ServerName:%q CertFile:%q "
      "KeyFile:%q CAFile:%q CertData:%q KeyData:%q CAData:%q} QPS:%v Burst:%d AcceptContentTypes:%q ContentType:%q}",
      host, bearerToken.String(), bearerTokenFile, tls.insecure, tls.serverName, tls.certFile, tls.keyFile,
      tls.caFile, DataLength(tls.certData), tls.keyData.String(), DataLength(tls.caData), qps, burst,
      acceptContentTypes, contentType);
}

void FormatGo(stdx::gofmt::Printer& p, const RestConfig& config) { p.String(config.String()); }
std::string GoTypeName(std::type_identity<RestConfig>) { return "rest.Config"; }
std::ostream& operator<<(std::ostream& out, const RestConfig& config) { return out << config.String(); }

Result<void> LoadTLSFiles(RestConfig& config) {
  TLSClientConfig& tls = config.tlsClientConfig;
  auto load = [](std::string& data, const std::string& file) -> Result<void> {
    if (!data.empty() || file.empty()) {
      return Ok();
    }
    NEROVA_TRY(data, os::ReadFile(file));
    return Ok();
  };
  NEROVA_CHECK(load(tls.certData, tls.certFile));
  if (tls.keyData.Reveal().empty() && !tls.keyFile.empty()) {
    NEROVA_TRY(std::string key, os::ReadFile(tls.keyFile));
    tls.keyData = SecretString(std::move(key));
  }
  return load(tls.caData, tls.caFile);
}

std::string HttpsServerAddress(std::string_view host, std::string_view port) {
  std::string out = "https://";
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += port;
  return out;
}

}  // namespace nerova::platform::k8s::rest
