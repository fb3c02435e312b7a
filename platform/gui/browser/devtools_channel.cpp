/*
 * Exchanges NUL-ended JSON messages with the browser over two pipes. Send numbers a command and
 * writes it on the caller's thread, while ReadLoop, on its own thread, cuts incoming bytes into
 * frames and passes them to Queue for checking and storing. Call waits on arrived_ and picks its
 * own answer out of the queue; Take hands out the oldest message left. Errors on either thread go
 * through Fail, which ends the channel for good.
 */
#include "platform/gui/browser/devtools_channel.h"

#include <errno.h>
#include <fcntl.h>
#include <json/reader.h>
#include <json/writer.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "platform/base/event.h"
#include "platform/files/files_internal.h"
#include "platform/time/clock.h"

namespace vesku::platform::gui {

namespace {

// Empty indentation keeps the text on one line. The writer escapes control characters inside
// strings, so the only raw NUL in a frame is the one Send appends.
std::string Compact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

// Overwrites text the compiler may not drop as a dead store.
void WipeText(std::string* text) {
    volatile char* bytes = text->data();
    for (size_t i = 0; i < text->size(); ++i) bytes[i] = 0;
}

}  // namespace

// arrived_ is a manual-reset event that starts unset: once set it stays set until Call resets it.
DevToolsChannel::DevToolsChannel(int writeFd, int readFd, std::function<void()> wake)
    : writeFd_(writeFd),
      readFd_(readFd),
      wake_(std::move(wake)),
      arrived_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    int stop[2];
    if (pipe2(stop, O_CLOEXEC) == 0) {
        stopRead_ = stop[0];
        stopWrite_ = stop[1];
    }
    // Started last, because the reader uses the stop pipe, the event and the lock at once.
    reader_ = std::thread([this] { ReadLoop(); });
}

DevToolsChannel::~DevToolsChannel() {
    if (stopWrite_ >= 0) {
        close(stopWrite_);  // the reader's poll sees the hang-up
    }
    if (writeFd_ >= 0) {
        close(writeFd_);
    }
    // The join comes before the closes below: the reader may still be polling readFd_ or setting
    // arrived_, and a closed descriptor number could be reused elsewhere.
    reader_.join();
    close(readFd_);
    if (stopRead_ >= 0) {
        close(stopRead_);
    }
    CloseHandle(arrived_);
}

uint64_t DevToolsChannel::Send(const std::string& method, const Json::Value& params, const std::string& sessionId) {
    uint64_t id;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!failure_.empty()) {
            return 0;
        }
        id = nextId_++;
        // Registered before the write, since the reader may see the answer before Send returns and
        // Queue refuses ids it does not find here.
        outstanding_.insert(id);
    }
    Json::Value message(Json::objectValue);
    message["id"] = Json::UInt64(id);
    message["method"] = method;
    message["params"] = params.isNull() ? Json::Value(Json::objectValue) : params;
    if (!sessionId.empty()) {
        message["sessionId"] = sessionId;
    }
    std::string frame = Compact(message);
    frame.push_back('\0');
    size_t done = 0;
    // A pipe may take only part of a frame: if 60 of 100 bytes go out, the next round writes from
    // offset 60.
    while (done < frame.size()) {
        const ssize_t n = files::WriteWithoutSignal(writeFd_, frame.data() + done, frame.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            WipeText(&frame);
            Fail("the browser stopped reading its commands");
            return 0;
        }
        done += static_cast<size_t>(n);
    }
    // The frame may have carried a proxy password.
    WipeText(&frame);
    return id;
}

bool DevToolsChannel::Call(const std::string& method, const Json::Value& params, const std::string& sessionId,
                           DWORD timeoutMs, Json::Value* answer) {
    const uint64_t id = Send(method, params, sessionId);
    if (id == 0) {
        return false;
    }
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
        // Reset before the queue is searched, not after. A message that arrives during the search
        // then sets the event again and the wait below returns at once; a later reset would lose
        // that signal.
        ResetEvent(arrived_);
        {
            std::lock_guard<std::mutex> guard(lock_);
            for (auto it = queue_.begin(); it != queue_.end(); ++it) {
                if ((*it).isMember("id") && (*it)["id"].asUInt64() == id) {
                    // Moved out first because erase destroys the element the iterator points to.
                    const Json::Value found = std::move(*it);
                    queue_.erase(it);
                    if (answer != nullptr) {
                        *answer = found.isMember("error") ? found["error"] : found["result"];
                    }
                    return !found.isMember("error");
                }
            }
            if (!failure_.empty()) {
                return false;
            }
        }
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) {
            // The id stays in outstanding_ after a time-out, so a late answer is still accepted
            // and comes out through Take.
            return false;
        }
        WaitForSingleObject(arrived_, static_cast<DWORD>(deadline - now));
    }
}

