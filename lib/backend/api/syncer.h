#pragma once
// lib/backend/api/syncer.h: the syncer side of the backend contract.
//
//   UpdateType                 unknown, new, updated, deleted
//   Update                     a KVPair (embedded, so update.key reads its key) and its type
//   SyncStatus                 wait-for-ready, resync, in-sync
//   Syncer                     a long-running source of updates: Start, Stop
//   SyncerCallbacks            the consumer: OnStatusUpdated, OnUpdates
//   SyncerParseFailCallbacks   optional: ParseFailed, for stored entries that do not parse
//   SyncFailCallbacks          optional: SyncFailed, when the datastore stays unreachable
//   RestartAwareCallbacks      a consumer that is also told when its feed's connection restarts
//   SyncerUpdateProcessor      turns each listed or watched pair of one resource type into the
//                              pairs its consumers read (ProcessResult: pairs and an error)
//
//   class Consumer final : public SyncerCallbacks, public SyncerParseFailCallbacks {
//     void OnStatusUpdated(SyncStatus status) override { ... }
//     void OnUpdates(std::vector<Update>&& updates) override { ... }
//     void ParseFailed(std::string_view rawKey, std::string_view rawValue) override { ... }
//   };
//   if (SyncerParseFailCallbacks* parseFail = consumer.AsParseFailCallbacks()) {
//     parseFail->ParseFailed(key, value);
//   }
//
// A syncer calls its consumer from one task, never concurrently for one consumer, and hands
// over every update received before a status change before it reports the change.

#include "lib/backend/model/key.h"
#include "lib/std/errors/errors.h"
#include "lib/std/gofmt/format.h"

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::backend::api {

/// What an Update did to its key.
enum class UpdateType : uint8_t {
  kUnknown = 0,
  kNew = 1,
  kUpdated = 2,
  /// The update carries the key and no value.
  kDeleted = 3,
};

/// "unknown", "new", "updated", "deleted"; any other value "Unknown<n>".
std::string ToString(UpdateType type);
void FormatGo(stdx::gofmt::Printer& p, UpdateType type);
std::ostream& operator<<(std::ostream& out, UpdateType type);

/// One update handed to syncer consumers: the pair (key, value, revision, UID, TTL) followed
/// by its type.
struct Update : model::KVPair {
  UpdateType updateType = UpdateType::kUnknown;
};

/// A syncer's aggregate state.
enum class SyncStatus : uint8_t {
  /// No data delivered yet.
  kWaitForReady = 0,
  /// A listing is being delivered.
  kResync = 1,
  /// A complete snapshot has been delivered and live changes follow.
  kInSync = 2,
};

/// "wait-for-ready", "resync", "in-sync"; any other value "Unknown<n>".
std::string ToString(SyncStatus status);
void FormatGo(stdx::gofmt::Printer& p, SyncStatus status);
std::ostream& operator<<(std::ostream& out, SyncStatus status);

/// A long-running source of updates.
class Syncer {
 public:
  virtual ~Syncer() = default;
  /// Starts the syncer's tasks and returns.
  virtual void Start() = 0;
  /// Ends them.
  virtual void Stop() = 0;
};

class SyncerParseFailCallbacks;
class SyncFailCallbacks;

/// The consumer side of a syncer.
class SyncerCallbacks {
 public:
  virtual ~SyncerCallbacks() = default;

  /// The aggregate status changed.
  virtual void OnStatusUpdated(SyncStatus status) = 0;
  /// A batch of changes, in order.
  virtual void OnUpdates(std::vector<Update>&& updates) = 0;

  /// The consumer's ParseFailed, or null when it has none. By default this consumer itself
  /// when it implements SyncerParseFailCallbacks; a consumer that forwards to another one
  /// answers for it.
  virtual SyncerParseFailCallbacks* AsParseFailCallbacks();
  /// The consumer's SyncFailed, or null; found the same way.
  virtual SyncFailCallbacks* AsSyncFailCallbacks();
};

/// Optional for a consumer: told of a stored entry that does not parse.
class SyncerParseFailCallbacks {
 public:
  virtual ~SyncerParseFailCallbacks() = default;
  /// The raw key and value of the entry (those of the datastore-entry parse-failure error).
  virtual void ParseFailed(std::string_view rawKey, std::string_view rawValue) = 0;
};

/// Optional for a consumer: told that the connection to the datastore has failed for longer
/// than the syncer tolerates.
class SyncFailCallbacks {
 public:
  virtual ~SyncFailCallbacks() = default;
  virtual void SyncFailed(const Error& err) = 0;
};

/// A consumer that is also told when the connection feeding it has been lost and is being made
/// again; the new connection resends a full snapshot.
class RestartAwareCallbacks : public SyncerCallbacks {
 public:
  /// Pending work of the old connection can be dropped; the snapshot that follows supersedes it.
  virtual void OnVundaConnectionRestarted() = 0;
};

/// What an update processor made of one pair: the pairs to apply, in order (a pair without a
/// value deletes its key), and an error to report after applying them.
struct [[nodiscard]] ProcessResult {
  std::vector<model::KVPair> pairs{};
  std::optional<Error> error{};
};

/// Converts the pairs of one resource type. One task drives each instance: OnSyncerStarting
/// before every full listing, then Process for each listed pair and each later watch event,
/// in the order received.
class SyncerUpdateProcessor {
 public:
  virtual ~SyncerUpdateProcessor() = default;
  /// A full listing is starting: state about earlier pairs is dropped.
  virtual void OnSyncerStarting() = 0;
  /// The converted pairs of kv (a pair without a value is a deletion).
  virtual ProcessResult Process(const model::KVPair& kv) = 0;
};
using SyncerUpdateProcessorPtr = std::shared_ptr<SyncerUpdateProcessor>;

}  // namespace nerova::backend::api
