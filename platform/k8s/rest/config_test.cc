#include "platform/k8s/rest/config.h"

#include "platform/os/file.h"
#include "tests/support/temp_dir.h"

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

// Each empty data field takes its file's bytes; data already set wins over its file, an empty
// file name loads nothing, and an unreadable file fails naming the path, never the content.
TEST(LoadTLSFiles, FillsEmptyDataFromFiles) {
  tests::TempDir dir;
  const std::string ca = dir.Write("ca.crt", "ca-bytes\n").string();
  const std::string cert = dir.Write("client.crt", "cert-bytes").string();
  const std::string key = dir.Write("client.key", kKey).string();

  RestConfig config;
  config.tlsClientConfig.caFile = ca;
  config.tlsClientConfig.certFile = cert;
  config.tlsClientConfig.keyFile = key;
  ASSERT_TRUE(LoadTLSFiles(config));
  EXPECT_EQ(config.tlsClientConfig.caData, "ca-bytes\n");
  EXPECT_EQ(config.tlsClientConfig.certData, "cert-bytes");
  EXPECT_EQ(config.tlsClientConfig.keyData.Reveal(), kKey);

  RestConfig kept;
  kept.tlsClientConfig.caFile = ca;
  kept.tlsClientConfig.caData = "given";
  ASSERT_TRUE(LoadTLSFiles(kept));
  EXPECT_EQ(kept.tlsClientConfig.caData, "given");
  EXPECT_TRUE(kept.tlsClientConfig.certData.empty());

  RestConfig missing;
  missing.tlsClientConfig.caFile = (dir / "absent.crt").string();
  auto failed = LoadTLSFiles(missing);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find("absent.crt"), std::string::npos) << failed.error();
  EXPECT_TRUE(errors::As<os::PathError>(failed.error()));
}

}  // namespace
}  // namespace nerova::platform::k8s::rest
