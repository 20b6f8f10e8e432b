// Creation with only a few descriptors left: threads, events, queues and
// sockets each need one or two, and every Create must either work or say 0.
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "faults/OwnerLoop.h"
#include "limits/RawClient.h"
#include "limits/Scenarios.h"
#include "support/Support.h"
#include "wirekit/ksocket/KSocketListener.h"
#include "wirekit/ksocket/KSocketStream.h"
#include "wirekit/netstream/NetStream.h"
#include "wirekit/netstream2/NetStream2.h"
#include "wirekit/nettext/NetTextListener.h"
#include "wirekit/nettext/NetTextNode.h"
#include "wirekit/platform/kernel/Handles.h"
#include "wirekit/platform/socket/WinSock.h"

namespace wirekit::test {

namespace {

std::string Ms(std::chrono::milliseconds ms) { return std::to_string(ms.count()) + " ms"; }

// A connection waits on the listening socket `s`.
bool ConnectionWaiting(SOCKET s) {
  // A listening socket turns readable when a connection is queued. The zero timeout makes this a
  // look without waiting, and a select that fails counts as nothing waiting.
  fd_set readable;
  FdSetZero(&readable);
  FdSetAdd(s, &readable);
  const TIMEVAL now{0, 0};
  return select(0, &readable, nullptr, nullptr, &now) > 0;
}

// Every open descriptor and what it is, for a report of those left open.
std::string DescribeDescriptors() {
  std::string text;
  // readlink fails on a number that is not open, which skips it. The scan opens no descriptor of
  // its own, so it does not add to the list that it reports.
  for (int fd = 0; fd < 1024; ++fd) {
    char path[64];
    char target[256];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    // readlink writes no terminator, so one byte is kept back for the one set below.
    const ssize_t n = ::readlink(path, target, sizeof target - 1);
    if (n > 0) {
      target[n] = '\0';
      text += " " + std::to_string(fd) + "=" + target;
    }
  }
  return text;
}

// The names of the process's threads, for a report of those left running.
std::string ThreadNames() {
  std::string text;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir)) {
      // Skips "." and ".."; the other entries are thread ids.
      if (entry->d_name[0] == '.') {
        continue;
      }
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      text += " " + name;
    }
    ::closedir(dir);
  }
  return text;
}

// Takes a connection that a late connect may have left on `listener`.
void DrainOne(const RawListener& listener) {
  // With 0ms this does not wait for a connection to come; a negative result means that there was
  // none to take.
  const int fd = listener.Accept(0ms);
  if (fd >= 0) {
    ::close(fd);
  }
}

// Ignores what it receives; the cases only need a concrete stream whose Send they can reach.
class RecordingStream final : public CNetStream2 {
 public:
  // Called here rather than left to the base, whose destructor runs when the overrides of this
  // class are no longer in force.
  ~RecordingStream() override { Destroy(); }
  void OnReceive(BYTE*, int) override {}
  void OnCommand(UINT) override {}
  void OnRun() override {}
  int SendRecord(const void* pData) { return Send(pData); }
};

}  // namespace

