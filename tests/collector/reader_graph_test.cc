// The dataplane info reader fed by the real calculation graph: the graph's messages in order,
// numbered from 0, the not-ready marker using no number.

#include "tests/collector/collector_graph_testing.h"
#include "tests/support/calc/dataplane_model.h"
#include "tests/support/log_capture.h"
#include "tests/support/results.h"
#include "tovak/dataplane/external/reader.h"
#include "tovak/proto/messages.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace nerova::tests::collector {
namespace {

namespace log = platform::log;

TEST(ReaderGraphTest, TheReaderNumbersTheGraphsMessages) {
  LogCapture logs;
  calc::GraphHarness h({.config = NodeConfig(), .outputs = 1, .testOutputs = 1, .lookupsCache = true});
  auto reader = tovak::dataplane::external::NewDataplaneInfoReader(h.TestOutput(0));
  ASSERT_OK(reader->Start());
  h.Send(Cluster());
  h.Status(backend::api::SyncStatus::kInSync);
  h.Settle();
  // The ready flag going false makes the graph send its one not-ready marker, after the messages
  // of the first batch.
  h.Send({ReadyFlag(false), Workload("c", "10.0.0.3/32")});
  h.Settle();
  const calc::DataplaneModel& m = h.Model(0);
  ASSERT_EQ(m.NotReadys(), 1);
  std::vector<std::string> want;
  for (const std::string& type : m.Types()) {
    if (type != "DatastoreNotReady") {
      want.push_back(type);
    }
  }
  std::vector<std::string> got;
  auto out = reader->DataplaneInfoChan();
  // The loop index is also the expected sequence number, so a number spent on the marker would
  // show as a gap at the next message.
  for (uint64_t i = 0; i < want.size(); ++i) {
    auto envelope = out.Recv();
    ASSERT_TRUE(envelope);
    ASSERT_EQ((*envelope)->sequence_number(), i);
    // payload_case() is the field number of the member set in the oneof, so the descriptor leads
    // to the message's type name, the form in which the model records it. An unset payload is case
    // 0, which no field has, hence the null check.
    const auto* field = tovak::pb::ToDataplane::descriptor()->FindFieldByNumber((*envelope)->payload_case());
    ASSERT_NE(field, nullptr);
    got.push_back(field->message_type()->name());
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(out.Len(), 0u);
  // Each message before the marker took one number, counting from 0, so the marker's index is the
  // number the reader was about to use. With five messages ahead of it, they hold 0 to 4 and the
  // error names 5.
  const auto marker = std::find(m.Types().begin(), m.Types().end(), "DatastoreNotReady") - m.Types().begin();
  EXPECT_EQ(logs.Count(log::Level::kError,
                       "failed to wrap payload with envelope for sequence number: " + std::to_string(marker)),
            1u);
}

}  // namespace
}  // namespace nerova::tests::collector
