// What the browser writes on its protocol pipe, as the channel's reader thread takes it in. The first
// byte's low three bits say how many commands were sent first (ids 1 to that number are outstanding);
// the second byte is the size of the writes the bytes arrive in (0: all at once), each write read by
// the channel before the next one is made, so a frame cut across reads is tried at every place. The rest
// is the stream itself: NUL-ended JSON frames, ended by the pipe's close.
//
// Checked against a model of the stream read frame by frame: the messages the channel queues are, in
// order, the model's valid frames (some may be dropped by the failure that ends every stream, never
// reordered, changed or invented), and the channel's failure is the first one the model meets.
#include <fcntl.h>
#include <json/reader.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/gui/browser/devtools_channel.h"

namespace {

using vesku::platform::gui::DevToolsChannel;

struct Model {
    std::vector<Json::Value> queued;
    std::string failure;
};

Model Expect(const std::string& stream, unsigned commands) {
    Model model;
    std::set<uint64_t> outstanding;
    for (unsigned id = 1; id <= commands; ++id) outstanding.insert(id);
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    builder["stackLimit"] = 200;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    size_t start = 0;
    for (;;) {
        const size_t end = stream.find('\0', start);
        if (end == std::string::npos) break;
        Json::Value message;
        std::string errors;
        bool parsed = false;
        try {
            parsed = reader->parse(stream.data() + start, stream.data() + end, &message, &errors);
        } catch (const Json::Exception&) {
            parsed = false;
        }
        if (!parsed || !message.isObject()) {
            model.failure = "the browser sent a message that is not JSON";
            return model;
        }
        if (message.isMember("id")) {
            if (!message["id"].isUInt64() || outstanding.erase(message["id"].asUInt64()) == 0) {
                model.failure = "the browser answered a command it was never sent";
                return model;
            }
        } else if (!message["method"].isString()) {
            model.failure = "the browser sent a message that is neither an answer nor an event";
            return model;
        }
        model.queued.push_back(std::move(message));
        start = end + 1;
    }
    model.failure = start == stream.size() ? "the browser ended" : "the browser ended in the middle of a message";
    return model;
}

// Waits until the channel's reader took in everything written so far, or stopped reading.
void Drained(int readCopy, const DevToolsChannel& channel) {
    for (;;) {
        int waiting = 0;
        if (ioctl(readCopy, FIONREAD, &waiting) != 0 || waiting == 0 || channel.Failed()) return;
        sched_yield();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    signal(SIGPIPE, SIG_IGN);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const unsigned commands = data[0] & 7;
    const size_t chunk = data[1] == 0 ? size : data[1];
    const std::string stream(reinterpret_cast<const char*>(data) + 2, size - 2);

    int toUs[2], toBrowser[2];
    if (pipe2(toUs, O_CLOEXEC) != 0) std::abort();
    if (pipe2(toBrowser, O_CLOEXEC) != 0) std::abort();
    const int readCopy = fcntl(toUs[0], F_DUPFD_CLOEXEC, 0);
    fcntl(toUs[1], F_SETFL, O_NONBLOCK);
    std::vector<Json::Value> taken;
    std::string reason;
    {
        DevToolsChannel channel(toBrowser[1], toUs[0], [] {});
        for (unsigned i = 0; i < commands; ++i) {
            if (channel.Send("Target.getTargets", Json::Value()) != i + 1) std::abort();
        }
        const auto takeAll = [&] {
            Json::Value message;
            while (channel.Take(&message)) taken.push_back(std::move(message));
        };
        for (size_t at = 0; at < stream.size() && !channel.Failed();) {
            const size_t n = std::min(chunk, stream.size() - at);
            const ssize_t wrote = write(toUs[1], stream.data() + at, n);
            if (wrote > 0) at += static_cast<size_t>(wrote);
            Drained(readCopy, channel);
            takeAll();
        }
        close(toUs[1]);
        while (!channel.Failed()) {
            takeAll();
            sched_yield();
        }
        takeAll();
        reason = channel.FailureReason();
        if (channel.Send("Browser.close", Json::Value()) != 0) std::abort();  // a failed channel sends nothing
    }
    close(readCopy);
    close(toBrowser[0]);

    const Model model = Expect(stream, commands);
    if (reason != model.failure) std::abort();
    if (taken.size() > model.queued.size()) std::abort();
    for (size_t i = 0; i < taken.size(); ++i) {
        if (taken[i] != model.queued[i]) std::abort();
    }
    return 0;
}
