// The one-line text form of CParse: Encode, Decode, the backquote escapes
// and the "~q" markers of nested messages.
//
// Every pass here is a single scan of its text. Decode's searches only move
// forward, each one starting after the text the one before it consumed;
// ConvertString and TranslateParse build their result in one pass that gives
// the same text as the ordered whole-string replacements they stand for.
#include <array>
#include <cstring>
#include <functional>
#include <string_view>

#include "wirekit/parse/Parse.h"
#include "wirekit/parse/ParseLink.h"
#include "wirekit/parse/detail/Escape.h"
#include "wirekit/parse/detail/NestedText.h"
#include "wirekit/parse/detail/ScratchText.h"
#include "wirekit/parse/detail/ShortCopy.h"
#include "wirekit/parse/detail/TextSize.h"
#include "wirekit/parse/detail/WordMatch.h"

namespace wirekit {

namespace {

constexpr std::size_t npos = std::string_view::npos;

using detail::FindByte;

using detail::Put;

// The operator of a line: written over the string's own room, which an
// operator of the same length or shorter fits (text is no part of str).
// False, str untouched, for a text past the longest one.
bool SetText(CString& str, std::string_view text) {
  return detail::FillText(str, text.size(), [text](char* out) { return Put(text, out); });
}

}  // namespace

CString CParse::ConvertString(CString strSource, int bDecode) const {
  const std::string_view src = strSource.View();
  if (src.size() > detail::kMaxText) {
    return CString();  // not a text a CString holds: neither way is made
  }
  if (bDecode != 0) {
    if (src.find('`') == npos) {
      return strSource;
    }
    // In place: unescaping never makes the text longer.
    detail::FillText(strSource, src.size(), [src](char* out) { return detail::WriteUnescaped(src, out); });
    return strSource;
  }
  const std::size_t length = detail::EscapedLength(src);
  if (length == src.size()) {
    return strSource;
  }
  // An escape past the longest text is not made: the result stays empty,
  // which no text that needs escapes has as its escape.
  CString strResult;
  detail::FillText(strResult, length, [src](char* out) { return detail::WriteEscaped(src, out); });
  return strResult;
}

std::size_t CParse::LineSize() const {
  std::size_t size = m_strOperator.View().size() + 3;
  for (std::size_t i = 0; i < m_propertyText.Count(); ++i) {
    size += m_propertyText.Name(i).size() + m_propertyText.Value(i).size() + 2;
  }
  for (const CPropertyNode* p = m_pHead->m_pNext; p != m_pHead; p = p->m_pNext) {
    size += p->m_strName.View().size() + p->m_strValue.View().size() + 2;
  }
  return size;
}

std::size_t CParse::WriteLine(char* out, std::size_t nRoom) const {
  const std::string_view op = m_strOperator.View();
  if (op.size() + 3 > nRoom) {
    return 0;
  }
  char* const end = out + nRoom - 2;  // room kept for the final ">\n"
  char* p = out;
  auto put = [&p, end](std::string_view name, std::string_view value) {
    if (static_cast<std::size_t>(end - p) < name.size() + value.size() + 2) {
      return false;
    }
    *p++ = ' ';
    p = Put(name, p);
    *p++ = ' ';
    p = Put(value, p);
    return true;
  };
  *p++ = '<';
  p = Put(op, p);
  char* const pProperties = p;
  if (m_propertyText.IsWhole()) {
    const std::string_view text = m_propertyText.Text();
    if (static_cast<std::size_t>(end - p) < text.size()) {
      return 0;
    }
    std::memcpy(p, text.data(), text.size());
    p += text.size();
  } else {
    for (std::size_t i = 0; i < m_propertyText.Count(); ++i) {
      if (!put(m_propertyText.Name(i), m_propertyText.Value(i))) {
        return 0;
      }
    }
  }
  for (const CPropertyNode* pNode = m_pHead->m_pNext; pNode != m_pHead; pNode = pNode->m_pNext) {
    if (!put(pNode->m_strName.View(), pNode->m_strValue.View())) {
      return 0;
    }
  }
  // Names and values are written as "%s" writes them, up to a zero byte
  // they may hold. They hardly ever hold one: one search of the whole text
  // costs less than measuring every piece.
  if (std::memchr(pProperties, 0, static_cast<std::size_t>(p - pProperties)) != nullptr) {
    p = pProperties;
    auto putFormatted = [&p](std::string_view name, std::string_view value) {
      *p++ = ' ';
      p = Put(detail::UpToZero(name), p);
      *p++ = ' ';
      p = Put(detail::UpToZero(value), p);
    };
    for (std::size_t i = 0; i < m_propertyText.Count(); ++i) {
      putFormatted(m_propertyText.Name(i), m_propertyText.Value(i));
    }
    for (const CPropertyNode* pNode = m_pHead->m_pNext; pNode != m_pHead; pNode = pNode->m_pNext) {
      putFormatted(pNode->m_strName.View(), pNode->m_strValue.View());
    }
  }
  *p++ = '>';
  *p++ = '\n';
  return static_cast<std::size_t>(p - out);
}

std::size_t CParse::WriteLine(detail::CScratchText& text) const {
  const std::size_t size = WriteLine(text.Data(), text.Room());
  if (size != 0) {
    return size;
  }
  const std::size_t room = LineSize();
  if (room > detail::kMaxText) {
    return 0;
  }
  text.Reserve(room);
  return WriteLine(text.Data(), text.Room());
}

CString CParse::Encode() const {
  // Written once on the stack and copied, which costs less than measuring
  // the line first and clearing the string's room for it.
  detail::CScratchText text;
  const std::size_t size = WriteLine(text.Data(), text.Room());
  if (size != 0) {
    return CString(std::string_view(text.Data(), size));
  }
  // A line past the longest text is not written: the result stays empty,
  // which no line is.
  const std::size_t room = LineSize();
  CString strLine;
  detail::FillText(strLine, room, [this, room](char* out) { return out + WriteLine(out, room); });
  return strLine;
}

bool CParse::Holds(const char* psz) const {
  auto within = [psz](const CString& str) {
    return std::greater_equal<const char*>{}(psz, str.GetString()) &&
           std::less_equal<const char*>{}(psz, str.GetString() + str.View().size());
  };
  if (within(m_strOperator)) {
    return true;
  }
  if (m_pHead == nullptr) {
    return false;
  }
  if (IndexAnswers()) {
    // Only a derived class reaches the strings of its object: an object of
    // CParse itself is never given text of its own (its getters copy).
    return false;
  }
  for (const CPropertyNode* p = m_pHead->m_pNext; p != m_pHead; p = p->m_pNext) {
    if (within(p->m_strName) || within(p->m_strValue)) {
      return true;
    }
  }
  return false;
}

int CParse::Decode(const char* pszText) {
  // The text may lie in this object's own strings (a derived class decoding
  // its operator or a stored value): it is copied before they go.
  CString strCopy;
  if (pszText != nullptr && Holds(pszText)) {
    strCopy = pszText;
    pszText = strCopy;
  }
  Clear();
  DecodeText(pszText != nullptr ? std::string_view(pszText) : std::string_view());
  return 1;
}

[[gnu::always_inline]] inline void CParse::AddDecoded(const Piece& piece) {
  std::size_t nHash = piece.nHash;
  int tag = 0;
  if (piece.bHashed) {
    tag = detail::CPropertyIndex::TagOf(piece.name);
    tag = m_index.Find(piece.name, static_cast<unsigned char>(tag), nHash) == nullptr ? tag : kRefused;
  } else {
    tag = IndexedTag(piece.name, nHash);
  }
  if (tag != kRefused) {
    Link(piece.name, piece.value, tag, nHash);
  }
}

// Inline: every property of a line is read here.
[[gnu::always_inline]] inline CParse::Step CParse::ReadPiece(std::string_view t, std::size_t& p, Piece& piece) {
  // p is the byte before the next name (the space after the operator or
  // after the previous value). Every pass moves p forward by at least four
  // bytes, so the walk ends; a piece that runs off the text ends it too,
  // dropping the property it belonged to.
  const std::size_t s = p + 1;
  // The search starts one byte into the name, so a name is never empty.
  const std::size_t e = FindByte(t, ' ', p + 2);
  if (e == npos) {
    return Step::kFault;  // a name with no space after it
  }
  const std::size_t v = e + 1;
  std::size_t end = 0;
  bool bLast = false;
  if (v < t.size() && t[v] == '"') {
    const std::size_t q = FindByte(t, '"', e + 2);
    if (q == npos) {
      return Step::kFault;  // a quoted value with no closing quote
    }
    end = q + 1;
    bLast = end < t.size() && t[end] == '>';
  } else {
    end = FindByte(t, ' ', e + 2);
    if (end == npos) {
      end = FindByte(t, '>', e + 2);
      if (end == npos && v < t.size() && t[v] == '>') {
        // The end of the message right after the name's space: the value
        // is empty, as Encode writes an empty value last.
        end = v;
      }
      if (end == npos) {
        return Step::kFault;  // a bare value that the text ends inside
      }
      bLast = true;
    }
  }
  if (t.size() > detail::kMaxText && (e - s > detail::kMaxText || end - v > detail::kMaxText)) {
    return Step::kFault;  // a piece past the longest text ends the walk like a fault
  }
  // Both pieces lie inside t: no bounds to check.
  piece.name = std::string_view(t.data() + s, e - s);
  piece.value = std::string_view(t.data() + v, end - v);
  p = end;
  return bLast ? Step::kLast : Step::kMore;
}

void CParse::DecodeText(std::string_view t) {
  DecodeWalk(t);
  if (!IndexAnswers()) {
    // Of no use once a derived class has the object again.
    m_index.Release();
  }
}

void CParse::DecodeWalk(std::string_view t) {
  const std::size_t b = FindByte(t, '<', 0);
  if (b == npos) {
    m_strOperator = "not_yet";  // no message at all: the object stays initialised
    return;
  }
  const std::size_t c = FindByte(t, ' ', b);
  if (c == npos) {
    const std::size_t e = FindByte(t, '>', b);
    if (!SetText(m_strOperator, e == npos ? std::string_view() : t.substr(b + 1, e - b - 1))) {
      m_strOperator = "not_yet";  // an operator past the longest text: no message is read
    }
    return;
  }
  if (!SetText(m_strOperator, t.substr(b + 1, c - b - 1))) {
    m_strOperator = "not_yet";
    return;
  }

  std::size_t p = c;
  if (IndexAnswers() && DecodeShort(t, p)) {
    return;
  }
  // While the index is short, one property at a time.
  while (!m_index.NeedsHash()) {
    Piece piece;
    const Step step = ReadPiece(t, p, piece);
    if (step == Step::kFault) {
      return;
    }
    AddDecoded(piece);
    if (step == Step::kLast) {
      return;
    }
  }
  // Then the properties are read a few ahead of their adding, and the
  // index's slots for their names are loaded meanwhile: the table of a long
  // line is far larger than the caches, and a lookup would wait for each in
  // turn.
  std::array<Piece, kReadAhead> ahead;
  std::size_t first = 0;
  std::size_t count = 0;
  bool bMore = true;
  auto readNext = [&] {
    Piece& piece = ahead[(first + count) % kReadAhead];
    const Step step = ReadPiece(t, p, piece);
    if (step == Step::kFault) {
      bMore = false;
      return;
    }
    piece.bHashed = m_index.NeedsHash();
    if (piece.bHashed) {
      piece.nHash = detail::CPropertyIndex::HashOf(piece.name);
      m_index.Prefetch(piece.nHash);
    }
    ++count;
    bMore = step == Step::kMore;
  };
  while (bMore && count < kReadAhead) {
    readNext();
  }
  while (count > 0) {
    if (m_index.WouldGrow()) {
      // As many more as the text read so far holds per byte: the table
      // grows once to about its final size. At most eight times as large,
      // in case the rest of the line is one long value.
      const std::size_t nRead = m_index.Count();
      const std::size_t nExpected = nRead * (t.size() / (p + 1) + 1);
      m_index.ReserveFor(nExpected < nRead * 8 ? nExpected : nRead * 8, nExpected);
    }
    AddDecoded(ahead[first]);
    first = (first + 1) % kReadAhead;
    --count;
    if (bMore) {
      readNext();
    }
  }
}

bool CParse::DecodeShort(std::string_view t, std::size_t& p) {
  const std::size_t c = p;
  m_propertyText.StartReading(t.data() + c);
  for (;;) {
    Piece piece;
    const Step step = ReadPiece(t, p, piece);
    if (step == Step::kFault) {
      break;
    }
    if (p - c > detail::CPropertyText::kMaxBytes) {
      // Too long a line to keep as text: nodes from here on.
      MakeNodes();
      AddDecoded(piece);
      return step == Step::kLast;
    }
    m_propertyText.Read(piece.name, piece.value);
    if (step == Step::kLast) {
      break;
    }
    if (m_propertyText.Count() == detail::CPropertyText::kMaxPieces) {
      MakeNodes();
      return false;
    }
  }
  if (m_propertyText.Count() != 0) {
    m_propertyText.Keep(p - c);
  }
  return true;
}

void CParse::TranslateParse(CString& strText) const {
  const std::string_view text = strText.View();
  // A text past the longest one is left as it is; the result never grows.
  detail::FillText(strText, text.size(),
                   [text](char* out) { return out + detail::RestoreFirstLevel(text, out); });
}

}  // namespace wirekit
