/*
 * Implements windows as records in one mutex-guarded table, each tied to a class and to the thread
 * that made it. A window's procedure runs on that owner thread alone: the owner's sends call it
 * directly, a send from another thread is queued to the owner while the sender waits, and a posted
 * message reaches it through DispatchMessage. The table's lock is released before a procedure
 * runs, because handlers call back into these functions and the mutex is not recursive. Windows
 * still alive when their thread ends are destroyed then.
 */
#include "wirekit/platform/window/Window.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "wirekit/platform/kernel/Thread.h"
#include "wirekit/platform/kernel/detail/Callback.h"
#include "wirekit/platform/kernel/detail/ThreadQueue.h"
#include "wirekit/platform/window/detail/RichEditProc.h"

namespace wirekit {

namespace {

// Handles run 0x10000, 0x10004, 0x10008 and so on: above the range of atoms and resource numbers,
// and never equal to the arrow cursor's 0x10003.
constexpr std::uintptr_t kFirstWindowHandle = 0x10000;
constexpr std::uintptr_t kHandleStep = 4;
// Atoms run from 0xC000 to 0xFFFF, 16384 in all; the first goes to the built-in rich edit class.
constexpr ATOM kFirstAtom = 0xC000;
// Numbers below this are atoms or resource ids, not names.
constexpr std::uintptr_t kMaxIntResource = 0xFFFF;
// The system arrow: a shared object outside the brush and font table.
constexpr std::uintptr_t kArrowCursor = 0x10003;

// A registered class. The name and menu name are copies, so the caller's strings need not outlive
// RegisterClassEx.
struct WindowClass {
  ATOM atom;
  std::string name;
  UINT style;
  WNDPROC proc;
  int clsExtra;
  int wndExtra;
  HINSTANCE instance;
  HICON icon;
  HICON iconSm;
  HCURSOR cursor;
  HBRUSH background;
  LPCSTR menuId;  // a resource number, or null
  // Tells which of menuName and menuId holds the menu.
  bool hasMenuName;
  std::string menuName;
};

// Guarded by the table's mutex. The parent is kept as a handle, not a pointer, because it may be
// gone by the time it is used; each use looks it up again or merely compares it.
struct Window {
  const WindowClass* cls;
  DWORD owner;
  HWND parent;
  DWORD style;
  DWORD exStyle;
  RECT rect;  // relative to the parent for a child, else to the screen
  std::string text;
  // Set once by DestroyOwned and never cleared. The window can still be found until WM_NCDESTROY
  // has been handled.
  bool destroying;
};

bool EqualNoCase(const std::string& a, const char* b) {
  const std::size_t n = std::strlen(b);
  if (a.size() != n) {
    return false;
  }
  for (std::size_t i = 0; i < n; ++i) {
    // std::tolower is defined only for unsigned char values and EOF, so a plain char above 127
    // must not reach it as a negative number.
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) {
      return false;
    }
  }
  return true;
}

bool IsIntResource(LPCSTR name) { return reinterpret_cast<std::uintptr_t>(name) <= kMaxIntResource; }

class WindowTable {
 public:
  // Adds the built-in class without taking the lock: no other thread can reach the table before
  // its constructor has ended.
  WindowTable() {
    WindowClass richEdit{};
    richEdit.name = RICHEDIT_CLASS;
    richEdit.style = CS_DBLCLKS;
    richEdit.proc = &detail::RichEditWndProc;
    AddClassLocked(std::move(richEdit));
  }

  std::mutex mutex;
  std::unordered_map<HWND, Window> windows;

  ATOM AddClassLocked(WindowClass cls) {
    // After 0xFFFF the 16-bit counter wraps to 0, which from then on marks the range as used up.
    // Without this test, atoms would restart in the range of small numbers.
    if (m_nextAtom == 0) {
      return 0;  // every atom is taken
    }
    cls.atom = m_nextAtom++;
    m_classes.push_back(std::move(cls));
    return m_classes.back().atom;
  }

