/*
 * Implements the byte-string operations on top of a single std::string. Positions and counts
 * outside the text are clamped or ignored, and where a null text is accepted it acts as an empty
 * one. Left and Right reduce to Mid, and the + operators copy their left side and then use +=.
 * Positions are int, so a failed search is turned from npos into -1 before it is returned.
 */
#include "wirekit/platform/kernel/String.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace wirekit {

namespace {

// Formats into `out`, appending. Two passes through vsnprintf: one to size
// the result, one to write it.
void AppendV(std::string& out, const char* pszFormat, va_list args) {
  // The sizing pass uses up the list it is given, so it runs on a copy and leaves args for the
  // writing pass.
  va_list copy;
  va_copy(copy, args);
  const int needed = std::vsnprintf(nullptr, 0, pszFormat, copy);
  va_end(copy);
  // Negative means a formatting error, zero means no text; in both cases out stays as it was.
  if (needed <= 0) {
    return;
  }
  const std::size_t old = out.size();
  // One byte more than the text, because vsnprintf also writes a NUL; the last resize cuts it off.
  // Appending "42" to "ab" grows the string to 5 and then back to 4.
  out.resize(old + static_cast<std::size_t>(needed) + 1);
  std::vsnprintf(out.data() + old, static_cast<std::size_t>(needed) + 1, pszFormat, args);
  out.resize(old + static_cast<std::size_t>(needed));
}

const char* OrEmpty(const char* psz) { return psz != nullptr ? psz : ""; }

}  // namespace

CString::CString(const char* pch, int nLength)
    : m_str(pch != nullptr && nLength > 0 ? std::string(pch, static_cast<std::size_t>(nLength)) : std::string()) {}

CString::CString(char ch, int nRepeat) : m_str(nRepeat > 0 ? static_cast<std::size_t>(nRepeat) : 0, ch) {}

CString& CString::operator=(char ch) {
  m_str.assign(1, ch);
  return *this;
}

char CString::GetAt(int i) const {
  // The index equal to the length is let through and reads the terminating NUL; anything beyond
  // gives the same value.
  if (i < 0 || i > GetLength()) {
    return '\0';
  }
  return m_str.c_str()[i];
}

void CString::SetAt(int i, char ch) {
  if (i >= 0 && i < GetLength()) {
    m_str[static_cast<std::size_t>(i)] = ch;
  }
}

int CString::Find(const char* pszSub, int nStart) const {
  if (nStart < 0) {
    nStart = 0;
  }
  // A start equal to the length is allowed here, since an empty text is found there: searching
  // "abc" for "" from 3 gives 3. The search for a single byte gives -1 at that position.
  if (nStart > GetLength()) {
    return -1;
  }
  const std::size_t pos = m_str.find(OrEmpty(pszSub), static_cast<std::size_t>(nStart));
  return pos == std::string::npos ? -1 : static_cast<int>(pos);
}

int CString::Find(char ch, int nStart) const {
  if (nStart < 0) {
    nStart = 0;
  }
  if (nStart >= GetLength()) {
    return -1;
  }
  const std::size_t pos = m_str.find(ch, static_cast<std::size_t>(nStart));
  return pos == std::string::npos ? -1 : static_cast<int>(pos);
}

int CString::ReverseFind(char ch) const {
  const std::size_t pos = m_str.rfind(ch);
  return pos == std::string::npos ? -1 : static_cast<int>(pos);
}

CString CString::Mid(int nFirst, int nCount) const {
  nFirst = std::max(nFirst, 0);
  nCount = std::max(nCount, 0);
  if (nFirst >= GetLength()) {
    return CString();
  }
  // Counting what is left avoids adding nFirst and nCount, which could overflow. For "hello",
  // Mid(3, 10) has 2 bytes available and returns "lo".
  const int available = GetLength() - nFirst;
  return CString(std::string_view(m_str).substr(static_cast<std::size_t>(nFirst),
                                                static_cast<std::size_t>(std::min(nCount, available))));
}

CString CString::Mid(int nFirst) const { return Mid(nFirst, GetLength()); }

CString CString::Left(int nCount) const { return Mid(0, nCount); }

CString CString::Right(int nCount) const {
  // Clamped first, so that the start below cannot be negative: for "hello", Right(2) becomes
  // Mid(3, 2), and Right(9) becomes Mid(0, 5).
  nCount = std::clamp(nCount, 0, GetLength());
  return Mid(GetLength() - nCount, nCount);
}

