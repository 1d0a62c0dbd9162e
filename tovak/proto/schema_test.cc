// The schema seen from outside: protoc's own dump of tovakbackend.proto against the
// transcription in testdata/schema.txt, the registration the process makes, protoc's decoding
// of bytes we encode, enumeration texts and the legacy descriptor form.

#include "tovak/proto/messages.h"

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace nerova::tovak::proto {
namespace {

using google::protobuf::DescriptorProto;
using google::protobuf::EnumDescriptorProto;
using google::protobuf::FieldDescriptorProto;

// Runs protoc over the schema as the build does, with extra arguments.
tests::ProcessResult RunProtoc(std::vector<std::string> args, std::string stdinText = "") {
  // The argument list goes out by reference to this call alone, while the stdin text is moved
  // because nothing reads it afterwards; it stays empty except when decoding.
  auto run = tests::RunProtoc(NEROVA_PROTOC, NEROVA_TOVAK_PROTO_DIR, "tovakbackend.proto", args, std::move(stdinText));
  EXPECT_TRUE(run) << run.error();
  // A launch that fails is recorded above without stopping the caller, so a value-initialized
  // result comes back instead of reading a run that does not exist.
  return run ? *run : tests::ProcessResult{};
}

// A type without a case here renders as its number, for example "type12" for bytes, so it shows up
// as a readable difference from the transcription instead of passing as some other type.
std::string ScalarName(FieldDescriptorProto::Type type) {
  switch (type) {
    case FieldDescriptorProto::TYPE_STRING:
      return "string";
    case FieldDescriptorProto::TYPE_BOOL:
      return "bool";
    case FieldDescriptorProto::TYPE_INT32:
      return "int32";
    case FieldDescriptorProto::TYPE_INT64:
      return "int64";
    case FieldDescriptorProto::TYPE_UINT32:
      return "uint32";
    case FieldDescriptorProto::TYPE_UINT64:
      return "uint64";
    case FieldDescriptorProto::TYPE_DOUBLE:
      return "double";
    default:
      return "type" + std::to_string(type);
  }
}

// Renders a descriptor set in the line form of testdata/schema.txt.
class SchemaRenderer {
 public:
  // The maps filled here hold pointers into the descriptor passed in, so that descriptor must
  // outlive the renderer and stay unmodified while it is used.
  explicit SchemaRenderer(const google::protobuf::FileDescriptorProto& file) : file_(file) {
    for (const DescriptorProto& m : file.message_type()) {
      Collect(m, "");
    }
    // Enumerations at file level are keyed by bare name; those inside a message are added by
    // Collect under the message's dotted name, so two messages may each have a Kind without
    // colliding.
    for (const EnumDescriptorProto& e : file.enum_type()) {
      enums_[e.name()] = &e;
    }
  }

  // Services, methods, fields and enumeration values come out in declaration order, but messages
  // and enumerations come out sorted by name because they sit in ordered maps. The transcription
  // has to follow the same order, with a nested message such as HTTPMatch.PathMatch on its own
  // entry after HTTPMatch.
  std::string Render() const {
    std::ostringstream out;
    out << "file " << file_.name() << " package=" << file_.package() << " syntax=" << file_.syntax() << "\n";
    for (const auto& service : file_.service()) {
      out << "service " << service.name() << "\n";
      for (const auto& method : service.method()) {
        out << "  rpc " << method.name() << " " << (method.client_streaming() ? "stream " : "")
            << Short(method.input_type()) << " -> " << (method.server_streaming() ? "stream " : "")
            << Short(method.output_type()) << "\n";
      }
    }
    for (const auto& [name, m] : messages_) {
      out << "message " << name << "\n";
      for (const FieldDescriptorProto& f : m->field()) {
        out << "  field " << f.name() << " " << f.number() << " " << TypeOf(f);
        // A field outside a oneof has no index, and reading it without this check would give 0 and
        // name the wrong oneof.
        if (f.has_oneof_index()) {
          out << " oneof=" << m->oneof_decl(f.oneof_index()).name();
        }
        // protoc fills in the JSON name in its dump even where the schema does not set one, so
        // derived names are compared too.
        out << " json=" << f.json_name() << "\n";
      }
      for (const auto& range : m->reserved_range()) {
        out << "  reserved " << range.start();
        // The end of a message's reserved range is exclusive: a single reserved 5 is stored as 5
        // to 6 and prints "5", while 5 to 8 prints "5-7".
        if (range.end() - 1 != range.start()) {
          out << "-" << range.end() - 1;
        }
        out << "\n";
      }
      for (const std::string& reserved : m->reserved_name()) {
        out << "  reserved name " << reserved << "\n";
      }
    }
    for (const auto& [name, e] : enums_) {
      out << "enum " << name << "\n";
      for (const auto& v : e->value()) {
        out << "  value " << v.name() << " " << v.number() << "\n";
      }
    }
    return out.str();
  }

 private:
  // Walks a message and its nested types depth first, building the dotted name from the prefix:
  // "HTTPMatch." plus "PathMatch" gives the key "HTTPMatch.PathMatch".
  void Collect(const DescriptorProto& m, const std::string& prefix) {
    const std::string name = prefix + m.name();
    // A map field is compiled into a repeated field of a hidden nested entry type. Setting that
    // type apart keeps it out of the rendered messages and lets TypeOf recognise the field as a
    // map.
    if (m.options().map_entry()) {
      mapEntries_[name] = &m;
      return;
    }
    messages_[name] = &m;
    for (const DescriptorProto& nested : m.nested_type()) {
      Collect(nested, name + ".");
    }
    for (const EnumDescriptorProto& e : m.enum_type()) {
      enums_[name + "." + e.name()] = &e;
    }
  }

  // ".tovak.HTTPMatch.PathMatch" -> "HTTPMatch.PathMatch".
  std::string Short(const std::string& fullName) const {
    // Type names in the descriptor are absolute, with a leading dot. A name from another package
    // does not match this prefix and is kept whole, dot included.
    const std::string prefix = "." + file_.package() + ".";
    return fullName.starts_with(prefix) ? fullName.substr(prefix.size()) : fullName;
  }

  std::string TypeOf(const FieldDescriptorProto& f) const {
    // Despite its name this is also true for enumerations: both kinds carry their type in
    // type_name, whereas scalars leave that empty.
    const bool message =
        f.type() == FieldDescriptorProto::TYPE_MESSAGE || f.type() == FieldDescriptorProto::TYPE_ENUM;
    const std::string type = message ? Short(f.type_name()) : ScalarName(f.type());
    // This has to come before the label check, because a map field is itself labelled repeated.
    // Field 0 of the entry is the key and field 1 the value, so a string to string map renders as
    // "map<string,string>".
    if (auto entry = mapEntries_.find(type); entry != mapEntries_.end()) {
      return "map<" + TypeOf(entry->second->field(0)) + "," + TypeOf(entry->second->field(1)) + ">";
    }
    return f.label() == FieldDescriptorProto::LABEL_REPEATED ? "repeated " + type : type;
  }

  // Held by reference, not copied; a temporary passed to the constructor would leave this
  // dangling.
  const google::protobuf::FileDescriptorProto& file_;
  std::map<std::string, const DescriptorProto*> messages_;
  // Keyed like messages_, by dotted name without the package, which is the form Short returns; the
  // lookup in TypeOf depends on the two agreeing.
  std::map<std::string, const DescriptorProto*> mapEntries_;
  std::map<std::string, const EnumDescriptorProto*> enums_;
};

// Drops comment lines and ends each remaining line with one newline, so a missing newline at the
// end of the file makes no difference. Blank lines are kept and take part in the comparison. A
// file that cannot be opened gives an empty string.
std::string Transcription() {
  std::ifstream in(std::string(NEROVA_TOVAK_PROTO_DIR) + "/testdata/schema.txt");
  std::string line;
  std::string out;
  while (std::getline(in, line)) {
    if (!line.starts_with("#")) {
      out.append(line).append("\n");
    }
  }
  return out;
}

// The dump is written into the caller's directory and parsed back into a value, so the result does
// not depend on the directory afterwards.
google::protobuf::FileDescriptorProto DumpedSchema(const tests::TempDir& dir) {
  const std::string set = (dir / "schema.pb").string();
  const tests::ProcessResult run = RunProtoc({"--descriptor_set_out=" + set});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  google::protobuf::FileDescriptorSet files;
  std::ifstream in(set, std::ios::binary);
  EXPECT_TRUE(files.ParseFromIstream(&in));
  EXPECT_EQ(files.file_size(), 1) << "the schema imports nothing";
  // Any other count yields an empty descriptor, so index 0 is not read from an empty set and the
  // caller's own checks fail on the missing content.
  return files.file_size() == 1 ? files.file(0) : google::protobuf::FileDescriptorProto();
}

// protoc's dump of the schema (every message, field number, type, label, oneof, map,
// reserved entry, JSON name, enumeration value and the service) equals the transcription.
TEST(Schema, DescriptorSetMatchesTranscription) {
  tests::TempDir dir;
  // Kept in a local because the renderer on the next line points into it.
  const auto file = DumpedSchema(dir);
  const std::string got = SchemaRenderer(file).Render();
  const std::string want = Transcription();
  // A missing transcription stops the test here, with a clearer message than a mismatch on the
  // first line.
  ASSERT_FALSE(want.empty());
  // Line by line, so that a difference names its line.
  std::istringstream gotLines(got);
  std::istringstream wantLines(want);
  std::string g;
  std::string w;
  int line = 0;
  while (true) {
    // Both reads happen on each pass, before either result is tested, so the two streams stay on
    // the same line number. If one text has 9 lines and the other 10, pass 10 compares the extra
    // line with "<end>".
    const bool moreGot = static_cast<bool>(std::getline(gotLines, g));
    const bool moreWant = static_cast<bool>(std::getline(wantLines, w));
    ++line;
    if (!moreGot && !moreWant) {
      break;
    }
    ASSERT_EQ(moreGot ? g : "<end>", moreWant ? w : "<end>") << "at rendered line " << line << "; whole dump:\n"
                                                             << got;
  }
}

// The numbers the messages leave open are neither used nor reserved.
TEST(Schema, FreeNumbersStayFree) {
  tests::TempDir dir;
  const auto file = DumpedSchema(dir);
  struct Free {
    std::string message;
    std::vector<int> numbers;
  };
  const Free frees[] = {{"FromDataplane", {1, 2}},          {"Rule", {14, 101, 111}},
                        {"WorkloadEndpointUpdate", {2, 3, 4}}, {"HostEndpointUpdate", {2}},
                        {"RouteUpdate", {6}},                {"RouteRemove", {1}}};
  for (const Free& free : frees) {
    SCOPED_TRACE(free.message);
    const auto m = std::find_if(file.message_type().begin(), file.message_type().end(),
                                [&](const DescriptorProto& d) { return d.name() == free.message; });
    // Without this stop, a renamed or removed message would lead to dereferencing the end iterator
    // below.
    ASSERT_NE(m, file.message_type().end());
    for (int n : free.numbers) {
      for (const auto& f : m->field()) {
        EXPECT_NE(f.number(), n) << f.name();
      }
      for (const auto& r : m->reserved_range()) {
        // The range end is exclusive, so a number equal to it still counts as free.
        EXPECT_FALSE(n >= r.start() && n < r.end()) << n << " is reserved";
      }
    }
  }
}

// The process registers the schema under "tovakbackend.proto" in package tovak, with 76
// message types (75 at top level) and 10 enumerations, and the service "tovak.PolicySync".
TEST(Schema, RegisteredInProcess) {
  const google::protobuf::FileDescriptor* file = pb::ToDataplane::descriptor()->file();
  EXPECT_EQ(file->name(), "tovakbackend.proto");
  EXPECT_EQ(file->package(), "tovak");
  int messages = 0;
  // Starts from the file-level enumerations; the loop adds those declared directly inside each
  // top-level message, such as Statistic.Kind.
  int enums = file->enum_type_count();
  for (int i = 0; i < file->message_type_count(); ++i) {
    const google::protobuf::Descriptor* m = file->message_type(i);
    ++messages;
    enums += m->enum_type_count();
    for (int j = 0; j < m->nested_type_count(); ++j) {
      // Map entry types appear among the nested types, so they are left out of the count. The one
      // that remains, HTTPMatch.PathMatch, makes 75 into 76.
      messages += m->nested_type(j)->options().map_entry() ? 0 : 1;
    }
  }
  EXPECT_EQ(file->message_type_count(), 75);
  EXPECT_EQ(messages, 76);
  EXPECT_EQ(enums, 10);
  // Stops the test on a wrong count, since the checks below index service 0.
  ASSERT_EQ(file->service_count(), 1);
  EXPECT_EQ(file->service(0)->full_name(), "tovak.PolicySync");
  EXPECT_NE(file->service(0)->FindMethodByName("Sync"), nullptr);
  EXPECT_NE(file->service(0)->FindMethodByName("Report"), nullptr);
}

// protoc reads what we encode: an envelope with a map, a oneof member set to zero, an
// enumeration without a name, and the nested path match.
TEST(Schema, ProtocDecodesWhatWeEncode) {
  pb::ToDataplane envelope;
  auto* update = envelope.mutable_active_policy_update();
  update->mutable_id()->set_name("allow-dns");
  update->mutable_id()->set_kind("GlobalNetworkPolicy");
  pb::Rule* rule = update->mutable_policy()->add_inbound_rules();
  rule->set_action("allow");
  // The enumeration is open, as in proto3, so a number without a name is stored and sent as it is,
  // and the text form below shows 5.
  rule->set_ip_version(static_cast<pb::IPVersion>(5));
  // Members of a oneof track presence, so this 0 goes on the wire and is printed; a plain proto3
  // field set to 0 would be dropped.
  rule->mutable_protocol()->set_number(0);
  rule->set_icmp_type(0);
  rule->add_src_net("10.0.0.0/8");
  rule->mutable_http_match()->add_paths()->set_prefix("/api");
  (*rule->mutable_metadata()->mutable_annotations())["team"] = "net";
  rule->set_rule_id("abcdefghijklmnop");
  const tests::ProcessResult run = RunProtoc({"--decode=tovak.ToDataplane"}, envelope.SerializeAsString());
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // Text output follows field numbers, not the order of the setters: src_net prints before
  // icmp_type although it was set after it.
  EXPECT_EQ(run.out, R"(active_policy_update {
  id {
    name: "allow-dns"
    kind: "GlobalNetworkPolicy"
  }
  policy {
    inbound_rules {
      action: "allow"
      ip_version: 5
      protocol {
        number: 0
      }
      src_net: "10.0.0.0/8"
      icmp_type: 0
      http_match {
        paths {
          prefix: "/api"
        }
      }
      metadata {
        annotations {
          key: "team"
          value: "net"
        }
      }
      rule_id: "abcdefghijklmnop"
    }
  }
}
)");

  // An empty result and an envelope without a case are empty on the wire.
  EXPECT_EQ(pb::ReportResult().SerializeAsString(), "");
  pb::ReportResult refused;
  // false is the default of a field without presence, so setting it adds no bytes and a reader
  // cannot tell it from a result left untouched.
  refused.set_successful(false);
  EXPECT_EQ(refused.SerializeAsString(), "");
  EXPECT_EQ(RunProtoc({"--decode=tovak.ToDataplane"}, "").out, "");
}

// An enumeration value prints its name, or its number when it has none.
TEST(Schema, EnumText) {
  EXPECT_EQ(EnumText(pb::IPV4), "IPV4");
  EXPECT_EQ(EnumText(static_cast<pb::IPVersion>(5)), "5");
  EXPECT_EQ(EnumText(pb::IPSetUpdate::IP_AND_PORT), "IP_AND_PORT");
  // Route types combine as bits, and the union of these two is 5, which has no name of its own and
  // therefore prints as a number.
  EXPECT_EQ(EnumText(static_cast<pb::RouteType>(pb::REMOTE_WORKLOAD | pb::LOCAL_WORKLOAD)), "5");
  EXPECT_EQ(EnumText(pb::Statistic::DELTA), "DELTA");
  pb::Rule rule;
  rule.set_ip_version(static_cast<pb::IPVersion>(5));
  EXPECT_EQ(rule.ShortDebugString(), "ip_version: 5");
}

std::string Gunzip(const std::string& gz) {
  z_stream zs{};
  // 15 is the largest window size, and adding 16 tells zlib to expect a gzip header and trailer
  // instead of the zlib ones.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out;
  char buf[4096];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  // Each pass yields at most 4096 bytes. The loop ends at the stream's end or on an error;
  // truncated input ends it too, since inflate reports a buffer error once it can make no
  // progress, and the check after the loop then fails.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out is the space left over, so with 1000 left, 3096 bytes were produced and are
    // appended.
    out.append(buf, sizeof(buf) - zs.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

// The legacy form gunzips to the schema, and each type's path leads back to that type.
TEST(Schema, LegacyDescriptor) {
  const LegacyDescriptor rule = LegacyDescriptorOf<pb::Rule>();
  ASSERT_NE(rule.gzippedFile, nullptr);
  // Compares the pointers, not the bytes: a message and an enumeration of the same file must share
  // one compressed buffer.
  EXPECT_EQ(LegacyDescriptorOf<pb::IPVersion>().gzippedFile, rule.gzippedFile) << "compressed once";
  google::protobuf::FileDescriptorProto file;
  ASSERT_TRUE(file.ParseFromString(Gunzip(*rule.gzippedFile)));
  EXPECT_EQ(file.name(), "tovakbackend.proto");
  EXPECT_EQ(file.package(), "tovak");

  // The first index selects a top-level message and each later one a nested type of the message
  // reached so far; names are joined with dots on the way.
  auto messageAt = [&](const std::vector<int>& path) -> std::string {
    const DescriptorProto* m = &file.message_type(path.at(0));
    std::string name = m->name();
    for (size_t i = 1; i < path.size(); ++i) {
      m = &m->nested_type(path[i]);
      name += "." + m->name();
    }
    return name;
  };
  // The last index counts within the enumerations of the enclosing message, or of the file when
  // the path has a single element. The indices before it form a message path that messageAt can
  // name.
  auto enumAt = [&](const std::vector<int>& path) -> std::string {
    if (path.size() == 1) {
      return file.enum_type(path[0]).name();
    }
    const std::vector<int> parent(path.begin(), path.end() - 1);
    const DescriptorProto* m = &file.message_type(parent.at(0));
    for (size_t i = 1; i < parent.size(); ++i) {
      m = &m->nested_type(parent[i]);
    }
    return messageAt(parent) + "." + m->enum_type(path.back()).name();
  };
  EXPECT_EQ(messageAt(rule.path), "Rule");
  EXPECT_EQ(rule.path.size(), 1u);
  const LegacyDescriptor pathMatch = LegacyDescriptorOf<pb::HTTPMatch_PathMatch>();
  EXPECT_EQ(messageAt(pathMatch.path), "HTTPMatch.PathMatch");
  // The nested path is its parent's index followed by 0, the position of PathMatch among the
  // nested types of HTTPMatch.
  EXPECT_EQ(pathMatch.path, (std::vector<int>{LegacyDescriptorOf<pb::HTTPMatch>().path[0], 0}));
  EXPECT_EQ(enumAt(LegacyDescriptorOf<pb::IPVersion>().path), "IPVersion");
  EXPECT_EQ(enumAt(LegacyDescriptorOf<pb::Statistic_Kind>().path), "Statistic.Kind");
}

}  // namespace
}  // namespace nerova::tovak::proto
