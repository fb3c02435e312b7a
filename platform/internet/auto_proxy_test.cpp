/*
 * Runs the automatic-proxy module against the real evaluator program and checks answers, last
 * errors and the lookups a script triggers. The fixture poses as an executable in the evaluator's
 * folder; Evaluate installs a script for the calling thread and hands over to Ask, which runs it
 * and returns the answer, or nothing with the code kept in error_. Lookups travel back through
 * kFakeVtbl to the Fake functions, which read and record in the Lookups object that g_lookups
 * points to. Scripts belong to a thread, so TearDown clears only the test thread's script.
 */
#include "platform/internet/auto_proxy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/memory/local_memory.h"
#include "platform/process/module_path.h"
#include "platform/process/modules.h"
#include "platform/time/clock.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace {

using vesku::platform::SetExecutablePathOverride;

// Lookups the script asks for, answered from a table and recorded.
struct Lookups {
    std::map<std::string, std::string> names;  // host -> dotted address
    // Left empty, it makes FakeMyAddress report failure.
    std::string myAddress;
    // One entry for each Fake callback call, in call order and including lookups that fail, so a
    // test can compare the whole sequence.
    std::vector<std::string> asked;
};
// The callbacks take no context argument, so they reach the running test's table through this
// pointer. It is valid only between SetUp and TearDown, and nothing locks the table: scripts that
// run side by side must not ask for lookups.
Lookups* g_lookups = nullptr;

