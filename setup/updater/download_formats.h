// The ways a file of an update reaches the update folder, tried in a fixed order: a binary patch against
// the installed file, a cabinet, or the plain file (docs/formats/patch-files.md for the patch files).
//
// Each format names its folder on the server and below the update folder, the extension of its downloads,
// whether it can handle a file, and how a download becomes the update folder's copy: always the record's
// local path below the update folder ("__" read as '/', parents created). Cabinet downloads and patch files
// keep the name as written inside their format folders.
//
// The format table is built on first use and lives for the rest of the program. It is used by one download
// at a time; the cached availability is atomic, so a reader on another thread sees a whole value.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "setup/updater/updater_core.h"

// Files this size or smaller always come plainly.
inline constexpr uint32_t kJUXSmallFileLimit = 8192;

class IJUXUpdaterDownloadFormat {
public:
    virtual ~IJUXUpdaterDownloadFormat() = default;
    virtual bool IsAvailable() = 0;
    // Empty: the downloads lie directly in the base directory and in the update folder.
    virtual std::string Name() = 0;
    virtual std::string Extension() = 0;
    virtual bool CanHandle(const JUXUpdaterFileRecord& record) = 0;
    virtual bool Process(JUXUpdaterOperation& op, const std::u16string& downloaded, const JUXUpdaterFileRecord& record,
                         const std::u16string& appFolder, const std::u16string& updateFolder,
                         const std::u16string& tempFolder) = 0;
};

// A format that finds out once whether it is available: 0 not yet known, 1 available, 2 not available.
template <class Format>
class TJUXUpdaterDownloadStateful : public IJUXUpdaterDownloadFormat {
public:
    bool IsAvailable() override {
        int state = m_state.load(std::memory_order_acquire);
        if (state == 0) {
            state = static_cast<Format*>(this)->FindAvailable() ? 1 : 2;
            int expected = 0;
            if (!m_state.compare_exchange_strong(expected, state, std::memory_order_acq_rel)) state = expected;
        }
        return state == 1;
    }
    // For the rest of the program run.
    void SetUnavailable() { m_state.store(2, std::memory_order_release); }

private:
    std::atomic<int> m_state{0};
};

class CJUXUpdaterDownloadPlain : public IJUXUpdaterDownloadFormat {
public:
    bool IsAvailable() override { return true; }
    std::string Name() override { return std::string(); }
    std::string Extension() override { return std::string(); }
    bool CanHandle(const JUXUpdaterFileRecord&) override { return true; }
    // The download already is the update folder's copy; it only gets its executable bit.
    bool Process(JUXUpdaterOperation& op, const std::u16string& downloaded, const JUXUpdaterFileRecord& record,
                 const std::u16string& appFolder, const std::u16string& updateFolder,
                 const std::u16string& tempFolder) override;
};

// Extracts entries named after the file (with one of its suffixes) from a downloaded cabinet.
class CJUXUpdaterDownloadCabinets : public TJUXUpdaterDownloadStateful<CJUXUpdaterDownloadCabinets> {
public:
    // The plain cabinet format: one empty suffix, extraction to the update folder's copy.
    CJUXUpdaterDownloadCabinets();
    // The inner format of the patch format: the given suffixes, extraction to the temporary folder.
    explicit CJUXUpdaterDownloadCabinets(std::vector<std::u16string> suffixes);

    bool FindAvailable();
    std::string Name() override { return "cabinets"; }
    std::string Extension() override { return ".cab"; }
    bool CanHandle(const JUXUpdaterFileRecord& record) override;
    bool Process(JUXUpdaterOperation& op, const std::u16string& downloaded, const JUXUpdaterFileRecord& record,
                 const std::u16string& appFolder, const std::u16string& updateFolder,
                 const std::u16string& tempFolder) override;

private:
    std::vector<std::u16string> m_suffixes;
    bool m_inner = false;
};

class CJUXUpdaterDownloadBinPatch : public TJUXUpdaterDownloadStateful<CJUXUpdaterDownloadBinPatch> {
public:
    CJUXUpdaterDownloadBinPatch();

    bool FindAvailable() { return m_cabinet.IsAvailable(); }
    std::string Name() override;  // "patch10964.cab"
    std::string Extension() override { return ".cab"; }
    // Only a file the application folder has and that is above the small-file limit.
    bool CanHandle(const JUXUpdaterFileRecord& record) override;
    bool Process(JUXUpdaterOperation& op, const std::u16string& downloaded, const JUXUpdaterFileRecord& record,
                 const std::u16string& appFolder, const std::u16string& updateFolder,
                 const std::u16string& tempFolder) override;

private:
    CJUXUpdaterDownloadCabinets m_cabinet;
};

// The table: patch, cabinets, plain, then null.
IJUXUpdaterDownloadFormat* const* JUXUpdaterDownloadFormats();
