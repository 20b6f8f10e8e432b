// The one-line text form of CParse: Encode, Decode, the backquote escapes
// and the "~q" markers of nested messages.
//
// Every pass here is a single scan of its text. Decode's searches only move
// forward, each one starting after the text the one before it consumed;
// ConvertString and TranslateParse build their result in one pass that gives
// the same text as the ordered whole-string replacements they stand for.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "wirekit/parse/Escape.h"
#include "wirekit/parse/Parse.h"

namespace wirekit {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// string_view::find for one byte, without a library call for the few bytes
// that usually lie between two separators of a line. npos for a start
// beyond the end, as Find gives -1.
std::size_t FindByte(std::string_view t, char ch, std::size_t pos) {
  const std::size_t near = pos + 16 < t.size() ? pos + 16 : t.size();
  for (std::size_t i = pos; i < near; ++i) {
    if (t[i] == ch) {
      return i;
    }
  }
  return near < t.size() ? t.find(ch, near) : npos;
}

// Writes the bytes of a stored string up to its first zero byte, as "%s"
// writes it; returns the end.
char* PutFormatted(const CString& str, char* out) {
  const std::string_view text(str.GetString());
  text.copy(out, text.size());
  return out + text.size();
}

// Nodes taken off a ring, destroyed with this object.
class DetachedRing {
 public:
  DetachedRing() = default;
  DetachedRing(const DetachedRing&) = delete;
  DetachedRing& operator=(const DetachedRing&) = delete;
  ~DetachedRing() {
    while (m_head.m_pNext != &m_head) {
      delete m_head.m_pNext;
    }
  }
  // Moves every node of the ring through pHead here, in O(1).
  void Take(CPropertyNode* pHead) {
    if (pHead->m_pNext == pHead) {
      return;
    }
    m_head.m_pNext = pHead->m_pNext;
    m_head.m_pPrev = pHead->m_pPrev;
    m_head.m_pNext->m_pPrev = &m_head;
    m_head.m_pPrev->m_pNext = &m_head;
    pHead->m_pNext = pHead;
    pHead->m_pPrev = pHead;
  }

 private:
  CPropertyNode m_head;
};

}  // namespace

CString CParse::ConvertString(CString strSource, int bDecode) const {
  const std::string_view src = strSource.View();
  if (bDecode != 0) {
    if (src.find('`') == npos) {
      return strSource;
    }
    // In place: unescaping never makes the text longer.
    char* begin = strSource.GetBuffer();
    const char* end = detail::WriteUnescaped(src, begin);
    strSource.ReleaseBuffer(static_cast<int>(end - begin));
    return strSource;
  }
  const std::size_t length = detail::EscapedLength(src);
  if (length == src.size()) {
    return strSource;
  }
  CString strResult;
  detail::WriteEscaped(src, strResult.GetBuffer(static_cast<int>(length)));
  strResult.ReleaseBuffer(static_cast<int>(length));
  return strResult;
}

CString CParse::Encode() const {
  const std::string_view op = m_strOperator.View();
  std::size_t size = op.size() + 3;
  for (const CPropertyNode* p = m_pHead->m_pNext; p != m_pHead; p = p->m_pNext) {
    size += p->m_strName.View().size() + p->m_strValue.View().size() + 2;
  }
  CString strLine;
  char* const begin = strLine.GetBuffer(static_cast<int>(size));
  char* out = begin;
  *out++ = '<';
  op.copy(out, op.size());
  out += op.size();
  for (const CPropertyNode* p = m_pHead->m_pNext; p != m_pHead; p = p->m_pNext) {
    *out++ = ' ';
    out = PutFormatted(p->m_strName, out);
    *out++ = ' ';
    out = PutFormatted(p->m_strValue, out);
  }
  *out++ = '>';
  *out++ = '\n';
  strLine.ReleaseBuffer(static_cast<int>(out - begin));
  return strLine;
}

