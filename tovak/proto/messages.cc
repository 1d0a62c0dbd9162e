/*
 * Reads protobuf descriptors at run time to give enum values as text and to describe a type by a
 * compressed schema and an index path. Both LegacyDescriptorOf overloads point at the one buffer
 * that GzippedSchema builds on first use. That buffer holds the file declaring ToDataplane, so a
 * path is meaningful only for a type from that same file.
 */
#include "tovak/proto/messages.h"

#include <google/protobuf/descriptor.pb.h>
#include <zlib.h>

#include <algorithm>
#include <string>

namespace nerova::tovak::proto {

namespace {

// gzip (not raw deflate or zlib framing) of bytes at the best compression.
std::string Gzip(const std::string& bytes) {
  z_stream zs{};
  // 15 window bits plus 16 asks for the gzip header and trailer.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return {};
  }
  std::string out(deflateBound(&zs, bytes.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // deflateBound sized out for the worst case, so a single Z_FINISH call can complete the stream.
  // Any result but Z_STREAM_END gives an empty string.
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END ? out : std::string();
}

const std::string& GzippedSchema() {
  // A local static is initialized once even when threads race to the first call. The string is
  // never deleted, so pointers to it stay valid until the process ends.
  static const std::string* gz = [] {
    google::protobuf::FileDescriptorProto file;
    pb::ToDataplane::descriptor()->file()->CopyTo(&file);
    return new std::string(Gzip(file.SerializeAsString()));
  }();
  return *gz;
}

std::vector<int> PathOf(const google::protobuf::Descriptor& type) {
  std::vector<int> path;
  // The walk goes outwards, so indexes are gathered innermost first and then reversed. A message
  // at index 1 inside top-level message 4 gathers 1, 4 and returns {4, 1}.
  for (const google::protobuf::Descriptor* d = &type; d != nullptr; d = d->containing_type()) {
    path.push_back(d->index());
  }
  std::reverse(path.begin(), path.end());
  return path;
}

}  // namespace

std::string EnumText(const google::protobuf::EnumDescriptor& type, int value) {
  if (const google::protobuf::EnumValueDescriptor* v = type.FindValueByNumber(value); v != nullptr) {
    return v->name();
  }
  return std::to_string(value);
}

LegacyDescriptor LegacyDescriptorOf(const google::protobuf::Descriptor& type) {
  return LegacyDescriptor{.gzippedFile = &GzippedSchema(), .path = PathOf(type)};
}

LegacyDescriptor LegacyDescriptorOf(const google::protobuf::EnumDescriptor& type) {
  std::vector<int> path;
  // A top-level enum has no parent, so its path is just its own index; enum 0 inside message {4}
  // gets {4, 0}.
  if (type.containing_type() != nullptr) {
    path = PathOf(*type.containing_type());
  }
  path.push_back(type.index());
  return LegacyDescriptor{.gzippedFile = &GzippedSchema(), .path = std::move(path)};
}

}  // namespace nerova::tovak::proto
