// The settings tree: named nodes whose values are text with a type tag, mirrored to a storage device.
//
// CJUXSettings owns the device and the root node and serialises every access with one recursive lock
// (taken by every node operation, by Reload, and by the device's Store and Load). A node is found by a
// path such as Debug\LogTransferDisplay ('\' or '/'), read with a default that is stored back when the
// value is missing, and written; CJUXSetting::Store writes the changed nodes to the device. When the
// device's Open asks for it, a thread ("Application") runs the device's Watch loop until destruction.
//
// Node pointers stay valid until the node is removed; a reload may remove nodes the device no longer
// holds, so callers look nodes up again instead of keeping them across a reload. Every operation on a
// null node gives its default and changes nothing: call the static forms (CJUXSetting::GetString(node,
// ...)) when the node may be null.
//
// Protected texts (type 5) live in secure strings: locked memory that is wiped when freed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/base/types.h"
#include "runtime/containers/buffer.h"
#include "runtime/containers/locked_heap.h"
#include "runtime/system/lock.h"
#include "runtime/system/thread.h"
#include "runtime/text/ref_string.h"

class CJUXSettings;

// Wide text in locked, wiped-on-free memory, for the protected values.
using TJUXSettingSecretW = TJUXSecureStringW;

// The storage behind a tree.
class IJUXSettingsDevice {
public:
    virtual ~IJUXSettingsDevice() = default;
    // Prepares the device; the answer says whether the tree should run the watch thread.
    virtual bool Open() = 0;
    virtual void Close() = 0;
    virtual bool IsReady() = 0;
    // The watch loop, run on the tree's thread until StopWatch; 0 or the error that ended it.
    virtual DWORD Watch(CJUXSettings* settings) = 0;
    // Ends Watch; callable from any thread.
    virtual void StopWatch() = 0;
};

// Node types.
enum : int32_t {
    kJUXSettingNone = 0,
    kJUXSettingText = 1,
    kJUXSettingInt = 2,
    kJUXSettingInt64 = 3,
    kJUXSettingSealed = 4,  // protected data that could not be opened: kept, never written back
    kJUXSettingProtected = 5,
};

class CJUXSetting {
public:
    // A node named name below parent (null for a root, whose service CJUXSettings sets).
    CJUXSetting(const WCHAR* name, CJUXSetting* parent);
    virtual ~CJUXSetting();
    CJUXSetting(const CJUXSetting&) = delete;
    CJUXSetting& operator=(const CJUXSetting&) = delete;

    // Writes the node and whatever below it changed to the device; false when a write failed.
    virtual bool Store() { return false; }
    // A new child of the device's node class.
    virtual CJUXSetting* NewChild(const WCHAR* name) { return new CJUXSetting(name, this); }
    // Removes the node's own record from the device.
    virtual void DeleteFromStorage() {}
    // Rereads the node (and what is below it) from the device; true when a value was taken over.
    virtual bool Load() { return false; }

    // The value; when it is empty, first sets it to the default (marking the node modified).
    TJUXStringW GetString(const WCHAR* defaultValue);
    // The value as a signed 32-bit number (decimal, modulo 2^32); when empty, first sets the default.
    int32_t GetInt(int32_t defaultValue);
    // The same with 64 bits and the default -1.
    int64_t GetInt64();

    // Sets the text and type when the text differs from the value (exact comparison); an empty text
    // clears the value and the type. Either way the node becomes modified; an equal text changes nothing.
    void SetValue(const WCHAR* text, int32_t type);
    void SetString(const WCHAR* text) { SetValue(text, kJUXSettingText); }
    void SetStringUtf8(const char* text);
    void SetProtectedString(const WCHAR* text) { SetValue(text, kJUXSettingProtected); }
    void SetInt(int32_t value);
    void SetInt64(int64_t value);

    // The child of that name (without regard to case); an empty name is the node itself when create is
    // set, null otherwise. A missing child is made (NewChild) and appended when create is set.
    CJUXSetting* GetChild(const WCHAR* name, bool create);
    // The node at path below this one: leading separators ('\', '/') are skipped, each part resolved
    // with GetChild.
    CJUXSetting* Find(const WCHAR* path, bool create);
    // Removes the first child of that name with its subtree, deleting them from the device too when
    // deleteFromStorage is set. Stamps the change time.
    void RemoveChild(const WCHAR* name, bool deleteFromStorage);
    // Removes every child with its subtree (and from the device when deleteFromStorage is set).
    void RemoveChildren(bool deleteFromStorage);

    // The null-safe forms: a null node gives the default (6 for the built-in GetInt, -1 for GetInt64).
    static TJUXStringW GetString(CJUXSetting* node, const WCHAR* defaultValue);
    static int32_t GetInt(CJUXSetting* node, int32_t defaultValue);
    static int32_t GetInt(CJUXSetting* node) { return GetInt(node, 6); }
    static int64_t GetInt64(CJUXSetting* node);
    static CJUXSetting* Find(CJUXSetting* node, const WCHAR* path, bool create);

