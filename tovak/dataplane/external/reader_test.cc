// The dataplane info reader: numbering, dropping what cannot be wrapped, Stop and the reader's
// end against a full output.

#include "tovak/dataplane/external/reader.h"

#include "tests/support/log_capture.h"
#include "tests/support/results.h"
#include "tovak/proto/messages.h"

#include <gtest/gtest.h>

namespace nerova::tovak::dataplane::external {
namespace {

namespace log = platform::log;
using stdx::chans::Channel;

// Only the id is set, which is enough to recognise the message in its envelope.
calc::Event IPSet(const std::string& id) {
  pb::IPSetUpdate u;
  u.set_id(id);
  return calc::MakeEvent(std::move(u));
}

// The marker sits between two messages that can be wrapped, so a number lost to it would show as 2
// on the last one.
TEST(DataplaneInfoReaderTest, EnvelopesAreNumberedFromZeroOverWhatCouldBeWrapped) {
  tests::LogCapture logs;
  auto infoC = Channel<calc::Event>::Make(0);
  auto reader = NewDataplaneInfoReader(infoC);
  ASSERT_OK(reader->Start());
  EXPECT_TRUE(logs.Logged(log::Level::kInfo, "Start dataplane info reader"));
  ASSERT_TRUE(infoC.Send(IPSet("s1")));
  ASSERT_TRUE(infoC.Send(calc::Event(calc::DatastoreNotReady{})));
  // The input has no buffer, so this send is taken only after the task has finished with the
  // marker.
  ASSERT_TRUE(infoC.Send(calc::MakeEvent(pb::InSync())));
  auto out = reader->DataplaneInfoChan();
  auto first = out.Recv();
  auto second = out.Recv();
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)->sequence_number(), 0u);
  EXPECT_EQ((*first)->ipset_update().id(), "s1");
  EXPECT_EQ((*second)->sequence_number(), 1u) << "the marker used no number";
  EXPECT_EQ((*second)->payload_case(), pb::ToDataplane::kInSync);
  EXPECT_EQ(logs.Count(log::Level::kError, "failed to wrap payload with envelope for sequence number: 1"), 1u);
  EXPECT_EQ(out.Len(), 0u);
}

TEST(DataplaneInfoReaderTest, StopWaitsOutAFullOutputAndTheReadersEndDoesNot) {
  auto infoC = Channel<calc::Event>::Make(0);
  auto reader = NewDataplaneInfoReader(infoC);
  ASSERT_OK(reader->Start());
  // 1000 envelopes fill the output; the reader then holds the next one.
  for (int i = 0; i <= 1000; ++i) {
    ASSERT_TRUE(infoC.Send(IPSet("s" + std::to_string(i))));
  }
  // The task does not look at the stop channel while it waits on the full output, so the held
  // envelope survives. The second call checks that Stop can be repeated.
  reader->Stop();
  reader->Stop();
  auto out = reader->DataplaneInfoChan();
  // The first receive makes room for the held envelope, number 1000; the task then returns to its
  // input wait and finds the stop channel closed.
  for (uint64_t i = 0; i <= 1000; ++i) {
    auto envelope = out.Recv();
    ASSERT_TRUE(envelope);
    ASSERT_EQ((*envelope)->sequence_number(), i) << "the held envelope is still delivered after Stop";
  }

  // A reader held on a full output ends when it goes.
  auto held = NewDataplaneInfoReader(infoC);
  ASSERT_OK(held->Start());
  for (int i = 0; i <= 1000; ++i) {
    ASSERT_TRUE(infoC.Send(IPSet("t" + std::to_string(i))));
  }
  // Drops the only reference, so the destructor runs here. Its stop request interrupts the wait on
  // the full output; without that the join would hang.
  held.reset();
}

}  // namespace
}  // namespace nerova::tovak::dataplane::external
