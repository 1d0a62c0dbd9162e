#pragma once
// app-policy/checker/checker_internal.h: the checker's rule matching, shared by its two files
// and its tests.

#include "app-policy/checker/http_path.h"
#include "app-policy/policystore/policystore.h"
#include "app-policy/types/flow.h"
#include "lib/std/errors/errors.h"
#include "tovak/proto/messages.h"

#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nerova::app_policy::checker {

namespace pb = ::tovak;

/// The rule actions; debug lines print the number.
enum class Action : int { kAllow = 0, kDeny = 1, kLog = 2, kPass = 3, kNoMatch = 4 };

/// Abandons an evaluation on data the checker cannot interpret; caught by Evaluate, never
/// leaves it.
class InvalidDataFromDataPlane : public std::exception {
 public:
  explicit InvalidDataFromDataPlane(std::string text)
      : text_(std::move(text)), what_("Invalid data from dataplane " + text_) {}
  const std::string& Text() const { return text_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::string text_;
  std::string what_;
};

struct Namespace {
  std::string Name;
  types::Labels Labels;
};

/// The per-evaluation values that several rules compare against, each made on first use.
class RequestCache {
 public:
  RequestCache(const policystore::PolicyStore& store, const types::Flow& flow) : flow_(flow), store_(store) {}

  const types::Flow& Flow() const { return flow_; }
  int GetProtocol();
  const std::string& GetSrcIPStr();
  const std::string& GetDstIPStr();
  const std::string& GetSrcIPProtoPortStr();
  const std::string& GetDstIPProtoPortStr();
  /// The store's set, or null.
  const policystore::IPSet* GetIPSet(const std::string& id) const;
  const Peer* GetSrcPeer() { return GetIdentity(src_).peer ? &*src_.peer : nullptr; }
  const Peer* GetDstPeer() { return GetIdentity(dst_).peer ? &*dst_.peer : nullptr; }
  const Namespace* GetSrcNamespace() { return GetIdentity(src_).ns ? &*src_.ns : nullptr; }
  const Namespace* GetDstNamespace() { return GetIdentity(dst_).ns ? &*dst_.ns : nullptr; }

 private:
  struct Identity {
    bool source;
    std::optional<Peer> peer{};
    std::optional<Namespace> ns{};
    bool filled = false;
  };
  Identity& GetIdentity(Identity& side);

  const types::Flow& flow_;
  const policystore::PolicyStore& store_;
  std::optional<std::string> srcIP_, dstIP_, srcIPPort_, dstIPPort_;
  Identity src_{true}, dst_{false};
  std::optional<int> protocol_;
};

/// Whether the rule of a policy in policyNamespace (empty for global policies and profiles)
/// matches the flow. Throws InvalidDataFromDataPlane for an invalid HTTP request path.
bool match(std::string_view policyNamespace, const pb::Rule& rule, RequestCache& req);

}  // namespace nerova::app_policy::checker
