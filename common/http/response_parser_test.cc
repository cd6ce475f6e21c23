/*
 * Runs literal HTTP responses through ResponseParser and compares the status, the kept body, the
 * truncation flag or the error text with what is expected. The table test sends each row through
 * parse() twice, whole and byte by byte, so the state the parser carries between feed() calls is
 * exercised too. The other tests drive the parser by hand, because they need another mode or have
 * to look at it between calls or after an error.
 */
#include "common/http/response_parser.h"

#include <gtest/gtest.h>

#include <string>

namespace vt::http {
namespace {

// Holds copies, because the parser lives only inside parse(). After a failure just `error` says
// anything: the other fields keep their zero values, so a partly read body never reaches a check.
struct Outcome {
  bool ok = false;
  long status = 0;
  std::string body;
  bool truncated = false;
  std::string error;
};

// Feeds `wire` in pieces of `step` bytes, then ends the stream unless the
// response completed.
Outcome parse(const std::string& wire, std::size_t cap, std::size_t step) {
  // The mode is left at kResponse, so 2xx rows have their bodies read like the others.
  ResponseParser parser(cap);
  // `step` must be above zero or the loop would not advance. An empty wire skips the loop and goes
  // straight to finish(), which is how the "empty reply" row gets its error.
  for (std::size_t i = 0; i < wire.size() && !parser.done(); i += step) {
    // substr() shortens the last piece to what is left: 12 bytes with a step of 5 arrive as 5, 5
    // and 2.
    if (Status s = parser.feed(std::string_view(wire).substr(i, step)); !s.ok()) {
      return {false, 0, "", false, s.error().message()};
    }
  }
  // A body without a length or chunks ends only when the connection does, so those rows complete
  // here. For a response cut short, the same call produces the "before the end" error.
  if (!parser.done()) {
    if (Status s = parser.finish(); !s.ok()) return {false, 0, "", false, s.error().message()};
  }
  const ParsedResponse& r = parser.response();
  return {true, r.status, r.body, r.body_truncated, ""};
}

// One row of the table, filled in by position, so the order of the fields matters. `truncated`
// comes last with a default, which lets rows that fit their cap leave it out.
struct Case {
  const char* name;
  std::string wire;
  // Limits the kept body, not the size the peer may state: with a cap of 4, ten bytes are kept as
  // "0123" and flagged, while a body of exactly four bytes is kept whole and not flagged.
  std::size_t cap;
  long status;       // 0: an error is expected
  std::string body;  // or the error's text (a part of it)
  bool truncated = false;
};

TEST(ResponseParserTest, Responses) {
  // The value alone is 70 * 1024 = 71680 bytes, more than the 65536 of kMaxHeaderBytes, so this
  // single header passes the limit.
  const std::string huge_header = "X-Pad: " + std::string(70 * 1024, 'a') + "\r\n";
  // In the "chunked" row the chunks of 5 and 6 bytes join to the 11 bytes of "hello world"; the
  // chunk extension and the trailer must not show up in the body. In "chunks over the cap" the cap
  // of 4 falls inside the second chunk, which leaves "abc" plus "d".
  const Case cases[] = {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 100, 200, "hello"},
      {"bare LF lines", "HTTP/1.1 200 OK\nContent-Length: 2\n\nhi", 100, 200, "hi"},
      {"no reason phrase", "HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n", 100, 404, ""},
      {"http/1.0 until close", "HTTP/1.0 200 OK\r\n\r\nto the end", 100, 200, "to the end"},
      {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nrest of it", 100, 200,
       "rest of it"},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nTrailer: x\r\n\r\n",
       100, 200, "hello world"},
      {"chunked wins over length",
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n"
       "Transfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       100, 200, "abc"},
      {"repeated equal length",
       "HTTP/1.1 200 OK\r\nContent-Length: 3, 3\r\ncontent-length: 3\r\n\r\nabc", 100, 200, "abc"},
      {"interim responses skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\n"
       "Link: </a>\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
       100, 201, "ok"},
      {"204 has no body", "HTTP/1.1 204 No Content\r\nContent-Length: 7\r\n\r\n", 100, 204, ""},
      {"304 has no body", "HTTP/1.1 304 Not Modified\r\n\r\n", 100, 304, ""},
      {"length over the cap", "HTTP/1.1 500 Oops\r\nContent-Length: 10\r\n\r\n0123456789", 4, 500,
       "0123", true},
      {"length at the cap", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n0123", 4, 200, "0123"},
      {"chunks over the cap",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n",
       4, 200, "abcd", true},
      {"chunks to the cap",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n",
       4, 200, "abcd"},
      {"until close over the cap", "HTTP/1.1 200 OK\r\n\r\nabcdef", 4, 200, "abcd", true},
      {"zero cap", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", 0, 200, "", true},
      // Errors.
      {"not http", "SSH-2.0-OpenSSH\r\n\r\n", 100, 0, "malformed response"},
      {"http/2 status line", "HTTP/2 200\r\n\r\n", 100, 0, "malformed response"},
      {"short status", "HTTP/1.1 20 OK\r\n\r\n", 100, 0, "bad status code"},
      {"status out of range", "HTTP/1.1 999 What\r\n\r\n", 100, 0, "bad status code"},
      {"control byte in reason", std::string("HTTP/1.1 200 O\x01K\r\n\r\n"), 100, 0,
       "bad status line"},
      {"header without colon", "HTTP/1.1 200 OK\r\nNoColon\r\n\r\n", 100, 0, "bad header line"},
      {"space before colon", "HTTP/1.1 200 OK\r\nName : v\r\n\r\n", 100, 0, "bad header line"},
      {"folded header", "HTTP/1.1 200 OK\r\nA: b\r\n c\r\n\r\n", 100, 0, "folded header"},
      {"bare CR in value", "HTTP/1.1 200 OK\r\nA: b\rc\r\n\r\n", 100, 0, "bad header line"},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", 100, 0,
       "bad Content-Length"},
      {"length past 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
       100, 0, "bad Content-Length"},
      {"conflicting lengths",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 100, 0,
       "conflicting Content-Length"},
      {"header flood", "HTTP/1.1 200 OK\r\n" + huge_header + "\r\n", 100, 0,
       "headers larger than 64 KiB"},
      {"hostile chunk size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "ffffffffffffffffff\r\n",
       100, 0, "chunk size too large"},
      {"not a chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 100, 0,
       "bad chunk size"},
      {"chunk longer than said",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nabc\r\n0\r\n\r\n",
       100, 0, "chunk longer than its size"},
      {"switching protocols", "HTTP/1.1 101 Switching Protocols\r\n\r\n", 100, 0, "unexpected 101"},
      {"empty reply", "", 100, 0, "without a response"},
      {"cut in the headers", "HTTP/1.1 200 OK\r\nContent-Le", 100, 0, "before the end"},
      {"cut in the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 100, 0,
       "before the end"},
      {"cut in the chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", 100, 0,
       "before the end"},
  };
  for (const Case& c : cases) {
    // Whole, and one byte at a time: the result may not depend on how the
    // bytes arrive.
    for (std::size_t step : {c.wire.size() + 1, std::size_t{1}}) {
      // A step of size + 1 takes the whole wire in one piece and stays above zero even for the
      // empty row.
      const Outcome out = parse(c.wire, c.cap, step);
      // All rows share the checks below, so this adds the row's name and step to any failure
      // reported before the end of this pass.
      SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
      if (c.status == 0) {
        EXPECT_FALSE(out.ok);
        // Looks for a part of the message, so an error may carry more detail without breaking the
        // row.
        EXPECT_NE(out.error.find(c.body), std::string::npos) << out.error;
      } else {
        // Leaves the whole test on failure, so later rows do not run; the fields compared next
        // would only be the zero values of a failed parse.
        ASSERT_TRUE(out.ok) << out.error;
        EXPECT_EQ(out.status, c.status);
        EXPECT_EQ(out.body, c.body);
        EXPECT_EQ(out.truncated, c.truncated);
      }
    }
  }
}

// A cap of 0 is enough here, since a 2xx answer to CONNECT has no body to keep.
TEST(ResponseParserTest, ConnectReplyEndsWithItsHeadersAndCountsWhatFollows) {
  ResponseParser parser(0, ResponseParser::Mode::kConnect);
  ASSERT_TRUE(parser.feed("HTTP/1.1 200 Connection established\r\n\r\n").ok());
  // Done without finish(): the blank line alone ends the reply, as the connection stays open for
  // the tunnel.
  EXPECT_TRUE(parser.done());
  EXPECT_EQ(parser.response().status, 200);
  EXPECT_EQ(parser.extra_bytes(), 0u);
  // Feeding a finished parser still succeeds. The two bytes belong to the tunnel, and the count is
  // how a caller learns that they came.
  ASSERT_TRUE(parser.feed("\x16\x03").ok());
  EXPECT_EQ(parser.extra_bytes(), 2u);
}

TEST(ResponseParserTest, SuccessWithoutBodyEndsA2xxAtItsHeadersOnly) {
  ResponseParser ok(100, ResponseParser::Mode::kSuccessWithoutBody);
  // The 100 is interim and must not end the parse; the 200 does, although its Content-Length
  // announces five more bytes that are never fed.
  ASSERT_TRUE(
      ok.feed("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n").ok());
  EXPECT_TRUE(ok.done());
  EXPECT_EQ(ok.response().status, 200);
  EXPECT_EQ(ok.response().body, "");

  ResponseParser refused(100, ResponseParser::Mode::kSuccessWithoutBody);
  ASSERT_TRUE(refused.feed("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\n\r\n").ok());
  // The same length on a 500 keeps the parser waiting, and it completes only when the five bytes
  // of "oops!" have arrived.
  EXPECT_FALSE(refused.done());
  ASSERT_TRUE(refused.feed("oops!").ok());
  EXPECT_TRUE(refused.done());
  EXPECT_EQ(refused.response().body, "oops!");
}

TEST(ResponseParserTest, AFailedParseStaysFailed) {
  ResponseParser parser(100);
  EXPECT_FALSE(parser.feed("garbage\r\n").ok());
  // A well-formed response cannot revive the parser, and finish() keeps failing as well. done()
  // stays false, so a caller polling it does not take the failure for a complete response.
  EXPECT_FALSE(parser.feed("HTTP/1.1 200 OK\r\n\r\n").ok());
  EXPECT_FALSE(parser.finish().ok());
  EXPECT_FALSE(parser.done());
}

}  // namespace
}  // namespace vt::http
