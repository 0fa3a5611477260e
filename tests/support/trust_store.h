// A trust store of the test binary's own: for the whole run SSL_CERT_FILE and SSL_CERT_DIR name
// a private directory holding only the given bundle, so the machine's roots never take part.
//
// Register once per test binary with ::testing::AddGlobalTestEnvironment.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "support/scoped.h"

namespace oska::testing {

class PrivateTrustStore : public ::testing::Environment {
 public:
  // `bundle` gives the PEM text to trust when the run starts; empty trusts nothing.
  explicit PrivateTrustStore(std::function<std::string()> bundle) : bundle_(std::move(bundle)) {}

  void SetUp() override {
    dir_ = std::make_unique<TempDir>("oska-trust");
    const std::string file = dir_->File("roots.pem");
    std::ofstream(file) << (bundle_ ? bundle_() : std::string());
    file_ = std::make_unique<ScopedEnv>("SSL_CERT_FILE", file);
    certs_ = std::make_unique<ScopedEnv>("SSL_CERT_DIR", dir_->path().string());
  }
  void TearDown() override {
    certs_.reset();
    file_.reset();
    dir_.reset();
  }

 private:
  std::function<std::string()> bundle_;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<ScopedEnv> file_;
  std::unique_ptr<ScopedEnv> certs_;
};

}  // namespace oska::testing
