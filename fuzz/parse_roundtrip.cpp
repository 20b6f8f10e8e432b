// Decode of any text, every getter on what it read, and the round trip:
// decoding the line that Encode makes of a decoded message gives the same
// operator and properties, for every message the line format can carry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "wirekit/parse/Parse.h"

namespace {

using wirekit::CParse;
using wirekit::CPropertyNode;
using wirekit::CString;

using Properties = std::vector<std::pair<std::string, std::string>>;

class Probe : public CParse {
 public:
  using CParse::ConvertString;
  using CParse::GetValue;
  using CParse::IsExist;

  Properties List() const {
    Properties list;
    for (const CPropertyNode* p = m_pHead->m_pNext; p != m_pHead; p = p->m_pNext) {
      if (p->m_pNext->m_pPrev != p || p->m_pPrev->m_pNext != p) {
        std::abort();
      }
      list.emplace_back(p->m_strName.Str(), p->m_strValue.Str());
    }
    return list;
  }
};

void Check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

// What the line format cannot carry (its writer adds no escape to operators
// or bare values):
// - an operator with a space: the first space ends the operator (Decode
//   itself never yields one, so this only states the rule);
// - an operator with ">" and no property after it: the first ">" ends it;
// - a bare last value with ">" after its first byte: a bare value that has
//   no space after it ends at the first ">". Decode yields one only when it
//   read the value up to a space and then dropped a broken property.
bool CarriedByTheFormat(const std::string& op, const Properties& props) {
  if (op.find(' ') != std::string::npos) {
    return false;
  }
  if (props.empty()) {
    return op.find('>') == std::string::npos;
  }
  const std::string& last = props.back().second;
  return last[0] == '"' || last.find('>', 1) == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Decode reads up to the first zero byte, as from any C string.
  const std::string text(reinterpret_cast<const char*>(data), size);
  Probe parse;
  Check(parse.Decode(text.c_str()) == 1);
  const Properties props = parse.List();

  for (const auto& [name, value] : props) {
    Check(!name.empty());
    Check(parse.IsExist(name.c_str()) == 1);
    CString stored;
    Check(parse.GetValue(name.c_str(), stored) == 1 && stored.Str() == value);
    CString string;
    Check(parse.GetProperty(name.c_str(), string) == 1);
    Check(parse.ConvertString(parse.ConvertString(string, 0), 1) == string);
    long number = 0;
    Check(parse.GetProperty(name.c_str(), number) == 1);
    Probe nested;
    Check(parse.GetProperty(name.c_str(), nested) == 1);
    nested.List();
    nested.Encode();
  }
  CString untouched("x");
  Check(parse.GetProperty("\x01 absent", untouched) == 0 && untouched == "x");

  const std::string op = parse.GetOperator().Str();
  if (CarriedByTheFormat(op, props)) {
    const CString line = parse.Encode();
    Probe again;
    again.Decode(line);
    Check(again.GetOperator().Str() == op);
    Check(again.List() == props);
    Check(again.Encode() == line);
  }
  return 0;
}
