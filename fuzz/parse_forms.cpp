// An object of CParse (which keeps a small message as the text of its line)
// and an object of a derived class (which keeps nodes) are given the same
// calls, read from the input; after each, every answer of the two must be
// the same. The input is a list of calls separated by \x01: a letter, then
// its text (a name and a value are separated by \x02):
//   D text          Decode
//   S name\x02value SetProperty with a string
//   N name\x02digits SetProperty with a number
//   M name\x02line  SetProperty with the message that line decodes to
//   R name          GetProperty of a nested message into the object itself
//   I               Initialize
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "support/Failure.h"
#include "support/RingNames.h"
#include "wirekit/parse/Parse.h"

const char* const fuzz::kTarget = "parse_forms";

namespace {

using wirekit::CParse;
using wirekit::CString;
using Derived = fuzz::RingParse;
using fuzz::Check;

void Compare(const CParse& plain, const Derived& derived) {
  Check(plain.Encode() == derived.Encode(), "Encode differs");
  Check(plain.GetOperator() == derived.GetOperator(), "GetOperator differs");
  std::vector<std::string> names = derived.Names();
  names.push_back("absent");
  names.push_back("");
  for (const std::string& name : names) {
    CString a("-");
    CString b("-");
    Check(plain.GetProperty(name.c_str(), a) == derived.GetProperty(name.c_str(), b) && a == b,
          "GetProperty of a string differs");
    long m = 1;
    long n = 1;
    Check(plain.GetProperty(name.c_str(), m) == derived.GetProperty(name.c_str(), n) && m == n,
          "GetProperty of a number differs");
    CParse x;
    CParse y;
    Check(plain.GetProperty(name.c_str(), x) == derived.GetProperty(name.c_str(), y) && x.Encode() == y.Encode(),
          "GetProperty of a nested message differs");
  }
}

void Apply(std::string_view call, CParse& plain, Derived& derived) {
  if (call.empty()) {
    return;
  }
  const std::string_view rest = call.substr(1);
  const std::size_t split = rest.find('\x02');
  const std::string name(rest.substr(0, split));
  const std::string value(split == std::string_view::npos ? std::string_view() : rest.substr(split + 1));
  switch (call[0]) {
    case 'D': {
      const std::string text(rest);
      plain.Decode(text.c_str());
      derived.Decode(text.c_str());
      break;
    }
    case 'S': {
      const CString strValue(value.data(), static_cast<int>(value.size()));
      Check(plain.SetProperty(name.c_str(), strValue) == derived.SetProperty(name.c_str(), strValue),
            "SetProperty of a string differs");
      break;
    }
    case 'N': {
      const long number = std::strtol(value.c_str(), nullptr, 10);
      Check(plain.SetProperty(name.c_str(), number) == derived.SetProperty(name.c_str(), number),
            "SetProperty of a number differs");
      break;
    }
    case 'M': {
      CParse inner;
      inner.Decode(value.c_str());
      Check(plain.SetProperty(name.c_str(), &inner) == derived.SetProperty(name.c_str(), &inner),
            "SetProperty of a nested message differs");
      break;
    }
    case 'R':
      Check(plain.GetProperty(name.c_str(), plain) == derived.GetProperty(name.c_str(), derived),
            "GetProperty into the object itself differs");
      break;
    case 'I':
      plain.Initialize();
      derived.Initialize();
      break;
    default:
      return;
  }
  Compare(plain, derived);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CParse plain;
  Derived derived;
  std::size_t at = 0;
  while (at <= input.size()) {
    const std::size_t end = input.find('\x01', at);
    const std::size_t stop = end == std::string_view::npos ? input.size() : end;
    Apply(input.substr(at, stop - at), plain, derived);
    at = stop + 1;
  }
  return 0;
}
