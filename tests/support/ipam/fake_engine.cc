/*
 * Stands in for the address-management engine and keeps what callers asked of it in a shared
 * FakeEngineRecord. A served call first passes CheckConfig, then takes the record's mutex; the
 * three release and removal operations append their arguments there and answer with the configured
 * failure or success. Tests set failures and read the calls back through the record, under the
 * same mutex. Factory produces engines bound to the record and notes the options each was built
 * from.
 */
#include "tests/support/ipam/fake_engine.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace nerova::tests::ipam {

namespace ipam = nerova::ipam;

namespace {

Error NotServed() { return Error::New("not served by the fake engine"); }

}  // namespace

// Holds no state but a strong reference to the record, so the record lives at least as long as
// each engine. It reaches the record's private members as a friend and must take mu_ itself before
// touching them.
class FakeEngine final : public ipam::Interface {
 public:
  explicit FakeEngine(std::shared_ptr<FakeEngineRecord> record) : record_(std::move(record)) {}

  Result<void> ReleasePoolAffinities(const Context& ctx, const net::IPNet& pool) override {
    // CheckConfig locks mu_ itself, and std::mutex is not recursive, so this has to come before
    // the lock below; swapping the two would deadlock.
    NEROVA_CHECK(record_->CheckConfig(ctx));
    std::lock_guard lock(record_->mu_);
    // Recorded before the failure is looked at, so a call that is made to fail still shows up in
    // PoolReleases.
    record_->poolReleases_.push_back({ctx, pool});
    if (record_->poolFailure_) {
      // The stored error is copied, not used up, so each later call fails too until
      // FailPoolReleases(std::nullopt) clears it.
      return *record_->poolFailure_;
    }
    return {};
  }

  ipam::ReleaseIPsResult ReleaseIPs(const Context& ctx, std::span<const ipam::ReleaseOptions> options) override {
    // The result type carries its error in a field, so a failed check is unpacked by hand here
    // instead of through NEROVA_CHECK.
    if (auto checked = record_->CheckConfig(ctx); !checked) {
      return {.error = checked.error()};
    }
    std::lock_guard lock(record_->mu_);
    // A span does not own its elements, so the options are copied into a vector that stays valid
    // after the caller's array is gone.
    record_->ipsReleases_.push_back({ctx, {options.begin(), options.end()}});
    if (record_->ipsFailure_) {
      return {.error = *record_->ipsFailure_};
    }
    // Success reports each requested option as released, in the order given; nothing is looked up.
    return {.released = {options.begin(), options.end()}};
  }

  Result<void> RemoveIPAMHost(const Context& ctx, const ipam::AffinityConfig& affinity) override {
    NEROVA_CHECK(record_->CheckConfig(ctx));
    std::lock_guard lock(record_->mu_);
    record_->hostRemovals_.push_back({ctx, affinity});
    if (record_->hostFailure_) {
      return *record_->hostFailure_;
    }
    return {};
  }

  Result<ipam::IPAMConfig> GetIPAMConfig(const Context& ctx) override {
    NEROVA_CHECK(record_->CheckConfig(ctx));
    std::lock_guard lock(record_->mu_);
    // Starts from the defaults and replaces only strict affinity, so the switch on the record is
    // the one setting a test can vary. The call itself is not recorded.
    ipam::IPAMConfig config = ipam::DefaultIPAMConfig();
    config.strictAffinity = record_->strictAffinity_;
    return config;
  }

  Result<void> AssignIP(const Context&, const ipam::AssignIPArgs&) override { return NotServed(); }
  ipam::AutoAssignResult AutoAssign(const Context&, const ipam::AutoAssignArgs&) override {
    return {.error = NotServed()};
  }
  ipam::ClaimAffinityResult ClaimAffinity(const Context&, const net::IPNet&, const ipam::AffinityConfig&) override {
    return {.error = NotServed()};
  }
  Result<ipam::EnsureBlockResult> EnsureBlock(const Context&, const ipam::BlockArgs&) override { return NotServed(); }
  Result<void> GarbageCollectColdIPs(const Context&, const ipam::IPAMConfig&,
                                     const nerova::backend::model::KVPair&) override {
    return NotServed();
  }
  Result<nerova::backend::model::AllocationAttribute> GetAssignmentAttributes(const Context&, const net::IP&) override {
    return NotServed();
  }
  Result<std::vector<ipam::PoolUtilization>> GetUtilization(const Context&, const ipam::GetUtilizationArgs&) override {
    return NotServed();
  }
  Result<std::vector<net::IP>> IPsByHandle(const Context&, std::string_view) override { return NotServed(); }
  Result<void> MoveIPToHandle(const Context&, const net::IP&, const ipam::MoveOptions&) override { return NotServed(); }
  Result<void> ReleaseAffinity(const Context&, const net::IPNet&, std::string_view, bool) override {
    return NotServed();
  }
  Result<void> ReleaseBlockAffinity(const Context&, const nerova::backend::model::AllocationBlock&, bool) override {
    return NotServed();
  }
  Result<void> ReleaseByHandle(const Context&, std::string_view) override { return NotServed(); }
  Result<void> ReleaseHostAffinities(const Context&, const ipam::AffinityConfig&, bool) override {
    return NotServed();
  }
  Result<void> SetIPAMConfig(const Context&, const ipam::IPAMConfig&) override { return NotServed(); }
  Result<void> SetOwnerAttributes(const Context&, const net::IP&, std::string_view, const ipam::OwnerAttributeUpdates&,
                                  const std::optional<ipam::OwnerAttributePreconditions>&) override {
    return NotServed();
  }
  Result<void> UpgradeHost(const Context&, std::string_view) override { return NotServed(); }

