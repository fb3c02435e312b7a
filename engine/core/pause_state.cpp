/*
 * Carries out the pause and resume transitions. Each request takes the pause lock, decides from
 * the two flags whether anything changes, writes the new flags to memory and settings, and then
 * stops or starts the services or just sends the change notice. PauseEngine and ResumeEngine send
 * that notice themselves, so a transition calls one of them or m_changed, never both. Until
 * LoadPauseState has run, both flags read as not paused.
 */
#include "engine/core/pause_state.h"

#include "runtime/log/logger.h"
#include "runtime/settings/settings.h"

namespace {

JUXLogger* MainLogger() { return JUXMainLogger.load(std::memory_order_acquire); }

void Debug(const WCHAR* line) { JUXLog(MainLogger(), JUX_LOG_DEBUG, u"Application", u"", u"%ls", line); }

// Decimal with leading blanks and a sign; no digits give 0. Wraps like the 64-bit conversion it stands
// for instead of overflowing.
int64_t ParseDecimal(const TJUXStringW& text) {
    const WCHAR* p = text.CStr();
    while (*p == u' ' || *p == u'\t' || *p == u'\n' || *p == u'\r' || *p == u'\v' || *p == u'\f') ++p;
    bool negative = false;
    if (*p == u'+' || *p == u'-') negative = *p++ == u'-';
    // Unsigned, so that too many digits wrap instead of being undefined. For "-5" the result is 0
    // - 5 modulo 2^64, which converts to -5.
    uint64_t value = 0;
    for (; *p >= u'0' && *p <= u'9'; ++p) value = value * 10 + static_cast<uint64_t>(*p - u'0');
    return static_cast<int64_t>(negative ? 0 - value : value);
}

}  // namespace

ResultCode GetOrSetSetting(CJUXSetting* root, const WCHAR* name, TJUXStringW& value, const WCHAR* given, bool write) {
    // Looked up without creating it; the node is made further down, once there is something to
    // write.
    CJUXSetting* node = root != nullptr ? root->GetChild(name, false) : nullptr;
    TJUXStringW stored = node != nullptr && node->HasValue() ? node->GetValueText() : TJUXStringW();
    if ((!write && !stored.IsEmpty()) || given == nullptr || *given == 0) {
        value = stored;
        return ER_Success;
    }
    node = root != nullptr ? root->GetChild(name, true) : nullptr;
    if (node == nullptr) {
        value = TJUXStringW();
        return ER_SettingWrite;
    }
    node->SetString(given);
    if (!root->Store()) {
        value = TJUXStringW();
        return ER_SettingWrite;
    }
    value = TJUXStringW(given);
    return ER_Success;
}

CFSPauseState::CFSPauseState(CJUXSetting* root, FSPauseTargets targets, std::function<void()> changed)
    : m_root(root), m_targets(targets), m_changed(std::move(changed)) {}

ResultCode CFSPauseState::LoadPauseState() {
    std::lock_guard guard(m_lock);
    TJUXStringW text;
    GetOrSetSetting(m_root, kPausedSetting, text, u"0", false);
    // Only the number 1 means paused; "2" or text without digits reads as not paused.
    m_user.store(ParseDecimal(text) == 1);
    const ResultCode result = GetOrSetSetting(m_root, kSystemPauseStateSetting, text, u"0", false);
    m_system.store(static_cast<int32_t>(ParseDecimal(text)));
    return result;
}

// A failed store keeps the new value in memory; the transition goes on.
void CFSPauseState::SetUser(bool paused) {
    m_user.store(paused);
    TJUXStringW ignored;
    GetOrSetSetting(m_root, kPausedSetting, ignored, paused ? u"1" : u"0", true);
}

void CFSPauseState::SetSystem(int32_t state) {
    m_system.store(state);
    // Room for one digit, so the state has to be 0 to 9; the callers here pass 0, 1 or 2.
    const WCHAR text[2] = {static_cast<WCHAR>(u'0' + state), 0};
    TJUXStringW ignored;
    GetOrSetSetting(m_root, kSystemPauseStateSetting, ignored, text, true);
}

void CFSPauseState::PauseEngine() {
    JUXLog(MainLogger(), JUX_LOG_INFO, u"Application", u"", u"PAUSE SYNC");
    m_targets.dirChecker->stop();
    m_targets.storagePeer->stop();
    m_targets.network->StopConnectivity();
    m_targets.changeManager->abortAllJobs();
    m_changed();
}

void CFSPauseState::ResumeEngine() {
    JUXLog(MainLogger(), JUX_LOG_INFO, u"Application", u"", u"RESUME SYNC");
    // A network that does not come up leaves the peer layer down until the next resume; cloud sync goes on.
    m_targets.network->StartConnectivity();
    // The services start in the reverse of the order in which PauseEngine stops them.
    m_targets.storagePeer->start();
    m_targets.dirChecker->start();
    m_changed();
}

void CFSPauseState::PauseSync() {
    std::lock_guard guard(m_lock);
    Debug(u"User pause sync request");
    if (m_user.load() || m_system.load() != 0) return;
    SetUser(true);
    PauseEngine();
}

void CFSPauseState::ResumeSync() {
    std::lock_guard guard(m_lock);
    Debug(u"User resume sync request");
    const int32_t state = m_system.load();
    if (state == 2) return;
    if (state == 0 && !m_user.load()) return;
    // With U=1 and S=1 both flags are cleared, yet one notice goes out, from ResumeEngine. A
    // loaded state such as 7 passes the checks above and is kept.
    if (state == 1) SetSystem(0);
    if (m_user.load()) SetUser(false);
    ResumeEngine();
}

void CFSPauseState::SystemPauseSync() {
    std::lock_guard guard(m_lock);
    const int32_t old = m_system.load();
    if (old == 2) return;
    Debug(u"System pause sync request");
    SetSystem(2);
    // With S=1 the services are still down from the earlier system pause, so a notice is enough.
    if (!m_user.load() && old == 0) {
        PauseEngine();
    } else {
        m_changed();
    }
}

void CFSPauseState::EnableSystemPauseResume() {
    std::lock_guard guard(m_lock);
    if (m_system.load() != 2) return;
    Debug(u"System pause resume enabled");
    SetSystem(1);
    m_changed();
}

void CFSPauseState::SystemResumeSync() {
    std::lock_guard guard(m_lock);
    if (m_system.load() == 0) return;
    Debug(u"System resume sync request");
    SetSystem(0);
    // The user's own pause outlasts the system's: the services stay stopped until the user
    // resumes.
    if (m_user.load()) {
        m_changed();
    } else {
        ResumeEngine();
    }
}
