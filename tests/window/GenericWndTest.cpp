// CGenericWnd and the CWnd under it: the class it registers, the window it
// makes, its font, its close, and a thread whose main window it is.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "support/Support.h"
#include "wirekit/platform/kernel/Handles.h"
#include "wirekit/platform/kernel/WinThread.h"
#include "wirekit/platform/window/Gdi.h"
#include "wirekit/platform/window/Window.h"
#include "wirekit/platform/window/Wnd.h"
#include "wirekit/window/GenericWnd.h"

namespace wirekit {
namespace {

constexpr UINT kPing = WM_USER + 10;

DWORD Live() { return GetGuiResources(nullptr, GR_GDIOBJECTS); }

// Classes stay registered for the life of the process; a fresh name per use
// keeps the counts right however often a test runs in one process.
CString FreshClass(const char* stem) {
  static std::atomic<int> serial{0};
  CString name(stem);
  name.AppendFormat("%d", ++serial);
  return name;
}

HBRUSH BackgroundOf(HWND h) { return reinterpret_cast<HBRUSH>(GetClassLongPtr(h, GCLP_HBRBACKGROUND)); }

COLORREF ColourOf(HBRUSH brush) {
  LOGBRUSH lb{};
  EXPECT_EQ(GetObject(brush, sizeof lb, &lb), static_cast<int>(sizeof lb));
  return lb.lbColor;
}

std::string TitleOf(HWND h) {
  char buffer[64] = {};
  SendMessage(h, WM_GETTEXT, sizeof buffer, reinterpret_cast<LPARAM>(buffer));
  return buffer;
}

RECT RectOf(HWND h) {
  RECT r{-1, -1, -1, -1};
  EXPECT_TRUE(GetWindowRect(h, &r));
  return r;
}

void ExpectRect(const RECT& r, LONG left, LONG top, LONG right, LONG bottom) {
  EXPECT_EQ(r.left, left);
  EXPECT_EQ(r.top, top);
  EXPECT_EQ(r.right, right);
  EXPECT_EQ(r.bottom, bottom);
}

// Records what reaches the framework's window creation, and what its own
// message map sees.
class CProbeWnd : public CGenericWnd {
 public:
  static const MessageMap* GetThisMessageMap() {
    static const MessageMapEntry entries[] = {
        OnWindowMessage<&CProbeWnd::OnCreate>(WM_CREATE),
        OnWindowMessage<&CProbeWnd::OnPing>(kPing),
    };
    static const MessageMap map{CGenericWnd::GetThisMessageMap(), entries};
    return &map;
  }
  const MessageMap* GetMessageMap() const override { return GetThisMessageMap(); }

  BOOL CreateEx(DWORD dwExStyle, LPCSTR lpszClassName, LPCSTR lpszWindowName, DWORD dwStyle, int x, int y, int nWidth,
                int nHeight, HWND hWndParent, HMENU nIDorHMenu, LPVOID lpParam) override {
    exStyle = dwExStyle;
    className = lpszClassName;
    windowName = lpszWindowName;
    style = dwStyle;
    rect = RECT{x, y, nWidth, nHeight};
    parent = hWndParent;
    menu = nIDorHMenu;
    param = lpParam;
    return CGenericWnd::CreateEx(dwExStyle, lpszClassName, lpszWindowName, dwStyle, x, y, nWidth, nHeight, hWndParent,
                                 nIDorHMenu, lpParam);
  }

  DWORD exStyle = 0xDEAD;
  std::string className;
  std::string windowName;
  DWORD style = 0xDEAD;
  RECT rect{-1, -1, -1, -1};  // x, y, width, height
  HWND parent = reinterpret_cast<HWND>(1);
  HMENU menu = reinterpret_cast<HMENU>(1);
  LPVOID param = reinterpret_cast<LPVOID>(1);
  HWND attachedAtCreate = nullptr;

