#pragma once
// tovak/policysync/policysync_e2e_testing.h: the clients of the end-to-end tests.
//
//   PyClient       the Python client script in a process group of its own, taking commands on its
//                  standard input and printing one line per observation; killed with its group
//                  when it goes
//   StalledCall    a C++ gRPC Sync call that never reads, its flow-control window left at its
//                  initial 64 KiB; cancelled when it goes

#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace nerova::tovak::policysync::testing {

class PyClient {
 public:
  PyClient(const std::string& python, const std::string& script, const std::filesystem::path& generated);
  ~PyClient();
  PyClient(const PyClient&) = delete;
  PyClient& operator=(const PyClient&) = delete;

  void Command(const std::string& line);
  /// The next line about name ("report" for Report answers), the words after the name; "" when
  /// the client printed nothing for two minutes (a hung test) or ended.
  std::string Next(const std::string& name);
  /// Lines about name up to and including the first that starts with last.
  std::vector<std::string> Until(const std::string& name, const std::string& last);

 private:
  std::string ReadLine();

  pid_t pid_ = -1;
  int toChild_ = -1, fromChild_ = -1;
  std::string buffer_;
  std::map<std::string, std::deque<std::string>> byName_;
};

class StalledCall {
 public:
  explicit StalledCall(const std::string& socket);
  ~StalledCall();
  StalledCall(const StalledCall&) = delete;
  StalledCall& operator=(const StalledCall&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace nerova::tovak::policysync::testing
