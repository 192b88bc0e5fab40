// A private registry root for each test, selected through VAV_REGISTRY.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "test_support/files.h"

namespace vav::test {

// Sets (or with nullptr unsets) an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_.c_str(), old_->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class PrivateRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    dir_ = temp_.path();
    root_ = dir_ + "/root";  // not created: the store makes it
    env_.emplace("VAV_REGISTRY", root_.c_str());
  }
  void TearDown() override { env_.reset(); }
  const std::string& root() const { return root_; }
  const std::string& dir() const { return dir_; }

 private:
  const test_support::TempDir temp_{"registry"};
  std::string dir_, root_;
  std::optional<ScopedEnv> env_;
};

}  // namespace vav::test
