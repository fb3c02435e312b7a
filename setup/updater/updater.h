// The updater engine: checks the version check address for a signed version document about this build,
// decides which files an update needs, and downloads them into the "update" folder beside the program
// through the download formats (setup/updater/download_formats.h).
//
// Check and downloads are plain HTTP: nothing of an answer is used before the document's signature is
// verified, and no downloaded file counts before its SHA-256 matches the signed record.
//
// Threads: one operation at a time (the check thread, then the download thread, then StartApplierLocked
// on the UI thread after the download thread ended). Shutdown may come from another thread: AbortConnection
// sets the abort flag and aborts the transfer in progress. The check result is atomic.
#pragma once

#include <atomic>
#include <string>

#include "runtime/io/file.h"
#include "runtime/net/https_query.h"
#include "setup/updater/updater_core.h"

// Check results.
inline constexpr int kJUXUpdateUnknown = -1;
inline constexpr int kJUXUpdateNone = 0;
inline constexpr int kJUXUpdateAvailable = 1;
inline constexpr int kJUXUpdateCritical = 2;
inline constexpr int kJUXUpdateForced = 3;

// The query text this build sends: "Version=10964&OS=Linux&Architecture=amd64".
std::string JUXUpdaterCheckQuery();

class CJUXUpdater : public CJUXUpdaterCore {
public:
    // Verifies documents against the program's anchors, or against `anchors` when given (tests).
    explicit CJUXUpdater(IJUXUpdaterClient* client, const char* const* anchors = nullptr, size_t anchorCount = 0);

    // The application folder (relative: below the executable's folder), the update folder's and the
    // temporary folder's names below it; both are created. False (folders cleared) on failure.
    bool Initialize(const std::u16string& appFolder, const std::u16string& updateName, const std::u16string& tempName);
    // Fetches address?query, stores the answer as "version_sha.txt" and decides: one of the results above.
    int Check(const std::string& address, const std::string& query);
    // Downloads what the last check found missing; true when nothing is left to download.
    bool Download();
    // Starts the applier (the update folder's copy of the "Applier" file) through the client.
    bool StartApplierLocked();
    // A value of the stored document (values of a repeated key joined by LF); only after a check found an update.
    bool GetVersionInfoValue(const char* key, std::string* value);
    bool IsDownloadComplete();
    int result() const { return m_result.load(std::memory_order_acquire); }

    // From any thread: stops the current operation and its transfer.
    void AbortConnection();

    const std::u16string& appFolder() const { return m_appFolder; }
    const std::u16string& updateFolder() const { return m_updateFolder; }
    const std::u16string& tempFolder() const { return m_tempFolder; }

private:
    bool InitializeIn(JUXUpdaterOperation& op, const std::u16string& appFolder, const std::u16string& updateName,
                      const std::u16string& tempName);
    int CheckIn(JUXUpdaterOperation& op, const std::string& address, const std::string& query);
    bool DownloadIn(JUXUpdaterOperation& op);
    bool StartApplierIn(JUXUpdaterOperation& op);
    // GET address into the sink (a file) or into *text; retried while the client asks.
    bool Fetch(JUXUpdaterOperation& op, const std::string& address, CJUXStream* sink, std::string* text);
    // Creates (always) a file for writing, retried while the client asks.
    bool CreateOutput(JUXUpdaterOperation& op, const std::u16string& path, CJUXFile* file, int kind);
    bool ListsFormat(const std::string& name) const;

    const char* const* m_anchors;
    size_t m_anchorCount;
    std::u16string m_tempFolder;
    std::atomic<int> m_result{kJUXUpdateUnknown};
    std::string m_versionInfo;
    std::string m_applierName;
    std::string m_baseServer;
    std::string m_baseDirectory;
    std::string m_formats;
    CJUXHTTPQuery m_query;
};
