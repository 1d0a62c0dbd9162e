// The shared parsers and the restrictions slot from several threads at once.

#include "lib/selector/selector.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace nerova::selector {
namespace {

// What one thread got for a text, kept as the reference for the threads that repeat it.
struct Expected {
  std::string text;
  std::string outcome;  // canonical text + ID + restrictions, or the error
  std::string validation;
};

// Joins the visible results of a parse into one string, so a single comparison covers text, ID,
// restrictions and one evaluation.
std::string Outcome(const std::string& text) {
  auto sel = Parse(text);
  if (!sel) {
    return "error: " + sel.error().Message();
  }
  return (*sel)->String() + " " + (*sel)->UniqueID() + " " + (*sel)->LabelRestrictions()->String() +
         ((*sel)->Evaluate({{"a", "x"}, {"app", "web"}}) ? " match" : " no match");
}

std::string Validation(const std::string& text) {
  auto valid = Validate(text, 100);
  return valid ? "ok" : valid.error().Message();
}

// Parse, Validate and LabelRestrictions from 8 threads give the single-thread results.
TEST(SelectorConcurrency, EightThreadsMatchSingleThread) {
  std::vector<Expected> expected;
  for (int i = 0; i < 60; ++i) {
    const std::string n = std::to_string(i);
    // The third text lacks its closing parenthesis. The last one nests 101 deep when i is a
    // multiple of 3 and 99 deep otherwise, one either side of the 100 that Validation passes.
    const std::string texts[] = {
        "app == 'web' && l" + n + " in {'v" + n + "', 'x'}",
        "!has(a" + n + ") || a == 'x' || b" + n + " contains 'q'",
        "(a == 'x" + n + "'",
        "a in {'x', 'y" + n + "'} && !(b == 'z' || has(c))",
        std::string(static_cast<size_t>(i % 3 == 0 ? 101 : 99), '(') + "has(a)" +
            std::string(static_cast<size_t>(i % 3 == 0 ? 101 : 99), ')'),
    };
    for (const std::string& text : texts) {
      expected.push_back({text, Outcome(text), Validation(text)});
    }
  }
  std::vector<std::thread> threads;
  // Each thread writes only its own element and the vector never grows, so the counters need no
  // lock; they are read after the joins.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < expected.size(); ++i) {
          // There are 60 * 5 = 300 texts, and 7 shares no factor with 300, so each round visits
          // every text once. In round 0, thread 0 goes 0, 7, 14 and thread 1 goes 13, 20, 27, so
          // different texts are handled at the same time.
          const Expected& e = expected[(i * 7 + static_cast<size_t>(t) * 13 + static_cast<size_t>(round)) %
                                       expected.size()];
          if (Outcome(e.text) != e.outcome || Validation(e.text) != e.validation) {
            ++failures[static_cast<size_t>(t)];
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ(failures[static_cast<size_t>(t)], 0) << "thread " << t;
  }
}

// One selector shared by many threads: evaluation and restrictions need no other lock.
TEST(SelectorConcurrency, SharedSelectorReadFromManyThreads) {
  const SelectorConstPtr sel = *Parse("a in {'x', 'y'} && !has(b) || app starts with 'w'");
  const std::string restrictions = sel->LabelRestrictions()->String();
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // The label a=x satisfies the left side of the ||. Adding b, even with an empty value,
        // makes has(b) true and breaks it, and app is not there to help. With app=web alone the
        // right side matches.
        const bool ok = sel->Evaluate({{"a", "x"}}) && !sel->Evaluate({{"a", "x"}, {"b", ""}}) &&
                        sel->Evaluate({{"app", "web"}}) && sel->LabelRestrictions()->String() == restrictions;
        if (!ok) {
          ++failures[static_cast<size_t>(t)];
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ(failures[static_cast<size_t>(t)], 0) << "thread " << t;
  }
}

}  // namespace
}  // namespace nerova::selector
