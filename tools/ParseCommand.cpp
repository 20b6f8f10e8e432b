// `wirekit parse decode|encode`: shows property message lines as trees or
// JSON (ParsePrint), and writes the line of a message given on the command
// line or as JSON. Decoding classifies every value by the shape of its
// stored text and keeps a value in none of the three shapes (string,
// number, nested message) as its raw text; encoding stores each kind as its
// setter would, so that decode --json | encode --json gives back the line of
// every message that Encode writes.
#include <charconv>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "Command.h"
#include "ParsePrint.h"
#include "wirekit/parse/Parse.h"

namespace wirekit::tool {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kJsonShape =
    "JSON shape (one object per line): {\"operator\": TEXT, \"properties\": [{\"name\": TEXT, "
    "\"kind\": \"string\"|\"number\"|\"message\"|\"raw\", \"value\": TEXT|INTEGER|OBJECT|TEXT}, ...]}. "
    "Names are as stored in the line (escaped). \"raw\" holds a value text in none of the other shapes. "
    "Bytes map to the code points of the same value (0-255).";

// A message filled with stored names and value texts: each kind stored as
// its setter would store it. It links its nodes itself and keeps the names
// it holds beside them: adding stays constant time however many properties
// a line has (a derived class's own lookups walk its ring).
class Message : public CParse {
 public:
  using CParse::ConvertString;

  // Adds a property at the end; false for an empty or repeated name.
  bool Add(const CString& name, CString stored) {
    if (name.IsEmpty() || !m_names.insert(name.Str()).second) {
      return false;
    }
    auto* node = new CPropertyNode(m_pHead);  // the message owns it from here
    node->m_strName = name;
    node->m_strValue = std::move(stored);
    return true;
  }

  CString StoredString(const CString& text) const { return "\"" + ConvertString(text, 0) + "\""; }
  static CString StoredMessage(const CParse& nested) {
    CString line = nested.Encode();
    line.TrimRight('\n');
    line.Replace("\"", "~q");
    return "\"" + line + "\"";
  }
  static CString StoredNumber(long n) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    return CString(digits, static_cast<int>(end - digits));
  }

 private:
  std::unordered_set<std::string> m_names;
};

