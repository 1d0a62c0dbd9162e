// Our C++ encoding against Python's protobuf runtime: every payload, with every field set,
// decodes there and comes back equal; what Python builds (maps, oneofs, absent enumerations,
// an envelope with no case, unknown fields) reads here as the schema says.

#include "tovak/proto/messages.h"

#include "tests/support/process.h"
#include "tests/support/python.h"
#include "tests/support/require.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"

#include <absl/strings/escaping.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace nerova::tovak::proto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Sets every field of msg, recursing into messages. variant picks which member of each oneof
// is set (so that three variants reach every member) and varies the values; variant 2 gives
// enumerations a number without a name and oneof scalars the value 0, which is still sent.
void Fill(Message& msg, int variant, int depth = 0) {
  const Descriptor* type = msg.GetDescriptor();
  const Reflection* r = msg.GetReflection();
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* f = type->field(i);
    // Ignores the synthetic oneof behind a proto3 optional field, so such a field is treated as an
    // ordinary one and set in each variant.
    const google::protobuf::OneofDescriptor* oneof = f->real_containing_oneof();
    // For a oneof of two members, variants 0, 1 and 2 choose members 0, 1 and 0; for one of three
    // they choose 0, 1 and 2.
    if (oneof != nullptr && f->index_in_oneof() != variant % oneof->field_count()) {
      continue;
    }
    // Zero is limited to oneof members because they have presence; an ordinary field set to 0
    // would not be sent and so would test nothing.
    const bool zero = oneof != nullptr && variant == 2;
    const int n = f->is_repeated() ? 2 : 1;
    for (int k = 0; k < n; ++k) {
      const std::string text = f->name() + "-" + std::to_string(variant) + "-" + std::to_string(k);
      // Field 3 in variant 1 gives 3000 + 10 + 0 + 1 = 3011 for its first element. Tying the value
      // to the field number makes values that end up in the wrong field visible.
      const int64_t number = zero ? 0 : f->number() * 1000 + variant * 10 + k + 1;
      if (f->is_map()) {
        // Reflection adds map entries like elements of a repeated field and does not merge equal
        // keys, so the two keys must differ: texts end in k, and numeric keys are 2 and 3 in
        // variant 1.
        Message* entry = r->AddMessage(&msg, f);
        const Reflection* er = entry->GetReflection();
        const FieldDescriptor* key = f->message_type()->map_key();
        if (key->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
          er->SetString(entry, key, text);
        } else {
          er->SetUInt32(entry, key, static_cast<uint32_t>(variant * 2 + k));
        }
        const FieldDescriptor* value = f->message_type()->map_value();
        if (value->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
          er->SetString(entry, value, "value-" + text);
        } else {
          // Map values are filled whatever the depth; the limit further down applies to ordinary
          // message fields.
          Fill(*er->MutableMessage(entry, value), variant, depth + 1);
        }
        continue;
      }
      switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_STRING:
          f->is_repeated() ? r->AddString(&msg, f, text) : r->SetString(&msg, f, zero ? "" : text);
          break;
        case FieldDescriptor::CPPTYPE_BOOL:
          f->is_repeated() ? r->AddBool(&msg, f, true) : r->SetBool(&msg, f, !zero);
          break;
        case FieldDescriptor::CPPTYPE_INT32:
          // Repeated elements are negative in all variants and single values in variant 1, so the
          // sign is exercised in both forms.
          f->is_repeated() ? r->AddInt32(&msg, f, static_cast<int32_t>(-number))
                           : r->SetInt32(&msg, f, static_cast<int32_t>(variant == 1 ? -number : number));
          break;
        case FieldDescriptor::CPPTYPE_INT64:
          // The shift by 33 moves the value beyond 32 bits, so a reader that truncates would lose
          // it. This case and the two after it set single fields and do not handle repeated ones.
          r->SetInt64(&msg, f, (number << 33) * (variant == 1 ? -1 : 1));
          break;
        case FieldDescriptor::CPPTYPE_UINT64:
          // Setting the top bit gives a value above the signed 64-bit range, which would come back
          // changed if either side treated it as signed.
          r->SetUInt64(&msg, f, (uint64_t{1} << 63) + number);
          break;
        case FieldDescriptor::CPPTYPE_DOUBLE:
          r->SetDouble(&msg, f, 1.5 * static_cast<double>(number));
          break;
        case FieldDescriptor::CPPTYPE_ENUM: {
          const google::protobuf::EnumDescriptor* e = f->enum_type();
          // Variant 2 takes the number after the last declared value, so a last value of 2 gives
          // 3. The other variants start from the second declared value, avoiding the first one
          // where the enumeration has several, and wrap around at the end.
          const int value = variant == 2 ? e->value(e->value_count() - 1)->number() + 1
                                         : e->value((variant + 1) % e->value_count())->number();
          f->is_repeated() ? r->AddEnumValue(&msg, f, value) : r->SetEnumValue(&msg, f, value);
          break;
        }
        case FieldDescriptor::CPPTYPE_MESSAGE:
          // Bounds the recursion: a message at depth 4 still gets its scalars, but its message
          // fields stay unset.
          if (depth < 4) {
            Fill(f->is_repeated() ? *r->AddMessage(&msg, f) : *r->MutableMessage(&msg, f), variant, depth + 1);
          }
          break;
        default:
          // A field type without a case fails the test instead of being left unset unnoticed.
          ADD_FAILURE() << "no filler for " << f->full_name();
      }
    }
  }
}

