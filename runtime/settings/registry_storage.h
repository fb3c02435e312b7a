// The registry as the settings tree's device: CJUXRegistrySettingsStorage maps a tree onto one registry
// key, CJUXRegistrySetting is the node class that loads itself from and stores itself into that key.
//
// A node with children is a subkey; a node without children is a value in its parent's key: text as
// REG_SZ with its NUL, 32-bit numbers as REG_DWORD, 64-bit as REG_QWORD, protected text as REG_BINARY
// sealed with the data protection (entropy: the 256-byte "@Salt" of the key). Values whose names begin
// with "@" belong to the storage and never appear in the tree.
//
// Store writes only the nodes marked modified (and walks through the rest); a protected text that
// cannot be sealed is never written in the clear: it keeps its value and modified flag and Store answers
// false. Sealed values that cannot be opened (type 4) are never written back nor deleted by a Store.
//
// Threads: every node operation runs under the tree's lock. The salt is process-wide, written only by
// Open before the tree is used. The watch loop (HKEY_LOCAL_MACHINE stores only) runs on the tree's
// thread: it waits on the change event, reloads after outside changes and ignores those that follow the
// tree's own writes within half a second; StopWatch may be called from any thread.
#pragma once

#include <atomic>

#include "platform/registry/registry.h"
#include "runtime/settings/settings.h"
#include "runtime/system/lock.h"
#include "runtime/text/ref_string.h"

class CJUXRegistrySettingsStorage : public IJUXSettingsDevice {
public:
    // HKEY_CURRENT_USER\SOFTWARE\Quorbel Vesku unless told otherwise.
    explicit CJUXRegistrySettingsStorage(HKEY root = HKEY_CURRENT_USER,
                                         const WCHAR* keyPath = u"SOFTWARE\\Quorbel Vesku");
    ~CJUXRegistrySettingsStorage() override;

    // Creates the key and reads (or, with create-salt, makes) "@Salt". Answers whether the root is
    // HKEY_LOCAL_MACHINE: only such a store is watched.
    bool Open() override;
    void Close() override {}
    bool IsReady() override { return true; }
    // Watches the tree's key (whole subtree) and reloads the tree after each change that does not follow
    // the tree's own write within 0.5 s. A deleted key is looked for again every 1000 ms of the clock and
    // reloaded once it is back. Answers 0 after StopWatch, ERROR_KEY_DELETED when stopped while the key
    // was missing, or the registry error that ended it.
    DWORD Watch(CJUXSettings* settings) override;
    // Ends Watch: sets the stop flag and signals the change event.
    void StopWatch() override;

    HKEY GetRootKey() const { return m_root; }
    const TJUXStringW& GetKeyPath() const { return m_keyPath; }
    void SetCreateSalt(bool createSalt) { m_createSalt = createSalt; }

    // The auto-reset event the notifications and StopWatch signal.
    HANDLE GetChangeEvent() const { return m_changeEvent.Handle(); }
    // How many notifications the watch loop has handled (reloaded or ignored), and how many times it
    // looked for a deleted key again; for tests and diagnostics.
    uint64_t GetWatchPasses() const { return m_passes.load(std::memory_order_acquire); }
    uint64_t GetWatchRetries() const { return m_retries.load(std::memory_order_acquire); }

private:
    // Reloads the tree unless its own write came within the last half second.
    void ReloadAfterChange(CJUXSettings* settings);
    // Every 1000 ms tries to open the deleted key again; 0 with *key open (and the event signalled, so
    // the tree is reloaded), ERROR_KEY_DELETED when stopped first.
    DWORD WaitForKey(CJUXSettings* settings, HKEY* key);

    HKEY m_root;
    TJUXStringW m_keyPath;
    bool m_createSalt = true;
    CJUXEvent m_changeEvent{false, false};
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_passes{0};
    std::atomic<uint64_t> m_retries{0};
};

class CJUXRegistrySetting : public CJUXSetting {
public:
    using CJUXSetting::CJUXSetting;

    bool Store() override;
    CJUXSetting* NewChild(const WCHAR* name) override;
    void DeleteFromStorage() override;
    bool Load() override;

    // Marks the node as protected data that could not be opened: its value stays, it is never written.
    void MarkSealed() { SetTypeOnly(kJUXSettingSealed); }

    // Writes node (and what changed below it) into key, the key of node's parent (or node's own key
    // for the root). False when any write failed; the thread's last error holds the node's own result.
    static bool StoreValue(CJUXSetting* node, HKEY key);
};

// Opens the node's key: with create, made when missing (KEY_WRITE | DELETE); without, read access.
// Null on failure, with the thread's last error set to the registry's code.
HKEY JUXRegistryOpenSettingKey(CJUXSetting* node, bool create);

// The salt as Open left it: its bytes (at most 256) and whether a stored "@Salt" was read or made.
// Protected values are sealed and opened only under a stored salt.
const BYTE* JUXRegistrySettingsSalt(DWORD* length, bool* stored);
// Forgets the salt, as a new process would start. Tests only.
void JUXResetRegistrySettingsSaltForTesting();

// Reads one text value of root\keyPath as the tree reads it: a REG_SZ as it stands (up to its first NUL), a
// REG_BINARY as protected data opened under that key's own "@Salt", so it works before (and without) a tree.
// 0 with *text set; otherwise *text is untouched and the answer is the registry's code (ERROR_FILE_NOT_FOUND
// when the key or value is missing), ERROR_INVALID_DATA for another type or a blob that does not open, or
// ERROR_MORE_DATA for a text longer than maxChars characters (refused, never cut), or ERROR_NOT_ENOUGH_MEMORY
// when the locked heap has no room for it.
DWORD JUXRegistryReadSecretText(HKEY root, const WCHAR* keyPath, const WCHAR* name, DWORD maxChars,
                                TJUXSecureStringW* text);
