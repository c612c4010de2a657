// A test suite with a real etcd of its own, emptied before every test: the registry and
// configuration centre the platform's services are found in.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "etcd/client.h"
#include "support/etcd_server.h"

namespace morvanta::apiclient::fixtures {

class RegistryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = testsupport::EtcdServer::Start();
    ASSERT_TRUE(s.ok()) << s.error().Text();
    server_ = std::move(*s).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    etcd::Config c;
    c.endpoints = {server_->Endpoint()};
    auto e = etcd::NewClient(c);
    ASSERT_TRUE(e.ok()) << e.error().Text();
    etcd_ = *e;
    ASSERT_TRUE(etcd_->Delete(Background(), "/", true).ok());  // a clean registry and centre
  }
  void TearDown() override {
    if (etcd_) etcd_->Close();
  }

  static inline testsupport::EtcdServer* server_ = nullptr;
  std::shared_ptr<etcd::Client> etcd_;
};

}  // namespace morvanta::apiclient::fixtures
