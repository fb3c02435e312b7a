// What the transfer, public-link and versions panels put into their lists and texts, without windows:
// the group-list rows, the summary texts, the order of the links and the path a request is made for.
//
// GUI thread only; plain values.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "app/shell/https_calls.h"
#include "app/shell/vesku.h"
#include "ui/toolkit/controls/group_list.h"

namespace vesku::app {

// ---- Transfer progress ---------------------------------------------------------------------------------

inline constexpr int32_t kMaxFileRows = 5;

struct FileRow {
    std::u16string name;  // empty: a row left over
    uint64_t size = 0;
    uint64_t done = 0;

    bool operator==(const FileRow&) const = default;
};

// The bar's position in percent: full for an empty file or one that is done.
uint32_t ProgressPosition(uint64_t size, uint64_t done);
// The nine cells of a file row; `bar` is the look of the progress bar (null: the default look).
JUX::GroupListRowInfo MakeFileRow(const FileRow& row, const JUXGDI::SkinProgressDrawInfo* bar);

struct TransferTexts {
    std::u16string header;
    std::u16string status;
};
// The counters hold the bytes still queued, a file in flight counted whole until it is done; the bytes the
// files in flight (`files`) have already moved are taken off, so "remaining" goes down as their rows advance.
TransferTexts MakeTransferTexts(const TJUXStringW& shareName, const TransferCounters& counters,
                                const std::map<TJUXStringW, TransferBytes, WideStringLess>& files = {});

// The rows the list shows: `rowsShown` only grows (up to five); files in map order, the rest empty.
std::vector<FileRow> MakeFileRows(const std::map<TJUXStringW, TransferBytes, WideStringLess>& files,
                                  int32_t* rowsShown);

// ---- Public links ----------------------------------------------------------------------------------------

inline constexpr int32_t kLinkStateFile = 1;
inline constexpr int32_t kLinkStateFolder = 2;

// The links the list shows: folders, then files, each by name ignoring case; other states are dropped. The
// share's own link (FileId 0) is not listed: it sets `linked` and `url`.
std::vector<PublicLinkInfo> OrderPublicLinks(const std::vector<PublicLinkInfo>& links, bool* linked, TJUXStringW* url);
// The share's name in the check box and the list label: 17 characters or more become 14 and "...".
std::u16string LinkPanelShareName(const TJUXStringW& name);
// The six cells of a link row.
JUX::GroupListRowInfo MakeLinkRow(const PublicLinkInfo& link, bool selected);

// The path relative to the share's folder a link or a version list is asked for: "" for the folder itself,
// the rest after the folder and its '/' for a path inside it. False for a path outside the folder (also a
// sibling whose name only begins with the folder's) and for a share without a folder.
bool ShareRequestPath(const TJUXStringW& path, const TJUXStringW& folder, TJUXStringW* relative);

// ---- Versions ------------------------------------------------------------------------------------------------

// The last component of the path, '\' taken as '/'.
std::u16string VersionFileName(const TJUXStringW& path);
// The five cells of version row `index` of `rowCount`.
JUX::GroupListRowInfo MakeVersionRow(int32_t index, int32_t selected, int32_t rowCount,
                                     const FileVersionRecord& version);

}  // namespace vesku::app