// Runs one case through its life: Create under shortage, a look at processor time, the release of
// the fill, then works, destroy and a count of what is left. Most faults only clear ok, so that
// one run reports as many as it can; a call that hangs ends the check at once.
bool CheckCreate(Report& report, int free, const CreateCase& c) {
  // Both baselines are taken before the fill. ThreadCount has to open a directory and would return
  // 0 with no descriptor free. The caller has built the case by now, so its set-up is part of the
  // baseline and is not counted as left behind.
  const int threads = ThreadCount();
  const int fds = OpenDescriptorCount();
  const std::string where = c.what + " with " + std::to_string(free) + " descriptors free: ";
  int result = -1;
  int error = 0;
  DescriptorFill fill;
  // Filling up first makes the number free exact, whatever the set-up holds. With a limit of 256
  // and 20 open, TakeAll opens 236; Leave(2) closes two of them, so 234 stay held and 2 are free.
  fill.TakeAll();
  fill.Leave(free);
  if (!FinishesWithin(
          [&] {
            // The last error belongs to the calling thread, and FinishesWithin runs this on a
            // thread of its own, so it is cleared and read inside the same call. Clearing it keeps
            // an older error from being taken for this one.
            WSASetLastError(0);
            result = c.create();
            error = WSAGetLastError();
          },
          kSoon)) {
    report.Line(where + "Create did not return");
    return false;
  }
  // Still under shortage, so a worker that keeps retrying for a descriptor shows up as processor
  // time.
  const auto cpu = CpuOver(300ms);
  // Must come before works and the final counts: works may open sockets, and counting threads
  // opens a directory.
  fill.Release();
  bool ok = true;
  if (cpu > 100ms) {
    report.Line(where + "spins (" + Ms(cpu) + " of processor time in 300 ms)");
    ok = false;
  }
  // Only with nothing free is the answer fixed. With 1 or more free, Create may fail or succeed,
  // and a 1 is then put to the test by works.
  if (free == 0 && (result != 0 || error != WSAEMFILE)) {
    report.Line(where + "returned " + std::to_string(result) + " with error " + std::to_string(error) +
                ", not 0 with WSAEMFILE");
    ok = false;
  }
  if (result == 1 && !c.works()) {
    report.Line(where + "returned 1 but does not work");
    ok = false;
  }
  // destroy runs after a failed Create as well, so it has to cope with an object that was only
  // partly set up.
  if (!FinishesWithin(c.destroy, kSoon)) {
    report.Line(where + "Destroy did not return");
    return false;
  }
  // Polled rather than read once, as a thread may take a moment to disappear after Destroy has
  // returned.
  if (!WaitUntil([&] { return ThreadCount() <= threads; }, kSoon)) {
    report.Line(where + std::to_string(ThreadCount() - threads) + " threads left behind:" + ThreadNames());
    ok = false;
  }
  if (!WaitUntil([&] { return OpenDescriptorCount() <= fds; }, kSoon)) {
    report.Line(where + std::to_string(OpenDescriptorCount() - fds) + " descriptors left behind; open:" +
                DescribeDescriptors());
    ok = false;
  }
  if (ok) {
    report.Line(where + "result " + std::to_string(result) + ", error " + std::to_string(error) + ", " + Ms(cpu) +
                " of processor time in 300 ms");
  }
  return ok;
}

// Goes on after a failure, so the report covers each count from 0 to kMostFree. make() gives every
// step fresh objects; the case is a temporary that lives until CheckCreate returns, so its
// captures are gone before the next one is built.
bool SweepCreate(Report& report, const std::function<CreateCase()>& make) {
  bool ok = true;
  for (int free = 0; free <= kMostFree; ++free) {
    if (!CheckCreate(report, free, make())) {
      ok = false;
    }
  }
  return ok;
}

// A 0 also stands for no client, so with nothing free it is the error code that tells a shortage
// from an empty wait.
bool EventServerCreateWithFewDescriptors(Report& report) {
  return SweepCreate(report, [] {
    auto stream = std::make_shared<RecordingStream>();
    // Nobody connects: 0 is the only answer, and the point is that it comes.
    return CreateCase{"CNetStream2 server", [=] { return stream->Create(0, 100, 8); }, [] { return true; },
                      [=] { stream->Destroy(); }};
  });
}

bool EventClientCreateWithFewDescriptors(Report& report) {
  // One listener serves the whole sweep, so a connection left in its queue would be accepted by
  // the next case in place of its own. That is why destroy drains it.
  auto listener = std::make_shared<RawListener>();
  return SweepCreate(report, [listener] {
    auto stream = std::make_shared<RecordingStream>();
    return CreateCase{"CNetStream2 client", [=] { return stream->Create("127.0.0.1", listener->Port(), 2000, 8); },
                      [=] {
                        RawClient peer(listener->Accept(kSoon));
                        return stream->SendRecord("12345678") == 1 && peer.Read(8, kSoon) == "12345678";
                      },
                      [=] {
                        stream->Destroy();
                        DrainOne(*listener);
                      }};
  });
}

// With no client there is nothing for works to try; the case is judged on returning, staying idle
// and leaving nothing behind.
bool RecordServerCreateWithFewDescriptors(Report& report) {
  return SweepCreate(report, [] {
    auto stream = std::make_shared<CNetStream>();
    return CreateCase{"CNetStream server", [=] { return stream->CreateServer(0, 4, 100, 0); },
                      [] { return true; }, [=] { stream->Destroy(); }};
  });
}

bool RecordClientCreateWithFewDescriptors(Report& report) {
  auto listener = std::make_shared<RawListener>();
  return SweepCreate(report, [listener] {
    auto stream = std::make_shared<CNetStream>();
    // 1 only says that the worker was told to connect; the outcome of the
    // connect is never reported, so `works` asks nothing more.
    return CreateCase{"CNetStream client", [=] { return stream->CreateClient("127.0.0.1", listener->Port(), 4, 0); },
                      [] { return true; },
                      [=] {
                        stream->Destroy();
                        // works accepts nothing here, so a connection that the worker did make is
                        // still queued at this point.
                        DrainOne(*listener);
                      }};
  });
}

