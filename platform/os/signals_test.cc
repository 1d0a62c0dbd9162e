#include "platform/os/signals.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <pthread.h>
#include <unistd.h>

#include <optional>

namespace nerova::platform::os {
namespace {

// The signals reach the queue and the context from any thread; a second one while the first
// is unread is dropped; Stop gives both signals their previous handling again.
TEST(ShutdownSignals, QueueOfOneAndContextThenTheOldDispositions) {
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &before), 0);
  {
    ShutdownSignals signals;
    EXPECT_FALSE(signals.Ctx().Err());
    std::thread([] { ::kill(::getpid(), SIGTERM); }).join();
    std::optional<int> first = signals.C().Recv();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, SIGTERM);
    signals.Ctx().Wait();
    // This thread blocks both while the object lives; with them unblocked for a moment,
    // raise runs the handler here before it returns, so both are in the pipe before Stop's
    // own wake-up, and the watcher has offered both once Stop returns.
    sigset_t both;
    sigemptyset(&both);
    sigaddset(&both, SIGINT);
    sigaddset(&both, SIGTERM);
    sigset_t blocked;
    ASSERT_EQ(::pthread_sigmask(SIG_UNBLOCK, &both, &blocked), 0);
    EXPECT_EQ(sigismember(&blocked, SIGTERM), 1) << "the constructing thread blocks the signals";
    ::raise(SIGINT);
    ::raise(SIGTERM);
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &blocked, nullptr), 0);
    signals.Stop();
    EXPECT_EQ(signals.C().TryRecv(), std::optional<int>(SIGINT));
    EXPECT_EQ(signals.C().TryRecv(), std::nullopt) << "the last signal found the queue full";
  }
  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  sigset_t now;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &now), 0);
  EXPECT_EQ(sigismember(&now, SIGTERM), 0) << "the mask is the thread's own again";
}

TEST(SignalName, AsGoPrintsThem) {
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGHUP), "hangup");
  EXPECT_EQ(SignalName(SIGUSR1), "SIGUSR1");
}

}  // namespace
}  // namespace nerova::platform::os
