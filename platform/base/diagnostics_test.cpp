/*
 * Checks that reports reach standard error, with a line end added, until a sink is installed, and
 * then reach only the sink, as bare text.
 */
#include "platform/base/diagnostics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesku::test {
namespace {

struct KeepLines : platform::DiagnosticsSink {
    std::vector<std::string> lines;
    void Write(std::string_view line) override { lines.emplace_back(line); }
};

TEST(Diagnostics, LinesGoToStandardErrorUntilASinkIsInstalled) {
    testing::internal::CaptureStderr();
    platform::ReportDiagnostic("first");
    EXPECT_EQ("first\n", testing::internal::GetCapturedStderr());

    KeepLines sink;
    EXPECT_EQ(nullptr, platform::SetDiagnosticsSink(&sink));
    testing::internal::CaptureStderr();
    platform::ReportDiagnostic("second");
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_EQ(std::vector<std::string>{"second"}, sink.lines);
    // Uninstalls the sink before it goes out of scope; the platform keeps a plain pointer to it.
    EXPECT_EQ(&sink, platform::SetDiagnosticsSink(nullptr));
}

}  // namespace
}  // namespace vesku::test
