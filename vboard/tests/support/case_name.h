// Names parameterised test cases after the `name` member of their parameter.
#pragma once

#include <gtest/gtest.h>

#include <concepts>
#include <ostream>
#include <string>

namespace testing_support {

struct CaseName {
  template <typename Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& case_info) const {
    return case_info.param.name;
  }
};

// Shows a case by its name in failure messages, rather than as the bytes of
// the object. A test file brings it in with `using testing_support::PrintTo;`
// in the namespace of its case types.
template <typename Case>
  requires requires(const Case& c) {
    { c.name } -> std::convertible_to<const char*>;
  }
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

}  // namespace testing_support
