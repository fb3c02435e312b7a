// One registry hive: a SQLite file of keys and values (docs/formats/registry-hive.md), its one
// connection in this process, and the armed change notifications on its keys.
//
// Keys are named by their id; the root key has id 1. Names reach the hive as UTF-16 and are kept as
// UTF-8 together with their simple case folding, which is what lookups and the subkey order use.
//
// Every public function takes the hive's lock; the watcher thread (started with the first armed
// notification) takes it too. Callbacks of notifications run after the lock has been released.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/types.h"

namespace vesku::platform::registry {

inline constexpr int64_t kRootKeyId = 1;

// A name in both forms the hive keeps.
struct Name {
    std::string text;    // UTF-8, case as given
    std::string folded;  // UTF-8, simple case folding
};

// Converts a UTF-16 name (a NUL ends it); false for a lone surrogate or more than maxLength units.
bool MakeName(std::u16string_view name, size_t maxLength, Name* out);

// Splits a '\' separated path into key names (empty components are skipped); false when a component
// breaks the key name rules.
bool SplitKeyPath(std::u16string_view path, std::vector<Name>* out);

// UTF-8 (as the hive stores it) to UTF-16.
std::u16string Utf8ToUtf16(std::string_view text);

struct ValueRecord {
    std::string name;  // UTF-8
    DWORD type = 0;
    std::vector<BYTE> data;
};

struct KeyInfo {
    DWORD subKeys = 0;
    DWORD maxSubKeyLength = 0;  // UTF-16 units
    DWORD values = 0;
    DWORD maxValueNameLength = 0;
    DWORD maxValueLength = 0;
    uint64_t lastWrite = 0;  // FILETIME as one number
};

class Hive {
public:
    // Opens (creating when missing) the hive file at path; its folder must exist. On failure returns
    // null and *error holds the code (ERROR_BADDB for a file that is not a hive).
    static std::shared_ptr<Hive> Open(const std::string& path, DWORD* error);
    ~Hive();
    Hive(const Hive&) = delete;
    Hive& operator=(const Hive&) = delete;

    const std::string& path() const { return path_; }
    // Whether a failed write left the hive refusing writes.
    bool failed() const { return failed_.load(std::memory_order_acquire); }

    // Finds the key at path below parent, creating missing keys when create is set. *created tells
    // whether the last key was made by this call.
    DWORD FindKey(int64_t parent, const std::vector<Name>& path, bool create, int64_t* id, bool* created);
    // 0 when the key exists, ERROR_KEY_DELETED otherwise.
    DWORD CheckKey(int64_t id);
    DWORD QueryValue(int64_t key, const Name& name, ValueRecord* value);
    DWORD SetValue(int64_t key, const Name& name, DWORD type, const BYTE* data, size_t size);
    DWORD DeleteValue(int64_t key, const Name& name);
    // Deletes the key at path below parent; with tree, everything below it too, else a key with
    // subkeys gives ERROR_ACCESS_DENIED.
    DWORD DeleteKey(int64_t parent, const std::vector<Name>& path, bool tree);
    DWORD EnumKey(int64_t key, DWORD index, std::string* name, uint64_t* lastWrite);
    DWORD EnumValue(int64_t key, DWORD index, ValueRecord* value);
    DWORD QueryInfo(int64_t key, KeyInfo* info);

    // Arms a one-shot notification on the key: signal runs once after the key (with subtree, a key
    // below it too) changed or was deleted, whoever changed it.
    DWORD Arm(int64_t key, bool subtree, std::function<void()> signal);

    // The next count commits fail as an I/O error would.
    static void FailCommitsForTesting(int count);

private:
    struct ArmedWatch {
        int64_t key;
        bool subtree;
        int64_t baseline;
        std::function<void()> signal;
    };

    explicit Hive(std::string path);
    DWORD Initialise(int fd);
    DWORD CreateSchema();
    sqlite3_stmt* Prepare(const char* sql);
    // Maps a SQLite failure to a registry code; I/O-like failures leave the hive refusing writes.
    DWORD Fail(int rc);
    // Runs body inside one immediate transaction and commits it; notifies armed watches afterwards.
    template <class Body>
    DWORD Write(Body body);
    // Runs sql once with the parameters bind sets; 0 when it finished, else the registry code.
    template <class Bind>
    DWORD ExecLocked(const char* sql, Bind bind);
    // Runs sql with the parameters bind sets and hands its first row to read; *found tells whether there
    // was one. 0, or the registry code of a failure.
    template <class Bind, class Read>
    DWORD RowLocked(const char* sql, Bind bind, Read read, bool* found);
    // What a lookup in key that found nothing answers: ERROR_KEY_DELETED for a deleted key, else none.
    DWORD NothingInLocked(int64_t key, DWORD none);
    DWORD KeyExistsLocked(int64_t id);
    DWORD LookupChildLocked(int64_t parent, const Name& name, int64_t* id);
    DWORD TouchKeyLocked(int64_t id);
    DWORD DeleteTreeLocked(int64_t id);
    DWORD CountSubKeysLocked(int64_t id, int64_t* count);
    int64_t ReadCounterLocked(int64_t key, bool subtree);
    // Takes the watches whose key changed since they were armed.
    std::vector<std::function<void()>> CollectFiredLocked();
    void StartWatcherLocked();
    void WatcherLoop();
    void TouchFile();

    std::string path_;
    std::mutex mutex_;
    sqlite3* db_ = nullptr;
    int fd_ = -1;  // the hive file itself, kept to stamp its time after each commit
    std::map<const char*, sqlite3_stmt*> statements_;
    std::atomic<bool> failed_{false};
    std::vector<ArmedWatch> watches_;
    std::thread watcher_;
    int inotifyFd_ = -1;
    int stopFd_ = -1;
};

}  // namespace vesku::platform::registry
