// Nested messages, two ways from the same bytes:
// 1. the bytes as a line: Decode, then read every property back as a
//    nested message, level by level, down to a fixed depth (TranslateParse
//    and Decode on whatever the values hold);
// 2. the bytes as a recipe for a tree of messages built with the setters:
//    encoded, decoded and read back level by level, every operator, name and
//    value of every level must come back.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/RingNames.h"
#include "wirekit/parse/Parse.h"

namespace {

using wirekit::CParse;
using wirekit::CString;

constexpr int kMaxDepth = 5;

class Probe : public fuzz::RingParse {
 public:
  using CParse::ConvertString;
};

void Check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

void ReadNested(const Probe& parse, int depth) {
  parse.Encode();
  if (depth == kMaxDepth) {
    return;
  }
  for (const std::string& name : parse.Names()) {
    Probe nested;
    Check(parse.GetProperty(name.c_str(), nested) == 1);
    ReadNested(nested, depth + 1);
  }
}

struct Node;
struct Property {
  std::string name;  // as given to the setter
  int kind = 0;      // 0 string, 1 number, 2 nested message
  std::string text;
  long number = 0;
  std::unique_ptr<Node> child;
};
struct Node {
  std::string op;
  std::vector<Property> props;
};

// Inside a nested message a quote is written "~q", so the two bytes ~q in an
// operator, name or string of a nested level cannot be told apart from a
// quote: the tree leaves the "q" out there (a lone "~" stays). Zero bytes
// are left out everywhere (a C string ends there).
std::string Clean(const std::string& text, bool bNested) {
  std::string out;
  for (const char ch : text) {
    if (ch == '\0' || (bNested && ch == 'q' && !out.empty() && out.back() == '~')) {
      continue;
    }
    out += ch;
  }
  return out;
}

// Operators go into the line unescaped; the format carries operators made of
// bytes that are not space, quote or angle brackets.
std::string Operator(FuzzedDataProvider& in, bool bNested) {
  static constexpr char kAlphabet[] = "abcXYZ019_.-:~q`";
  std::string op = in.ConsumeRandomLengthString(8);
  for (char& ch : op) {
    ch = kAlphabet[static_cast<unsigned char>(ch) % (sizeof kAlphabet - 1)];
  }
  return Clean(op, bNested);
}

// Names and strings of any bytes.
std::string Text(FuzzedDataProvider& in, std::size_t max, bool bNested) {
  return Clean(in.ConsumeRandomLengthString(max), bNested);
}

std::unique_ptr<Node> Build(FuzzedDataProvider& in, int depth) {
  auto node = std::make_unique<Node>();
  const bool bNested = depth > 0;
  node->op = Operator(in, bNested);
  const int count = in.ConsumeIntegralInRange(0, 5);
  for (int i = 0; i < count && in.remaining_bytes() > 0; ++i) {
    Property prop;
    prop.name = Text(in, 6, bNested);
    prop.kind = in.ConsumeIntegralInRange(0, depth + 1 < kMaxDepth ? 2 : 1);
    if (prop.kind == 0) {
      prop.text = Text(in, 12, bNested);
    } else if (prop.kind == 1) {
      prop.number = in.ConsumeIntegral<long>();
    } else {
      prop.child = Build(in, depth + 1);
    }
    node->props.push_back(std::move(prop));
  }
  return node;
}

// Fills parse from the tree; drops from the tree the properties that the
// setters refuse (empty or repeated escaped names).
void Fill(Node& node, Probe& parse) {
  parse.SetOperator(node.op.c_str());
  std::set<std::string> names;
  std::vector<Property> kept;
  for (Property& prop : node.props) {
    const CString name(prop.name.c_str());
    const std::string stored = parse.ConvertString(name, 0).Str();
    const bool fresh = !stored.empty() && names.insert(stored).second;
    int result = 0;
    if (prop.kind == 0) {
      result = parse.SetProperty(name, CString(prop.text.c_str()));
    } else if (prop.kind == 1) {
      result = parse.SetProperty(name, prop.number);
    } else {
      Probe child;
      Fill(*prop.child, child);
      result = parse.SetProperty(name, &child);
    }
    Check(result == (fresh ? 1 : 0));
    if (fresh) {
      kept.push_back(std::move(prop));
    }
  }
  node.props = std::move(kept);
}

void Verify(const Node& node, const Probe& parse) {
  Check(parse.GetOperator().Str() == node.op);
  const std::vector<std::string> names = parse.Names();
  Check(names.size() == node.props.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const Property& prop = node.props[i];
    Check(names[i] == parse.ConvertString(prop.name.c_str(), 0).Str());
    if (prop.kind == 0) {
      CString text;
      Check(parse.GetProperty(names[i].c_str(), text) == 1 && text.Str() == prop.text);
    } else if (prop.kind == 1) {
      long number = 0;
      Check(parse.GetProperty(names[i].c_str(), number) == 1 && number == prop.number);
    } else {
      Probe child;
      Check(parse.GetProperty(names[i].c_str(), child) == 1);
      Verify(*prop.child, child);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Probe decoded;
  decoded.Decode(text.c_str());
  ReadNested(decoded, 0);

  FuzzedDataProvider in(data, size);
  const std::unique_ptr<Node> tree = Build(in, 0);
  Probe built;
  Fill(*tree, built);
  Probe back;
  back.Decode(built.Encode());
  Verify(*tree, back);
  return 0;
}
