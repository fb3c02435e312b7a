// Every key of a version document, the check's and the applier's, parsed at once into one record.
#pragma once

#include <iterator>
#include <string>
#include <vector>

#include "setup/updater/version_info.h"

namespace vesku::test {

// The targets of the check's and the applier's keys at once.
struct ParsedVersionInfo {
    bool accepted = false;
    bool equal = false;
    bool critical = false;
    bool forced = false;
    std::string applier, server, directory, formats;
    std::vector<JUXUpdaterFileRecord> files;
    std::vector<JUXUpdaterFileAttributes> attributes;
    std::vector<std::string> deletes;
    bool ok = false;

    // Runs the real parsers over `lines`, each writing through its pointers into the fields here,
    // and keeps ParseVersionInfo's verdict in `ok`. Parse itself resets none of the other fields,
    // so a fresh record for each document keeps results apart.
    void Parse(const std::string& lines, bool requireEquality = false) {
        JUXUpdaterLogFacility facility;
        JUXUpdaterOperation op;
        op.log = &facility;
        // LoadVersionInfo of the applier passes true for the last argument, while the default here
        // is false, so a test of the applier's rule must ask for it.
        CJUXUpdaterVersionParser version(&accepted, &equal, requireEquality);
        CJUXUpdaterVersionListParser criticalList(&critical), forcedList(&forced);
        CJUXUpdaterStringParser applierParser(&applier, true), serverParser(&server), directoryParser(&directory);
        CJUXUpdaterStringListParser formatsParser(&formats);
        CJUXUpdaterFileInfoParser fileParser(&files);
        CJUXUpdaterFileAttrParser attrParser(&attributes);
        CJUXUpdaterDeleteParser deleteParser(&deletes);
        // The table only points at the parsers above, which are locals, so it must not outlive
        // this call.
        const JUXUpdaterKeyParser table[] = {
            {"Version", &version},       {"Critical", &criticalList},    {"Forced", &forcedList},
            {"Applier", &applierParser}, {"Base server", &serverParser}, {"Base directory", &directoryParser},
            {"Formats", &formatsParser}, {"File", &fileParser},          {"File-attributes", &attrParser},
            {"Delete", &deleteParser},
        };
        ok = ParseVersionInfo(op, lines, table, std::size(table));
    }
};

}  // namespace vesku::test
