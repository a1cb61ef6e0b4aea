// Test support: a suite sharing one fake chat server, started once for the suite and reset before
// each test so that one test's leftovers (scripted replies, events not yet read, a connection)
// cannot reach the next.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "base/async/runtime.hpp"
#include "engine/keys.hpp"
#include "platform/keychain/memory_backend.hpp"
#include "relay/client.hpp"
#include "relay/test_chat_server.hpp"

namespace quorvel::relay::test {

class ChatServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new FakeChatServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(server_->started()) << "the fake chat server did not start (run scripts/install-deps)";
    ASSERT_FALSE(server_->reset());
    context_.base_address = server_->base_address();
    context_.user_agent = "Quorvel-Test/1";
    context_.device_store = std::make_shared<providers::KeyStore>(backend_, "test.relay");
    context_.environment.extra_roots_pem = server_->ca_pem();
  }

  static inline FakeChatServer* server_ = nullptr;
  // Declared first so that it ends last: what the context holds may use its executor.
  base::async::Runtime runtime_;
  std::shared_ptr<platform::keychain::MemoryBackend> backend_ = std::make_shared<platform::keychain::MemoryBackend>();
  // The device's relay context pointed at the server, trusting its authority.
  RelayContext context_;
};

}  // namespace quorvel::relay::test
