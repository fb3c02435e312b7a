/*
 * Checks the popup's decisions without a window. The pure functions are tested with small tables,
 * and the accept sequence runs against a real temporary folder with RecordingHost in place of the
 * popup and the engine. A row sets the disk state and the host's answers, then compares the
 * outcome, the order of the recorded host calls and the accepted path. The last test checks which
 * text a refusal ends up with.
 */
#include "app/windows/popups/destination_folder_rules.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/gui/controls/standard_controls.h"
#include "tests/support/temp_dir.h"

namespace {

TJUXStringW W(const std::string& text) { return TJUXStringW::FromUtf8(text.c_str()); }
std::string U(const TJUXStringW& text) { return TJUXStringA::ConvertWideUtf8(text).CStr(); }

// Stands in for popup and engine: the public fields above the vectors are the answers a test sets
// beforehand, the later ones are what the sequence did. HasEngine and ReadDword add nothing to
// calls, so the expected lists hold only the join and the boxes or texts shown.
class RecordingHost : public IDestinationFolderHost {
public:
    bool engine = true;
    ResultCode joinResult = ER_Success;
    int32_t joinReason = kFolderNoObjection;
    // Zero lets the merge go on; any other value means the user backed out.
    int mergeAnswer = 0;
    bool hasDword = false;
    DWORD dword = 0;

    std::vector<std::string> calls;
    std::string joinedPath;
    // Stays empty when the sequence ends before it reads the registry setting.
    std::string dwordName;
    std::string boxText;

