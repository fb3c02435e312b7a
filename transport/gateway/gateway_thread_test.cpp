/*
 * Checks how the gateway thread spaces its reconnects and picks a gateway, with no network and no
 * real randomness. ScriptedRandom feeds chosen bytes to the runtime's random pool, so each draw,
 * and with it each delay or gateway choice, is known beforehand. The selector tests replace the
 * HTTP fetch with a lambda that answers from a SelectorRun, then compare the chosen host, the log
 * lines and the number of fetches. The remaining tests build a CGatewayThread without starting it,
 * to look at how it reads its source string and how it stops.
 */
#include "transport/gateway/gateway_thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/system/random.h"
#include "tests/support/capture_log.h"
#include "tests/support/random_double.h"

namespace {

using testing::Contains;
using testing::HasSubstr;

// Little-endian bytes of a value, as JUXRandomBytes hands them out of the pool.
template <class T>
std::vector<uint8_t> Bytes(T value) {
    std::vector<uint8_t> out(sizeof value);
    std::memcpy(out.data(), &value, sizeof value);
    return out;
}

// Scripts the runtime's random bytes: the pool is emptied, so its next fill starts with `bytes`.
class ScriptedRandom {
public:
    // The bytes must be in place before the reset: the reset empties the pool, and the next draw
    // refills it from the double.
    explicit ScriptedRandom(std::vector<uint8_t> bytes) {
        m_double.SetBytes(std::move(bytes));
        JUXRandomPoolResetForTesting();
    }
    // Runs before m_double is destroyed and throws away scripted bytes left in the pool, so a
    // later test cannot draw them.
    ~ScriptedRandom() { JUXRandomPoolResetForTesting(); }
    vesku::test::RandomDouble& Double() { return m_double; }

private:
    vesku::test::RandomDouble m_double;
};

TEST(GatewayReconnect, DelaysCoverBothEndsOfEveryWindow) {
    // Attempts 1..6 before the wait: the waits before the second to seventh attempt.
    struct Window {
        uint32_t attempts;
        uint64_t low;
        uint64_t high;  // exclusive
    };
    // The lower end is 2000 << attempts and the window is half as wide again: 2 attempts give 8000
    // up to 12000. The row with 9 attempts repeats the one with 5, because the shift stops growing
    // there.
    const Window windows[] = {{0, 2000, 3000},   {1, 4000, 6000},   {2, 8000, 12000}, {3, 16000, 24000},
                              {4, 32000, 48000}, {5, 64000, 96000}, {9, 64000, 96000}};
    for (const Window& w : windows) {
        const uint64_t half = (w.high - w.low);
        // For a width of 1000, UINT64_MAX % 1000 is 615, so the limit ends in 551000. The value
        // limit - 1 then leaves the remainder 999, the last delay inside the window.
        const uint64_t limit = UINT64_MAX - UINT64_MAX % half;  // the last value taken without bias, exclusive
        std::vector<uint8_t> script = Bytes<uint64_t>(0);
        std::vector<uint8_t> top = Bytes<uint64_t>(limit - 1);
        script.insert(script.end(), top.begin(), top.end());
        // A value in the biased tail is drawn again.
        std::vector<uint8_t> tail = Bytes<uint64_t>(UINT64_MAX);
        script.insert(script.end(), tail.begin(), tail.end());
        // half + 1 leaves the remainder 1. The third call returns low + 1 only if it rejected the
        // tail value and drew once more.
        std::vector<uint8_t> again = Bytes<uint64_t>(half + 1);
        script.insert(script.end(), again.begin(), again.end());
        // One script serves three calls in order: 0 gives the low end, limit - 1 the high end, and
        // the tail plus its replacement the third. The order of the expectations below must
        // therefore follow the order of the script.
        ScriptedRandom random(script);
        bool failed = false;
        EXPECT_EQ(CGatewayThread::ReconnectDelay(2000, w.attempts, &failed), w.low) << w.attempts;
        EXPECT_EQ(CGatewayThread::ReconnectDelay(2000, w.attempts, &failed), w.high - 1) << w.attempts;
        EXPECT_EQ(CGatewayThread::ReconnectDelay(2000, w.attempts, &failed), w.low + 1) << w.attempts;
        EXPECT_FALSE(failed);
    }
}

TEST(GatewayReconnect, SmallBasesAndLargeOnesStayExact) {
    // With zero bytes the random part is 0, so the expected values are the bare base << attempts.
    ScriptedRandom random(std::vector<uint8_t>(64, 0));
    bool failed = false;
    EXPECT_EQ(CGatewayThread::ReconnectDelay(0, 0, &failed), 0u);  // base 0: retry at once
    EXPECT_EQ(CGatewayThread::ReconnectDelay(0, 5, &failed), 0u);
    EXPECT_EQ(CGatewayThread::ReconnectDelay(1, 1, &failed), 2u);  // below 4: no random part
    EXPECT_EQ(CGatewayThread::ReconnectDelay(UINT32_MAX, 5, &failed), uint64_t(UINT32_MAX) << 5);  // no 32-bit wrap
    EXPECT_FALSE(failed);
    random.Double().FailWith(5);
    // Without this reset the next draw could still be served from zero bytes left in the pool and
    // would never meet the scripted failure.
    JUXRandomPoolResetForTesting();
    // When random bytes fail, the delay falls back to the low end of its window and the flag
    // reports it; the wait itself is not lost.
    EXPECT_EQ(CGatewayThread::ReconnectDelay(2000, 0, &failed), 2000u);
    EXPECT_TRUE(failed);
}

// A selector over a scripted list answer.
struct SelectorRun {
    DWORD status;
    std::string body;
    int fetches = 0;
};

// The lambda keeps a reference to `run`, so `run` must outlive the selector. The tests declare it
// first for that reason.
CGatewaySelector MakeSelector(SelectorRun& run) {
    return CGatewaySelector(TJUXStringA("https://www.example.test/Host/GetGWList.ashx"), nullptr,
                            [&run](const char* url, TJUXStringA* body) {
                                EXPECT_STREQ(url, "https://www.example.test/Host/GetGWList.ashx");
                                ++run.fetches;
                                *body = TJUXStringA(run.body.data(), int64_t(run.body.size()));
                                return run.status;
                            });
}

std::string Utf8(const TJUXStringW& text) { return TJUXStringA::ConvertWideUtf8(text).CStr(); }

TEST(GatewaySelector, ChoosesByWeightOrLogsWhyNot) {
    struct Case {
        const char* what;
        DWORD status;
        std::string body;
        uint32_t random;
        const char* chosen;  // null: none
        const char* logLine;
    };
    // The draw is taken modulo the sum of weights and then walks the entries in list order. With
    // weights 1 and 3, value 4 wraps to 0 and lands on gw-a. The near-limit case sums to
    // 4294967299, which does not fit 32 bits; UINT32_MAX lies past the first two weights
    // (4294967294) and so reaches gw-c.
    const Case cases[] = {
        {"weight 1 takes value 0", 200, "OK\n1 gw-a\n3 gw-b\n", 0, "gw-a", nullptr},
        {"weight 3 takes values 1..3", 200, "OK\n1 gw-a\n3 gw-b\n", 1, "gw-b", nullptr},
        {"...up to 3", 200, "OK\n1 gw-a\n3 gw-b\n", 3, "gw-b", nullptr},
        {"...and wraps modulo the sum", 200, "OK\n1 gw-a\n3 gw-b\n", 4, "gw-a", nullptr},
        {"blanks trimmed, host text after the first space", 200, " OK \r\n 2   gw c \n\nnospace\n", 7, "gw c", nullptr},
        {"a negative weight gives no entry", 200, "OK\n-5 gw-neg\n2 gw-pos\n", 0, "gw-pos", nullptr},
        {"only negative weights", 200, "OK\n-1 gw-neg\n", 0, nullptr, "There are no active web gateways."},
        {"weights near the 32-bit limit do not overflow", 200, "OK\n2147483647 gw-a\n2147483647 gw-b\n5 gw-c\n",
         UINT32_MAX, "gw-c", nullptr},
        {"no OK", 200, "FAIL\n1 gw-a\n", 0, nullptr, "There are no active web gateways."},
        {"status 500", 500, "OK\n1 gw-a\n", 0, nullptr, "Could not retrieve gateway list."},
        {"no answer", 0, "", 0, nullptr, "Could not retrieve gateway list."},
        {"all weights zero", 200, "OK\n0 gw-a\n0 gw-b\n", 0, nullptr, "Gateway weights are invalid."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedRandom random(Bytes<uint32_t>(c.random));
        vesku::test::CaptureLog log(JUX_LOG_DEBUG);
        SelectorRun run{c.status, c.body};
        CGatewaySelector selector = MakeSelector(run);
        TJUXStringW host;
        EXPECT_EQ(selector.Refresh(&host), c.chosen != nullptr);
        if (c.chosen != nullptr) {
            EXPECT_EQ(Utf8(host), c.chosen);
        }
        if (c.logLine != nullptr) {
            EXPECT_THAT(log.Messages(), Contains(c.logLine));
        }
        // Expected in every case, failed fetches included, since the line announces the attempt
        // and not its result.
        EXPECT_THAT(log.Messages(), Contains("Refreshing gateway list."));
    }
}

TEST(GatewaySelector, AHandedOutGatewayLeavesTheListAndAnEmptyListIsFetchedAgain) {
    SelectorRun run{200, "OK\n1 gw-a\n1 gw-b\n"};
    ScriptedRandom random(std::vector<uint8_t>(64, 0));  // always the first entry left
    CGatewaySelector selector = MakeSelector(run);
    TJUXStringW host;
    ASSERT_TRUE(selector.Refresh(&host));
    EXPECT_EQ(Utf8(host), "gw-a");
    ASSERT_TRUE(selector.Refresh(&host));
    EXPECT_EQ(Utf8(host), "gw-b");
    EXPECT_EQ(run.fetches, 1);
    // Both entries are used up by now, so this call has to fetch: the count goes from 1 to 2 and
    // the choice starts again at gw-a.
    ASSERT_TRUE(selector.Refresh(&host));
    EXPECT_EQ(Utf8(host), "gw-a");
    EXPECT_EQ(run.fetches, 2);
}

TEST(GatewaySelector, OnlyHttpSchemesMakeASelector) {
    struct Case {
        const char16_t* source;
        bool list;
    };
    // The scheme is matched without regard to case and needs the full "://". Everything else, such
    // as "https:/gw", counts as a gateway name and makes no selector.
    const Case cases[] = {{u"https://www.example.test/Host/GetGWList.ashx", true},
                          {u"HTTP://www.example.test/list", true},
                          {u"hTtPs://x", true},
                          {u"gw.example.test", false},
                          {u"https:/gw", false},
                          {u"ftp://gw", false}};
    for (const Case& c : cases) {
        CGatewayThread thread(nullptr, nullptr, TJUXStringW(c.source), 443);
        EXPECT_EQ(thread.HasSelector(), c.list) << Utf8(TJUXStringW(c.source));
    }
}

TEST(GatewayThread, StopOfAThreadThatNeverRanReturns) {
    CGatewayThread thread(nullptr, nullptr, TJUXStringW(u"gw"), 443);
    // Stop must not wait for a thread that was never started; if it did, this test would hang
    // here.
    thread.Stop();
    EXPECT_EQ(thread.GetState(), CGatewayThread::State::kStopped);
}

}  // namespace
