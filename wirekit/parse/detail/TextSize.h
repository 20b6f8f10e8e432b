// The longest text CParse stores or makes. A CString tells its length as an
// int and is filled through a buffer of an int size, so a longer text would
// have a length it cannot report; whatever would have to be longer is
// refused instead.
//
// Distinct objects: safe. Shared objects: safe (pure functions).
#pragma once

#include <climits>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "wirekit/platform/kernel/String.h"

namespace wirekit::detail {

inline constexpr std::size_t kMaxText = INT_MAX;

// Makes str the nSize bytes (or fewer) that write(char*) writes, returning
// their end; false, with str untouched, when nSize passes kMaxText. str may
// be what write reads, if the writing never passes the reading.
template <typename Write>
bool FillText(CString& str, std::size_t nSize, Write write) {
  if (nSize > kMaxText) {
    return false;
  }
  char* const begin = str.GetBuffer(static_cast<int>(nSize));
  const char* const end = write(begin);
  str.ReleaseBuffer(static_cast<int>(end - begin));
  return true;
}

// text up to its first zero byte: what a C string made of it would hold,
// as "%s" writes a stored string and Decode reads one.
inline std::string_view UpToZero(std::string_view text) {
  const void* pZero = std::memchr(text.data(), 0, text.size());
  return pZero == nullptr ? text : text.substr(0, static_cast<std::size_t>(static_cast<const char*>(pZero) - text.data()));
}

}  // namespace wirekit::detail