bool BlockingConnectWithFewDescriptors(Report& report) {
  auto listener = std::make_shared<RawListener>();
  return SweepCreate(report, [listener] {
    auto stream = std::make_shared<CKSocketStream>();
    return CreateCase{"CKSocketStream connect", [=] { return stream->Create("127.0.0.1", listener->Port(), 8); },
                      [=] {
                        RawClient peer(listener->Accept(kSoon));
                        // The stream was given 8 as its size, and the peer must read exactly those
                        // 8 bytes.
                        return stream->SendData("12345678") == 1 && peer.Read(8, kSoon) == "12345678";
                      },
                      [=] {
                        stream->Destroy();
                        // Finds something only if works did not run or did not take the
                        // connection, for example when Create failed after its connect had gone
                        // through.
                        DrainOne(*listener);
                      }};
  });
}

bool BlockingAcceptWithFewDescriptors(Report& report) {
  // An auto-reset event: each wait that succeeds clears it again. The deleter closes the handle
  // when the last holder lets go.
  auto event = std::shared_ptr<void>(CreateEvent(nullptr, FALSE, FALSE, nullptr), &CloseHandle);
  auto listener = std::make_shared<CKSocketListener>();
  if (listener->Create(0, event.get()) != 1) {
    report.Line("the listener did not start");
    return false;
  }
  SOCKADDR_IN local{};
  int length = sizeof local;
  // The listener was created on port 0, so the port actually given has to be read back, and it
  // comes in network byte order.
  getsockname(listener->GetSocket(), reinterpret_cast<SOCKADDR*>(&local), &length);
  const int port = ntohs(local.sin_port);
  // One connection signalled and taken first: the watcher has then made
  // what it makes on its first wait, before any descriptor is short.
  RawClient first;
  CKSocketStream taken;
  if (!first.Connect(port, kSoon) ||
      WaitForSingleObject(event.get(), static_cast<DWORD>(kSoon.count())) != WAIT_OBJECT_0 ||
      taken.Create(listener.get(), 8) != 1) {
    report.Line("the listener did not signal and hand over a first connection");
    return false;
  }
  // Ended before the sweep, so that nothing it holds enters the baselines of the cases.
  taken.Destroy();
  const bool ok = SweepCreate(report, [=] {
    // A connection waits before the descriptors run out.
    auto peer = std::make_shared<RawClient>();
    peer->Connect(port, kSoon);
    auto stream = std::make_shared<CKSocketStream>();
    // works reads at this case's own peer, so a stream that had accepted an older queued
    // connection would fail it.
    return CreateCase{"CKSocketStream accept", [=] { return stream->Create(listener.get(), 8); },
                      [=] { return stream->SendData("12345678") == 1 && peer->Read(8, kSoon) == "12345678"; },
                      [=] {
                        stream->Destroy();
                        // A Create that failed before its accept leaves the
                        // connection queued: taken here, so that the next
                        // case accepts its own.
                        if (ConnectionWaiting(listener->GetSocket())) {
                          // CheckCreate has released the fill by now, so this accept has
                          // descriptors to work with. The stream lives only for this block.
                          CKSocketStream leftover;
                          leftover.Create(listener.get(), 8);
                        }
                      }};
  });
  // Destroyed by hand while event still holds the handle that the listener was given.
  listener->Destroy();
  return ok;
}

bool BlockingListenerCreateWithFewDescriptors(Report& report) {
  // One event serves all steps. It resets itself when the wait in works succeeds, so that signal
  // is not left over for the next listener.
  auto event = std::shared_ptr<void>(CreateEvent(nullptr, FALSE, FALSE, nullptr), &CloseHandle);
  return SweepCreate(report, [event] {
    auto listener = std::make_shared<CKSocketListener>();
    return CreateCase{"CKSocketListener", [=] { return listener->Create(0, event.get()); },
                      [=] {
                        SOCKADDR_IN local{};
                        int length = sizeof local;
                        getsockname(listener->GetSocket(), reinterpret_cast<SOCKADDR*>(&local), &length);
                        RawClient peer;
                        // Creation alone is not enough: the listener must also notice a connection
                        // and signal the event.
                        return peer.Connect(ntohs(local.sin_port), kSoon) &&
                               WaitForSingleObject(event.get(), static_cast<DWORD>(kSoon.count())) == WAIT_OBJECT_0;
                      },
                      [=] { listener->Destroy(); }};
  });
}

