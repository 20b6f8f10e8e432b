#include "ParsePrint.h"

#include <charconv>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <vector>

#include "wirekit/parse/Parse.h"

namespace wirekit::tool {
namespace {

// A decoded message read through its ring: its stored names and value texts
// are read where they are (no lookup by name), and each property is deleted
// once it has been shown, so that a nested value's text is given back before
// the level below it is shown.
class Readable : public CParse {
 public:
  using CParse::ConvertString;
  using CParse::TranslateParse;

  CPropertyNode* First() const { return m_pHead->m_pNext; }
  bool IsEnd(const CPropertyNode* p) const { return p == m_pHead; }
};

enum class Kind { kString, kNumber, kMessage, kRaw };

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kString: return "string";
    case Kind::kNumber: return "number";
    case Kind::kMessage: return "message";
    case Kind::kRaw: break;
  }
  return "raw";
}

struct Value {
  Kind kind = Kind::kRaw;
  CString text;
  long number = 0;
  std::unique_ptr<Readable> nested;
};

CString StoredNumber(long n) {
  char digits[24];
  const char* end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  return CString(digits, static_cast<int>(end - digits));
}

CString StoredMessage(const CParse& nested) {
  CString line = nested.Encode();
  line.TrimRight('\n');
  line.Replace("\"", "~q");
  return "\"" + line + "\"";
}

// A value counts as a kind only when that kind's setter would have stored
// exactly this text; anything else is shown raw. Each kind is read back as
// its getter reads it. A nested message is decoded only when bNest; false in
// bCut when one was not.
Value Classify(const Readable& msg, const CString& stored, bool bNest, bool& bCut) {
  const std::string_view s = stored.View();
  Value value;
  value.text = stored;
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
    if (s[1] == '<') {
      if (!bNest) {
        bCut = true;
        return value;
      }
      CString text = stored;
      msg.TranslateParse(text);
      value.nested = std::make_unique<Readable>();
      value.nested->Decode(text);
      if (StoredMessage(*value.nested) == stored) {
        value.kind = Kind::kMessage;
      } else {
        value.nested.reset();
      }
      return value;
    }
    CString text = msg.ConvertString(CString(s.substr(1, s.size() - 2)), 1);
    if ("\"" + msg.ConvertString(text, 0) + "\"" == stored) {
      value.kind = Kind::kString;
      value.text = std::move(text);
    }
    return value;
  }
  // As the number getter reads it: leading white space, a sign, digits;
  // beyond the range of long, LONG_MIN or LONG_MAX.
  value.number = std::strtol(stored.GetString(), nullptr, 10);
  if (StoredNumber(value.number) == stored) {
    value.kind = Kind::kNumber;
  }
  return value;
}

// Visits every property of the message of pszLine and of the messages nested
// in it, depth first, with an explicit stack of the levels being shown:
//   sink.Begin(op)                      the line's own message
//   sink.Property(name, value, depth)   a property of a level-depth message
//                                       (a nested one: its level follows)
//   sink.End(depth)                     the level-depth message is done
// Returns false when a message below maxDepth was shown raw.
template <typename Sink>
bool Walk(const char* pszLine, std::size_t maxDepth, Sink& sink) {
  // A level whose last property was a nested message lets go of its own
  // message while the levels below it are shown: only its end is left.
  struct Level {
    std::unique_ptr<Readable> msg;  // null once nothing is left but the end
    CPropertyNode* next;
  };
  bool bCut = false;
  std::vector<Level> levels;
  auto root = std::make_unique<Readable>();
  root->Decode(pszLine);
  sink.Begin(root->GetOperator());
  CPropertyNode* first = root->First();
  levels.push_back(Level{std::move(root), first});
  while (!levels.empty()) {
    Level& level = levels.back();
    const std::size_t depth = levels.size() - 1;
    CPropertyNode* node = level.next;
    if (level.msg == nullptr || level.msg->IsEnd(node)) {
      sink.End(depth);
      levels.pop_back();
      continue;
    }
    level.next = node->m_pNext;
    Value value = Classify(*level.msg, node->m_strValue, depth < maxDepth, bCut);
    sink.Property(node->m_strName, value, depth);
    delete node;  // shown: its text goes before the next level is decoded
    if (value.kind == Kind::kMessage) {
      if (level.msg->IsEnd(level.next)) {
        level.msg.reset();
      }
      CPropertyNode* nestedFirst = value.nested->First();
      levels.push_back(Level{std::move(value.nested), nestedFirst});
    }
  }
  return !bCut;
}

// Output gathered in a buffer and written in large pieces.
class Output {
 public:
  explicit Output(std::ostream& out) : m_out(out) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() { Flush(); }

