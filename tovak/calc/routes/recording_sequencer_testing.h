#pragma once
// tovak/calc/routes/recording_sequencer_testing.h: a real event sequencer on the agent's default
// configuration, recording what it flushes, for the tests of one graph node.
//
//   eventtesting::RecordingSequencer seq;
//   VXLANResolver vxlan(seq.VTEPs());
//   ...
//   EXPECT_THAT(seq.Flush(), ElementsAre("VXLANTunnelEndpointRemove node: \"node1\""));
//
// The sequencer and its recorder stand in recording_sequencer_testing.cc, so that a test that
// holds one compiles without the sequencer's header, the output interfaces or the messages.

#include "tovak/calc/pipeline/event_fwd.h"

#include <memory>
#include <string>
#include <vector>

namespace nerova::tovak::calc {
class RouteCallbacks;
class VXLANCallbacks;
}  // namespace nerova::tovak::calc

namespace nerova::tovak::calc::eventtesting {

class RecordingSequencer {
 public:
  RecordingSequencer();
  ~RecordingSequencer();
  RecordingSequencer(const RecordingSequencer&) = delete;
  RecordingSequencer& operator=(const RecordingSequencer&) = delete;

  /// The sequencer, as the route resolver reports to it.
  RouteCallbacks& Routes();
  /// The sequencer, as the VXLAN resolver reports to it.
  VXLANCallbacks& VTEPs();
  /// Flushes the sequencer and gives the texts of the flush in canonical order, checking that
  /// the flush steps never go back.
  std::vector<std::string> Flush();
  /// Flushes the sequencer and gives the events of the flush as emitted.
  std::vector<Event> FlushEvents();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace nerova::tovak::calc::eventtesting
