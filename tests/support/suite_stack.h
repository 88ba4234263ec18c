// The one stack of a test program: made before its first test and removed after its last,
// while the program's threads can still stop cleanly. A stack that cannot be made leaves
// get() null and its reason in error(), for each test to report.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <string>

namespace testsupport {

template <typename Stack>
class SuiteStack : public ::testing::Environment {
 public:
  static Stack* get() { return stack_; }
  static const std::string& error() { return error_; }

  void SetUp() override {
    try {
      stack_ = new Stack();
    } catch (const std::exception& e) {
      error_ = e.what();
    }
  }
  void TearDown() override {
    delete stack_;
    stack_ = nullptr;
  }

 private:
  static inline Stack* stack_ = nullptr;
  static inline std::string error_;
};

}  // namespace testsupport
