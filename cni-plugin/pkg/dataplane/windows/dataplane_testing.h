#pragma once
// cni-plugin/pkg/dataplane/windows/dataplane_testing.h: the simulated host the dataplane's
// tests run against, in memory, on a fake clock.

#include "cni-plugin/pkg/dataplane/windows/network.h"
#include "lib/std/clock/fake_clock.h"
#include "platform/hns/forwarding_runner.h"
#include "platform/hns/simulator.h"
#include "platform/windows/powershell.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace nerova::cni_plugin::dataplane::windows {

class SimulatedHostTest : public ::testing::Test {
 protected:
  // Runs fn on a task of its own, moving the fake clock by 500 ms whenever it waits.
  template <class Fn>
  auto Drive(Fn fn) {
    using namespace std::chrono_literals;
    auto done = std::async(std::launch::async, fn);
    while (done.wait_for(0s) != std::future_status::ready) {
      if (clock_.ArmedTimers() > 0) {
        clock_.Advance(500ms);
      } else {
        std::this_thread::yield();
      }
    }
    return done.get();
  }

  stdx::clock::FakeClock clock_;
  std::unique_ptr<platform::hns::SimulatedHns> sim_ = platform::hns::SimulatedHns::InMemory(clock_);
  platform::hns::SimulatedForwardingRunner powershell_{sim_->Host(), platform::windows::DefaultPowershellRunner()};
  HostNetworking host_{sim_->GetHns(), sim_->GetHcn(), sim_->Host(), powershell_, clock_};
  platform::log::Entry log_{&platform::log::StandardLogger()};
};

}  // namespace nerova::cni_plugin::dataplane::windows
