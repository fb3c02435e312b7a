/*
 * Builds and walks a tree of text values in memory and runs the service that owns it. Readers and
 * writers take the tree's lock and then call one another, so a thread may enter that lock several
 * times within one call. Reading an empty value first stores the default through SetValue, and
 * paths resolve through Find and GetChild, which make nodes with the virtual NewChild so that new
 * nodes get the device's class. The service must be set on the root before children are made,
 * since a child copies it from its parent.
 */
#include "runtime/settings/settings.h"

#include <atomic>
#include <cstring>

#include "platform/base/handle.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace {

std::atomic<CJUXSettings*> g_appSettings{nullptr};

int32_t TextLength(const WCHAR* text) {
    int32_t length = 0;
    if (text != nullptr) {
        while (text[length] != 0) ++length;
    }
    return length;
}

bool SameNameNoCase(const TJUXStringW& name, const WCHAR* other, int32_t length) {
    // CompareStringW can call texts of different lengths equal, so the length test keeps such
    // pairs apart.
    return name.GetLength() == length &&
           CompareStringW(LOCALE_INVARIANT, NORM_IGNORECASE, name.CStr(), length, other, length) == CSTR_EQUAL;
}

bool IsSeparator(WCHAR c) { return c == u'\\' || c == u'/'; }

// Decimal text modulo 2^64: leading blanks, a sign, digits up to the first non-digit.
uint64_t ParseDecimal(const WCHAR* text) {
    while (*text == u' ' || (*text >= 9 && *text <= 13)) ++text;
    bool negative = false;
    if (*text == u'+' || *text == u'-') negative = *text++ == u'-';
    uint64_t value = 0;
    // Unsigned arithmetic wraps, and a minus is applied as 0 - value: "-12abc" gives 2^64 - 12,
    // which the signed casts in GetInt and GetInt64 turn back into -12.
    for (; *text >= u'0' && *text <= u'9'; ++text) value = value * 10 + static_cast<uint64_t>(*text - u'0');
    return negative ? 0 - value : value;
}

