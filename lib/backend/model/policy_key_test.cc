// Policy keys, the legacy policy names and the restored names of stored v3 policies.
#include "lib/backend/model/policy_key.h"

#include "lib/backend/model/key_testing.h"
#include "lib/backend/model/policy.h"
#include "lib/errors/errors.h"
#include "lib/std/errors/panic.h"
#include "lib/std/json/error.h"
#include "platform/log/faulty_writer.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace nerova::backend::model {
namespace {

using Annotations = std::optional<stdx::sortedmap::StringMap>;

// Paths, the order of the identifier checks and the text form of policy keys.
TEST(PolicyKey, PathsChecksAndText) {
  struct Case {
    PolicyKey key;
    std::string path;     // "" when the key is refused
    std::string missing;  // the missing identifier when refused
  };
  const Case cases[] = {
      {{.name = "p1", .kind = "GlobalNetworkPolicy"}, "/nerova/v1/policy/GlobalNetworkPolicy//p1", ""},
      {{.name = "p1", .namespaceName = "ns1", .kind = "NetworkPolicy"}, "/nerova/v1/policy/NetworkPolicy/ns1/p1", ""},
      {{.name = "p1", .kind = "KubernetesNetworkPolicy"}, "/nerova/v1/policy/KubernetesNetworkPolicy//p1", ""},
      {{.name = "p1", .kind = "StagedGlobalNetworkPolicy"}, "/nerova/v1/policy/StagedGlobalNetworkPolicy//p1", ""},
      // Nothing is escaped: a "/" in a name adds a segment.
      {{.name = "a/b%2f", .namespaceName = "ns", .kind = "NetworkPolicy"},
       "/nerova/v1/policy/NetworkPolicy/ns/a/b%2f",
       ""},
      {{.name = "p1", .kind = "NetworkPolicy"}, "", "namespace"},
      {{.name = "p1", .kind = "StagedNetworkPolicy"}, "", "namespace"},
      {{.name = "p1", .kind = "StagedKubernetesNetworkPolicy"}, "", "namespace"},
      {{}, "", "name"},
      {{.namespaceName = "ns1", .kind = "NetworkPolicy"}, "", "name"},
      {{.name = "p1"}, "", "kind"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key.String());
    auto path = c.key.DefaultPath();
    auto deletePath = c.key.DefaultDeletePath();
    if (c.missing.empty()) {
      ASSERT_TRUE(path) << path.error();
      EXPECT_EQ(*path, c.path);
      ASSERT_TRUE(deletePath);
      EXPECT_EQ(*deletePath, c.path);
      continue;
    }
    ExpectMissingIdentifier(path, c.missing);
    EXPECT_FALSE(deletePath);
  }
  const PolicyKey key{.name = "allow", .namespaceName = "ns1", .kind = "NetworkPolicy"};
  EXPECT_EQ(key.String(), "Policy(Name=allow, Namespace=ns1, Kind=NetworkPolicy)");
  EXPECT_EQ(stdx::gofmt::Sprintf("%+v", Key(key)), "Policy(Name=allow, Namespace=ns1, Kind=NetworkPolicy)");
  EXPECT_EQ(key.GetValueType(), ValueType::Of<Policy>());
  auto value = key.ParseValue(R"json({"tier":"t1","selector":"all()"})json");
  ASSERT_TRUE(value) << value.error();
  ASSERT_NE(value->Get<Policy>(), nullptr);
  EXPECT_EQ(value->Get<Policy>()->tier, "t1");
}

// The legacy path's name splits into name, namespace and kind by its first "/" and prefixes.
TEST(LegacyPolicyName, SplitsNamespaceAndKind) {
  struct Case {
    std::string name;
    LegacyPolicyKey want;
  };
  const Case cases[] = {
      {"ns1/knp.default.allow", {"allow", "ns1", "KubernetesNetworkPolicy", "default"}},
      {"ns1/staged:knp.default.p", {"p", "ns1", "StagedKubernetesNetworkPolicy", "default"}},
      {"ns1/staged:p", {"p", "ns1", "StagedNetworkPolicy", "default"}},
      {"ns1/p", {"p", "ns1", "NetworkPolicy", "default"}},
      {"a/b/c", {"b/c", "a", "NetworkPolicy", "default"}},
      {"staged:p", {"p", "", "StagedGlobalNetworkPolicy", "default"}},
      {"kcnp.p", {"p", "", "KubernetesClusterNetworkPolicy", "default"}},
      {"p", {"p", "", "GlobalNetworkPolicy", "default"}},
      // The legacy split never strips "default.", and only the first matching prefix goes.
      {"default.x", {"default.x", "", "GlobalNetworkPolicy", "default"}},
      {"staged:kcnp.p", {"kcnp.p", "", "StagedGlobalNetworkPolicy", "default"}},
      {"ns1/knp.default.staged:p", {"staged:p", "ns1", "KubernetesNetworkPolicy", "default"}},
      {"/p", {"p", "", "NetworkPolicy", "default"}},
      {"", {"", "", "GlobalNetworkPolicy", "default"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseLegacyPolicyName("default", c.name), c.want) << ParseLegacyPolicyName("default", c.name).String();
  }
  EXPECT_EQ(ParseLegacyPolicyName("t1", "ns1/p").tier, "t1");
  EXPECT_EQ(ParseLegacyPolicyName("", "p").tier, "");
}

// A legacy key upgrades to its PolicyKey, decodes with its tier, and refuses to give a path.
TEST(LegacyPolicyKey, UpgradesDecodesAndHasNoPath) {
  const LegacyPolicyKey legacy{.name = "p", .namespaceName = "ns1", .kind = "NetworkPolicy", .tier = "t1"};
  EXPECT_EQ(legacy.String(), "LegacyPolicy(Name=p, Namespace=ns1, Kind=NetworkPolicy, Tier=t1)");
  EXPECT_EQ(legacy.Upgrade(), (PolicyKey{.name = "p", .namespaceName = "ns1", .kind = "NetworkPolicy"}));
  EXPECT_EQ(Key(legacy).Upgrade(), Key(PolicyKey{.name = "p", .namespaceName = "ns1", .kind = "NetworkPolicy"}));
  EXPECT_EQ(legacy.GetValueType(), ValueType::Of<Policy>());

  // The stored tier gives way to the key's, whether it was set or not.
  for (const char* stored :
       {R"json({"tier":"other","selector":"all()","order":5})json", R"json({"selector":"all()"})json"}) {
    SCOPED_TRACE(stored);
    auto value = legacy.ParseValue(stored);
    ASSERT_TRUE(value) << value.error();
    const Policy* policy = value->Get<Policy>();
    ASSERT_NE(policy, nullptr);
    EXPECT_EQ(policy->tier, "t1");
    EXPECT_EQ(policy->selector, "all()");
  }

  platform::log::LogCapture capture;
  auto bad = legacy.ParseValue(R"({"order":"x"})");
  ASSERT_FALSE(bad);
  EXPECT_NE(capture.Lines().find("Failed to unmarshal Policy(Name=p, Namespace=ns1, Kind=NetworkPolicy)"),
            std::string::npos)
      << capture.Lines();

  for (auto path : {&LegacyPolicyKey::DefaultPath, &LegacyPolicyKey::DefaultDeletePath}) {
    try {
      (void)(legacy.*path)();
      ADD_FAILURE() << "a legacy key gave a path";
    } catch (const Panic& panic) {
      EXPECT_STREQ(panic.what(), "LegacyPolicyKey should not be used except to generate a modern PolicyKey");
    }
  }
  EXPECT_NE(capture.Lines().find("level=panic"), std::string::npos) << capture.Lines();
  EXPECT_THROW((void)Key(legacy).DefaultPath(), Panic);
}

// The name of a stored v3 policy: the "default." rule, and the metadata annotation.
TEST(DeterminePolicyName, StripsDefaultPrefixInDefaultTier) {
  struct Case {
    std::string name;
    std::string tier;
    std::string want;
  };
  const Case cases[] = {
      {"default.p1", "default", "p1"},
      {"default.p1", "", "p1"},
      {"default.p1", "t1", "default.p1"},
      {"default.", "default", ""},
      {"p1", "default", "p1"},
      {"defaultp1", "default", "defaultp1"},
      {"Default.p1", "default", "Default.p1"},
      {"default.p1", "Default", "default.p1"},
      {"default.default.p", "", "default.p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " in tier " + c.tier);
    for (Annotations annotations : {Annotations(), Annotations(stdx::sortedmap::StringMap{{"a", "b"}})}) {
      const Annotations before = annotations;
      auto name = DeterminePolicyName(c.name, c.tier, annotations);
      ASSERT_TRUE(name) << name.error();
      EXPECT_EQ(*name, c.want);
      EXPECT_EQ(annotations, before);
    }
  }
}

// The metadata annotation names the policy whatever the tier and name, and leaves the map.
TEST(DeterminePolicyName, MetadataAnnotationWins) {
  const std::string key = PolicyMetadataAnnotation();
  EXPECT_EQ(key, "nerova.dev/metadata");

  Annotations annotations =
      stdx::sortedmap::StringMap{{key, R"({"name":"real-name","namespace":"ignored"})"}, {"other", "kept"}};
  auto name = DeterminePolicyName("default.p1", "t1", annotations);
  ASSERT_TRUE(name) << name.error();
  EXPECT_EQ(*name, "real-name");
  EXPECT_EQ(annotations, (stdx::sortedmap::StringMap{{"other", "kept"}}));

  // An empty annotation is ignored and stays.
  annotations = stdx::sortedmap::StringMap{{key, ""}};
  name = DeterminePolicyName("default.p1", "default", annotations);
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "p1");
  EXPECT_EQ(annotations, (stdx::sortedmap::StringMap{{key, ""}}));

  // Metadata without a name gives the empty name.
  annotations = stdx::sortedmap::StringMap{{key, "{}"}};
  name = DeterminePolicyName("p1", "default", annotations);
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "");
  EXPECT_TRUE(annotations->empty());
}

// Metadata that is not JSON object metadata fails, exposing the decoding error, map untouched.
TEST(DeterminePolicyName, MalformedAnnotationFails) {
  const std::string key = PolicyMetadataAnnotation();
  for (const char* text : {"{", R"({"name":5})", "[]", "not json"}) {
    SCOPED_TRACE(text);
    Annotations annotations = stdx::sortedmap::StringMap{{key, text}};
    auto name = DeterminePolicyName("p1", "default", annotations);
    ASSERT_FALSE(name);
    const std::string message = name.error().Message();
    EXPECT_EQ(message.rfind("CRD annotation \"nerova.dev/metadata\" contained invalid JSON: ", 0), 0u) << message;
    ASSERT_EQ(name.error().Unwrap().size(), 1u);
    const Error& cause = name.error().Unwrap()[0];
    EXPECT_EQ(message, "CRD annotation \"nerova.dev/metadata\" contained invalid JSON: " + cause.Message());
    EXPECT_EQ(annotations->count(key), 1u);
  }
  Annotations annotations = stdx::sortedmap::StringMap{{key, "{"}};
  auto name = DeterminePolicyName("p1", "default", annotations);
  ASSERT_FALSE(name);
  EXPECT_NE(errors::As<stdx::json::SyntaxError>(name.error()), nullptr) << name.error();
}

// A stored policy of 300,000 empty rules is under 1 MB of text but would hold about 150 MiB
// once decoded: it is refused within the default decoded-size budget, with the key named.
TEST(PolicyKey, AValueOverTheDecodedSizeBudgetIsRefusedNamingTheKey) {
  std::string text = R"({"inbound_rules":[{})";
  for (int i = 1; i < 300000; ++i) {
    text += ",{}";
  }
  text += "]}";
  auto decoded = PolicyKey{.name = "big", .kind = "GlobalNetworkPolicy"}.ParseValue(text);
  ASSERT_FALSE(decoded);
  EXPECT_NE(errors::As<stdx::json::LimitError>(decoded.error()), nullptr) << decoded.error();
  EXPECT_NE(decoded.error().Message().find("Policy(Name=big"), std::string::npos) << decoded.error();
  EXPECT_NE(decoded.error().Message().find("decoded value would hold more than"), std::string::npos)
      << decoded.error();
}

}  // namespace
}  // namespace nerova::backend::model