  std::string& Text() { return m_buffer; }
  void Written() {
    if (m_buffer.size() >= kFlushAt) {
      Flush();
    }
  }
  void Flush() {
    m_out.write(m_buffer.data(), static_cast<std::streamsize>(m_buffer.size()));
    m_buffer.clear();
  }

 private:
  static constexpr std::size_t kFlushAt = 64 * 1024;
  std::ostream& m_out;
  std::string m_buffer;
};

class TreeSink {
 public:
  explicit TreeSink(std::ostream& out) : m_out(out) {}

  void Begin(const CString& op) {
    m_out.Text() += op.IsEmpty() ? std::string("\"\"") : Printable(op.View(), false);
    m_out.Text() += '\n';
  }
  void Property(const CString& name, const Value& value, std::size_t depth) {
    std::string& text = m_out.Text();
    text.append(depth * 2 + 2, ' ');
    text += Printable(name.View(), false);
    text += " (";
    text += KindName(value.kind);
    text += "): ";
    switch (value.kind) {
      case Kind::kString:
      case Kind::kRaw: text += Printable(value.text.View(), true); break;
      case Kind::kNumber: text += std::to_string(value.number); break;
      case Kind::kMessage: text += Printable(value.nested->GetOperator().View(), false); break;
    }
    text += '\n';
    m_out.Written();
  }
  void End(std::size_t) {}

 private:
  Output m_out;
};

// JSON text as nlohmann::json writes it: the bytes as code points, UTF-8
// encoded; quote, backslash and control characters escaped.
void AppendJsonString(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : bytes) {
    const auto byte = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 15];
        } else if (byte < 0x80) {
          out += ch;
        } else {
          out += static_cast<char>(0xC0 | (byte >> 6));
          out += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
  }
  out += '"';
}

class JsonSink {
 public:
  explicit JsonSink(std::ostream& out) : m_out(out) {}

  void Begin(const CString& op) { Open(op); }
  void Property(const CString& name, const Value& value, std::size_t depth) {
    std::string& text = m_out.Text();
    if (!m_bFirst[depth]) {
      text += ',';
    }
    m_bFirst[depth] = false;
    text += "{\"name\":";
    AppendJsonString(text, name.View());
    text += ",\"kind\":\"";
    text += KindName(value.kind);
    text += "\",\"value\":";
    switch (value.kind) {
      case Kind::kString:
      case Kind::kRaw:
        AppendJsonString(text, value.text.View());
        text += '}';
        break;
      case Kind::kNumber:
        text += std::to_string(value.number);
        text += '}';
        break;
      case Kind::kMessage: Open(value.nested->GetOperator()); break;
    }
    m_out.Written();
  }
  void End(std::size_t depth) {
    m_out.Text() += depth > 0 ? "]}}" : "]}";
    m_bFirst.pop_back();
    m_out.Written();
  }

 private:
  // A message object up to its first property.
  void Open(const CString& op) {
    std::string& text = m_out.Text();
    text += "{\"operator\":";
    AppendJsonString(text, op.View());
    text += ",\"properties\":[";
    m_bFirst.push_back(true);
  }

  Output m_out;
  std::vector<bool> m_bFirst;  // per open level: no property written yet
};

std::string BeforeZero(std::string_view line) { return std::string(line.substr(0, line.find('\0'))); }

}  // namespace

std::string Printable(std::string_view bytes, bool quoted) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = quoted ? "\"" : "";
  for (const char ch : bytes) {
    const auto byte = static_cast<unsigned char>(ch);
    switch (ch) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += quoted ? "\\\"" : "\""; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += "\\x";
          out += kHex[byte >> 4];
          out += kHex[byte & 15];
        } else {
          out += ch;
        }
    }
  }
  return quoted ? out + "\"" : out;
}

std::string BytesToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x80) {
      out += ch;
    } else {
      out += static_cast<char>(0xC0 | (byte >> 6));
      out += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return out;
}

bool PrintParseTree(std::ostream& out, const char* pszLine, std::size_t maxDepth) {
  TreeSink sink(out);
  return Walk(pszLine, maxDepth, sink);
}

bool PrintParseJson(std::ostream& out, const char* pszLine, std::size_t maxDepth) {
  JsonSink sink(out);
  return Walk(pszLine, maxDepth, sink);
}

bool PrintParseTree(std::ostream& out, std::string_view line, std::size_t maxDepth) {
  return PrintParseTree(out, BeforeZero(line).c_str(), maxDepth);
}

bool PrintParseJson(std::ostream& out, std::string_view line, std::size_t maxDepth) {
  return PrintParseJson(out, BeforeZero(line).c_str(), maxDepth);
}

nlohmann::ordered_json ParseToJson(std::string_view line) {
  // The streamed text read back: its parser, like the walk, keeps no stack
  // of calls.
  std::ostringstream text;
  PrintParseJson(text, line);
  return nlohmann::ordered_json::parse(text.str());
}

}  // namespace wirekit::tool
