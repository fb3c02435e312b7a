/*
 * Builds three flat lists of SQL texts from the embedded schema files and finds where a version's
 * group starts in them. FindFile picks a file by its formatted name, SplitTexts cuts it into
 * paragraphs, and BuildList joins the groups with empty entries as separators. SchemaStatements
 * builds all three lists on its first call, and FindSchemaGroup then counts separators in the list
 * it returns.
 */
#include "engine/state/database_schema.h"

#include <array>
#include <cstring>
#include <sstream>

namespace vesku::state {

namespace {

constexpr std::array<const char*, 3> kListSuffix = {"_pre.sql", "_create.sql", "_post.sql"};
// Indexed by version, so a new version needs an entry here, or UpgradeRunsCreation reports it as
// out of range.
constexpr std::array<bool, 7> kRunsCreation = {false, false, false, true, false, false, false};

bool IsBlank(const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; }

bool IsComment(const std::string& line) {
    size_t start = line.find_first_not_of(" \t");
    return start != std::string::npos && line.compare(start, 2, "--") == 0;
}

// The file's paragraphs, whole-line comments dropped.
std::vector<std::string> SplitTexts(const char* text) {
    std::vector<std::string> texts;
    std::istringstream in(text);
    std::string line;
    std::string current;
    auto flush = [&] {
        // Dropping empty paragraphs matters: repeated blank lines would otherwise add empty
        // entries and close the group early.
        if (!current.empty()) texts.push_back(current);
        current.clear();
    };
    while (std::getline(in, line)) {
        if (IsBlank(line)) {
            flush();
        } else if (!IsComment(line)) {
            if (!current.empty()) current += '\n';
            current += line;
        }
    }
    flush();
    return texts;
}

const char* FindFile(uint32_t version, SchemaList list) {
    char name[32];
    std::snprintf(name, sizeof(name), "%04u%s", version, kListSuffix[static_cast<size_t>(list)]);
    for (size_t i = 0; i < kDatabaseSchemaFileCount; ++i) {
        if (std::strcmp(kDatabaseSchemaFiles[i].name, name) == 0) return kDatabaseSchemaFiles[i].text;
    }
    return nullptr;
}

std::vector<std::string> BuildList(SchemaList list) {
    std::vector<std::string> entries{std::string()};
    for (uint32_t version = 1; version <= kCurrentDatabaseVersion; ++version) {
        if (const char* text = FindFile(version, list)) {
            for (std::string& entry : SplitTexts(text)) entries.push_back(std::move(entry));
        }
        // Added even when the version has no file. With two texts for version 1 and one for
        // version 2 the list begins "", a, b, "", c, "", so version 2 starts at row 4.
        entries.emplace_back();
    }
    return entries;
}

}  // namespace

const std::vector<std::string>& SchemaStatements(SchemaList list) {
    static const std::array<std::vector<std::string>, 3> lists = {
        BuildList(SchemaList::kPreUpdate), BuildList(SchemaList::kCreation), BuildList(SchemaList::kPostUpdate)};
    return lists[static_cast<size_t>(list)];
}

bool UpgradeRunsCreation(uint32_t version, bool* inRange) {
    *inRange = version < kRunsCreation.size();
    return *inRange && kRunsCreation[version];
}

bool FindSchemaGroup(SchemaList list, uint32_t version, size_t* firstRow) {
    const std::vector<std::string>& entries = SchemaStatements(list);
    uint32_t empties = 0;
    for (size_t row = 0; row < entries.size(); ++row) {
        if (!entries[row].empty()) continue;
        // Version 0 never matches, because the count is already 1 at the first test.
        if (++empties == version) {
            *firstRow = row + 1;
            return *firstRow < entries.size();
        }
    }
    return false;
}

}  // namespace vesku::state
