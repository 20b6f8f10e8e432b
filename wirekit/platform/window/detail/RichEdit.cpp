// The layer's rich-edit control: a window class ("RichEdit20A") that holds a
// text and a selection. Only the text and selection messages are served;
// the text is kept byte for byte as given (no line-break translation).
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "wirekit/platform/window/Window.h"
#include "wirekit/platform/window/detail/RichEditProc.h"

namespace wirekit::detail {

namespace {

struct RichEditState {
  std::string text;
  LONG selMin = 0;
  LONG selMax = 0;

  LONG Length() const { return static_cast<LONG>(text.size()); }
};

// Each control's state is made on its WM_NCCREATE and released on its
// WM_NCDESTROY; only the owner thread touches a state, the lock guards the map.
struct Controls {
  std::mutex mutex;
  std::unordered_map<HWND, std::unique_ptr<RichEditState>> states;
};

Controls& AllControls() {
  static Controls controls;
  return controls;
}

RichEditState* Find(HWND h) {
  Controls& all = AllControls();
  std::lock_guard lock(all.mutex);
  auto it = all.states.find(h);
  return it == all.states.end() ? nullptr : it->second.get();
}

void Make(HWND h, const CREATESTRUCT* cs) {
  auto state = std::make_unique<RichEditState>();
  if (cs != nullptr && cs->lpszName != nullptr) {
    state->text = cs->lpszName;
  }
  Controls& all = AllControls();
  std::lock_guard lock(all.mutex);
  all.states[h] = std::move(state);
}

void Release(HWND h) {
  std::unique_ptr<RichEditState> state;
  Controls& all = AllControls();
  std::lock_guard lock(all.mutex);
  auto it = all.states.find(h);
  if (it != all.states.end()) {
    state = std::move(it->second);
    all.states.erase(it);
  }
}

// cpMin -1 drops the selection and leaves the caret at its end; cpMax -1
// (or past the end) means the end of the text; a reversed range is put in
// order. Returns the new end of the selection.
LRESULT SetSelection(RichEditState& s, const CHARRANGE* range) {
  if (range == nullptr) {
    return s.selMax;
  }
  const LONG length = s.Length();
  if (range->cpMin == -1) {
    s.selMin = s.selMax;
    return s.selMax;
  }
  LONG lo = std::clamp<LONG>(range->cpMin, 0, length);
  LONG hi = range->cpMax == -1 ? length : std::clamp<LONG>(range->cpMax, 0, length);
  if (lo > hi) {
    std::swap(lo, hi);
  }
  s.selMin = lo;
  s.selMax = hi;
  return hi;
}

void ReplaceSelection(RichEditState& s, const char* text) {
  const std::string insert = text != nullptr ? text : "";
  s.text.replace(static_cast<std::size_t>(s.selMin), static_cast<std::size_t>(s.selMax - s.selMin), insert);
  s.selMin += static_cast<LONG>(insert.size());
  s.selMax = s.selMin;
}

LRESULT GetText(const RichEditState& s, WPARAM capacity, LPARAM buffer) {
  auto* out = reinterpret_cast<char*>(buffer);
  if (out == nullptr || capacity == 0) {
    return 0;
  }
  const std::size_t n = std::min<std::size_t>(s.text.size(), capacity - 1);
  std::memcpy(out, s.text.data(), n);
  out[n] = '\0';
  return static_cast<LRESULT>(n);
}

}  // namespace

LRESULT RichEditWndProc(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  if (Msg == WM_NCCREATE) {
    Make(hWnd, reinterpret_cast<const CREATESTRUCT*>(lParam));
    return TRUE;
  }
  if (Msg == WM_NCDESTROY) {
    Release(hWnd);
    return 0;
  }
  RichEditState* s = Find(hWnd);
  if (s == nullptr) {
    return DefWindowProc(hWnd, Msg, wParam, lParam);
  }
  switch (Msg) {
    case WM_GETTEXTLENGTH:
      return s->Length();
    case WM_GETTEXT:
      return GetText(*s, wParam, lParam);
    case WM_SETTEXT: {
      const auto* text = reinterpret_cast<const char*>(lParam);
      s->text = text != nullptr ? text : "";
      s->selMin = 0;
      s->selMax = 0;
      return TRUE;
    }
    case EM_EXGETSEL:
      if (auto* range = reinterpret_cast<CHARRANGE*>(lParam)) {
        *range = CHARRANGE{s->selMin, s->selMax};
      }
      return 0;
    case EM_EXSETSEL:
      return SetSelection(*s, reinterpret_cast<const CHARRANGE*>(lParam));
    case EM_REPLACESEL:
      ReplaceSelection(*s, reinterpret_cast<const char*>(lParam));
      return 0;
    default:
      return DefWindowProc(hWnd, Msg, wParam, lParam);
  }
}

}  // namespace wirekit::detail
