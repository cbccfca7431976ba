#include "base/diag.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Diag, WritesWholeLinesToTheirStreams) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  plovan::diag::out_line("to standard output");
  plovan::diag::err_line("to standard error");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "to standard output\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "to standard error\n");
}

}  // namespace
