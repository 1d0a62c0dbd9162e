/*
 * Renders watch events as log text and implements the stopping of a watch that has no producer. An
 * event whose type and parts fit a short form gets that form; otherwise its type, both pairs and
 * its error are all written out.
 */
#include "lib/backend/api/watch.h"

#include "lib/std/gofmt/duration.h"

#include <fmt/format.h>

namespace nerova::backend::api {
namespace {

// A key's text form, "<nil>" for the empty key.
std::string KeyText(const model::Key& key) { return key.HasKey() ? key.String() : "<nil>"; }

// A pair in the generic form; the value only by its type, so no stored content reaches a log.
std::string PairText(const std::optional<model::KVPair>& pair) {
  if (!pair) {
    return "<nil>";
  }
  const std::string_view valueType = pair->value.HasValue() ? pair->value.TypeName() : "<nil>";
  // Doubled braces print as single ones, so the text opens with "&{" and ends with "}".
  return fmt::format("&{{{} {} {} {} {}}}", KeyText(pair->key), valueType, pair->revision,
                     pair->uid ? *pair->uid : "<nil>", stdx::gofmt::FormatDuration(pair->ttl));
}

}  // namespace

std::string WatchEvent::String() const {
  // The pair is tested along with the type, so an ADDED event without newPair falls through to the
  // full form instead of dereferencing an empty optional.
  if (type == kWatchAdded && newPair) {
    return fmt::format("Added:{}@{}", KeyText(newPair->key), newPair->revision);
  }
  if (type == kWatchError) {
    return fmt::format("Error:{}", error ? error->Message() : "<nil>");
  }
  if (type == kWatchDeleted && oldPair) {
    return fmt::format("Deleted:{}@{}", KeyText(oldPair->key), oldPair->revision);
  }
  if (type == kWatchBookmark && newPair) {
    return fmt::format("Bookmark:{}", newPair->revision);
  }
  if (type == kWatchModified && newPair) {
    return fmt::format("Modified:{}@{}", KeyText(newPair->key), newPair->revision);
  }
  return fmt::format("WatchEvent{{Type: {}, Old: {}, New: {}, Error: {}}}", type, PairText(oldPair), PairText(newPair),
                     error ? error->Message() : "<nil>");
}

void FormatGo(stdx::gofmt::Printer& p, const WatchEvent& event) { p.String(event.String()); }

bool FakeWatcher::Stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

void FakeWatcher::Stop() {
  std::lock_guard lock(mu_);
  // The flag lets a repeated Stop return without closing the queue again, and the lock keeps two
  // tasks from both finding it false.
  if (!stopped_) {
    result_.Close();
    stopped_ = true;
  }
}

std::unique_ptr<FakeWatcher> NewFake() { return std::make_unique<FakeWatcher>(); }

}  // namespace nerova::backend::api
