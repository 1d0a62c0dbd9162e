/*
 * Turns the syncer enumerations into text through name tables and finds a consumer's optional
 * callbacks by its runtime type. The gofmt and stream forms both go through ToString, so they
 * agree.
 */
#include "lib/backend/api/syncer.h"

#include <fmt/format.h>

#include <ostream>

namespace nerova::backend::api {
namespace {

// Indexed by the enumerator's number, so the order must follow UpdateType.
constexpr std::string_view kUpdateTypeNames[] = {"unknown", "new", "updated", "deleted"};
constexpr std::string_view kSyncStatusNames[] = {"wait-for-ready", "resync", "in-sync"};

template <size_t N>
std::string NameOf(const std::string_view (&names)[N], uint8_t value) {
  // With four names, 3 gives "deleted" and 4 gives "Unknown<4>".
  if (value < N) {
    return std::string(names[value]);
  }
  return fmt::format("Unknown<{}>", static_cast<unsigned>(value));
}

}  // namespace

std::string ToString(UpdateType type) { return NameOf(kUpdateTypeNames, static_cast<uint8_t>(type)); }
void FormatGo(stdx::gofmt::Printer& p, UpdateType type) { p.String(ToString(type)); }
std::ostream& operator<<(std::ostream& out, UpdateType type) { return out << ToString(type); }

std::string ToString(SyncStatus status) { return NameOf(kSyncStatusNames, static_cast<uint8_t>(status)); }
void FormatGo(stdx::gofmt::Printer& p, SyncStatus status) { p.String(ToString(status)); }
std::ostream& operator<<(std::ostream& out, SyncStatus status) { return out << ToString(status); }

// Casts across to an unrelated base, which works when the complete object also derives from it.
SyncerParseFailCallbacks* SyncerCallbacks::AsParseFailCallbacks() {
  return dynamic_cast<SyncerParseFailCallbacks*>(this);
}

SyncFailCallbacks* SyncerCallbacks::AsSyncFailCallbacks() { return dynamic_cast<SyncFailCallbacks*>(this); }

}  // namespace nerova::backend::api
