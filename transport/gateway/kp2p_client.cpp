// The KP2P client's stand-in (model: kp2p_client.h).
#include "transport/gateway/kp2p_client.h"

#include "platform/base/handle.h"
#include "runtime/log/logger.h"
#include "runtime/system/error.h"

namespace {

JUXLogger* Logger() { return JUXMainLogger.load(std::memory_order_acquire); }

}  // namespace

CKP2PStandIn::CKP2PStandIn(IKP2PClientCB* callback) : CJUXThread("CJUXKP2PClient"), m_callback(callback) {}

CKP2PStandIn::~CKP2PStandIn() {
    {
        std::lock_guard guard(m_lock);
        // Set under the lock so the thread cannot test its condition, miss the change and then
        // sleep through the notification.
        m_stop = true;
    }
    m_wake.notify_all();
    // No handle means the thread was never started. Otherwise wait for it here, because Run still
    // uses the lock and the condition variable that are destroyed next.
    if (HANDLE handle = Handle()) WaitForSingleObject(handle, INFINITE);
}

DWORD CKP2PStandIn::Start() { return CJUXThread::Start() ? 0 : JUX_E_UNEXPECTED; }

void CKP2PStandIn::SetLocalAddress(const JUXSocketAddress&, uint64_t) {}

void CKP2PStandIn::TriggerDiscovery() {
    {
        std::lock_guard guard(m_lock);
        m_trigger = true;
    }
    m_wake.notify_all();
}

void CKP2PStandIn::HandleControlMessage(const BYTE*, size_t length) {
    JUXLogA(Logger(), JUX_LOG_DEBUG, "ConnLib", "KP2PClient", "KP2P packet dropped (%u bytes): no KP2P client.",
            uint32_t(length));
}

void CKP2PStandIn::Run() {
    std::unique_lock lock(m_lock);
    while (true) {
        m_wake.wait(lock, [this] { return m_stop || m_trigger; });
        // Stop wins over a trigger that is still waiting.
        if (m_stop) return;
        // Cleared before the callback, so a trigger that arrives during it causes another round,
        // while several earlier ones merge into one.
        m_trigger = false;
        lock.unlock();
        // Without a KP2P client no NAT can be discovered: direct attempts fail, relays carry the sessions.
        m_callback->OnNATDiscoveryFailed();
        lock.lock();
    }
}
