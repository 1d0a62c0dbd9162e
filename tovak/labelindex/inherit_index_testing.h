#pragma once
// tovak/labelindex/inherit_index_testing.h: what the inheriting index's tests share.
//
//   Recorded r;                                  an index over text IDs recording its callbacks
//   r.index.UpdateSelector("s", Sel("a == 'x'"));
//   EXPECT_THAT(r.Take(), ElementsAre("+s/i"));
//   QuietLogs quiet;                             only warnings and worse while it lives

#include "lib/selector/selector.h"
#include "platform/log/log.h"
#include "tovak/labelindex/inherit_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nerova::tovak::labelindex::testing {

/// The parsed selector text; a text that does not parse fails the test and matches nothing.
inline selector::SelectorConstPtr Sel(std::string_view text) {
  auto sel = selector::Parse(text);
  EXPECT_TRUE(sel) << sel.error();
  return sel ? *sel : selector::MatchNothing();
}

/// An index over text IDs that records what its callbacks report: the current pairs (checked
/// never to start twice or stop unstarted) and the events of the last operation.
class Recorded {
 public:
  Recorded()
      : index([this](const std::string& s, const std::string& i) { Started(s, i); },
              [this](const std::string& s, const std::string& i) { Stopped(s, i); }) {}

  /// The events since the last call, "+sel/item" and "-sel/item", sorted.
  std::vector<std::string> Take() {
    std::vector<std::string> out = std::move(events_);
    events_.clear();
    std::sort(out.begin(), out.end());
    return out;
  }
  std::set<std::pair<std::string, std::string>> Replayed() const { return pairs_; }
  std::set<std::pair<std::string, std::string>> Stored() const {
    std::set<std::pair<std::string, std::string>> out;
    index.ForEachMatch([&](const std::string& s, const std::string& i) { out.emplace(s, i); });
    return out;
  }

  InheritIndex<std::string, std::string> index;

 private:
  void Started(const std::string& s, const std::string& i) {
    EXPECT_TRUE(pairs_.emplace(s, i).second) << "started twice: " << s << "/" << i;
    events_.push_back("+" + s + "/" + i);
  }
  void Stopped(const std::string& s, const std::string& i) {
    EXPECT_EQ(pairs_.erase({s, i}), 1u) << "stopped without start: " << s << "/" << i;
    events_.push_back("-" + s + "/" + i);
  }

  std::set<std::pair<std::string, std::string>> pairs_;
  std::vector<std::string> events_;
};

/// Admits only warnings and worse while it lives.
class QuietLogs {
 public:
  QuietLogs() : saved_(platform::log::GetLevel()) { platform::log::SetLevel(platform::log::Level::kWarning); }
  ~QuietLogs() { platform::log::SetLevel(saved_); }

 private:
  platform::log::Level saved_;
};

}  // namespace nerova::tovak::labelindex::testing
