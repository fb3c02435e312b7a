/*
 * Works out which files of a version document must be fetched or copied, and carries the abort and
 * error rules that engine operations share. CheckFileList turns each record's name into a path
 * below both folders, has CheckLocalFile compare what is there, and keeps the outcome in the
 * record, from which NeedsDownload and NeedsCopy answer. Those two are meaningful only after that
 * pass. An operation context remembers an abort or a refusal, so later steps of the same operation
 * stop asking the client.
 */
#include "setup/updater/updater_core.h"

#include <cstring>

#include "engine/state/engine_paths.h"
#include "platform/files/files.h"
#include "platform/text/wide_utf8.h"
#include "runtime/openssl/digest.h"
#include "runtime/system/runtime_init.h"

// The quotes keep a path with spaces one argument. The process handles are released right after
// the start, and nothing here waits for the applier to end.
DWORD IJUXUpdaterClient::StartApplier(const WCHAR* applierPath) {
    JUXProcess process{};
    std::u16string commandLine = u"\"" + std::u16string(applierPath == nullptr ? u"" : applierPath) + u"\"";
    DWORD result = JUXCreateProcess(&process, commandLine.c_str());
    JUXCloseHandleIfValid(&process);
    return result;
}

void IJUXUpdaterClient::Progress(uint64_t, uint64_t) {}

bool IJUXUpdaterClient::OnError(DWORD, int, const WCHAR*, bool) { return false; }

std::u16string JUXUpdaterWide(const std::string& text) { return vesku::platform::Utf8ToWide(text); }

std::string JUXUpdaterNarrow(const std::u16string& text) { return vesku::platform::WideToUtf8(text.c_str()); }

std::u16string JUXUpdaterJoin(const std::u16string& folder, const std::u16string& relative) {
    if (folder.empty()) return relative;
    if (folder.back() == u'/') return folder + relative;
    return folder + u"/" + relative;
}

std::string JUXUpdaterLocalPath(const std::string& name) {
    std::string path;
    path.reserve(name.size());
    for (size_t i = 0; i < name.size(); ++i) {
        // Pairs are taken from the left without overlap: "a___b" becomes "a/_b", and a single '_'
        // stays as it is.
        if (name[i] == '_' && i + 1 < name.size() && name[i + 1] == '_') {
            path += '/';
            ++i;
        } else {
            path += name[i];
        }
    }
    return path;
}

bool JUXUpdaterNameIsConfined(const std::string& name) {
    if (name.empty() || name.find('\0') != std::string::npos) return false;
    // Checked in translated form, since that is what gets joined to a folder: "..__x" looks like
    // one plain name until it becomes "../x".
    std::string path = JUXUpdaterLocalPath(name);
    std::u16string wide = vesku::platform::Utf8ToWide(path);
    // A text without an exact UTF-16 form would name some other file once converted.
    if (vesku::platform::WideToUtf8(wide.c_str()) != path) return false;
    TJUXStringW relative = TJUXStringW::Create(wide.c_str(), static_cast<int64_t>(wide.size()));
    return relative.GetLength() == static_cast<int32_t>(wide.size()) && IsConfinedRelativePath(relative);
}

CJUXUpdaterOperationScope::CJUXUpdaterOperationScope(CJUXUpdaterCore* engine) {
    m_operation.engine = engine;
    m_operation.log = engine;
}

CJUXUpdaterOperationScope::~CJUXUpdaterOperationScope() {
    // Only an abort this operation noticed is cleared; a request that no test saw stays set for
    // the next operation.
    if (m_operation.aborted && m_operation.engine != nullptr) m_operation.engine->ClearAbort();
}

CJUXUpdaterCore::CJUXUpdaterCore(IJUXUpdaterClient* client) : m_client(client) {
    if (m_client == nullptr) {
        // Kept in m_ownClient too, so the destructor frees just this one; for a client passed in,
        // that field stays null and the caller keeps ownership.
        m_ownClient = new IJUXUpdaterClient();
        m_client = m_ownClient;
    }
}

CJUXUpdaterCore::~CJUXUpdaterCore() { delete m_ownClient; }

// The request is latched in op, so the operation stays aborted even if the shared flag is cleared
// meanwhile.
bool CJUXUpdaterCore::TestAbort(JUXUpdaterOperation& op) {
    if (op.aborted) return true;
    if (!AbortRequested()) return false;
    op.aborted = true;
    JUXUpdaterLog(op.log, 4, "Aborted.");
    return true;
}

bool CJUXUpdaterCore::ReportErrorText(JUXUpdaterOperation& op, DWORD code, int kind, const WCHAR* path, bool fatal,
                                      const char* text) {
    JUXUpdaterLogLine(op.log, 3, text);
    if (TestAbort(op) || op.gaveUp) return false;
    // A fatal error is told to the client too, but its answer is ignored. A refusal sets gaveUp,
    // after which further errors are just logged.
    bool retry = m_client->OnError(code, kind, path, fatal);
    if (retry && !fatal) return true;
    op.gaveUp = true;
    return false;
}

