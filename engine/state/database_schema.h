// The state database's schema texts and the three statement lists built from them.
//
// The texts live in schema/NNNN_<list>.sql (embedded at build time by database_schema.cmake): the
// file of version v and list "pre", "create" or "post" holds that version's group of the list, one
// statement text per paragraph (blank lines separate texts; whole-line "--" comments are dropped).
// Each list is one sequence in which an empty entry closes a group: a leading empty entry, then for
// every version 1 to 6 its texts followed by an empty entry. So the group of version v begins right
// after the v-th empty entry, and an entry's row number (as failure messages give it) is its
// position in the whole list. The lists are built once and never change; any thread may read them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vesku::state {

struct DatabaseSchemaFile {
    const char* name;  // "0006_create.sql"
    const char* text;
};

extern const DatabaseSchemaFile kDatabaseSchemaFiles[];
extern const size_t kDatabaseSchemaFileCount;

inline constexpr uint32_t kCurrentDatabaseVersion = 6;

enum class SchemaList { kPreUpdate, kCreation, kPostUpdate };

// The whole list, empty entries included.
const std::vector<std::string>& SchemaStatements(SchemaList list);

// Versions whose upgrade runs a creation group (only 3); false beyond the table's seven entries.
bool UpgradeRunsCreation(uint32_t version, bool* inRange);

// The row of the first entry of version v's group in `list`, walking from the start and counting
// empty entries; false when the list ends first.
bool FindSchemaGroup(SchemaList list, uint32_t version, size_t* firstRow);

}  // namespace vesku::state