 protected:
  LRESULT OnCreate(WPARAM, LPARAM) {
    attachedAtCreate = m_hWnd;
    return 0;
  }
  LRESULT OnPing(WPARAM w, LPARAM) { return static_cast<LRESULT>(w) + 1; }
};

TEST(GenericWnd, CreateRegistersAndCreatesWithTheStatedValues) {
  CGenericWnd parent;
  const RECT parentRect{1000, 2000, 1300, 2400};
  ASSERT_EQ(parent.Create("parent", "GenericValuesParent", 0, 0, RGB(0, 0, 0), &parentRect, nullptr), 1);

  const DWORD before = Live();
  CProbeWnd wnd;
  const RECT rect{10, 20, 110, 70};
  const CString cls = FreshClass("GenericValues");
  ASSERT_EQ(wnd.Create("Title", cls, WS_CHILD | WS_VISIBLE, 0x200, RGB(10, 20, 30), &rect, &parent), 1);
  HWND h = wnd.GetSafeHwnd();
  ASSERT_NE(h, nullptr);

  // The class.
  EXPECT_EQ(GetClassLongPtr(h, GCL_STYLE), 11u);
  EXPECT_EQ(GetClassLongPtr(h, GCLP_WNDPROC), reinterpret_cast<ULONG_PTR>(&AfxWndProc));
  EXPECT_EQ(GetClassLongPtr(h, GCLP_HMODULE), reinterpret_cast<ULONG_PTR>(AfxGetInstanceHandle()));
  EXPECT_NE(GetClassLongPtr(h, GCLP_HCURSOR), 0u);
  EXPECT_EQ(GetClassLongPtr(h, GCLP_HCURSOR), reinterpret_cast<ULONG_PTR>(LoadCursor(nullptr, IDC_ARROW)));
  for (int index : {GCLP_HICON, GCLP_HICONSM, GCLP_MENUNAME, GCL_CBCLSEXTRA, GCL_CBWNDEXTRA}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(GetClassLongPtr(h, index), 0u);
  }
  EXPECT_EQ(ColourOf(BackgroundOf(h)), RGB(10, 20, 30));
  EXPECT_EQ(Live(), before + 1);  // the class keeps its brush

  // The window, in the order the framework is given it.
  EXPECT_EQ(wnd.exStyle, 0x200u);
  EXPECT_EQ(wnd.className, cls.Str());
  EXPECT_EQ(wnd.windowName, "Title");
  EXPECT_EQ(wnd.style, WS_CHILD | WS_VISIBLE);
  ExpectRect(wnd.rect, 10, 20, 100, 50);
  EXPECT_EQ(wnd.parent, parent.GetSafeHwnd());
  EXPECT_EQ(wnd.menu, nullptr);
  EXPECT_EQ(wnd.param, nullptr);

  // What came of it: a child placed in its parent, attached to the object
  // from its first messages on.
  ExpectRect(RectOf(h), 1010, 2020, 1110, 2070);
  EXPECT_EQ(GetParent(h), parent.GetSafeHwnd());
  EXPECT_EQ(TitleOf(h), "Title");
  EXPECT_EQ(wnd.attachedAtCreate, h);
  EXPECT_EQ(CWnd::FromHandlePermanent(h), &wnd);
  EXPECT_EQ(SendMessage(h, kPing, 41, 0), 42);
}

TEST(GenericWnd, SecondClassOfTheSameNameKeepsTheFirstBackground) {
  const DWORD start = Live();
  const CString cls = FreshClass("GenericShared");
  CGenericWnd red;
  CGenericWnd blue;
  ASSERT_EQ(red.Create("red", cls, 0, 0, RGB(255, 0, 0), nullptr, nullptr), 1);
  EXPECT_EQ(Live(), start + 1);
  ASSERT_EQ(blue.Create("blue", cls, 0, 0, RGB(0, 0, 255), nullptr, nullptr), 1);
  // The refused registration's brush is gone at once.
  EXPECT_EQ(Live(), start + 1);
  EXPECT_EQ(BackgroundOf(blue.GetSafeHwnd()), BackgroundOf(red.GetSafeHwnd()));
  EXPECT_EQ(ColourOf(BackgroundOf(blue.GetSafeHwnd())), RGB(255, 0, 0));
  EXPECT_NE(red.GetSafeHwnd(), blue.GetSafeHwnd());
}

TEST(GenericWnd, NullRectangleAndParentMakeAnEmptyTopLevelWindow) {
  CGenericWnd wnd;
  ASSERT_EQ(wnd.Create("empty", "GenericEmpty", 0, 0, 0, nullptr, nullptr), 1);
  ExpectRect(RectOf(wnd.GetSafeHwnd()), 0, 0, 0, 0);
  EXPECT_EQ(GetParent(wnd.GetSafeHwnd()), nullptr);
}

TEST(GenericWnd, CloseDestroysTheWindowNotTheObject) {
  CGenericWnd wnd;
  ASSERT_EQ(wnd.Create("first", "GenericReuse", 0, 0, RGB(1, 1, 1), nullptr, nullptr), 1);
  const DWORD afterFirst = Live();
  HWND first = wnd.GetSafeHwnd();

  EXPECT_EQ(SendMessage(first, WM_CLOSE, 0, 0), 0);
  EXPECT_FALSE(IsWindow(first));
  EXPECT_EQ(wnd.GetSafeHwnd(), nullptr);
  EXPECT_EQ(CWnd::FromHandlePermanent(first), nullptr);

  ASSERT_EQ(wnd.Create("second", "GenericReuse", 0, 0, RGB(2, 2, 2), nullptr, nullptr), 1);
  EXPECT_NE(wnd.GetSafeHwnd(), first);
  EXPECT_EQ(TitleOf(wnd.GetSafeHwnd()), "second");
  EXPECT_EQ(Live(), afterFirst);
}

// An object holds one window at a time: a second Create keeps the window it
// has, makes no other, and answers that the window exists.
TEST(GenericWnd, SecondCreateKeepsTheWindowAndAnswersThatItExists) {
  CGenericWnd wnd;
  ASSERT_EQ(wnd.Create("live", "GenericSecondCreate", 0, 0, 0, nullptr, nullptr), 1);
  HWND live = wnd.GetSafeHwnd();
  const DWORD start = Live();
  EXPECT_EQ(wnd.Create("again", "GenericSecondCreate", 0, 0, 0, nullptr, nullptr), 1);
  EXPECT_EQ(wnd.GetSafeHwnd(), live);
  EXPECT_EQ(TitleOf(live), "live");
  EXPECT_EQ(Live(), start);
  ASSERT_TRUE(wnd.DestroyWindow());
  EXPECT_EQ(wnd.Create("after", "GenericSecondCreate", 0, 0, 0, nullptr, nullptr), 1);
  EXPECT_NE(wnd.GetSafeHwnd(), live);
}

TEST(GenericWnd, CreateFailsWithoutAttachingOrLeaking) {
  // Registers the class first, so the failures below keep no brush of theirs.
  CGenericWnd first;
  ASSERT_EQ(first.Create("first", "GenericFailures", 0, 0, 0, nullptr, nullptr), 1);
  const DWORD start = Live();

  // A parent whose window is gone.
  CGenericWnd gone;
  ASSERT_EQ(gone.Create("gone", "GenericFailures", 0, 0, 0, nullptr, nullptr), 1);
  CWnd stale;
  stale.m_hWnd = gone.GetSafeHwnd();
  ASSERT_TRUE(gone.DestroyWindow());
  CGenericWnd orphan;
  EXPECT_EQ(orphan.Create("orphan", "GenericFailures", WS_CHILD, 0, 0, nullptr, &stale), 0);
  EXPECT_EQ(orphan.GetSafeHwnd(), nullptr);
  EXPECT_EQ(Live(), start);
  stale.m_hWnd = nullptr;
}

TEST(GenericWnd, DestructorDestroysTheWindow) {
  HWND h = nullptr;
  {
    CGenericWnd wnd;
    ASSERT_EQ(wnd.Create("short", "GenericShortLived", 0, 0, 0, nullptr, nullptr), 1);
    h = wnd.GetSafeHwnd();
  }
  EXPECT_FALSE(IsWindow(h));
  EXPECT_EQ(CWnd::FromHandlePermanent(h), nullptr);
}

TEST(GenericWnd, SetFontHoldsOneFontAndTheDestructorReleasesIt) {
  DWORD start = 0;
  {
    CGenericWnd wnd;
    ASSERT_EQ(wnd.Create("font", FreshClass("GenericFont"), 0, 0, 0, nullptr, nullptr), 1);
    start = Live();  // the class brush stays; only the fonts come and go
    wnd.SetFont("Arial", -11);
    HFONT first = wnd.m_hFont;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Live(), start + 1);

    LOGFONT lf{};
    ASSERT_EQ(GetObject(first, sizeof lf, &lf), static_cast<int>(sizeof lf));
    const LONG longs[] = {lf.lfHeight, lf.lfWidth, lf.lfEscapement, lf.lfOrientation, lf.lfWeight};
    const LONG expectedLongs[] = {-11, 0, 0, 0, FW_NORMAL};
    for (std::size_t i = 0; i < std::size(longs); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(longs[i], expectedLongs[i]);
    }
    const BYTE bytes[] = {lf.lfItalic,       lf.lfUnderline,     lf.lfStrikeOut, lf.lfCharSet,
                          lf.lfOutPrecision, lf.lfClipPrecision, lf.lfQuality,   lf.lfPitchAndFamily};
    const BYTE expectedBytes[] = {0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0x20};
    for (std::size_t i = 0; i < std::size(bytes); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(bytes[i], expectedBytes[i]);
    }
    EXPECT_STREQ(lf.lfFaceName, "Arial");

    // The second font replaces the first, which is released.
    wnd.SetFont("Courier", 20);
    EXPECT_NE(wnd.m_hFont, first);
    EXPECT_EQ(GetObject(first, sizeof lf, &lf), 0);
    EXPECT_EQ(Live(), start + 1);
    ASSERT_EQ(GetObject(wnd.m_hFont, sizeof lf, &lf), static_cast<int>(sizeof lf));
    EXPECT_EQ(lf.lfHeight, 20);
    EXPECT_STREQ(lf.lfFaceName, "Courier");

    // The font outlives the window; the object still holds it.
    ASSERT_TRUE(wnd.DestroyWindow());
    EXPECT_EQ(GetObject(wnd.m_hFont, sizeof lf, &lf), static_cast<int>(sizeof lf));
  }
  EXPECT_EQ(Live(), start);
}

// A message thread whose main window is a CGenericWnd, as the event-stream
// worker has; the objects delete themselves, so what they saw goes here.
struct MainWindowJournal {
  std::atomic<HWND> main{nullptr};
  std::atomic<HWND> other{nullptr};
  std::atomic<bool> exited{false};
  HANDLE ready = nullptr;
};
MainWindowJournal g_main;

class CMainWindowThread : public CWinThread {
 public:
  static const CRuntimeClass classCMainWindowThread;
  const CRuntimeClass* GetRuntimeClass() const override { return &classCMainWindowThread; }

