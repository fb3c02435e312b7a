// The fake-process helper against the real web-service fake: the ready line, a control round trip
// and the end of the fake when its input closes.
#include "tests/support/fake_process.h"

#include <gtest/gtest.h>

namespace vesku::test {
namespace {

TEST(FakeProcessTest, StartsTalksAndEnds) {
    FakeProcess fake("webservice");
    ASSERT_TRUE(fake.Started()) << fake.Error();
    EXPECT_EQ(fake.Url(), "https://127.0.0.1:" + std::to_string(fake.Port()));
    EXPECT_TRUE(std::filesystem::exists(fake.CaPem())) << fake.CaPem();
    EXPECT_EQ(JsonLineMember(fake.ReadyLine(), "state"), fake.StateDir().string());

    // The id holds an escaped quote, so the round trip shows that escapes survive both the fake's
    // reply and the member reader.
    std::string reply = fake.Control(R"({"cmd": "stats", "id": "x\"1"})");
    EXPECT_NE(reply.find("\"ok\": true"), std::string::npos) << reply;
    EXPECT_EQ(JsonLineMember(reply, "id"), "x\"1");
    EXPECT_EQ(fake.Close(), 0);
    // Once closed, a control line gets an empty reply instead of an answer.
    EXPECT_EQ(fake.Control(R"({"cmd": "stats"})"), "");
}

// A failed start still leaves an object that can be asked for its error and closed, with a nonzero
// result.
TEST(FakeProcessTest, ModuleWithoutReadyLineIsNotStarted) {
    FakeProcess fake("no_such_fake_module");
    EXPECT_FALSE(fake.Started());
    EXPECT_NE(fake.Error().find("no ready line"), std::string::npos) << fake.Error();
    EXPECT_NE(fake.Close(), 0);
}

TEST(FakeProcessTest, MemberReaderTable) {
    // Numbers come back as their text, a missing name as an empty string. In the third row the raw
    // literal holds two backslashes, JSON's escape for the single one expected.
    struct Case {
        const char* line;
        const char* name;
        const char* value;
    } cases[] = {
        {R"({"url": "https://h:1", "port": 1})", "url", "https://h:1"},
        {R"({"url": "https://h:1", "port": 4431})", "port", "4431"},
        {R"({"a": "x\\y"})", "a", "x\\y"},
        {R"({"a": 1})", "b", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(JsonLineMember(c.line, c.name), c.value) << c.line;
}

}  // namespace
}  // namespace vesku::test