bool DevToolsChannel::Take(Json::Value* message) {
    std::lock_guard<std::mutex> guard(lock_);
    if (queue_.empty()) {
        return false;
    }
    *message = std::move(queue_.front());
    queue_.pop_front();
    return true;
}

bool DevToolsChannel::Failed() const { return failed_.load(); }

std::string DevToolsChannel::FailureReason() const {
    std::lock_guard<std::mutex> guard(lock_);
    return failure_;
}

void DevToolsChannel::Fail(const std::string& reason) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!failure_.empty()) {
            return;
        }
        // An empty failure_ means the channel works, so an empty reason is replaced by a word.
        failure_ = reason.empty() ? "failed" : reason;
        queue_.clear();
        failed_ = true;
    }
    // Signalled after the lock is released, so that wake_ may call Take or FailureReason without
    // deadlock. Setting the event also ends a Call in progress.
    SetEvent(arrived_);
    if (wake_) {
        wake_();
    }
}

void DevToolsChannel::Queue(const char* data, size_t size) {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    // Set after strictMode, which writes a nesting limit of its own.
    builder["stackLimit"] = 200;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value message;
    std::string errors;
    bool parsed = false;
    try {
        parsed = reader->parse(data, data + size, &message, &errors);
    } catch (const Json::Exception&) {
        parsed = false;  // JsonCpp throws past its nesting limit instead of answering false
    }
    if (!parsed || !message.isObject()) {
        Fail("the browser sent a message that is not JSON");
        return;
    }
    // Only the step from empty to not empty calls wake_, so the owner should Take until it answers
    // false; messages added to a queue that still holds some bring no new wake.
    bool wasEmpty = false;
    // Kept until the lock is released, because Fail takes the same non-recursive lock.
    const char* refusal = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!failure_.empty()) {
            return;
        }
        if (message.isMember("id")) {
            const Json::Value& id = message["id"];
            // Erasing the id makes each one good for a single answer: a second answer to id 1
            // erases nothing and is refused, as is -1, which is not unsigned.
            if (!id.isUInt64() || outstanding_.erase(id.asUInt64()) == 0) {
                refusal = "the browser answered a command it was never sent";
            }
        } else if (!message["method"].isString()) {
            refusal = "the browser sent a message that is neither an answer nor an event";
        }
        if (refusal == nullptr) {
            wasEmpty = queue_.empty();
            queue_.push_back(std::move(message));
        }
    }
    if (refusal != nullptr) {
        Fail(refusal);
        return;
    }
    // Set for every message, even when others are queued, since Call may be waiting for exactly
    // this one.
    SetEvent(arrived_);
    if (wasEmpty && wake_) {
        wake_();
    }
}

void DevToolsChannel::ReadLoop() {
    // Holds the start of a frame whose NUL has not been read yet, across reads.
    std::string pending;
    char buffer[65536];
    for (;;) {
        pollfd fds[2] = {{readFd_, POLLIN, 0}, {stopRead_, POLLIN, 0}};
        const int ready = poll(fds, stopRead_ >= 0 ? 2 : 1, -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            Fail("the browser's pipe could not be watched");
            return;
        }
        // Checked before the data, so destruction is not delayed by a browser that keeps sending.
        if (stopRead_ >= 0 && fds[1].revents != 0) {
            return;  // closing: whatever the browser still says is not heard
        }
        const ssize_t n = read(readFd_, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            Fail(pending.empty() ? "the browser ended" : "the browser ended in the middle of a message");
            return;
        }
        size_t start = 0;
        for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
            if (buffer[i] != '\0') {
                continue;
            }
            // Checked before the append, so pending never grows past the bound. The NUL is not
            // counted: 33554432 bytes before it pass, one more fails.
            if (pending.size() + (i - start) > kMaxFrameBytes) {
                Fail("the browser sent a message over 32 MiB");
                return;
            }
            pending.append(buffer + start, i - start);
            Queue(pending.data(), pending.size());
            pending.clear();
            // The next frame begins after the NUL. With {} NUL {"a in the buffer, the first frame
            // is bytes 0 to 1, start becomes 3, and the last three bytes wait in pending.
            start = i + 1;
            if (failed_) {
                return;
            }
        }
        // The unfinished tail is bounded too, so a frame that never ends fails here.
        if (pending.size() + (static_cast<size_t>(n) - start) > kMaxFrameBytes) {
            Fail("the browser sent a message over 32 MiB");
            return;
        }
        pending.append(buffer + start, static_cast<size_t>(n) - start);
    }
}

}  // namespace vesku::platform::gui