  const WindowClass* FindClassLocked(LPCSTR name) const {
    if (name == nullptr) {
      return nullptr;
    }
    for (const WindowClass& cls : m_classes) {
      // A small number is compared as an atom and never read as a string: 0xC000 finds the rich
      // edit class. Other values are names, compared without regard to case.
      if (IsIntResource(name) ? cls.atom == reinterpret_cast<std::uintptr_t>(name) : EqualNoCase(cls.name, name)) {
        return &cls;
      }
    }
    return nullptr;
  }

  HWND NextHandleLocked() {
    const std::uintptr_t value = m_nextHandle;
    m_nextHandle += kHandleStep;
    return reinterpret_cast<HWND>(value);
  }

  Window* FindLocked(HWND h) {
    auto it = windows.find(h);
    return it == windows.end() ? nullptr : &it->second;
  }

 private:
  std::deque<WindowClass> m_classes;  // never shrinks: windows point into it
  ATOM m_nextAtom = kFirstAtom;
  std::uintptr_t m_nextHandle = kFirstWindowHandle;
};

// Immortal on purpose: threads destroy the windows they still own as they
// exit, which may be after the process has begun running static destructors.
WindowTable& Table() {
  static auto* table = new WindowTable();  // never freed: see above
  return *table;
}

// The procedure to run for h, if h names a window of `owner`.
WNDPROC ProcFor(HWND h, DWORD owner) {
  WindowTable& table = Table();
  std::lock_guard lock(table.mutex);
  const Window* w = table.FindLocked(h);
  if (w == nullptr || w->owner != owner) {
    return nullptr;
  }
  // Still valid after the lock is released, since classes are never removed.
  return w->cls->proc;
}

// Looks the window up anew for each message, so one that has been destroyed, or that belongs to
// another thread, yields 0 without a call.
LRESULT CallProc(HWND h, DWORD owner, UINT msg, WPARAM wParam, LPARAM lParam) {
  const WNDPROC proc = ProcFor(h, owner);
  return proc != nullptr ? detail::RunCallback([&] { return proc(h, msg, wParam, lParam); }) : 0;
}

// The same-thread children and owned windows of h, in creation order. Those
// of other threads cannot be destroyed from here; they lose their parent.
std::vector<HWND> TakeDescendants(HWND h, DWORD owner) {
  WindowTable& table = Table();
  std::lock_guard lock(table.mutex);
  std::vector<HWND> mine;
  for (auto& [child, w] : table.windows) {
    if (w.parent != h) {
      continue;
    }
    if (w.owner == owner) {
      mine.push_back(child);
    } else {
      w.parent = nullptr;
    }
  }
  // Handles only grow, so sorting them restores the creation order that the unordered map does not
  // keep.
  std::sort(mine.begin(), mine.end());
  return mine;
}

// Sends WM_DESTROY to the window before its children go and WM_NCDESTROY after them, then drops
// the record. A parent can therefore still reach its children in the first message but not in the
// second. False when the window is unknown, another thread's or already being destroyed.
bool DestroyOwned(HWND h, DWORD owner) {
  {
    WindowTable& table = Table();
    std::lock_guard lock(table.mutex);
    Window* w = table.FindLocked(h);
    // The destroying test stops re-entry, for example when a WM_DESTROY handler calls
    // DestroyWindow on its own window.
    if (w == nullptr || w->owner != owner || w->destroying) {
      return false;
    }
    w->destroying = true;
  }
  CallProc(h, owner, WM_DESTROY, 0, 0);
  // Collected after WM_DESTROY, so children that the handler made or destroyed are accounted for.
  for (HWND child : TakeDescendants(h, owner)) {
    DestroyOwned(child, owner);
  }
  CallProc(h, owner, WM_NCDESTROY, 0, 0);
  WindowTable& table = Table();
  std::lock_guard lock(table.mutex);
  // Erased by handle, not through the pointer found earlier, as handlers have run in between.
  table.windows.erase(h);
  return true;
}

// Destroys, as its thread ends, every window that the thread still owns.
// The owner id is kept here because the thread's queue may already be gone.
struct OwnedWindows {
  // Zero until the thread first calls CreateWindowEx; the destructor then has nothing to do.
  DWORD owner = 0;
  ~OwnedWindows() {
    if (owner == 0) {
      return;
    }
    std::vector<HWND> roots;
    {
      WindowTable& table = Table();
      std::lock_guard lock(table.mutex);
      for (const auto& [h, w] : table.windows) {
        if (w.owner != owner) {
          continue;
        }
        // A root has no live parent on this thread. The other windows go with their parents, so
        // that parents get WM_DESTROY before their children do.
        const Window* parent = w.parent != nullptr ? table.FindLocked(w.parent) : nullptr;
        if (parent == nullptr || parent->owner != owner) {
          roots.push_back(h);
        }
      }
    }
    std::sort(roots.begin(), roots.end());
    for (HWND h : roots) {
      // A handler run for an earlier root may already have destroyed this one; DestroyOwned then
      // just returns false.
      DestroyOwned(h, owner);
    }
  }
};
thread_local OwnedWindows t_owned;

// --- cross-thread sends ------------------------------------------------

// One message sent across threads. The owner's thread completes it and
// nudges the sender's queue, whose wait serves what others send to the
// sender meanwhile.
struct SentCall {
  std::shared_ptr<detail::ThreadQueue> caller;
  std::atomic<bool> done{false};
  LRESULT result = 0;  // written before done

