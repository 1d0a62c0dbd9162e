#include "platform/k8s/meta/secret_key_selector.h"

#include "lib/std/json/json.h"

#include <gtest/gtest.h>

#include <string_view>

namespace nerova::platform::k8s::meta {
namespace {

namespace json = stdx::json;

// The name is inline and left out when empty, the key always written, optional only when present.
TEST(SecretKeySelector, JsonForm) {
  struct Case {
    SecretKeySelector selector;
    std::string_view json;
  };
  const Case cases[] = {
      {{}, R"({"key":""})"},
      {{.localObjectReference = {.name = "bgp-passwords"}, .key = "peer-a"}, R"({"name":"bgp-passwords","key":"peer-a"})"},
      {{.key = "k", .optional = false}, R"({"key":"k","optional":false})"},
      {{.localObjectReference = {.name = "s"}, .key = "k", .optional = true}, R"({"name":"s","key":"k","optional":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(*json::Encode(c.selector), c.json);
    auto back = json::Decode<SecretKeySelector>(c.json);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.selector);
  }
}

}  // namespace
}  // namespace nerova::platform::k8s::meta