// The peer's lines are split at whitespace, so an empty encoding needs a visible word; otherwise
// it would vanish and shift the words after it. Unhex reverses this.
std::string Hex(const std::string& bytes) { return bytes.empty() ? "-" : absl::BytesToHexString(bytes); }
std::string Unhex(const std::string& text) { return text == "-" ? "" : absl::HexStringToBytes(text); }

class WireWithPython : public ::testing::Test {
 protected:
  void SetUp() override {
    python_ = tests::PythonWith({"google.protobuf"});
    NEROVA_REQUIRE(!python_.empty(), "python3 with the protobuf module", "python3-protobuf");
    // The generated module goes into the directory that Peer hands to the script, so this must
    // succeed before any call to Peer.
    ASSERT_OK(tests::GeneratePythonProto(NEROVA_PROTOC, NEROVA_TOVAK_PROTO_DIR, "tovakbackend.proto", dir_.Path()));
  }

  // Runs the Python peer in mode with input lines, giving its output lines split in words.
  std::vector<std::vector<std::string>> Peer(const std::string& mode, const std::string& input = "") {
    auto run = tests::RunProcess({python_, std::string(NEROVA_TOVAK_PROTO_DIR) + "/testdata/wire_peer.py",
                                  dir_.Path().string(), mode},
                                 {.stdinText = input});
    // A failed run is recorded but does not stop the test; the callers check the number of lines
    // before indexing into them.
    EXPECT_TRUE(run && run->exitCode == 0) << (run ? run->err : run.error().Message());
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(run ? run->out : "");
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      // Added before the words are read, so a blank output line still takes a place and later
      // lines keep their index.
      lines.emplace_back();
      for (std::string w; words >> w;) {
        lines.back().push_back(w);
      }
    }
    return lines;
  }

  std::string python_;
  // The test framework builds a new fixture for each test, so each one has its own directory and
  // generated module.
  tests::TempDir dir_;
};

