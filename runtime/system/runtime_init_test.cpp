/*
 * Checks the lasting effects of the start-up and runs real child processes through
 * JUXCreateProcess. The start-up cases compare global state with known values and repeat calls to
 * show that nothing changes. The process cases judge by what the child leaves behind, a created
 * file or a report of its words and descriptors, and so wait for it to end before looking.
 */
#include "runtime/system/runtime_init.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/last_error.h"
#include "platform/process/process.h"
#include "platform/process/process_services.h"
#include "runtime/system/error.h"
#include "runtime/system/system_api.h"
#include "tests/support/child_report.h"
#include "tests/support/temp_dir.h"

namespace {

// Widens char by char without decoding, so the text must be ASCII.
std::u16string W(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// The test main already ran the start-up once; what it did must be in place.
TEST(RuntimeInit, EffectsAreInPlaceAndASecondCallIsHarmless) {
    // Setting 0 returns the old mode, which the next line puts back.
    const UINT mode = SetErrorMode(0);
    SetErrorMode(mode);
    // 0x8001 is just these two flags, 0x8000 and 0x0001; other bits may be set without failing the
    // case.
    EXPECT_EQ(SEM_NOOPENFILEERRORBOX | SEM_FAILCRITICALERRORS, mode & 0x8001u);
    EXPECT_EQ(sizeof(OSVERSIONINFOEXW), JUXRuntimeApi.osVersion.dwOSVersionInfoSize);

    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(std::u16string(u"Vesku"), JUXRuntimeInfo.productName[i].CStr());
        EXPECT_EQ(std::u16string(u"Vesku"), JUXRuntimeInfo.productNameCopy[i].CStr());
    }
    EXPECT_EQ(std::u16string(u"1.0.0.10964"), JUXRuntimeInfo.version.CStr());
    EXPECT_EQ(std::u16string(u"1.0.10964"), JUXRuntimeInfo.shortVersion.CStr());
    EXPECT_EQ(std::u16string(u"1.0.0.10964"), JUXRuntimeInfo.versionCopy.CStr());
    EXPECT_EQ(std::u16string(u"1.0.10964"), JUXRuntimeInfo.shortVersionCopy.CStr());
    const DWORD kNumbers[4] = {1, 0, 0, 10964};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(kNumbers[i], JUXRuntimeInfo.versionNumbers[i]);
    }
    EXPECT_NE(nullptr, JUXGetErrorTextA(JUX_E_TIMEOUT));  // the starting thread's texts
    // The flag is set after any try, so this shows that the module was asked for, not that it was
    // found.
    EXPECT_TRUE(JUXRuntimeApi.ws2.tried.load());

    const bool ipv6 = JUXRuntimeApi.ipv6Supported.load();
    EXPECT_EQ(vesku::platform::ProbeIPv6(), ipv6);
    // A second call returns the first result and redoes nothing.
    JUXRuntimeInfo.versionCopy = u"changed";
    // A rerun would copy version over versionCopy and wipe out the changed text.
    EXPECT_TRUE(JUXRuntimeInit());
    EXPECT_EQ(std::u16string(u"changed"), JUXRuntimeInfo.versionCopy.CStr());
}

TEST(RuntimeInit, ServiceContextIsNeverAServiceNorASystemAccount) {
    JUXDetectServiceContext();
    // The second call finds the state already at 2 and returns through the waiting branch.
    JUXDetectServiceContext();
    EXPECT_EQ(2, JUXRuntimeApi.serviceProbeState.load());
    EXPECT_FALSE(JUXRuntimeApi.runsAsService.load());
    EXPECT_FALSE(JUXRuntimeApi.runsAsSystemAccount.load());
}

TEST(RuntimeInit, SharedSecurityAttributesAreOwnerOnlyAndNotInherited) {
    SECURITY_ATTRIBUTES* attributes = JUXGetSecurityAttributes();
    ASSERT_NE(nullptr, attributes);
    EXPECT_EQ(attributes, JUXGetSecurityAttributes());
    EXPECT_EQ(sizeof(SECURITY_ATTRIBUTES), attributes->nLength);
    EXPECT_FALSE(attributes->bInheritHandle);
    EXPECT_EQ(0600u, vesku::platform::CreationMode(attributes, false, 0666));
    EXPECT_EQ(0700u, vesku::platform::CreationMode(attributes, true, 0777));
    EXPECT_EQ(0666u, vesku::platform::CreationMode(nullptr, false, 0666));
}

TEST(RuntimeCreateProcess, StartsTheProgramWithItsArguments) {
    vesku::test::TempDir dir;
    const auto marker = dir / "made by the child";
    JUXProcess record{0, nullptr};
    // The marker's name has spaces, so the quotes must hold it together as one word for the file
    // to appear under that name.
    ASSERT_EQ(0u, JUXCreateProcess(&record, W("/usr/bin/touch \"" + marker.string() + "\"").c_str()));
    EXPECT_NE(0u, record.processId);
    ASSERT_NE(nullptr, record.process);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(record.process, INFINITE));
    EXPECT_TRUE(std::filesystem::exists(marker));
    JUXCloseHandleIfValid(&record);
    EXPECT_EQ(nullptr, record.process);
    JUXCloseHandleIfValid(&record);  // harmless when already closed
}

TEST(RuntimeCreateProcess, ChildGetsItsWordsAndOnlyTheStandardDescriptors) {
    vesku::test::TempDir dir;
    std::filesystem::create_directory(dir / "my tools");
    const auto program = dir / "my tools" / "child prog";
    std::filesystem::copy_file(VESKU_TEST_CHILD, program);
    const auto report = dir / "report";
    // Opened without close-on-exec, as a library might: the child must not receive it.
    const int leaky = open("/dev/null", O_RDONLY);
    // open returns -1 on failure and the lowest free number otherwise; with a number below 3 the
    // descriptor check at the end could not tell a leak.
    ASSERT_GE(leaky, 3);

    JUXProcess record{0, nullptr};
    // The report path is unquoted and so must have no spaces. A shell would expand $HOME and end
    // the command at the semicolon; here both stay in one literal word.
    const std::string line = "\"" + program.string() + "\" " + report.string() + " \"two words\" $HOME;true";
    ASSERT_EQ(0u, JUXCreateProcess(&record, W(line).c_str()));
    // Closed only after the child was started, so the descriptor was open at that moment.
    close(leaky);
    ASSERT_NE(nullptr, record.process);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(record.process, INFINITE));
    JUXCloseHandleIfValid(&record);

    const vesku::test::ChildReport seen = vesku::test::ReadChildReport(report);
    const std::vector<std::string> expected = {program.string(), report.string(), "two words", "$HOME;true"};
    EXPECT_EQ(expected, seen.args) << "split into words, never through a shell";
    for (int fd : seen.fds) EXPECT_LT(fd, 3) << "inherited descriptor " << fd;
}

TEST(RuntimeCreateProcess, MissingProgramGivesTheMappedErrorAndAClearedRecord) {
    // The start values make the clearing visible: both fields must read 0 afterwards.
    JUXProcess record{1234, INVALID_HANDLE_VALUE};  // INVALID_HANDLE_VALUE is not closed
    EXPECT_EQ(JUX_E_NOT_FOUND, JUXCreateProcess(&record, u"/nonexistent/program --flag"));
    EXPECT_EQ(0u, record.processId);
    EXPECT_EQ(nullptr, record.process);
}

}  // namespace