DWORD CopyOut(const std::string& text, LPSTR buffer, DWORD* size) {
    if (*size < text.size() + 1) {
        *size = static_cast<DWORD>(text.size() + 1);
        return 122;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return 0;
}

// Records the question before searching, so a miss is logged too. An unknown host gives a nonzero
// code, which the script's dnsResolve turns into an empty string.
DWORD FakeResolve(LPSTR host, LPSTR buffer, DWORD* size) {
    g_lookups->asked.push_back(std::string("resolve ") + host);
    auto it = g_lookups->names.find(host);
    return it == g_lookups->names.end() ? 12007 : CopyOut(it->second, buffer, size);
}

BOOL FakeIsResolvable(LPSTR host) {
    g_lookups->asked.push_back(std::string("resolvable ") + host);
    return g_lookups->names.contains(host);
}

DWORD FakeMyAddress(LPSTR buffer, DWORD* size) {
    g_lookups->asked.push_back("my address");
    return g_lookups->myAddress.empty() ? 12004 : CopyOut(g_lookups->myAddress, buffer, size);
}

BOOL FakeIsInNet(LPSTR address, LPSTR destination, LPSTR mask) {
    g_lookups->asked.push_back(std::string("in net ") + address + " " + destination + " " + mask);
    return std::string(address).rfind("10.", 0) == 0 && std::string(destination) == "10.0.0.0";
}

// The Ex lookups answer nothing, whatever is asked.
BOOL NoIsResolvableEx(LPSTR) { return FALSE; }
// Reports success with an empty text. The NUL is written only when the buffer has room for at
// least one byte.
DWORD NoAddressEx(LPSTR buffer, DWORD* size) {
    if (*size > 0) buffer[0] = 0;
    *size = 0;
    return 0;
}
DWORD NoResolveEx(LPSTR, LPSTR buffer, DWORD* size) { return NoAddressEx(buffer, size); }
BOOL NoIsInNetEx(LPSTR, LPSTR) { return FALSE; }
DWORD NoSort(LPSTR, LPSTR buffer, DWORD* size) { return NoAddressEx(buffer, size); }

// The entries are positional and must keep the order of the AutoProxyHelperVtbl members. Several
// share a signature, so swapping two of those would still compile.
const AutoProxyHelperVtbl kFakeVtbl = {
    FakeIsResolvable, FakeMyAddress, FakeResolve, FakeIsInNet, NoIsResolvableEx,
    NoAddressEx,      NoResolveEx,   NoIsInNetEx, NoSort,
};
// The module keeps using the callbacks until the script is forgotten, so the table lives at
// namespace scope and outlasts every test.
AutoProxyHelperFunctions g_fakeCallbacks{&kFakeVtbl};

class AutoProxyModule : public testing::Test {
protected:
    void SetUp() override {
        // Posing as an executable in the evaluator's folder, where it is looked for.
        const std::filesystem::path beside = std::filesystem::path(VESKU_PROXY_EVAL).parent_path() / "vesku";
        // Only the folder of this path matters for finding the evaluator; the last component is
        // just a file name to strip.
        const std::string text = beside.string();
        SetExecutablePathOverride(std::u16string(text.begin(), text.end()));
        g_lookups = &lookups_;
    }
    void TearDown() override {
        // Drops the script and its callbacks before g_lookups becomes null. It also leaves the
        // thread without a script, which the next test may rely on.
        InternetDeInitializeAutoProxyDll(nullptr, 0);
        SetExecutablePathOverride(u"");
        g_lookups = nullptr;
    }

    // The script's answer for url and host, or nothing with error_ set.
    std::optional<std::string> Evaluate(const std::string& script, const std::string& url = "http://h.example/",
                                        const std::string& host = "h.example") {
        // The buffer structure wants a writable pointer, hence the copy. It stays alive until Ask
        // has returned, and the size passed on counts the terminating NUL.
        std::string copy = script;
        AUTO_PROXY_SCRIPT_BUFFER buffer{sizeof(AUTO_PROXY_SCRIPT_BUFFER), copy.data(),
                                        static_cast<DWORD>(copy.size() + 1)};
        if (!InternetInitializeAutoProxyDll(0, nullptr, nullptr, &g_fakeCallbacks, &buffer)) {
            // Saved at once, because a later call on this thread may overwrite the last error.
            error_ = GetLastError();
            return std::nullopt;
        }
        return Ask(url, host);
    }

    // Runs whatever script the calling thread already holds. Tests use it directly when the script
    // came from a file or when there should be none.
    std::optional<std::string> Ask(const std::string& url, const std::string& host) {
        std::string hostCopy = host;
        LPSTR list = nullptr;
        DWORD listLength = 0;
        if (!InternetGetProxyInfo(url.c_str(), static_cast<DWORD>(url.size() + 1), hostCopy.data(),
                                  static_cast<DWORD>(hostCopy.size() + 1), &list, &listLength)) {
            error_ = GetLastError();
            return std::nullopt;
        }
        // The answer is copied out before its block is freed. The length check includes the NUL,
        // so "DIRECT" must come with 7.
        std::string answer(list);
        EXPECT_EQ(answer.size() + 1, listLength);
        LocalFree(list);
        return answer;
    }

    // Decides when the script time limit is reached. Only the helper-function and endless-script
    // tests set or move it, so the others do not depend on how fast the machine runs the
    // evaluator.
    vesku::test::FakeClock clock_;
    Lookups lookups_;
    // Written only on failure and not reset by a success, so it means something only after an
    // empty result.
    DWORD error_ = 0;
};

TEST_F(AutoProxyModule, TheScriptSeesTheUrlAndHostAndItsAnswerComesBack) {
    EXPECT_EQ("PROXY p:80; DIRECT", Evaluate("function FindProxyForURL(url, host) { return 'PROXY p:80; DIRECT'; }"));
    EXPECT_EQ("https://h.example:8443/a?b|h.example",
              Evaluate("function FindProxyForURL(url, host) { return url + '|' + host; }", "https://h.example:8443/a?b",
                       "h.example"));
}

// An answer as long as the parent takes (64 KiB) is more than the pipe holds at once: it arrives in
// several reads and must still come back whole; one byte more ends the evaluation.
TEST_F(AutoProxyModule, AnAnswerAtTheSizeCapComesBackWholeAndOneMoreByteIsRefused) {
    // How the bytes split into reads can differ from run to run, so the full-size answer is
    // fetched three times, each from a newly installed script and a fresh process.
    for (int run = 0; run < 3; ++run) {
        const std::optional<std::string> answer =
            Evaluate("function FindProxyForURL(url, host) { return 'x'.repeat(65536); }");
        ASSERT_TRUE(answer.has_value()) << "run " << run << ", error " << error_;
        EXPECT_EQ(std::string(65536, 'x'), *answer);
        InternetDeInitializeAutoProxyDll(nullptr, 0);
    }
    EXPECT_FALSE(Evaluate("function FindProxyForURL(url, host) { return 'x'.repeat(65537); }").has_value());
}

TEST_F(AutoProxyModule, TheModuleIsFoundByNameWithItsThreeEntryPoints) {
    HMODULE module = LoadLibraryA("jsproxy.dll");
    ASSERT_NE(nullptr, module);
    for (const char* name :
         {"InternetInitializeAutoProxyDll", "InternetGetProxyInfo", "InternetDeInitializeAutoProxyDll"}) {
        EXPECT_NE(nullptr, GetProcAddress(module, name)) << name;
    }
    EXPECT_TRUE(FreeLibrary(module));
}

TEST_F(AutoProxyModule, HelperFunctionsFollowTheirDescriptions) {
    // Friday 2024-03-15 14:30:10 UTC; local time one hour ahead (15:30:10).
    clock_.SetFileTime(vesku::platform::kFileTimeUnixEpoch + 1710513010ull * 10'000'000ull);
    // With 3600 seconds the local hour is 15 while UTC is 14, which lets the table tell them
    // apart: timeRange(14) is false but timeRange(14, 'GMT') is true.
    clock_.SetUtcOffsetSeconds(3600);
    struct Case {
        const char* expression;
        const char* value;
    };
    // Ranges include both ends and wrap when the first value is the later one. At 15:30:10,
    // timeRange(22, 16) runs over midnight and matches; on the 15th, dateRange(17, 14) leaves out
    // just the 15th and 16th and does not. In shExpMatch only '*' and '?' are wildcards, so dots,
    // brackets and '+' match themselves.
    const Case kCases[] = {
        {"isPlainHostName('www')", "true"},
        {"isPlainHostName('www.example.com')", "false"},
        {"dnsDomainIs('www.example.com', '.example.com')", "true"},
        {"dnsDomainIs('www', '.example.com')", "false"},
        {"dnsDomainIs('example.com', '.example.com')", "false"},
        {"localHostOrDomainIs('www.example.com', 'www.example.com')", "true"},
        {"localHostOrDomainIs('www', 'www.example.com')", "true"},
        {"localHostOrDomainIs('www.other.com', 'www.example.com')", "false"},
        {"localHostOrDomainIs('home', 'www.example.com')", "false"},
        {"dnsDomainLevels('www')", "0"},
        {"dnsDomainLevels('www.example.com')", "2"},
        {"shExpMatch('http://a.example/x/y.html', '*/x/*')", "true"},
        {"shExpMatch('a.example', '*.example')", "true"},
        {"shExpMatch('a.example', '?.example')", "true"},
        {"shExpMatch('ab.example', '?.example')", "false"},
        {"shExpMatch('aXexample', 'a.example')", "false"},
        {"shExpMatch('a(b)+c', 'a(b)+c')", "true"},
        {"shExpMatch('anything', '*')", "true"},
        {"weekdayRange('FRI')", "true"},
        {"weekdayRange('MON', 'THU')", "false"},
        {"weekdayRange('MON', 'FRI')", "true"},
        {"weekdayRange('FRI', 'MON')", "true"},
        {"weekdayRange('SAT', 'THU')", "false"},
        {"weekdayRange('FRI', 'GMT')", "true"},
        {"weekdayRange('fri')", "false"},
        {"dateRange(15)", "true"},
        {"dateRange(16)", "false"},
        {"dateRange('MAR')", "true"},
        {"dateRange(2024)", "true"},
        {"dateRange(1, 15)", "true"},
        {"dateRange(16, 31)", "false"},
        {"dateRange(17, 14)", "false"},
        {"dateRange(20, 15)", "true"},
        {"dateRange('JAN', 'MAR')", "true"},
        {"dateRange('NOV', 'FEB')", "false"},
        {"dateRange('NOV', 'MAR')", "true"},
        {"dateRange(2023, 2024)", "true"},
        {"dateRange(2020, 2023)", "false"},
        {"dateRange(1, 'MAR', 15, 'MAR')", "true"},
        {"dateRange(16, 'MAR', 1, 'APR')", "false"},
        {"dateRange('FEB', 2024, 'APR', 2024)", "true"},
        {"dateRange(1, 'JAN', 2024, 14, 'MAR', 2024)", "false"},
        {"dateRange(1, 'JAN', 2024, 15, 'MAR', 2024)", "true"},
        {"dateRange(15, 'GMT')", "true"},
        {"dateRange('XYZ')", "false"},
        {"timeRange(15)", "true"},
        {"timeRange(14)", "false"},
        {"timeRange(14, 'GMT')", "true"},
        {"timeRange(9, 17)", "true"},
        {"timeRange(16, 17)", "false"},
        {"timeRange(22, 16)", "true"},
        {"timeRange(15, 30, 15, 31)", "true"},
        {"timeRange(15, 31, 16, 0)", "false"},
        {"timeRange(15, 30, 0, 15, 30, 10)", "true"},
        {"timeRange(15, 30, 11, 15, 30, 59)", "false"},
        {"timeRange('a')", "false"},
    };
    // All expressions go into one script, so a single evaluator run covers the table. The comma
    // after the last element adds no array entry in JavaScript, and no expected value contains
    // '|', so the joined answer splits back into one field for each case.
    std::string script = "function FindProxyForURL(url, host) { return [";
    for (const Case& c : kCases) script += "String(" + std::string(c.expression) + "),";
    script += "].join('|'); }";
    const std::optional<std::string> answer = Evaluate(script);
    ASSERT_TRUE(answer.has_value()) << error_;
    // Walks the fields in table order. For "true|false" the first '|' is at 4, giving "true" and a
    // new start of 5; then no '|' is found and the rest, "false", is taken. Start then stops at
    // the answer's size, so a short answer yields empty fields instead of an out-of-range substr.
    size_t start = 0;
    for (const Case& c : kCases) {
        const size_t end = answer->find('|', start);
        EXPECT_EQ(c.value, answer->substr(start, end - start)) << c.expression;
        start = end == std::string::npos ? answer->size() : end + 1;
    }
}

TEST_F(AutoProxyModule, LookupsAreAnsweredByTheCallersCallbacks) {
    lookups_.names = {{"intra.example", "10.1.2.3"}, {"web.example", "192.0.2.7"}};
    lookups_.myAddress = "10.9.8.7";
    const std::optional<std::string> answer = Evaluate(
        "function FindProxyForURL(url, host) { return [dnsResolve(host), dnsResolve('gone.example'),"
        " isResolvable('web.example'), isResolvable('gone.example'), myIpAddress(),"
        " isInNet(host, '10.0.0.0', '255.0.0.0'), isInNet('192.0.2.7', '10.0.0.0', '255.0.0.0'),"
        " isInNet('gone.example', '10.0.0.0', '255.0.0.0')].join(','); }",
        "http://intra.example/", "intra.example");
    ASSERT_TRUE(answer.has_value()) << error_;
    EXPECT_EQ("10.1.2.3,,true,false,10.9.8.7,true,false,false", *answer);
    // The order matters as well as the content. isInNet with a name first resolves it and then
    // passes the address to the IsInNet callback, so intra.example is resolved a second time
    // although dnsResolve already asked for it.
    const std::vector<std::string> expected = {
        "resolve intra.example",
        "resolve gone.example",
        "resolvable web.example",
        "resolvable gone.example",
        "my address",
        "resolve intra.example",
        "in net 10.1.2.3 10.0.0.0 255.0.0.0",
        "in net 192.0.2.7 10.0.0.0 255.0.0.0",  // an address needs no lookup
        "resolve gone.example",                 // and a name that does not resolve is in no net
    };
    EXPECT_EQ(expected, lookups_.asked);
}

TEST_F(AutoProxyModule, TheExLookupsAnswerEmpty) {
    // The plain table knows this host, yet dnsResolveEx must still come back empty: the Ex
    // functions go to their own callbacks. The expected text holds five fields, the first two and
    // the last of them empty.
    lookups_.names = {{"h.example", "10.1.2.3"}};
    EXPECT_EQ(
        "||false|false|",
        Evaluate("function FindProxyForURL(url, host) { return [dnsResolveEx(host), myIpAddressEx(),"
                 " isResolvableEx(host), isInNetEx('10.1.2.3', '10.0.0.0/8'), sortIpAddressList('10.1.2.3;10.0.0.1')]"
                 ".join('|'); }"));
}

TEST_F(AutoProxyModule, AnEndlessScriptIsKilledWhenTheClockPassesTheLimit) {
    // Starts with a value so that an empty result can only come from the evaluation.
    std::optional<std::string> answer = std::string("unset");
    // The call blocks until the limit is reached, so it runs on its own thread while the test
    // thread moves the clock. Evaluate reads the last error on that same thread, since the code
    // belongs to the thread that failed.
    std::thread evaluation([&] { answer = Evaluate("function FindProxyForURL(url, host) { for (;;) {} }"); });
    // Only once the evaluation waits on the clock does a move reach its deadline.
    vesku::platform::WaitForClockWaiters(1);
    clock_.Advance(vesku::platform::kProxyScriptTimeLimitMs);
    // Joining first makes it sound to read answer and error_, which the other thread writes.
    evaluation.join();
    EXPECT_FALSE(answer.has_value());
    EXPECT_EQ(static_cast<DWORD>(ERROR_TIMEOUT), error_);
}

TEST_F(AutoProxyModule, BrokenScriptsAndEndlessAllocationGiveNoAnswer) {
    // Each script fails in its own way. The two that allocate without end must hit the evaluator's
    // memory cap: the clock stands still here, so the time limit cannot stop them. The 17
    // doublings give 131072 characters, twice the 65536 that are accepted.
    const char* kScripts[] = {
        ("function FindProxyForURL(url, host) { var s = 'x'; for (var i = 0; i < 16; i++) s += s;"
         " var a = []; for (;;) a.push(s + a.length); }"),
        "function FindProxyForURL(url, host) { var s = 'x'; for (;;) s = s + s; }",
        "function FindProxyForURL(url, host) { throw new Error('no'); }",
        "function FindProxyForURL(url, host) { return 'DIRECT' ",
        "var nothingHere = 1;",
        // An answer longer than the client takes from the evaluator.
        "function FindProxyForURL(url, host) { var s = 'x'; for (var i = 0; i < 17; i++) s += s; return s; }",
        "",
    };
    for (const char* script : kScripts) {
        EXPECT_FALSE(Evaluate(script).has_value()) << script;
        EXPECT_EQ(static_cast<DWORD>(ERROR_INTERNET_BAD_AUTO_PROXY_SCRIPT), error_) << script;
    }
}

TEST_F(AutoProxyModule, TheScriptMayComeFromAFile) {
    vesku::test::TempDir dir;
    const std::string path = (dir / "script.pac").string();
    // The temporary stream closes at the end of this statement, so the script is on disk before
    // the module opens the file.
    std::ofstream(path) << "function FindProxyForURL(url, host) { return 'PROXY f:1'; }";
    std::string pathCopy = path;
    ASSERT_TRUE(InternetInitializeAutoProxyDll(0, pathCopy.data(), nullptr, &g_fakeCallbacks, nullptr));
    EXPECT_EQ("PROXY f:1", Ask("http://h.example/", "h.example"));

    std::string missing = (dir / "missing.pac").string();
    EXPECT_FALSE(InternetInitializeAutoProxyDll(0, missing.data(), nullptr, &g_fakeCallbacks, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    // The failed initialisation left no script behind.
    EXPECT_FALSE(Ask("http://h.example/", "h.example").has_value());
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), error_);
}

TEST_F(AutoProxyModule, WithoutScriptOrEvaluatorThereIsNoAnswer) {
    // No script was installed on this thread, so the call fails before an evaluator is needed.
    EXPECT_FALSE(Ask("http://h.example/", "h.example").has_value());
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), error_);

    // An empty folder becomes the executable's folder. The script itself is valid, so the error is
    // the one from starting the evaluator.
    vesku::test::TempDir dir;
    const std::string elsewhere = (dir / "vesku").string();
    SetExecutablePathOverride(std::u16string(elsewhere.begin(), elsewhere.end()));
    EXPECT_FALSE(Evaluate("function FindProxyForURL(url, host) { return 'DIRECT'; }").has_value());
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), error_);
}

TEST_F(AutoProxyModule, ConcurrentThreadsEvaluateTheirOwnScripts) {
    std::optional<std::string> answers[2];
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
        // i is captured by value because the loop goes on changing it; each thread writes only its
        // own slot of answers.
        threads[i] = std::thread([this, i, &answers] {
            answers[i] =
                Evaluate("function FindProxyForURL(url, host) { return 'PROXY t" + std::to_string(i) + ":1'; }");
            // Must run on this thread, because TearDown forgets only the script of the test's main
            // thread.
            InternetDeInitializeAutoProxyDll(nullptr, 0);
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ("PROXY t0:1", answers[0]);
    EXPECT_EQ("PROXY t1:1", answers[1]);
}

}  // namespace
