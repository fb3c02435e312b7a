/*
 * Checks the row builders and text functions as plain values, without creating a window. Cells are
 * looked up by position and styles compared with literal numbers, so reordering cells or changing
 * a style in the builders means updating the expectations here. The remaining tests go through the
 * boundaries: clamped byte counts, the limit of five file rows, the name length at which
 * shortening starts, the edge of the share's folder and the row count that shifts the size column.
 */
#include "app/windows/popups/panel_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesku::app {
namespace {

using JUX::GroupListRowInfo;

std::u16string W(const TJUXStringW& text) { return std::u16string(text.CStr(), text.GetLength()); }

// The cases cover both clamps and the rounding: 150 of 100 stays at 100, and 1 of 3 is cut to 33.
// In the last case 2^39 times 100 does not fit 32 bits, so it fails if the product is ever
// computed in a narrower type.
TEST(TransferRows, ProgressPositionTable) {
    const struct {
        uint64_t size, done;
        uint32_t expected;
    } cases[] = {
        {0, 0, 100},  // an empty file is a full bar
        {100, 100, 100}, {100, 150, 100}, {3, 1, 33}, {1000, 999, 99}, {1ull << 40, 1ull << 39, 50},
    };
    for (const auto& c : cases) EXPECT_EQ(ProgressPosition(c.size, c.done), c.expected) << c.size << " " << c.done;
}

TEST(TransferRows, NamedAndEmptyRowCells) {
    const GroupListRowInfo named = MakeFileRow(FileRow{u"plan.txt", 200, 50}, nullptr);
    ASSERT_EQ(named.cells.size(), 9u);
    EXPECT_EQ(named.rect.style & JUX::AWS_VISIBLE, JUX::AWS_VISIBLE) << "a hidden row shows none of its cells";
    // Going by the builder, 5 opens a group, 6 closes one, 0 is text and 4 is the progress bar.
    // The three fives are matched by three sixes.
    const std::vector<uint32_t> kinds{5, 5, 0, 5, 0, 6, 6, 4, 6};
    for (size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(named.cells[i].Kind(), kinds[i]) << i;
    EXPECT_EQ(named.cells[2].text, u"plan.txt");
    EXPECT_EQ(named.cells[2].textFlags, 1u);
    // The base style 0x12010008 with the two shown bits added; the empty row further down has the
    // base style alone.
    EXPECT_EQ(named.cells[3].rect.style, 0x1201000Bu);
    EXPECT_EQ(named.cells[7].rect.style, 0x20000003u);
    // 50 of 200 bytes is 25 percent.
    EXPECT_EQ(named.cells[7].progress->position, 25);
    EXPECT_TRUE(named.cells[7].progress->format.empty());
    // Position 6 means the first size takes up six characters, so this also depends on how
    // ByteSize formats 50 bytes.
    EXPECT_EQ(named.cells[4].text.find(u" of "), 6u);  // "0.1 MB of 0.1 MB" shapes aside, two sizes

    const GroupListRowInfo empty = MakeFileRow(FileRow{}, nullptr);
    EXPECT_EQ(empty.cells[2].text, u" ");
    EXPECT_EQ(empty.cells[2].textFlags, 0u);
    EXPECT_EQ(empty.cells[3].rect.style, 0x12010008u);
    EXPECT_EQ(empty.cells[4].rect.style, 0x12000000u);
    EXPECT_EQ(empty.cells[7].rect.style, 0x20000000u);
    // 0 of 0 bytes counts as full, which is why a leftover row does not have position 0.
    EXPECT_EQ(empty.cells[7].progress->position, 100);
}

TEST(TransferRows, SevenFilesThenOneKeepFiveRows) {
    std::map<TJUXStringW, TransferBytes, WideStringLess> files;
    for (int i = 0; i < 7; ++i) {
        TJUXStringW path;
        path.Format(u"/home/ann/Vesku/dir/f%d.bin", i);
        files[path] = TransferBytes{1000, 250};
    }
    // The same variable goes into both calls below; with a fresh 0 the second call would return a
    // single row.
    int32_t shown = 0;
    std::vector<FileRow> rows = MakeFileRows(files, &shown);
    EXPECT_EQ(shown, 5);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].name, u"f0.bin");
    EXPECT_EQ(rows[0].done, 750u);
    // Removes the first six entries in map order, so f6.bin is the one left. It must move up to
    // row 0, followed by four empty rows.
    files.erase(files.begin(), std::next(files.begin(), 6));
    rows = MakeFileRows(files, &shown);
    EXPECT_EQ(shown, 5);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].name, u"f6.bin");
    for (size_t i = 1; i < rows.size(); ++i) {
        EXPECT_TRUE(rows[i].name.empty());
        EXPECT_EQ(rows[i].size, 0u);
    }
}

