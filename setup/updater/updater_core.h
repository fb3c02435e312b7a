// The core shared by the update checker and the update applier: the client callback, the operation
// context with its error protocol, the file records of a version document with their checks, and the
// abort flag.
//
// Model: one engine object belongs to one operation at a time (the check thread, the download thread, or
// the applier on the main thread of an "-apply" process). The abort flag is the only field another thread
// touches: Shutdown sets it while a worker runs, and every step of an operation tests it. Log lines carry
// the tag "Updater" and the engine's name (the facility's) as sub-tag.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/types.h"
#include "runtime/log/updater_log.h"
#include "runtime/system/error.h"

// This program's version as the update document compares it (the third of the four numbers takes no part).
inline constexpr uint32_t kJUXUpdaterVersionMajor = 1;
inline constexpr uint32_t kJUXUpdaterVersionMinor = 0;
inline constexpr uint32_t kJUXUpdaterVersionBuild = 10964;

// Error kinds passed to IJUXUpdaterClient::OnError.
enum JUXUpdaterErrorKind : int {
    kJUXUpdaterErrorCopy = 0,             // a file could not be copied into place or backed up
    kJUXUpdaterErrorOpenVersionInfo = 1,  // the version-information file could not be created or opened
    kJUXUpdaterErrorReadVersionInfo = 2,
    kJUXUpdaterErrorWriteVersionInfo = 3,
    kJUXUpdaterErrorCreateFolder = 4,
    kJUXUpdaterErrorDownload = 5,
    kJUXUpdaterErrorParse = 6,     // unparsable, incomplete, or another version
    kJUXUpdaterErrorFileList = 7,  // the file list could not be checked, or files are missing
    kJUXUpdaterErrorStartApplier = 8,
    kJUXUpdaterErrorNotInitialized = 10,
};

// The engine's callbacks. The base implementation starts the applier as a process, ignores progress and
// never retries.
class IJUXUpdaterClient {
public:
    // 0 on success, else an error code.
    virtual DWORD StartApplier(const WCHAR* applierPath);
    virtual void Progress(uint64_t total, uint64_t done);
    // Whether the failed step should be tried again (asked only for errors that are not fatal).
    virtual bool OnError(DWORD code, int kind, const WCHAR* path, bool fatal);
    virtual ~IJUXUpdaterClient() = default;
};

// One "File" line of a version document.
struct JUXUpdaterFileRecord {
    std::string name;  // as written; "__" separates folders
    uint32_t size = 0;
    BYTE digest[32] = {};  // SHA-256
    bool appHas = false;
    bool appMatches = false;
    bool updateHas = false;
    bool updateMatches = false;
};

// A record's path below a folder: its name with every "__" read as '/'. Callers only see names that passed
// JUXUpdaterNameIsConfined.
std::string JUXUpdaterLocalPath(const std::string& name);

// Whether a name from a version document stays below the folder it is joined to once "__" reads as '/':
// not empty, no NUL, valid UTF-8, not absolute, no empty, "." or ".." component, every component a name a
// file may have. Every name of "File", "File-attributes", "Delete" and "Applier" must pass before the
// document is believed.
bool JUXUpdaterNameIsConfined(const std::string& name);

class CJUXUpdaterCore;

// The context of one engine operation: the engine whose abort flag is tested, the log facility, and whether
// the operation was aborted or gave up (after which no error asks the client again).
struct JUXUpdaterOperation {
    CJUXUpdaterCore* engine = nullptr;
    const JUXUpdaterLogFacility* log = nullptr;
    bool aborted = false;
    bool gaveUp = false;
};

// Runs one operation: on its end an aborted operation clears the engine's abort flag, so later ones run.
class CJUXUpdaterOperationScope {
public:
    explicit CJUXUpdaterOperationScope(CJUXUpdaterCore* engine);
    ~CJUXUpdaterOperationScope();
    CJUXUpdaterOperationScope(const CJUXUpdaterOperationScope&) = delete;
    CJUXUpdaterOperationScope& operator=(const CJUXUpdaterOperationScope&) = delete;
    JUXUpdaterOperation& operation() { return m_operation; }

private:
    JUXUpdaterOperation m_operation;
};

