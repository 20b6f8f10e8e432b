// CWinThread life cycle and message maps.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "support/Support.h"
#include "wirekit/platform/kernel/Handles.h"
#include "wirekit/platform/kernel/Thread.h"
#include "wirekit/platform/kernel/WinThread.h"

namespace wirekit {
namespace {

// Starts CWinThread objects through AfxBeginThread and checks how their message maps pick a
// handler and how the thread and its object end. CDerivedWorker's map is chained to CBaseWorker's,
// and the handlers record in g_journal or signal its event, which the tests read from their own
// thread. A test takes the thread's handle through RetainHandle while the object still exists and
// then waits on it, because the object deletes itself when the thread ends. The fixture resets the
// journal, so these tests depend on running one at a time.
constexpr UINT kShared = WM_USER + 1;
constexpr UINT kBaseOnly = WM_USER + 2;
constexpr UINT kDone = WM_USER + 3;

// What the test threads saw, shared through a global because the objects
// are made by their runtime class and delete themselves.
struct Journal {
  std::atomic<int> sharedInDerived{0};
  std::atomic<int> sharedInBase{0};
  std::atomic<int> baseOnly{0};
  std::atomic<int> commands{0};
  std::atomic<int> lastCommand{0};
  std::atomic<bool> exited{false};
  std::atomic<bool> destroyed{false};
  std::atomic<bool> initResult{true};
  HANDLE done = nullptr;
};
Journal g_journal;

class CBaseWorker : public CWinThread {
 public:
  static const CRuntimeClass classCBaseWorker;
  const CRuntimeClass* GetRuntimeClass() const override { return &classCBaseWorker; }
  // The static map is built on the first call and links to the base class's map, so a message
  // without an entry here is looked up there.
  static const MessageMap* GetThisMessageMap() {
    static const MessageMapEntry entries[] = {
        OnThreadMessage<&CBaseWorker::OnShared>(kShared),
        OnThreadMessage<&CBaseWorker::OnBaseOnly>(kBaseOnly),
    };
    static const MessageMap map{CWinThread::GetThisMessageMap(), entries};
    return &map;
  }
  const MessageMap* GetMessageMap() const override { return GetThisMessageMap(); }

  BOOL InitInstance() override { return g_journal.initResult ? TRUE : FALSE; }
  int ExitInstance() override {
    g_journal.exited = true;
    return CWinThread::ExitInstance();
  }
  ~CBaseWorker() override { g_journal.destroyed = true; }

 protected:
  void OnShared(WPARAM, LPARAM) { ++g_journal.sharedInBase; }
  void OnBaseOnly(WPARAM, LPARAM) { ++g_journal.baseOnly; }
};
const CRuntimeClass CBaseWorker::classCBaseWorker = {"CBaseWorker", sizeof(CBaseWorker), 0xFFFF,
                                                     &CreateRuntimeObject<CBaseWorker>, &CWinThread::classCWinThread};

class CDerivedWorker : public CBaseWorker {
 public:
  static const CRuntimeClass classCDerivedWorker;
  const CRuntimeClass* GetRuntimeClass() const override { return &classCDerivedWorker; }
  // kShared has an entry here and in the base map; the search begins here, so the derived handler
  // runs and the base one does not. kBaseOnly has none here and falls through to the base.
  static const MessageMap* GetThisMessageMap() {
    static const MessageMapEntry entries[] = {
        OnThreadMessage<&CDerivedWorker::OnShared>(kShared),
        OnThreadMessage<&CDerivedWorker::OnDone>(kDone),
        CommandRangeEntry<&CDerivedWorker::OnCommandRange>(1, 100),
    };
    static const MessageMap map{CBaseWorker::GetThisMessageMap(), entries};
    return &map;
  }
  const MessageMap* GetMessageMap() const override { return GetThisMessageMap(); }

