#pragma once
// app-policy/policystore/ipset.h: the IP sets the policy store keeps for the rules that name
// them.
//
//   IPSet      AddString, Contains, Members, RemoveString over member texts
//   NewIPSet   the empty set of an IPSetUpdate type: IP (address texts), IP_AND_PORT
//              ("10.0.0.1,tcp:8080" texts) or NET (CIDRs); none for another type
//   IPNetSet   the NET kind: one trie per family keyed by address bits; full-length addresses
//              share one 256-bit bitmap per /24 (per /120 for IPv6)
//
//   auto set = NewIPSet(pb::IPSetUpdate::NET);
//   set->AddString("10.0.0.0/28");
//   set->Contains("10.0.0.5");     // true
//
// A NET member comes from the calculation graph as "address/length"; one that is not is a
// broken invariant and raises a Panic. A set is not safe for concurrent writes; the store
// manager's lock keeps readers and the writer apart.

#include "tovak/proto/messages.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nerova::app_policy::policystore {

namespace pb = ::tovak;

class IPSet {
 public:
  virtual ~IPSet() = default;
  virtual void AddString(std::string_view member) = 0;
  virtual bool Contains(std::string_view text) const = 0;
  /// The members in no defined order; a NET set gives the one text "ipNetSet{}".
  virtual std::vector<std::string> Members() const = 0;
  virtual void RemoveString(std::string_view member) = 0;
};

/// Null, with the warning "Unrecognized IPSet type %v", for a type other than 0, 1 or 2.
std::unique_ptr<IPSet> NewIPSet(pb::IPSetUpdate_IPSetType type);

/// The NET kind.
class IPNetSet final : public IPSet {
 public:
  IPNetSet();
  ~IPNetSet() override;
  void AddString(std::string_view member) override;
  bool Contains(std::string_view text) const override;
  std::vector<std::string> Members() const override { return {"ipNetSet{}"}; }
  void RemoveString(std::string_view member) override;

  /// Whether the 4- or 16-byte address lies in a member of its family (IPv4-mapped bytes are
  /// IPv4).
  bool ContainsAddress(std::span<const uint8_t> address) const;
  /// The nodes of both tries, the two roots included.
  size_t NodeCount() const { return Counts().first; }
  /// The bitmaps of both tries.
  size_t BitmapCount() const { return Counts().second; }

  struct Node;

 private:
  std::pair<size_t, size_t> Counts() const;

  std::unique_ptr<Node> v4_;
  std::unique_ptr<Node> v6_;
};

}  // namespace nerova::app_policy::policystore
