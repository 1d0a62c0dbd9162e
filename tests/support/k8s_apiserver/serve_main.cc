// tests/support/k8s_apiserver/serve_main.cc: the test API server as a program of its own, for a
// person with kubectl, a benchmark or a job that needs a cluster to talk to.
//
//   nerova_tests_support_k8s_apiserver_serve [--port=N] [--kubeconfig=PATH]
//
// Serves the API over HTTP on 127.0.0.1 (port N, or a free one when N is 0, the default), writes
// a kubeconfig for it to PATH ("kubeconfig" in the working folder by default), prints its base
// URL ("http://127.0.0.1:<port>") as one line on standard output and serves until SIGTERM or
// SIGINT. It then stops, removes the kubeconfig it wrote and exits 0. Exit code 1 when it cannot
// serve or write the kubeconfig, 2 for a wrong command line.

#include "platform/os/file.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/k8s_apiserver/kubectl.h"

#include <CLI/CLI.hpp>
#include <signal.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

namespace nerova::tests::k8s_apiserver {
namespace {

int Serve(int argc, char** argv) {
  CLI::App app{"Serves the test Kubernetes API server on 127.0.0.1 until SIGTERM."};
  uint16_t port = 0;
  std::string kubeconfig = "kubeconfig";
  app.add_option("--port", port, "the port to serve on; 0 picks a free one")->capture_default_str();
  app.add_option("--kubeconfig", kubeconfig, "where to write a kubeconfig for the server")->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }

  // Every thread the server starts inherits this mask, so the signals reach only sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  {
    ApiServer server;
    Result<std::string> url = server.StartHttp(std::nullopt, port);
    if (!url) {
      std::cerr << url.error().Message() << "\n";
      return 1;
    }
    if (auto written = platform::os::WriteFileAtomic(kubeconfig, KubeconfigFor(*url), 0600); !written) {
      std::cerr << "writing the kubeconfig: " << written.error().Message() << "\n";
      return 1;
    }
    std::cout << *url << std::endl;
    int received = 0;
    sigwait(&stopSignals, &received);
    std::error_code ignored;
    std::filesystem::remove(kubeconfig, ignored);
  }
  return 0;
}

}  // namespace
}  // namespace nerova::tests::k8s_apiserver

int main(int argc, char** argv) { return nerova::tests::k8s_apiserver::Serve(argc, argv); }
