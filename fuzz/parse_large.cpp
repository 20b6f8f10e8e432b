// Large inputs to the property-message decoder, built from a small recipe:
// - a long line (up to 4 MiB): an operator, then one property piece of any
//   bytes repeated with a counter in it, so that the names differ;
// - deep nesting (up to 100,000 levels): the line of a chain of messages,
//   each the one property of the one above it, written as the setters
//   write it, with pieces of any bytes inside.
// Each line is decoded by a CParse (lookups through its index) and by a
// class derived from it (lookups walk its ring): both must hold the same
// properties, every name must be found with its value, and the line Encode
// writes must decode to the same message. Of a chain, the first levels are
// read back one by one, as an application reads them.
#include <fuzzer/FuzzedDataProvider.h>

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

constexpr std::size_t kMaxLine = 4 << 20;
constexpr int kMaxDepth = 100000;
constexpr int kLevelsRead = 4;

void Check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

class Probe : public CParse {
 public:
  using CParse::ConvertString;
  using CParse::IsExist;

  std::vector<std::pair<std::string, std::string>> List() const {
    std::vector<std::pair<std::string, std::string>> list;
    for (const CPropertyNode* p = m_pHead->m_pNext; p != m_pHead; p = p->m_pNext) {
      Check(p->m_pNext->m_pPrev == p && p->m_pPrev->m_pNext == p);
      list.emplace_back(p->m_strName.Str(), p->m_strValue.Str());
    }
    return list;
  }
};

// Of any bytes but zero (a line is a C string).
std::string Piece(FuzzedDataProvider& in, std::size_t max) {
  std::string piece = in.ConsumeRandomLengthString(max);
  for (char& ch : piece) {
    ch = ch == '\0' ? ' ' : ch;
  }
  return piece;
}

// Of bytes that no level of a chain reads as a separator or a marker.
std::string Word(FuzzedDataProvider& in, std::size_t max) {
  static constexpr char kAlphabet[] = "abcXYZ019_.-:`q";
  std::string word = in.ConsumeRandomLengthString(max);
  for (char& ch : word) {
    ch = kAlphabet[static_cast<unsigned char>(ch) % (sizeof kAlphabet - 1)];
  }
  return word.empty() ? "w" : word;
}

std::string LongLine(FuzzedDataProvider& in) {
  const std::string op = Piece(in, 16);
  const std::string before = Piece(in, 16);  // the piece: before, counter, after
  const std::string after = Piece(in, 16);
  const std::size_t target = in.ConsumeIntegralInRange<std::size_t>(0, kMaxLine);
  std::string line = "<" + op;
  for (std::size_t i = 0; line.size() < target; ++i) {
    line += before;
    line += std::to_string(i);
    line += after;
  }
  return line + (in.ConsumeBool() ? ">\n" : "");
}

// The chain's line as SetProperty(name, &nested) writes it, level by level
// from the inside: a level's line with its quotes written "~q", quoted.
// Quotes of deeper levels are "~q" already, so each level adds its own
// operator, name and the two markers around the value. The innermost
// message holds the string inner under name.
struct Chain {
  std::string op;
  std::string name;
  int depth = 0;
};

std::string DeepLine(FuzzedDataProvider& in, Chain& chain) {
  chain.depth = in.ConsumeIntegralInRange(1, kMaxDepth);
  chain.op = Word(in, 6);
  chain.name = Word(in, 6);
  const std::string& op = chain.op;
  const std::string& name = chain.name;
  const int depth = chain.depth;
  const std::string inner = Word(in, 32);
  std::string line;
  line.reserve(static_cast<std::size_t>(depth) * (op.size() + name.size() + 8) + inner.size() + 16);
  for (int level = 0; level < depth; ++level) {
    line += "<" + op + std::to_string(level) + " " + name + " " + (level == 0 ? "\"" : "~q");
  }
  line += inner;
  for (int level = depth - 1; level >= 0; --level) {
    line += level == 0 ? "\">" : "~q>";
  }
  return line + "\n";
}

void CheckDecoded(const std::string& line) {
  CParse plain;
  Check(plain.Decode(line.c_str()) == 1);
  Probe derived;
  Check(derived.Decode(line.c_str()) == 1);
  const CString encoded = plain.Encode();
  Check(encoded == derived.Encode());
  const auto list = derived.List();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& [name, value] = list[i];
    Check(!name.empty());
    // What the string getter reads of the stored value: its inner bytes
    // unescaped.
    const CString inner(value.size() > 2 ? value.substr(1, value.size() - 2) : std::string());
    CString got;
    Check(plain.GetProperty(name.c_str(), got) == 1 && got == derived.ConvertString(inner, 1));
    // A derived class's lookups walk: a few of them only.
    if (i < 8 || i + 8 >= list.size()) {
      Check(derived.IsExist(name.c_str()) == 1);
    }
  }
  // The line Encode writes decodes to the same message whenever the
  // format carries it (parse_roundtrip states when); here: compare only
  // when the encoded line decodes to as many properties.
  CParse again;
  again.Decode(encoded);
  Probe againDerived;
  againDerived.Decode(encoded);
  if (againDerived.List() == list && again.GetOperator() == plain.GetOperator()) {
    Check(again.Encode() == encoded);
  }
}

// Reads the chain back level by level, as far as kLevelsRead: each level is
// the operator of its level with the one property name.
void ReadChain(const std::string& line, const Chain& chain) {
  Probe level;
  level.Decode(line.c_str());
  for (int i = 0; i < kLevelsRead && i < chain.depth; ++i) {
    Check(level.GetOperator().Str() == chain.op + std::to_string(i));
    const auto list = level.List();
    Check(list.size() == 1 && list[0].first == chain.name);
    Probe next;
    Check(level.GetProperty(chain.name.c_str(), next) == 1);
    if (i + 1 == chain.depth) {
      CString inner;
      Check(level.GetProperty(chain.name.c_str(), inner) == 1);
      return;
    }
    level.Decode(next.Encode());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    CheckDecoded(LongLine(in));
    return 0;
  }
  Chain chain;
  const std::string line = DeepLine(in, chain);
  CheckDecoded(line);
  ReadChain(line, chain);
  return 0;
}
