#include "lib/backend/etcdv3/mapping_internal.h"

#include "api/ipam.h"
#include "api/network_policy.h"
#include "api/profile.h"
#include "lib/apis/internalapi/ipam.h"
#include "lib/backend/etcdv3/client.h"
#include "lib/backend/etcdv3/tls_internal.h"
#include "lib/backend/model/ipam.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/policy_key.h"
#include "lib/backend/model/resource.h"
#include "lib/errors/errors.h"
#include "lib/std/json/json.h"
#include "tests/support/etcd_server.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace nerova::backend::etcdv3::internal {
namespace {

namespace v3 = ::nerova::api;
namespace internalapi = apis::internalapi;
namespace log = platform::log;
using namespace std::chrono_literals;

// Revision texts: decimal 64-bit numbers with an optional sign; anything else is a validation
// error naming the field and the text.
TEST(ParseRevision, ReadsSignedDecimalsAndRefusesTheRest) {
  struct Row {
    std::string_view text;
    std::optional<int64_t> value;
  };
  const Row rows[] = {{"12", 12},
                      {"-3", -3},
                      {"+7", 7},
                      {"9223372036854775807", INT64_MAX},
                      {"", std::nullopt},
                      {"12a", std::nullopt},
                      {"0x10", std::nullopt},
                      {" 1", std::nullopt},
                      {"9223372036854775808", std::nullopt}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto parsed = ParseRevision(row.text);
    if (row.value) {
      ASSERT_OK(parsed);
      EXPECT_EQ(*parsed, *row.value);
      continue;
    }
    ASSERT_FALSE(parsed.ok());
    const auto* invalid = errors::As<errors::ErrorValidation>(parsed.error());
    ASSERT_NE(invalid, nullptr);
    EXPECT_EQ(parsed.error().Message(), "error with field ResourceVersion = '" + std::string(row.text) + "'");
  }
}

// A time to live becomes whole seconds, cut toward zero.
TEST(TTLSeconds, CutsTowardZero) {
  EXPECT_EQ(TTLSeconds(1500ms), 1);
  EXPECT_EQ(TTLSeconds(1999ms), 1);
  EXPECT_EQ(TTLSeconds(500ms), 0);
  EXPECT_EQ(TTLSeconds(30s), 30);
}

// Each of the four v3 policy kinds gets its name in the metadata annotation, on a copy: the
// value the caller shared is left as it was, other annotations stay, an older annotation is
// replaced, and the name is encoded as JSON encodes it.
TEST(DefaultPolicyName, AnnotatesACopyOfEachPolicyKind) {
  const std::string annotation = model::PolicyMetadataAnnotation();
  auto check = [&](auto policy) {
    using Policy = decltype(policy);
    SCOPED_TRACE(stdx::json::kDescriptor<Policy>.name);
    policy.metadata.name = "tier1.a<b";
    policy.metadata.annotations = {{annotation, "other text"}, {"keep", "me"}};
    const model::Value original = model::Value::Make(policy);
    model::KVPair kv{.key = model::ResourceKey{.name = "x"}, .value = original};
    ASSERT_OK(DefaultPolicyName(kv));
    ASSERT_FALSE(kv.value.SameAs(original)) << "the caller's pair holds a new value";
    EXPECT_EQ(original.Get<Policy>()->metadata.annotations.at(annotation), "other text");
    const Policy* annotated = kv.value.Get<Policy>();
    ASSERT_NE(annotated, nullptr);
    EXPECT_EQ(annotated->metadata.annotations.at(annotation), R"({"name":"tier1.a\u003cb"})");
    EXPECT_EQ(annotated->metadata.annotations.at("keep"), "me");
  };
  check(v3::NetworkPolicy{});
  check(v3::GlobalNetworkPolicy{});
  check(v3::StagedNetworkPolicy{});
  check(v3::StagedGlobalNetworkPolicy{});

  const model::Value profile = model::Value::Make(v3::Profile{.metadata = {.name = "p"}});
  model::KVPair other{.value = profile};
  ASSERT_OK(DefaultPolicyName(other));
  EXPECT_TRUE(other.value.SameAs(profile)) << "other kinds are left alone";
}

// A v3 block affinity is stored in the internal form with its mark as text, and read back as
// the v3 kind; other values pass both ways unchanged.
TEST(BlockAffinityForms, WriteTheInternalFormAndReturnTheServedOne) {
  v3::BlockAffinity served{.typeMeta = {.kind = "Ignored", .apiVersion = "ignored/v1"},
                           .metadata = {.name = "a1", .labels = {{"l", "v"}}},
                           .spec = {.state = "confirmed", .node = "n1", .type = "host", .cidr = "10.0.0.0/26",
                                    .deleted = true}};
  model::KVPair kv{.value = model::Value::Make(served)};
  ASSERT_OK(PrepForWrite(kv));
  const auto* stored = kv.value.Get<internalapi::BlockAffinity>();
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->typeMeta.kind, "BlockAffinity");
  EXPECT_EQ(stored->typeMeta.apiVersion, "nerova.dev/v3");
  EXPECT_EQ(stored->metadata, served.metadata);
  EXPECT_EQ(stored->spec.deleted, "true");
  EXPECT_EQ(stored->spec.cidr, "10.0.0.0/26");