 private:
  std::shared_ptr<FakeEngineRecord> record_;
};

Result<void> FakeEngineRecord::CheckConfig(const Context& ctx) const {
  std::lock_guard lock(mu_);
  // A context without the key counts as a Windows host. With strict affinity off, a missing value
  // or kWindowsOS fails and another value passes; with it on, all of them pass.
  const std::string* os = ctx.Value(ipam::kWindowsHostKey);
  if ((os == nullptr || *os == ipam::kWindowsOS) && !strictAffinity_) {
    return Error::New("global strict affinity should not be false for Windows node");
  }
  return {};
}

void FakeEngineRecord::SetStrictAffinity(bool on) {
  std::lock_guard lock(mu_);
  strictAffinity_ = on;
}

void FakeEngineRecord::FailPoolReleases(std::optional<Error> err) {
  std::lock_guard lock(mu_);
  poolFailure_ = std::move(err);
}

void FakeEngineRecord::FailIPsReleases(std::optional<Error> err) {
  std::lock_guard lock(mu_);
  ipsFailure_ = std::move(err);
}

void FakeEngineRecord::FailHostRemovals(std::optional<Error> err) {
  std::lock_guard lock(mu_);
  hostFailure_ = std::move(err);
}

// Returns a copy made under the lock, so a test can inspect it while other tasks go on recording.
std::vector<PoolRelease> FakeEngineRecord::PoolReleases() const {
  std::lock_guard lock(mu_);
  return poolReleases_;
}

std::vector<IPsRelease> FakeEngineRecord::IPsReleases() const {
  std::lock_guard lock(mu_);
  return ipsReleases_;
}

std::vector<HostRemoval> FakeEngineRecord::HostRemovals() const {
  std::lock_guard lock(mu_);
  return hostRemovals_;
}

int FakeEngineRecord::Engines() const {
  std::lock_guard lock(mu_);
  // Counts engines made through Factory; one made directly with NewFakeEngine adds nothing to
  // built_.
  return static_cast<int>(built_.size());
}

std::vector<ipam::IPAMClientOptions> FakeEngineRecord::Built() const {
  std::lock_guard lock(mu_);
  return built_;
}

std::function<ipam::InterfacePtr(ipam::IPAMClientOptions)> FakeEngineRecord::Factory() {
  // The factory lives in the client it is given to, and the options kept in built_ hold that
  // client (through the pool accessor): a strong reference here would make a cycle that keeps
  // both alive for ever. The test holds the record for as long as it uses the client.
  std::weak_ptr<FakeEngineRecord> weak = weak_from_this();
  return [weak](ipam::IPAMClientOptions options) -> ipam::InterfacePtr {
    // The strong reference is taken for this call and then passed to the new engine, which keeps
    // the record alive from there on.
    std::shared_ptr<FakeEngineRecord> self = weak.lock();
    if (!self) {
      // The maker's return type has no place for an error, so a broken lifetime rule stops the
      // test program with a message.
      std::fprintf(stderr, "FakeEngineRecord::Factory: the record was destroyed before its client\n");
      std::abort();
    }
    {
      std::lock_guard lock(self->mu_);
      self->built_.push_back(std::move(options));
    }
    return NewFakeEngine(self);
  };
}

ipam::InterfacePtr NewFakeEngine(std::shared_ptr<FakeEngineRecord> record) {
  return std::make_unique<FakeEngine>(std::move(record));
}

}  // namespace nerova::tests::ipam
