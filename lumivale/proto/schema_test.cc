// The schema seen from outside: protoc's own dump of api.proto against the hand-written table
// in testdata/schema.txt, the registration the process makes, protoc's decoding of bytes we
// encode, and the names of enumeration values.

#include "lumivale/proto/messages.h"

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace nerova::lumivale::proto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Runs protoc over the schema as the build does, with extra arguments.
tests::ProcessResult RunProtoc(std::vector<std::string> args, std::string stdinText = "") {
  auto run = tests::RunProtoc(NEROVA_PROTOC, NEROVA_LUMIVALE_PROTO_DIR, "api.proto", args, std::move(stdinText));
  EXPECT_TRUE(run) << run.error();
  return run ? *run : tests::ProcessResult{};
}

// ".lumivale.Flow" -> "Flow".
std::string Short(const std::string& fullName) {
  const std::string prefix = "lumivale.";
  return fullName.starts_with(prefix) ? fullName.substr(prefix.size()) : fullName;
}

std::string TypeOf(const FieldDescriptor& f) {
  switch (f.type()) {
    case FieldDescriptor::TYPE_MESSAGE:
      return Short(f.message_type()->full_name());
    case FieldDescriptor::TYPE_ENUM:
      return Short(f.enum_type()->full_name());
    default:
      return f.type_name();
  }
}

void RenderEnum(const EnumDescriptor& e, std::ostringstream& out) {
  out << "enum " << e.name() << "\n";
  for (int i = 0; i < e.value_count(); ++i) {
    out << "  " << e.value(i)->name() << " = " << e.value(i)->number() << "\n";
  }
  for (int i = 0; i < e.reserved_range_count(); ++i) {
    const auto* r = e.reserved_range(i);  // inclusive at both ends for enumerations
    out << "  reserved " << r->start << (r->end != r->start ? "-" + std::to_string(r->end) : "") << "\n";
  }
  for (int i = 0; i < e.reserved_name_count(); ++i) {
    out << "  reserved name " << e.reserved_name(i) << "\n";
  }
}

void RenderMessage(const Descriptor& m, std::ostringstream& out) {
  out << "message " << m.name() << "\n";
  for (int i = 0; i < m.field_count(); ++i) {
    const FieldDescriptor& f = *m.field(i);
    out << "  " << f.number() << " " << f.name() << (f.is_repeated() ? " repeated " : " ") << TypeOf(f)
        << (f.is_packed() ? " packed" : "") << (f.is_required() ? " required" : "")
        << (f.has_presence() && f.message_type() == nullptr ? " optional" : "")
        << (f.containing_oneof() != nullptr ? " oneof=" + f.containing_oneof()->name() : "") << (f.is_map() ? " map" : "")
        << " json=" << f.json_name() << "\n";
  }
  for (int i = 0; i < m.reserved_range_count(); ++i) {
    const auto* r = m.reserved_range(i);  // end exclusive for messages
    out << "  reserved " << r->start << (r->end - 1 != r->start ? "-" + std::to_string(r->end - 1) : "") << "\n";
  }
  for (int i = 0; i < m.nested_type_count(); ++i) {
    out << "  nested " << m.nested_type(i)->name() << "\n";
  }
  for (int i = 0; i < m.enum_type_count(); ++i) {
    out << "  nested enum " << m.enum_type(i)->name() << "\n";
  }
  for (int i = 0; i < m.extension_count() + m.extension_range_count(); ++i) {
    out << "  extension\n";
  }
}

// The file in the line form of testdata/schema.txt.
std::string Render(const FileDescriptor& file) {
  std::ostringstream out;
  out << "file " << file.name() << " package=" << file.package() << " syntax=" << FileDescriptor::SyntaxName(file.syntax())
      << "\n";
  for (int i = 0; i < file.dependency_count(); ++i) {
    out << "import " << file.dependency(i)->name() << "\n";
  }
  for (int i = 0; i < file.service_count(); ++i) {
    const auto& service = *file.service(i);
    out << "service " << service.name() << "\n";
    for (int j = 0; j < service.method_count(); ++j) {
      const auto& method = *service.method(j);
      out << "  rpc " << method.name() << " " << (method.client_streaming() ? "stream " : "")
          << Short(method.input_type()->full_name()) << " -> " << (method.server_streaming() ? "stream " : "")
          << Short(method.output_type()->full_name()) << "\n";
    }
  }
  for (int i = 0; i < file.enum_type_count(); ++i) {
    RenderEnum(*file.enum_type(i), out);
  }
  for (int i = 0; i < file.message_type_count(); ++i) {
    RenderMessage(*file.message_type(i), out);
  }
  for (int i = 0; i < file.extension_count(); ++i) {
    out << "extension " << file.extension(i)->name() << "\n";
  }
  return out.str();
}

std::string Golden() {
  std::ifstream in(std::string(NEROVA_LUMIVALE_PROTO_DIR) + "/testdata/schema.txt");
  std::string line;
  std::string out;
  while (std::getline(in, line)) {
    if (!line.starts_with("#")) {
      out.append(line).append("\n");
    }
  }
  return out;
}

