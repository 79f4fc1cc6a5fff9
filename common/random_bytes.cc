/*
 * Draws bytes from the kernel and spells bytes as text; the two functions share no state.
 */
#include "common/random_bytes.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace quillet {

void FillRandom(std::uint8_t* data, std::size_t size) {
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked, so each pass requests only the rest.
  while (got < size) {
    const ssize_t n = ::getrandom(data + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<std::size_t>(n);
  }
}

std::string HexText(const std::uint8_t* data, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // High half first: 0x05 gives "05", keeping its leading zero.
    text += kHex[data[i] >> 4];
    text += kHex[data[i] & 15];
  }
  return text;
}

}  // namespace quillet
