// The property list of CParse and its typed accessors. The ring keeps the
// order of the properties; the index beside it answers the name lookups so
// that adding n properties costs O(n), not the O(n^2) of walking the ring for
// every duplicate check; the arena holds the nodes, so that a message costs
// a few allocations, not one per property.
#include "wirekit/parse/Parse.h"

#include <array>
#include <charconv>
#include <climits>
#include <new>
#include <string_view>

#include "wirekit/parse/ParseLink.h"
#include "wirekit/parse/detail/Escape.h"
#include "wirekit/parse/detail/NestedText.h"
#include "wirekit/parse/detail/ScratchText.h"
#include "wirekit/parse/detail/ShortCopy.h"
#include "wirekit/parse/detail/TextSize.h"

namespace wirekit {

namespace {

// Values up to this size are quoted and escaped on the stack and copied
// into their node once; longer ones are built in a string of their own.
constexpr std::size_t kShortValue = 120;

// A double quote, the escape of text, a double quote, written at out (at
// most 2 * text.size() + 2 bytes); returns the end. The closing quote's
// byte is the room the escape may write past its end.
char* WriteQuotedEscape(std::string_view text, char* out) {
  *out++ = '"';
  out = detail::WriteEscapedWithSlack(text, out);
  *out++ = '"';
  return out;
}

// The quoted escape of text in strValue; false when it passes the longest
// text.
bool QuotedEscape(std::string_view text, CString& strValue) {
  return detail::FillText(strValue, detail::EscapedLength(text) + 2,
                          [text](char* out) { return WriteQuotedEscape(text, out); });
}

// Out of line: the rare case, kept off the path of plain names. An escape
// longer than the longest text gives an empty name, which is refused.
[[gnu::noinline]] std::string_view EscapeInto(std::string_view name, CString& strEscaped) {
  if (!detail::FillText(strEscaped, detail::EscapedLength(name),
                        [name](char* out) { return detail::WriteEscaped(name, out); })) {
    return {};
  }
  return strEscaped.View();
}

// The escape of name: the name itself when nothing in it needs an escape
// (names nearly always are plain), else its escape made in strEscaped.
// Empty (refused) for a name past the longest text.
std::string_view EscapedName(std::string_view name, CString& strEscaped) {
  if (name.size() > detail::kMaxText) {
    return {};
  }
  for (const char ch : name) {
    if (detail::kEscapeLetter[static_cast<unsigned char>(ch)] != 0) {
      return EscapeInto(name, strEscaped);
    }
  }
  return name;
}

// One compare instead of two.
bool IsDigit(char ch) { return static_cast<unsigned char>(ch - '0') <= 9; }

// The text read as atol reads it, up to its end or a zero byte: white space
// skipped (as in the C locale), an optional sign, then decimal digits up to
// the first other byte; 0 when no digit follows. Out of range, it gives
// LONG_MAX or LONG_MIN as strtol does (atol leaves that undefined).
long ReadLong(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) {
    ++p;
  }
  const bool bNegative = p != end && *p == '-';
  if (p != end && (*p == '-' || *p == '+')) {
    ++p;
  }
  // Up to 18 digits cannot overflow: read without checks first.
  const char* const pChecked = end - p > 18 ? p + 18 : end;
  unsigned long n = 0;
  for (; p != pChecked && IsDigit(*p); ++p) {
    n = n * 10 + static_cast<unsigned long>(*p - '0');
  }
  // Accumulated as a negative number from here: its range holds LONG_MIN.
  long m = -static_cast<long>(n);
  for (; p != end && IsDigit(*p); ++p) {
    const int digit = *p - '0';
    if (m < (LONG_MIN + digit) / 10) {
      return bNegative ? LONG_MIN : LONG_MAX;
    }
    m = m * 10 - digit;
  }
  if (bNegative) {
    return m;
  }
  return m == LONG_MIN ? LONG_MAX : -m;
}

}  // namespace

// As Initialize() would leave it, without the work of releasing nothing.
CParse::CParse() : m_pHead(&m_sentinel), m_strOperator("not_yet") {}

// ReleaseAll, less the resetting of the index and the arena, which go with
// the object.
CParse::~CParse() {
  if (m_pHead != nullptr && m_pHead->m_pNext != m_pHead) {
    DestroyNodes();
  }
}

void CParse::Initialize() {
  Clear();
  m_strOperator = "not_yet";
}

void CParse::Clear() {
  ReleaseAll();
  m_pHead = &m_sentinel;  // alone in its ring again: every node was destroyed
}

