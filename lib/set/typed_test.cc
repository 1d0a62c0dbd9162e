#include "lib/set/typed.h"

#include "lib/set/adaptive.h"
#include "lib/set/set.h"
#include "lib/set/set_testing.h"
#include "lib/std/errors/errors.h"
#include "lib/std/errors/panic.h"
#include "platform/log/faulty_writer.h"
#include "platform/log/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace nerova::set {
namespace {

using settesting::Sorted;

// A Set that counts the walks made over it, to show which operations need none.
class CountingSet final : public Set<std::string> {
 public:
  explicit CountingSet(Typed<std::string> set) : set_(std::move(set)) {}
  int walks = 0;

  void Add(const std::string& item) override { set_.Add(item); }
  void AddAll(std::span<const std::string> items) override { set_.AddAll(items); }
  void AddSet(const Set<std::string>& other) override { set_.AddSet(other); }
  WalkFunc<std::string> All() const override {
    ++const_cast<CountingSet*>(this)->walks;
    return set_.All();
  }
  void Clear() override { set_.Clear(); }
  bool Contains(const std::string& item) const override { return set_.Contains(item); }
  bool ContainsAll(const Set<std::string>& other) const override { return set_.ContainsAll(other); }
  SetPtr<std::string> Copy() const override { return set_.Copy(); }
  void Discard(const std::string& item) override { set_.Discard(item); }
  bool Equals(const Set<std::string>& other) const override { return set_.Equals(other); }
  void Iter(IterFunc<std::string> callback) override {
    ++walks;
    set_.Iter(callback);
  }
  size_t Len() const override { return set_.Len(); }
  std::vector<std::string> Slice() const override { return set_.Slice(); }
  std::string String() const override { return set_.String(); }

