// What the live storage tests (storage peer, upload queue, download job) share: their file time and
// share, text between the engine's wide strings and ours, the entries the database still holds off
// the storage, and the paths the passes sent to the fake service.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/state/database_serialization.h"
#include "engine/state/share_info.h"
#include "tests/e2e/live_service.h"
#include "tests/support/wide_text.h"

namespace vesku::test {

// The modification time the tests give the files they write.
inline constexpr uint64_t kLiveFileTime = kFileTimeEpoch + 1700000000ull * 10000000;

inline std::string Text(const TJUXStringW& text) { return Narrow(std::u16string_view(text.CStr(), text.GetLength())); }
inline TJUXStringW W(const std::string& text) { return TJUXStringW(Wide(text).c_str()); }

// The live share "Docs" at `folder`, up to date, on the fake service's central and shard databases.
inline ShareInfo LiveShareInfo(const std::filesystem::path& folder) {
    ShareInfo share(kLiveShare, W("Docs"), W(folder.string()), kShareUpToDate, true, false);
    share.CentralDBID = 3;
    share.ShardDBID = 700;
    return share;
}

// The paths of the share's entries not yet on the storage.
inline std::vector<std::string> NotOnStorage(DatabaseSerialization& db, uint64_t shareId) {
    std::vector<FileState> entries;
    db.getEntriesNotOnStorage(shareId, 0, entries);
    std::vector<std::string> paths;
    for (const FileState& entry : entries) paths.push_back(Text(entry.path));
    return paths;
}

// The paths each SynchronizeTransactionsV3 request among `requests` (the fake's log) sent, in order.
inline std::vector<std::vector<std::string>> SentPaths(const Json::Value& requests) {
    std::vector<std::vector<std::string>> sent;
    for (const Json::Value& request : requests) {
        if (request["target"].asString().find("SynchronizeTransactionsV3") == std::string::npos) continue;
        std::vector<std::string> paths;
        const Json::Value body = ParseJson(request["body"].asString());
        for (const Json::Value& t : body["Transactions"]) paths.push_back(t["File"]["FullPath"].asString());
        sent.push_back(paths);
    }
    return sent;
}

}  // namespace vesku::test