void CParse::ReleaseAll() {
  if (m_pHead == nullptr) {
    return;
  }
  DeleteAllProperties();
  m_pHead = nullptr;
}

void CParse::DeleteAllProperties() {
  m_propertyText.Clear();
  if (m_pHead->m_pNext != m_pHead) {
    DestroyNodes();
  }
  // Also for an empty ring: a derived class may have deleted every node
  // itself, leaving names in the index and rooms in the arena.
  m_index.Clear();
  m_arena.Reset();
}

void CParse::DestroyNodes() {
  for (CPropertyNode* pNode = m_pHead->m_pNext; pNode != m_pHead;) {
    CPropertyNode* pNext = pNode->m_pNext;
    if (detail::CNodeArena::OwnerOf(pNode) == &m_arena) {
      // Placed here as a CPropertyNode: destroyed (and unlinked) directly,
      // its room goes back with the arena's.
      pNode->CPropertyNode::~CPropertyNode();
    } else {
      delete pNode;  // linked in by a derived class, of whatever node class
    }
    pNode = pNext;
  }
}

CString CParse::GetOperator() const { return m_strOperator; }

void CParse::SetOperator(CString strOperator) { m_strOperator = std::move(strOperator); }

inline int CParse::NewTag(std::string_view name, std::size_t& nHash) const {
  // An empty name is refused like a duplicate: the new node's own empty name
  // would match it.
  if (name.empty()) {
    return kRefused;
  }
  if (!IndexAnswers()) {
    return WalkFind(name) == nullptr ? kUnindexed : kRefused;
  }
  return IndexedTag(name, nHash);
}

void CParse::MakeNodes() {
  const std::size_t count = m_propertyText.Count();
  // Cleared first: should a node not be made, the ring holds what was linked.
  m_propertyText.Clear();
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view name = m_propertyText.Name(i);
    Link(name, m_propertyText.Value(i), detail::CPropertyIndex::TagOf(name), 0);
  }
}

int CParse::AddProperty(CString strName, CString strValue) {
  if (strName.View().size() > detail::kMaxText || strValue.View().size() > detail::kMaxText) {
    return 0;
  }
  std::size_t nHash = 0;
  const int tag = NewTag(strName.View(), nHash);
  if (tag == kRefused) {
    return 0;
  }
  Link(std::move(strName), std::move(strValue), tag, nHash);
  return 1;
}

// Inline, as AddNamed and AddToText are: every property a setter adds to
// a small message passes here, and the calls cost about half as much as the
// append.
template <typename Write>
[[gnu::always_inline]] inline int CParse::WriteToText(std::string_view name, std::size_t nMaxValue, Write write) {
  if (m_propertyText.Count() == 0 && (m_pHead->m_pNext != m_pHead || !IndexAnswers())) {
    return kNotWritten;
  }
  switch (m_propertyText.AppendWritten(name, nMaxValue, write)) {
    case detail::CPropertyText::Added::kYes:
      return 1;
    case detail::CPropertyText::Added::kRefused:
      return 0;
    case detail::CPropertyText::Added::kFull:
      break;
  }
  return kNotWritten;
}

[[gnu::always_inline]] inline int CParse::AddToText(std::string_view name, std::string_view value) {
  const int written = WriteToText(name, value.size(), [value](char* out) { return detail::Put(value, out); });
  if (written != kNotWritten) {
    return written;
  }
  MakeNodes();  // nothing to make when the message has nodes already
  return kToNodes;
}

[[gnu::always_inline]] inline int CParse::AddNamed(std::string_view name, std::string_view value) {
  if (const int added = AddToText(name, value); added != kToNodes) {
    return added;
  }
  std::size_t nHash = 0;
  const int tag = NewTag(name, nHash);
  if (tag == kRefused) {
    return 0;
  }
  Link(name, value, tag, nHash);
  return 1;
}

int CParse::AddNamed(std::string_view name, CString&& strValue) {
  if (const int added = AddToText(name, strValue.View()); added != kToNodes) {
    return added;
  }
  std::size_t nHash = 0;
  const int tag = NewTag(name, nHash);
  if (tag == kRefused) {
    return 0;
  }
  Link(name, std::string_view(), tag, nHash)->m_strValue = std::move(strValue);
  return 1;
}

bool CParse::FindNodeValue(std::string_view name, std::string_view& value) const {
  const CPropertyNode* pNode = FindNode(name);
  if (pNode == nullptr) {
    return false;
  }
  value = pNode->m_strValue.View();
  return true;
}