TJUXStringW UnsignedText(uint64_t value) {
    // The largest value has 20 digits, so 24 places also hold the terminator. The lowest digit
    // comes first, hence the filling from the end.
    WCHAR buffer[24];
    int at = 23;
    buffer[at] = 0;
    // The body runs at least once, so 0 gives "0" and not an empty text, which would count as no
    // value.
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

CJUXSetting::CJUXSetting(const WCHAR* name, CJUXSetting* parent)
    : m_name(name != nullptr ? name : u""),
      m_parent(parent),
      m_service(parent != nullptr ? parent->m_service : nullptr) {
    // A root keeps an empty path even when it has a name, so its child "a" gets the path "\a".
    if (parent != nullptr) {
        m_path = parent->m_path;
        m_path.AppendText(u"\\", 1);
        m_path.AppendText(m_name.CStr(), m_name.GetLength());
    }
}

CJUXSetting::~CJUXSetting() {
    for (int32_t i = 0; i < m_children.GetLength(); ++i) delete m_children[i];
}

int32_t CJUXSetting::IndexOfChild(const WCHAR* name, int32_t length) const {
    for (int32_t i = 0; i < m_children.GetLength(); ++i) {
        if (SameNameNoCase(m_children[i]->m_name, name, length)) return i;
    }
    return -1;
}

CJUXSetting* CJUXSetting::DetachChild(int32_t index) {
    CJUXSetting* child = m_children[index];
    CJUXSetting** at = m_children.GetData() + index;
    // The ranges overlap, hence memmove. With 5 children and index 1, 3 pointers move down one
    // place and creation order is kept.
    std::memmove(at, at + 1, sizeof(CJUXSetting*) * static_cast<size_t>(m_children.GetLength() - index - 1));
    m_children.SetLength(m_children.GetLength() - 1);
    return child;
}

void CJUXSetting::StampChange() {
    if (m_service != nullptr) m_service->StampChangeTime();
}

bool CJUXSetting::HasValue() const { return m_type == kJUXSettingProtected ? !m_secret.IsEmpty() : !m_value.IsEmpty(); }

TJUXStringW CJUXSetting::GetValueText() const {
    if (m_type == kJUXSettingProtected) return TJUXStringW(m_secret.CStr(), m_secret.GetLength());
    return m_value;
}

bool CJUXSetting::ValueEquals(const WCHAR* text, int32_t length) const {
    // The secret is compared where it lives, so no copy of it leaves locked memory. The length
    // test also keeps a null text, which counts as length 0, away from memcmp.
    const WCHAR* own = m_type == kJUXSettingProtected ? m_secret.CStr() : m_value.CStr();
    const int32_t ownLength = m_type == kJUXSettingProtected ? m_secret.GetLength() : m_value.GetLength();
    return ownLength == length && (length == 0 || std::memcmp(own, text, sizeof(WCHAR) * length) == 0);
}

void CJUXSetting::SetValue(const WCHAR* text, int32_t type) {
    CJUXSettingsLock lock(m_service);
    const int32_t length = TextLength(text);
    if (ValueEquals(text, length)) return;
    // Both holders are emptied first, so a node that changes type does not keep its old value in
    // the other one.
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

// The cast to unsigned drops the sign from the text: -1 is stored as "4294967295", and GetInt
// wraps it back to -1.
void CJUXSetting::SetInt(int32_t value) { SetValue(UnsignedText(static_cast<uint32_t>(value)).CStr(), kJUXSettingInt); }

void CJUXSetting::SetInt64(int64_t value) {
    SetValue(UnsignedText(static_cast<uint64_t>(value)).CStr(), kJUXSettingInt64);
}

TJUXStringW CJUXSetting::GetString(const WCHAR* defaultValue) {
    CJUXSettingsLock lock(m_service);
    // The lock spans the test, the store and the read, so no other thread using the lock can
    // change the value between them.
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

CJUXSetting* CJUXSetting::GetChild(const WCHAR* name, bool create) {
    CJUXSettingsLock lock(m_service);
    const int32_t length = TextLength(name);
    // This lets Find resolve "a/" to the node a when creating: what is left after the separator is
    // an empty name.
    if (length == 0) return create ? this : nullptr;
    const int32_t index = IndexOfChild(name, length);
    if (index >= 0) return m_children[index];
    if (!create) return nullptr;
    CJUXSetting* child = NewChild(name);
    if (child == nullptr) return nullptr;
    // An answer equal to the old length is taken as a failed append.
    const int32_t before = m_children.GetLength();
    if (m_children.Append(1, &child) == before) {
        // Memory is short: no node rather than one the tree does not own.
        delete child;
        return nullptr;
    }
    return child;
}

CJUXSetting* CJUXSetting::Find(const WCHAR* path, bool create) {
    CJUXSettingsLock lock(m_service);
    if (path == nullptr) path = u"";
    const WCHAR* rest = path;
    while (IsSeparator(*rest)) ++rest;
    // A path of separators only is taken as it stands.
    if (*rest == 0 && rest != path) rest = path;
    const WCHAR* cut = rest;
    while (*cut != 0 && !IsSeparator(*cut)) ++cut;
    // The last part ends the walk. cut equals rest for an empty path or one of separators only,
    // which goes to GetChild whole. For "a//b" the head is "a", and the call on "/b" skips the
    // extra separator.
    if (*cut == 0 || cut == rest) return GetChild(rest, create);
    const TJUXStringW head(rest, cut - rest);
    CJUXSetting* child = GetChild(head.CStr(), create);
    return child != nullptr ? child->Find(cut + 1, create) : nullptr;
}

void CJUXSetting::RemoveChild(const WCHAR* name, bool deleteFromStorage) {
    CJUXSettingsLock lock(m_service);
    // The stamp comes before the lookup, so the change time moves even when there is no such
    // child.
    StampChange();
    const int32_t index = IndexOfChild(name, TextLength(name));
    if (index < 0) return;
    // Declared after the lock, so the node is deleted while the lock is still held.
    std::unique_ptr<CJUXSetting> child(DetachChild(index));
    child->RemoveChildren(deleteFromStorage);
    if (deleteFromStorage) child->DeleteFromStorage();
}

void CJUXSetting::RemoveChildren(bool deleteFromStorage) {
    CJUXSettingsLock lock(m_service);
    if (m_children.GetLength() == 0) return;
    StampChange();
    // The array holds deleted pointers until SetLength(0), so a DeleteFromStorage override must
    // not walk its parent's children.
    for (int32_t i = 0; i < m_children.GetLength(); ++i) {
        CJUXSetting* child = m_children[i];
        child->RemoveChildren(deleteFromStorage);
        if (deleteFromStorage) child->DeleteFromStorage();
        delete child;
    }
    m_children.SetLength(0);
}

// Takes no lock itself and leaves the device's records alone. Kept nodes close up in order: of A,
// B and C with B modified, A and C remain.
void CJUXSetting::DropModifiedChildren() {
    int32_t kept = 0;
    for (int32_t i = 0; i < m_children.GetLength(); ++i) {
        CJUXSetting* child = m_children[i];
        if (child->m_modified) {
            delete child;
        } else {
            m_children[kept++] = child;
        }
    }
    m_children.SetLength(kept);
}

// A null node gives an empty text here, not defaultValue, whereas GetInt hands its default back.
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

CJUXSettings::CJUXSettings(CJUXSetting* root, IJUXSettingsDevice* device)
    : CJUXThread("Application"), m_device(device), m_root(root) {
    // Protected values live in the locked heap: it must exist before the first one is read.
    CJUXLockedHeap::Init();
    // This must precede Open and Start, so that the device and the watch thread meet a root that
    // already locks.
    if (m_root != nullptr) m_root->m_service = this;
    if (m_device != nullptr && m_device->Open()) m_watching = Start();
}

CJUXSettings::~CJUXSettings() {
    // The thread runs inside m_device, so it has to end before the device is closed and deleted.
    if (m_watching) {
        m_device->StopWatch();
        WaitForSingleObject(Handle(), INFINITE);
        m_watching = false;
    }
    if (m_device != nullptr) m_device->Close();
    // Members would otherwise go in reverse order of declaration, the tree before the device; the
    // explicit resets delete the device first.
    m_device.reset();
    m_root.reset();
}

void CJUXSettings::Run() { m_watchResult.store(m_device->Watch(this), std::memory_order_release); }

bool CJUXSettings::Reload() {
    CJUXLockGuard lock(&m_lock);
    if (m_device == nullptr || m_root == nullptr || !m_device->IsReady()) return false;
    const bool loaded = m_root->Load();
    // Stamped whatever Load answered, but not when the device was not ready.
    StampReloadTime();
    return loaded;
}

void CJUXSettings::StampChangeTime() { m_changeTime.store(NowFileTime(), std::memory_order_release); }

void CJUXSettings::StampReloadTime() { m_reloadTime.store(NowFileTime(), std::memory_order_release); }

// Ownership stays with the caller. The atomic covers the pointer and not the tree's lifetime, so
// set null before the tree is destroyed.
void JUXSetAppSettings(CJUXSettings* settings) { g_appSettings.store(settings); }

CJUXSettings* JUXGetAppSettings() { return g_appSettings.load(); }

CJUXSetting* FindAppSetting(const WCHAR* path, bool create) {
    CJUXSettings* settings = g_appSettings.load();
    return settings != nullptr ? CJUXSetting::Find(settings->GetRoot(), path, create) : nullptr;
}

// The name goes to RemoveChild unsplit, so it must name a direct child of the root and not a path.
void RemoveAppSetting(const WCHAR* name) {
    CJUXSettings* settings = g_appSettings.load();
    if (settings != nullptr && settings->GetRoot() != nullptr) settings->GetRoot()->RemoveChild(name, true);
}
