#pragma once
// lib/dispatcher/dispatcher.h: one input queue copied, in order, to several output queues.
//
//   auto in = Channel<Status>::Make(100);
//   auto dispatcher = dispatcher::NewBlockingDispatcher(in);
//   dispatcher.DispatchForever(ctx, {toReporter, toWireguard});   // returns when ctx ends
//
// Every message goes to every output, in the outputs' order, each send waiting until that
// output takes it: nothing is dropped or reordered, so one output that stops reading holds
// back the others, the input, and the input's writers in turn. A nil output is never ready
// and blocks the dispatcher until the context ends. Each output gets its own copy of a
// message (share a pointer for large ones).
//
// Programming errors are panic-level lines, which throw Panic: no input ("No input channels
// passed to dispatcher"), no outputs ("No output channels provided for dispatching input"),
// the input closed ("Input channel closed unexpectedly"), an output closed ("Output channel
// closed unexpectedly"). DispatchForever runs on the caller's task; one task per dispatcher.

#include "lib/std/chans/channel.h"
#include "lib/std/context/context.h"
#include "platform/log/log.h"

#include <concepts>
#include <cstddef>
#include <string_view>
#include <vector>

namespace nerova::dispatcher {

namespace internal {
// A panic-level line, which throws Panic.
[[noreturn]] void PanicLine(std::string_view message);
void LogRunning(std::size_t outputs);
void LogStopping(std::string_view message);
// The field "message": the message's own text form where it has one.
template <class T>
platform::log::FieldValue MessageField(const T& message) {
  if constexpr (std::constructible_from<platform::log::FieldValue, const T&>) {
    return platform::log::FieldValue(message);
  } else {
    return platform::log::FieldValue(platform::log::Literal{"<message>"});
  }
}
}  // namespace internal

template <class T>
class BlockingDispatcher {
 public:
  explicit BlockingDispatcher(stdx::chans::Channel<T> input) : input_(std::move(input)) {}

  /// Copies every message of the input to each output in order until ctx ends.
  void DispatchForever(const Context& ctx, const std::vector<stdx::chans::Channel<T>>& outputs) const;

 private:
  stdx::chans::Channel<T> input_;
};

/// The dispatcher over input; a nil input is a panic-level line.
template <class T>
BlockingDispatcher<T> NewBlockingDispatcher(stdx::chans::Channel<T> input) {
  if (input.IsNil()) {
    internal::PanicLine("No input channels passed to dispatcher");
  }
  return BlockingDispatcher<T>(std::move(input));
}

template <class T>
void BlockingDispatcher<T>::DispatchForever(const Context& ctx,
                                            const std::vector<stdx::chans::Channel<T>>& outputs) const {
  namespace log = platform::log;
  using stdx::chans::Status;
  if (outputs.empty()) {
    internal::PanicLine("No output channels provided for dispatching input");
  }
  internal::LogRunning(outputs.size());
  for (;;) {
    stdx::chans::Received<T> got = input_.RecvWithStatus(ctx);
    if (got.status == Status::kCanceled) {
      internal::LogStopping("Stopping dispatcher...");
      return;
    }
    if (got.status == Status::kClosed) {
      internal::PanicLine("Input channel closed unexpectedly");
    }
    const T& message = *got.value;
    const bool debug = log::IsLevelEnabled(log::Level::kDebug);
    if (debug) {
      log::WithField("message", internal::MessageField(message)).Debug("Pulled message off input chan");
    }
    for (const stdx::chans::Channel<T>& output : outputs) {
      const Status sent = output.SendWithStatus(message, ctx);
      if (sent == Status::kCanceled) {
        internal::LogStopping("Context closed. Exiting...");
        return;
      }
      if (sent == Status::kClosed) {
        internal::PanicLine("Output channel closed unexpectedly");
      }
    }
    if (debug) {
      log::WithField("message", internal::MessageField(message)).Debug("Sent message to all outputs");
    }
  }
}

}  // namespace nerova::dispatcher