// 50 remaining of 10 is clamped to 10, so 10 - 10 = 0 is done. Without the clamp the unsigned
// difference would wrap to a huge number.
TEST(TransferRows, RemainingAboveTotalIsNothingDone) {
    std::map<TJUXStringW, TransferBytes, WideStringLess> files{{TJUXStringW(u"/a/b"), TransferBytes{10, 50}}};
    int32_t shown = 0;
    EXPECT_EQ(MakeFileRows(files, &shown)[0].done, 0u);
}

// The idle name is cut to 25 characters including the dots. In the busy case the two counts add up
// to 3 files, and the bytes, 0 and 2097152, to 2 MB.
TEST(TransferRows, HeaderAndStatusTexts) {
    const TransferTexts idle = MakeTransferTexts(TJUXStringW(u"A share name of thirty chars!!"), TransferCounters{});
    EXPECT_EQ(idle.header, u"\"A share name of thirty...\" is up to date");  // 22 + "..."
    EXPECT_TRUE(idle.status.empty());
    const TransferTexts busy = MakeTransferTexts(TJUXStringW(u"Docs"), TransferCounters{2, 0, 1, 2097152});
    EXPECT_EQ(busy.header, u"Sync in progress");
    EXPECT_EQ(busy.status, u"Docs (3 files, 2 MB remaining)");
}

// The counters keep a file in flight whole until it is done: what its row shows as moved is no longer remaining.
TEST(TransferRows, RemainingGoesDownAsTheFilesInFlightMove) {
    constexpr uint64_t kMiB = 1048576;
    struct Case {
        uint64_t queued;
        std::vector<TransferBytes> inFlight;
        const char16_t* status;
    };
    // Worked through in MB: 8 - (8 - 6) = 6 in the second case and 8 - (4 - 1) - (4 - 4) = 5 in
    // the third. In the last one 8 have moved but only 1 is queued, so the figure stops at 0.
    const Case cases[] = {
        {8 * kMiB, {}, u"Docs (1 file, 8 MB remaining)"},
        {8 * kMiB, {{8 * kMiB, 6 * kMiB}}, u"Docs (1 file, 6 MB remaining)"},
        {8 * kMiB, {{4 * kMiB, 1 * kMiB}, {4 * kMiB, 4 * kMiB}}, u"Docs (1 file, 5 MB remaining)"},
        // A file reported further along than the counters know of never makes the figure wrap around.
        {1 * kMiB, {{8 * kMiB, 0}}, u"Docs (1 file, 0 MB remaining)"},
    };
    for (const Case& c : cases) {
        std::map<TJUXStringW, TransferBytes, WideStringLess> files;
        for (size_t i = 0; i < c.inFlight.size(); ++i) {
            // There are only two distinct paths, so a case with three files in flight would
            // overwrite the second entry and needs another name here.
            files[TJUXStringW(i == 0 ? u"/s/a.bin" : u"/s/b.bin")] = c.inFlight[i];
        }
        EXPECT_EQ(MakeTransferTexts(TJUXStringW(u"Docs"), TransferCounters{0, 0, 1, c.queued}, files).status, c.status);
    }
}

// Path and URL are the same for each link built here, as the tests using this helper do not look
// at them. The share's own link is built directly because its URL is checked.
PublicLinkInfo Link(int32_t state, uint64_t id, const char16_t* name) {
    return PublicLinkInfo(state, id, TJUXStringW(name), TJUXStringW(u"/x"), TJUXStringW(u"https://l/"));
}

// Five links go in and three come out: state 3 is dropped, and id 0 is reported through `linked`
// and `url` although its state is that of a folder. The file "a" lands behind the folder "b"
// because folders come before files whatever their names.
TEST(PublicLinkRows, FoldersFirstByNameIgnoringCaseOwnLinkAndOddStatesOut) {
    std::vector<PublicLinkInfo> answer{
        Link(1, 5, u"a"), Link(2, 6, u"b"), Link(3, 9, u"odd"), Link(2, 7, u"A"),
        PublicLinkInfo(2, 0, TJUXStringW(u"share"), TJUXStringW(), TJUXStringW(u"https://share/"))};
    bool linked = false;
    TJUXStringW url;
    const std::vector<PublicLinkInfo> rows = OrderPublicLinks(answer, &linked, &url);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(W(rows[0].Name), u"A");
    EXPECT_EQ(W(rows[1].Name), u"b");
    EXPECT_EQ(W(rows[2].Name), u"a");
    EXPECT_TRUE(linked);
    EXPECT_EQ(W(url), u"https://share/");
    // `linked` and `url` still hold the first answer here, so this shows that each call resets
    // them.
    OrderPublicLinks({Link(1, 5, u"a")}, &linked, &url);
    EXPECT_FALSE(linked);
    EXPECT_TRUE(url.IsEmpty());
}