// Every payload case of both envelopes, and the service messages, in three variants with
// every field set: Python decodes each, sees the same payload case, and its re-encoding
// decodes here to an equal message.
TEST_F(WireWithPython, EveryPayloadRoundTripsThroughPython) {
  std::vector<std::unique_ptr<Message>> sent;
  std::vector<std::string> cases;
  for (const Descriptor* envelope : {pb::ToDataplane::descriptor(), pb::FromDataplane::descriptor()}) {
    const google::protobuf::OneofDescriptor* payload = envelope->FindOneofByName("payload");
    ASSERT_NE(payload, nullptr);
    for (int member = 0; member < payload->field_count(); ++member) {
      for (int variant = 0; variant < 3; ++variant) {
        auto msg = std::unique_ptr<Message>(
            google::protobuf::MessageFactory::generated_factory()->GetPrototype(envelope)->New());
        const FieldDescriptor* f = payload->field(member);
        // Set here because Fill is given the payload and not the envelope. In variant 0 the value
        // is the default 0 and is not sent.
        msg->GetReflection()->SetUInt64(msg.get(), envelope->FindFieldByName("sequence_number"), variant);
        // Filling the envelope itself would reach at most three payload members, one per variant,
        // so the loop selects the member directly.
        Fill(*msg->GetReflection()->MutableMessage(msg.get(), f), variant);
        sent.push_back(std::move(msg));
        cases.push_back(f->name());
      }
    }
  }
  for (int variant = 0; variant < 3; ++variant) {
    for (const Descriptor* type : {pb::DataplaneStats::descriptor(), pb::ReportResult::descriptor(),
                                   pb::SyncRequest::descriptor()}) {
      auto msg = std::unique_ptr<Message>(google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)->New());
      Fill(*msg, variant);
      sent.push_back(std::move(msg));
      // These messages have no payload oneof, and "-" is the word expected from the peer in that
      // place.
      cases.push_back("-");
    }
  }
  // 33 and 7 payload members plus 3 service messages make 43, times 3 variants 129. A payload
  // added to either envelope changes the total and fails here.
  EXPECT_EQ(sent.size(), (33 + 7 + 3) * 3u);
  std::string input;
  for (const auto& msg : sent) {
    input += msg->GetDescriptor()->name() + " " + Hex(msg->SerializeAsString()) + "\n";
  }
  const auto lines = Peer("echo", input);
  // Replies are matched to messages by position, so a missing line must stop the test before the
  // loop.
  ASSERT_EQ(lines.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(sent[i]->GetDescriptor()->name() + " " + cases[i]);
    ASSERT_EQ(lines[i].size(), 3u);
    EXPECT_EQ(lines[i][2], cases[i]) << "Python sees the same payload case";
    std::unique_ptr<Message> back(sent[i]->New());
    ASSERT_TRUE(back->ParseFromString(Unhex(lines[i][1])));
    // Compares contents and not bytes, because map entries may be serialized in a different order
    // by the two runtimes.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*back, *sent[i]))
        << "sent     " << sent[i]->ShortDebugString() << "\nreturned " << back->ShortDebugString();
  }
}

// A field unknown to the schema survives a decode and re-encode on both sides.
TEST_F(WireWithPython, UnknownFieldsSurvive) {
  pb::WorkloadEndpoint wep;
  wep.set_name("cali1234");
  // The tag is 99 * 8 + 0 = 792, which as a varint is 0x98 0x06; the value 7 follows. Appending it
  // to an encoded message gives a valid message, since fields are simply concatenated.
  const std::string unknown = "\x98\x06\x07";  // field 99, varint 7
  const auto lines = Peer("echo", "WorkloadEndpoint " + Hex(wep.SerializeAsString() + unknown) + "\n");
  ASSERT_EQ(lines.size(), 1u);
  pb::WorkloadEndpoint back;
  ASSERT_TRUE(back.ParseFromString(Unhex(lines[0][1])));
  EXPECT_EQ(back.name(), "cali1234");
  const auto& fields = back.GetReflection()->GetUnknownFields(back);
  ASSERT_EQ(fields.field_count(), 1);
  EXPECT_EQ(fields.field(0).number(), 99);
  EXPECT_EQ(fields.field(0).varint(), 7u);
}