bool TextListenerCreateWithFewDescriptors(Report& report) {
  struct Listener {
    CNetTextListener listener;
    std::atomic<int> notices{0};
  };
  // The outer pointer is shared by the loop's clean-up and every case; the inner one is swapped at
  // each step. The clean-up can thus drop whichever listener is current.
  auto holder = std::make_shared<std::shared_ptr<Listener>>();
  auto loop = std::make_shared<OwnerLoop>([holder] { holder->reset(); });
  return SweepCreate(report, [loop, holder] {
    auto text = std::make_shared<Listener>();
    // Create, GetSockName and Destroy all go through the loop, so the listener is used from one
    // place only.
    auto onLoop = [loop](std::function<void()> task) { return loop->Run(std::move(task), kSoon); };
    return CreateCase{"CNetTextListener",
                      [=] {
                        int result = -1;
                        int error = 0;
                        onLoop([&] {
                          *holder = text;
                          result = text->listener.Create(
                              0,
                              [](CNetTextListener*, void* user) {
                                // Counts the notice and leaves the connection alone; a notice is
                                // all that works waits for.
                                static_cast<Listener*>(user)->notices.fetch_add(1);
                                return 0;
                              },
                              text.get());
                          error = WSAGetLastError();
                        });
                        // The error was set where the task ran. It is carried over to the thread
                        // that called create, since CheckCreate reads it there.
                        WSASetLastError(error);
                        return result;
                      },
                      [=] {
                        CString address;
                        UINT port = 0;
                        onLoop([&] { text->listener.GetSockName(address, port); });
                        RawClient peer;
                        return peer.Connect(static_cast<int>(port), kSoon) &&
                               WaitUntil([&] { return text->notices.load() > 0; }, kSoon);
                      },
                      [=] {
                        onLoop([&] {
                          // Destroy has to be explicit: the case's lambdas still hold the object,
                          // so the reset alone would not end it.
                          text->listener.Destroy();
                          holder->reset();
                        });
                      }};
  });
}

bool TextNodeConnectWithFewDescriptors(Report& report) {
  struct Node {
    // The lambda captures nothing and finds its Node again through the user pointer, which is
    // this. The Node must therefore stay at one address, as it does behind its shared_ptr.
    CNetTextNode node{[](CString, void* user) { static_cast<Node*>(user)->texts.fetch_add(1); }, this};
    std::atomic<int> texts{0};
  };
  auto listener = std::make_shared<RawListener>();
  auto holder = std::make_shared<std::shared_ptr<Node>>();
  auto loop = std::make_shared<OwnerLoop>([holder] { holder->reset(); });
  return SweepCreate(report, [loop, holder, listener] {
    auto text = std::make_shared<Node>();
    auto onLoop = [loop](std::function<void()> task) { return loop->Run(std::move(task), kSoon); };
    return CreateCase{"CNetTextNode connect",
                      [=] {
                        int result = -1;
                        int error = 0;
                        onLoop([&] {
                          *holder = text;
                          result = text->node.Create("127.0.0.1", listener->Port());
                          error = WSAGetLastError();
                        });
                        // Carried over for CheckCreate, as in the listener case.
                        WSASetLastError(error);
                        return result;
                      },
                      [=] {
                        RawClient peer(listener->Accept(kSoon));
                        // The explicit length keeps the NUL: 3 bytes go out, "hi" and its
                        // terminator. Built from the literal alone, the string would hold only 2.
                        return peer.Send(std::string("hi\0", 3)) &&
                               WaitUntil([&] { return text->texts.load() > 0; }, kSoon);
                      },
                      [=] {
                        onLoop([&] {
                          text->node.Close();
                          holder->reset();
                        });
                        // Runs after the node is closed and takes a connection that works did not
                        // accept, so that the next node meets an empty queue.
                        DrainOne(*listener);
                      }};
  });
}

bool EventObjectWithFewDescriptors(Report& report) {
  return SweepCreate(report, [] {
    // Shared storage for the handle: create fills it in, works and destroy read it later.
    auto handle = std::make_shared<HANDLE>(nullptr);
    return CreateCase{"CreateEvent",
                      [=] {
                        *handle = CreateEvent(nullptr, FALSE, FALSE, nullptr);
                        // Turns the handle into the 0 or 1 that CheckCreate expects. With nothing
                        // free, the failure must also show as WSAEMFILE through WSAGetLastError.
                        if (*handle == nullptr) {
                          return 0;
                        }
                        return 1;
                      },
                      [=] { return SetEvent(*handle) && WaitForSingleObject(*handle, 1000) == WAIT_OBJECT_0; },
                      [=] {
                        // destroy also follows a failed create, when there is no handle to close.
                        if (*handle != nullptr) {
                          CloseHandle(*handle);
                        }
                      }};
  });
}

}  // namespace wirekit::test
