// platform/k8s/client/watch.cc: the watch handle and the stream decoder.

#include "platform/k8s/client/watch.h"

#include "lib/std/json/json.h"
#include "platform/k8s/client/status_error.h"
#include "platform/k8s/meta/status.h"
#include "platform/k8s/meta/watch_event.h"

#include <string>
#include <utility>

namespace nerova::platform::k8s::client {

Watch::Watch(stdx::chans::Channel<WatchEvent> events, CancelFunc cancel, std::jthread reader)
    : events_(std::move(events)), cancel_(std::move(cancel)), reader_(std::move(reader)) {}

// The order matters. reader_ is the last member, so its jthread destructor joins right after this
// body, while events_ and cancel_ still exist. Without cancel_ first, that join would wait for a
// reader that was never told to end.
Watch::~Watch() {
  cancel_();
  if (reader_.joinable() && reader_.get_id() == std::this_thread::get_id()) {
    reader_.detach();  // the reader itself dropped the last handle: joining would deadlock
  }
}

WatchPtr IdleWatch() {
  auto [ctx, cancel] = stdx::context::WithCancel(Context::Background());
  auto events = stdx::chans::Channel<WatchEvent>::Make(0);
  // The thread ignores its stop token, so only cancel wakes it; the stop request a jthread makes
  // on destruction would not be enough. Nothing is ever sent on events, so receivers just block
  // until the close.
  std::jthread closer([ctx = ctx, events](std::stop_token) {
    ctx.Wait();
    events.Close();
  });
  return std::make_unique<Watch>(events, cancel, std::move(closer));
}

namespace internal {

WatchEvent WatchDecoder::TooLong() const {
  return WatchEvent{.type = std::string(meta::kWatchEventError),
                    .object = {},
                    .error = Error::New("unable to decode an event from the watch stream: a line is longer than " +
                                        std::to_string(maxLineBytes_) + " bytes")};
}

// Counting the carriage return as blank lets an empty line ending in CRLF be skipped rather than
// reported as a bad frame.
bool WatchDecoder::IsBlank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// decoded turns false only for a line that is no usable frame, which makes Feed give up. A
// well-formed ERROR event leaves it true, so the stream is read on after it.
WatchEvent WatchDecoder::DecodeLine(std::string_view line, bool& decoded) {
  decoded = true;
  auto frame = stdx::json::Decode<meta::WatchEvent>(line);
  if (!frame || frame->type.empty()) {
    decoded = false;
    Error cause = frame ? Error::New("missing event type") : frame.error();
    return WatchEvent{.type = std::string(meta::kWatchEventError),
                      .object = {},
                      .error = Error::WithCause("unable to decode an event from the watch stream: " + cause.Message(),
                                                cause)};
  }
  WatchEvent event{.type = std::move(frame->type), .object = std::move(frame->object.text), .error = std::nullopt};
  if (event.type == meta::kWatchEventError) {
    // The kind is checked as well, because some other JSON object may decode into a Status with
    // its fields left empty.
    auto status = stdx::json::Decode<meta::Status>(event.object);
    if (status && status->typeMeta.kind == "Status") {
      event.error = Error::Make<StatusError>(std::move(status).value());
    } else {
      // An ERROR event whose object is not a Status: still an API failure, of no known reason.
      meta::Status unknown;
      unknown.status = std::string(meta::kStatusFailure);
      unknown.message = "the watch stream reported an error without a Status object";
      event.error = Error::Make<StatusError>(std::move(unknown));
    }
  }
  return event;
}

// Taking the buffer leaves the decoder empty, so a second call gives nothing. The length needs no
// check here, as Feed never returns with more than the bound still buffered.
std::optional<WatchEvent> WatchDecoder::Finish() {
  std::string rest = std::exchange(buffer_, {});
  scanned_ = 0;
  if (IsBlank(rest)) {
    return std::nullopt;
  }
  bool decoded = true;
  return DecodeLine(rest, decoded);
}

}  // namespace internal
}  // namespace nerova::platform::k8s::client