// What Python builds reads here as the schema says.
TEST_F(WireWithPython, PythonBuiltMessagesReadHere) {
  std::map<std::string, std::string> built;
  for (const auto& line : Peer("build")) {
    ASSERT_EQ(line.size(), 3u);
    built[line[0]] = Unhex(line[2]);
  }
  // The lookups below use operator[], which gives an empty string for a missing name, and an empty
  // string parses successfully as an empty message. The count catches a missing entry early.
  ASSERT_EQ(built.size(), 6u);

  pb::IPSetUpdate set;
  ASSERT_TRUE(set.ParseFromString(built["ipset-no-type"]));
  EXPECT_EQ(set.type(), pb::IPSetUpdate::IP) << "an absent enumeration reads 0";
  EXPECT_EQ(set.members_size(), 2);

  pb::ToDataplane envelope;
  ASSERT_TRUE(envelope.ParseFromString(built["envelope-no-case"]));
  EXPECT_EQ(envelope.payload_case(), pb::ToDataplane::PAYLOAD_NOT_SET);
  EXPECT_EQ(envelope.sequence_number(), 7u);

  // Parsing clears the envelope first, so the sequence number read above does not carry over.
  ASSERT_TRUE(envelope.ParseFromString(built["config-maps"]));
  // Reading config_update() under another case would return a default instance, so the case is
  // settled before its contents are checked.
  ASSERT_EQ(envelope.payload_case(), pb::ToDataplane::kConfigUpdate);
  const pb::ConfigUpdate& config = envelope.config_update();
  EXPECT_EQ(config.config().at("LogSeverityScreen"), "Info");
  EXPECT_EQ(config.config().at("Unknown"), "x");
  ASSERT_EQ(config.source_to_raw_config_size(), 2);
  EXPECT_EQ(config.source_to_raw_config().at(4).source(), "config file");
  EXPECT_EQ(config.source_to_raw_config().at(4).config().at("LogSeverityScreen"), "Info");
  EXPECT_EQ(config.source_to_raw_config().at(5).source(), "environment variable");

  pb::Rule rule;
  ASSERT_TRUE(rule.ParseFromString(built["rule-oneofs"]));
  EXPECT_EQ(rule.ip_version(), pb::ANY);
  EXPECT_EQ(rule.protocol().number_or_name_case(), pb::Protocol::kName);
  EXPECT_EQ(rule.protocol().name(), "TCP");
  EXPECT_EQ(rule.icmp_case(), pb::Rule::kIcmpTypeCode);
  EXPECT_EQ(rule.icmp_type_code().type(), 8);
  EXPECT_EQ(rule.not_icmp_case(), pb::Rule::kNotIcmpType) << "a oneof member set to 0 is present";
  EXPECT_EQ(rule.not_icmp_type(), 0);

  pb::DataplaneStats stats;
  ASSERT_TRUE(stats.ParseFromString(built["stats"]));
  EXPECT_EQ(stats.protocol().name(), "TCP");
  EXPECT_EQ(stats.action(), pb::ALLOWED);
  ASSERT_EQ(stats.rules_size(), 1);
  EXPECT_EQ(stats.rules(0).id_case(), pb::RuleTrace::kNone);
  EXPECT_TRUE(stats.rules(0).none());
  EXPECT_EQ(stats.rules(0).direction(), pb::RuleTrace::OUTBOUND);
  EXPECT_EQ(stats.stats(0).kind(), pb::Statistic::BYTES);
  EXPECT_EQ(stats.stats(0).value(), 1500);

  pb::WireguardStatusUpdate wireguard;
  ASSERT_TRUE(wireguard.ParseFromString(built["unknown-field"]));
  EXPECT_EQ(wireguard.public_key(), "k");
  EXPECT_EQ(wireguard.ip_version(), pb::ANY);
  EXPECT_EQ(wireguard.GetReflection()->GetUnknownFields(wireguard).field_count(), 1);
  // The bytes can match exactly because the C++ side writes known fields in number order and the
  // retained unknown ones after them.
  EXPECT_EQ(wireguard.SerializeAsString(), built["unknown-field"]) << "re-encoded unchanged";
}

}  // namespace
}  // namespace nerova::tovak::proto