  ASSERT_OK(PrepForReturn(kv));
  const auto* back = kv.value.Get<v3::BlockAffinity>();
  ASSERT_NE(back, nullptr);
  served.typeMeta = {.kind = "BlockAffinity", .apiVersion = "nerova.dev/v3"};
  EXPECT_EQ(*back, served);

  const model::Value handle = model::Value::Make(model::IPAMHandle{});
  model::KVPair other{.value = handle};
  ASSERT_OK(PrepForWrite(other));
  ASSERT_OK(PrepForReturn(other));
  EXPECT_TRUE(other.value.SameAs(handle));
}

// The stored mark reads as Go reads a boolean text; any other text, the empty one too, fails.
TEST(BlockAffinityForms, ReadTheDeletionMarkAsABooleanText) {
  struct Row {
    std::string_view text;
    std::optional<bool> deleted;
  };
  const Row rows[] = {{"1", true},     {"t", true},     {"T", true},      {"TRUE", true},   {"true", true},
                      {"True", true},  {"0", false},    {"f", false},     {"F", false},     {"FALSE", false},
                      {"false", false}, {"False", false}, {"", std::nullopt}, {"yes", std::nullopt}, {"tRUE", std::nullopt}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    model::KVPair kv{.value = model::Value::Make(internalapi::BlockAffinity{.spec = {.deleted = std::string(row.text)}})};
    auto returned = PrepForReturn(kv);
    if (!row.deleted) {
      ASSERT_FALSE(returned.ok());
      EXPECT_EQ(returned.error().Message(), "error parsing BlockAffinity.Spec.Deleted field: strconv.ParseBool: parsing \"" +
                                                std::string(row.text) + "\": invalid syntax");
      continue;
    }
    ASSERT_OK(returned);
    EXPECT_EQ(kv.value.Get<v3::BlockAffinity>()->spec.deleted, *row.deleted);
  }
}

