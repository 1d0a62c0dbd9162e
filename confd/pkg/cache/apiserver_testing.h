#pragma once
// confd/pkg/cache/apiserver_testing.h: the test Kubernetes API server over HTTP with a client
// set of ours for it, for the secret watcher's and route generator's tests.

#include "platform/k8s/client/clientset.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace nerova::confd::cache::testing {

using tests::k8s_apiserver::Json;
using tests::k8s_apiserver::ResourceId;

inline const ResourceId kSecrets{.version = "v1", .resource = "secrets"};
inline const ResourceId kServices{.version = "v1", .resource = "services"};
inline const ResourceId kEndpointSlices{.group = "discovery.k8s.io", .version = "v1", .resource = "endpointslices"};

struct HttpApiServer {
  /// Starts the HTTP face and a client set without rate limit for it.
  void Start() {
    NEROVA_ASSERT_OK_AND_ASSIGN(url, server.StartHttp());
    platform::k8s::rest::RestConfig config;
    config.host = url;
    NEROVA_ASSERT_OK_AND_ASSIGN(clients, platform::k8s::client::Clientset::New(config, {.qps = 0}));
  }

  tests::k8s_apiserver::ApiServer server;
  std::string url;
  std::shared_ptr<platform::k8s::client::Clientset> clients;
};

/// Checks done until it holds, for state other tasks change (informer handlers); false after a
/// minute, so a test whose state never arrives fails instead of hanging.
inline bool Eventually(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1); std::chrono::steady_clock::now() < until;) {
    if (done()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace nerova::confd::cache::testing
