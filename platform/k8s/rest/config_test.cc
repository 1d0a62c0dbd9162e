#include "platform/k8s/rest/config.h"

#include <gtest/gtest.h>

#include <sstream>

namespace nerova::platform::k8s::rest {
namespace {

constexpr char kToken[] = "eyJhbGciOiJSUzI1NiJ9.token-bytes";
constexpr char kKey[] = "-----BEGIN EC PRIVATE KEY-----\nkey-bytes\n";

RestConfig FullConfig() {
  RestConfig config;
  config.host = "https://10.96.0.1:443";
  config.bearerToken = SecretString(kToken);
  config.bearerTokenFile = "/var/run/secrets/kubernetes.io/serviceaccount/token";
  config.tlsClientConfig.caFile = "/ca.crt";
  config.tlsClientConfig.certData = "cert";
  config.tlsClientConfig.keyData = SecretString(kKey);
  return config;
}

// No text form of a configuration or of a secret shows the token or the key, whatever
// the verb; the other fields stay readable.
TEST(RestConfig, TextFormsRedactSecrets) {
  const RestConfig config = FullConfig();
  std::ostringstream streamed;
  streamed << config << config.bearerToken;
  const std::string forms[] = {
      config.String(),
      stdx::gofmt::Sprintf("%v", config),
      stdx::gofmt::Sprintf("%+v %s %q %x", config, config, config, config),
      stdx::gofmt::Sprintf("%v %s %q %x %X %d", config.bearerToken, config.bearerToken, config.bearerToken,
                           config.bearerToken, config.tlsClientConfig.keyData, config.bearerToken),
      streamed.str(),
      ::testing::PrintToString(config),
  };
  for (const std::string& text : forms) {
    EXPECT_EQ(text.find("token-bytes"), std::string::npos) << text;
    EXPECT_EQ(text.find("key-bytes"), std::string::npos) << text;
  }
  EXPECT_EQ(config.String(),
            "{Host:\"https://10.96.0.1:443\" BearerToken:\"<redacted>\" "
            "BearerTokenFile:\"/var/run/secrets/kubernetes.io/serviceaccount/token\" "
            "TLSClientConfig:{Insecure:false ServerName:\"\" CertFile:\"\" KeyFile:\"\" CAFile:\"/ca.crt\" "
            "CertData:\"4 bytes\" KeyData:\"<redacted>\" CAData:\"\"} QPS:0 Burst:0 AcceptContentTypes:\"\" "
            "ContentType:\"\"}");
  EXPECT_EQ(SecretString().String(), "") << "an empty secret shows as empty";
  EXPECT_EQ(config.bearerToken.Reveal(), kToken);
}

// The server address brackets IPv6 hosts only.
TEST(HttpsServerAddress, BracketsIPv6) {
  EXPECT_EQ(HttpsServerAddress("fd00::1", "443"), "https://[fd00::1]:443");
  EXPECT_EQ(HttpsServerAddress("10.96.0.1", "443"), "https://10.96.0.1:443");
  EXPECT_EQ(HttpsServerAddress("kubernetes.default", "6443"), "https://kubernetes.default:6443");
}

}  // namespace
}  // namespace nerova::platform::k8s::rest
