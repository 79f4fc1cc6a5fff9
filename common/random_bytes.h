// Unguessable bytes from the kernel, for names nobody may work out (image files, job ids).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quillet {

// Fills `size` bytes from getrandom; throws std::system_error when the kernel refuses.
void FillRandom(std::uint8_t* data, std::size_t size);

// The bytes as lower-case hexadecimal, two digits each.
std::string HexText(const std::uint8_t* data, std::size_t size);

}  // namespace quillet
