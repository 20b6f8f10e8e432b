// Shows a property message line the way `wirekit parse decode` does: as a
// tree (operator, then "name (kind): value" per property, nested messages
// indented) or as one JSON object
//   {"operator": TEXT, "properties": [{"name", "kind", "value"}, ...]}
// with kind "string", "number", "message" or "raw" (a value text in none
// of the other shapes) and bytes mapped to the code points of the same
// value. Used by the commands that receive message lines off the wire.
//
// Distinct objects: safe. Shared objects: no state.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace wirekit::tool {

// Control bytes as C escapes (\n, \r, \t, \\, \xNN), so that a text stays
// on one line; `quoted` also escapes double quotes and wraps it in them.
std::string Printable(std::string_view bytes, bool quoted);
// Each byte becomes the code point of the same value, UTF-8 encoded.
std::string BytesToUtf8(std::string_view bytes);

// Decodes `line` (up to its first zero byte) and prints its tree.
void PrintParseTree(std::ostream& out, std::string_view line);

// Decodes `line` (up to its first zero byte) into the JSON shape above.
nlohmann::ordered_json ParseToJson(std::string_view line);

}  // namespace wirekit::tool
