#include "lib/backend/model/serialize.h"

#include "lib/backend/model/decode.h"
#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/model/values.h"
#include "lib/std/errors/panic.h"
#include "platform/log/faulty_writer.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace nerova::backend::model {
namespace {

// Small keys standing for the plain-text, ready-flag and record keys, and one whose value type
// cannot be known (as for a resource kind nobody registered).
enum class Form { kText, kFlag, kStatus, kLabels, kUnknown };

struct TestKey {
  Form form = Form::kText;
  std::string name;

  std::string String() const { return "Test(name=" + name + ")"; }
  Result<std::string> DefaultPath() const { return "/nerova/v1/test/" + name; }
  Result<std::string> DefaultDeletePath() const { return DefaultPath(); }
  Result<Value> ParseValue(std::string_view bytes) const {
    switch (form) {
      case Form::kText:
        return ParseRawString(bytes);
      case Form::kFlag:
        return ParseRawBool(bytes);
      case Form::kStatus:
        return ParseJSONPointer<HostEndpointStatus>(*this, bytes);
      case Form::kLabels:
        return ParseJSONValue<ProfileLabels>(*this, bytes);
      case Form::kUnknown:
        break;
    }
    return Error::New("unknown resource kind: " + name);
  }
  Result<ValueType> GetValueType() const {
    switch (form) {
      case Form::kText:
        return ValueType::RawString();
      case Form::kFlag:
        return ValueType::RawBool();
      case Form::kStatus:
        return ValueType::Of<HostEndpointStatus>();
      case Form::kLabels:
        return ValueType::Of<ProfileLabels>();
      case Form::kUnknown:
        break;
    }
    return Error::New("unknown resource kind: " + name);
  }
  friend bool operator==(const TestKey&, const TestKey&) = default;
  template <class H>
  friend H AbslHashValue(H h, const TestKey& k) {
    return H::combine(std::move(h), k.form, k.name);
  }
};

KVPair Pair(Key key, Value value) {
  KVPair kv;
  kv.key = std::move(key);
  kv.value = std::move(value);
  return kv;
}

std::string Serialized(Form form, Value value) {
  auto bytes = SerializeValue(Pair(TestKey{form, "k"}, std::move(value)));
  EXPECT_TRUE(bytes) << bytes.error();
  return bytes ? *bytes : "<error>";
}

// Plain text is stored as its bytes and the ready flag as true/false; both read back.
TEST(SerializeValue, PlainForms) {
  EXPECT_EQ(Serialized(Form::kText, Value::Make(std::string("10"))), "10");
  EXPECT_EQ(Serialized(Form::kText, Value::Make(std::string("a \"quoted\"\n<text>"))), "a \"quoted\"\n<text>");
  EXPECT_EQ(Serialized(Form::kText, Value::Make(std::string())), "");
  auto text = ParseValue(TestKey{Form::kText, "k"}, "10");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text->Get<std::string>(), "10");

  EXPECT_EQ(Serialized(Form::kFlag, Value::Make(true)), "true");
  EXPECT_EQ(Serialized(Form::kFlag, Value::Make(false)), "false");
  EXPECT_TRUE(*ParseValue(TestKey{Form::kFlag, "k"}, "true")->Get<bool>());
  for (std::string_view bytes : {"True", "1", "false", ""}) {
    EXPECT_FALSE(*ParseValue(TestKey{Form::kFlag, "k"}, bytes)->Get<bool>()) << bytes;
  }
}

