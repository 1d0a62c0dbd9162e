#pragma once
// tovak/calc/driver/validation_filter.h: the check between the syncer side and the graph driver.
//
//   ValidationFilter   SyncerCallbacks: every value of a batch is validated (resources by the
//                      resource validator, every other record by the legacy v1 validator, a
//                      workload endpoint also for its name and for spoofed source prefixes); a
//                      value that fails is dropped, so the graph sees the key as removed;
//                      statuses pass unchanged
//
//   calc::ValidationFilter filter(driver.get(), conf);
//   dedupeBuffer.Start(&filter);   // the consumer task calls OnUpdates and OnStatusUpdated
//
// An update that fails keeps its key, revision and update type, only without its value; every
// failure is logged once at warning level with the key, the value (settings whose names look
// secret as "<redacted>") and the error. Texts (configuration values) and the ready flag pass
// unvalidated. The batch reaches the sink with its length and order; the caller's list is left
// as it was.
//
// One caller at a time (the consumer task of the de-duplicating buffer); OnUpdates returns once
// the sink has taken the batch.

#include "lib/backend/api/syncer.h"
#include "tovak/config/config.h"

#include <vector>

namespace nerova::tovak::calc {

class ValidationFilter final : public backend::api::SyncerCallbacks {
 public:
  /// sink: where the checked batches and the statuses go; config: read for
  /// WorkloadSourceSpoofing. Both must outlive the filter.
  ValidationFilter(backend::api::SyncerCallbacks* sink, const config::Config& config);
  ValidationFilter(const ValidationFilter&) = delete;
  ValidationFilter& operator=(const ValidationFilter&) = delete;

  // backend::api::SyncerCallbacks
  void OnStatusUpdated(backend::api::SyncStatus status) override;
  void OnUpdates(std::vector<backend::api::Update>&& updates) override;

 private:
  backend::api::Update Examine(const backend::api::Update& update) const;

  backend::api::SyncerCallbacks* sink_;
  const config::Config& config_;
};

}  // namespace nerova::tovak::calc
