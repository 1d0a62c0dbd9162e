// The key frame: keys and values held by value, the decoders, and the path segments.
#include "lib/backend/model/key.h"

#include "lib/backend/model/decode.h"
#include "lib/backend/model/key_testing.h"
#include "lib/errors/errors.h"
#include "lib/std/errors/panic.h"
#include "lib/std/json/fields.h"
#include "platform/k8s/meta/object_meta.h"
#include "platform/log/faulty_writer.h"

#include <absl/container/flat_hash_map.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace nerova::backend::model {
namespace {

// The JSON value stored under a SampleKey. The default count of 0 is what remains when the input
// gives no number for it.
struct Sample {
  std::string status;
  int count = 0;
  friend bool operator==(const Sample&, const Sample&) = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("Sample", json::Field("status", &Sample::status), json::Field("count", &Sample::count));
  }
};

// A record with object metadata, as every resource kind has.
struct SampleObject {
  // HoldsObjectMeta looks for exactly this member name and type; that is how Value::Metadata finds
  // it.
  platform::k8s::meta::ObjectMeta metadata;
  friend bool operator==(const SampleObject&, const SampleObject&) = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("SampleObject", json::Field("metadata", &SampleObject::metadata));
  }
};

// Two small keys of different types with the same fields, to show keys compare by type too.
struct SampleKey {
  std::string name;
  std::string String() const { return "Sample(name=" + name + ")"; }
  Result<std::string> DefaultPath() const {
    // Without a name the path would be just the common prefix, so the missing field is reported
    // instead. DefaultDeletePath forwards here and fails the same way.
    if (name.empty()) {
      return Error::Make<errors::ErrorInsufficientIdentifiers>("name");
    }
    return "/nerova/v1/sample/" + EscapeName(name);
  }
  Result<std::string> DefaultDeletePath() const { return DefaultPath(); }
  Result<Value> ParseValue(std::string_view bytes) const { return ParseJSONPointer<Sample>(*this, bytes); }
  // A plain ValueType here and a Result in OtherKey are both accepted, because KeyModel converts
  // either to a Result.
  ValueType GetValueType() const { return ValueType::Of<Sample>(); }
  friend bool operator==(const SampleKey&, const SampleKey&) = default;
  template <class H>
  friend H AbslHashValue(H h, const SampleKey& k) {
    return H::combine(std::move(h), k.name);
  }
};

// Adds the optional members SampleKey lacks, so that KeyModel compiles its endpoint and upgrade
// branches for this type.
struct OtherKey {
  std::string name;
  std::string host;
  std::string String() const { return "Other(name=" + name + ")"; }
  Result<std::string> DefaultPath() const { return "/nerova/v1/other/" + name; }
  Result<std::string> DefaultDeletePath() const { return DefaultPath(); }
  Result<Value> ParseValue(std::string_view bytes) const { return ParseRawString(bytes); }
  Result<ValueType> GetValueType() const { return ValueType::RawString(); }
  // Must return a reference to the member: KeyModel::EndpointHost passes on the address of the
  // result, which has to outlast the call.
  const std::string& Host() const { return host; }
  // A marker that KeyModel only tests for and does not call. Together with Host() it makes this an
  // endpoint key.
  void WorkloadOrHostEndpointKey() const {}
  SampleKey Upgrade() const { return SampleKey{name}; }
  friend bool operator==(const OtherKey&, const OtherKey&) = default;
  template <class H>
  friend H AbslHashValue(H h, const OtherKey& k) {
    return H::combine(std::move(h), k.name, k.host);
  }
};

TEST(Key, ComparesAndHashesByTypeAndFields) {
  absl::flat_hash_map<Key, int> seen;
  seen[SampleKey{"a"}] = 1;
  seen[SampleKey{"b"}] = 2;
  // Has the same name as the first entry. The hash mixes in the type and Equals compares it first,
  // so this adds a third entry instead of overwriting the 1.
  seen[OtherKey{"a", ""}] = 3;
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen.at(SampleKey{"a"}), 1);
  EXPECT_EQ(seen.at(OtherKey{"a", ""}), 3);

  const Key a = SampleKey{"a"};
  const Key copy = a;
  EXPECT_EQ(a, copy);
  // The copy above shares a's object and matches by pointer; this key is a separate object, so
  // equality has to come from the fields.
  EXPECT_EQ(a, Key(SampleKey{"a"}));
  EXPECT_NE(a, Key(OtherKey{"a", ""}));
  // With one side empty, == returns false before reaching Equals. Two empty keys match because
  // both pointers are null.
  EXPECT_NE(a, Key());
  EXPECT_EQ(Key(), Key());
  ASSERT_NE(a.Get<SampleKey>(), nullptr);
  EXPECT_EQ(a.Get<SampleKey>()->name, "a");
  EXPECT_EQ(a.Get<OtherKey>(), nullptr);
}

