// The text of a message nested in a quoted value of another: its line with
// each double quote written "~q", and the way back, one nesting level at a
// time.
//
// Distinct objects: safe. Shared objects: safe (pure functions).
#pragma once

#include <cstddef>
#include <string_view>

#include "wirekit/platform/kernel/String.h"

namespace wirekit::detail {

// A double quote, line (as NestedLine gives it) with each double quote
// written "~q", a double quote: the stored value of a nested message, made
// in strValue. False, strValue untouched, when it would pass the longest
// text.
bool QuotedNested(std::string_view line, CString& strValue);

// The same value written at out; out has room for 2 * line.size() + 2
// bytes. Returns the end.
char* WriteQuotedNested(std::string_view line, char* out);
// line without its final newlines, which a nested value does not keep.
inline std::string_view NestedLine(std::string_view line) {
  while (!line.empty() && line.back() == '\n') {
    line.remove_suffix(1);
  }
  return line;
}

// Writes text at out with the "~q" markers of its first nesting level turned
// back into double quotes, leaving deeper levels alone; returns the size
// written (at most text.size()). Nothing changes when the text has no "<"
// or starts with it. out may be text's own first byte.
std::size_t RestoreFirstLevel(std::string_view text, char* out);

}  // namespace wirekit::detail
