/*
 * Keeps a tree of named settings in memory, with a device behind it that can watch the storage and
 * trigger reloads. Values are held as text, numbers included, and are parsed when read; a changed
 * value marks its node as modified for a later store. Nodes share the lock of the service that
 * owns the root, and their methods call each other while holding it, so it must stay re-entrant. A
 * process-wide pointer gives access to one such tree by path.
 */
#include "runtime/settings.h"

#include <atomic>
#include <cstring>

#include "platform/clock.h"
#include "platform/text.h"

namespace {

// Not an owner: nothing here deletes the service, and lookups treat null as having no settings.
std::atomic<CJUXSettings*> g_appSettings{nullptr};

int32_t TextLength(const WCHAR* text) {
    int32_t length = 0;
    if (text != nullptr) {
        while (text[length] != 0) ++length;
    }
    return length;
}

// Lengths must match first, so texts of different length are never equal, even if the comparison
// rules would treat them alike.
bool SameNameNoCase(const TJUXStringW& name, const WCHAR* other, int32_t length) {
    return name.GetLength() == length &&
           CompareStringW(LOCALE_INVARIANT, NORM_IGNORECASE, name.CStr(), length, other, length) == CSTR_EQUAL;
}

bool IsSeparator(WCHAR c) { return c == u'\\' || c == u'/'; }

// Decimal text modulo 2^64: leading blanks, a sign, digits up to the first non-digit.
uint64_t ParseDecimal(const WCHAR* text) {
    while (*text == u' ' || (*text >= 9 && *text <= 13)) ++text;
    // Negation wraps modulo 2^64: "-5" becomes 2^64 - 5, whose low 32 bits read as -5 again in
    // GetInt.
    bool negative = false;
    if (*text == u'+' || *text == u'-') negative = *text++ == u'-';
    uint64_t value = 0;
    for (; *text >= u'0' && *text <= u'9'; ++text) value = value * 10 + static_cast<uint64_t>(*text - u'0');
    return negative ? 0 - value : value;
}

TJUXStringW UnsignedText(uint64_t value) {
    // The largest 64-bit value has 20 digits, so 24 units leave room for the NUL. Digits are
    // filled in from the end, and the do loop makes 0 come out as "0".
    WCHAR buffer[24];
    int at = 23;
    buffer[at] = 0;
    do {
        buffer[--at] = static_cast<WCHAR>(u'0' + value % 10);
        value /= 10;
    } while (value != 0);
    return TJUXStringW(buffer + at);
}

uint64_t NowFileTime() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return vesku::platform::FileTimeToUint64(now);
}

}  // namespace

// The path of a root stays empty, so its child "Net" gets "\Net". The service is copied from the
// parent only here: children must be made after the root was attached to its service.
CJUXSetting::CJUXSetting(const WCHAR* name, CJUXSetting* parent)
    : m_name(name != nullptr ? name : u""),
      m_parent(parent),
      m_service(parent != nullptr ? parent->m_service : nullptr) {
    if (parent != nullptr) {
        m_path = parent->m_path;
        m_path.AppendText(u"\\", 1);
        m_path.AppendText(m_name.CStr(), m_name.GetLength());
    }
}

CJUXSetting::~CJUXSetting() = default;

void CJUXSetting::StampChange() {
    if (m_service != nullptr) m_service->StampChangeTime();
}

bool CJUXSetting::HasValue() const { return m_type == kJUXSettingProtected ? !m_secret.IsEmpty() : !m_value.IsEmpty(); }

TJUXStringW CJUXSetting::GetValueText() const {
    if (m_type == kJUXSettingProtected) return TJUXStringW(m_secret.CStr(), m_secret.GetLength());
    return m_value;
}

// Compares exact units, case included; with length 0 the text may be null.
bool CJUXSetting::ValueEquals(const WCHAR* text, int32_t length) const {
    const WCHAR* own = m_type == kJUXSettingProtected ? m_secret.CStr() : m_value.CStr();
    const int32_t ownLength = m_type == kJUXSettingProtected ? m_secret.GetLength() : m_value.GetLength();
    return ownLength == length && (length == 0 || std::memcmp(own, text, sizeof(WCHAR) * length) == 0);
}

