#include "platform/k8s/rest/cert_pool.h"

#include "tests/support/golden.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace nerova::platform::k8s::rest {
namespace {

std::string TestCaPath() { return (tests::SourceDir() / "platform/k8s/rest/testdata/ca.pem").string(); }

// Every certificate of the file is loaded in order; blocks of other types are skipped.
TEST(CertPool, LoadsEveryCertificate) {
  auto pool = NewCertPool(TestCaPath());
  ASSERT_TRUE(pool) << pool.error();
  EXPECT_EQ(pool->Size(), 2u);
  EXPECT_EQ(pool->Subjects(), (std::vector<std::string>{"/CN=nerova-test-ca-1", "/CN=nerova-test-ca-2"}));
}

// Missing, empty, certificate-free and damaged files are errors that name the file.
TEST(CertPool, RefusesFilesWithoutGoodCertificates) {
  tests::TempDir dir;
  const std::string pem = tests::ReadFileOrEmpty(TestCaPath());
  const size_t body = pem.find("-----BEGIN CERTIFICATE-----\n") + 28;
  std::string badBase64 = pem;
  badBase64.replace(body, 4, "!!!!");
  std::string badDer = pem;
  badDer.replace(body, 8, "AAAAAAAA");
  struct Case {
    std::string name, content, messagePart;
  };
  const Case kCases[] = {
      {"empty", "", "no certificates found"},
      {"text", "not a certificate\n", "no certificates found"},
      {"params", "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n",
       "no certificates found"},
      {"base64", badBase64, "damaged PEM data in block 2"},
      {"der", badDer, "block 2 is not a valid certificate"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Write(c.name, c.content).string();
    auto pool = NewCertPool(path);
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().Message().rfind(path + ": ", 0), 0u) << pool.error();
    EXPECT_NE(pool.error().Message().find(c.messagePart), std::string::npos) << pool.error();
  }
  auto missing = NewCertPool((dir / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + (dir / "missing").string() + ": no such file or directory");
}

}  // namespace
}  // namespace nerova::platform::k8s::rest
