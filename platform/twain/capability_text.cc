/*
 * Turns TWAIN capability containers into text, with decimals written in the given locale's
 * separator. DecodeContainer picks the container's layout, checks the item type's size, and passes
 * the address of each value to ItemText, which reads the raw bytes by type. Fixed-point numbers
 * and the four sides of a frame go through Fix32Text. Nothing is kept between calls, and the
 * results are copies that don't refer to the block.
 */
#include "platform/twain/capability_text.h"

#include <charconv>
#include <cstring>

#include "platform/twain/container.h"

namespace platform::twain {
namespace {

// Copies the bytes instead of casting the pointer, because an item in a packed list may lie at an
// address not aligned for T.
template <typename T>
T Read(const void* item) {
  T value;
  std::memcpy(&value, item, sizeof(T));
  return value;
}

// Replaces the one dot to_chars writes; text without a dot comes back unchanged.
std::string WithSeparator(std::string text, const platform::locale::FormatSettings& fs) {
  const auto dot = text.find('.');
  if (dot != std::string::npos) text.replace(dot, 1, fs.decimal_separator);
  return text;
}

// The search for the terminator stops at `capacity`, so a field filled to its last byte is still
// read correctly.
std::string FixedString(const void* item, std::size_t capacity) {
  const char* s = static_cast<const char*>(item);
  return std::string(s, strnlen(s, capacity));
}

}  // namespace

// Whole numbers take a short way that keeps one decimal: 8 gives "8.0" with a dot as separator.
// Whole 1 with Frac 16384 is 1 + 16384/65536 and gives "1.25".
std::string Fix32Text(TW_FIX32 value, const platform::locale::FormatSettings& fs) {
  if (value.Frac == 0) return std::to_string(value.Whole) + fs.decimal_separator + "0";
  // A TW_FIX32 is exact in a double; the shortest fixed text that reads back as that double is
  // what a locale-aware parse turns into the same value.
  char buffer[64];
  // The fixed format rules out an exponent. Sign, five digits, the dot and at most 16 decimals fit
  // easily in 64 characters, so the result's error code isn't looked at.
  const auto result =
      std::to_chars(buffer, buffer + sizeof(buffer), FromFix32(value), std::chars_format::fixed);
  return WithSeparator(std::string(buffer, result.ptr), fs);
}

std::string ItemText(TW_UINT16 item_type, const void* item,
                     const platform::locale::FormatSettings& fs) {
  switch (item_type) {
    case TWTY_INT8:
      return std::to_string(static_cast<int>(Read<std::int8_t>(item)));
    case TWTY_UINT8:
      return std::to_string(static_cast<unsigned>(Read<std::uint8_t>(item)));
    case TWTY_INT16:
      return std::to_string(Read<TW_INT16>(item));
    case TWTY_UINT16:
      return std::to_string(Read<TW_UINT16>(item));
    case TWTY_INT32:
      return std::to_string(Read<TW_INT32>(item));
    case TWTY_UINT32:
      return std::to_string(Read<TW_UINT32>(item));
    case TWTY_BOOL:
      // Any nonzero value counts as true, so the text is always exactly "1" or "0".
      return Read<TW_BOOL>(item) != 0 ? "1" : "0";
    case TWTY_FIX32:
      return Fix32Text(Read<TW_FIX32>(item), fs);
    case TWTY_FRAME: {
      const auto frame = Read<TW_FRAME>(item);
      // Blanks, not commas: enumeration items are split at ",".
      return Fix32Text(frame.Left, fs) + " " + Fix32Text(frame.Top, fs) + " " +
             Fix32Text(frame.Right, fs) + " " + Fix32Text(frame.Bottom, fs);
    }
    case TWTY_STR32:
    case TWTY_STR64:
    case TWTY_STR128:
    case TWTY_STR255:
      return FixedString(item, TwainItemSize(item_type));
    default:
      return std::string();
  }
}

// A null block leaves `out` untouched. Otherwise `out` is reset first, so after a false result it
// may hold the container and item type but no values.
bool DecodeContainer(TW_UINT16 container, const void* block,
                     const platform::locale::FormatSettings& fs, CapabilityValue& out) {
  if (block == nullptr) return false;
  out = CapabilityValue{};
  out.container = container;
  switch (container) {
    case TWON_ONEVALUE: {
      const auto* one = static_cast<const TW_ONEVALUE*>(block);
      out.item_type = one->ItemType;
      // Size 0 marks a type that can't be decoded, and it is refused before any item is read.
      if (TwainItemSize(one->ItemType) == 0) return false;
      out.items.push_back(ItemText(one->ItemType, &one->Item, fs));
      // Keeps the number beside its text, so a caller needn't parse a locale's separator back.
      if (one->ItemType == TWTY_FIX32) out.fix32_value = FromFix32(UnpackItem<TW_FIX32>(one->Item));
      return true;
    }
    case TWON_ENUMERATION: {
      const auto* e = static_cast<const TW_ENUMERATION*>(block);
      out.item_type = e->ItemType;
      const std::size_t size = TwainItemSize(e->ItemType);
      if (size == 0) return false;
      for (TW_UINT32 i = 0; i < e->NumItems; ++i) {
        // Items lie end to end without padding: with 2-byte items, the one at index 3 starts at
        // byte 6.
        out.items.push_back(ItemText(e->ItemType, e->ItemList + i * size, fs));
      }
      out.current_index = e->CurrentIndex;
      out.default_index = e->DefaultIndex;
      return true;
    }
    case TWON_ARRAY: {
      const auto* a = static_cast<const TW_ARRAY*>(block);
      out.item_type = a->ItemType;
      const std::size_t size = TwainItemSize(a->ItemType);
      if (size == 0) return false;
      for (TW_UINT32 i = 0; i < a->NumItems; ++i) {
        out.items.push_back(ItemText(a->ItemType, a->ItemList + i * size, fs));
      }
      return true;
    }
    case TWON_RANGE: {
      const auto* r = static_cast<const TW_RANGE*>(block);
      out.item_type = r->ItemType;
      // The range's fields are four bytes each, so a wider type such as a frame or a string would
      // be read past its field.
      if (TwainItemSize(r->ItemType) == 0 || TwainItemSize(r->ItemType) > 4) return false;
      out.min = ItemText(r->ItemType, &r->MinValue, fs);
      out.max = ItemText(r->ItemType, &r->MaxValue, fs);
      out.step = ItemText(r->ItemType, &r->StepSize, fs);
      out.default_value = ItemText(r->ItemType, &r->DefaultValue, fs);
      out.current = ItemText(r->ItemType, &r->CurrentValue, fs);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace platform::twain