void CJUXSetting::SetValue(const WCHAR* text, int32_t type) {
    CJUXSettingsLock lock(m_service);
    const int32_t length = TextLength(text);
    // Setting the same text again does not mark the node as modified, so it causes no new write.
    if (ValueEquals(text, length)) return;
    // Both holders are emptied first, so a value lives in either m_value or m_secret, never in
    // both. Empty text leaves the node without a value.
    m_value = TJUXStringW();
    m_secret = TJUXSettingSecretW();
    if (length == 0) {
        m_type = kJUXSettingNone;
    } else if (type == kJUXSettingProtected) {
        m_secret = TJUXSettingSecretW(text, length);
        m_type = type;
    } else {
        m_value = TJUXStringW(text, length);
        m_type = type;
    }
    m_modified = true;
}

void CJUXSetting::SetStringUtf8(const char* text) {
    TJUXStringW wide;
    wide.AssignUtf8Text(text != nullptr ? text : "", -1);
    SetString(wide.CStr());
}

// Stored as unsigned text: -1 becomes "4294967295", which GetInt narrows back to -1.
void CJUXSetting::SetInt(int32_t value) { SetValue(UnsignedText(static_cast<uint32_t>(value)).CStr(), kJUXSettingInt); }

void CJUXSetting::SetInt64(int64_t value) {
    SetValue(UnsignedText(static_cast<uint64_t>(value)).CStr(), kJUXSettingInt64);
}

// Reading a node without a value also writes: the default is set as its value and so can be stored
// later.
TJUXStringW CJUXSetting::GetString(const WCHAR* defaultValue) {
    CJUXSettingsLock lock(m_service);
    if (!HasValue()) SetString(defaultValue);
    return GetValueText();
}

int32_t CJUXSetting::GetInt(int32_t defaultValue) {
    CJUXSettingsLock lock(m_service);
    if (!HasValue()) SetInt(defaultValue);
    return static_cast<int32_t>(static_cast<uint32_t>(ParseDecimal(GetValueText().CStr())));
}

int64_t CJUXSetting::GetInt64() {
    CJUXSettingsLock lock(m_service);
    if (!HasValue()) SetInt64(-1);
    return static_cast<int64_t>(ParseDecimal(GetValueText().CStr()));
}

// An empty name stands for the node itself when creating and for nothing otherwise. The returned
// pointer belongs to the tree and is valid until that child is removed.
CJUXSetting* CJUXSetting::GetChild(const WCHAR* name, bool create) {
    CJUXSettingsLock lock(m_service);
    const int32_t length = TextLength(name);
    if (length == 0) return create ? this : nullptr;
    for (const auto& child : m_children) {
        if (SameNameNoCase(child->m_name, name, length)) return child.get();
    }
    if (!create) return nullptr;
    m_children.emplace_back(NewChild(name));
    return m_children.back().get();
}

// Walks one name per call and recurses with the rest, so "\Net//Proxy" finds "Proxy" below "Net".
// With create set, missing nodes on the way are made too.
CJUXSetting* CJUXSetting::Find(const WCHAR* path, bool create) {
    CJUXSettingsLock lock(m_service);
    if (path == nullptr) path = u"";
    const WCHAR* rest = path;
    while (IsSeparator(*rest)) ++rest;
    // A path of separators only is taken as it stands.
    if (*rest == 0 && rest != path) rest = path;
    const WCHAR* cut = rest;
    while (*cut != 0 && !IsSeparator(*cut)) ++cut;
    // Either the last name is reached or the path holds separators only; both go to GetChild
    // whole.
    if (*cut == 0 || cut == rest) return GetChild(rest, create);
    const TJUXStringW head(rest, cut - rest);
    CJUXSetting* child = GetChild(head.CStr(), create);
    return child != nullptr ? child->Find(cut + 1, create) : nullptr;
}