void ExpectSameLines(const std::string& got, const std::string& want) {
  ASSERT_FALSE(want.empty());
  std::istringstream gotLines(got);
  std::istringstream wantLines(want);
  std::string g;
  std::string w;
  for (int line = 1;; ++line) {
    const bool moreGot = static_cast<bool>(std::getline(gotLines, g));
    const bool moreWant = static_cast<bool>(std::getline(wantLines, w));
    if (!moreGot && !moreWant) {
      return;
    }
    ASSERT_EQ(moreGot ? g : "<end>", moreWant ? w : "<end>") << "at line " << line << "; whole dump:\n" << got;
  }
}

// protoc's dump of the schema (every service with its streaming, enumeration with its values
// and reserved numbers, message and field with number, type, label, packing and JSON name)
// equals the table, and the file imports nothing.
TEST(FlowSchema, DescriptorSetMatchesTable) {
  tests::TempDir dir;
  const std::string set = (dir / "schema.pb").string();
  const tests::ProcessResult run = RunProtoc({"--descriptor_set_out=" + set});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  google::protobuf::FileDescriptorSet files;
  std::ifstream in(set, std::ios::binary);
  ASSERT_TRUE(files.ParseFromIstream(&in));
  ASSERT_EQ(files.file_size(), 1) << "the schema imports nothing";
  // A pool of its own, so that the dump is read as protoc wrote it, not as the process has it.
  google::protobuf::DescriptorPool pool;
  const FileDescriptor* file = pool.BuildFile(files.file(0));
  ASSERT_NE(file, nullptr);
  ExpectSameLines(Render(*file), Golden());
}

// The process registers the same schema under "api.proto", and the collector service with it.
TEST(FlowSchema, RegisteredInProcess) {
  const FileDescriptor* file = pb::Flow::descriptor()->file();
  EXPECT_EQ(file->name(), "api.proto");
  EXPECT_EQ(google::protobuf::DescriptorPool::generated_pool()->FindFileByName("api.proto"), file);
  ExpectSameLines(Render(*file), Golden());
  const auto* service = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("lumivale.FlowCollector");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->file(), file);
  ASSERT_EQ(service->method_count(), 1);
  EXPECT_EQ(service->method(0)->full_name(), "lumivale.FlowCollector.Connect");
}

// NewFlow's message carries an empty key and an empty trace, both on the wire; protoc reads a
// filled flow back with its enumeration names, the JSON-named Key and packed lists.
TEST(FlowSchema, ProtocDecodesWhatWeEncode) {
  auto flow = NewFlow();
  ASSERT_TRUE(flow->has_key());
  ASSERT_TRUE(flow->key().has_policies());
  EXPECT_EQ(flow->key().policies().ByteSizeLong(), 0u);
  EXPECT_EQ(flow->SerializeAsString(), std::string("\x0a\x02\x7a\x00", 4)) << "field 1 holding an empty field 15";

  flow->set_start_time(1700000000);
  flow->add_source_labels("app=web");
  pb::FlowKey& key = *flow->mutable_key();
  key.set_source_name("web-1");
  key.set_source_type(pb::WorkloadEndpoint);
  key.set_dest_port(-1);
  key.set_reporter(pb::Dst);
  key.set_action(static_cast<pb::Action>(7));
  pb::PolicyHit* hit = key.mutable_policies()->add_enforced_policies();
  hit->set_kind(pb::EndOfTier);
  hit->set_rule_index(-1);
  hit->mutable_trigger()->set_kind(pb::NetworkPolicy);
  const tests::ProcessResult run = RunProtoc({"--decode=lumivale.Flow"}, flow->SerializeAsString());
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, R"(Key {
  source_name: "web-1"
  source_type: WorkloadEndpoint
  dest_port: -1
  reporter: Dst
  action: 7
  policies {
    enforced_policies {
      kind: EndOfTier
      rule_index: -1
      trigger {
        kind: NetworkPolicy
      }
    }
  }
}
start_time: 1700000000
source_labels: "app=web"
)");

  pb::StatisticsResult stats;
  stats.add_allowed_in(1);
  stats.add_allowed_in(300);
  EXPECT_EQ(stats.SerializeAsString(), std::string("\x2a\x03\x01\xac\x02", 5)) << "one length-delimited run";
}

// A declared value prints its name; any other number its decimal digits.
TEST(FlowSchema, EnumText) {
  EXPECT_EQ(EnumText(pb::Allow), "Allow");
  EXPECT_EQ(EnumText(pb::ActionUnspecified), "ActionUnspecified");
  EXPECT_EQ(EnumText(static_cast<pb::Action>(7)), "7");
  EXPECT_EQ(EnumText(static_cast<pb::PolicyKind>(8)), "8") << "a reserved number has no name";
  EXPECT_EQ(EnumText(static_cast<pb::PolicyKind>(-3)), "-3");
  EXPECT_EQ(EnumText(pb::ClusterNetworkPolicy), "ClusterNetworkPolicy");
  EXPECT_EQ(pb::Action_Name(static_cast<pb::Action>(7)), "") << "the generated name is empty there";
}

}  // namespace
}  // namespace nerova::lumivale::proto
