// The one running tray host of a kind in the process (the embedding host per X display, the status
// notifier host per bus address): started for a key, kept while asked for the same key, replaced when
// asked for another. Any thread. A host still running when the slot goes (a static slot at the process's
// exit) is stopped then: its thread is joined before the host is destroyed. The program stops its hosts
// itself before exit; this is the last line for any other way out.
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace vesku::platform::gui {

// Host: default-constructible, with bool Start(const std::string& key) and void Stop().
template <typename Host>
class TrayHostSlot {
public:
    TrayHostSlot() = default;
    TrayHostSlot(const TrayHostSlot&) = delete;
    TrayHostSlot& operator=(const TrayHostSlot&) = delete;
    ~TrayHostSlot() { stop(); }

    bool start(const std::string& key) {
        std::lock_guard lock(m_lock);
        if (m_host != nullptr && m_key == key) return true;
        stopLocked();
        auto host = std::make_unique<Host>();
        if (!host->Start(key)) return false;
        m_host = std::move(host);
        m_key = key;
        return true;
    }
    void stop() {
        std::lock_guard lock(m_lock);
        stopLocked();
    }
    bool running() {
        std::lock_guard lock(m_lock);
        return m_host != nullptr;
    }
    bool runningFor(const std::string& key) {
        std::lock_guard lock(m_lock);
        return m_host != nullptr && m_key == key;
    }

private:
    void stopLocked() {
        if (m_host == nullptr) return;
        m_host->Stop();
        m_host.reset();
    }

    std::mutex m_lock;
    std::unique_ptr<Host> m_host;
    std::string m_key;
};

}  // namespace vesku::platform::gui
