/*
 * Checks for, downloads and launches an update. A check fetches the version info, verifies it,
 * parses it into file records and compares those with the folders, which yields one result value.
 * Downloading and starting the applier are refused unless that result lies between available and
 * forced, so a check has to come first; a forced result runs both within the check itself.
 * Initialize, Check, Download and the other entry points that do work open an operation scope and
 * hand its operation to the methods ending in "In", which can then call one another without
 * opening a second scope. The folders, records and base address are shared members, and the atomic
 * result tells other callers whether they can be used.
 */
#include "setup/updater/updater.h"

#include "engine/state/fs_file.h"
#include "platform/base/last_error.h"
#include "platform/files/file_operations.h"
#include "platform/files/files.h"
#include "runtime/io/file.h"
#include "runtime/net/http_body.h"
#include "runtime/system/error.h"
#include "runtime/text/encoding.h"
#include "setup/updater/download_formats.h"
#include "setup/updater/update_files.h"
#include "setup/updater/version_info.h"

namespace {

// A signed document is a few kilobytes; more is not one.
constexpr DWORD kMaxVersionInfoBytes = 4u << 20;

bool IsFolder(const std::u16string& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::string UrlEncoded(const std::string& text) {
    TJUXStringA encoded;
    encoded.AppendUrlEncoded(text.c_str(), static_cast<int64_t>(text.size()));
    return encoded.CStr();
}

// Parts joined with exactly one '/' between them; the parts' own leading and trailing '/' are dropped.
std::string JoinUrl(const std::string& server, const std::string& directory, const std::string& name) {
    std::string url = "http://";
    bool first = true;
    for (const std::string* part : {&server, &directory, &name}) {
        size_t begin = part->find_first_not_of('/');
        // A part that is empty or made of slashes alone is skipped together with its separator.
        // DownloadIn needs this for the format without a name.
        if (begin == std::string::npos) continue;
        size_t end = part->find_last_not_of('/');
        if (!first) url += '/';
        url += part->substr(begin, end - begin + 1);
        first = false;
    }
    return url;
}

std::string Trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return std::string();
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

// Expects a Win32 error code and maps it first. Codes that are already mapped go to
// JUXGetErrorTextA directly, as in StartApplierIn.
const char* ErrorText(DWORD error) { return JUXGetErrorTextA(JUXMapWin32Error(error)); }

}  // namespace

std::string JUXUpdaterCheckQuery() {
    // The service offers each build the programs of its own system, so the query names this one.
    std::string query;
    // Pairs keep their order here, so build 100 gives "Version=100&OS=Linux&Architecture=amd64".
    // The leading '?' is added by CheckIn.
    for (const auto& [name, value] :
         {std::pair<std::string, std::string>{"Version", std::to_string(kJUXUpdaterVersionBuild)},
          {"OS", "Linux"},
          {"Architecture", "amd64"}}) {
        if (!query.empty()) query += '&';
        query += UrlEncoded(name) + "=" + UrlEncoded(value);
    }
    return query;
}

// Null anchors make CheckIn verify with ReadVerifiedVersionInfo; otherwise the given anchors and
// their count are used.
CJUXUpdater::CJUXUpdater(IJUXUpdaterClient* client, const char* const* anchors, size_t anchorCount)
    : CJUXUpdaterCore(client), m_anchors(anchors), m_anchorCount(anchorCount), m_query(nullptr, nullptr, nullptr) {
    // The new executable is one of the files an update installs.
    setUpdateApplier(true);
    CJUXPlainHTTPQuery::Settings& settings = m_query.GetSettings();
    settings.maxRedirects = 5;
    settings.crossSiteRedirects = true;
    settings.textBodyLimit = kMaxVersionInfoBytes;
}

// The flag is set before the connection is broken, so a Fetch that wakes up with a failed transfer
// finds the abort and returns without reporting an error or trying again. No operation scope is
// opened here.
void CJUXUpdater::AbortConnection() {
    SetAbort();
    m_query.AbortConnection();
}

bool CJUXUpdater::Initialize(const std::u16string& appFolder, const std::u16string& updateName,
                             const std::u16string& tempName) {
    CJUXUpdaterOperationScope scope(this);
    return InitializeIn(scope.operation(), appFolder, updateName, tempName);
}

bool CJUXUpdater::InitializeIn(JUXUpdaterOperation& op, const std::u16string& appFolder,
                               const std::u16string& updateName, const std::u16string& tempName) {
    // Clears all three folders so that a failed initialization cannot leave a mixed set; CheckIn
    // takes an empty update folder to mean not initialized. A null text means there is nothing
    // more to report, as after an abort.
    auto fail = [&](const char* text, const std::u16string& path) {
        m_appFolder.clear();
        m_updateFolder.clear();
        m_tempFolder.clear();
        if (text != nullptr) {
            ReportError(op, JUX_E_UNEXPECTED, kJUXUpdaterErrorNotInitialized, path.c_str(), true, "%s", text);
        }
        return false;
    };
    auto makeFolder = [&](const std::u16string& path) {
        if (IsFolder(path)) return true;
        CreateDirectoryRecursive(TJUXStringW(path.c_str()));
        // The folder itself is tested again instead of the creation's result, so one that another
        // process made in the meantime counts as success.
        if (IsFolder(path)) return true;
        DWORD error = GetLastError();
        ReportError(op, JUXMapWin32Error(error), kJUXUpdaterErrorCreateFolder, path.c_str(), false,
                    "Could not create directory \"%s\": %s", JUXUpdaterNarrow(path).c_str(), ErrorText(error));
        return false;
    };
    std::u16string app = appFolder;
    // A relative folder is taken from the executable's folder, not from the working directory: for
    // the program "/opt/x/prog", the name is joined to "/opt/x".
    if (!app.empty() && app[0] != u'/') {
        TJUXStringW module;
        if (JUXGetModulePath(module) == 0) {
            std::u16string exe(module.CStr());
            app = JUXUpdaterJoin(exe.substr(0, exe.rfind(u'/')), app);
        }
    }
    if (app.empty() || !IsFolder(app)) return fail("Could not determine application directory.", app);
    if (TestAbort(op)) return fail(nullptr, app);
    std::u16string update = JUXUpdaterJoin(app, updateName);
    if (updateName.empty() || !makeFolder(update)) return fail("Could not determine update directory.", update);
    if (TestAbort(op)) return fail(nullptr, update);
    std::u16string temp = JUXUpdaterJoin(update, tempName);
    if (tempName.empty() || !makeFolder(temp)) return fail("Could not determine temporary directory.", temp);
    if (TestAbort(op)) return fail(nullptr, temp);
    if (app == update) {
        // Called with null just to clear the folders, since the message reported next needs the
        // path as an argument.
        fail(nullptr, app);
        ReportError(op, JUX_E_UNEXPECTED, kJUXUpdaterErrorNotInitialized, app.c_str(), true,
                    "Application and update directories are the same: \"%s\".", JUXUpdaterNarrow(app).c_str());
        return false;
    }
    // Assigned together after the last check, so the members never name a folder that was not
    // confirmed to exist.
    m_appFolder = app;
    m_updateFolder = update;
    m_tempFolder = temp;
    return true;
}

// Sends the body to sink when there is one, otherwise to memory, from where it is copied to text.
// A failed request is repeated for as long as ReportError returns true, so the error handling
// behind it decides when to give up. A sink must be a CJUXFile, because the retry casts it to one.
bool CJUXUpdater::Fetch(JUXUpdaterOperation& op, const std::string& address, CJUXStream* sink, std::string* text) {
    for (;;) {
        if (TestAbort(op)) return false;
        TJUXStringA body;
        CJUXStringWriterStream memory(&body, kMaxVersionInfoBytes);
        DWORD status = m_query.Execute(address.c_str(), nullptr, sink != nullptr ? sink : &memory, 0, nullptr);
        // Status 0 means that no HTTP answer arrived, and only then does the last error describe
        // the failure. It is saved at once because later calls may change it.
        DWORD error = status == 0 ? ::GetLastError() : 0;
        // Only 200 is a success. Other answers, such as 404, are reported with their status text
        // and the general unknown error code.
        if (status == 200 && !TestAbort(op)) {
            if (text != nullptr) text->assign(body.CStr(), static_cast<size_t>(body.GetLength()));
            return true;
        }
        if (TestAbort(op)) return false;
        DWORD code = status != 0 ? JUX_E_UNKNOWN : JUXMapWin32Error(error);
        const char* reason = status != 0 ? m_query.StatusText().CStr() : ErrorText(error);
        std::u16string wide = JUXUpdaterWide(address);
        if (!ReportError(op, code, kJUXUpdaterErrorDownload, wide.c_str(), false,
                         "Could not download \"%s\": (0x%x, %s).", address.c_str(), status, reason)) {
            return false;
        }
        // The failed attempt may already have written part of the body, so the next one has to
        // start at the beginning of the file.
        if (sink != nullptr && !static_cast<CJUXFile*>(sink)->Seek(0, 0)) return false;
    }
}

// Like Fetch, tries again while ReportError returns true. When false comes back the error has been
// reported once already, and the file object still holds the code for the caller.
bool CJUXUpdater::CreateOutput(JUXUpdaterOperation& op, const std::u16string& path, CJUXFile* file, int kind) {
    for (;;) {
        if (file->Open(path.c_str(), JUX_FILE_CREATE_ALWAYS, JUX_FILE_READ | JUX_FILE_WRITE)) return true;
        DWORD error = file->GetLastError();
        if (!ReportError(op, JUXMapWin32Error(error), kind, path.c_str(), false, "Could not %s file \"%s\": %s.",
                         "create", JUXUpdaterNarrow(path).c_str(), ErrorText(error))) {
            return false;
        }
    }
}

int CJUXUpdater::Check(const std::string& address, const std::string& query) {
    CJUXUpdaterOperationScope scope(this);
    m_query.ArmAbort();
    int result = CheckIn(scope.operation(), address, query);
    // The release store pairs with the acquire loads in the other methods: a thread that sees the
    // new result also sees the records and names written before it.
    m_result.store(result, std::memory_order_release);
    return result;
}

int CJUXUpdater::CheckIn(JUXUpdaterOperation& op, const std::string& address, const std::string& query) {
    // Withdraws the previous result first, so that an early return or a query made during the
    // check does not pair an old result with data being replaced.
    m_result.store(kJUXUpdateUnknown, std::memory_order_release);
    if (m_updateFolder.empty() && !InitializeIn(op, u"", u"update", u"temp")) {
        ReportError(op, JUX_E_UNEXPECTED, kJUXUpdaterErrorNotInitialized, nullptr, true,
                    "Directories could not be created.");
        return kJUXUpdateUnknown;
    }
    const std::string url = query.empty() ? address : address + "?" + query;
    std::string answer;
    if (!Fetch(op, url, nullptr, &answer)) {
        // An aborted fetch is not reported as a failed download.
        if (!TestAbort(op)) {
            std::u16string wide = JUXUpdaterWide(url);
            ReportError(op, JUX_E_UNKNOWN, kJUXUpdaterErrorDownload, wide.c_str(), true,
                        "Failed downloading version info: \"%s\".", url.c_str());
        }
        return kJUXUpdateUnknown;
    }
    if (answer.empty()) {
        ReportError(op, JUX_E_NOT_FOUND, kJUXUpdaterErrorDownload, nullptr, true, "Downloaded version info is empty.");
        return kJUXUpdateUnknown;
    }
    // The file receives the answer as it came. Verification below works on the copy in memory, not
    // on what was stored here.
    const std::u16string stored = JUXUpdaterJoin(m_updateFolder, u"version_sha.txt");
    {
        CJUXFile file;
        if (!CreateOutput(op, stored, &file, kJUXUpdaterErrorOpenVersionInfo)) {
            ReportError(op, JUXMapWin32Error(file.GetLastError()), kJUXUpdaterErrorOpenVersionInfo, stored.c_str(),
                        true, "Failed creating version info file \"%s\": %s.", JUXUpdaterNarrow(stored).c_str(),
                        ErrorText(file.GetLastError()));
            return kJUXUpdateUnknown;
        }
        // Closing is part of the test because a write error may not show until then.
        if (!file.WriteAll(answer.data(), static_cast<DWORD>(answer.size())) || !file.Close()) {
            ReportError(op, JUXMapWin32Error(file.GetLastError()), kJUXUpdaterErrorWriteVersionInfo, stored.c_str(),
                        true, "Could not write \"%s\": %s.", JUXUpdaterNarrow(stored).c_str(),
                        ErrorText(file.GetLastError()));
            return kJUXUpdateUnknown;
        }
    }
    m_versionInfo = m_anchors == nullptr ? ReadVerifiedVersionInfo(answer, op)
                                         : ReadVerifiedVersionInfoWith(answer, op, m_anchors, m_anchorCount);
    // What the previous check left is dropped before the parsers fill the same members, so records
    // of two versions never mix.
    ClearFileState();
    m_applierName.clear();
    m_baseServer.clear();
    m_baseDirectory.clear();
    m_formats.clear();
    // The parsers hold pointers to these flags and to the members, so their values count only
    // after ParseVersionInfo has returned true.
    bool accepted = false, equal = false, critical = false, forced = false;
    CJUXUpdaterVersionParser version(&accepted, &equal, false);
    CJUXUpdaterVersionListParser criticalList(&critical), forcedList(&forced);
    CJUXUpdaterStringParser applier(&m_applierName, true), server(&m_baseServer), directory(&m_baseDirectory);
    CJUXUpdaterStringListParser formats(&m_formats);
    CJUXUpdaterFileInfoParser files(&m_records);
    const JUXUpdaterKeyParser keys[] = {
        {"Version", &version},    {"Critical", &criticalList},    {"Forced", &forcedList}, {"Applier", &applier},
        {"Base server", &server}, {"Base directory", &directory}, {"Formats", &formats},   {"File", &files}};
    // Empty version info is treated like a parse failure, and the test comes first so that the
    // parser is not run on it. Records from a parse that broke off are cleared again.
    if (m_versionInfo.empty() || !ParseVersionInfo(op, m_versionInfo, keys, std::size(keys))) {
        m_versionInfo.clear();
        ClearFileState();
        ReportError(op, JUX_E_UNEXPECTED, kJUXUpdaterErrorParse, nullptr, true, "Could not parse version info.");
        return kJUXUpdateUnknown;
    }
    // The version was not taken as new, so its file records are dropped and nothing is left to
    // download.
    if (!accepted) {
        JUXUpdaterLog(this, 6, "No new version available.");
        ClearFileState();
        return kJUXUpdateNone;
    }
    // Without both parts DownloadIn could not build a complete address.
    if (m_baseServer.empty() || m_baseDirectory.empty()) {
        ReportError(op, JUX_E_UNEXPECTED, kJUXUpdaterErrorParse, nullptr, true, "Version info incomplete.");
        return kJUXUpdateUnknown;
    }
    if (!CheckFileList(op, m_appFolder, m_updateFolder, m_applierName)) {
        ReportError(op, JUX_E_UNEXPECTED, kJUXUpdaterErrorFileList, nullptr, true, "File list checking failed.");
        return kJUXUpdateUnknown;
    }
    // This is logged and nothing more; the result is still chosen below.
    if (filesToCopy() == 0 && !equal) {
        JUXUpdaterLog(this, 4, "Update possibly inconsistent (%llu files to load, nothing to copy).",
                      static_cast<unsigned long long>(filesToDownload()));
    }
    // The first match wins. A version that is both critical and forced is forced, and either flag
    // counts even when there is nothing to copy; without them the number of files to copy decides.
    int result = forced              ? kJUXUpdateForced
                 : critical          ? kJUXUpdateCritical
                 : filesToCopy() > 0 ? kJUXUpdateAvailable
                                     : kJUXUpdateNone;
    if (result == kJUXUpdateForced) {
        // DownloadIn and StartApplierIn read the stored result, which is still unknown from the
        // start of this check, and would refuse to run without this store. If one of them fails,
        // Check overwrites the value with unknown.
        m_result.store(result, std::memory_order_release);
        if (!DownloadIn(op) || !StartApplierIn(op)) return kJUXUpdateUnknown;
    }
    return result;
}

bool CJUXUpdater::ListsFormat(const std::string& name) const {
    size_t start = 0;
    // The comparison includes the end position so that the last piece is examined too. "a, b\nc"
    // is cut into "a", " b" and "c", and trimming lets " b" match "b". Names must match whole and
    // in the same case.
    while (start <= m_formats.size()) {
        size_t end = m_formats.find_first_of(",\n", start);
        if (Trim(m_formats.substr(start, end == std::string::npos ? std::string::npos : end - start)) == name) {
            return true;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

bool CJUXUpdater::Download() {
    CJUXUpdaterOperationScope scope(this);
    m_query.ArmAbort();
    return DownloadIn(scope.operation());
}

bool CJUXUpdater::DownloadIn(JUXUpdaterOperation& op) {
    int result = m_result.load(std::memory_order_acquire);
    // Refuses to run after a check that failed or found nothing new, when the records do not
    // describe a pending update.
    if (result < kJUXUpdateAvailable || result > kJUXUpdateForced) return false;
    uint64_t total = bytesToDownload();
    uint64_t done = 0;
    m_client->Progress(total, 0);
    // The list ends with a null pointer and its order is the order of preference. A later format
    // gets just the files that earlier ones did not deliver.
    for (IJUXUpdaterDownloadFormat* const* format = JUXUpdaterDownloadFormats(); *format != nullptr; ++format) {
        if (filesToDownload() == 0) break;
        const std::string name = (*format)->Name();
        // The format without a name needs no entry in the version info; a named one must be listed
        // there and be available here.
        if ((!name.empty() && !ListsFormat(name)) || !(*format)->IsAvailable()) continue;
        const std::u16string folder =
            name.empty() ? m_updateFolder : JUXUpdaterJoin(m_updateFolder, JUXUpdaterWide(name));
        // Remembers whether this run made the folder, so that one which existed before is not
        // removed afterwards.
        bool created = false;
        if (!IsFolder(folder)) {
            if (!CreateDirectoryW(folder.c_str(), nullptr)) {
                JUXUpdaterLog(this, 5, "Could not create format directory \"%s\": %s.",
                              JUXUpdaterNarrow(folder).c_str(), ErrorText(GetLastError()));
                continue;
            }
            created = true;
        }
        const std::string base = JoinUrl(m_baseServer, m_baseDirectory, name);
        for (size_t i = 0; i < m_records.size(); ++i) {
            // Records that need no transfer are passed over, including those an earlier format has
            // already supplied.
            if (!NeedsDownload(i)) continue;
            if (TestAbort(op)) return false;
            const JUXUpdaterFileRecord record = m_records[i];
            if (!(*format)->CanHandle(record)) continue;
            const std::u16string local = JUXUpdaterWide(JUXUpdaterLocalPath(record.name));
            std::u16string target;
            // Without a format name the download goes straight to the file's local path below the
            // update folder, so its parent folders must exist. A named format gets its own folder,
            // with its extension added to the record's name.
            if (name.empty()) {
                if (!JUXUpdaterCreateParents(m_updateFolder, local)) continue;
                target = JUXUpdaterJoin(m_updateFolder, local);
            } else {
                target = JUXUpdaterJoin(folder, JUXUpdaterWide(record.name + (*format)->Extension()));
            }
            // Only the record's name is encoded. Encoding the joined address would also change the
            // slashes that separate its parts.
            const std::string url = base + "/" + UrlEncoded(record.name) + (*format)->Extension();
            bool fetched = false;
            {
                // The inner block ends the file object's life before the target is deleted or
                // handed to Process.
                CJUXFile file;
                fetched = CreateOutput(op, target, &file, kJUXUpdaterErrorOpenVersionInfo) &&
                          Fetch(op, url, &file, nullptr) && file.Close();
            }
            if (!fetched) {
                // A cut transfer leaves no part of a file to pass for the whole.
                CJUXFile::Delete(target.c_str(), true);
                // One failed file does not end the download: it stays needed, and a later format
                // may still deliver it.
                continue;
            }
            // Counted only once the format has turned the download into the wanted file. The sum
            // uses the record's size, not the number of bytes transferred.
            if ((*format)->Process(op, target, record, m_appFolder, m_updateFolder, m_tempFolder)) {
                done += record.size;
                // Capped so that progress never passes the total: with a total of 100 and 120
                // done, 100 is shown.
                m_client->Progress(total, done < total ? done : total);
            }
        }
        // Goes only if it is empty; files that a format left inside keep it in place.
        if (created) RemoveDirectoryW(folder.c_str());
        if (TestAbort(op)) return false;
        // The files are compared again after each format, before the remaining counts are read, so
        // the figures below do not rest on the running sum.
        if (!CheckFileList(op, m_appFolder, m_updateFolder, m_applierName)) {
            ReportError(op, JUX_E_UNEXPECTED, kJUXUpdaterErrorFileList, nullptr, true, "Checking of files failed");
            return false;
        }
        // The subtraction below is unsigned and would wrap if more were missing than first
        // counted. With a total of 100 and 130 now missing, the total is raised to 130 and
        // progress restarts at 0.
        if (bytesToDownload() > total) {
            JUXUpdaterLog(this, 5, "Bytes to load mismatch (%llu - %llu, %llu).",
                          static_cast<unsigned long long>(total), static_cast<unsigned long long>(bytesToDownload()),
                          static_cast<unsigned long long>(done));
            total = bytesToDownload();
        }
        m_client->Progress(total, total - bytesToDownload());
    }
    // Success depends on what is still missing, not on whether single transfers failed along the
    // way.
    return filesToDownload() == 0;
}

bool CJUXUpdater::StartApplierLocked() {
    CJUXUpdaterOperationScope scope(this);
    return StartApplierIn(scope.operation());
}

bool CJUXUpdater::StartApplierIn(JUXUpdaterOperation& op) {
    int result = m_result.load(std::memory_order_acquire);
    // The applier is started only for a pending update whose files have all arrived and whose
    // version info named an applier.
    if (result < kJUXUpdateAvailable || result > kJUXUpdateForced || filesToDownload() != 0 || m_applierName.empty()) {
        return false;
    }
    const std::u16string path = JUXUpdaterJoin(m_updateFolder, JUXUpdaterWide(JUXUpdaterLocalPath(m_applierName)));
    // Zero means started. Any other value is used as an error code as it stands, without the Win32
    // mapping applied elsewhere.
    DWORD error = m_client->StartApplier(path.c_str());
    if (error != 0) {
        ReportError(op, error, kJUXUpdaterErrorStartApplier, path.c_str(), true, "Failed to start applier \"%s\": %s",
                    JUXUpdaterNarrow(path).c_str(), JUXGetErrorTextA(error));
        return false;
    }
    return true;
}

// Parses the stored version info again for one key, so the caller can ask for values that the
// check did not keep. The value is emptied first and therefore holds nothing old when the call is
// refused.
bool CJUXUpdater::GetVersionInfoValue(const char* key, std::string* value) {
    CJUXUpdaterOperationScope scope(this);
    int result = m_result.load(std::memory_order_acquire);
    value->clear();
    if (result < kJUXUpdateAvailable || result > kJUXUpdateForced) return false;
    CJUXUpdaterStringListParser parser(value);
    const JUXUpdaterKeyParser keys[] = {{key, &parser}};
    return ParseVersionInfo(scope.operation(), m_versionInfo, keys, 1);
}

// Opens no operation scope. The result is tested as well because a count of zero files also occurs
// when no update has been found.
bool CJUXUpdater::IsDownloadComplete() {
    int result = m_result.load(std::memory_order_acquire);
    return result >= kJUXUpdateAvailable && result <= kJUXUpdateForced && filesToDownload() == 0;
}