TEST(Key, ForwardsTheKeyOperations) {
  const Key key = SampleKey{"ns/x%y"};
  EXPECT_EQ(key.String(), "Sample(name=ns/x%y)");
  EXPECT_EQ(stdx::gofmt::Sprintf("%v and %+v", key, Key(SampleKey{"b"})), "Sample(name=ns/x%y) and Sample(name=b)");
  // "%" has to be escaped before "/": ns/x%y becomes ns/x%25y, then ns%2fx%25y. In the other order
  // the "%" of "%2f" would itself be escaped, giving "%252f".
  EXPECT_EQ(KeyToDefaultPath(key).value(), "/nerova/v1/sample/ns%2fx%25y");
  EXPECT_EQ(KeyToDefaultDeletePath(key).value(), "/nerova/v1/sample/ns%2fx%25y");
  // SampleKey declares no DefaultDeleteParentPaths, so KeyModel supplies the empty list.
  EXPECT_TRUE(key.DefaultDeleteParentPaths().value().empty());
  EXPECT_EQ(key.GetValueType().value(), ValueType::Of<Sample>());

  ExpectMissingIdentifier(KeyToDefaultPath(SampleKey{}), "name");

  EXPECT_FALSE(key.IsEndpointKey());
  EXPECT_EQ(key.Upgrade(), std::nullopt);
  const Key other = OtherKey{"p", "node1"};
  EXPECT_TRUE(other.IsEndpointKey());
  EXPECT_EQ(other.Host(), "node1");
  EXPECT_EQ(other.Upgrade(), Key(SampleKey{"p"}));

  // Impl() throws before any call is forwarded, so an empty key gives a Panic and not a null
  // dereference.
  EXPECT_THROW((void)Key().String(), Panic);
}

TEST(Value, SharesOneImmutableObject) {
  const Value value = Value::Make(Sample{"up", 2});
  const Value copy = value;
  EXPECT_TRUE(copy.SameAs(value));
  ASSERT_NE(copy.Get<Sample>(), nullptr);
  // Equal addresses show that copying a Value shares the record and does not duplicate it.
  EXPECT_EQ(copy.Get<Sample>(), value.Get<Sample>());
  EXPECT_EQ(copy.Get<std::string>(), nullptr);
  EXPECT_EQ(value.TypeName(), "Sample");
  EXPECT_EQ(value.EncodeJson().value(), R"({"status":"up","count":2})");
  EXPECT_EQ(Value().EncodeJson().value(), "null");
  EXPECT_FALSE(Value().HasValue());
  // Share turns a null pointer into an empty Value, so the result carries no type information
  // either.
  EXPECT_EQ(Value::Share(std::shared_ptr<const Sample>()).HasValue(), false);
}

// A value gives the object metadata of a resource record, and none for any other value.
TEST(Value, GivesTheMetadataOfResourceRecords) {
  const Value object = Value::Make(SampleObject{.metadata = {.name = "o1", .labels = {{"app", "web"}}}});
  ASSERT_NE(object.Metadata(), nullptr);
  // The metadata pointer leads into the held record itself, so it is valid only while some holder
  // keeps that record alive.
  EXPECT_EQ(object.Metadata(), &object.Get<SampleObject>()->metadata);
  EXPECT_EQ(object.Metadata()->labels.at("app"), "web");
  EXPECT_EQ(Value::Make(Sample{"up", 2}).Metadata(), nullptr);
  EXPECT_EQ(Value::Make(std::string("text")).Metadata(), nullptr);
  EXPECT_EQ(Value().Metadata(), nullptr);
}

TEST(ValueType, TellsThePlainFormsApart) {
  EXPECT_EQ(ValueType::RawString().GetForm(), ValueType::Form::kRawString);
  EXPECT_EQ(ValueType::RawBool().GetForm(), ValueType::Form::kRawBool);
  EXPECT_EQ(ValueType::Of<Sample>().GetForm(), ValueType::Form::kJson);
  // Both hold a std::string, but one is stored as bare bytes and the other as JSON, so equality
  // has to look at the form as well as the type.
  EXPECT_NE(ValueType::RawString(), ValueType::Of<std::string>());
  EXPECT_TRUE(ValueType::Of<Sample>().Is<Sample>());
}

