// CString: an 8-bit string with value semantics. Positions count bytes from
// 0; no locale, no character conversion. Texts made from a C string take the
// bytes up to its first NUL; the string itself may hold zero bytes when built
// with an explicit length or SetAt.
//
// Distinct objects: safe. Shared objects: safe for concurrent reads only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "wirekit/Export.h"

namespace wirekit {

class WIREKIT_API CString {
 public:
  CString() = default;
  // Inline, so that the length of a literal argument is known when compiled.
  CString(const char* psz) : m_str(psz != nullptr ? psz : "") {}  // NOLINT: implicit, as text arguments rely on it
  CString(const char* pch, int nLength);
  CString(char ch, int nRepeat = 1);
  explicit CString(std::string_view text) : m_str(text) {}

  CString(const CString&) = default;
  CString(CString&&) noexcept = default;
  CString& operator=(const CString&) = default;
  CString& operator=(CString&&) noexcept = default;
  CString& operator=(const char* psz) {
    m_str = psz != nullptr ? psz : "";
    return *this;
  }
  CString& operator=(char ch);

  int GetLength() const { return static_cast<int>(m_str.size()); }
  bool IsEmpty() const { return m_str.empty(); }
  void Empty() { m_str.clear(); }

  // NUL-terminated bytes, valid until the string changes.
  operator const char*() const { return m_str.c_str(); }  // NOLINT: implicit by design
  const char* GetString() const { return m_str.c_str(); }

  // The byte at i; at i == GetLength() the terminating NUL.
  char GetAt(int i) const;
  char operator[](int i) const { return GetAt(i); }
  void SetAt(int i, char ch);

  // Position of the first occurrence at or after nStart, else -1; -1 when
  // nStart lies beyond the length. A negative start counts as 0.
  int Find(const char* pszSub, int nStart = 0) const;
  int Find(char ch, int nStart = 0) const;
  int ReverseFind(char ch) const;

  // A negative first counts as 0, a negative count as 0; the result is
  // clipped to the end, and empty when first lies beyond it.
  CString Mid(int nFirst, int nCount) const;
  CString Mid(int nFirst) const;
  CString Left(int nCount) const;
  CString Right(int nCount) const;

  // Replaces every occurrence, left to right; replaced text is not scanned
  // again. Returns the number of replacements.
  int Replace(const char* pszOld, const char* pszNew);
  int Replace(char chOld, char chNew);

  // Removes nCount bytes at nIndex (clipped); returns the new length.
  int Delete(int nIndex, int nCount = 1);
  int Insert(int nIndex, const char* psz);

  CString& TrimRight(char chTarget);
  CString& TrimRight();
  CString& TrimLeft(char chTarget);
  CString& TrimLeft();
  CString& Trim();

  // 0 when equal, negative or positive by byte order; exact, case-sensitive.
  int Compare(const char* psz) const;
  int CompareNoCase(const char* psz) const;

  void Format(const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
  void AppendFormat(const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));

  // Direct access for filling: GetBuffer gives room for at least nMinLength
  // bytes; ReleaseBuffer sets the length (-1: up to the first NUL).
  // Inline: the parsers fill many short strings this way.
  char* GetBuffer(int nMinLength = 0) {
    if (nMinLength > GetLength()) {
      m_str.resize(static_cast<std::size_t>(nMinLength));
    }
    return m_str.data();
  }
  void ReleaseBuffer(int nNewLength = -1) {
    const std::size_t length = nNewLength < 0 ? std::char_traits<char>::length(m_str.c_str())
                                              : static_cast<std::size_t>(nNewLength);
    m_str.resize(length < m_str.size() ? length : m_str.size());
  }

  CString& operator+=(const CString& str);
  CString& operator+=(const char* psz);
  CString& operator+=(char ch);
  void Append(const char* pch, int nLength);

  const std::string& Str() const { return m_str; }
  std::string_view View() const { return m_str; }

  friend WIREKIT_API CString operator+(const CString& a, const CString& b);
  friend WIREKIT_API CString operator+(const CString& a, const char* b);
  friend WIREKIT_API CString operator+(const char* a, const CString& b);
  friend WIREKIT_API CString operator+(const CString& a, char b);
  friend WIREKIT_API CString operator+(char a, const CString& b);

  friend bool operator==(const CString& a, const CString& b) { return a.m_str == b.m_str; }
  friend bool operator==(const CString& a, const char* b) { return a.Compare(b) == 0; }
  friend bool operator<(const CString& a, const CString& b) { return a.m_str < b.m_str; }

 private:
  std::string m_str;
};

}  // namespace wirekit