  void Complete(LRESULT r) {
    // The order matters: the release store publishes the result to the sender's acquire load, and
    // the nudge comes last so that the woken sender finds done set.
    result = r;
    done.store(true, std::memory_order_release);
    caller->Nudge();
  }
};

// Runs the message on the owner's thread and waits for its result. The window is looked up again
// there, so one destroyed in the meantime gives 0, as does an owner without a queue.
LRESULT SendAcross(HWND h, DWORD owner, UINT msg, WPARAM wParam, LPARAM lParam) {
  std::shared_ptr<detail::ThreadQueue> target = detail::ThreadQueue::Find(owner);
  if (!target) {
    return 0;
  }
  detail::ThreadQueue& mine = detail::ThreadQueue::Current();
  // Shared because the queued functions hold it as well as this frame.
  auto call = std::make_shared<SentCall>();
  call->caller = mine.shared_from_this();
  // Any depth: the owner may be waiting inside a handler (for a send of its
  // own to this thread, say), and must answer from there.
  const bool queued = target->Send(
      [call, h, owner, msg, wParam, lParam] { call->Complete(CallProc(h, owner, msg, wParam, lParam)); },
      [call] { call->Complete(0); }, detail::Nesting::kAnyDepth);
  if (!queued) {
    return 0;
  }
  mine.ServeUntil([&call] { return call->done.load(std::memory_order_acquire); });
  return call->result;
}

// Callers add in long long and clamp here, so a coordinate near the end of LONG's range stays at
// the limit instead of overflowing.
LONG Saturate(long long value) {
  return static_cast<LONG>(
      std::clamp<long long>(value, std::numeric_limits<LONG>::min(), std::numeric_limits<LONG>::max()));
}

// Window rectangle on the screen, walking up through the parents of children.
RECT ScreenRectLocked(WindowTable& table, const Window& w) {
  RECT r = w.rect;
  const Window* cur = &w;
  // Each step adds the parent's origin: a child at left 10 in a parent at left 100 comes to 110.
  // The walk goes on while the window reached is itself a child, and ends at the first that is
  // not, whose rectangle is already in screen terms.
  while ((cur->style & WS_CHILD) != 0 && cur->parent != nullptr) {
    const Window* parent = table.FindLocked(cur->parent);
    if (parent == nullptr) {
      break;
    }
    r.left = Saturate(static_cast<long long>(r.left) + parent->rect.left);
    r.right = Saturate(static_cast<long long>(r.right) + parent->rect.left);
    r.top = Saturate(static_cast<long long>(r.top) + parent->rect.top);
    r.bottom = Saturate(static_cast<long long>(r.bottom) + parent->rect.top);
    cur = parent;
  }
  return r;
}

LRESULT CopyText(const std::string& text, WPARAM capacity, LPARAM buffer) {
  auto* out = reinterpret_cast<char*>(buffer);
  if (out == nullptr || capacity == 0) {
    return 0;
  }
  // One byte is kept for the terminator, which the result does not count: "hello" with a capacity
  // of 4 gives "hel" and returns 3.
  const std::size_t n = std::min<std::size_t>(text.size(), capacity - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
  return static_cast<LRESULT>(n);
}

}  // namespace

ATOM RegisterClassEx(const WNDCLASSEX* wc) {
  if (wc == nullptr || wc->cbSize != sizeof(WNDCLASSEX) || wc->lpfnWndProc == nullptr || wc->lpszClassName == nullptr ||
      IsIntResource(wc->lpszClassName) || wc->lpszClassName[0] == '\0' || wc->cbClsExtra < 0 || wc->cbWndExtra < 0) {
    return 0;
  }
  WindowTable& table = Table();
  std::lock_guard lock(table.mutex);
  // Names match without regard to case and include the built-in class, so "MYCLASS" is refused
  // after "MyClass".
  if (table.FindClassLocked(wc->lpszClassName) != nullptr) {
    return 0;  // the first registration of a name stays in force
  }
  WindowClass cls{};
  cls.name = wc->lpszClassName;
  cls.style = wc->style;
  cls.proc = wc->lpfnWndProc;
  cls.clsExtra = wc->cbClsExtra;
  cls.wndExtra = wc->cbWndExtra;
  cls.instance = wc->hInstance;
  cls.icon = wc->hIcon;
  cls.iconSm = wc->hIconSm;
  cls.cursor = wc->hCursor;
  cls.background = wc->hbrBackground;
  // A null menu name counts as a number and ends up as a null menuId.
  cls.hasMenuName = !IsIntResource(wc->lpszMenuName);
  if (cls.hasMenuName) {
    cls.menuName = wc->lpszMenuName;
  } else {
    cls.menuId = wc->lpszMenuName;
  }
  return table.AddClassLocked(std::move(cls));
}

HWND CreateWindowEx(DWORD dwExStyle, LPCSTR lpClassName, LPCSTR lpWindowName, DWORD dwStyle, int X, int Y, int nWidth,
                    int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam) {
  // The thread's queue must exist before the window does, so that posts and
  // sends to the window find it.
  const DWORD owner = GetCurrentThreadId();
  // Set before the window is made, so that the thread's exit will find it.
  t_owned.owner = owner;
  const int width = std::max(nWidth, 0);
  const int height = std::max(nHeight, 0);
  HWND h = nullptr;
  LPCSTR className = nullptr;
  {
    WindowTable& table = Table();
    std::lock_guard lock(table.mutex);
    const WindowClass* cls = table.FindClassLocked(lpClassName);
    // Refuses an unknown class, a parent handle that names no window, and a child without a
    // parent.
    if (cls == nullptr || (hWndParent != nullptr && table.FindLocked(hWndParent) == nullptr) ||
        ((dwStyle & WS_CHILD) != 0 && hWndParent == nullptr)) {
      return nullptr;
    }
    // The registered name, so that CREATESTRUCT carries a string even if the caller passed an
    // atom. It is read after the lock is released, which works because classes stay in place.
    className = cls->name.c_str();
    const RECT rect{X, Y, Saturate(static_cast<long long>(X) + width), Saturate(static_cast<long long>(Y) + height)};
    h = table.NextHandleLocked();
    table.windows.emplace(h, Window{cls, owner, hWndParent, dwStyle, dwExStyle, rect,
                                    lpWindowName != nullptr ? lpWindowName : "", false});
  }
  CREATESTRUCT cs{};
  cs.lpCreateParams = lpParam;
  cs.hInstance = hInstance;
  cs.hMenu = hMenu;
  cs.hwndParent = hWndParent;
  cs.cy = height;
  cs.cx = width;
  cs.y = Y;
  cs.x = X;
  cs.style = static_cast<LONG>(dwStyle);
  cs.lpszName = lpWindowName;
  cs.lpszClass = className;
  cs.dwExStyle = dwExStyle;
  const LPARAM create = reinterpret_cast<LPARAM>(&cs);
  // WM_NCCREATE refuses with 0 and WM_CREATE with -1. If the first handler destroys the window yet
  // returns TRUE, the second call finds no window and gives 0, which passes here; the IsWindow
  // test below catches that case.
  if (CallProc(h, owner, WM_NCCREATE, 0, create) == FALSE || CallProc(h, owner, WM_CREATE, 0, create) == -1) {
    DestroyOwned(h, owner);
    return nullptr;
  }
  // A creation handler may have destroyed its own window.
  return IsWindow(h) ? h : nullptr;
}

BOOL DestroyWindow(HWND hWnd) {
  if (!IsWindow(hWnd)) {
    return FALSE;
  }
  // Another thread's window is left alone and gives FALSE.
  return DestroyOwned(hWnd, GetCurrentThreadId()) ? TRUE : FALSE;
}

// The default answers: creation is allowed, WM_CLOSE destroys the window, and the three text
// messages work on the stored text. These alone go on to take the lock; WM_CLOSE must not hold it,
// since DestroyWindow takes it too.
LRESULT DefWindowProc(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  switch (Msg) {
    case WM_NCCREATE:
      return TRUE;
    case WM_CLOSE:
      DestroyWindow(hWnd);
      return 0;
    case WM_SETTEXT:
    case WM_GETTEXT:
    case WM_GETTEXTLENGTH:
      break;
    default:
      return 0;
  }
  WindowTable& table = Table();
  std::lock_guard lock(table.mutex);
  Window* w = table.FindLocked(hWnd);
  if (w == nullptr) {
    return 0;
  }
  if (Msg == WM_SETTEXT) {
    const auto* text = reinterpret_cast<const char*>(lParam);
    w->text = text != nullptr ? text : "";
    return TRUE;
  }
  if (Msg == WM_GETTEXT) {
    return CopyText(w->text, wParam, lParam);
  }
  return static_cast<LRESULT>(w->text.size());
}

BOOL PostMessage(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  if (hWnd == nullptr) {
    return PostThreadMessage(GetCurrentThreadId(), Msg, wParam, lParam);
  }
  const DWORD owner = GetWindowThreadProcessId(hWnd, nullptr);
  // No window has owner 0, so 0 here means that the handle names none.
  if (owner == 0) {
    return FALSE;
  }
  std::shared_ptr<detail::ThreadQueue> queue = detail::ThreadQueue::Find(owner);
  if (!queue) {
    return FALSE;
  }
  return queue->Post(MSG{hWnd, Msg, wParam, lParam, 0, {0, 0}}) ? TRUE : FALSE;
}

LRESULT SendMessage(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  const DWORD owner = GetWindowThreadProcessId(hWnd, nullptr);
  if (owner == 0) {
    return 0;
  }
  const DWORD self = GetCurrentThreadId();
  // Called directly, without the queue: the owner cannot wait for itself.
  if (owner == self) {
    return CallProc(hWnd, owner, Msg, wParam, lParam);
  }
  return SendAcross(hWnd, owner, Msg, wParam, lParam);
}

LRESULT DispatchMessage(const MSG* lpMsg) {
  if (lpMsg == nullptr || lpMsg->hwnd == nullptr) {
    return 0;
  }
  // A posted message is handled by its window's owner only; the window may
  // also have gone since it was posted.
  const detail::ThreadQueue::DispatchScope scope;
  return CallProc(lpMsg->hwnd, GetCurrentThreadId(), lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

BOOL IsWindow(HWND hWnd) {
  WindowTable& table = Table();
  std::lock_guard lock(table.mutex);
  return table.FindLocked(hWnd) != nullptr ? TRUE : FALSE;
}

HWND GetParent(HWND hWnd) {
  WindowTable& table = Table();
  std::lock_guard lock(table.mutex);
  const Window* w = table.FindLocked(hWnd);
  // A window that is neither child nor popup reports null even if it was created with a parent.
  if (w == nullptr || (w->style & (WS_CHILD | WS_POPUP)) == 0) {
    return nullptr;
  }
  return w->parent;
}

BOOL GetWindowRect(HWND hWnd, LPRECT lpRect) {
  if (lpRect == nullptr) {
    return FALSE;
  }
  WindowTable& table = Table();
  std::lock_guard lock(table.mutex);
  const Window* w = table.FindLocked(hWnd);
  if (w == nullptr) {
    return FALSE;
  }
  *lpRect = ScreenRectLocked(table, *w);
  return TRUE;
}

DWORD GetWindowThreadProcessId(HWND hWnd, DWORD* lpdwProcessId) {
  WindowTable& table = Table();
  std::lock_guard lock(table.mutex);
  const Window* w = table.FindLocked(hWnd);
  if (w == nullptr) {
    return 0;
  }
  if (lpdwProcessId != nullptr) {
    *lpdwProcessId = static_cast<DWORD>(::getpid());
  }
  return w->owner;
}

ULONG_PTR GetClassLongPtr(HWND hWnd, int nIndex) {
  WindowTable& table = Table();
  std::lock_guard lock(table.mutex);
  const Window* w = table.FindLocked(hWnd);
  if (w == nullptr) {
    return 0;
  }
  const WindowClass& c = *w->cls;
  switch (nIndex) {
    case GCLP_HBRBACKGROUND:
      return reinterpret_cast<ULONG_PTR>(c.background);
    case GCLP_HCURSOR:
      return reinterpret_cast<ULONG_PTR>(c.cursor);
    case GCLP_HICON:
      return reinterpret_cast<ULONG_PTR>(c.icon);
    case GCLP_HICONSM:
      return reinterpret_cast<ULONG_PTR>(c.iconSm);
    case GCLP_HMODULE:
      return reinterpret_cast<ULONG_PTR>(c.instance);
    case GCLP_WNDPROC:
      return reinterpret_cast<ULONG_PTR>(c.proc);
    case GCLP_MENUNAME:
      // The pointer leads into the class's own copy, or is the resource number itself; the caller
      // must not free it.
      return reinterpret_cast<ULONG_PTR>(c.hasMenuName ? c.menuName.c_str() : c.menuId);
    case GCL_STYLE:
      return c.style;
    case GCL_CBCLSEXTRA:
      return static_cast<ULONG_PTR>(c.clsExtra);
    case GCL_CBWNDEXTRA:
      return static_cast<ULONG_PTR>(c.wndExtra);
    default:
      return 0;
  }
}

HCURSOR LoadCursor(HINSTANCE hInstance, LPCSTR lpCursorName) {
  // The name is compared as a number and never read as a string. Just the arrow, asked for without
  // an instance, is known; the rest give null.
  if (hInstance == nullptr && reinterpret_cast<std::uintptr_t>(lpCursorName) == IDC_ARROW_ID) {
    return reinterpret_cast<HCURSOR>(kArrowCursor);
  }
  return nullptr;
}

}  // namespace wirekit
