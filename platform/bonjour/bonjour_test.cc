/*
 * Checks the byte layout txt_record builds and its 255-byte entry limit, without registering a
 * service.
 */
#include "platform/bonjour/bonjour.h"

#include <gtest/gtest.h>

#include <string>

namespace vt::bonjour {
namespace {

TEST(Bonjour, TxtRecordIsLengthPrefixedEntriesInOrder) {
  auto txt = txt_record({"a=1", "", "pair_port=5"});
  ASSERT_TRUE(txt.ok());
  // The explicit length, 4 + 1 + 12 = 17, keeps the zero byte from ending the string.
  EXPECT_EQ(*txt, std::string("\x03"
                              "a=1"
                              "\x00"
                              "\x0b"
                              "pair_port=5",
                              17));
  EXPECT_TRUE(txt_record({std::string(255, 'x')}).ok());
  EXPECT_FALSE(txt_record({std::string(256, 'x')}).ok());
}

}  // namespace
}  // namespace vt::bonjour