TEST(Decode, PlainDecodersNeverFail) {
  EXPECT_EQ(*ParseRawString("10").Get<std::string>(), "10");
  EXPECT_EQ(*ParseRawString("").Get<std::string>(), "");
  // Only the exact text "true" reads as true; other cases, "1" and a trailing space all give false
  // without an error.
  for (const char* text : {"True", "1", "", "true ", "TRUE"}) {
    EXPECT_FALSE(*ParseRawBool(text).Get<bool>()) << text;
  }
  EXPECT_TRUE(*ParseRawBool("true").Get<bool>());
}

TEST(Decode, UndecodableBytesAreLoggedAndReturned) {
  // The capture has to exist before the decode so that the warning logged there is caught.
  platform::log::LogCapture capture;
  // The number 5 cannot go into the string field status, so well-formed JSON still fails to
  // decode.
  auto decoded = SampleKey{"k1"}.ParseValue(R"({"status":5})");
  ASSERT_FALSE(decoded);
  const std::string lines = capture.Lines();
  // The capture's line quotes the message, so the quotes inside it show escaped once more.
  EXPECT_NE(lines.find(R"(Failed to unmarshal Sample(name=k1) \"{\\\"status\\\":5}\" into value Sample{)"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("level=warning"), std::string::npos) << lines;

  // In turn: empty input, an unfinished object, an array where a record is expected, text after a
  // complete value, and a byte that cannot start JSON.
  for (const char* text : {"", "{", "[1]", "null x", "\xff"}) {
    EXPECT_FALSE(SampleKey{"k1"}.ParseValue(text)) << text;
  }
  // Field names match regardless of case, the unknown "extra" is skipped, and null leaves count at
  // its default 0.
  auto good = SampleKey{"k1"}.ParseValue(R"({"STATUS":"up","extra":1,"count":null})");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good->Get<Sample>(), (Sample{"up", 0}));
}

TEST(Escape, EscapesAndUnescapes) {
  struct Case {
    std::string name;
    std::string escaped;
  };
  const Case cases[] = {
      {"plain", "plain"}, {"ns1/pod-a", "ns1%2fpod-a"}, {"50%", "50%25"}, {"%2f", "%252f"}, {"a/%/b", "a%2f%25%2fb"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeName(c.name), c.escaped);
    EXPECT_EQ(UnescapeName(c.escaped), c.name);
  }
  EXPECT_EQ(UnescapeName("a%2Fb"), "a%2Fb");
  EXPECT_EQ(UnescapeName("%2"), "%2");
  // At the first "%" the three characters are "%%2", no escape, so it is copied. "%2f" then gives
  // "/", and "25" follows as plain text. The new "%" is not read again.
  EXPECT_EQ(UnescapeName("%%2f25"), "%/25");
  // Every text of up to four characters from an alphabet rich in escapes round-trips.
  const std::string alphabet = "%2f5/F";
  // One shared buffer serves the whole walk: each step appends a character, recurses and removes
  // it again. With six characters and depths 0 to 4 that checks 1 + 6 + 36 + 216 + 1296 = 1555
  // texts, the empty one included.
  std::string text;
  std::function<void(int)> walk = [&](int depth) {
    EXPECT_EQ(UnescapeName(EscapeName(text)), text);
    if (depth == 4) return;
    for (char c : alphabet) {
      text.push_back(c);
      walk(depth + 1);
      text.pop_back();
    }
  };
  walk(0);
}

TEST(Segment, AddressAndPrefixSegments) {
  const net::Addr v4 = net::Addr::V4({10, 65, 0, 7});
  const net::Addr mapped = net::Addr::V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1});
  const net::Addr v6 = net::Addr::V6({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  EXPECT_EQ(FamilyDigit(v4), 4);
  EXPECT_EQ(FamilyDigit(v6), 6);
  EXPECT_EQ(FamilyDigit(mapped), 6);
  EXPECT_EQ(CIDRSegment(net::Prefix(v4, 26)), "10.65.0.0-26");
  EXPECT_EQ(CIDRSegment(net::Prefix(v6, 122)), "fd00::-122");
  EXPECT_EQ(CombineAddrAndPort(v4, 0), "10.65.0.7");
  EXPECT_EQ(CombineAddrAndPort(v4, 179), "10.65.0.7");
  // 1179 ends in the default port's digits but is a different port, so it has to appear in the
  // segment.
  EXPECT_EQ(CombineAddrAndPort(v4, 1179), "10.65.0.7-1179");
  EXPECT_EQ(CombineAddrAndPort(v6, 1790), "fd00::1-1790");
}

}  // namespace
}  // namespace nerova::backend::model
