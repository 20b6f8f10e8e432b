// Internal: the window procedure of the layer's rich-edit class
// ("RichEdit20A"), registered with the layer's own classes.
//
// Distinct objects: safe. Shared objects: for the window's owner thread.
#pragma once

#include "wirekit/platform/kernel/Types.h"

namespace wirekit::detail {

LRESULT RichEditWndProc(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

}  // namespace wirekit::detail