int CString::Replace(const char* pszOld, const char* pszNew) {
  const std::string_view from(OrEmpty(pszOld));
  // An empty pattern matches at every position without advancing, so the loop below would not end.
  if (from.empty()) {
    return 0;
  }
  const std::string_view to(OrEmpty(pszNew));
  std::size_t pos = m_str.find(from);
  if (pos == std::string::npos) {
    return 0;
  }
  // Build the result in one pass: the scan continues after each replaced
  // occurrence, in the source, so replaced text is never scanned again.
  std::string result;
  result.reserve(m_str.size());
  // Everything before done is already handled. Replacing "aa" by "b" in "aaa" copies nothing, adds
  // "b", sets done to 2, finds no more and adds the remaining "a": "ba", count 1. As m_str stays
  // unchanged until the swap, both arguments may point into it.
  std::size_t done = 0;
  int count = 0;
  while (pos != std::string::npos) {
    result.append(m_str, done, pos - done);
    result.append(to);
    done = pos + from.size();
    ++count;
    pos = m_str.find(from, done);
  }
  result.append(m_str, done, std::string::npos);
  m_str.swap(result);
  return count;
}

int CString::Replace(char chOld, char chNew) {
  int count = 0;
  for (char& c : m_str) {
    if (c == chOld) {
      c = chNew;
      ++count;
    }
  }
  return count;
}

int CString::Delete(int nIndex, int nCount) {
  nIndex = std::max(nIndex, 0);
  if (nCount > 0 && nIndex < GetLength()) {
    m_str.erase(static_cast<std::size_t>(nIndex),
                static_cast<std::size_t>(std::min(nCount, GetLength() - nIndex)));
  }
  return GetLength();
}

int CString::Insert(int nIndex, const char* psz) {
  nIndex = std::clamp(nIndex, 0, GetLength());
  m_str.insert(static_cast<std::size_t>(nIndex), OrEmpty(psz));
  return GetLength();
}

CString& CString::TrimRight(char chTarget) {
  while (!m_str.empty() && m_str.back() == chTarget) {
    m_str.pop_back();
  }
  return *this;
}

CString& CString::TrimRight() {
  // strchr also finds the terminating NUL of its list, so a zero byte at the end would count as
  // white space without the last test.
  while (!m_str.empty() && std::strchr(" \t\r\n\v\f", m_str.back()) != nullptr && m_str.back() != '\0') {
    m_str.pop_back();
  }
  return *this;
}

CString& CString::TrimLeft(char chTarget) {
  std::size_t n = 0;
  while (n < m_str.size() && m_str[n] == chTarget) {
    ++n;
  }
  m_str.erase(0, n);
  return *this;
}

CString& CString::TrimLeft() {
  std::size_t n = 0;
  while (n < m_str.size() && m_str[n] != '\0' && std::strchr(" \t\r\n\v\f", m_str[n]) != nullptr) {
    ++n;
  }
  m_str.erase(0, n);
  return *this;
}

CString& CString::Trim() { return TrimRight().TrimLeft(); }

int CString::Compare(const char* psz) const {
  // The argument ends at its first NUL while m_str counts in full, so a string holding a zero byte
  // is unequal to every C string. The sign is reduced to -1, 0 or 1.
  const int r = m_str.compare(OrEmpty(psz));
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int CString::CompareNoCase(const char* psz) const {
  const std::string_view other(OrEmpty(psz));
  const std::size_t n = std::min(m_str.size(), other.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    // Compared as unsigned, so that bytes from 0x80 up sort after ASCII. Only A to Z are folded,
    // and to lower case, which puts '_' (95) before 'A' (97 once folded).
    const auto a = static_cast<unsigned char>(lower(m_str[i]));
    const auto b = static_cast<unsigned char>(lower(other[i]));
    if (a != b) {
      return a < b ? -1 : 1;
    }
  }
  if (m_str.size() == other.size()) {
    return 0;
  }
  // With an equal common part the shorter text comes first: "ab" against "ABC" gives -1.
  return m_str.size() < other.size() ? -1 : 1;
}

void CString::Format(const char* pszFormat, ...) {
  // Built in a separate string, so that the arguments may point into the present text. If
  // formatting fails, the result is empty.
  std::string out;
  va_list args;
  va_start(args, pszFormat);
  AppendV(out, pszFormat, args);
  va_end(args);
  m_str.swap(out);
}

void CString::AppendFormat(const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  AppendV(m_str, pszFormat, args);
  va_end(args);
}

CString& CString::operator+=(const CString& str) {
  m_str += str.m_str;
  return *this;
}

CString& CString::operator+=(const char* psz) {
  m_str += OrEmpty(psz);
  return *this;
}

CString& CString::operator+=(char ch) {
  m_str += ch;
  return *this;
}

void CString::Append(const char* pch, int nLength) {
  if (pch != nullptr && nLength > 0) {
    m_str.append(pch, static_cast<std::size_t>(nLength));
  }
}

CString operator+(const CString& a, const CString& b) {
  CString r(a);
  r += b;
  return r;
}

CString operator+(const CString& a, const char* b) {
  CString r(a);
  r += b;
  return r;
}

CString operator+(const char* a, const CString& b) {
  CString r(a);
  r += b;
  return r;
}

CString operator+(const CString& a, char b) {
  CString r(a);
  r += b;
  return r;
}

CString operator+(char a, const CString& b) {
  CString r(a);
  r += b;
  return r;
}

}  // namespace wirekit