 private:
  Typed<std::string> set_;
};

// Adding a present item and discarding an absent one change nothing; the constructors
// drop duplicates.
TEST(Typed, AddDiscardAndConstructors) {
  Typed<std::string> set = New<std::string>();
  set.Add("a");
  set.Add("a");
  EXPECT_EQ(set.Len(), 1u);
  set.Discard("b");
  EXPECT_EQ(set.Len(), 1u);
  set.Discard("a");
  EXPECT_EQ(set.Len(), 0u);
  EXPECT_FALSE(set.Contains("a"));

  EXPECT_EQ(From<std::string>().Len(), 0u);
  EXPECT_EQ(FromArray(std::vector<std::string>{}).Len(), 0u);
  const Typed<std::string> dup = FromArray(std::vector<std::string>{"x", "y", "x"});
  EXPECT_EQ(dup.Len(), 2u) << "a value listed twice is held once";
  EXPECT_EQ(Sorted(dup.Slice()), (std::vector<std::string>{"x", "y"}));
  const Typed<int64_t> ints = From<int64_t>(1, 2, 3);
  EXPECT_TRUE(ints.Contains(3));
}

// The text form: "set.Set{" then the items separated by "," alone, then "}".
TEST(Typed, String) {
  EXPECT_EQ(New<std::string>().String(), "set.Set{}");
  EXPECT_EQ(From<std::string>("a").String(), "set.Set{a}");
  const std::string two = From<std::string>("a", "b").String();
  EXPECT_TRUE(two == "set.Set{a,b}" || two == "set.Set{b,a}") << two;
  EXPECT_EQ(From<int64_t>(-7).String(), "set.Set{-7}");
  using Any = std::variant<std::string, int64_t>;
  EXPECT_EQ(From<Any>(Any(int64_t{5})).String(), "set.Set{5}");
  EXPECT_EQ(Typed<std::string>().String(), "set.Set{}");
}

// Handles share one table; Copy and Clone make independent sets; Clear through one
// handle empties the set for all.
TEST(Typed, HandlesShareTheTable) {
  Typed<std::string> a = From<std::string>("x");
  Typed<std::string> b = a;
  b.Add("y");
  EXPECT_TRUE(a.Contains("y")) << "a change through one handle is seen through another";
  SetPtr<std::string> copy = a.Copy();
  copy->Add("z");
  EXPECT_FALSE(a.Contains("z"));
  Typed<std::string> clone = a.Clone();
  clone.Discard("x");
  EXPECT_TRUE(a.Contains("x"));
  EXPECT_TRUE(copy->Equals(From<std::string>("x", "y", "z")));
  b.Clear();
  EXPECT_EQ(a.Len(), 0u);
  a.Add("again");
  EXPECT_TRUE(b.Contains("again"));
}

// A never-created handle reads as empty; adding to it is a programming fault.
TEST(Typed, NeverCreatedHandle) {
  Typed<std::string> none;
  EXPECT_EQ(none.Len(), 0u);
  EXPECT_FALSE(none.Contains("a"));
  EXPECT_TRUE(none.Slice().empty());
  EXPECT_EQ(none.Copy()->Len(), 0u);
  none.Discard("a");
  none.Clear();
  int calls = 0;
  none.Iter([&](const std::string&) -> Result<void> {
    ++calls;
    return Ok();
  });
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(none.Equals(New<std::string>()));
  EXPECT_THROW(none.Add("a"), Panic);
  EXPECT_THROW(none.AddSet(From<std::string>("a")), Panic);
  EXPECT_THROW(none.AddAll(std::vector<std::string>{"a"}), Panic);
  // Adding nothing is no fault, as with a nil map.
  EXPECT_NO_THROW(none.AddAll(std::vector<std::string>{}));
  EXPECT_NO_THROW(none.AddSet(New<std::string>()));
  EXPECT_NO_THROW(none.AddSet(static_cast<const Set<std::string>&>(Typed<std::string>())));
  EXPECT_NO_THROW(none.AddSet(Adaptive<std::string>()));
  EXPECT_EQ(none.Len(), 0u);
  SetPtr<std::string> copy = none.Copy();
  copy->Add("a");  // a copy is a real set
  EXPECT_EQ(copy->Len(), 1u);
}

// The walk function of All holds the table: it stays valid when the consumer reassigns
// the only handle mid-walk, and when it is called after the handle is gone.
TEST(Typed, WalkFunctionHoldsTheTable) {
  auto holder = std::make_unique<Typed<std::string>>(From<std::string>("a", "b", "c"));
  const Set<std::string>& iface = *holder;
  std::vector<std::string> walked;
  iface.All()([&](const std::string& item) {
    *holder = New<std::string>();  // drops the last handle to the walked table
    walked.push_back(item);
    return true;
  });
  EXPECT_EQ(Sorted(walked), (std::vector<std::string>{"a", "b", "c"}));

  WalkFunc<std::string> walk = From<std::string>("x").All();  // the set itself is gone
  walked.clear();
  walk([&](const std::string& item) {
    walked.push_back(item);
    return true;
  });
  EXPECT_EQ(walked, std::vector<std::string>{"x"});
}

// ContainsAll and Equals compare counts first and work across implementations.
TEST(Typed, ContainsAllAndEquals) {
  const Typed<std::string> two = From<std::string>("a", "b");
  CountingSet three(From<std::string>("a", "b", "c"));
  EXPECT_FALSE(two.ContainsAll(three));
  EXPECT_EQ(three.walks, 0) << "a smaller set is answered without a walk";
  EXPECT_TRUE(three.ContainsAll(two));
  EXPECT_TRUE(two.ContainsAll(two));
  EXPECT_TRUE(two.ContainsAll(New<std::string>()));
  EXPECT_FALSE(two.Equals(From<std::string>("a", "c")));
  EXPECT_FALSE(two.Equals(three));
  EXPECT_TRUE(New<std::string>().Equals(New<std::string>()));

  Adaptive<std::string> adaptive;
  adaptive.Add("b");
  adaptive.Add("a");
  EXPECT_TRUE(two.Equals(adaptive));
  AdaptiveSet<std::string> boxed(adaptive);
  EXPECT_TRUE(two.Equals(static_cast<const Set<std::string>&>(boxed)));
  Typed<std::string> grown = From<std::string>("c");
  grown.AddSet(adaptive);
  grown.AddSet(grown);
  EXPECT_EQ(Sorted(grown.Slice()), (std::vector<std::string>{"a", "b", "c"}));
}

// Iter: IterRemove removes, IterStop stops with nothing removed, and any other error
// (even one with the sentinel's text, or wrapping it) is logged at panic level with the
// error as its field, which raises a Panic that leaves the set usable.
TEST(Typed, IterSentinels) {
  Typed<int64_t> set = From<int64_t>(1, 2, 3, 4, 5);
  int calls = 0;
  set.Iter([&](const int64_t&) -> Result<void> {
    ++calls;
    return IterStop();
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(set.Len(), 5u);

  platform::log::Logger& logger = platform::log::StandardLogger();
  const platform::log::WriterPtr previous = logger.GetOutput();
  const std::vector<Error> notSentinels = {Error::New("stop iteration"), Error::Wrap(IterStop(), "wrapped"),
                                           Error::New("remove item")};
  for (const Error& err : notSentinels) {
    SCOPED_TRACE(err.Message());
    auto out = std::make_shared<platform::log::MemoryWriter>();
    logger.SetOutput(out);
    try {
      set.Iter([&](const int64_t&) -> Result<void> { return err; });
      ADD_FAILURE() << "no panic";
    } catch (const Panic& panic) {
      EXPECT_EQ(panic.Message(), "Unexpected iteration error");
    }
    logger.SetOutput(previous);
    const std::string line = out->Contents();
    EXPECT_NE(line.find("panic"), std::string::npos) << line;
    EXPECT_NE(line.find("Unexpected iteration error"), std::string::npos) << line;
    EXPECT_NE(line.find("error=" + err.Message()), std::string::npos) << line;
    EXPECT_EQ(set.Len(), 5u);
  }

  set.Iter([&](const int64_t&) -> Result<void> { return IterRemove(); });
  EXPECT_EQ(set.Len(), 0u);
  set.Add(9);
  EXPECT_EQ(set.Slice(), std::vector<int64_t>{9});
}

// Randomized against a std::set, with changes during walks: items present throughout
// a walk are visited exactly once, items removed before being reached are not visited.
TEST(Typed, ModelWithChangesDuringWalks) {
  for (uint32_t seed = 0; seed < 60; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    Typed<std::string> set = New<std::string>();
    Set<std::string>& iface = set;
    std::set<std::string> model;
    auto randomItem = [&] { return "item-" + std::to_string(rng() % 120); };
    for (int step = 0; step < 200; ++step) {
      const uint32_t op = rng() % 10;
      if (op < 4) {
        const std::string item = randomItem();
        iface.Add(item);
        model.insert(item);
      } else if (op < 6) {
        const std::string item = randomItem();
        iface.Discard(item);
        model.erase(item);
      } else if (op == 6 && rng() % 8 == 0) {
        iface.Clear();
        model.clear();
      } else {
        // A walk that changes the set as it goes.
        const std::set<std::string> atStart = model;
        std::set<std::string> visited;
        std::set<std::string> removedUnvisited;
        std::set<std::string> readded;
        bool stopped = false;
        iface.Iter([&](const std::string& item) -> Result<void> {
          EXPECT_TRUE(visited.insert(item).second) << "visited twice: " << item;
          EXPECT_FALSE(removedUnvisited.count(item)) << "visited after removal: " << item;
          EXPECT_TRUE(model.count(item)) << "not in the set: " << item;
          const uint32_t action = rng() % 12;
          if (action == 0) {
            const std::string other = randomItem();
            iface.Discard(other);
            if (model.erase(other) == 1 && !visited.count(other)) {
              removedUnvisited.insert(other);
            }
          } else if (action == 1) {
            const std::string added = "new-" + std::to_string(rng() % 1000);
            if (!model.count(added)) {
              // A new item may or may not be visited, also when it was visited before
              // being removed.
              visited.erase(added);
              readded.insert(added);
            }
            iface.Add(added);
            model.insert(added);
          } else if (action == 2) {
            EXPECT_TRUE(iface.Contains(item));
            EXPECT_EQ(iface.Len(), model.size());
          }
          if (action == 3 || action == 4) {
            model.erase(item);
            return IterRemove();
          }
          if (action == 5 && rng() % 6 == 0) {
            stopped = true;
            return IterStop();
          }
          return Ok();
        });
        if (!stopped) {
          for (const std::string& item : atStart) {
            if (!removedUnvisited.count(item) && !readded.count(item)) {
              EXPECT_TRUE(visited.count(item)) << "present throughout but not visited: " << item;
            }
          }
        }
      }
      ASSERT_EQ(iface.Len(), model.size());
    }
    EXPECT_EQ(Sorted(iface.Slice()), std::vector<std::string>(model.begin(), model.end()));
  }
}

}  // namespace
}  // namespace nerova::set