int CJUXUpdaterCore::CheckLocalFile(const std::u16string& path, uint32_t size, const BYTE digest[32], bool log) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    std::string narrow = JUXUpdaterNarrow(path);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        // A file that vanished since the caller looked counts as differing; other open failures,
        // such as denied access, give -1 and end the whole list check.
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return 0;
        return -1;
    }
    DWORD high = 0;
    DWORD low = GetFileSize(file, &high);
    // 0xFFFFFFFF is also a valid low half of a size, so only the last error tells a failure from a
    // real length.
    if (low == INVALID_FILE_SIZE && GetLastError() != 0) {
        CloseHandle(file);
        return -1;
    }
    // A record's size has 32 bits: without the high part, a file of 4 GiB plus 5 bytes would pass
    // for one of 5. Testing the size first also spares hashing.
    if (high != 0 || low != size) {
        CloseHandle(file);
        if (log) JUXUpdaterLog(this, 4, "Size mismatch on file \"%s\".", narrow.c_str());
        return 0;
    }
    JUXDigestHolder holder;
    if (!JUXDigestInit(&holder, kJUXDigestSha256)) {
        CloseHandle(file);
        JUXUpdaterLog(this, 3, "Checksumming failed on file \"%s\".", narrow.c_str());
        return -1;
    }
    // Larger reads than the document's 1024 bytes give the same digest and spare most system calls.
    static constexpr DWORD kChunk = 64 * 1024;
    std::vector<BYTE> buffer(kChunk);
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(file, buffer.data(), kChunk, &read, nullptr)) {
            CloseHandle(file);
            return -1;
        }
        if (read == 0) break;
        if (!JUXDigestUpdate(&holder, read, buffer.data())) {
            CloseHandle(file);
            JUXUpdaterLog(this, 3, "Checksumming failed on file \"%s\".", narrow.c_str());
            return -1;
        }
    }
    CloseHandle(file);
    BYTE actual[64];
    DWORD length = sizeof actual;
    // length goes in as the buffer's capacity and must come back as 32, or the comparison below
    // would read bytes no digest filled.
    if (!JUXDigestFinal(actual, &length, &holder) || length != 32) {
        JUXUpdaterLog(this, 3, "Checksumming failed on file \"%s\".", narrow.c_str());
        return -1;
    }
    if (std::memcmp(actual, digest, 32) != 0) {
        if (log) JUXUpdaterLog(this, 4, "Hash mismatch on file \"%s\".", narrow.c_str());
        return 0;
    }
    return 1;
}

// Zero counters also describe a finished update, so callers must go by CheckFileList's false
// return.
void CJUXUpdaterCore::ClearFileState() {
    m_records.clear();
    m_filesToDownload = 0;
    m_bytesToDownload = 0;
    m_filesToCopy = 0;
    m_applierIndex = -1;
}

bool CJUXUpdaterCore::NeedsDownload(size_t index) const {
    const JUXUpdaterFileRecord& record = m_records[index];
    if (record.updateMatches) return false;
    // The applier is fetched even when the installed copy matches, because it is started from the
    // update folder.
    return static_cast<int64_t>(index) == m_applierIndex || !record.appMatches;
}

bool CJUXUpdaterCore::NeedsCopy(size_t index) const {
    const JUXUpdaterFileRecord& record = m_records[index];
    if (record.appMatches) return false;
    return static_cast<int64_t>(index) != m_applierIndex || m_updateApplier;
}

bool CJUXUpdaterCore::CheckFileList(JUXUpdaterOperation& op, const std::u16string& appFolder,
                                    const std::u16string& updateFolder, const std::string& applierName) {
    m_filesToDownload = 0;
    m_bytesToDownload = 0;
    m_filesToCopy = 0;
    m_applierIndex = -1;
    for (size_t i = 0; i < m_records.size(); ++i) {
        if (TestAbort(op)) {
            ClearFileState();
            return false;
        }
        JUXUpdaterFileRecord& record = m_records[i];
        std::u16string local = JUXUpdaterWide(JUXUpdaterLocalPath(record.name));
        std::u16string appPath = JUXUpdaterJoin(appFolder, local);
        std::u16string updatePath = JUXUpdaterJoin(updateFolder, local);
        record.appHas = GetFileAttributesW(appPath.c_str()) != INVALID_FILE_ATTRIBUTES;
        record.updateHas = GetFileAttributesW(updatePath.c_str()) != INVALID_FILE_ATTRIBUTES;
        int app = record.appHas ? CheckLocalFile(appPath, record.size, record.digest, false) : 0;
        // A differing installed file is normal for an update and stays unlogged; a differing one
        // in the update folder is reported.
        int update = record.updateHas ? CheckLocalFile(updatePath, record.size, record.digest, true) : 0;
        if (app < 0 || update < 0) {
            ClearFileState();
            return false;
        }
        record.appMatches = app == 1;
        record.updateMatches = update == 1;
        // Has to precede NeedsDownload and NeedsCopy, which compare the index with m_applierIndex.
        // With duplicate names the first record wins.
        if (m_applierIndex < 0 && !applierName.empty() && record.name == applierName) {
            m_applierIndex = static_cast<int64_t>(i);
        }
        if (NeedsDownload(i)) {
            ++m_filesToDownload;
            m_bytesToDownload += record.size;
            JUXUpdaterLog(this, 6, "File \"%s\" needs to be downloaded.", record.name.c_str());
        }
        if (NeedsCopy(i)) {
            ++m_filesToCopy;
            if (record.appHas) {
                JUXUpdaterLog(this, 6, "File \"%s\" needs to be updated.", record.name.c_str());
            } else {
                JUXUpdaterLog(this, 6, "File \"%s\" needs to be added.", record.name.c_str());
            }
        }
    }
    if (!applierName.empty() && m_applierIndex < 0) {
        JUXUpdaterLog(this, 3, "Applier not found in list.");
        ClearFileState();
        return false;
    }
    return true;
}
