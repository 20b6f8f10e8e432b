// Shows a property message line the way `wirekit parse decode` does: as a
// tree (operator, then "name (kind): value" per property, nested messages
// indented) or as one JSON object
//   {"operator": TEXT, "properties": [{"name", "kind", "value"}, ...]}
// with kind "string", "number", "message" or "raw" (a value text in none
// of the other shapes) and bytes mapped to the code points of the same
// value. Used by the commands that receive message lines off the wire.
//
// Any depth of nesting is walked without recursion, and the output is
// written as it is made, in memory linear in the line. Each nesting level is
// decoded from its own stored text, so the work grows with the depth times
// the line: messages nested deeper than maxDepth levels (the line's own
// message is level 0) are shown as raw values, and the call says so.
//
// Distinct objects: safe. Shared objects: no state.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace wirekit::tool {

inline constexpr std::size_t kDefaultMaxDepth = 1000;

// Control bytes as C escapes (\n, \r, \t, \\, \xNN), so that a text stays
// on one line; `quoted` also escapes double quotes and wraps it in them.
std::string Printable(std::string_view bytes, bool quoted);
// Each byte becomes the code point of the same value, UTF-8 encoded.
std::string BytesToUtf8(std::string_view bytes);

// Decodes the line (up to its first zero byte) and prints its tree, or its
// JSON object on one line (no newline after it). False when a message
// nested deeper than maxDepth was shown raw.
bool PrintParseTree(std::ostream& out, std::string_view line, std::size_t maxDepth = kDefaultMaxDepth);
bool PrintParseJson(std::ostream& out, std::string_view line, std::size_t maxDepth = kDefaultMaxDepth);
// The same for a line that is a C string already (no copy of it is made).
bool PrintParseTree(std::ostream& out, const char* pszLine, std::size_t maxDepth = kDefaultMaxDepth);
bool PrintParseJson(std::ostream& out, const char* pszLine, std::size_t maxDepth = kDefaultMaxDepth);

// Decodes the line (up to its first zero byte) into the JSON shape above.
nlohmann::ordered_json ParseToJson(std::string_view line);

}  // namespace wirekit::tool
