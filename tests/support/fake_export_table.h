// An export table of the test's own, put in place of the platform's for the object's lifetime. It
// counts the module lookups by name, so a test can see how often a module was asked for, and holds
// only the modules and functions it is given, so a test can make them go missing.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/modules.h"

namespace vesku::test {

class FakeExportTable : public platform::ExportTable {
public:
    struct Module {
        std::string name;  // normalised: lower case, with extension
        std::vector<platform::ExportEntry> entries;
    };

    explicit FakeExportTable(std::vector<Module> modules);
    ~FakeExportTable() override;
    FakeExportTable(const FakeExportTable&) = delete;
    FakeExportTable& operator=(const FakeExportTable&) = delete;

    // The platform's own modules plus (or, for the same name, in place of) the given ones.
    static std::vector<Module> BuiltinPlus(std::vector<Module> extra);

    const platform::ExportModule* FindModule(std::string_view name) const override;

    // How often LoadLibraryA or GetModuleHandleA asked for the normalised name.
    int LookupCount(std::string_view name) const;

private:
    std::vector<Module> modules_;
    std::vector<platform::ExportModule> records_;
    mutable std::mutex mutex_;
    mutable std::map<std::string, int, std::less<>> lookups_;
    const platform::ExportTable* previous_;
};

}  // namespace vesku::test
