#pragma once
// lib/backend/etcdv3/etcdv3_testing.h: what the folder's tests over a real etcd share.
//
//   EtcdBackendTest   a fixture with one plain etcd server per test suite, a backend over it
//                     whose "/nerova/" entries are cleaned before each test, and a raw etcd
//                     client beside it for writes and reads the backend would not make
//   Handle, CountOf   handle records of one block and their address count
//
// Included only by the folder's tests.

#include "lib/backend/etcdv3/client.h"
#include "lib/backend/model/ipam.h"
#include "lib/backend/model/keys.h"
#include "platform/etcd/grpc_client.h"
#include "tests/support/etcd_server.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace nerova::backend::etcdv3::testing {

/// The key of handle id.
inline model::Key HandleKey(std::string_view id) { return model::IPAMHandleKey{.handleID = std::string(id)}; }

/// A handle pair with count addresses in one block.
inline model::KVPair Handle(std::string_view id, int64_t count) {
  model::IPAMHandle handle;
  handle.block = std::map<std::string, int64_t>{{"10.0.0.0/26", count}};
  return model::KVPair{.key = HandleKey(id), .value = model::Value::Make(std::move(handle))};
}

/// The address count of a handle pair; -1 when it holds no handle.
inline int64_t CountOf(const model::KVPair& kv) {
  const auto* handle = kv.value.Get<model::IPAMHandle>();
  if (handle == nullptr || !handle->block || handle->block->empty()) {
    return -1;
  }
  return handle->block->begin()->second;
}

/// The stored JSON of a handle with count addresses, as the backend writes it.
inline std::string HandleJson(int64_t count) {
  return R"({"block":{"10.0.0.0/26":)" + std::to_string(count) + R"(},"deleted":false})";
}

/// Waits up to 20 s for cond.
template <class Cond>
bool Eventually(Cond cond) {
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < until;) {
    if (cond()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

class EtcdBackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!tests::EtcdAvailable()) {
      return;
    }
    auto started = tests::EtcdServer::Start();
    ASSERT_OK(started);
    server_ = std::move(*started).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    NEROVA_REQUIRE_ETCD();
    ASSERT_NE(server_, nullptr);
    NEROVA_ASSERT_OK_AND_ASSIGN(backend_, NewEtcdV3Client({.etcdEndpoints = server_->Endpoint()}));
    NEROVA_ASSERT_OK_AND_ASSIGN(raw_, platform::etcd::Connect({.endpoints = {server_->Endpoint()}}));
    ASSERT_OK(backend_->Clean());
  }

  /// Puts bytes under key; the revision of the put.
  int64_t PutRaw(const std::string& key, const std::string& value) {
    auto put = raw_->Put(ctx_, platform::etcd::PutRequest{.key = key, .value = value});
    EXPECT_OK(put);
    return put ? put->revision : 0;
  }

  /// The stored entry of key, if any.
  std::optional<platform::etcd::KeyValue> RawEntry(const std::string& key) {
    auto read = raw_->Range(ctx_, platform::etcd::RangeRequest{.key = key});
    EXPECT_OK(read);
    if (!read || read->kvs.empty()) {
      return std::nullopt;
    }
    return read->kvs.front();
  }

  /// etcdctl's standard output, or "" with a test failure.
  std::string Etcdctl(const std::vector<std::string>& args) {
    auto out = server_->EtcdctlOk(args);
    EXPECT_OK(out);
    return out ? *out : std::string();
  }

  inline static tests::EtcdServer* server_ = nullptr;
  const Context ctx_ = Context::Background();
  std::unique_ptr<EtcdV3Client> backend_;
  platform::etcd::ClientPtr raw_;
};

}  // namespace nerova::backend::etcdv3::testing
