#pragma once
// platform/k8s/client/clientset_testing.h: the fixture of the clientset's tests: a clientset
// over the test API server's in-process transport. Test code only.

#include "platform/k8s/client/clientset.h"
#include "tests/support/k8s_apiserver/api_server.h"

#include <gtest/gtest.h>

#include <memory>

namespace nerova::platform::k8s::client::testing {

/// The test API server and a clientset that calls it in process, without a rate limit.
class ClientsetCalls : public ::testing::Test {
 protected:
  tests::k8s_apiserver::ApiServer server_;
  Clientset clients_{std::shared_ptr<Transport>(&server_.InProcess(), [](Transport*) {}),
                     ClientOptions{.qps = 0, .burst = 0, .userAgent = "test", .curl = {}}};
  Context ctx_ = Context::Background();
};

}  // namespace nerova::platform::k8s::client::testing