int CParse::Decode(const char* pszText) {
  // The text may lie in this object's own strings (a derived class decoding
  // its operator or a stored value): the old properties are taken off the
  // ring whole and freed only at the end, and an operator is copied first.
  DetachedRing old;
  if (m_pHead != nullptr) {
    old.Take(m_pHead);
  }
  CString strCopy;
  if (pszText != nullptr && pszText >= m_strOperator.GetString() &&
      pszText <= m_strOperator.GetString() + m_strOperator.GetLength()) {
    strCopy = pszText;
    pszText = strCopy;
  }
  Initialize();
  const std::string_view t(pszText != nullptr ? pszText : "");
  const std::size_t b = FindByte(t, '<', 0);
  if (b == npos) {
    return 1;  // no message at all: the object stays initialised
  }
  const std::size_t c = FindByte(t, ' ', b);
  if (c == npos) {
    const std::size_t e = FindByte(t, '>', b);
    m_strOperator = e == npos ? CString() : CString(t.substr(b + 1, e - b - 1));
    return 1;
  }
  m_strOperator = CString(t.substr(b + 1, c - b - 1));

  // p is the byte before the next name (the space after the operator or
  // after the previous value). Every pass moves p forward by at least four
  // bytes, so the walk ends; a piece that runs off the text ends it too,
  // dropping the property it belonged to.
  std::size_t p = c;
  std::uint64_t nSeen = 0;  // the list is empty: see AddPieces
  for (;;) {
    const std::size_t s = p + 1;
    // The search starts one byte into the name, so a name is never empty.
    const std::size_t e = FindByte(t, ' ', p + 2);
    if (e == npos) {
      return 1;  // a name with no space after it
    }
    const std::size_t v = e + 1;
    std::size_t end = 0;
    bool bLast = false;
    if (v < t.size() && t[v] == '"') {
      const std::size_t q = FindByte(t, '"', e + 2);
      if (q == npos) {
        return 1;  // a quoted value with no closing quote
      }
      end = q + 1;
      bLast = end < t.size() && t[end] == '>';
    } else {
      end = FindByte(t, ' ', e + 2);
      if (end == npos) {
        end = FindByte(t, '>', e + 2);
        if (end == npos) {
          return 1;  // a bare value that the text ends inside
        }
        bLast = true;
      }
    }
    AddPieces(t.substr(s, e - s), t.substr(v, end - v), nSeen);
    if (bLast) {
      return 1;
    }
    p = end;
  }
}

void CParse::TranslateParse(CString& strText) const {
  const std::string_view t = strText.View();
  const std::size_t b = t.find('<');
  if (b == npos || b == 0) {
    return;
  }
  // The markers are visited left to right. At depth 0 a marker is a quote of
  // this level (restored); one followed by "<" opens a deeper message, whose
  // markers count the depth (+1 before "<", -1 after ">") and stay, until
  // the one that brings it back to 0, which closes it and is restored.
  // Replacing "~q" by one quote cannot form a new marker, so the markers of
  // the original text are exactly the ones the in-place walk would find. The
  // text is compacted in place as markers are restored: it only shrinks, and
  // the writing stays behind every byte that is still read or tested.
  char* text = strText.GetBuffer();
  auto at = [&t](std::size_t i) { return i < t.size() ? t[i] : '\0'; };
  std::size_t read = 0;
  std::size_t write = 0;
  int depth = 0;
  for (std::size_t m = t.find("~q", b + 1); m != npos; m = t.find("~q", m + 2)) {
    bool bRestore = false;
    if (depth == 0) {
      bRestore = true;
      if (at(m + 2) == '<') {
        depth = 1;
      }
    } else {
      if (at(m + 2) == '<') {
        ++depth;
      }
      if (t[m - 1] == '>') {
        --depth;
      }
      bRestore = depth == 0;
    }
    if (bRestore) {
      if (write != read) {
        std::copy(text + read, text + m, text + write);
      }
      write += m - read;
      text[write++] = '"';
      read = m + 2;
    }
  }
  if (read == 0) {
    strText.ReleaseBuffer(static_cast<int>(t.size()));
    return;
  }
  std::copy(text + read, text + t.size(), text + write);
  write += t.size() - read;
  strText.ReleaseBuffer(static_cast<int>(write));
}

}  // namespace wirekit
