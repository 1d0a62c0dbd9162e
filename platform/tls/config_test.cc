// Key pairs and certificate pools from PEM texts.

#include "platform/tls/config.h"

#include "platform/os/file.h"
#include "platform/tls/testing.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>

namespace nerova::platform::tls {
namespace {

class KeyPair : public testing::TestPkiSuite {
 protected:
  static std::string Read(const std::filesystem::path& path) { return tests::ReadFileOrEmpty(path); }
};

// Good and bad PEM inputs: each bad one fails with its own reason and never quotes the key.
TEST_F(KeyPair, ParsesPairsAndNamesWhatIsWrong) {
  const std::string cert = Read(pki_->server.cert);
  const std::string key = Read(pki_->server.key);
  const std::string otherKey = Read(pki_->client.key);
  const std::string caCert = Read(pki_->ca.cert);
  auto encrypted = tests::RunProcess({"openssl", "pkey", "-in", pki_->server.key.string(), "-aes256", "-passout",
                                      "pass:secret"});
  ASSERT_TRUE(encrypted && encrypted->exitCode == 0);
  const std::string garbledKey = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";

  auto good = X509KeyPair(cert + caCert, key);
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->Chain().size(), 2u);

  struct Case {
    std::string name, certPem, keyPem, message;
  };
  const Case cases[] = {
      {"no certificate", "", key, "found no certificate PEM block in the certificate input"},
      {"switched", key, cert, "found no certificate PEM block in the certificate input, but a private key: "
                              "the inputs may be switched"},
      {"no key", cert, cert, "found no private key PEM block in the key input"},
      {"mismatch", cert, otherKey, "the private key does not match the certificate's public key"},
      {"garbled key", cert, garbledKey, "failed to parse the private key"},
      {"encrypted key", cert, encrypted->out, "the private key is encrypted, which is not supported"},
      {"garbled certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", key,
       "failed to parse certificate 1 of the certificate input"},
  };
  const std::string keyBody = key.substr(key.find('\n') + 1, 40);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = X509KeyPair(c.certPem, c.keyPem);
    ASSERT_FALSE(pair);
    EXPECT_EQ(pair.error().Message(), c.message);
    EXPECT_EQ(pair.error().Message().find(keyBody), std::string::npos);
  }
}

// Files are read whole; a missing one gives its read error with the path.
TEST_F(KeyPair, LoadsFromFiles) {
  auto pair = LoadX509KeyPair(pki_->client.cert.string(), pki_->client.key.string());
  ASSERT_TRUE(pair) << pair.error();
  EXPECT_EQ(pair->Chain().size(), 1u);

  const std::string missing = (dir_->Path() / "missing.key").string();
  auto failed = LoadX509KeyPair(pki_->client.cert.string(), missing);
  ASSERT_FALSE(failed);
  ASSERT_NE(errors::As<os::PathError>(failed.error()), nullptr);
  EXPECT_EQ(failed.error().Message(), "open " + missing + ": no such file or directory");
}

// A pool takes every certificate block and skips keys, junk, broken certificates and
// malformed blocks (bad base64, a missing end line) without losing the blocks after them.
TEST_F(KeyPair, PoolTakesEveryCertificateBlock) {
  CertPool pool;
  const std::string text = "preamble\n" + Read(pki_->ca.cert) + Read(pki_->server.key) +
                           "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" +
                           "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n" +
                           "-----BEGIN CERTIFICATE-----\nAAAA\n" + Read(pki_->foreignCa.cert);
  EXPECT_TRUE(pool.AppendCertsFromPEM(text));
  EXPECT_EQ(pool.Size(), 2u);

  CertPool copy = pool;
  EXPECT_FALSE(copy.AppendCertsFromPEM("no PEM here"));
  EXPECT_TRUE(copy.AppendCertsFromPEM(Read(pki_->server.cert)));
  EXPECT_EQ(copy.Size(), 3u);
  EXPECT_EQ(pool.Size(), 2u) << "a copy is changed alone";
}

}  // namespace
}  // namespace nerova::platform::tls
