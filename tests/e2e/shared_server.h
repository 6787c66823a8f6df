// A fixture that starts one server for a whole test suite and sends it many requests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/e2e/harness.h"

namespace e2e {

class SharedServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = ServerProcess::StartOnLoopback(&startError_); }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override { ASSERT_NE(server_, nullptr) << "server did not start: " << startError_; }

  void TearDown() override {
    if (server_ == nullptr) return;
    EXPECT_TRUE(server_->Running()) << "the server ended; stderr:\n" << server_->StderrText();
    // Serving writes no log line beyond "listening on".
    EXPECT_EQ(server_->StderrLines().size(), 1u) << server_->StderrText();
  }

  static uint16_t port() { return server_->Port(); }

  static inline std::unique_ptr<ServerProcess> server_;
  static inline std::string startError_;
};

}  // namespace e2e
