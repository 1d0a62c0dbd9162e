// The main of every test binary: GoogleTest's, plus a report of the stack when a test dies of
// a signal (an abort, a segmentation fault), so that a crash seen once in a long run can be
// traced from its log. The sanitizer builds keep their own reports.
#include <absl/debugging/symbolize.h>
#include <execinfo.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define NEROVA_TEST_MAIN_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NEROVA_TEST_MAIN_SANITIZED 1
#endif

namespace {

constexpr int kFatalSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};

void Write(const char* text) {
  const ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
}

// Prints the dying thread's stack, one symbolized frame a line, then lets the signal take its
// usual course (a core, the exit status the test runner reports).
void OnFatalSignal(int signal) {
  char line[1024];
  std::snprintf(line, sizeof line, "\n*** test process received signal %d (%s); stack of the thread:\n", signal,
                strsignal(signal));
  Write(line);
  void* frames[64];
  const int depth = backtrace(frames, 64);
  for (int i = 0; i < depth; ++i) {
    char symbol[768];
    if (!absl::Symbolize(frames[i], symbol, sizeof symbol)) {
      std::strcpy(symbol, "(unknown)");
    }
    std::snprintf(line, sizeof line, "    #%-2d %p %s\n", i, frames[i], symbol);
    Write(line);
  }
  std::signal(signal, SIG_DFL);
  raise(signal);
}

}  // namespace

int main(int argc, char** argv) {
#ifndef NEROVA_TEST_MAIN_SANITIZED
  absl::InitializeSymbolizer(argv[0]);
  void* warm[1];
  backtrace(warm, 1);  // loads the unwinder now, not first inside a signal handler
  for (int signal : kFatalSignals) {
    struct sigaction action {};
    action.sa_handler = OnFatalSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(signal, &action, nullptr);
  }
#endif
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
