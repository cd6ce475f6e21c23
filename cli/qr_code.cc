/*
 * Encodes text as a QR matrix with libqrencode, loaded at run time, and draws a matrix as lines of
 * text. encode_qr takes its function pointers from encoder, copies the library's modules into a
 * QrMatrix and lets the library free its own object. render_half_blocks needs only that matrix, so
 * it works without the library.
 */
#include "cli/qr_code.h"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/shared_library/shared_library.h"

namespace vt::cli {
namespace {

constexpr int kQuietZone = 4;

// The encoder is loaded when a code is first made (only `pair` makes one),
// so that other commands do not map it at their start.
struct Encoder {
  // decltype takes just the types from qrencode.h, so the pointers match its declarations without
  // a link-time reference to the functions.
  decltype(&QRcode_encodeString) encode_string = nullptr;
  decltype(&QRcode_encodeData) encode_data = nullptr;
  decltype(&QRcode_free) free = nullptr;
};

Result<Encoder> load_encoder() {
  Result<void*> library = shared_library::open(VT_QRENCODE_LIBRARY);
  if (!library.ok()) return library.error();
  Encoder e;
  // All three lookups run while the list is built; the first failure in list order is the one
  // returned.
  for (Status s : {shared_library::function(*library, "QRcode_encodeString", &e.encode_string),
                   shared_library::function(*library, "QRcode_encodeData", &e.encode_data),
                   shared_library::function(*library, "QRcode_free", &e.free)}) {
    if (!s.ok()) return s.error().context(std::string("cannot use ") + VT_QRENCODE_LIBRARY);
  }
  return e;
}

const Result<Encoder>& encoder() {
  // Runs once, on the first call. A failed load is kept too, so later calls return the same error
  // without retrying.
  static const Result<Encoder> loaded = load_encoder();
  return loaded;
}

}  // namespace

Result<QrMatrix> encode_qr(const std::string& text) {
  const Result<Encoder>& enc = encoder();
  if (!enc.ok()) return enc.error();
  // Cleared so that an older errno is not taken for the encoder's reason.
  errno = 0;
  QRcode* raw = nullptr;
  // encode_string stops at the first NUL, so text containing one goes to encode_data with its
  // length.
  if (text.find('\0') == std::string::npos) {
    // Lets the encoder split the text into the cheapest segment modes.
    raw = enc->encode_string(text.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1);
  } else {
    raw = enc->encode_data(static_cast<int>(text.size()),
                           reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_L);
  }
  std::unique_ptr<QRcode, decltype(enc->free)> code(raw, enc->free);
  if (!code) {
    const int err = errno;
    if (err == ERANGE) return Error("data too long for any QR code version");
    return Error(err != 0 ? std::strerror(err) : "unknown encoder failure");
  }
  QrMatrix qr;
  qr.size = code->width;
  qr.dark.resize(static_cast<size_t>(qr.size) * qr.size);
  // Bit 0 of a module byte is its colour; the other bits are the library's own flags.
  for (size_t i = 0; i < qr.dark.size(); ++i) qr.dark[i] = (code->data[i] & 1) != 0;
  return qr;
}

std::string render_half_blocks(const QrMatrix& qr) {
  const int full = qr.size + 2 * kQuietZone;
  // Takes coordinates that include the quiet zone and answers light for everything outside the
  // symbol, so at is never called out of range.
  auto dark = [&](int x, int y) {
    x -= kQuietZone;
    y -= kQuietZone;
    return x >= 0 && y >= 0 && x < qr.size && y < qr.size && qr.at(x, y);
  };
  std::string out;
  for (int y = 0; y < full; y += 2) {
    if (y > 0) out += '\n';
    for (int x = 0; x < full; ++x) {
      const bool upper = dark(x, y);
      // With an odd height the last row has no partner: 33 modules make 41 rows and 21 lines, and
      // the last line's lower half counts as light.
      const bool lower = y + 1 < full && dark(x, y + 1);
      if (upper && lower) {
        out += "\u2588";
      } else if (upper) {
        out += "\u2580";
      } else if (lower) {
        out += "\u2584";
      } else {
        out += ' ';
      }
    }
  }
  return out;
}

}  // namespace vt::cli