// An entry read for a key: none or an empty value is the missing-entry error itself, bad
// bytes a parsing error naming key and value, good bytes a pair at the modification revision.
TEST(EtcdToKVPair, ConvertsOrNamesWhatIsWrong) {
  const model::Key key = model::IPAMHandleKey{.handleID = "h1"};
  auto none = EtcdToKVPair(key, nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().SameAs(MissingEntryError()));
  EXPECT_EQ(none.error().Message(), "missing etcd KV");

  platform::etcd::KeyValue entry{.key = "/nerova/ipam/v2/handle/h1", .value = "", .createRevision = 4, .modRevision = 9};
  auto empty = EtcdToKVPair(key, &entry);
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(empty.error().SameAs(MissingEntryError()));

  entry.value = "{not json";
  auto bad = EtcdToKVPair(key, &entry);
  ASSERT_FALSE(bad.ok());
  const auto* parsing = errors::As<errors::ErrorParsingDatastoreEntry>(bad.error());
  ASSERT_NE(parsing, nullptr);
  EXPECT_EQ(parsing->RawKey(), entry.key);
  EXPECT_EQ(parsing->RawValue(), "{not json");

  entry.value = R"({"block":{"10.0.0.0/26":2},"deleted":false})";
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair kv, EtcdToKVPair(key, &entry));
  EXPECT_EQ(kv.key, key);
  EXPECT_EQ(kv.revision, "9");
  EXPECT_EQ(kv.value.Get<model::IPAMHandle>()->block->at("10.0.0.0/26"), 2);
  EXPECT_FALSE(kv.uid);
  EXPECT_EQ(kv.ttl, 0ns);
}

// A listed entry gives a pair only when the list parses its key and its value decodes.
TEST(ConvertListResponse, SkipsWhatTheListCannotRead) {
  const model::ListInterface list = model::IPAMHandleListOptions{};
  const std::string good = R"({"block":null,"deleted":false})";
  EXPECT_TRUE(ConvertListResponse({.key = "/nerova/ipam/v2/handle/h1", .value = good, .modRevision = 3}, list));
  EXPECT_FALSE(ConvertListResponse({.key = "/nerova/ipam/v2/handle/h1", .value = ""}, list)) << "empty value";
  EXPECT_FALSE(ConvertListResponse({.key = "/nerova/ipam/v2/handle/h1", .value = "[1"}, list)) << "bad value";
  EXPECT_FALSE(ConvertListResponse({.key = "/nerova/ipam/v2/handle/a/b", .value = good}, list)) << "not a handle";
}