int CParse::IsExist(CString strName) const {
  std::string_view value;
  return FindValue(strName.View(), value) ? 1 : 0;
}

int CParse::GetValue(CString strName, CString& strValue) const {
  std::string_view value;
  if (!FindValue(strName.View(), value)) {
    return 0;
  }
  strValue = CString(value);
  return 1;
}

int CParse::SetString(std::string_view plainName, std::string_view text) {
  CString strEscaped;
  const std::string_view name = EscapedName(plainName, strEscaped);
  // Escaped straight into a small message's text, when its longest escape
  // fits there; else made where it is measured: on the stack when short.
  auto writeQuoted = [text](char* out) { return WriteQuotedEscape(text, out); };
  if (const int written = WriteToText(name, 2 * text.size() + 2, writeQuoted); written != kNotWritten) {
    return written;
  }
  if (text.size() > kShortValue) {
    CString strQuoted;
    return QuotedEscape(text, strQuoted) ? AddNamed(name, std::move(strQuoted)) : 0;
  }
  std::array<char, 2 * kShortValue + 2> quoted;
  const char* end = writeQuoted(quoted.data());
  return AddNamed(name, std::string_view(quoted.data(), static_cast<std::size_t>(end - quoted.data())));
}

int CParse::SetNumber(std::string_view plainName, long nValue) {
  CString strEscaped;
  const std::string_view name = EscapedName(plainName, strEscaped);
  // "%ld" digits: long is 64 bits here, and every value must read back
  // whole. Written straight into a small message's text when they fit.
  constexpr std::size_t kMostDigits = 20;  // "-9223372036854775808"
  auto writeDigits = [nValue](char* out) { return std::to_chars(out, out + kMostDigits, nValue).ptr; };
  if (const int written = WriteToText(name, kMostDigits, writeDigits); written != kNotWritten) {
    return written;
  }
  char digits[kMostDigits];
  const char* end = writeDigits(digits);
  return AddNamed(name, std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

int CParse::SetNested(std::string_view plainName, const CParse* pParse) {
  if (pParse == nullptr) {
    return 0;
  }
  // Written in scratch room rather than through Encode: one string less.
  detail::CScratchText line;
  const std::size_t size = pParse->WriteLine(line);
  if (size == 0) {
    return 0;  // a line past the longest text
  }
  CString strEscaped;
  const std::string_view name = EscapedName(plainName, strEscaped);
  // Marked straight into a small message's text, when its longest marking
  // fits there.
  const std::string_view nested = detail::NestedLine(std::string_view(line.Data(), size));
  auto writeMarked = [nested](char* out) { return detail::WriteQuotedNested(nested, out); };
  if (const int written = WriteToText(name, 2 * nested.size() + 2, writeMarked); written != kNotWritten) {
    return written;
  }
  CString strValue;
  if (!detail::QuotedNested(nested, strValue)) {
    return 0;  // a value past the longest text
  }
  return AddNamed(name, std::move(strValue));
}

int CParse::GetString(std::string_view name, CString& strValue) const {
  std::string_view stored;
  if (!FindValue(name, stored)) {
    return 0;
  }
  // Drops the first and the last byte (the quotes of a stored string; not
  // checked) and unescapes the rest straight into strValue. strValue may be
  // the very string it comes from: it is then longer than the text, so its
  // room stays where it is, and the unescape never writes past its reading.
  const std::string_view inner = stored.size() > 2 ? stored.substr(1, stored.size() - 2) : std::string_view();
  // Only a derived class can store a value past the longest text; its
  // string is refused like one that cannot be held.
  return detail::FillText(strValue, inner.size(), [inner](char* out) { return detail::WriteUnescaped(inner, out); })
             ? 1
             : 0;
}

int CParse::GetNumber(std::string_view name, long& nValue) const {
  std::string_view stored;
  if (!FindValue(name, stored)) {
    return 0;
  }
  nValue = ReadLong(stored);
  return 1;
}

int CParse::GetNested(std::string_view name, CParse& rParse) const {
  std::string_view stored;
  if (!FindValue(name, stored)) {
    return 0;
  }
  // What Decode would read of the stored text (up to its first zero byte),
  // with the markers of the first level restored, in scratch room: rParse
  // may be this very object, and the stored text is left as it is.
  stored = detail::UpToZero(stored);
  detail::CScratchText text(stored.size());
  const std::size_t size = detail::RestoreFirstLevel(stored, text.Data());
  rParse.Clear();
  rParse.DecodeText(std::string_view(text.Data(), size));
  return 1;
}

}  // namespace wirekit
