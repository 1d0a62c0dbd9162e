#pragma once
// platform/os/hostname.h: the host's name as the operating system reports it, behind a
// source that tests replace.
//
//   auto name = SystemHostName().HostName();          // "Node-1" as configured
//   FakeHostName fake(std::string(" Node-1\n"));      // a test's answer, blanks included
//   FakeHostName broken(Error::New("no name"));       // or a failure

#include "lib/std/errors/errors.h"

#include <string>
#include <utility>

namespace nerova::platform::os {

/// Where the host's name comes from. Implementations are safe to use from several threads.
class HostNameSource {
 public:
  virtual ~HostNameSource() = default;
  /// The name exactly as reported (case and white space untouched), or the system's error.
  virtual Result<std::string> HostName() const = 0;
};

/// The operating system's host name: gethostname(2) here; on Windows the computer's physical
/// DNS host name (not its NetBIOS name). Lives for the whole process.
const HostNameSource& SystemHostName();

/// A source that always gives the same answer, for tests.
class FakeHostName final : public HostNameSource {
 public:
  explicit FakeHostName(Result<std::string> answer) : answer_(std::move(answer)) {}

  // HostNameSource
  Result<std::string> HostName() const override { return answer_; }

 private:
  Result<std::string> answer_;
};

}  // namespace nerova::platform::os
