// The property list of CParse and its typed accessors. The ring keeps the
// order of the properties; the index beside it answers the name lookups so
// that adding n properties costs O(n), not the O(n^2) of walking the ring for
// every duplicate check.
#include "wirekit/parse/Parse.h"

#include <charconv>
#include <climits>
#include <memory>
#include <string_view>
#include <type_traits>

#include "wirekit/parse/Escape.h"

namespace wirekit {

namespace {

// A double quote, the escape of text, a double quote: a stored string.
CString QuotedEscape(std::string_view text) {
  const std::size_t length = detail::EscapedLength(text) + 2;
  CString strValue;
  char* out = strValue.GetBuffer(static_cast<int>(length));
  *out++ = '"';
  out = detail::WriteEscaped(text, out);
  *out = '"';
  strValue.ReleaseBuffer(static_cast<int>(length));
  return strValue;
}

// A double quote, line with its final newlines dropped and each double quote
// written "~q", a double quote: a stored nested message. Its spaces and
// angle brackets stay; only its quotes would end the outer value early.
CString QuotedNested(std::string_view line) {
  while (!line.empty() && line.back() == '\n') {
    line.remove_suffix(1);
  }
  std::size_t length = line.size() + 2;
  for (const char ch : line) {
    length += ch == '"' ? 1 : 0;
  }
  CString strValue;
  char* out = strValue.GetBuffer(static_cast<int>(length));
  *out++ = '"';
  for (const char ch : line) {
    if (ch == '"') {
      *out++ = '~';
      *out++ = 'q';
    } else {
      *out++ = ch;
    }
  }
  *out = '"';
  strValue.ReleaseBuffer(static_cast<int>(length));
  return strValue;
}

// The text read as atol reads it: white space skipped (as in the C locale),
// an optional sign, then decimal digits up to the first other byte; 0 when
// no digit follows. Out of range, it gives LONG_MAX or LONG_MIN as strtol
// does (atol leaves that undefined).
long ReadLong(const char* psz) {
  while (*psz == ' ' || (*psz >= '\t' && *psz <= '\r')) {
    ++psz;
  }
  const bool bNegative = *psz == '-';
  if (*psz == '-' || *psz == '+') {
    ++psz;
  }
  // Accumulated as a negative number: its range holds LONG_MIN.
  long n = 0;
  for (; *psz >= '0' && *psz <= '9'; ++psz) {
    const int digit = *psz - '0';
    if (n < (LONG_MIN + digit) / 10) {
      return bNegative ? LONG_MIN : LONG_MAX;
    }
    n = n * 10 - digit;
  }
  if (bNegative) {
    return n;
  }
  return n == LONG_MIN ? LONG_MAX : -n;
}

}  // namespace

// As Initialize() would leave it, without the work of releasing nothing.
CParse::CParse() : m_pHead(&m_sentinel), m_strOperator("not_yet") {}

CParse::~CParse() { ReleaseAll(); }

void CParse::Initialize() {
  ReleaseAll();
  m_strOperator = "not_yet";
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
  while (m_pHead->m_pNext != m_pHead) {
    delete m_pHead->m_pNext;  // the node's destructor unlinks it
  }
  m_index.Clear();
}

CString CParse::GetOperator() const { return m_strOperator; }

void CParse::SetOperator(CString strOperator) { m_strOperator = std::move(strOperator); }

int CParse::AddProperty(CString strName, CString strValue) {
  // An empty name is refused like a duplicate: the new node's own empty name
  // would match it.
  if (strName.IsEmpty() || m_index.Find(m_pHead, strName.View()) != nullptr) {
    return 0;
  }
  Link(std::move(strName), std::move(strValue));
  return 1;
}

namespace {

// One of 64 bits for a name, from its length and first byte: cheaper than
// the walk of the list that a clear bit saves.
std::uint64_t NameBit(std::string_view name) {
  return std::uint64_t{1} << ((name.size() * 7 + static_cast<unsigned char>(name.front())) & 63);
}

}  // namespace

int CParse::AddPieces(std::string_view name, std::string_view value, std::uint64_t& nSeen) {
  if (name.empty()) {
    return 0;
  }
  const std::uint64_t nBit = NameBit(name);
  if ((nSeen & nBit) != 0 && m_index.Find(m_pHead, name) != nullptr) {
    return 0;
  }
  nSeen |= nBit;
  Link(name, value);
  return 1;
}

namespace {

void Fill(CString& str, CString&& from) { str = std::move(from); }
void Fill(CString& str, std::string_view from) { str.Append(from.data(), static_cast<int>(from.size())); }

}  // namespace

template <typename Value>
int CParse::AddEscapedName(CString&& strName, Value&& value) {
  const std::size_t length = detail::EscapedLength(strName.View());
  if (length != strName.View().size()) {
    CString strEscaped;
    detail::WriteEscaped(strName.View(), strEscaped.GetBuffer(static_cast<int>(length)));
    strEscaped.ReleaseBuffer(static_cast<int>(length));
    strName = std::move(strEscaped);
  }
  // An empty name is refused like a duplicate (see AddProperty).
  if (strName.IsEmpty() || m_index.Find(m_pHead, strName.View()) != nullptr) {
    return 0;
  }
  Link(std::move(strName), std::forward<Value>(value));
  return 1;
}

template <typename Name, typename Value>
void CParse::Link(Name&& name, Value&& value) {
  // Held until the index knows it, so that a failed allocation there leaves
  // ring and index alike. Filled in place: a string moved or copied once.
  std::unique_ptr<CPropertyNode> pNode;
  if constexpr (std::is_same_v<std::decay_t<Name>, std::string_view> &&
                std::is_same_v<std::decay_t<Value>, std::string_view>) {
    pNode.reset(new CPropertyNode(m_pHead, name, value));
  } else {
    pNode.reset(new CPropertyNode(m_pHead));
    Fill(pNode->m_strName, std::forward<Name>(name));
    Fill(pNode->m_strValue, std::forward<Value>(value));
  }
  m_index.Added(m_pHead, pNode.get());
  pNode.release();  // the ring owns it now
}

int CParse::IsExist(CString strName) const { return m_index.Find(m_pHead, strName.View()) != nullptr ? 1 : 0; }

int CParse::GetValue(CString strName, CString& strValue) const {
  const CPropertyNode* pNode = m_index.Find(m_pHead, strName.View());
  if (pNode == nullptr) {
    return 0;
  }
  strValue = pNode->m_strValue;
  return 1;
}

int CParse::SetProperty(CString strName, CString strValue) {
  return AddEscapedName(std::move(strName), QuotedEscape(strValue.View()));
}

int CParse::SetProperty(CString strName, long nValue) {
  // "%ld" digits: long is 64 bits here, and every value must read back whole.
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, nValue);
  return AddEscapedName(std::move(strName), std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
}

int CParse::SetProperty(CString strName, const CParse* pParse) {
  if (pParse == nullptr) {
    return 0;
  }
  return AddEscapedName(std::move(strName), QuotedNested(pParse->Encode().View()));
}

int CParse::GetProperty(CString strName, CString& strValue) const {
  const CPropertyNode* pNode = m_index.Find(m_pHead, strName.View());
  if (pNode == nullptr) {
    return 0;
  }
  // Drops the first and the last byte (the quotes of a stored string; not
  // checked), then unescapes the rest straight into strValue; text with no
  // backquote is its own unescape.
  const std::string_view stored = pNode->m_strValue.View();
  const std::string_view inner = stored.size() > 2 ? stored.substr(1, stored.size() - 2) : std::string_view();
  if (inner.find('`') == std::string_view::npos) {
    strValue = CString(inner);
    return 1;
  }
  char* begin = strValue.GetBuffer(static_cast<int>(inner.size()));
  const char* end = detail::WriteUnescaped(inner, begin);
  strValue.ReleaseBuffer(static_cast<int>(end - begin));
  return 1;
}

int CParse::GetProperty(CString strName, long& nValue) const {
  const CPropertyNode* pNode = m_index.Find(m_pHead, strName.View());
  if (pNode == nullptr) {
    return 0;
  }
  nValue = ReadLong(pNode->m_strValue.GetString());
  return 1;
}

int CParse::GetProperty(CString strName, CParse& rParse) const {
  CString strText;
  if (GetValue(std::move(strName), strText) == 0) {
    return 0;
  }
  TranslateParse(strText);
  rParse.Decode(strText);  // discards what rParse held; may be *this: strText is a copy
  return 1;
}

}  // namespace wirekit
