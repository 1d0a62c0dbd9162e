/*
 * Checks the text forms of the syncer enumerations, that an update reads as its pair, and how
 * optional callbacks are looked up. The lookup test uses three small consumers: one without
 * optional callbacks, one with both, and one that forwards to another.
 */
#include "lib/backend/api/syncer.h"

#include "lib/backend/model/resource.h"
#include "lib/std/gofmt/format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::backend::api {
namespace {

// The printed names, and "Unknown<n>" for a number outside the enumeration.
TEST(SyncerRecords, TextForms) {
  EXPECT_EQ(ToString(UpdateType::kUnknown), "unknown");
  EXPECT_EQ(ToString(UpdateType::kNew), "new");
  EXPECT_EQ(ToString(UpdateType::kUpdated), "updated");
  EXPECT_EQ(ToString(UpdateType::kDeleted), "deleted");
  // One past the last enumerator, so the first number without a name. The enumeration's underlying
  // type is fixed, which makes the cast well defined.
  EXPECT_EQ(ToString(static_cast<UpdateType>(4)), "Unknown<4>");
  EXPECT_EQ(ToString(SyncStatus::kWaitForReady), "wait-for-ready");
  EXPECT_EQ(ToString(SyncStatus::kResync), "resync");
  EXPECT_EQ(ToString(SyncStatus::kInSync), "in-sync");
  EXPECT_EQ(ToString(static_cast<SyncStatus>(3)), "Unknown<3>");
  // The largest value the underlying type holds; it must print as a number, not as a character.
  EXPECT_EQ(ToString(static_cast<SyncStatus>(255)), "Unknown<255>");
  // Both verbs reach the FormatGo overloads, which print the name in place of the number.
  EXPECT_EQ(stdx::gofmt::Sprintf("%v %s", SyncStatus::kInSync, UpdateType::kDeleted), "in-sync deleted");
}

// An Update reads as the pair it embeds.
TEST(SyncerRecords, UpdateEmbedsItsPair) {
  // The inner braces fill the KVPair base and the second item sets updateType; value is left out,
  // as on a deletion.
  Update update{{.key = model::ResourceKey{.name = "p1", .kind = "IPPool"}, .revision = "7"}, UpdateType::kDeleted};
  EXPECT_EQ(update.key.String(), "IPPool(p1)");
  EXPECT_EQ(update.revision, "7");
  EXPECT_FALSE(update.value.HasValue());
  const model::KVPair& pair = update;
  EXPECT_EQ(pair.revision, "7");
}

class Plain : public SyncerCallbacks {
 public:
  void OnStatusUpdated(SyncStatus) override {}
  void OnUpdates(std::vector<Update>&&) override {}
};

// Adds the callback interfaces beside Plain without overriding the As methods, so the default
// dynamic_cast has to find them.
class WithBoth final : public Plain, public SyncerParseFailCallbacks, public SyncFailCallbacks {
 public:
  void ParseFailed(std::string_view rawKey, std::string_view rawValue) override {
    failed.push_back(std::string(rawKey) + "=" + std::string(rawValue));
  }
  void SyncFailed(const Error&) override {}
  std::vector<std::string> failed;
};

// A consumer that passes everything on to another answers for that one.
class Forwarder final : public SyncerCallbacks {
 public:
  explicit Forwarder(SyncerCallbacks& next) : next_(next) {}
  void OnStatusUpdated(SyncStatus status) override { next_.OnStatusUpdated(status); }
  void OnUpdates(std::vector<Update>&& updates) override { next_.OnUpdates(std::move(updates)); }
  // Without this override the default would cast the Forwarder itself, which has no ParseFailed,
  // and return null even when next_ offers one.
  SyncerParseFailCallbacks* AsParseFailCallbacks() override { return next_.AsParseFailCallbacks(); }
  SyncFailCallbacks* AsSyncFailCallbacks() override { return next_.AsSyncFailCallbacks(); }

 private:
  SyncerCallbacks& next_;
};

// The optional callbacks are found by asking the consumer: present exactly when it offers
// them, also through a consumer that forwards.
TEST(SyncerCallbacks, OptionalCallbacksAreFoundByAsking) {
  Plain plain;
  EXPECT_EQ(plain.AsParseFailCallbacks(), nullptr);
  EXPECT_EQ(plain.AsSyncFailCallbacks(), nullptr);

  WithBoth both;
  ASSERT_NE(both.AsParseFailCallbacks(), nullptr);
  EXPECT_NE(both.AsSyncFailCallbacks(), nullptr);
  Forwarder forwarder(both);
  SyncerParseFailCallbacks* parseFail = forwarder.AsParseFailCallbacks();
  ASSERT_NE(parseFail, nullptr);
  parseFail->ParseFailed("/nerova/v1/bad", "{");
  // The call made through the forwarder lands in both, where key and value are joined by "=".
  EXPECT_EQ(both.failed, std::vector<std::string>{"/nerova/v1/bad={"});
  EXPECT_EQ(forwarder.AsSyncFailCallbacks(), both.AsSyncFailCallbacks());
}

}  // namespace
}  // namespace nerova::backend::api
