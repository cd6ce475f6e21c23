// Reads an HTTP/1.x response from the bytes of a connection, fed as they
// arrive: status line, headers, then a body framed by Content-Length, the
// chunked coding or the end of the connection. Interim (1xx) responses are
// skipped. Every size the peer states is checked before use; header bytes
// and the kept body are bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vt::http {

struct ParsedResponse {
  long status = 0;
  std::string body;
  bool body_truncated = false;
};

class ResponseParser {
 public:
  static constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

  enum class Mode {
    kResponse,  // a whole response
    kConnect,   // a proxy's answer to CONNECT: a 2xx ends with its headers
    // A 2xx ends with its headers and its body is never read; any other
    // status reads its body (it carries the peer's explanation).
    kSuccessWithoutBody,
  };

  explicit ResponseParser(std::size_t max_body_bytes, Mode mode = Mode::kResponse);

  // Takes the next bytes. After an error the parser stays failed; once
  // done(), further bytes are counted in extra_bytes() and otherwise ignored.
  Status feed(std::string_view bytes);
  // The peer closed the connection: ends a body read until close, an error
  // when the response is not complete.
  Status finish();

  bool done() const { return state_ == State::kDone; }
  // The final (not interim) status line and headers have been read; a
  // later failure is then one of the body.
  bool head_done() const { return head_done_; }
  // Bytes fed after the end of the response.
  std::size_t extra_bytes() const { return extra_bytes_; }
  const ParsedResponse& response() const { return response_; }
  ParsedResponse take() { return std::move(response_); }

 private:
  enum class State {
    kStatusLine,
    kHeaders,
    kBodyLength,
    kBodyUntilClose,
    kChunkSize,
    kChunkData,
    kChunkDataEnd,
    kTrailers,
    kDone,
    kFailed,
  };

  Status fail(std::string why);
  // Collects one line; true when `line_` holds a whole line (without its
  // end). `budget` bounds the line.
  Result<bool> take_line(std::string_view& in, std::size_t budget);
  Status on_status_line();
  Status on_header_line();
  Status on_headers_end();
  Status on_chunk_size_line();
  // Appends body bytes up to the cap; true when the cap cut the body.
  bool keep_body(std::string_view bytes);

  std::size_t max_body_;
  Mode mode_;
  State state_ = State::kStatusLine;
  std::string line_;
  std::size_t header_bytes_ = 0;  // every status, header and trailer line so far
  std::size_t extra_bytes_ = 0;
  uint64_t remaining_ = 0;  // of the Content-Length body or the current chunk
  bool have_length_ = false;
  bool chunked_ = false;
  bool te_seen_ = false;
  bool head_done_ = false;
  ParsedResponse response_;
};

}  // namespace vt::http
