// The control socket's frame: a 4-byte big-endian length, then that many
// bytes of JSON. Shared by the agent's server and the tool's client.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vt {

// The longest frame body either side accepts (0xFFFFF); 1,048,576 or more is
// refused.
inline constexpr uint32_t kMaxIpcFrameLen = 1048575;

// The 4-byte prefix for a body of `len` bytes (the low 32 bits of the length).
std::array<uint8_t, 4> encode_frame_len(uint64_t len);

// The length carried by a 4-byte prefix.
uint32_t decode_frame_len(const std::array<uint8_t, 4>& prefix);

// Prefix and body in one buffer, ready to write.
std::string make_frame(std::string_view body);

}  // namespace vt