// The range of list options: a prefix as given for a partial name, the one key for options
// that name one object, otherwise a prefix ending in "/".
TEST(CalculateListKeyAndOptions, ChoosesPrefixOrExactKey) {
  struct Row {
    std::string_view name;
    model::ListInterface list;
    std::string key;
    bool prefix;
  };
  const std::string policies = "/nerova/resources/v3/nerova.dev/networkpolicies";
  const Row rows[] = {
      {"every profile", model::ResourceListOptions{.kind = "Profile"}, "/nerova/resources/v3/nerova.dev/profiles/", true},
      {"a name prefix in a namespace",
       model::ResourceListOptions{.name = "we", .namespaceName = "ns", .kind = "NetworkPolicy", .prefix = true},
       policies + "/ns/we", true},
      {"a name prefix in every namespace",
       model::ResourceListOptions{.name = "we", .kind = "NetworkPolicy", .prefix = true}, policies + "/", true},
      {"one named policy", model::ResourceListOptions{.name = "we", .namespaceName = "ns", .kind = "NetworkPolicy"},
       policies + "/ns/we", false},
      {"one namespace", model::ResourceListOptions{.namespaceName = "ns", .kind = "NetworkPolicy"}, policies + "/ns/", true},
      {"every handle", model::IPAMHandleListOptions{}, "/nerova/ipam/v2/handle/", true},
      {"one host's affinities", model::BlockAffinityListOptions{.host = "n1", .affinityType = "", .ipVersion = 0}, "/nerova/ipam/v2/host/n1/", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ListRange range = CalculateListKeyAndOptions(log::WithField("list", "test"), row.list);
    EXPECT_EQ(range.key, row.key);
    EXPECT_EQ(range.prefix, row.prefix);
  }
  EXPECT_TRUE(CoversDefaultAllowProfile("/nerova/resources/v3/nerova.dev/profiles/"));
  EXPECT_TRUE(CoversDefaultAllowProfile("/nerova/resources/v3/nerova.dev/profiles/projectnerova-default-allow"));
  EXPECT_FALSE(CoversDefaultAllowProfile("/nerova/resources/v3/nerova.dev/profiles/projectnerova"));
}

// The built-in profile: a new object each time, allowing everything both ways, revision "1".
TEST(DefaultAllowProfile, IsANewAllowEverythingProfileEachTime) {
  const model::KVPair first = DefaultAllowProfile();
  const model::KVPair second = DefaultAllowProfile();
  EXPECT_FALSE(first.value.SameAs(second.value));
  EXPECT_EQ(first.key, (model::Key(model::ResourceKey{.name = "projectnerova-default-allow", .kind = "Profile"})));
  EXPECT_EQ(first.revision, "1");
  EXPECT_FALSE(first.uid);
  EXPECT_EQ(DefaultAllowProfilePath(), "/nerova/resources/v3/nerova.dev/profiles/projectnerova-default-allow");
  NEROVA_ASSERT_OK_AND_ASSIGN(std::string json, first.value.EncodeJson());
  EXPECT_EQ(json,
            R"({"kind":"Profile","apiVersion":"nerova.dev/v3","metadata":{"name":"projectnerova-default-allow",)"
            R"("creationTimestamp":null},"spec":{"ingress":[{"action":"Allow","source":{},"destination":{}}],)"
            R"("egress":[{"action":"Allow","source":{},"destination":{}}]}})");
}

// Inline TLS: certificate and key both, as a key pair; only the CA text's first block is
// trusted; the texts never appear in an error.
TEST(ClientConfigInlineCertKey, ChecksThePairAndTrustsTheFirstCA) {
  NEROVA_REQUIRE_ETCD();
  tests::TempDir dir;
  NEROVA_ASSERT_OK_AND_ASSIGN(tests::TestPki pki, tests::MakeTestPki(dir.Path() / "a"));
  NEROVA_ASSERT_OK_AND_ASSIGN(tests::TestPki other, tests::MakeTestPki(dir.Path() / "b"));

  NEROVA_ASSERT_OK_AND_ASSIGN(
      platform::etcd::TlsOptions tls,
      ClientConfigInlineCertKey({.cert = pki.clientCert, .key = SecretString(pki.clientKey),
                                 .caCert = "leading text\n" + pki.caCert + other.caCert}));
  EXPECT_EQ(tls.certPem, pki.clientCert);
  EXPECT_EQ(tls.keyPem.Reveal(), pki.clientKey);
  EXPECT_EQ(tls.caPem, pki.caCert) << "only the first certificate";

  NEROVA_ASSERT_OK_AND_ASSIGN(tls, ClientConfigInlineCertKey({.cert = pki.clientCert, .key = SecretString(pki.clientKey)}));
  EXPECT_TRUE(tls.caPem.empty()) << "no CA text: the system's roots";

  struct Row {
    std::string_view name;
    TlsInlineCertKey inline_;
    std::string message;  // exact, or empty for any
  };
  const Row rows[] = {
      {"only a CA", {.caCert = pki.caCert}, "Certificate and Key must both be present inline."},
      {"no key", {.cert = pki.clientCert}, "Certificate and Key must both be present inline."},
      {"no PEM in the CA text",
       {.cert = pki.clientCert, .key = SecretString(pki.clientKey), .caCert = "not pem"},
       "Cannot decode PEM block containing certificate"},
      {"a key as first CA block",
       {.cert = pki.clientCert, .key = SecretString(pki.clientKey), .caCert = pki.clientKey + pki.caCert},
       ""},
      {"key of another pair", {.cert = pki.clientCert, .key = SecretString(other.clientKey)}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto made = ClientConfigInlineCertKey(row.inline_);
    ASSERT_FALSE(made.ok());
    if (!row.message.empty()) {
      EXPECT_EQ(made.error().Message(), row.message);
    }
    EXPECT_EQ(made.error().Message().find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(made.error().Message().find("BEGIN"), std::string::npos);
  }
}

}  // namespace
}  // namespace nerova::backend::etcdv3::internal
