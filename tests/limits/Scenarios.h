// The cases of the descriptor-limit table. Each runs in a child process
// that is short of descriptors (see LimitedChild.h), reports what it saw
// line by line, and returns true when the library behaved.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "limits/LimitedChild.h"

namespace wirekit::test {

using namespace std::chrono_literals;

// How long a case waits for something that should come soon.
inline constexpr std::chrono::milliseconds kSoon = 10s;
// Processor time that a process short of descriptors may spend in one
// second while nothing is asked of it: a retry or a back-off costs about
// nothing, a busy retry costs a whole second.
inline constexpr std::chrono::milliseconds kIdleCpuPerSecond = 100ms;

// Listeners that ran out of descriptors while connections waited: once
// descriptors are free again they accept by themselves, without spinning
// meanwhile.
bool TextListenerResumesAfterDescriptorsRunOut(Report& report);
bool TextToolResumesAfterDescriptorsRunOut(Report& report);
bool RecordServerServesPeerThatCameDuringTheFailures(Report& report);
bool EventServerSurvivesAFailedAccept(Report& report);

// Creation with 0, 1, 2, ... descriptors left: every call returns, reports
// 0 (with WSAEMFILE when none was left) or works, spins never, and its
// Destroy returns and leaves no thread and no descriptor behind.
bool EventServerCreateWithFewDescriptors(Report& report);
bool EventClientCreateWithFewDescriptors(Report& report);
bool RecordServerCreateWithFewDescriptors(Report& report);
bool RecordClientCreateWithFewDescriptors(Report& report);
bool BlockingConnectWithFewDescriptors(Report& report);
bool BlockingAcceptWithFewDescriptors(Report& report);
bool BlockingListenerCreateWithFewDescriptors(Report& report);
bool TextListenerCreateWithFewDescriptors(Report& report);
bool TextNodeConnectWithFewDescriptors(Report& report);
bool EventObjectWithFewDescriptors(Report& report);

// One creation with `free` descriptors left, checked as above. `works`
// runs, once descriptors are free again, only when `create` returned 1.
struct CreateCase {
  std::string what;
  std::function<int()> create;
  std::function<bool()> works;
  std::function<void()> destroy;
};
bool CheckCreate(Report& report, int free, const CreateCase& c);
// CheckCreate for free = 0 .. kMostFree, with fresh objects from `make`
// for each.
bool SweepCreate(Report& report, const std::function<CreateCase()>& make);

inline constexpr int kMostFree = 12;

}  // namespace wirekit::test
