#include "cli/qr_code.h"

#include <gtest/gtest.h>
#include <qrencode.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace vt::cli {
namespace {

// A pairing offer as the agent makes it: "v2|" + Base64 of a 32-byte key +
// "|" + Base64 of the Mac's 16-byte UUID.
const std::string kOffer =
    "v2|q83vEjRWeJq8/w0bKjlIV2Z1hJOisbDP3u3+DRwrOkk=|3q2+7wAAQACAAAAAAAAAAQ==";

// Reads the modules back from half-block text: every character is one module
// column, every line two module rows.
std::vector<std::vector<bool>> read_modules(const std::string& text) {
  std::vector<std::vector<bool>> rows;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end == std::string::npos ? end : end - start);
    std::vector<bool> upper, lower;
    for (size_t i = 0; i < line.size();) {
      if (line[i] == ' ') {
        upper.push_back(false), lower.push_back(false);
        i += 1;
      } else if (line.compare(i, 3, "\u2580") == 0) {
        upper.push_back(true), lower.push_back(false);
        i += 3;
      } else if (line.compare(i, 3, "\u2584") == 0) {
        upper.push_back(false), lower.push_back(true);
        i += 3;
      } else if (line.compare(i, 3, "\u2588") == 0) {
        upper.push_back(true), lower.push_back(true);
        i += 3;
      } else {
        ADD_FAILURE() << "unexpected byte in QR text at " << i;
        return rows;
      }
    }
    rows.push_back(upper);
    rows.push_back(lower);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return rows;
}

// Error-correction level from the format information next to the top-left
// finder pattern (1 = L, 0 = M, 3 = Q, 2 = H), or -1 when its BCH check fails.
int format_ec_level(const std::vector<std::vector<bool>>& m) {
  auto bit = [&](int x, int y) { return m[y][x] ? 1u : 0u; };
  unsigned bits = 0;
  for (int i = 0; i <= 5; ++i) bits |= bit(8, i) << i;
  bits |= bit(8, 7) << 6;
  bits |= bit(8, 8) << 7;
  bits |= bit(7, 8) << 8;
  for (int i = 9; i < 15; ++i) bits |= bit(14 - i, 8) << i;
  bits ^= 0x5412;
  const unsigned data = bits >> 10;
  unsigned rem = data;
  for (int i = 0; i < 10; ++i) rem = (rem << 1) ^ ((rem >> 9) * 0x537);
  if (((data << 10) | rem) != bits) return -1;
  return static_cast<int>(data >> 3);
}

TEST(QrCodeTest, RenderedOfferReadsBackAsTheEncodersModules) {
  auto qr = encode_qr(kOffer);
  ASSERT_TRUE(qr.ok()) << qr.error().message();
  const std::string text = render_half_blocks(*qr);
  EXPECT_NE(text.back(), '\n');

  auto rows = read_modules(text);
  const int n = qr->size;
  const int full = n + 8;
  // (N + 8) / 2 lines rounded up; the last line's lower half is padding.
  ASSERT_EQ(rows.size(), static_cast<size_t>((full + 1) / 2 * 2));
  for (const auto& row : rows) ASSERT_EQ(row.size(), static_cast<size_t>(full));
  for (int x = 0; x < full; ++x) EXPECT_FALSE(rows[full][x]);

  // The encoder's own matrix for the same text, level L, smallest version.
  QRcode* ref = QRcode_encodeString(kOffer.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1);
  ASSERT_NE(ref, nullptr);
  ASSERT_EQ(ref->width, n);
  std::vector<std::vector<bool>> symbol(n, std::vector<bool>(n));
  for (int y = 0; y < full; ++y) {
    for (int x = 0; x < full; ++x) {
      const bool inside = x >= 4 && y >= 4 && x < n + 4 && y < n + 4;
      if (!inside) {
        EXPECT_FALSE(rows[y][x]) << "quiet zone dark at " << x << "," << y;
        continue;
      }
      symbol[y - 4][x - 4] = rows[y][x];
      EXPECT_EQ(rows[y][x], (ref->data[(y - 4) * n + (x - 4)] & 1) != 0) << x << "," << y;
    }
  }
  // 72 bytes of mostly lower-case text: version 4 (33 modules) is the
  // smallest that holds them at level L.
  EXPECT_EQ(ref->version, 4);
  EXPECT_EQ(n, 33);
  QRcode_free(ref);
  EXPECT_EQ(format_ec_level(symbol), 1);  // level L, read back from the text
  // The top-left finder pattern as a scanner expects it: a dark 7x7 ring, a
  // light ring, a dark 3x3 centre.
  for (int y = 0; y < 7; ++y) {
    for (int x = 0; x < 7; ++x) {
      const int ring = std::max(std::abs(x - 3), std::abs(y - 3));
      EXPECT_EQ(symbol[y][x], ring != 2) << x << "," << y;
    }
  }
}

TEST(QrCodeTest, HalfBlockGlyphs) {
  // A 2x2 "symbol": dark, light / dark, dark.
  QrMatrix qr{2, {true, false, true, true}};
  const std::string blank(10, ' ');
  const std::string expected =
      blank + "\n" + blank + "\n    \u2588\u2584    \n" + blank + "\n" + blank;
  EXPECT_EQ(render_half_blocks(qr), expected);
  QrMatrix top_only{1, {true}};
  // 9 rows: the module sits in row 4, the upper half of line 2.
  EXPECT_EQ(render_half_blocks(top_only), std::string(9, ' ') + "\n" + std::string(9, ' ') +
                                              "\n    \u2580    \n" + std::string(9, ' ') + "\n" +
                                              std::string(9, ' '));
}

TEST(QrCodeTest, TextTooLongForAnyVersionFails) {
  auto qr = encode_qr(std::string(3000, 'x'));
  ASSERT_FALSE(qr.ok());
  EXPECT_FALSE(qr.error().message().empty());
  // Binary data with a NUL still encodes.
  auto with_nul = encode_qr(std::string("a\0b", 3));
  ASSERT_TRUE(with_nul.ok());
  EXPECT_EQ(with_nul->size, 21);
}

}  // namespace
}  // namespace vt::cli
