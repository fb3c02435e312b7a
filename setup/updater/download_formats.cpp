/*
 * Turns a downloaded file into the update folder's copy in one of three ways: as it is, out of a
 * cabinet, or by patching the installed file. The patch format owns a cabinet format of its own,
 * which unpacks the patch files into the temporary folder before ApplyBinPatch combines them with
 * the installed file. Availability is found out once and cached, and a cabinet reported as invalid
 * data turns that cabinet object off for the rest of the run. Process reports failure through its
 * result and logs the reason.
 */
#include "setup/updater/download_formats.h"

#include "platform/base/last_error.h"
#include "platform/files/setup_cabinet.h"
#include "platform/shell/shell_execute.h"
#include "platform/text/wide_utf8.h"
#include "runtime/io/file.h"
#include "runtime/system/error.h"
#include "runtime/system/system_api.h"
#include "setup/updater/bin_patch.h"
#include "setup/updater/update_files.h"

namespace {

// 0755 for a program, 0644 for anything else; a failure leaves the file as it was written.
void ModeFromContent(const std::u16string& path) {
    vesku::platform::SetModeFromContent(vesku::platform::WideToUtf8(path.c_str()));
}

// What one cabinet iteration looks for and where it puts it.
struct ExtractContext {
    std::u16string name;  // the record's name as written
    // Borrowed from the format object, which outlives the iteration.
    const std::vector<std::u16string>* suffixes;
    std::u16string targetFolder;
    bool localPath = false;               // the target is the record's local path (the plain cabinet format)
    std::vector<std::u16string> targets;  // every target asked for, extracted or not
};

// Called by SetupIterateCabinetW for each step of the iteration, with the ExtractContext as its
// context. Entries that match no wanted name are skipped, so a cabinet may hold other files too.
UINT ExtractCallback(void* context, UINT notification, UINT_PTR param1, UINT_PTR) {
    auto* self = static_cast<ExtractContext*>(context);
    switch (notification) {
        case SPFILENOTIFY_FILEINCABINET: {
            auto* info = reinterpret_cast<FILE_IN_CABINET_INFO_W*>(param1);
            for (const std::u16string& suffix : *self->suffixes) {
                std::u16string wanted = self->name + suffix;
                // An exact, case-sensitive comparison with the name as written in the record.
                if (wanted != info->NameInCabinet) continue;
                // With the plain cabinet format a record "lib__a.dll" is extracted to "lib/a.dll".
                // The patch format keeps the name flat, as in "lib__a.dll.pzol.meta", which is
                // where ApplyBinPatch later looks for it.
                std::u16string relative =
                    self->localPath ? JUXUpdaterWide(JUXUpdaterLocalPath(JUXUpdaterNarrow(self->name))) + suffix
                                    : wanted;
                std::u16string target = JUXUpdaterJoin(self->targetFolder, relative);
                // FullTargetName holds MAX_PATH characters including the terminating zero, so 259
                // is the longest path that fits. Without this check the copy below would run past
                // the buffer.
                if (target.size() > MAX_PATH - 1) {
                    info->Win32Error = ERROR_FILENAME_EXCED_RANGE;
                    return FILEOP_ABORT;
                }
                if (!JUXUpdaterCreateParents(self->targetFolder, relative)) {
                    info->Win32Error = GetLastError();
                    return FILEOP_ABORT;
                }
                std::copy(target.begin(), target.end(), info->FullTargetName);
                info->FullTargetName[target.size()] = 0;
                self->targets.push_back(target);
                return FILEOP_DOIT;
            }
            return FILEOP_SKIP;
        }
        case SPFILENOTIFY_FILEEXTRACTED:
            // Passes the extraction's own result back: zero goes on with the next entry, an error
            // ends the iteration with that code.
            return reinterpret_cast<FILEPATHS_W*>(param1)->Win32Error;
        case SPFILENOTIFY_NEEDNEWCABINET:
        case SPFILENOTIFY_CABINETINFO:
            return 0;
        default:
            return ERROR_INVALID_PARAMETER;
    }
}

}  // namespace

// Nothing to unpack or move, so only the mode is set, and since a mode failure is ignored this
// cannot fail.
bool CJUXUpdaterDownloadPlain::Process(JUXUpdaterOperation&, const std::u16string& downloaded,
                                       const JUXUpdaterFileRecord&, const std::u16string&, const std::u16string&,
                                       const std::u16string&) {
    ModeFromContent(downloaded);
    return true;
}

CJUXUpdaterDownloadCabinets::CJUXUpdaterDownloadCabinets() : m_suffixes{u""}, m_inner(false) {}

CJUXUpdaterDownloadCabinets::CJUXUpdaterDownloadCabinets(std::vector<std::u16string> suffixes)
    : m_suffixes(std::move(suffixes)), m_inner(true) {}

bool CJUXUpdaterDownloadCabinets::FindAvailable() { return JUXLoadSetupApi() && JUXRuntimeApi.SetupIterateCabinetW; }