// The two names are 16 and 17 characters long, one on either side of the limit.
TEST(PublicLinkRows, ShareNameCutFromSeventeen) {
    EXPECT_EQ(LinkPanelShareName(TJUXStringW(u"sixteen chars 16")), u"sixteen chars 16");
    EXPECT_EQ(LinkPanelShareName(TJUXStringW(u"seventeen chars17")), u"seventeen char...");
}

TEST(PublicLinkRows, RowCellsForFileAndSelection) {
    const GroupListRowInfo file = MakeLinkRow(Link(1, 5, u"a.txt"), true);
    ASSERT_EQ(file.cells.size(), 6u);
    EXPECT_EQ(file.cells[1].imageIndex, 1);
    EXPECT_EQ(file.cells[2].text, u"a.txt");
    EXPECT_EQ(file.cells[3].Kind(), JUX::kGlLink);
    EXPECT_EQ(file.cells[3].rect.style, 0x12000013u);
    EXPECT_EQ(file.cells[4].imageList, 2);
    const GroupListRowInfo folder = MakeLinkRow(Link(2, 6, u"dir"), false);
    EXPECT_EQ(folder.cells[1].imageIndex, 0);
    // The remove cell is copied from the copy cell, so in an unselected row it too must lack the
    // lowest bit.
    EXPECT_EQ(folder.cells[4].rect.style, 0x12000012u);
}

TEST(ShareRequestPath, BoundaryTable) {
    const TJUXStringW folder(u"/home/ann/Vesku");
    const struct {
        const char16_t* path;
        bool inside;
        const char16_t* relative;
    } cases[] = {
        {u"/home/ann/Vesku", true, u""},
        {u"/home/ann/Vesku/plan.txt", true, u"plan.txt"},
        {u"/home/ann/Vesku/dir/deep.txt", true, u"dir/deep.txt"},
        {u"/home/ann/Vesku2/plan.txt", false, u""},  // a sibling that only begins with the folder's name
        {u"/home/ann/vesku/plan.txt", false, u""},   // another folder on this system
        {u"/etc/passwd", false, u""},
        {u"/home/ann", false, u""},
    };
    for (const auto& c : cases) {
        // Starts with a text of its own, so a path inside the folder passes only if `relative` was
        // really written, also when the expected result is empty. For paths outside only the
        // return value is checked.
        TJUXStringW relative(u"unchanged");
        EXPECT_EQ(ShareRequestPath(TJUXStringW(c.path), folder, &relative), c.inside) << "case " << &c - cases;
        if (c.inside) {
            EXPECT_EQ(W(relative), c.relative);
        }
    }
    TJUXStringW relative;
    EXPECT_FALSE(ShareRequestPath(TJUXStringW(u"/etc/passwd"), TJUXStringW(), &relative)) << "a share without folder";
}

TEST(VersionRows, FileNameWithEitherSeparator) {
    EXPECT_EQ(VersionFileName(TJUXStringW(u"/home/ann/Vesku/dir/plan.txt")), u"plan.txt");
    EXPECT_EQ(VersionFileName(TJUXStringW(u"C:\\Users\\ann\\Vesku\\dir\\plan.txt")), u"plan.txt");
}

// A selection of -1 matches no row, and row 0 is told apart by its radio style and its look. The
// last two lines hold the limit for the shifted size column, 3 at eight rows and 0 at seven. The
// time and size texts are not compared, so the record's values do not matter here.
TEST(VersionRows, FirstRowBoldWithoutRadioAndShiftFromEightRows) {
    const FileVersionRecord version{132000000000000000ull, 1048576};
    const GroupListRowInfo first = MakeVersionRow(0, -1, 3, version);
    ASSERT_EQ(first.cells.size(), 5u);
    EXPECT_EQ(first.cells[1].rect.style, 0x20000010u);
    EXPECT_EQ(first.cells[2].look, 1);
    EXPECT_EQ(first.cells[3].rect.left, 0);
    const GroupListRowInfo second = MakeVersionRow(1, 1, 3, version);
    EXPECT_EQ(second.cells[1].rect.style, 0x20000013u);
    EXPECT_EQ(second.cells[1].imageIndex, 1);
    EXPECT_EQ(second.cells[2].look, 0);
    EXPECT_EQ(MakeVersionRow(2, 1, 3, version).cells[1].imageIndex, 0);
    EXPECT_EQ(MakeVersionRow(2, 1, 8, version).cells[3].rect.left, 3);
    EXPECT_EQ(MakeVersionRow(2, 1, 7, version).cells[3].rect.left, 0);
}

}  // namespace
}  // namespace vesku::app
