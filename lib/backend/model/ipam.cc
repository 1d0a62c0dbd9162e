/*
 * Labels block affinities with a hashed host name, an affinity type and an IP version, and builds
 * selectors that find them by those labels. Both sides share the label names and
 * HashHostnameForLabel, so a change to the encoding on one side alone would stop selectors from
 * matching. The JSON codecs of the IPAM records are also compiled here.
 */
#include "lib/backend/model/ipam.h"

#include "api/constants/constants.h"
#include "lib/std/hash/digest.h"
#include "lib/std/hash/encoding.h"
#include "lib/std/json/json.h"

#include <map>
#include <string>

namespace nerova::backend::model {
namespace {

static_assert(kLabelHostnameHash.starts_with(api::constants::kAnnotationDomain));
static_assert(kLabelAffinityType.starts_with(api::constants::kAnnotationDomain));
static_assert(kLabelIPVersion.starts_with(api::constants::kAnnotationDomain));

// Overwrites these three labels and keeps any others, so it can be repeated after the spec
// changes.
void SetLabels(stdx::sortedmap::StringMap& labels, const std::string& node, const std::string& type,
               const std::string& cidr) {
  labels[std::string(kLabelHostnameHash)] = HashHostnameForLabel(node);
  labels[std::string(kLabelAffinityType)] = type;
  const char version = cidr.find(':') != std::string::npos ? '6' : '4';
  labels[std::string(kLabelIPVersion)] = std::string(1, version);
}

}  // namespace

std::string HashHostnameForLabel(std::string_view hostname) {
  return stdx::hash::Base32RawEncode(stdx::hash::Sha3_256(hostname));
}

void EnsureBlockAffinityLabels(apis::internalapi::BlockAffinity& a) {
  SetLabels(a.metadata.labels, a.spec.node, a.spec.type, a.spec.cidr);
}

void EnsureBlockAffinityLabelsV3(api::BlockAffinity& a) {
  SetLabels(a.metadata.labels, a.spec.node, a.spec.type, a.spec.cidr);
}

// An empty host or type, or version 0, leaves that condition out.
std::optional<platform::k8s::meta::LabelSelector> CalculateBlockAffinityLabelSelector(std::string_view host,
                                                                                      std::string_view affinityType,
                                                                                      int ipVersion) {
  platform::k8s::meta::Labels labels;
  if (!host.empty()) {
    labels[std::string(kLabelHostnameHash)] = HashHostnameForLabel(host);
  }
  if (!affinityType.empty()) {
    labels[std::string(kLabelAffinityType)] = std::string(affinityType);
  }
  if (ipVersion != 0) {
    labels[std::string(kLabelIPVersion)] = std::to_string(ipVersion);
  }
  // An empty Kubernetes selector matches everything, so having no conditions is reported as
  // nullopt instead.
  if (labels.empty()) {
    return std::nullopt;
  }
  return platform::k8s::meta::FromLabelSet(labels);
}

}  // namespace nerova::backend::model

// Each record's codec, compiled here once for every file that reads or writes the record.
NEROVA_JSON_CODEC_DEFINE(nerova::backend::model::BlockAffinity);
NEROVA_JSON_CODEC_DEFINE(nerova::backend::model::IPAMHandle);
NEROVA_JSON_CODEC_DEFINE(nerova::backend::model::IPAMConfig);
NEROVA_JSON_CODEC_DEFINE(nerova::backend::model::IPAMHost);
