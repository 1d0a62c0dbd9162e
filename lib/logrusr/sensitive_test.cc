#include "lib/logrusr/sensitive.h"

#include <gtest/gtest.h>

namespace nerova::logrusr {
namespace {

// Secret words anywhere or secret suffixes make a name sensitive, in any case; a name
// ending in file or path never is.
TEST(IsSensitiveParam, Names) {
  const std::pair<std::string_view, bool> cases[] = {
      {"DatastorePassword", true},   {"etcdPASSWD", true},         {"KeyPassphrase", true},
      {"BearerToken", true},         {"bearer", true},             {"ClientSecretValue", true},
      {"CredentialsName", true},     {"AuthorizationHeader", true}, {"SessionCookie", true},
      {"PrivateData", true},         {"EtcdKey", true},            {"TLSCert", true},
      {"Kubeconfig", true},          {"KubeconfigInline", true},   {"EtcdKeyFile", false},
      {"PasswordFile", false},       {"TokenPath", false},         {"TLSCertFile", false},
      {"LogSeverityScreen", false},  {"KeyUsage", false},          {"", false},
      {"monkey", true},
  };
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(IsSensitiveParam(name), want) << name;
  }
}

}  // namespace
}  // namespace nerova::logrusr