bool CJUXUpdaterDownloadCabinets::CanHandle(const JUXUpdaterFileRecord& record) {
    // The limit itself is excluded: a file of 8192 bytes comes plainly, one of 8193 may come in a
    // cabinet.
    return IsAvailable() && record.size > kJUXSmallFileLimit;
}

bool CJUXUpdaterDownloadCabinets::Process(JUXUpdaterOperation& op, const std::u16string& downloaded,
                                          const JUXUpdaterFileRecord& record, const std::u16string&,
                                          const std::u16string& updateFolder, const std::u16string& tempFolder) {
    JUXUpdaterLog(op.log, 6, "Extracting file from cabinet: %s.", record.name.c_str());
    ExtractContext context;
    context.name = JUXUpdaterWide(record.name);
    context.suffixes = &m_suffixes;
    // Patch files are intermediate and go to the temporary folder; a plain cabinet's entry is the
    // finished file and goes straight to the update folder.
    context.targetFolder = m_inner ? tempFolder : updateFolder;
    context.localPath = !m_inner;
    bool ok =
        IsAvailable() && JUXRuntimeApi.SetupIterateCabinetW(downloaded.c_str(), 0, &ExtractCallback, &context) != FALSE;
    if (!ok) {
        // Read before anything else is called, since later calls could overwrite the thread's last
        // error.
        DWORD error = GetLastError();
        // From here on CanHandle of this object refuses every record, so later files have to come
        // by another format.
        if (error == ERROR_INVALID_DATA) SetUnavailable();
        JUXUpdaterLog(op.log, 4, "Failed to extract file from cabinet: %s.", JUXGetErrorTextA(JUXMapWin32Error(error)));
    } else if (!m_inner) {
        for (const std::u16string& target : context.targets) ModeFromContent(target);
    }
    // The cabinet is removed on success and on failure alike.
    CJUXFile::Delete(downloaded.c_str(), true);
    return ok;
}

CJUXUpdaterDownloadBinPatch::CJUXUpdaterDownloadBinPatch()
    : m_cabinet({kJUXPatchControlSuffix, kJUXPatchDataSuffix, kJUXPatchMetaSuffix}) {}

std::string CJUXUpdaterDownloadBinPatch::Name() {
    // The build number in the folder name ties a patch to the build it starts from.
    return "patch" + std::to_string(kJUXUpdaterVersionBuild) + m_cabinet.Extension();
}

bool CJUXUpdaterDownloadBinPatch::CanHandle(const JUXUpdaterFileRecord& record) {
    // A patch needs an old file to start from, hence appHas.
    return IsAvailable() && record.appHas && record.size > kJUXSmallFileLimit;
}

bool CJUXUpdaterDownloadBinPatch::Process(JUXUpdaterOperation& op, const std::u16string& downloaded,
                                          const JUXUpdaterFileRecord& record, const std::u16string& appFolder,
                                          const std::u16string& updateFolder, const std::u16string& tempFolder) {
    JUXUpdaterLog(op.log, 6, "Applying patch to %s.", record.name.c_str());
    const std::u16string local = JUXUpdaterWide(JUXUpdaterLocalPath(record.name));
    const std::u16string patchBase = JUXUpdaterJoin(tempFolder, JUXUpdaterWide(record.name));
    const std::u16string patched = JUXUpdaterJoin(updateFolder, local);
    // The order matters: the patch files must be extracted and the target's parent folders must
    // exist before ApplyBinPatch opens its output. The first failure skips the rest. The size
    // passed on comes from the record, not from the patch files.
    bool ok = m_cabinet.Process(op, downloaded, record, appFolder, updateFolder, tempFolder) &&
              JUXUpdaterCreateParents(updateFolder, local) &&
              ApplyBinPatch(patched, patchBase, JUXUpdaterJoin(appFolder, local), record.size, op.log);
    if (!ok) {
        // ApplyBinPatch removes them itself; an extraction that failed half-way may have left some.
        for (const char16_t* suffix : {kJUXPatchControlSuffix, kJUXPatchDataSuffix, kJUXPatchMetaSuffix}) {
            CJUXFile::Delete((patchBase + suffix).c_str(), true);
        }
        JUXUpdaterLog(op.log, 4, "Patch application failed, giving up using patch files.");
        return false;
    }
    // Only now is the content complete, and the mode is chosen from the content.
    ModeFromContent(patched);
    return true;
}

// The order of the table is the order of preference. The plain format comes last and accepts every
// record, so a search for a format that can handle a file always finds one before the closing
// null. The objects are static so that their cached availability lasts between downloads.
IJUXUpdaterDownloadFormat* const* JUXUpdaterDownloadFormats() {
    static CJUXUpdaterDownloadBinPatch patch;
    static CJUXUpdaterDownloadCabinets cabinets;
    static CJUXUpdaterDownloadPlain plain;
    static IJUXUpdaterDownloadFormat* const table[] = {&patch, &cabinets, &plain, nullptr};
    return table;
}