// The reverse of BytesToUtf8; false for a code point that is no byte of a line
// (zero, or above 255). The JSON parser has checked the UTF-8 already.
bool FromUtf8(const std::string& utf8, CString& bytes) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    if (lead == 0) {
      return false;
    }
    if (lead < 0x80) {
      out += static_cast<char>(lead);
    } else if ((lead & 0xE0) == 0xC0 && lead <= 0xC3 && i + 1 < utf8.size()) {
      out += static_cast<char>(((lead & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
    } else {
      return false;
    }
  }
  bytes = CString(std::string_view(out));
  return true;
}

// The operator of a message object; error tells what is wrong.
bool ReadOperator(const Json& j, Message& msg, std::string& error) {
  CString op;
  if (!j.is_object() || !j.contains("operator") || !j["operator"].is_string() || !FromUtf8(j["operator"], op)) {
    error = "expected an object with an \"operator\" text of bytes 1-255";
    return false;
  }
  msg.SetOperator(op);
  if (!j.contains("properties") || !j["properties"].is_array()) {
    error = "expected a \"properties\" array";
    return false;
  }
  return true;
}

// The stored text of a property that is no message; error tells what is
// wrong.
bool StoredValue(const Message& msg, const Json& prop, const std::string& kind, CString& stored, std::string& error) {
  const Json& value = prop["value"];
  CString text;
  if ((kind == "string" || kind == "raw") && value.is_string() && FromUtf8(value, text)) {
    stored = kind == "string" ? msg.StoredString(text) : text;
    return true;
  }
  if (kind == "number" && value.is_number_integer() &&
      (value.is_number_unsigned() ? value.get<unsigned long>() <= static_cast<unsigned long>(LONG_MAX) : true)) {
    stored = Message::StoredNumber(value.get<long>());
    return true;
  }
  error = "property \"" + prop["name"].get<std::string>() + "\": kind \"" + kind +
          "\" with a value that does not fit it (string and raw: text of code points 1-255; "
          "number: integer in the range of a 64-bit long; message: object)";
  return false;
}

// Rebuilds a message from the shape ParseToJson writes, nested messages
// included, with a stack of the levels being rebuilt instead of recursion:
// a nested message is stored in its parent once all of it is read. Levels
// below maxDepth are refused. error tells what is wrong.
bool FromJson(const Json& j, Message& root, std::size_t maxDepth, std::string& error) {
  struct Level {
    const Json* pObject;
    std::unique_ptr<Message> pOwned;  // null for the root
    std::size_t next = 0;
    CString name;                     // of the property it is the value of
  };
  std::vector<Level> levels;
  if (!ReadOperator(j, root, error)) {
    return false;
  }
  levels.push_back(Level{&j, nullptr, 0, CString()});
  auto where = [&levels](std::size_t upTo) {
    std::string text;
    for (std::size_t i = 1; i < upTo; ++i) {
      text += "in \"" + levels[i].name.Str() + "\": ";
    }
    return text;
  };
  while (!levels.empty()) {
    Level& level = levels.back();
    Message& msg = level.pOwned != nullptr ? *level.pOwned : root;
    const Json& props = (*level.pObject)["properties"];
    if (level.next == props.size()) {
      if (levels.size() == 1) {
        return true;
      }
      const CString stored = Message::StoredMessage(msg);
      const CString name = level.name;
      levels.pop_back();
      Message& parent = levels.back().pOwned != nullptr ? *levels.back().pOwned : root;
      if (!parent.Add(name, stored)) {
        error = where(levels.size()) + "property name \"" + name.Str() + "\" is empty or repeated";
        return false;
      }
      continue;
    }
    const Json& prop = props[level.next++];
    CString name;
    if (!prop.is_object() || !prop.contains("name") || !prop["name"].is_string() || !FromUtf8(prop["name"], name) ||
        !prop.contains("kind") || !prop["kind"].is_string() || !prop.contains("value")) {
      error = where(levels.size()) + "a property needs a \"name\" text of bytes 1-255, a \"kind\" and a \"value\"";
      return false;
    }
    const std::string kind = prop["kind"];
    if (kind == "message") {
      auto nested = std::make_unique<Message>();
      if (levels.size() > maxDepth) {
        error = where(levels.size()) + "in \"" + name.Str() + "\": messages nested deeper than " +
                std::to_string(maxDepth) + " levels (see --max-depth)";
        return false;
      }
      if (!ReadOperator(prop["value"], *nested, error)) {
        error = where(levels.size()) + "in \"" + name.Str() + "\": " + error;
        return false;
      }
      levels.push_back(Level{&prop["value"], std::move(nested), 0, name});
      continue;
    }
    CString stored;
    if (!StoredValue(msg, prop, kind, stored, error)) {
      error = where(levels.size()) + error;
      return false;
    }
    if (!msg.Add(name, stored)) {
      error = where(levels.size()) + "property name \"" + name.Str() + "\" is empty or repeated";
      return false;
    }
  }
  return true;
}

// The lines to work on: the arguments, or else every line of stdin.
template <typename Fn>
void ForEachLine(const std::vector<std::string>& args, Fn fn) {
  if (!args.empty()) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      fn(args[i], "argument " + std::to_string(i + 1));
    }
    return;
  }
  std::string line;
  for (std::size_t n = 1; std::getline(std::cin, line); ++n) {
    fn(line, "line " + std::to_string(n));
  }
}

void Fail(const std::string& where, const std::string& what) {
  std::cerr << "wirekit parse: " << where << ": " << what << '\n';
  ExitCode() = kExitFailure;
}

void RunDecode(const std::vector<std::string>& lines, bool bJson, std::size_t maxDepth) {
  bool bFirst = true;
  ForEachLine(lines, [&](const std::string& line, const std::string& where) {
    if (line.empty()) {
      return;
    }
    if (line.find('\0') != std::string::npos || line.find('<') == std::string::npos) {
      Fail(where, "not a message line (no \"<\", or a zero byte)");
      return;
    }
    bool bWhole = true;
    if (bJson) {
      bWhole = PrintParseJson(std::cout, line.c_str(), maxDepth);
      std::cout << '\n';
    } else {
      if (!bFirst) {
        std::cout << '\n';
      }
      bFirst = false;
      bWhole = PrintParseTree(std::cout, line.c_str(), maxDepth);
    }
    if (!bWhole) {
      std::cout.flush();
      std::cerr << "wirekit parse: " << where << ": messages nested deeper than " << maxDepth
                << " levels are shown as raw values (see --max-depth)\n";
    }
  });
}

