/*
 * Numbers dataplane messages and passes them on as envelopes, using one background task between an
 * input channel and a bounded output queue. Start launches the task. Each round waits for input or
 * an end signal, wraps the message, then waits for room in the output. Only the task touches the
 * sequence number, so the number needs no lock.
 */
#include "tovak/dataplane/external/reader.h"

#include "lib/std/chans/select.h"
#include "platform/log/log.h"
#include "tovak/collector/types/envelope.h"

#include <mutex>
#include <thread>

namespace nerova::tovak::dataplane::external {

namespace log = platform::log;
using stdx::chans::Channel;
using stdx::chans::Select;

namespace {

class DataplaneInfoReaderImpl final : public collector::DataplaneInfoReader {
 public:
  explicit DataplaneInfoReaderImpl(Channel<calc::Event> infoC) : infoC_(std::move(infoC)) {}
  ~DataplaneInfoReaderImpl() override { wg_ = {}; }  // ends and joins the task

  Channel<collector::EnvelopePtr> DataplaneInfoChan() override { return dataplaneInfoC_; }

  Result<void> Start() override {
    log::Info("Start dataplane info reader");
    wg_ = std::jthread([this](std::stop_token stop) { Run(stop); });
    return Ok();
  }

  void Stop() override {
    // Closes the channel once however often Stop is called, also from several threads.
    std::call_once(stopOnce_, [this] { stopC_.Close(); });
  }

 private:
  void Run(std::stop_token stop) {
    for (;;) {
      std::optional<calc::Event> event;
      bool done = false;
      Select()
          .Recv(infoC_,
                [&](std::optional<calc::Event> e) {
                  if (!e) {
                    done = true;  // the input is closed: nothing will come any more
                  }
                  event = std::move(e);
                })
          .Recv(stopC_, [&](std::optional<bool>) { done = true; })
          .Stopped(stop, [&] { done = true; })
          .Wait();
      if (done) {
        return;
      }
      // event holds a value here: the end signals and a closed input all set done and have
      // returned above.
      auto envelope = collector::types::WrapPayloadWithEnvelope(*event, seqNo_);
      if (!envelope) {
        log::WithField("error", envelope.error().Message())
            .Errorf("failed to wrap payload with envelope for sequence number: %d", seqNo_);
        continue;
      }
      // Advances only after a successful wrap, so the output has no gaps: if the message tried as
      // 1 fails, the next one is tried as 1 again.
      ++seqNo_;
      // Waits while the output is full; only the reader's end interrupts it, not Stop.
      bool ended = false;
      Select().Send(dataplaneInfoC_, std::move(*envelope)).Stopped(stop, [&] { ended = true; }).Wait();
      if (ended) {
        return;
      }
    }
  }

  const Channel<collector::EnvelopePtr> dataplaneInfoC_ = Channel<collector::EnvelopePtr>::Make(1000);
  const Channel<calc::Event> infoC_;
  uint64_t seqNo_ = 0;
  // Carries no values; closing it is the signal, which the task's select sees as a receive.
  const Channel<bool> stopC_ = Channel<bool>::Make(0);
  std::once_flag stopOnce_;
  // Declared after the members the task uses, so they exist before it can start.
  std::jthread wg_;
};

}  // namespace

std::shared_ptr<collector::DataplaneInfoReader> NewDataplaneInfoReader(Channel<calc::Event> infoC) {
  return std::make_shared<DataplaneInfoReaderImpl>(std::move(infoC));
}

}  // namespace nerova::tovak::dataplane::external