void CJUXSetting::RemoveChild(const WCHAR* name, bool deleteFromStorage) {
    CJUXSettingsLock lock(m_service);
    // Stamped before the storage is touched, so the registry watcher takes the resulting
    // notification for the tree's own change.
    StampChange();
    const int32_t length = TextLength(name);
    for (auto it = m_children.begin(); it != m_children.end(); ++it) {
        if (!SameNameNoCase((*it)->m_name, name, length)) continue;
        // Taken out of the list but kept alive, since its own children and its storage are still
        // to be removed through it.
        std::unique_ptr<CJUXSetting> child = std::move(*it);
        m_children.erase(it);
        child->RemoveChildren(deleteFromStorage);
        if (deleteFromStorage) child->DeleteFromStorage();
        return;
    }
}

void CJUXSetting::RemoveChildren(bool deleteFromStorage) {
    CJUXSettingsLock lock(m_service);
    if (m_children.empty()) return;
    StampChange();
    for (auto& child : m_children) {
        // Deepest nodes go first, because RegDeleteKeyW refuses a key that still has subkeys.
        child->RemoveChildren(deleteFromStorage);
        if (deleteFromStorage) child->DeleteFromStorage();
    }
    m_children.clear();
}

// Load marks the children as modified and clears the mark on those it finds, so the ones still
// marked are missing from the storage. The caller must hold the lock.
void CJUXSetting::DropModifiedChildren() {
    std::erase_if(m_children, [](const std::unique_ptr<CJUXSetting>& child) { return child->m_modified; });
}

TJUXStringW CJUXSetting::GetString(CJUXSetting* node, const WCHAR* defaultValue) {
    return node != nullptr ? node->GetString(defaultValue) : TJUXStringW();
}

int32_t CJUXSetting::GetInt(CJUXSetting* node, int32_t defaultValue) {
    return node != nullptr ? node->GetInt(defaultValue) : defaultValue;
}

int64_t CJUXSetting::GetInt64(CJUXSetting* node) { return node != nullptr ? node->GetInt64() : -1; }

CJUXSetting* CJUXSetting::Find(CJUXSetting* node, const WCHAR* path, bool create) {
    return node != nullptr ? node->Find(path, create) : nullptr;
}

CJUXSettings::CJUXSettings(CJUXSetting* root, IJUXSettingsDevice* device) : m_device(device), m_root(root) {
    // Protected values live in the locked heap: it must exist before the first one is read.
    CJUXLockedHeap::Init();
    // Must come before the thread starts, since Watch reaches the storage through the root's
    // service.
    if (m_root != nullptr) m_root->m_service = this;
    if (m_device != nullptr && m_device->Open()) {
        m_thread = std::thread([this] { m_device->Watch(this); });
    }
}

// The watch thread uses both the device and the tree, so it is stopped and joined before either is
// released.
CJUXSettings::~CJUXSettings() {
    if (m_thread.joinable()) {
        m_device->StopWatch();
        m_thread.join();
    }
    if (m_device != nullptr) m_device->Close();
    m_device.reset();
    m_root.reset();
}

bool CJUXSettings::Reload() {
    std::lock_guard lock(m_lock);
    if (m_device == nullptr || m_root == nullptr || !m_device->IsReady()) return false;
    const bool loaded = m_root->Load();
    // Stamped whatever Load returned, so the time marks the attempt, not a success.
    StampReloadTime();
    return loaded;
}

// The registry watcher skips reloads for half a second after this time.
void CJUXSettings::StampChangeTime() {
    std::lock_guard lock(m_lock);
    m_changeTime = NowFileTime();
}

void CJUXSettings::StampReloadTime() {
    std::lock_guard lock(m_lock);
    m_reloadTime = NowFileTime();
}

void JUXSetAppSettings(CJUXSettings* settings) { g_appSettings.store(settings); }

CJUXSetting* FindAppSetting(const WCHAR* path, bool create) {
    CJUXSettings* settings = g_appSettings.load();
    return settings != nullptr ? CJUXSetting::Find(settings->GetRoot(), path, create) : nullptr;
}

// Takes the name of a direct child of the root, not a path, and deletes it from the storage as
// well.
void RemoveAppSetting(const WCHAR* name) {
    CJUXSettings* settings = g_appSettings.load();
    if (settings != nullptr && settings->GetRoot() != nullptr) settings->GetRoot()->RemoveChild(name, true);
}
