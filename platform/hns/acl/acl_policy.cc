// platform/hns/acl/acl_policy.cc: encoding and decoding of HNS ACL policy documents.
#include "platform/hns/acl/acl_policy.h"

#include "lib/std/errors/panic.h"
#include "lib/std/json/json.h"

#include <fmt/format.h>

#include <utility>

namespace nerova::platform::hns::acl {

namespace json = stdx::json;

std::string EncodeAclPolicy(const HnsAclPolicy& policy) {
  auto encoded = json::Encode(policy);
  if (!encoded) {
    // Only texts and integers: the writer has no failure path for them.
    throw Panic(fmt::format("encoding an HNS ACL policy failed: {}", encoded.error().Message()));
  }
  return std::move(encoded).value();
}

Result<HnsAclPolicy> DecodeAclPolicy(std::string_view document) {
  auto parsed = json::Document::Parse(document);
  if (!parsed) {
    return Error::Wrap(std::move(parsed).error(), "decoding HNS ACL policy");
  }
  if (parsed->Root().GetKind() != json::Kind::kObject) {
    return Error::New("decoding HNS ACL policy: the document is not a JSON object");
  }
  HnsAclPolicy policy;
  if (auto decoded = json::DecodeValue(parsed->Root(), policy); !decoded) {
    return Error::Wrap(std::move(decoded).error(), "decoding HNS ACL policy");
  }
  return policy;
}

}  // namespace nerova::platform::hns::acl
