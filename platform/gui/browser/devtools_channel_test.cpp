#include "platform/gui/browser/devtools_channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace vesku::platform::gui {
namespace {

std::string Frame(const std::string& json) { return json + std::string(1, '\0'); }

// The browser's side of the pipes, played by the test: it reads our commands and writes frames.
class StandIn {
public:
    StandIn() {
        int commands[2], answers[2];
        EXPECT_EQ(0, pipe2(commands, O_CLOEXEC));
        EXPECT_EQ(0, pipe2(answers, O_CLOEXEC));
        commandRead_ = commands[0];
        answerWrite_ = answers[1];
        channel = std::make_unique<DevToolsChannel>(commands[1], answers[0], [this] { ++wakes; });
    }
    ~StandIn() {
        if (answerWrite_ >= 0) close(answerWrite_);
        channel.reset();
        close(commandRead_);
    }
    // Writes raw bytes as the browser would; false once our side stopped reading.
    bool Write(const std::string& bytes) {
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);  // this thread only
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(answerWrite_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Reads one command as the browser would (up to its NUL), so an answer never precedes it.
    std::string ReadCommand() {
        std::string command;
        char c;
        while (read(commandRead_, &c, 1) == 1 && c != '\0') command.push_back(c);
        return command;
    }
    // Answers the next command with `json` once it was sent.
    std::thread AnswerNext(std::string json) {
        return std::thread([this, json] {
            ReadCommand();
            Write(Frame(json));
        });
    }
    void CloseAnswers() {
        close(answerWrite_);
        answerWrite_ = -1;
    }
    // The channel's failure, waited for (bounded by the pipe's end in every case below).
    bool WaitFailed() {
        Json::Value ignored;
        // A command's answer never comes; Call returns when the channel fails.
        channel->Call("Browser.getVersion", Json::Value(), "", INFINITE, &ignored);
        return channel->Failed();
    }

    std::unique_ptr<DevToolsChannel> channel;
    std::atomic<int> wakes{0};

private:
    int commandRead_ = -1;
    int answerWrite_ = -1;
};

TEST(DevToolsChannel, EventsAndAnswersArriveInOrderAndCallFindsItsAnswer) {
    StandIn browser;
    ASSERT_TRUE(browser.Write(Frame(R"({"method":"Page.loadEventFired","params":{}})")));
    std::thread answer = browser.AnswerNext(R"({"id":1,"result":{"product":"x"}})");
    Json::Value result;
    ASSERT_TRUE(browser.channel->Call("Browser.getVersion", Json::Value(), "", INFINITE, &result));
    answer.join();
    EXPECT_EQ("x", result["product"].asString());
    Json::Value event;
    ASSERT_TRUE(browser.channel->Take(&event));
    EXPECT_EQ("Page.loadEventFired", event["method"].asString());
    EXPECT_FALSE(browser.channel->Take(&event));
    EXPECT_GE(browser.wakes.load(), 1);
    EXPECT_FALSE(browser.channel->Failed());
}

TEST(DevToolsChannel, BadFramesFailTheChannelWithoutACrash) {
    struct Case {
        const char* name;
        std::string bytes;
        bool closeAfter;
    };
    const Case cases[] = {
        {"malformed", Frame(R"({"method":"Page.x",)"), false},
        {"not an object", Frame(R"([1,2])"), false},
        {"trailing garbage", Frame(R"({"method":"Page.x"} x)"), false},
        {"unknown answer id", Frame(R"({"id":999,"result":{}})"), false},
        {"negative id", Frame(R"({"id":-1,"result":{}})"), false},
        {"neither answer nor event", Frame(R"({"params":{}})"), false},
        {"cut frame", R"({"method":"Page.loadEv)", true},
        {"deeply nested", Frame(std::string(5000, '[') + std::string(5000, ']')), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandIn browser;
        ASSERT_TRUE(browser.Write(c.bytes));
        if (c.closeAfter) browser.CloseAnswers();
        EXPECT_TRUE(browser.WaitFailed());
        EXPECT_FALSE(browser.channel->FailureReason().empty());
        EXPECT_EQ(0u, browser.channel->Send("Page.navigate", Json::Value()));
        Json::Value nothing;
        EXPECT_FALSE(browser.channel->Take(&nothing));
    }
}

TEST(DevToolsChannel, OversizedFrameFailsBeforeItEnds) {
    StandIn browser;
    // No NUL: the channel must give up at 32 MiB instead of buffering on.
    std::thread flood([&] {
        const std::string chunk(1 << 20, 'a');
        for (int i = 0; i < 40 && browser.Write(chunk); ++i) {
        }
    });
    EXPECT_TRUE(browser.WaitFailed());
    EXPECT_NE(std::string::npos, browser.channel->FailureReason().find("32 MiB"));
    browser.channel.reset();  // our read end goes: the flood's writes fail
    flood.join();
}

TEST(DevToolsChannel, FrameOfExactlyTheBoundIsTaken) {
    StandIn browser;
    std::string json = R"({"method":"Page.x","params":{"s":")";
    const std::string tail = R"("}})";
    json += std::string(DevToolsChannel::kMaxFrameBytes - json.size() - tail.size(), 'b') + tail;
    ASSERT_EQ(DevToolsChannel::kMaxFrameBytes, json.size());
    std::thread writer([&] {
        browser.ReadCommand();
        browser.Write(Frame(json) + Frame(R"({"id":1,"result":{}})"));
    });
    // The answer comes after the event, so once the call has it the event is queued.
    ASSERT_TRUE(browser.channel->Call("Browser.getVersion", Json::Value(), "", INFINITE, nullptr));
    writer.join();
    Json::Value event;
    ASSERT_TRUE(browser.channel->Take(&event));
    EXPECT_EQ(DevToolsChannel::kMaxFrameBytes - 37, event["params"]["s"].asString().size());
    EXPECT_FALSE(browser.channel->Failed());
}

TEST(DevToolsChannel, AnswerToAnIdAnsweredBeforeFails) {
    StandIn browser;
    std::thread answer = browser.AnswerNext(R"({"id":1,"result":{}})");
    ASSERT_TRUE(browser.channel->Call("Browser.getVersion", Json::Value(), "", INFINITE, nullptr));
    answer.join();
    ASSERT_TRUE(browser.Write(Frame(R"({"id":1,"result":{}})")));
    EXPECT_TRUE(browser.WaitFailed());
}

TEST(DevToolsChannel, ErrorAnswerFailsTheCallButNotTheChannel) {
    StandIn browser;
    std::thread answer = browser.AnswerNext(R"({"id":1,"error":{"code":-32601,"message":"no"}})");
    Json::Value error;
    EXPECT_FALSE(browser.channel->Call("Nope.nothing", Json::Value(), "", INFINITE, &error));
    answer.join();
    EXPECT_EQ(-32601, error["code"].asInt()) << browser.channel->FailureReason();
    EXPECT_FALSE(browser.channel->Failed());
}

}  // namespace
}  // namespace vesku::platform::gui
