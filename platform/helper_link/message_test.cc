/*
 * Checks the JSON encoding of link dictionaries and the framing around it. The Message tests call
 * the encoder and decoder directly on strings, with no socket. The FrameIo tests use a connected
 * socket pair: bytes go in at fds_[1], either as proper frames or raw, and read_frame takes them
 * out at fds_[0]. Closing the writing end is how those tests produce an end of stream.
 */
#include "platform/helper_link/message.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/helper_link/frame_io.h"

namespace vt::helper_link {
namespace {

// Keys come out sorted because the dictionary keeps them in an ordered map, so "domains" precedes
// "ok" although it was set later.
TEST(Message, EncodesCompactJsonOfEveryType) {
  Dictionary d;
  d.set_string("cmd", "applyBlocklist");
  d.set_bool("ok", true);
  d.set_string_array("domains", {"a.com", "b.com"});
  // An empty array must survive the round trip as an empty array, which is different from a
  // missing key.
  d.set_string_array("empty", {});
  EXPECT_EQ(encode_body(d),
            R"({"cmd":"applyBlocklist","domains":["a.com","b.com"],"empty":[],"ok":true})");
  Result<Dictionary> back = decode_body(encode_body(d));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, d);
}

TEST(Message, InvalidUtf8IsReplacedBothWays) {
  Dictionary d;
  d.set_string("error", std::string("bad \xff byte"));
  // The single byte FF turns into the three bytes EF BF BD, the UTF-8 form of U+FFFD.
  EXPECT_EQ(encode_body(d), "{\"error\":\"bad \xEF\xBF\xBD byte\"}");
  // C3 opens a two-byte sequence but "(" cannot continue it, so C3 alone is replaced and the "("
  // is kept.
  Result<Dictionary> r = decode_body(std::string("{\"error\":\"x\xc3(\"}"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->get_string("error"), "x\xEF\xBF\xBD(");
}

TEST(Message, DecodeKeepsOnlyTheLinkTypes) {
  Result<Dictionary> r = decode_body(
      R"({"ok":1,"error":null,"n":{"a":"b"},"mixed":["a",2],"s":"t","b":false,"arr":["x"]})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->get_bool("ok"), std::nullopt);
  EXPECT_EQ(r->get_string("error"), std::nullopt);
  EXPECT_EQ(r->get_string_array("mixed"), std::nullopt);
  EXPECT_EQ(r->get_string("s"), "t");
  EXPECT_EQ(r->get_bool("b"), false);
  EXPECT_EQ(r->get_string_array("arr"), StringArray{"x"});
  // A value of another type than asked for reads as missing.
  EXPECT_EQ(r->get_bool("s"), std::nullopt);
  // The three left are "s", "b" and "arr". A mixed array is dropped whole, not cut down to its
  // strings.
  EXPECT_EQ(r->entries().size(), 3u);
}

TEST(Message, DecodeSkipsNestedValuesWhateverTheirDepth) {
  // A megabyte of nesting in one member is skipped, not built.
  const std::string deep(1024 * 1024, '[');
  const std::string closing(deep.size(), ']');
  // This body is over 2 MiB, more than a frame may carry. decode_body is called directly here, so
  // the frame limit plays no part.
  Result<Dictionary> r = decode_body("{\"cmd\":\"restore\",\"x\":" + deep + closing + "}");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->get_string("cmd"), "restore");
  EXPECT_EQ(r->entries().size(), 1u);
  // Unclosed, it is an error; a top-level array is refused at its first byte.
  EXPECT_FALSE(decode_body("{\"x\":" + deep).ok());
  EXPECT_EQ(decode_body(deep).error().message(), "malformed message: not a JSON object");

  // Strings of a nested object or array are never taken for array items, and
  // a later member of the same name replaces an earlier one.
  r = decode_body(
      R"({"a":{"k":"v"},"b":[["x"]],"c":["x",{"k":"v"}],"d":["x","y"],"e":"s","e":1,"f":1,"f":true})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->get_string_array("a"), std::nullopt);
  EXPECT_EQ(r->get_string_array("b"), std::nullopt);
  EXPECT_EQ(r->get_string_array("c"), std::nullopt);
  EXPECT_EQ(r->get_string_array("d"), (StringArray{"x", "y"}));
  // The later number replaces the string and is then left out for its type, so the earlier "s"
  // must not show through.
  EXPECT_EQ(r->get_string("e"), std::nullopt);
  EXPECT_EQ(r->get_bool("f"), true);
  // Just "d" and "f" remain.
  EXPECT_EQ(r->entries().size(), 2u);
}

TEST(Message, DecodeRejectsWhatIsNotAnObject) {
  for (const char* body : {"", "[]", "\"ok\"", "true", "{", "{\"a\":}", "{} x", "\x00"}) {
    EXPECT_FALSE(decode_body(body).ok()) << body;
  }
}

TEST(Message, FrameHeaderIsBigEndian) {
  std::string h = frame_header(0x01020304);
  EXPECT_EQ(h, std::string("\x01\x02\x03\x04", 4));
  EXPECT_EQ(frame_length(reinterpret_cast<const unsigned char*>(h.data())), 0x01020304u);
}

class FrameIo : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
  void TearDown() override {
    ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  // Goes around write_frame, so that a test can send headers and bodies that do not match.
  void write_raw(std::string_view bytes) {
    ASSERT_EQ(::write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void close_writer() {
    ::close(fds_[1]);
    // Marks the end as closed, so TearDown does not close the same number a second time.
    fds_[1] = -1;
  }
  int fds_[2] = {-1, -1};
};

TEST_F(FrameIo, RoundTripsFramesAndSeesACleanEnd) {
  ASSERT_TRUE(write_frame(fds_[1], "{\"a\":\"b\"}").ok());
  ASSERT_TRUE(write_frame(fds_[1], "").ok());
  close_writer();
  auto first = read_frame(fds_[0]);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->value(), "{\"a\":\"b\"}");
  auto second = read_frame(fds_[0]);
  ASSERT_TRUE(second.ok());
  // An empty frame is a value holding "", while the end of the stream below is a success without a
  // value. Callers rely on telling the two apart.
  EXPECT_EQ(second->value(), "");
  auto end = read_frame(fds_[0]);
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());
}

TEST_F(FrameIo, RefusesOversizedAndTruncatedFrames) {
  // No body follows: the header alone must be enough for the refusal, or this read would block.
  write_raw(frame_header(kMaxFrameBytes + 1));
  auto big = read_frame(fds_[0]);
  ASSERT_FALSE(big.ok());
  EXPECT_NE(big.error().message().find("exceeds the limit"), std::string::npos);

  // The refused header was consumed, so the same stream can carry the next case: 10 bytes
  // announced, 3 sent.
  write_raw(frame_header(10) + "abc");
  close_writer();
  auto cut = read_frame(fds_[0]);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message(), "stream ended inside a frame");
}

TEST_F(FrameIo, HeaderCutShortIsAnError) {
  // The explicit length is needed because a plain literal would end at its first NUL and send
  // nothing.
  write_raw(std::string("\x00\x00", 2));
  close_writer();
  auto r = read_frame(fds_[0]);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "stream ended inside a frame header");
}

TEST_F(FrameIo, AFrameOfExactlyTheLimitPassesAndOneMoreIsNotWritten) {
  // The refused write must leave no bytes behind, or the read below would not find a proper frame.
  EXPECT_FALSE(write_frame(fds_[1], std::string(kMaxFrameBytes + 1, 'x')).ok());
  std::string body(kMaxFrameBytes, 'y');
  // Writing a whole megabyte can block until the other end reads, so it needs a thread of its own.
  std::thread writer([&] { ASSERT_TRUE(write_frame(fds_[1], body).ok()); });
  auto r = read_frame(fds_[0]);
  writer.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->value().size(), kMaxFrameBytes);
}

}  // namespace
}  // namespace vt::helper_link
