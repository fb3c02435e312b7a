// A gateway connection as the stored-procedure channel sees it, scripted: it records every request sent
// through it and hands answers to the channel as the gateway thread does with a "DBRESULT" message (the
// text after its first line appended to the result buffer, then the channel's answer parser run).
//
// Two ways to answer: the test calls Deliver itself (after WaitForRequest), or a responder answers each
// request on the gateway's own thread (a std::nullopt answer holds the call). Header-only; thread-safe.
#pragma once

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "transport/gateway/gateway.h"
#include "transport/gateway/db_call.h"

namespace vesku::test {

class ScriptedDbGateway : public IClientSocket {
public:
    using Responder = std::function<std::optional<std::string>(const std::string& request)>;

    // Attaches itself to `channel` (detach with Detach, or by destruction).
    explicit ScriptedDbGateway(DbCallChannel& channel) : m_channel(channel) { m_channel.SetTransport(this); }
    ~ScriptedDbGateway() {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
            m_changed.notify_all();
        }
        if (m_thread.joinable()) m_thread.join();
        m_channel.SetTransport(nullptr);
    }
    ScriptedDbGateway(const ScriptedDbGateway&) = delete;
    ScriptedDbGateway& operator=(const ScriptedDbGateway&) = delete;

    void Detach() { m_channel.SetTransport(nullptr); }
    void Attach() { m_channel.SetTransport(this); }

    uint32_t SendToGateway(const char* text, uint32_t length) override {
        std::lock_guard lock(m_mutex);
        if (m_failSends) return 0;
        m_requests.emplace_back(text, length);
        m_pending.emplace_back(text, length);
        m_changed.notify_all();
        return length;
    }

    bool ReadResultLine(TJUXStringA& line) override {
        std::lock_guard lock(m_resultMutex);
        if (m_result.empty()) {
            line = TJUXStringA();
            return false;
        }
        const size_t end = m_result.find('\n');
        if (end == std::string::npos) {
            line = TJUXStringA(m_result.data(), static_cast<int64_t>(m_result.size()));
            m_result.clear();
            return false;
        }
        line = TJUXStringA(m_result.data(), static_cast<int64_t>(end));
        m_result.erase(0, end + 1);
        return true;
    }

    void FailSends(bool fail) {
        std::lock_guard lock(m_mutex);
        m_failSends = fail;
    }

    // Answers every request on the gateway thread from now on (requests sent before included).
    void SetResponder(Responder responder) {
        std::lock_guard lock(m_mutex);
        m_responder = std::move(responder);
        if (!m_thread.joinable()) m_thread = std::thread([this] { Serve(); });
        m_changed.notify_all();
    }

    // The index-th request (0 first), once it was sent.
    std::string WaitForRequest(size_t index) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_requests.size() > index; });
        return m_requests[index];
    }
    std::vector<std::string> Requests() {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

    // Hands one "DBRESULT" body (the lines after its first line, ending with the empty line) to the channel.
    void Deliver(const std::string& body) {
        {
            std::lock_guard lock(m_resultMutex);
            m_result += body;
        }
        ParseDbCallAnswer(&m_channel);
    }

    // The id of a request's "-ID:" line (0 when none).
    static uint32_t IdOf(const std::string& request) {
        const size_t at = request.find("\n-ID:");
        return at == std::string::npos ? 0 : static_cast<uint32_t>(std::strtoul(request.c_str() + at + 5, nullptr, 10));
    }
    // The procedure name of a request.
    static std::string ProcedureOf(const std::string& request) {
        const size_t end = request.find('\n');
        return request.substr(7, end - 7);
    }
    // `body` with every "{id}" replaced by the request's id.
    static std::string WithId(std::string body, const std::string& request) {
        const std::string id = std::to_string(IdOf(request));
        for (size_t at = body.find("{id}"); at != std::string::npos; at = body.find("{id}", at))
            body.replace(at, 4, id);
        return body;
    }

private:
    void Serve() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [&] { return m_stop || (!m_pending.empty() && m_responder); });
            if (m_stop) return;
            const std::string request = std::move(m_pending.front());
            m_pending.pop_front();
            Responder responder = m_responder;
            lock.unlock();
            if (std::optional<std::string> answer = responder(request)) Deliver(*answer);
            lock.lock();
        }
    }

    DbCallChannel& m_channel;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_requests;
    std::deque<std::string> m_pending;
    Responder m_responder;
    bool m_failSends = false;
    bool m_stop = false;
    std::thread m_thread;
    std::mutex m_resultMutex;
    std::string m_result;
};

}  // namespace vesku::test