class CJUXUpdaterCore : public JUXUpdaterLogFacility {
public:
    // Without a client the engine uses a base client of its own.
    explicit CJUXUpdaterCore(IJUXUpdaterClient* client);
    virtual ~CJUXUpdaterCore();
    CJUXUpdaterCore(const CJUXUpdaterCore&) = delete;
    CJUXUpdaterCore& operator=(const CJUXUpdaterCore&) = delete;

    // Set from another thread to stop the current operation between its steps.
    void SetAbort() { m_abort.store(true, std::memory_order_release); }
    bool AbortRequested() const { return m_abort.load(std::memory_order_acquire); }
    void ClearAbort() { m_abort.store(false, std::memory_order_release); }

    // The abort test: true (and "Aborted." logged once) when the operation is or becomes aborted.
    bool TestAbort(JUXUpdaterOperation& op);

    // The error protocol: logs the text at level 3, then asks the client unless the operation was aborted
    // or gave up. Returns whether to retry (never for a fatal error).
    bool ReportErrorText(JUXUpdaterOperation& op, DWORD code, int kind, const WCHAR* path, bool fatal,
                         const char* text);
    template <class... Args>
    bool ReportError(JUXUpdaterOperation& op, DWORD code, int kind, const WCHAR* path, bool fatal,
                     JUXFormatStringA<std::type_identity_t<Args>...> format, const Args&... args) {
        char text[1024];
        JUXFormatA(text, sizeof text, format, args...);
        return ReportErrorText(op, code, kind, path, fatal, text);
    }

    // Compares a file with a size and SHA-256 digest: 1 matches, 0 differs or is missing, -1 the
    // comparison failed (a read or digest failure). Mismatches are logged at level 4 when `log` is set.
    int CheckLocalFile(const std::u16string& path, uint32_t size, const BYTE digest[32], bool log);

    // Checks every record against the application and update folders and counts what is left to download
    // and to copy. False (records and counters cleared) when a check could not run or a given applier name
    // is not among the records.
    bool CheckFileList(JUXUpdaterOperation& op, const std::u16string& appFolder, const std::u16string& updateFolder,
                       const std::string& applierName);

    // Whether a record needs a download: its update copy does not match, and it is the applier or its
    // application copy does not match.
    bool NeedsDownload(size_t index) const;
    // Whether a record needs copying into the application folder.
    bool NeedsCopy(size_t index) const;

    IJUXUpdaterClient* client() { return m_client; }
    std::vector<JUXUpdaterFileRecord>& records() { return m_records; }
    uint64_t filesToDownload() const { return m_filesToDownload; }
    uint64_t bytesToDownload() const { return m_bytesToDownload; }
    uint64_t filesToCopy() const { return m_filesToCopy; }
    int64_t applierIndex() const { return m_applierIndex; }
    bool updateApplier() const { return m_updateApplier; }
    void setUpdateApplier(bool update) { m_updateApplier = update; }

protected:
    void ClearFileState();

    IJUXUpdaterClient* m_client = nullptr;
    IJUXUpdaterClient* m_ownClient = nullptr;  // the base client made when none was given
    std::vector<JUXUpdaterFileRecord> m_records;
    uint64_t m_filesToDownload = 0;
    uint64_t m_bytesToDownload = 0;
    uint64_t m_filesToCopy = 0;
    int64_t m_applierIndex = -1;
    bool m_updateApplier = false;
    std::u16string m_appFolder;
    std::u16string m_updateFolder;

private:
    std::atomic<bool> m_abort{false};
};

// A path joined from a folder and a relative part with one '/'.
std::u16string JUXUpdaterJoin(const std::u16string& folder, const std::u16string& relative);
std::u16string JUXUpdaterWide(const std::string& text);
std::string JUXUpdaterNarrow(const std::u16string& text);