// A pair without a value is stored as null whatever the key; a record as its JSON.
TEST(SerializeValue, AbsentValuesAndRecords) {
  for (Form form : {Form::kText, Form::kFlag, Form::kStatus}) {
    EXPECT_EQ(Serialized(form, Value()), "null");
  }
  EXPECT_EQ(Serialized(Form::kStatus, Value::Make(HostEndpointStatus{.status = "up"})), R"({"status":"up"})");
  EXPECT_EQ(Serialized(Form::kStatus, Value::Make(BGPPeer{.peerIP = net::MustParseIP("10.0.0.1"),
                                                          .asNum = api::numorstring::ASNumber(64512)})),
            R"({"ip":"10.0.0.1","as_num":"64512"})");

  // The profile-labels value is a map, absent for null, in both directions.
  using Labels = std::map<std::string, std::string>;
  EXPECT_EQ(Serialized(Form::kLabels, Value::Make(ProfileLabels{Labels{{"b", "2"}, {"a", "1"}}})),
            R"({"a":"1","b":"2"})");
  EXPECT_EQ(Serialized(Form::kLabels, Value::Make(ProfileLabels{})), "null");
  auto labels = ParseValue(TestKey{Form::kLabels, "p"}, R"({"a":"1"})");
  ASSERT_TRUE(labels) << labels.error();
  EXPECT_EQ(*labels->Get<ProfileLabels>(), (Labels{{"a", "1"}}));
  auto absent = ParseValue(TestKey{Form::kLabels, "p"}, "null");
  ASSERT_TRUE(absent) << absent.error();
  ASSERT_NE(absent->Get<ProfileLabels>(), nullptr);
  EXPECT_EQ(*absent->Get<ProfileLabels>(), std::nullopt);
}

// The key's value-type error comes back with no bytes, even for a pair without a value.
TEST(SerializeValue, ValueTypeErrorIsReturned) {
  for (Value value : {Value(), Value::Make(std::string("x"))}) {
    auto bytes = SerializeValue(Pair(TestKey{Form::kUnknown, "Widget"}, value));
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().Message(), "unknown resource kind: Widget");
  }
}

// The datastore's own keys store each value in the form their value type names, and their
// ParseValue reads those bytes back into the same value; an unregistered resource kind fails
// before anything is written.
TEST(SerializeValue, DatastoreKeysRoundTrip) {
  struct Case {
    Key key;
    Value value;
    std::string_view want;
  };
  using Labels = std::map<std::string, std::string>;
  const Case cases[] = {
      {GlobalConfigKey{.name = "LogSeverityScreen"}, Value::Make(std::string("10")), "10"},
      {ReadyFlagKey{}, Value::Make(true), "true"},
      {TierKey{.name = "default"}, Value::Make(Tier{.order = 100}), R"({"order":100})"},
      {ProfileLabelsKey{.profileKey = {.name = "p"}}, Value::Make(ProfileLabels{Labels{{"a", "<1>"}}}),
       R"({"a":"\u003c1\u003e"})"},
      {HostMetadataKey{.hostname = "node1"}, Value::Make(HostMetadata{}), "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key.String());
    auto bytes = SerializeValue(Pair(c.key, c.value));
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, c.want);
    auto back = ParseValue(c.key, *bytes);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->Type(), c.value.Type());
    auto again = SerializeValue(Pair(c.key, *back));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, c.want);
  }

  auto unknown = SerializeValue(Pair(ResourceKey{.name = "x", .kind = "Widget"}, Value()));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unknown resource kind: Widget");
}

// A plain-text key holding anything but a text is a programming error.
TEST(SerializeValue, NonTextUnderPlainTextKeyPanics) {
  EXPECT_THROW((void)SerializeValue(Pair(TestKey{Form::kText, "k"}, Value::Make(true))), Panic);
  EXPECT_THROW((void)SerializeValue(Pair(TestKey{Form::kText, "k"}, Value::Make(HostEndpointStatus{}))), Panic);
  EXPECT_THROW((void)SerializeValue(Pair(TestKey{Form::kFlag, "k"}, Value::Make(Tier{}))), Panic);
}

// Undecodable stored bytes log the warning with the key, the bytes and the record, and return
// the error; good bytes give the record.
TEST(ParseValue, UndecodableValueIsLoggedAndReturned) {
  platform::log::LogCapture capture;
  auto decoded = ParseValue(TestKey{Form::kStatus, "eth0"}, R"({"status":5})");
  ASSERT_FALSE(decoded);
  const std::string lines = capture.Lines();
  EXPECT_NE(lines.find("level=warning"), std::string::npos) << lines;
  // The capture quotes the message, so the quotes inside it show escaped once more.
  EXPECT_NE(lines.find(R"(Failed to unmarshal Test(name=eth0) \"{\\\"status\\\":5}\" into value HostEndpointStatus)"),
            std::string::npos)
      << lines;

  auto good = ParseValue(TestKey{Form::kStatus, "eth0"}, R"({"Status":"up","extra":[]})");
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(*good->Get<HostEndpointStatus>(), HostEndpointStatus{.status = "up"});
}

}  // namespace
}  // namespace nerova::backend::model
