// The hook libbz2 calls on an internal consistency failure.
#include <gtest/gtest.h>

extern "C" void bz_internal_error(int errcode);

namespace bzdelta {
namespace {

TEST(BzInternalError, ReportsTheCodeAndEndsTheProcess) {
  EXPECT_DEATH(bz_internal_error(1007), "bz internal error: 1007");
}

}  // namespace
}  // namespace bzdelta
