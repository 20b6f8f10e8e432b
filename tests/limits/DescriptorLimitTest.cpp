// Every case of a process that runs out of descriptors, one row each. A row
// runs in a child process of its own with a low open-file limit (so the
// cases never share a descriptor table, and a hang or a crash is that
// row's failure alone), under a watchdog.
#include <gtest/gtest.h>

#include "limits/LimitedChild.h"
#include "limits/Scenarios.h"

namespace wirekit::test {
namespace {

struct Row {
  const char* name;
  rlim_t limit;
  bool (*scenario)(Report&);
};

// The limits leave room for the case's own set-up; each case then takes
// whatever is left itself (DescriptorFill), so the exact figure matters
// little, except for the tool, which keeps it.
const Row kRows[] = {
    {"TextListenerResumesAfterDescriptorsRunOut", 256, &TextListenerResumesAfterDescriptorsRunOut},
#ifdef WIREKIT_TOOL_PATH
    {"TextToolResumesAfterDescriptorsRunOut", 32, &TextToolResumesAfterDescriptorsRunOut},
#endif
    {"RecordServerServesPeerThatCameDuringTheFailures", 256, &RecordServerServesPeerThatCameDuringTheFailures},
    {"EventServerSurvivesAFailedAccept", 256, &EventServerSurvivesAFailedAccept},
    {"EventServerCreateWithFewDescriptors", 256, &EventServerCreateWithFewDescriptors},
    {"EventClientCreateWithFewDescriptors", 256, &EventClientCreateWithFewDescriptors},
    {"RecordServerCreateWithFewDescriptors", 256, &RecordServerCreateWithFewDescriptors},
    {"RecordClientCreateWithFewDescriptors", 256, &RecordClientCreateWithFewDescriptors},
    {"BlockingConnectWithFewDescriptors", 256, &BlockingConnectWithFewDescriptors},
    {"BlockingAcceptWithFewDescriptors", 256, &BlockingAcceptWithFewDescriptors},
    {"BlockingListenerCreateWithFewDescriptors", 256, &BlockingListenerCreateWithFewDescriptors},
    {"TextListenerCreateWithFewDescriptors", 256, &TextListenerCreateWithFewDescriptors},
    {"TextNodeConnectWithFewDescriptors", 256, &TextNodeConnectWithFewDescriptors},
    {"EventObjectWithFewDescriptors", 256, &EventObjectWithFewDescriptors},
};

class DescriptorLimit : public ::testing::TestWithParam<Row> {};

TEST_P(DescriptorLimit, BehavesWhenDescriptorsRunOut) {
  const Row& row = GetParam();
  const ChildOutcome outcome = RunLimited(row.limit, row.scenario, std::chrono::seconds(90));
  RecordProperty("report", outcome.report);
  std::cout << outcome.report;
  EXPECT_TRUE(outcome.finished) << "the case hung: " << outcome.how << "\n" << outcome.report;
  EXPECT_TRUE(outcome.passed) << outcome.how << "\n" << outcome.report;
}

INSTANTIATE_TEST_SUITE_P(Cases, DescriptorLimit, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wirekit::test
