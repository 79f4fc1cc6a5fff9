// Building and reading TWAIN containers (layout notes in twain.h). Header-only, for the manager,
// the sources and the component alike.
#pragma once

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "platform/twain/twain.h"

namespace platform::twain {

inline TW_FIX32 ToFix32(double value) {
  // TWAIN's own rounding: to the nearest 1/65536, halves away from zero.
  const double scaled = value * 65536.0 + (value < 0 ? -0.5 : 0.5);
  const auto v = static_cast<TW_INT32>(scaled);
  TW_FIX32 f;
  f.Whole = static_cast<TW_INT16>(v >> 16);
  f.Frac = static_cast<TW_UINT16>(v & 0xFFFF);
  return f;
}

inline double FromFix32(TW_FIX32 f) { return f.Whole + f.Frac / 65536.0; }

// The TW_UINT32 field that carries a one-value or range item of at most four bytes.
template <typename T>
inline TW_UINT32 PackItem(T value) {
  static_assert(sizeof(T) <= sizeof(TW_UINT32));
  TW_UINT32 field = 0;
  std::memcpy(&field, &value, sizeof(T));
  return field;
}
template <typename T>
inline T UnpackItem(const TW_UINT32& field) {
  static_assert(sizeof(T) <= sizeof(TW_UINT32));
  T value;
  std::memcpy(&value, &field, sizeof(T));
  return value;
}

// A malloc block the receiver frees with std::free; throws std::bad_alloc.
inline void* AllocateBlock(std::size_t size) {
  void* block = std::calloc(1, size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

// One-value holding an item of at most four bytes.
template <typename T>
inline TW_HANDLE MakeOneValue(TW_UINT16 item_type, T value) {
  auto* one = static_cast<TW_ONEVALUE*>(AllocateBlock(sizeof(TW_ONEVALUE)));
  one->ItemType = item_type;
  one->Item = PackItem(value);
  return one;
}

// Enumeration or array of items given as raw item bytes of TwainItemSize(item_type) each.
inline TW_HANDLE MakeEnumeration(TW_UINT16 item_type, const std::vector<TW_UINT32>& items,
                                 TW_UINT32 current_index, TW_UINT32 default_index) {
  const std::size_t item_size = TwainItemSize(item_type);
  auto* e = static_cast<TW_ENUMERATION*>(
      AllocateBlock(TW_ENUMERATION_SIZE(items.size() == 0 ? 1 : items.size(), item_size)));
  e->ItemType = item_type;
  e->NumItems = static_cast<TW_UINT32>(items.size());
  e->CurrentIndex = current_index;
  e->DefaultIndex = default_index;
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::memcpy(e->ItemList + i * item_size, &items[i], item_size);
  }
  return e;
}

inline TW_HANDLE MakeArray(TW_UINT16 item_type, const std::vector<TW_UINT32>& items) {
  const std::size_t item_size = TwainItemSize(item_type);
  auto* a = static_cast<TW_ARRAY*>(
      AllocateBlock(TW_ARRAY_SIZE(items.size() == 0 ? 1 : items.size(), item_size)));
  a->ItemType = item_type;
  a->NumItems = static_cast<TW_UINT32>(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::memcpy(a->ItemList + i * item_size, &items[i], item_size);
  }
  return a;
}

inline TW_HANDLE MakeRange(TW_UINT16 item_type, TW_UINT32 min, TW_UINT32 max, TW_UINT32 step,
                           TW_UINT32 default_value, TW_UINT32 current) {
  auto* r = static_cast<TW_RANGE*>(AllocateBlock(sizeof(TW_RANGE)));
  r->ItemType = item_type;
  r->MinValue = min;
  r->MaxValue = max;
  r->StepSize = step;
  r->DefaultValue = default_value;
  r->CurrentValue = current;
  return r;
}

}  // namespace platform::twain