    bool HasEngine() override { return engine; }
    // The path is taken from the record at the moment of the call, which proves it was set before
    // the join. The error record is left untouched, so a refusal has to be explained from the
    // reason and the result alone.
    ResultCode JoinShareAt(ShareInfo& share, int32_t& reason, ShareErrorInfo*) override {
        calls.push_back("join");
        joinedPath = U(share.GetPath());
        reason = joinReason;
        return joinResult;
    }
    bool ReadDword(const WCHAR* valueName, DWORD* value) override {
        dwordName = U(TJUXStringW(valueName));
        // The out value is written only when the setting exists, as an absent registry value would
        // leave it.
        if (hasDword) *value = dword;
        return hasDword;
    }
    void ShowErrorText(const TJUXStringW&) override { calls.push_back("error text"); }
    void RunErrorBox(const TJUXStringW& text) override {
        calls.push_back("error box");
        boxText = U(text);
    }
    void RunExistingFolderBox(const TJUXStringW&) override { calls.push_back("existing box"); }
    int RunMergeWarning(const TJUXStringW&, bool shared) override {
        calls.push_back(shared ? "merge warning shared" : "merge warning");
        return mergeAnswer;
    }
};

TEST(DestinationFolder, WordBreakTreatsTheWholePathAsOneWord) {
    const struct {
        int code;
        int expected;
    } rows[] = {{WB_LEFT, 0},           {WB_RIGHT, 17},    {WB_ISDELIMITER, 0}, {WB_MOVEWORDLEFT, 0},
                {WB_MOVEWORDRIGHT, 17}, {WB_LEFTBREAK, 0}, {WB_RIGHTBREAK, 17}};
    // The length 17 only has to differ from 0, so that a jump to the end can be told from a jump
    // to the start.
    for (const auto& row : rows) EXPECT_EQ(row.expected, WholePathWordBreak(row.code, 17)) << row.code;
}

TEST(DestinationFolder, AcceptEnablingRule) {
    const struct {
        DestinationMode mode;
        const char* location;
        const char* name;
        bool enabled;
    } rows[] = {
        {DestinationMode::kAdd, "", "", false},         {DestinationMode::kAdd, "/home/u", "", false},
        {DestinationMode::kAdd, "", "Photos", false},   {DestinationMode::kAdd, "/home/u", "Photos", true},
        {DestinationMode::kMerge, "", "Photos", false}, {DestinationMode::kMerge, "/home/u", "", true},
    };
    // The two merge rows show that the name plays no part there: a location alone enables the
    // button, a name alone does not.
    for (const auto& row : rows) {
        EXPECT_EQ(row.enabled, DestinationAcceptEnabled(row.mode, W(row.location), W(row.name)))
            << static_cast<int>(row.mode) << " '" << row.location << "' '" << row.name << "'";
    }
}

TEST(DestinationFolder, TitleAndBrowseNamesAreShortened) {
    // Each limit is tested at its edge: 31 characters are cut to 27 and dots while 30 stay whole,
    // and below 21 are cut to 18 and dots while 20 stay whole.
    EXPECT_EQ(std::string(27, 'a') + "...", U(DestinationTitleName(W(std::string(31, 'a')))));
    EXPECT_EQ(std::string(30, 'a'), U(DestinationTitleName(W(std::string(30, 'a')))));
    EXPECT_EQ(std::string(18, 'b') + "...", U(DestinationBrowseName(W(std::string(21, 'b')))));
    EXPECT_EQ(std::string(20, 'b'), U(DestinationBrowseName(W(std::string(20, 'b')))));
    EXPECT_EQ("/home/u/Photos", U(DestinationChosenPath(DestinationMode::kAdd, W("/home/u"), W("Photos"))));
    // A merge goes straight into the location, so the new name is dropped.
    EXPECT_EQ("/home/u", U(DestinationChosenPath(DestinationMode::kMerge, W("/home/u"), W("Photos"))));
}

// One row: the folder as it is on disk, what the engine answers, the merge settings, and what the popup does.
TEST(DestinationFolder, AcceptSequenceTable) {
    // kHiddenOnly is a folder whose single entry starts with a dot; its row expects a merge there
    // to count as a merge into an empty folder, without a warning.
    enum Disk { kMissing, kFile, kEmptyFolder, kHiddenOnly, kFullFolder };
    const struct {
        const char* label;
        DestinationMode mode;
        Disk disk;
        bool relative;
        bool engine;
        ResultCode join;
        int32_t reason;
        bool owner;
        bool hasDword;
        DWORD dword;
        // The "warning switched off" row sets this to 1 on purpose: had the box run, the outcome
        // would be kMergeDeclined, so acceptance proves it was skipped.
        int mergeAnswer;
        DestinationOutcome outcome;
        // Compared whole and in order, so an extra box or a join made too early fails the row. The
        // empty list of the "no engine" row means nothing was asked or shown.
        std::vector<std::string> calls;
    } rows[] = {
        {"relative path",
         DestinationMode::kMerge,
         kFullFolder,
         true,
         true,
         ER_Success,
         1,
         true,
         false,
         0,
         0,
         DestinationOutcome::kInvalidFolder,
         {"error text"}},
        {"existing file",
         DestinationMode::kMerge,
         kFile,
         false,
         true,
         ER_Success,
         1,
         true,
         false,
         0,
         0,
         DestinationOutcome::kNotAFolder,
         {"error box"}},
        {"system folder",
         DestinationMode::kMerge,
         kFullFolder,
         false,
         true,
         ER_General,
         kFolderSystem,
         true,
         false,
         0,
         0,
         DestinationOutcome::kRefused,
         {"join", "error box"}},
        {"refused as a file",
         DestinationMode::kMerge,
         kFullFolder,
         false,
         true,
         ER_General,
         kFolderIsFile,
         true,
         false,
         0,
         0,
         DestinationOutcome::kRefused,
         {"join", "error box"}},
        {"already a share",
         DestinationMode::kMerge,
         kFullFolder,
         false,
         true,
         ER_PathIsAlreadyShared,
         1,
         true,
         false,
         0,
         0,
         DestinationOutcome::kRefused,
         {"join", "error box"}},
        {"no engine",
         DestinationMode::kAdd,
         kMissing,
         false,
         false,
         ER_Success,
         1,
         true,
         false,
         0,
         0,
         DestinationOutcome::kNoEngine,
         {}},
        {"add into a new folder",
         DestinationMode::kAdd,
         kMissing,
         false,
         true,
         ER_Success,
         1,
         true,
         false,
         0,
         0,
         DestinationOutcome::kAccepted,
         {"join"}},
        {"add over an existing folder",
         DestinationMode::kAdd,
         kEmptyFolder,
         false,
         true,
         ER_Success,
         1,
         true,
         false,
         0,
         0,
         DestinationOutcome::kExistingFolder,
         {"join", "existing box"}},
        {"merge into an empty folder",
         DestinationMode::kMerge,
         kEmptyFolder,
         false,
         true,
         ER_Success,
         1,
         true,
         false,
         0,
         0,
         DestinationOutcome::kAccepted,
         {"join"}},
        {"merge over hidden entries only",
         DestinationMode::kMerge,
         kHiddenOnly,
         false,
         true,
         ER_Success,
         1,
         true,
         false,
         0,
         0,
         DestinationOutcome::kAccepted,
         {"join"}},
        {"merge warned and confirmed",
         DestinationMode::kMerge,
         kFullFolder,
         false,
         true,
         ER_Success,
         1,
         true,
         false,
         0,
         0,
         DestinationOutcome::kAccepted,
         {"join", "merge warning"}},
        {"merge warned and declined",
         DestinationMode::kMerge,
         kFullFolder,
         false,
         true,
         ER_Success,
         1,
         true,
         false,
         0,
         1,
         DestinationOutcome::kMergeDeclined,
         {"join", "merge warning"}},
        {"merge of a guest's share",
         DestinationMode::kMerge,
         kFullFolder,
         false,
         true,
         ER_Success,
         1,
         false,
         false,
         0,
         1,
         DestinationOutcome::kMergeDeclined,
         {"join", "merge warning shared"}},
        {"warning switched off",
         DestinationMode::kMerge,
         kFullFolder,
         false,
         true,
         ER_Success,
         1,
         true,
         true,
         1,
         1,
         DestinationOutcome::kAccepted,
         {"join"}},
        {"warning value 2 still warns",
         DestinationMode::kMerge,
         kFullFolder,
         false,
         true,
         ER_Success,
         1,
         true,
         true,
         2,
         1,
         DestinationOutcome::kMergeDeclined,
         {"join", "merge warning"}},
    };
    // Each row gets its own temporary folder and host, so neither files nor recorded calls carry
    // over to the next.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        vesku::test::TempDir dir;
        const std::filesystem::path target = dir / "target";
        switch (row.disk) {
            // The target is left out, and in the accepted add row the sequence itself has to
            // create it.
            case kMissing:
                break;
            case kFile:
                vesku::test::WriteText(target, "x");
                break;
            case kEmptyFolder:
                std::filesystem::create_directory(target);
                break;
            case kHiddenOnly:
                std::filesystem::create_directory(target);
                vesku::test::WriteText(target / ".hidden", "x");
                break;
            case kFullFolder:
                std::filesystem::create_directory(target);
                vesku::test::WriteText(target / "photo.jpg", "x");
                break;
        }
        RecordingHost host;
        host.engine = row.engine;
        host.joinResult = row.join;
        host.joinReason = row.reason;
        host.hasDword = row.hasDword;
        host.dword = row.dword;
        host.mergeAnswer = row.mergeAnswer;
        ShareInfo share(7, W("Photos"), TJUXStringW(), kShareJoinable, true, false);
        // Ownership alone moves a row between the two warnings; the owner rows expect the plain
        // one, which also requires that the record carries no invitation.
        share.IsOwner = row.owner;
        // The relative row is refused for its form alone, before the disk is looked at or the
        // engine is asked, even though its target folder exists.
        const std::string chosen = row.relative ? "relative/target" : target.string();
        // A marker value: if it is still there after the call, the out path was not written.
        TJUXStringW accepted(u"unchanged");
        EXPECT_EQ(row.outcome, AcceptDestination(host, row.mode, W(chosen), share, &accepted));
        EXPECT_EQ(row.calls, host.calls);
        if (row.outcome == DestinationOutcome::kAccepted) {
            EXPECT_EQ(target.string(), U(accepted));
            // The engine was asked about the same path that the caller gets back.
            EXPECT_EQ(target.string(), host.joinedPath);
            EXPECT_TRUE(std::filesystem::is_directory(target));  // a new folder is made on acceptance
        } else {
            EXPECT_EQ("unchanged", U(accepted));
        }
        // The setting is read only for a merge into a non-empty folder that the engine has
        // accepted. The relative and refused rows also use a full folder but end earlier, with no
        // name recorded.
        if (row.disk == kFullFolder &&
            (row.outcome == DestinationOutcome::kAccepted || row.outcome == DestinationOutcome::kMergeDeclined)) {
            EXPECT_EQ(row.owner ? "DontWarnEmptyFolder" : "DontWarnEmptySharedFolder", host.dwordName);
        }
    }
}

TEST(DestinationFolder, RefusalsShowTheEnginesReason) {
    const struct {
        ResultCode result;
        int32_t reason;
        const char* text;
    } rows[] = {
        {ER_General, kFolderWindows, "Windows or System folders can't be veskus."},
        {ER_General, kFolderIsFile, "Only folders can be veskus."},
        {ER_PathIsAlreadyShared, kFolderNoObjection, "The folder you chose is already a vesku."},
        {ER_General, kFolderNoObjection, "The folder you chose cannot be made into a vesku."},
    };
    // The last two rows have no folder objection and differ only in the result, so their different
    // texts must come from the result code.
    for (const auto& row : rows) {
        // A new record for each row is needed because DestinationRefusalText fills in its reason,
        // result and kind; a reused one would keep the first row's values.
        ShareErrorInfo error;
        EXPECT_EQ(row.text, U(DestinationRefusalText(error, row.reason, row.result, W("Photos"))));
    }
}

}  // namespace
