/*
 * Checks GetModuleFileNameW against the real link of the test program, then against a long path
 * put in its place, with buffer sizes on both sides of the point where the text fits. The override
 * is shared by the whole process, so the fixture clears it after each test.
 */
#include "platform/process/module_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/base/last_error.h"
#include "tests/support/wide_text.h"

namespace {

using vesku::platform::SetExecutablePathOverride;
using vesku::test::Narrow;

class OverrideReset : public testing::Test {
protected:
    void TearDown() override { SetExecutablePathOverride(u""); }
};

TEST_F(OverrideReset, ReportsTheRealExecutable) {
    char real[4096];
    ssize_t n = readlink("/proc/self/exe", real, sizeof real);
    ASSERT_GT(n, 0);
    WCHAR buffer[4096];
    DWORD length = GetModuleFileNameW(nullptr, buffer, 4096);
    EXPECT_EQ(Narrow(std::u16string_view(buffer, length)), std::string(real, n));
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
}

TEST_F(OverrideReset, ShortBufferGetsCutTextAndInsufficientBuffer) {
    // The path has 1 + 400 + 6 = 407 characters, more than MAX_PATH. Sizes MAX_PATH and 407
    // therefore cut it, and 408 is the first size with room for the terminator.
    std::u16string longPath = u"/" + std::u16string(400, u'x') + u"/vesku";
    SetExecutablePathOverride(longPath);
    struct Case {
        DWORD size;
        DWORD result;
        DWORD error;
    } cases[] = {
        {MAX_PATH, MAX_PATH, ERROR_INSUFFICIENT_BUFFER},
        {DWORD(longPath.size()), DWORD(longPath.size()), ERROR_INSUFFICIENT_BUFFER},
        {DWORD(longPath.size() + 1), DWORD(longPath.size()), ERROR_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::u16string buffer(c.size, u'?');
        EXPECT_EQ(GetModuleFileNameW(nullptr, buffer.data(), c.size), c.result);
        EXPECT_EQ(GetLastError(), c.error);
        // For size 407 this compares 406 characters and expects the terminator at index 406; for
        // 408 it compares all 407.
        size_t text = std::min<size_t>(c.size - 1, longPath.size());
        EXPECT_EQ(buffer.substr(0, text), longPath.substr(0, text));
        EXPECT_EQ(buffer[text], 0) << "always terminated";
    }
}

}  // namespace