    const TJUXStringW& GetName() const { return m_name; }
    // The parent's path + "\" + name; empty for a root.
    const TJUXStringW& GetFullPath() const { return m_path; }
    int32_t GetType() const { return m_type; }
    bool IsModified() const { return m_modified; }
    void SetModified(bool modified) { m_modified = modified; }
    CJUXSetting* GetParent() const { return m_parent; }
    CJUXSettings* GetService() const { return m_service; }
    size_t GetChildCount() const { return static_cast<size_t>(m_children.GetLength()); }
    CJUXSetting* GetChildAt(size_t index) const { return m_children[static_cast<int32_t>(index)]; }
    bool HasValue() const;
    // The value text (a protected one leaves locked memory here: keep such copies short-lived).
    TJUXStringW GetValueText() const;
    // The text of a protected node where it lives, in locked memory (empty for other types).
    const TJUXSettingSecretW& GetProtectedText() const { return m_secret; }

protected:
    // For the device's Load: the type alone (a sealed value keeps its text).
    void SetTypeOnly(int32_t type) { m_type = type; }
    // For the device's Load: drops every child still marked modified (the device no longer holds it).
    void DropModifiedChildren();

private:
    friend class CJUXSettings;
    bool ValueEquals(const WCHAR* text, int32_t length) const;
    void StampChange();
    // Index of the first child of that name (length characters, without regard to case); -1 when none.
    int32_t IndexOfChild(const WCHAR* name, int32_t length) const;
    // Takes the child at index out of the array; the caller owns it.
    CJUXSetting* DetachChild(int32_t index);

    TJUXStringW m_name;
    TJUXStringW m_path;
    TJUXStringW m_value;
    TJUXSettingSecretW m_secret;  // the value of a protected node
    int32_t m_type = kJUXSettingNone;
    bool m_modified = false;
    CJUXSetting* m_parent;
    CJUXSettings* m_service;
    // Owned nodes in creation order (the pointer buffer's growth: 8, then doubling up to steps of 16).
    TJUXBuffer<CJUXSetting*, CJUXMemHeap, 3, 4> m_children;
};

// The tree's service. As a thread ("Application") it runs the device's watch loop.
class CJUXSettings : public CJUXThread {
public:
    // Takes ownership of root and device and opens the device; when Open answers true, the watch thread
    // starts.
    CJUXSettings(CJUXSetting* root, IJUXSettingsDevice* device);
    // Stops the watch (StopWatch, then waits for the thread), closes and deletes the device, then the tree.
    ~CJUXSettings() override;
    CJUXSettings(const CJUXSettings&) = delete;
    CJUXSettings& operator=(const CJUXSettings&) = delete;

    // Under the lock: when the device is ready, loads the root and stamps the reload time; the load's
    // answer. False without a device or when it is not ready.
    bool Reload();

    CJUXSetting* GetRoot() const { return m_root.get(); }
    IJUXSettingsDevice* GetDevice() const { return m_device.get(); }
    // The tree's lock, recursive.
    void Lock() { m_lock.Enter(); }
    void Unlock() { m_lock.Leave(); }
    // UTC file times of the last write or removal through the tree, and of the last reload (0: never).
    // Readable without the lock: the watch thread compares the change time with its own clock reading.
    uint64_t GetChangeTime() const { return m_changeTime.load(std::memory_order_acquire); }
    void StampChangeTime();
    uint64_t GetReloadTime() const { return m_reloadTime.load(std::memory_order_acquire); }
    void StampReloadTime();
    bool DropsMissing() const { return m_dropMissing; }
    // The description passed to the data protection (null).
    const TJUXStringW& GetProtectionDescription() const { return m_description; }
    // Whether the watch thread was started (and not yet waited for).
    bool IsWatching() const { return m_watching; }
    // What the device's watch loop answered when it ended (0 while it runs or when none ran).
    DWORD GetWatchResult() const { return m_watchResult.load(std::memory_order_acquire); }

    // The thread's body: the device's watch loop.
    void Run() override;

private:
    CJUXCriticalSection m_lock;
    std::unique_ptr<IJUXSettingsDevice> m_device;
    std::atomic<uint64_t> m_changeTime{0};
    std::atomic<uint64_t> m_reloadTime{0};
    std::unique_ptr<CJUXSetting> m_root;
    bool m_dropMissing = true;
    TJUXStringW m_description;
    bool m_watching = false;
    std::atomic<DWORD> m_watchResult{0};
};

// The tree's lock for a scope.
class CJUXSettingsLock {
public:
    explicit CJUXSettingsLock(CJUXSettings* settings) : m_settings(settings) {
        if (m_settings != nullptr) m_settings->Lock();
    }
    ~CJUXSettingsLock() {
        if (m_settings != nullptr) m_settings->Unlock();
    }
    CJUXSettingsLock(const CJUXSettingsLock&) = delete;
    CJUXSettingsLock& operator=(const CJUXSettingsLock&) = delete;

private:
    CJUXSettings* m_settings;
};

// Makes settings the application's one tree (null: none); the application shell calls it once at start.
void JUXSetAppSettings(CJUXSettings* settings);
// The application's one tree, or null.
CJUXSettings* JUXGetAppSettings();
// CJUXSetting::Find on the application's root; null when there is no tree.
CJUXSetting* FindAppSetting(const WCHAR* path, bool create);
// Removes the named setting from the application's root and from the device, so it does not come back
// at the next load.
void RemoveAppSetting(const WCHAR* name);
