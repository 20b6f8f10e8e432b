/*
 * Keeps brush and font descriptions in one mutex-guarded map, keyed by handles made from a
 * counter; nothing is drawn here. The create calls fill in a description and pass it to Add, which
 * files a copy under the next key. DeleteObject erases the entry, while GetObject and
 * GetGuiResources read the same map, so a handle is good just as long as its entry exists.
 */
#include "wirekit/platform/window/Gdi.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <variant>

namespace wirekit {

namespace {

// Small numbers that cannot be mistaken for addresses; a step of four keeps
// the low bits clear, as callers sometimes expect of handles.
constexpr std::uintptr_t kFirstHandle = 0x20000;
constexpr std::uintptr_t kHandleStep = 4;
constexpr int kMaxWeight = 1000;

using GdiObject = std::variant<LOGBRUSH, LOGFONT>;

struct GdiTable {
  std::mutex mutex;
  std::unordered_map<std::uintptr_t, GdiObject> objects;
  std::uintptr_t next = kFirstHandle;
};

GdiTable& Table() {
  static GdiTable table;
  return table;
}

HGDIOBJ Add(const GdiObject& object) {
  GdiTable& table = Table();
  std::lock_guard lock(table.mutex);
  const std::uintptr_t key = table.next;
  table.next += kHandleStep;
  table.objects.emplace(key, object);
  return reinterpret_cast<HGDIOBJ>(key);
}

// T is the description type the variant holds at the moment, so the size follows the object's real
// kind. GetObject holds the table's lock during the copy.
template <typename T>
int CopyOut(const T& description, int c, LPVOID pv) {
  if (pv == nullptr) {
    return static_cast<int>(sizeof(T));
  }
  // The comparison is signed, so a negative size ends here too. A buffer larger than needed is
  // fine: just sizeof(T) bytes are written.
  if (c < static_cast<int>(sizeof(T))) {
    return 0;
  }
  std::memcpy(pv, &description, sizeof(T));
  return static_cast<int>(sizeof(T));
}

BYTE Low(DWORD value) { return static_cast<BYTE>(value & 0xFFu); }

}  // namespace

HBRUSH CreateSolidBrush(COLORREF color) { return Add(LOGBRUSH{BS_SOLID, color, 0}); }

HFONT CreateFont(int cHeight, int cWidth, int cEscapement, int cOrientation, int cWeight, DWORD bItalic,
                 DWORD bUnderline, DWORD bStrikeOut, DWORD iCharSet, DWORD iOutPrecision, DWORD iClipPrecision,
                 DWORD iQuality, DWORD iPitchAndFamily, LPCSTR pszFaceName) {
  if (cWeight < 0 || cWeight > kMaxWeight) {
    return nullptr;
  }
  LOGFONT font{};
  font.lfHeight = cHeight;
  font.lfWidth = cWidth;
  font.lfEscapement = cEscapement;
  font.lfOrientation = cOrientation;
  font.lfWeight = cWeight;
  // Reduced to 0 or 1 before narrowing: a flag of 256 cast straight to BYTE would become 0.
  font.lfItalic = bItalic != 0 ? 1 : 0;
  font.lfUnderline = bUnderline != 0 ? 1 : 0;
  font.lfStrikeOut = bStrikeOut != 0 ? 1 : 0;
  // Just the low byte is kept: 0x101 is stored as 1.
  font.lfCharSet = Low(iCharSet);
  font.lfOutPrecision = Low(iOutPrecision);
  font.lfClipPrecision = Low(iClipPrecision);
  font.lfQuality = Low(iQuality);
  font.lfPitchAndFamily = Low(iPitchAndFamily);
  if (pszFaceName != nullptr) {
    // The struct starts zeroed and the last byte of the name is never written, so even a cut name
    // stays terminated.
    const std::size_t n = std::min<std::size_t>(std::strlen(pszFaceName), LF_FACESIZE - 1);
    std::memcpy(font.lfFaceName, pszFaceName, n);
  }
  return Add(font);
}

BOOL DeleteObject(HGDIOBJ ho) {
  GdiTable& table = Table();
  std::lock_guard lock(table.mutex);
  return table.objects.erase(reinterpret_cast<std::uintptr_t>(ho)) != 0 ? TRUE : FALSE;
}

int GetObject(HANDLE h, int c, LPVOID pv) {
  GdiTable& table = Table();
  std::lock_guard lock(table.mutex);
  auto it = table.objects.find(reinterpret_cast<std::uintptr_t>(h));
  if (it == table.objects.end()) {
    return 0;
  }
  return std::visit([&](const auto& description) { return CopyOut(description, c, pv); }, it->second);
}

DWORD GetGuiResources(HANDLE, DWORD uiFlags) {
  if (uiFlags != GR_GDIOBJECTS) {
    return 0;
  }
  GdiTable& table = Table();
  std::lock_guard lock(table.mutex);
  return static_cast<DWORD>(table.objects.size());
}

}  // namespace wirekit