// name=text is a string property, name:=123 a number property.
bool AddArgument(Message& msg, const std::string& arg, std::string& error) {
  const std::size_t eq = arg.find('=');
  if (eq == std::string::npos) {
    error = "expected name=text or name:=number";
    return false;
  }
  const bool bNumber = eq > 0 && arg[eq - 1] == ':';
  const std::string name = arg.substr(0, bNumber ? eq - 1 : eq);
  const std::string text = arg.substr(eq + 1);
  if (name.empty()) {
    error = "empty property name";
    return false;
  }
  int result = 0;
  if (bNumber) {
    long number = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, number);
    if (text.empty() || ec != std::errc() || ptr != end) {
      error = "\"" + text + "\" is not a number in the range of a 64-bit long";
      return false;
    }
    result = msg.SetProperty(name.c_str(), number);
  } else {
    result = msg.SetProperty(name.c_str(), text.c_str());
  }
  if (result == 0) {
    error = "property name \"" + name + "\" repeated";
    return false;
  }
  return true;
}

void RunEncode(const std::vector<std::string>& words, bool bJson, std::size_t maxDepth) {
  if (bJson) {
    if (!words.empty()) {
      Fail("encode", "--json reads stdin and takes no arguments");
      return;
    }
    ForEachLine({}, [maxDepth](const std::string& line, const std::string& where) {
      if (line.empty()) {
        return;
      }
      const Json j = Json::parse(line, nullptr, false);
      Message msg;
      std::string error;
      if (j.is_discarded()) {
        Fail(where, "not valid JSON");
      } else if (!FromJson(j, msg, maxDepth, error)) {
        Fail(where, error);
      } else {
        std::cout << msg.Encode().View();
      }
    });
    return;
  }
  if (words.empty()) {
    Fail("encode", "an OPERATOR is needed (or --json)");
    return;
  }
  const std::string& op = words[0];
  if (op.find_first_of(" \n\r") != std::string::npos || op.find('\0') != std::string::npos ||
      (words.size() == 1 && op.find('>') != std::string::npos)) {
    Fail("encode", "the operator cannot hold a space, a line break, or \">\" without properties after it");
    return;
  }
  Message msg;
  msg.SetOperator(op.c_str());
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::string error;
    if (!AddArgument(msg, words[i], error)) {
      Fail("\"" + words[i] + "\"", error);
      return;
    }
  }
  std::cout << msg.Encode().View();
}

void SetupParse(CLI::App& app) {
  CLI::App* parse = app.add_subcommand("parse", "Decode and encode property message lines (CParse)");
  parse->require_subcommand(1);
  parse->footer(kJsonShape);

  struct Options {
    std::vector<std::string> words;
    bool bJson = false;
    std::size_t maxDepth = kDefaultMaxDepth;
  };
  static Options decode, encode;

  CLI::App* dec = parse->add_subcommand(
      "decode", "Print each message line as a tree: operator, then each property's name, kind and value, "
                "nested messages indented");
  dec->add_option("lines", decode.words, "Message lines (default: stdin, one per line)");
  dec->add_flag("--json", decode.bJson, "Print one JSON object per line instead");
  dec->add_option("--max-depth", decode.maxDepth,
                  "Show messages nested deeper than this many levels as raw values (each level is decoded from "
                  "its own text, so the work grows with the depth times the line)")
      ->capture_default_str();
  dec->callback([] { RunDecode(decode.words, decode.bJson, decode.maxDepth); });

  CLI::App* enc = parse->add_subcommand(
      "encode", "Print the line of a message: OPERATOR, then name=text (string) and name:=123 (number) "
                "properties in the order given");
  enc->add_option("words", encode.words, "OPERATOR [name=text | name:=123]...");
  enc->add_flag("--json", encode.bJson, "Read JSON objects (the shape decode --json prints) from stdin, one per line");
  enc->add_option("--max-depth", encode.maxDepth, "With --json: refuse messages nested deeper than this many levels")
      ->capture_default_str();
  enc->callback([] { RunEncode(encode.words, encode.bJson, encode.maxDepth); });
}

Registrar reg(&SetupParse);

}  // namespace
}  // namespace wirekit::tool
