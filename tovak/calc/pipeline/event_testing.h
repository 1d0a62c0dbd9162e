#pragma once
// tovak/calc/pipeline/event_testing.h: reading the sequencer's output in tests.
//
//   calc::eventtesting::Recorder rec;
//   seq.SetCallback(rec.Handler());
//   seq.Flush();
//   EXPECT_THAT(calc::eventtesting::Canonical(rec.Take()), ElementsAre("IPSetRemove id: \"s:a\""));
//
// Describe prints an event as its type name and its message's text form, with member lists
// sorted; Canonical orders a flush's texts by flush step and then by text, so that the items
// of one step compare as a multiset; Take checks that the steps never go back.

#include "tovak/calc/pipeline/event.h"

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::tovak::calc {

// How the tests' assertions print an event: its description below.
void PrintTo(const Event& event, std::ostream* os);

}  // namespace nerova::tovak::calc

namespace nerova::tovak::calc::eventtesting {

// The flush step of each event type (0 for none); the four WireGuard types share one step,
// since a node's removals and updates interleave node by node.
int StepOf(std::string_view type);

// "<type> <text form>", member lists sorted.
std::string Describe(const Event& event);

// Ordered by step, then by text: a flush's messages as a multiset per step.
std::vector<std::string> Canonical(std::vector<std::string> texts);

// A handler appending each event to *events, which must outlive it.
EventHandler AppendTo(std::vector<Event>* events);

struct Recorder {
  std::vector<Event> events;
  EventHandler Handler();
  // The descriptions since the last call; checks that the steps never go back.
  std::vector<std::string> Take();
};

}  // namespace nerova::tovak::calc::eventtesting
