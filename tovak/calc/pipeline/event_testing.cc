/*
 * Turns emitted events into text that tests can compare. A recorder's handler collects the events;
 * Take then checks their order, describes them and empties the list, and Canonical sorts the
 * texts. One step table drives both the check and the sort, so a type missing from it fails in
 * Take.
 */
#include "tovak/calc/pipeline/event_testing.h"

#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <ostream>

namespace nerova::tovak::calc {

void PrintTo(const Event& event, std::ostream* os) { *os << eventtesting::Describe(event); }

}  // namespace nerova::tovak::calc

namespace nerova::tovak::calc::eventtesting {

int StepOf(std::string_view type) {
  // Types with equal numbers may come in either order: ServiceRemove after ServiceUpdate passes
  // (both 26), but RouteRemove (14) after RouteUpdate (17) does not.
  static const std::map<std::string_view, int> steps = {
      {"DatastoreNotReady", 1},         {"ConfigUpdate", 2},
      {"IPSetUpdate", 3},               {"IPSetDeltaUpdate", 4},
      {"ActivePolicyUpdate", 5},        {"ActiveProfileUpdate", 6},
      {"WorkloadEndpointUpdate", 7},    {"HostEndpointUpdate", 7},
      {"WorkloadEndpointRemove", 8},    {"HostEndpointRemove", 8},
      {"ActiveProfileRemove", 9},       {"ActivePolicyRemove", 10},
      {"IPSetRemove", 11},              {"ServiceAccountRemove", 12},
      {"ServiceAccountUpdate", 12},     {"NamespaceRemove", 13},
      {"NamespaceUpdate", 13},          {"RouteRemove", 14},
      {"VXLANTunnelEndpointRemove", 15}, {"VXLANTunnelEndpointUpdate", 16},
      {"RouteUpdate", 17},              {"WireguardEndpointRemove", 18},
      {"WireguardEndpointV6Remove", 18}, {"WireguardEndpointUpdate", 18},
      {"WireguardEndpointV6Update", 18}, {"HostMetadataRemove", 20},
      {"HostMetadataUpdate", 21},       {"IPAMPoolRemove", 22},
      {"IPAMPoolUpdate", 23},           {"Encapsulation", 24},
      {"GlobalBGPConfigUpdate", 25},    {"ServiceRemove", 26},
      {"ServiceUpdate", 26},
  };
  auto it = steps.find(type);
  return it == steps.end() ? 0 : it->second;
}

namespace {

void SortTexts(google::protobuf::RepeatedPtrField<std::string>* texts) { std::sort(texts->begin(), texts->end()); }

}  // namespace

std::string Describe(const Event& event) {
  std::string type(EventTypeName(event));
  const google::protobuf::Message* message = EventMessage(event);
  if (message == nullptr) {
    return type;
  }
  // The event's message is shared and read-only, so the sorting needs a copy of the same concrete
  // type.
  std::unique_ptr<google::protobuf::Message> copy(message->New());
  copy->CopyFrom(*message);
  if (auto* u = dynamic_cast<pb::IPSetUpdate*>(copy.get())) {
    SortTexts(u->mutable_members());
  } else if (auto* d = dynamic_cast<pb::IPSetDeltaUpdate*>(copy.get())) {
    SortTexts(d->mutable_added_members());
    SortTexts(d->mutable_removed_members());
  }
  std::string text = copy->ShortDebugString();
  // A message with no field set prints as empty text; the bare type then avoids a trailing space.
  return text.empty() ? type : type + " " + text;
}

std::vector<std::string> Canonical(std::vector<std::string> texts) {
  std::stable_sort(texts.begin(), texts.end(), [](const std::string& a, const std::string& b) {
    // Without a space, find gives npos and substr keeps the whole text, as for a bare type name.
    auto type = [](const std::string& s) { return std::string_view(s).substr(0, s.find(' ')); };
    int sa = StepOf(type(a));
    int sb = StepOf(type(b));
    // IPSetUpdate (3) thus precedes IPSetRemove (11), against the alphabet.
    return sa != sb ? sa < sb : a < b;
  });
  return texts;
}

EventHandler AppendTo(std::vector<Event>* events) {
  return [events](const Event& e) { events->push_back(e); };
}

// The handler keeps the address of this recorder's events, so the recorder must not move or die
// while it is in use.
EventHandler Recorder::Handler() { return AppendTo(&events); }

std::vector<std::string> Recorder::Take() {
  std::vector<std::string> texts;
  // Restarts at each call, so take once per flush: a second flush's step 3 after a first one's 26
  // would fail.
  int last = 0;
  for (const Event& e : events) {
    int step = StepOf(EventTypeName(e));
    EXPECT_NE(step, 0) << EventTypeName(e);
    EXPECT_GE(step, last) << "out of order: " << Describe(e);
    last = step;
    texts.push_back(Describe(e));
  }
  events.clear();
  return texts;
}

}  // namespace nerova::tovak::calc::eventtesting
