/*
 * Drives both processors through their public factories with small text converters and compares
 * the pairs and error messages they return. Inputs are built as v3 pairs whose values are plain
 * strings, and chosen strings make a converter fail or filter. Results are rendered as text, so
 * one string comparison covers key, value and revision. The simple processor's cases stand alone,
 * while the cache's steps build on each other and must stay in order.
 */
#include "lib/backend/syncersv1/updateprocessors/updateprocessors.h"

#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace nerova::backend::syncersv1::updateprocessors {
namespace {

using model::GlobalConfigKey;
using model::KVPair;
using model::ResourceKey;
using model::Value;

// An empty value string leaves the pair without a value, which the processors read as a deletion.
KVPair V3(std::string name, std::string value, std::string revision, std::string kind = "Thing") {
  KVPair kv{.key = ResourceKey{.name = std::move(name), .kind = std::move(kind)}, .revision = std::move(revision)};
  if (!value.empty()) {
    kv.value = Value::Make(std::move(value));
  }
  return kv;
}

// One pair as "key=value@revision", "key@revision" for a deletion.
std::string ShowText(const KVPair& kv) {
  std::string out = kv.key.String();
  if (const auto* text = kv.value.Get<std::string>()) {
    out += "=" + *text;
  }
  return out + "@" + kv.revision;
}

// Shows the pairs only; tests check the error separately, since a result can carry both.
std::vector<std::string> ShowText(const api::ProcessResult& r) {
  std::vector<std::string> out;
  for (const KVPair& kv : r.pairs) {
    out.push_back(ShowText(kv));
  }
  return out;
}

// The converters reach each outcome by input text: the name "badkey" fails the key, "invalid"
// fails the value, "filtered" gives an empty value, and other text gains the prefix "v1:".
api::SyncerUpdateProcessorPtr Simple() {
  return NewSimpleUpdateProcessor(
      "Thing",
      [](std::string_view name, std::string_view, std::string_view) -> Result<model::Key> {
        if (name == "badkey") {
          return Error::New("no key");
        }
        return model::Key(GlobalConfigKey{.name = std::string(name)});
      },
      [](const Value& value) -> Result<Value> {
        // Dereferenced unchecked, so the values fed to this processor must be strings, as V3 makes
        // them.
        const std::string& text = *value.Get<std::string>();
        if (text == "invalid") {
          return Error::New("cannot convert");
        }
        if (text == "filtered") {
          return Value();
        }
        return Value::Make("v1:" + text);
      });
}

// One processor serves all the cases, which is sound because it keeps no state from one to the
// next.
TEST(SimpleUpdateProcessor, ConvertsDeletesAndTreatsBadValuesAsDeletions) {
  struct Case {
    const char* name;
    KVPair in;
    std::vector<std::string> pairs;
    std::string error;
  };
  // Text ending in a bare "@" is a deletion without a revision: the input's 9 is dropped for bad
  // and filtered values, while a real deletion keeps its 8.
  const Case cases[] = {
      {"value", V3("a", "x", "7"), {"GlobalTovakConfig(name=a)=v1:x@7"}, ""},
      {"deletion keeps the revision", V3("a", "", "8"), {"GlobalTovakConfig(name=a)@8"}, ""},
      {"unconvertible value", V3("a", "invalid", "9"), {"GlobalTovakConfig(name=a)@"}, ""},
      {"filtered value", V3("a", "filtered", "9"), {"GlobalTovakConfig(name=a)@"}, ""},
      {"other kind", V3("a", "x", "1", "Other"), {}, "Incorrect key type Other - expecting resource of kind Thing"},
      {"key converter fails", V3("badkey", "x", "1"), {}, "Unable to convert v3 key to v1 key: no key"},
  };
  auto processor = Simple();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api::ProcessResult r = processor->Process(c.in);
    EXPECT_EQ(ShowText(r), c.pairs);
    EXPECT_EQ(r.error ? r.error->Message() : "", c.error);
  }
  // A key that isn't a resource key at all: the message shows the key's text where a kind would
  // stand.
  api::ProcessResult r = processor->Process(KVPair{.key = GlobalConfigKey{.name = "a"}});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Message(), "Incorrect key type GlobalTovakConfig(name=a) - expecting resource of kind Thing");
}