  BOOL InitInstance() override {
    if (!m_main.Create("MAIN", "GenericMainWindow", 0, 0, 0, nullptr, nullptr) ||
        !m_other.Create("OTHER", "GenericMainWindow", 0, 0, 0, nullptr, nullptr)) {
      return FALSE;
    }
    m_pMainWnd = &m_main;
    g_main.main = m_main.GetSafeHwnd();
    g_main.other = m_other.GetSafeHwnd();
    SetEvent(g_main.ready);
    return TRUE;
  }
  int ExitInstance() override {
    g_main.exited = true;
    return CWinThread::ExitInstance();
  }

 private:
  CGenericWnd m_main;
  CGenericWnd m_other;
};
const CRuntimeClass CMainWindowThread::classCMainWindowThread = {"CMainWindowThread", sizeof(CMainWindowThread), 0xFFFF,
                                                                 &CreateRuntimeObject<CMainWindowThread>,
                                                                 &CWinThread::classCWinThread};

TEST(GenericWnd, ThreadEndsWhenItsMainWindowIsClosed) {
  g_main.ready = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  CWinThread* thread = AfxBeginThread(&CMainWindowThread::classCMainWindowThread);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(g_main.ready, 10000), WAIT_OBJECT_0);
  HANDLE done = RetainHandle(thread->m_hThread);  // the object deletes itself

  // Closing a window that is not the main one leaves the loop running.
  ASSERT_TRUE(PostMessage(g_main.other, WM_CLOSE, 0, 0));
  ASSERT_TRUE(test::WaitUntil([] { return !IsWindow(g_main.other); }));
  EXPECT_EQ(SendMessage(g_main.main, WM_GETTEXTLENGTH, 0, 0), 4);
  EXPECT_EQ(WaitForSingleObject(done, 0), WAIT_TIMEOUT);

  ASSERT_TRUE(PostMessage(g_main.main, WM_CLOSE, 0, 0));
  EXPECT_EQ(WaitForSingleObject(done, 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(g_main.exited);
  EXPECT_FALSE(IsWindow(g_main.main));
  CloseHandle(done);
  CloseHandle(g_main.ready);
}

}  // namespace
}  // namespace wirekit
