// The browser's remote-debugging protocol over its pipe pair: JSON messages, each ended by a NUL byte.
//
// Model
// - The channel owns our two pipe ends: it writes commands to one and a reader thread reads answers
//   and events from the other. The reader splits frames, parses them (JsonCpp, strict) and queues
//   them; `wake` is called (on the reader thread, no lock held) when the queue goes from empty to
//   not empty, or when the channel fails.
// - Bounds: a frame over kMaxFrameBytes, a frame that is not a JSON object, an answer whose id we
//   never sent (or answered twice), and the pipe's end (the browser gone, or a frame cut by it) fail
//   the channel for good: nothing more is queued, Send answers 0, and the reason stays readable.
// - Send and Call are for one thread (the owner's); Take too. The queue and the failure are guarded by
//   one lock; the reader thread holds it only to queue.
#pragma once

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/base/handle.h"

namespace vesku::platform::gui {

class DevToolsChannel {
public:
    static constexpr size_t kMaxFrameBytes = 32u << 20;

    // writeFd and readFd are taken over (closed by the channel).
    DevToolsChannel(int writeFd, int readFd, std::function<void()> wake);
    // Stops the reader (closing our ends) and waits for it.
    ~DevToolsChannel();
    DevToolsChannel(const DevToolsChannel&) = delete;
    DevToolsChannel& operator=(const DevToolsChannel&) = delete;

    // Sends a command (sessionId empty: the browser's own session); the command's id, 0 when the
    // channel failed or the write did.
    uint64_t Send(const std::string& method, const Json::Value& params, const std::string& sessionId = {});
    // Sends and waits for its answer up to timeoutMs; other messages stay queued for Take. False on
    // time-out, failure or an error answer (then *answer holds the error object when given).
    bool Call(const std::string& method, const Json::Value& params, const std::string& sessionId, DWORD timeoutMs,
              Json::Value* answer);
    // The oldest queued message; false when none.
    bool Take(Json::Value* message);
    bool Failed() const;
    std::string FailureReason() const;
    // Fails the channel (its reason is kept; the first one wins).
    void Fail(const std::string& reason);

private:
    void ReadLoop();
    void Queue(const char* data, size_t size);

    int writeFd_;
    int readFd_;
    int stopRead_ = -1;  // the write end of a pipe that wakes the reader's poll on destruction
    int stopWrite_ = -1;
    std::function<void()> wake_;
    mutable std::mutex lock_;
    std::deque<Json::Value> queue_;
    std::set<uint64_t> outstanding_;
    std::string failure_;
    std::atomic<bool> failed_{false};
    uint64_t nextId_ = 1;
    HANDLE arrived_;  // set whenever something is queued or the channel fails
    std::thread reader_;
};

}  // namespace vesku::platform::gui
