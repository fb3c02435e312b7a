/*
 * Answers module lookups from a fixed list and counts them by name, whether or not they succeed.
 * The list stays as built until the destructor restores the previous table; only the counts
 * change, under the mutex.
 */
#include "tests/support/fake_export_table.h"

#include <algorithm>

namespace vesku::test {

FakeExportTable::FakeExportTable(std::vector<Module> modules) : modules_(std::move(modules)) {
    records_.reserve(modules_.size());
    for (const Module& module : modules_) records_.push_back({module.name.c_str(), module.entries});
    // Installed last, since lookups can arrive from here on and need the records complete.
    previous_ = platform::SetExportTable(this);
}

FakeExportTable::~FakeExportTable() { platform::SetExportTable(previous_); }

std::vector<FakeExportTable::Module> FakeExportTable::BuiltinPlus(std::vector<Module> extra) {
    std::vector<Module> modules;
    for (const platform::ExportModule& module : platform::BuiltinExportModules()) {
        // A given module replaces its built-in namesake whole; their functions are not merged.
        bool replaced = std::any_of(extra.begin(), extra.end(), [&](const Module& m) { return m.name == module.name; });
        if (!replaced) modules.push_back({module.name, {module.entries.begin(), module.entries.end()}});
    }
    for (Module& module : extra) modules.push_back(std::move(module));
    return modules;
}

const platform::ExportModule* FakeExportTable::FindModule(std::string_view name) const {
    {
        std::lock_guard lock(mutex_);
        auto it = lookups_.find(name);
        if (it == lookups_.end()) it = lookups_.emplace(std::string(name), 0).first;
        ++it->second;
    }
    for (const platform::ExportModule& record : records_) {
        // A module without entries counts as missing, so passing an empty one to BuiltinPlus hides
        // the built-in of that name.
        if (!record.entries.empty() && name == record.name) return &record;
    }
    return nullptr;
}

int FakeExportTable::LookupCount(std::string_view name) const {
    std::lock_guard lock(mutex_);
    auto it = lookups_.find(name);
    return it == lookups_.end() ? 0 : it->second;
}

}  // namespace vesku::test
