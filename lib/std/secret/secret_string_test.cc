#include "lib/std/secret/secret_string.h"

#include "lib/std/gofmt/format.h"
#include "lib/std/json/json.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace nerova::stdx::secret {
namespace {

constexpr char kPassword[] = "hunter2-password-bytes";

struct Login {
  std::string user{};
  SecretString password{};

  static constexpr auto JsonFields() {
    return json::Fields("Login", json::Field("user", &Login::user, json::kOmitEmpty),
                        json::Field("password", &Login::password, json::kOmitEmpty));
  }
};

// No text form shows the secret, whatever the verb; an empty one shows as empty.
TEST(SecretString, EveryTextFormIsRedacted) {
  const SecretString secret(kPassword);
  std::ostringstream streamed;
  streamed << secret;
  for (const std::string& text :
       {secret.String(), streamed.str(), ::testing::PrintToString(secret),
        gofmt::Sprintf("%v %+v %#v %s %q %x %X %d %T", secret, secret, secret, secret, secret, secret, secret,
                       secret, secret)}) {
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_NE(text.find("<redacted>"), std::string::npos) << text;
  }
  EXPECT_EQ(gofmt::Sprintf("%v", secret), "<redacted>");
  EXPECT_EQ(gofmt::Sprintf("[%v]", SecretString()), "[]");
  EXPECT_EQ(secret.Reveal(), kPassword);
}

// JSON input gives the secret itself; JSON output writes the placeholder, and omitempty
// leaves out only an empty secret.
TEST(SecretString, JsonReadsTheSecretAndWritesThePlaceholder) {
  NEROVA_ASSERT_OK_AND_ASSIGN(const Login login, json::Decode<Login>(R"({"user":"root","password":"hunter2-password-bytes"})"));
  EXPECT_EQ(login.password.Reveal(), kPassword);
  // The placeholder is written as Go writes the string "<redacted>", with < and > escaped.
  EXPECT_EQ(json::Encode(login).value_or(""), R"({"user":"root","password":"\u003credacted\u003e"})");
  EXPECT_EQ(json::Encode(Login{.user = "root"}).value_or(""), R"({"user":"root"})");

  NEROVA_ASSERT_OK_AND_ASSIGN(Login kept, json::Decode<Login>(R"({"password":"before"})"));
  ASSERT_OK(json::DecodeInto(R"({"password":null})", kept));
  EXPECT_EQ(kept.password.Reveal(), "before") << "null leaves the secret as it was";

  auto wrong = json::Decode<Login>(R"({"password":12})");
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().Message().find("password"), std::string::npos) << wrong.error();
}

struct IssuedToken {
  WireSecretString token{};

  static constexpr auto JsonFields() { return json::Fields("IssuedToken", json::Field("token", &IssuedToken::token)); }
};

// A wire secret's JSON is the secret itself, both ways and byte for byte; every other text
// form is the placeholder, as for any SecretString.
TEST(WireSecretString, JsonCarriesTheSecretAndTextFormsRedact) {
  constexpr char kJson[] = R"({"token":"hunter2-password-bytes\u003c\u0026\u003e"})";
  NEROVA_ASSERT_OK_AND_ASSIGN(const IssuedToken issued, json::Decode<IssuedToken>(kJson));
  EXPECT_EQ(issued.token.Reveal(), "hunter2-password-bytes<&>");
  EXPECT_EQ(json::Encode(issued).value_or(""), kJson);
  EXPECT_EQ(json::Encode(IssuedToken{}).value_or(""), R"({"token":""})");

  std::ostringstream streamed;
  streamed << issued.token;
  for (const std::string& text : {issued.token.String(), streamed.str(), ::testing::PrintToString(issued.token),
                                  gofmt::Sprintf("%v %+v %#v %s %q %x", issued.token, issued.token, issued.token,
                                                 issued.token, issued.token, issued.token)}) {
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_NE(text.find("<redacted>"), std::string::npos) << text;
  }

  auto wrong = json::Decode<IssuedToken>(R"({"token":12})");
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().Message().find("IssuedToken.token of type string"), std::string::npos) << wrong.error();
}

}  // namespace
}  // namespace nerova::stdx::secret
