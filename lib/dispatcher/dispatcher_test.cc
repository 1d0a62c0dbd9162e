// The blocking dispatcher: every message to every output in order, a stuck output holding
// back the others, the context's end while waiting for input and while blocked on a send,
// and the panics of its programming errors.

#include "lib/dispatcher/dispatcher.h"

#include "lib/std/errors/panic.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace nerova::dispatcher {
namespace {

namespace log = platform::log;
using stdx::chans::Channel;

// Waits until count tasks are parked on ch.
void WaitForWaiters(const Channel<std::string>& ch, size_t count) {
  while (ch.WaitingForTest() < count) {
    std::this_thread::yield();
  }
}

// With the second output never read, the first gets the first message and no other, the
// dispatcher takes nothing more from the input, and the context's end frees it from the
// blocked send.
TEST(BlockingDispatcher, StuckOutputHoldsBackTheOthers) {
  tests::LogCapture logs;
  const auto input = Channel<std::string>::Make(0);
  const auto first = Channel<std::string>::Make(0);
  const auto stuck = Channel<std::string>::Make(0);
  auto [ctx, cancel] = stdx::context::WithCancel(Context::Background());
  std::jthread task([&, ctx = ctx] { NewBlockingDispatcher(input).DispatchForever(ctx, {first, stuck}); });

  ASSERT_TRUE(input.Send(std::string("one")));
  EXPECT_EQ(first.Recv(), "one");
  WaitForWaiters(stuck, 1);  // the dispatcher waits on the second output
  EXPECT_FALSE(input.TrySend(std::string("two"))) << "the dispatcher takes no more input";
  EXPECT_FALSE(first.TryRecv().has_value());
  cancel();
  task.join();
  EXPECT_TRUE(logs.Logged(log::Level::kDebug, "Context closed. Exiting..."));
  EXPECT_FALSE(logs.Logged(log::Level::kDebug, "Sent message to all outputs"));
}

// Messages reach each output in the order they came, each output in turn; the context's end
// while the dispatcher waits for input returns from it.
TEST(BlockingDispatcher, KeepsOrderOnEveryOutput) {
  tests::LogCapture logs;
  const auto input = Channel<std::string>::Make(5);
  const std::vector<Channel<std::string>> outputs = {Channel<std::string>::Make(0), Channel<std::string>::Make(3),
                                                     Channel<std::string>::Make(100)};
  auto [ctx, cancel] = stdx::context::WithCancel(Context::Background());
  std::jthread task([&, ctx = ctx] { NewBlockingDispatcher(input).DispatchForever(ctx, outputs); });

  constexpr int kMessages = 50;
  std::vector<std::vector<std::string>> got(outputs.size());
  {
    std::vector<std::jthread> readers;
    for (size_t i = 0; i < outputs.size(); ++i) {
      readers.emplace_back([&, i] {
        for (int n = 0; n < kMessages; ++n) {
          got[i].push_back(outputs[i].Recv().value_or("closed"));
        }
      });
    }
    for (int n = 0; n < kMessages; ++n) {
      ASSERT_TRUE(input.Send(std::to_string(n)));
    }
  }
  std::vector<std::string> want;
  for (int n = 0; n < kMessages; ++n) {
    want.push_back(std::to_string(n));
  }
  for (size_t i = 0; i < outputs.size(); ++i) {
    EXPECT_EQ(got[i], want) << "output " << i;
  }
  WaitForWaiters(input, 1);  // waiting for the next message
  cancel();
  task.join();
  EXPECT_TRUE(logs.Logged(log::Level::kDebug, "Stopping dispatcher..."));
  const auto running = logs.LinesAt(log::Level::kDebug);
  ASSERT_FALSE(running.empty());
  EXPECT_EQ(running.front().message, "Dispatcher running...");
  EXPECT_EQ(running.front().fields, "outputs=3 ");
  EXPECT_TRUE(logs.Logged(log::Level::kDebug, "Pulled message off input chan"));
  EXPECT_TRUE(logs.Logged(log::Level::kDebug, "Sent message to all outputs"));
}

// The programming errors panic with their texts: no input, no outputs, the input closed, an
// output closed.
TEST(BlockingDispatcher, ProgrammingErrorsPanic) {
  struct Case {
    std::string message;
    std::function<void()> run;
  };
  const auto closed = Channel<std::string>::Make(1);
  closed.Close();
  const auto open = Channel<std::string>::Make(1);
  const auto closedOutput = Channel<std::string>::Make(1);
  closedOutput.Close();
  const Context background = Context::Background();
  const Case cases[] = {
      {"No input channels passed to dispatcher", [] { NewBlockingDispatcher(Channel<std::string>()); }},
      {"No output channels provided for dispatching input",
       [&] { NewBlockingDispatcher(open).DispatchForever(background, {}); }},
      {"Input channel closed unexpectedly",
       [&] { NewBlockingDispatcher(closed).DispatchForever(background, {open}); }},
      {"Output channel closed unexpectedly",
       [&] {
         ASSERT_TRUE(open.Send(std::string("x")));
         NewBlockingDispatcher(open).DispatchForever(background, {closedOutput});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    tests::LogCapture logs;
    try {
      c.run();
      ADD_FAILURE() << "no panic";
    } catch (const Panic& p) {
      EXPECT_EQ(p.Message(), c.message);
    }
    EXPECT_TRUE(logs.Logged(log::Level::kPanic, c.message));
  }
}

}  // namespace
}  // namespace nerova::dispatcher
