#include "ParsePrint.h"

#include <charconv>

#include "wirekit/parse/Parse.h"

namespace wirekit::tool {
namespace {

using Json = nlohmann::ordered_json;

// A decoded message read through its stored names and value texts.
class Readable : public CParse {
 public:
  explicit Readable(std::string_view line) { Decode(std::string(line).c_str()); }
  Readable() = default;

  template <typename Fn>
  void ForEach(Fn fn) const {
    for (const CPropertyNode* p = m_pHead->m_pNext; p != m_pHead; p = p->m_pNext) {
      fn(p->m_strName, p->m_strValue);
    }
  }
  CString StoredString(const CString& text) const { return "\"" + ConvertString(text, 0) + "\""; }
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
  Readable nested;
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
// exactly this text; anything else is shown raw.
void Classify(const Readable& msg, const CString& name, const CString& stored, Value& value) {
  const std::string_view s = stored.View();
  value.text = stored;
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
    if (s[1] == '<') {
      msg.GetProperty(name, value.nested);
      if (StoredMessage(value.nested) == stored) {
        value.kind = Kind::kMessage;
      }
      return;
    }
    CString text;
    msg.GetProperty(name, text);
    if (msg.StoredString(text) == stored) {
      value.kind = Kind::kString;
      value.text = text;
    }
    return;
  }
  msg.GetProperty(name, value.number);
  if (StoredNumber(value.number) == stored) {
    value.kind = Kind::kNumber;
  }
}


void PrintProperties(std::ostream& out, const Readable& msg, int depth) {
  const std::string indent(static_cast<std::size_t>(depth) * 2 + 2, ' ');
  msg.ForEach([&](const CString& name, const CString& stored) {
    Value value;
    Classify(msg, name, stored, value);
    out << indent << Printable(name.View(), false) << " (" << KindName(value.kind) << "): ";
    switch (value.kind) {
      case Kind::kString:
      case Kind::kRaw: out << Printable(value.text.View(), true) << '\n'; break;
      case Kind::kNumber: out << value.number << '\n'; break;
      case Kind::kMessage:
        out << Printable(value.nested.GetOperator().View(), false) << '\n';
        PrintProperties(out, value.nested, depth + 1);
        break;
    }
  });
}

Json ToJson(const Readable& msg) {
  Json props = Json::array();
  msg.ForEach([&](const CString& name, const CString& stored) {
    Value value;
    Classify(msg, name, stored, value);
    Json prop = {{"name", BytesToUtf8(name.View())}, {"kind", KindName(value.kind)}};
    switch (value.kind) {
      case Kind::kString:
      case Kind::kRaw: prop["value"] = BytesToUtf8(value.text.View()); break;
      case Kind::kNumber: prop["value"] = value.number; break;
      case Kind::kMessage: prop["value"] = ToJson(value.nested); break;
    }
    props.push_back(std::move(prop));
  });
  return {{"operator", BytesToUtf8(msg.GetOperator().View())}, {"properties", std::move(props)}};
}

std::string_view BeforeZero(std::string_view line) { return line.substr(0, line.find('\0')); }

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

void PrintParseTree(std::ostream& out, std::string_view line) {
  const Readable msg(BeforeZero(line));
  const CString op = msg.GetOperator();
  out << (op.IsEmpty() ? std::string("\"\"") : Printable(op.View(), false)) << '\n';
  PrintProperties(out, msg, 0);
}

Json ParseToJson(std::string_view line) { return ToJson(Readable(BeforeZero(line))); }

}  // namespace wirekit::tool
