/*
 * Checks how PlovanTalkError renders its Why variant: alternatives without data give a bare name,
 * and those with data give the payload in parentheses. It also checks that deserialization_failed
 * builds an error equal to one spelled out.
 */
#include "talk/error.hpp"

#include <gtest/gtest.h>

#include "base/debug.hpp"

namespace plovan::talk {
namespace {

TEST(PlovanTalkError, RendersTheVariantOfWhy) {
  const std::pair<Why, std::string> cases[] = {
      {Why{Why::Internal{}}, "Internal"},
      {Why{Why::DeserializationFailed{"bad \"x\""}}, "DeserializationFailed(\"bad \\\"x\\\"\")"},
      {Why{Why::ConnectionMessages{{"a", "b"}}}, "ConnectionMessages([\"a\", \"b\"])"},
      {Why{Why::NoEncoderForMessage{}}, "NoEncoderForMessage"},
      {Why{Why::Unknown{}}, "Unknown"},
  };
  for (const auto& [why, text] : cases) {
    EXPECT_EQ(debug::to_string(PlovanTalkError{why}), "PlovanTalkError { why: " + text + " }");
  }
  // Adding or removing an alternative of Why breaks this count, which flags the rendered cases for
  // a second look.
  EXPECT_EQ(std::variant_size_v<Why::Variant>, 12u);
  EXPECT_EQ(deserialization_failed("t"), (PlovanTalkError{Why{Why::DeserializationFailed{"t"}}}));
}

}  // namespace
}  // namespace plovan::talk
