// Brushes and fonts: small process-wide drawing objects named by handles.
//
// An object lives from its Create... call to DeleteObject; whoever made it
// owns it (a window class owns the brush it was registered with, for the
// life of the process). GetGuiResources(…, GR_GDIOBJECTS) counts the live
// brushes and fonts, so that a leak or a double release can be seen.
// Handles are never reused within a process.
//
// Distinct objects: safe. Shared objects: safe (every call may come from any
// thread; deleting an object that another thread still uses is the caller's
// fault, as on any platform).
#pragma once

#include "wirekit/Export.h"
#include "wirekit/platform/kernel/Types.h"

namespace wirekit {

inline constexpr UINT BS_SOLID = 0;

struct LOGBRUSH {
  UINT lbStyle;
  COLORREF lbColor;
  ULONG_PTR lbHatch;
};

struct LOGFONT {
  LONG lfHeight;
  LONG lfWidth;
  LONG lfEscapement;
  LONG lfOrientation;
  LONG lfWeight;
  BYTE lfItalic;
  BYTE lfUnderline;
  BYTE lfStrikeOut;
  BYTE lfCharSet;
  BYTE lfOutPrecision;
  BYTE lfClipPrecision;
  BYTE lfQuality;
  BYTE lfPitchAndFamily;
  char lfFaceName[LF_FACESIZE];
};

WIREKIT_API HBRUSH CreateSolidBrush(COLORREF color);
// Null when the weight is outside 0..1000. A face name longer than
// LF_FACESIZE - 1 bytes is cut to that length; null means no face name.
WIREKIT_API HFONT CreateFont(int cHeight, int cWidth, int cEscapement, int cOrientation, int cWeight, DWORD bItalic,
                             DWORD bUnderline, DWORD bStrikeOut, DWORD iCharSet, DWORD iOutPrecision,
                             DWORD iClipPrecision, DWORD iQuality, DWORD iPitchAndFamily, LPCSTR pszFaceName);
// FALSE for a handle that names no live object (already deleted, or never made).
WIREKIT_API BOOL DeleteObject(HGDIOBJ ho);
// Copies the object's LOGBRUSH or LOGFONT into pv and returns the bytes
// written; with pv null returns the size needed; 0 for an unknown handle or
// a buffer smaller than the description.
WIREKIT_API int GetObject(HANDLE h, int c, LPVOID pv);
// GR_GDIOBJECTS: the number of live brushes and fonts of this process (the
// process handle is not looked at: a process sees only its own). 0 for
// other flags.
WIREKIT_API DWORD GetGuiResources(HANDLE hProcess, DWORD uiFlags);

}  // namespace wirekit