  // Hides the base function rather than overriding it, since neither is virtual; the map entry
  // decides which one a message reaches.
  void OnShared(WPARAM, LPARAM) { ++g_journal.sharedInDerived; }
  void OnDone(WPARAM, LPARAM) { SetEvent(g_journal.done); }
  void OnCommandRange(UINT nID) {
    ++g_journal.commands;
    g_journal.lastCommand = static_cast<int>(nID);
  }
};
const CRuntimeClass CDerivedWorker::classCDerivedWorker = {
    "CDerivedWorker", sizeof(CDerivedWorker), 0xFFFF, &CreateRuntimeObject<CDerivedWorker>,
    &CBaseWorker::classCBaseWorker};

class WinThreadTest : public ::testing::Test {
 protected:
  // The journal is global, so counts and flags from the previous test are cleared before a thread
  // is started, and the event is new and unsignalled.
  void SetUp() override {
    g_journal.sharedInDerived = 0;
    g_journal.sharedInBase = 0;
    g_journal.baseOnly = 0;
    g_journal.commands = 0;
    g_journal.exited = false;
    g_journal.destroyed = false;
    g_journal.initResult = true;
    g_journal.done = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  }
  void TearDown() override { CloseHandle(g_journal.done); }
};

TEST_F(WinThreadTest, OwnEntriesWinOverTheBaseAndCommandsNeedRouting) {
  CWinThread* thread = AfxBeginThread(&CDerivedWorker::classCDerivedWorker);
  ASSERT_NE(thread, nullptr);
  // Id and handle are copied out while the thread waits for messages; after WM_QUIT the object is
  // gone and thread must not be used.
  const DWORD id = thread->m_nThreadID;
  HANDLE h = RetainHandle(thread->m_hThread);
  PostThreadMessage(id, kShared, 0, 0);
  PostThreadMessage(id, kBaseOnly, 0, 0);
  PostThreadMessage(id, WM_COMMAND, 5, 0);  // matched by number: no thread entry, dropped
  PostThreadMessage(id, WM_USER + 99, 0, 0);  // unmatched: dropped
  // Posted last: messages are handled in order, so once done is signalled the four before it have
  // been handled or dropped and the counts are final.
  PostThreadMessage(id, kDone, 0, 0);
  ASSERT_EQ(WaitForSingleObject(g_journal.done, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(g_journal.sharedInDerived, 1);
  EXPECT_EQ(g_journal.sharedInBase, 0);
  EXPECT_EQ(g_journal.baseOnly, 1);
  EXPECT_EQ(g_journal.commands, 0);

  PostThreadMessage(id, WM_QUIT, 0, 0);
  ASSERT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(g_journal.exited);
  EXPECT_TRUE(g_journal.destroyed);
  CloseHandle(h);
}

TEST_F(WinThreadTest, CommandRoutingReachesOnlyIdsInRange) {
  CDerivedWorker target;  // not started: routing is a plain call
  // Both ends of the range 1 to 100 are handled, 0 and 101 just outside are not, and id 50 with
  // code 1 is refused for its code alone.
  struct Case {
    UINT id;
    int code;
    BOOL handled;
  } cases[] = {{1, CN_COMMAND, TRUE}, {100, CN_COMMAND, TRUE}, {0, CN_COMMAND, FALSE}, {101, CN_COMMAND, FALSE},
               {50, 1, FALSE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const int before = g_journal.commands;
    EXPECT_EQ(target.OnCmdMsg(c.id, c.code, nullptr, nullptr), c.handled);
    EXPECT_EQ(g_journal.commands - before, c.handled ? 1 : 0);
  }
  EXPECT_EQ(g_journal.lastCommand, 100);
}

TEST_F(WinThreadTest, FailedInitInstanceEndsTheThreadAndDeletesTheObject) {
  g_journal.initResult = false;
  // Held until its handle is taken: the object may be gone as soon as it runs.
  CWinThread* thread = AfxBeginThread(&CDerivedWorker::classCDerivedWorker, THREAD_PRIORITY_NORMAL, 0,
                                      CREATE_SUSPENDED);
  ASSERT_NE(thread, nullptr);
  HANDLE h = RetainHandle(thread->m_hThread);
  thread->ResumeThread();
  ASSERT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(g_journal.destroyed);
  CloseHandle(h);
}

TEST_F(WinThreadTest, QuitPostedBeforeTheLoopStartsIsNotLost) {
  CWinThread* thread = AfxBeginThread(&CDerivedWorker::classCDerivedWorker, THREAD_PRIORITY_NORMAL, 0,
                                      CREATE_SUSPENDED);
  ASSERT_NE(thread, nullptr);
  HANDLE h = RetainHandle(thread->m_hThread);
  // The queue accepts posts while the thread is still suspended; kShared comes ahead of WM_QUIT
  // and so must be handled before the loop ends.
  ASSERT_TRUE(PostThreadMessage(thread->m_nThreadID, kShared, 0, 0));
  ASSERT_TRUE(PostThreadMessage(thread->m_nThreadID, WM_QUIT, 0, 0));
  thread->ResumeThread();
  ASSERT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(g_journal.sharedInDerived, 1);
  EXPECT_TRUE(g_journal.destroyed);
  CloseHandle(h);
}

// Both refusals come back as a null pointer, so a caller must check the result before reading the
// id or handle.
TEST(AfxBeginThread, RefusesAClassThatIsNotAThread) {
  EXPECT_EQ(AfxBeginThread(&CCmdTarget::classCCmdTarget), nullptr);
  EXPECT_EQ(AfxBeginThread(nullptr), nullptr);
}

}  // namespace
}  // namespace wirekit
