// main() of every test binary: runs a registered helper when CMDP_TEST_HELPER names one,
// otherwise the tests.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace cmdp::test {
namespace {
std::map<std::string, HelperMain>& Helpers() {
  static std::map<std::string, HelperMain> helpers;
  return helpers;
}
}  // namespace

bool RegisterHelper(const char* name, HelperMain fn) {
  Helpers()[name] = fn;
  return true;
}
}  // namespace cmdp::test

int main(int argc, char** argv) {
  const char* helper = std::getenv("CMDP_TEST_HELPER");
  if (helper != nullptr && *helper != '\0') {
    auto& helpers = cmdp::test::Helpers();
    auto it = helpers.find(helper);
    if (it == helpers.end()) {
      std::fprintf(stderr, "no test helper named %s in this binary\n", helper);
      return cmdp::test::kHelperNotFound;
    }
    return it->second();
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
