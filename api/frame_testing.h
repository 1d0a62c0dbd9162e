#pragma once
// api/frame_testing.h: the check of a kind's empty frames that api/frame_test.cc runs for every
// kind. Its instances are compiled in frame_policy_testing.cc and frame_kinds_testing.cc
// (each compiles the kind's comparison, its list's codec and gtest's printers of both), not in
// the test file. Test code only.

#include <string_view>

namespace nerova::api::testing {

// Checks the empty frames of Kind and List, their round trip and their model names. spec is
// the kind's empty spec as its own tests pin it; status is what follows it.
template <class Kind, class List>
void CheckFrames(std::string_view kindName, std::string_view status, std::string_view spec = "{}");

}  // namespace nerova::api::testing
