/*
 * Turns transfer counters, link records and version records into the texts and group-list rows the
 * panels show. A row is a flat sequence of cells in which a group-start cell opens a container and
 * a default-constructed cell closes the innermost open one, so the two kinds must stay balanced
 * and in order. The data is first put in shape, by MakeFileRows or OrderPublicLinks, and the
 * Make...Row builders then turn one entry at a time into cells. Nothing is kept between calls; the
 * number of file rows shown so far lives with the caller.
 */
#include "app/windows/popups/panel_rows.h"

#include <algorithm>

#include "app/shell/ui_utilities.h"
#include "engine/state/engine_paths.h"
#include "runtime/text/text.h"

namespace vesku::app {

namespace {

using JUX::GroupListItemInfo;
using JUX::GroupListRowInfo;

std::u16string Wide(const TJUXStringW& text) { return std::u16string(text.CStr(), text.GetLength()); }

GroupListItemInfo Cell(uint32_t kind, uint32_t style, uint32_t hWeight = 0, uint32_t vWeight = 0) {
    GroupListItemInfo cell;
    cell.flags = kind;
    cell.rect.style = style;
    cell.rect.hWeight = hWeight;
    cell.rect.vWeight = vWeight;
    return cell;
}

void Margins(GroupListItemInfo& cell, int32_t left, int32_t top, int32_t right, int32_t bottom) {
    cell.rect.left = left;
    cell.rect.top = top;
    cell.rect.right = right;
    cell.rect.bottom = bottom;
}

std::u16string ByteSize(uint64_t bytes) {
    TJUXStringW text;
    FormatByteSize(&text, static_cast<int64_t>(bytes));
    return Wide(text);
}

constexpr uint32_t kGroupStyle = 0x1001000B;

// A row is a visible container as wide as the list; its cells carry the layout.
GroupListRowInfo NewRow() {
    GroupListRowInfo info;
    info.rect.style = JUX::AWS_VISIBLE | JUX::AWS_ENABLED;
    info.rect.hWeight = 1;
    return info;
}
// Style bits that the size group, the size text and the bar of a leftover file row go without; the
// cells themselves remain.
constexpr uint32_t kShown = 0x3;
constexpr uint32_t kBarHeight = 8;

}  // namespace

// ---- Transfer progress ---------------------------------------------------------------------------------

uint32_t ProgressPosition(uint64_t size, uint64_t done) {
    // The division rounds down, so 999 of 1000 gives 99 and a full bar appears only once the file
    // is done. The test for `done` above `size` keeps a file reported too far along at 100.
    if (size == 0 || done >= size) return 100;
    // done < size here; done x 100 stays in 64 bits for anything below 180 PB.
    return static_cast<uint32_t>(done * 100 / size);
}

// A row without a name gets the same nine cells in the same order, so code that addresses cells by
// position works for both kinds of row.
GroupListRowInfo MakeFileRow(const FileRow& row, const JUXGDI::SkinProgressDrawInfo* bar) {
    const bool named = !row.name.empty();
    const uint32_t shown = named ? kShown : 0;
    GroupListRowInfo info = NewRow();
    GroupListItemInfo outer = Cell(JUX::kGlGroupStart, kGroupStyle, 1);
    Margins(outer, 0, 3, 0, 2);
    GroupListItemInfo inner = Cell(JUX::kGlGroupStart, kGroupStyle, 30);
    GroupListItemInfo name = Cell(JUX::kGlText, 0x10000003, 30);
    Margins(name, 0, 0, 10, 0);
    name.text = named ? row.name : u" ";
    name.textFlags = named ? 1 : 0;
    name.look = 2;
    GroupListItemInfo sizeGroup = Cell(JUX::kGlGroupStart, 0x12010008 | shown);
    GroupListItemInfo size = Cell(JUX::kGlText, 0x12000000 | shown);
    size.look = 2;
    size.text = ByteSize(row.done) + u" of " + ByteSize(row.size);
    GroupListItemInfo bar7 = Cell(JUX::kGlProgress, 0x20000000 | shown, 12);
    Margins(bar7, 13, 0, 0, 0);
    bar7.textFlags = JUX::kGlProgressNoText;
    bar7.look = -1;
    bar7.progress = JUXGDI::MakeSkinShared<JUX::GroupListProgress>();
    // The assignment goes through the base class and sets only the text part of the progress
    // record; the look is filled in separately, and only when `bar` is given.
    static_cast<JUXGDI::SkinProgressTextInfo&>(*bar7.progress) = JUXGDI::InitProgressTextInfo();
    if (bar != nullptr) bar7.progress->drawInfo = *bar;
    // The list measures a bar by its look's minimum height; a look without one would give a bar of no height.
    if (!bar7.progress->drawInfo.items.empty() && bar7.progress->drawInfo.items.front().remaining) {
        auto& remaining = bar7.progress->drawInfo.items.front().remaining;
        if (remaining->bk.minSize < kBarHeight) {
            // Copying the look struct still shares the objects it points to with the caller's
            // `bar`. A private copy is put in place before its minimum is raised, otherwise the
            // caller's look would change too.
            remaining = JUXGDI::MakeSkinShared<JUXGDI::SkinDrawInfo>(*remaining);
            remaining->bk.minSize = kBarHeight;
        }
    }
    // A leftover row has 0 of 0 bytes and so gets position 100, but its bar lacks the shown bits.
    bar7.progress->position = static_cast<int32_t>(ProgressPosition(row.size, row.done));
    bar7.progress->format.clear();
    // The two default cells after the size text close the size group and the inner group, which
    // leaves the bar inside the outer group; the last one closes that.
    info.cells = {
        outer, inner, name, sizeGroup, size, GroupListItemInfo{}, GroupListItemInfo{}, bar7, GroupListItemInfo{}};
    return info;
}

TransferTexts MakeTransferTexts(const TJUXStringW& shareName, const TransferCounters& counters,
                                const std::map<TJUXStringW, TransferBytes, WideStringLess>& inFlight) {
    const uint64_t files = counters.uploadCount + counters.downloadCount;
    uint64_t bytes = counters.uploadBytes + counters.downloadBytes;
    for (const auto& [path, moving] : inFlight) {
        // Both subtractions are clamped because the values are unsigned and would wrap around.
        // With 8 MB queued and one file at 6 of 8 MB remaining, 2 MB have moved and 6 MB are left;
        // if more has moved than is queued, the result is 0.
        const uint64_t moved = moving.total - std::min(moving.remaining, moving.total);
        bytes -= std::min(bytes, moved);
    }
    TransferTexts texts;
    // The number of files alone decides between the two headers, not the bytes; when idle the
    // status stays empty.
    if (files != 0) {
        TJUXStringW status;
        FormatProgressText(shareName, files, bytes, &status);
        texts.status = Wide(status);
        texts.header = u"Sync in progress";
        return texts;
    }
    TJUXStringW name(shareName);
    ShortenText(&name, 25, true);
    TJUXStringW header;
    header.Format(u"\"%s\" is up to date", name.CStr());
    texts.header = Wide(header);
    return texts;
}

std::vector<FileRow> MakeFileRows(const std::map<TJUXStringW, TransferBytes, WideStringLess>& files,
                                  int32_t* rowsShown) {
    // With seven files and `rowsShown` 0 this gives 5 rows. If one file is left at the next call,
    // the count is 1 but `rowsShown` stays 5, so one filled row and four empty ones come back. The
    // caller has to keep the variable between calls for this.
    const auto count = static_cast<int32_t>(std::min<size_t>(files.size(), kMaxFileRows));
    *rowsShown = std::max(*rowsShown, count);
    std::vector<FileRow> rows;
    for (const auto& [path, bytes] : files) {
        if (static_cast<int32_t>(rows.size()) >= *rowsShown) break;
        FileRow row;
        TJUXStringW name;
        // When no file name can be taken from the path the name stays empty, and MakeFileRow then
        // treats the row like a leftover one.
        if (GetFileName(path, name)) row.name = Wide(name);
        row.size = bytes.total;
        row.done = bytes.total - std::min(bytes.remaining, bytes.total);
        rows.push_back(row);
    }
    rows.resize(static_cast<size_t>(*rowsShown));
    return rows;
}

// ---- Public links ----------------------------------------------------------------------------------------

std::vector<PublicLinkInfo> OrderPublicLinks(const std::vector<PublicLinkInfo>& links, bool* linked, TJUXStringW* url) {
    *linked = false;
    *url = TJUXStringW();
    std::vector<PublicLinkInfo> folders;
    std::vector<PublicLinkInfo> files;
    for (const PublicLinkInfo& link : links) {
        // The id is tested before the state, so the share's own link stays out of the list
        // whatever its state. If several entries have id 0, the last one supplies the URL.
        if (link.FileId == 0) {
            *linked = true;
            *url = link.URL;
        } else if (link.State == kLinkStateFolder) {
            folders.push_back(link);
        } else if (link.State == kLinkStateFile) {
            files.push_back(link);
        }
    }
    auto byName = [](const PublicLinkInfo& a, const PublicLinkInfo& b) {
        return JUXStrNCmpIW(a.Name.CStr(), a.Name.GetLength(), b.Name.CStr(), b.Name.GetLength()) < 0;
    };
    // A stable sort keeps links whose names compare equal in the order they arrived, so the rows
    // do not swap places when the same answer comes again.
    std::stable_sort(folders.begin(), folders.end(), byName);
    std::stable_sort(files.begin(), files.end(), byName);
    folders.insert(folders.end(), files.begin(), files.end());
    return folders;
}

std::u16string LinkPanelShareName(const TJUXStringW& name) {
    if (name.GetLength() < 17) return Wide(name);
    // 14 characters plus three dots make 17, so the result is never longer than 17 characters.
    return Wide(name.Mid(0, 14)) + u"...";
}

GroupListRowInfo MakeLinkRow(const PublicLinkInfo& link, bool selected) {
    // Only the copy and remove cells take this bit: 0x12000012 becomes 0x12000013 in the selected
    // row.
    const uint32_t hot = selected ? 0x1 : 0;
    GroupListRowInfo info = NewRow();
    GroupListItemInfo group = Cell(JUX::kGlGroupStart, kGroupStyle, 1);
    GroupListItemInfo icon = Cell(JUX::kGlText, 0x20000003, 0, 1);
    icon.imageList = 0;
    icon.imageIndex = link.State == kLinkStateFile ? 1 : 0;
    icon.look = 1;
    GroupListItemInfo name = Cell(JUX::kGlText, 0x10000003, 1);
    Margins(name, 7, 7, 5, 5);
    name.text = Wide(link.Name);
    name.textFlags = 1;
    name.look = 1;
    GroupListItemInfo copy = Cell(JUX::kGlLink, 0x12000012 | hot);
    Margins(copy, 0, 5, 0, 0);
    copy.imageList = 1;
    copy.imageIndex = 0;
    copy.look = 1;
    // Taken after the copy cell is complete, so both share margins, style and look and differ only
    // in the image list. A change to the copy cell above therefore reaches this one as well.
    GroupListItemInfo remove = copy;
    remove.imageList = 2;
    info.cells = {group, icon, name, copy, remove, GroupListItemInfo{}};
    return info;
}

bool ShareRequestPath(const TJUXStringW& path, const TJUXStringW& folder, TJUXStringW* relative) {
    // A share without a folder would otherwise take every absolute path as its own.
    if (folder.IsEmpty()) return false;
    return GetRelativePath(path, folder, *relative);
}

// ---- Versions ------------------------------------------------------------------------------------------------

std::u16string VersionFileName(const TJUXStringW& path) {
    // Both separators are handled on every system, so a backslash inside a name also splits it:
    // "a\b.txt" gives "b.txt".
    std::u16string slashed = Wide(path);
    std::replace(slashed.begin(), slashed.end(), u'\\', u'/');
    TJUXStringW name;
    if (!GetFileName(TJUXStringW(slashed.c_str()), name)) return {};
    return Wide(name);
}

// Row 0 differs from the others in its look and in a radio cell without the two low style bits;
// that cell is still present, so the time and size keep their positions. A `selected` that matches
// no index, such as -1, leaves each radio at image 0.
GroupListRowInfo MakeVersionRow(int32_t index, int32_t selected, int32_t rowCount, const FileVersionRecord& version) {
    const bool first = index == 0;
    GroupListRowInfo info = NewRow();
    GroupListItemInfo group = Cell(JUX::kGlGroupStart, kGroupStyle, 1);
    GroupListItemInfo radio = Cell(JUX::kGlClickable, first ? 0x20000010 : 0x20000013, 0, 1);
    Margins(radio, 16, 2, 8, 0);
    radio.imageList = 0;
    radio.imageIndex = index == selected ? 1 : 0;
    radio.look = 1;
    GroupListItemInfo time = Cell(JUX::kGlClickable, 0x10000003, 5);
    Margins(time, 0, 7, 0, 5);
    // The 64-bit time is split into its low and high 32 bits: 0x100000002 becomes low 2 and high
    // 1.
    FILETIME fileTime{static_cast<DWORD>(version.changeTime), static_cast<DWORD>(version.changeTime >> 32)};
    TJUXStringW timeText;
    FormatDateTime(fileTime, &timeText);
    time.text = Wide(timeText);
    time.textFlags = 1;
    time.look = first ? 1 : 0;
    GroupListItemInfo size = Cell(JUX::kGlClickable, 0x10000003, 3);
    // From eight rows on the size cell gets a left margin of 3 instead of 0.
    Margins(size, rowCount >= 8 ? 3 : 0, 7, 0, 5);
    size.text = ByteSize(version.size);
    size.textFlags = 1;
    size.look = first ? 1 : 0;
    info.cells = {group, radio, time, size, GroupListItemInfo{}};
    return info;
}

}  // namespace vesku::app