// Values are "<v1 name>:<payload>"; "fail" does not convert.
api::SyncerUpdateProcessorPtr Conflicting() {
  return NewConflictResolvingCacheUpdateProcessor("Thing", [](const KVPair& kv) -> Result<KVPair> {
    const std::string& text = *kv.value.Get<std::string>();
    if (text == "fail") {
      return Error::New("cannot convert");
    }
    // "k:b1" splits at index 1 into the v1 name "k" and the payload "b1", so inputs sharing a
    // prefix conflict on one key.
    auto colon = text.find(':');
    return KVPair{.key = GlobalConfigKey{.name = text.substr(0, colon)},
                  .value = Value::Make(text.substr(colon + 1)),
                  .revision = kv.revision};
  });
}

// Each step's expectation depends on the cache the earlier steps left, so inserting or reordering
// steps changes later results.
TEST(ConflictResolvingCache, ForwardsOnlyThePrimaryOfEachV1Key) {
  struct Step {
    KVPair in;
    std::vector<std::string> pairs;
    std::string error;
  };
  const std::vector<Step> steps = {
      {V3("b", "k:b1", "1"), {"GlobalTovakConfig(name=k)=b1@1"}, ""},
      // a sorts first: it takes over.
      {V3("a", "k:a1", "2"), {"GlobalTovakConfig(name=k)=a1@2"}, ""},
      // b is behind a: swallowed.
      {V3("b", "k:b2", "3"), {}, ""},
      // The primary leaves: b's stored pair is forwarded as stored.
      {V3("a", "", "4"), {"GlobalTovakConfig(name=k)=b2@3"}, ""},
      // The last one leaves: the key is deleted.
      {V3("b", "", "5"), {"GlobalTovakConfig(name=k)@"}, ""},
      {V3("b", "", "6"), {}, "delete called for unknown resource: b"},
      // Moving a lone primary to another key deletes the old key first.
      {V3("c", "k:c1", "7"), {"GlobalTovakConfig(name=k)=c1@7"}, ""},
      {V3("c", "m:c2", "8"), {"GlobalTovakConfig(name=k)@", "GlobalTovakConfig(name=m)=c2@8"}, ""},
      // A cached resource that stops converting is deleted, and the failure reported.
      {V3("c", "fail", "9"), {"GlobalTovakConfig(name=m)@"}, "cannot convert"},
      // One never cached gives only the failure.
      {V3("d", "fail", "10"), {}, "cannot convert"},
      {V3("d", "x:d", "11", "Other"), {}, "Incorrect key type - expecting resource of kind Thing"},
  };
  auto processor = Conflicting();
  // Names the failing step by its index, counted from 0.
  int n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(n++);
    api::ProcessResult r = processor->Process(s.in);
    EXPECT_EQ(ShowText(r), s.pairs);
    EXPECT_EQ(r.error ? r.error->Message() : "", s.error);
  }
}

// Covers the failure path where Delete finds another name in the group, so that the result holds
// an update and an error together.
TEST(ConflictResolvingCache, FailingConversionOfThePrimaryPromotesTheNext) {
  auto processor = Conflicting();
  // Asserted rather than expected, as the rest means nothing unless a is primary and b is stored
  // behind it.
  ASSERT_EQ(ShowText(processor->Process(V3("a", "k:a", "1"))).size(), 1u);
  ASSERT_TRUE(ShowText(processor->Process(V3("b", "k:b", "2"))).empty());
  api::ProcessResult r = processor->Process(V3("a", "fail", "3"));
  // Revision 2 is b's own, from when it was stored; the failing update's 3 appears nowhere.
  EXPECT_EQ(ShowText(r), std::vector<std::string>{"GlobalTovakConfig(name=k)=b@2"});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Message(), "cannot convert");
}

// Without the clearing, b would still sort behind a and be swallowed again.
TEST(ConflictResolvingCache, ResyncForgetsEarlierResources) {
  auto processor = Conflicting();
  EXPECT_FALSE(processor->Process(V3("a", "k:a", "1")).error);
  EXPECT_TRUE(ShowText(processor->Process(V3("b", "k:b", "2"))).empty());
  processor->OnSyncerStarting();
  // The relist holds only b, which was swallowed behind a: now it is the primary.
  EXPECT_EQ(ShowText(processor->Process(V3("b", "k:b", "2"))), std::vector<std::string>{"GlobalTovakConfig(name=k)=b@2"});
  // The cache no longer knows a, so its deletion is an error and b stays primary.
  api::ProcessResult r = processor->Process(V3("a", "", "3"));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Message(), "delete called for unknown resource: a");
}

}  // namespace
}  // namespace nerova::backend::syncersv1::updateprocessors
