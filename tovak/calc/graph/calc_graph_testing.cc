/*
 * Gives graph tests a recorder of IP-set calls and a narrow view of endpoint look-ups. Logger
 * turns each IP-set call into a line of text in the log of the NullCallbacks that owns it, and its
 * base class takes the remaining calls. The conversion operator hands out that Logger by
 * reference, so a NullCallbacks has to outlive the graph built with it.
 */
#include "tovak/calc/graph/calc_graph_testing.h"

#include "tests/support/calc/null_callbacks.h"
#include "tovak/calc/lookups/lookups_cache.h"
#include "tovak/labelindex/ipsetmember/ipsetmember.h"

namespace nerova::tovak::calc::graphtesting {

class NullCallbacks::Logger final : public tests::calc::NullPipelineCallbacks {
 public:
  explicit Logger(Strings& log) : log_(log) {}

  void OnIPSetAdded(const std::string& id, pb::IPSetUpdate::IPSetType) override { log_.push_back("added " + id); }
  void OnIPSetMemberAdded(const std::string& id, const labelindex::ipsetmember::IPSetMember& m) override {
    log_.push_back("+" + id + " " + m.ToProtobufFormat());
  }
  void OnIPSetMemberRemoved(const std::string& id, const labelindex::ipsetmember::IPSetMember& m) override {
    log_.push_back("-" + id + " " + m.ToProtobufFormat());
  }
  void OnIPSetRemoved(const std::string& id) override { log_.push_back("removed " + id); }

 private:
  Strings& log_;
};

std::shared_ptr<LookupsCache> NewDefaultLookupsCache() { return std::make_shared<LookupsCache>(); }

bool EndpointLookup::IsLocal() const { return data_->IsLocal(); }

std::pair<std::optional<EndpointLookup>, bool> EndpointCacheView::GetEndpoint(const std::array<uint8_t, 16>& addr) const {
  auto [data, found] = caches_->GetEndpoint(addr);
  // A null record becomes an absent one, while the found flag is passed on as the cache gave it.
  if (data == nullptr) {
    return {std::nullopt, found};
  }
  return {EndpointLookup(std::move(data)), found};
}

NullCallbacks::NullCallbacks() : logger_(std::make_unique<Logger>(log)) {}

// Defined here because destroying the unique_ptr needs the complete Logger type.
NullCallbacks::~NullCallbacks() = default;

NullCallbacks::operator PipelineCallbacks&() { return *logger_; }

}  // namespace nerova::tovak::calc::graphtesting
