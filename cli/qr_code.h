// QR codes for the terminal: encoding at error-correction level L and
// rendering in Unicode half blocks, two module rows per text line.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace vt::cli {

// A square of modules, row by row; true is dark.
struct QrMatrix {
  int size = 0;
  std::vector<bool> dark;

  bool at(int x, int y) const { return dark[static_cast<size_t>(y) * size + x]; }
};

// The smallest QR code of level L for `text` (version and segment modes
// chosen by the encoder). Fails with the encoder's reason when the text does
// not fit any version.
Result<QrMatrix> encode_qr(const std::string& text);

// The modules inside a quiet zone of 4 light modules: "▀" dark above only,
// "▄" dark below only, "█" both, a blank for neither; lines joined by line
// feeds, none after the last.
std::string render_half_blocks(const QrMatrix& qr);

}  // namespace vt::cli
