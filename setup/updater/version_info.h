// The signed version document of an update (docs/formats/version-document.md): finding its two blocks,
// checking the detached signature over the normalised version block, and parsing its key-value lines
// with one parser per key.
//
// Stateless functions and small parser objects; a parser writes only the target it was given, so a table
// belongs to the one operation that made it.
#pragma once

#include <string>
#include <vector>

#include "setup/updater/updater_core.h"

// Parser codes.
inline constexpr int kJUXParseContinue = 0;
inline constexpr int kJUXParseStop = 1;
inline constexpr int kJUXParseFail = 2;

class IJUXUpdaterVerInfoParser {
public:
    virtual int Parse(JUXUpdaterOperation& op, const std::string& value) = 0;
    virtual ~IJUXUpdaterVerInfoParser() = default;
};

// One text; a second non-empty definition fails. With fileName (the "Applier") the value must also pass
// JUXUpdaterNameIsConfined.
class CJUXUpdaterStringParser : public IJUXUpdaterVerInfoParser {
public:
    explicit CJUXUpdaterStringParser(std::string* target, bool fileName = false)
        : m_target(target), m_fileName(fileName) {}
    int Parse(JUXUpdaterOperation& op, const std::string& value) override;

private:
    std::string* m_target;
    bool m_fileName;
};

// A text list: each value on a line of its own.
class CJUXUpdaterStringListParser : public IJUXUpdaterVerInfoParser {
public:
    explicit CJUXUpdaterStringListParser(std::string* target) : m_target(target) {}
    int Parse(JUXUpdaterOperation& op, const std::string& value) override;

private:
    std::string* m_target;
};

// "Version": A.B.C compared with this program's version. With requireEquality (the applier) only the
// same version is accepted, else (the check) any version not older. A version not accepted stops the
// parse with success.
class CJUXUpdaterVersionParser : public IJUXUpdaterVerInfoParser {
public:
    CJUXUpdaterVersionParser(bool* accepted, bool* equal, bool requireEquality)
        : m_accepted(accepted), m_equal(equal), m_requireEquality(requireEquality) {}
    int Parse(JUXUpdaterOperation& op, const std::string& value) override;

private:
    bool* m_accepted;
    bool* m_equal;
    bool m_requireEquality;
};

// "Critical" and "Forced": comma-separated builds and ranges N-M (an empty or zero M has no upper limit);
// sets the flag when this build is among them.
class CJUXUpdaterVersionListParser : public IJUXUpdaterVerInfoParser {
public:
    explicit CJUXUpdaterVersionListParser(bool* match) : m_match(match) {}
    int Parse(JUXUpdaterOperation& op, const std::string& value) override;

private:
    bool* m_match;
};

// "File": 64 hex digits of SHA-256, 1 to 8 hex digits of size, the name.
class CJUXUpdaterFileInfoParser : public IJUXUpdaterVerInfoParser {
public:
    explicit CJUXUpdaterFileInfoParser(std::vector<JUXUpdaterFileRecord>* records) : m_records(records) {}
    int Parse(JUXUpdaterOperation& op, const std::string& value) override;

private:
    std::vector<JUXUpdaterFileRecord>* m_records;
};

// One attribute change: set or clear one of FILE_ATTRIBUTE_READONLY, _HIDDEN, _SYSTEM, _ARCHIVE.
struct JUXUpdaterAttributeChange {
    DWORD attribute = 0;
    bool set = false;
};

struct JUXUpdaterFileAttributes {
    std::string name;
    std::vector<JUXUpdaterAttributeChange> changes;
};

// "File-attributes": up to three letters of R H S A (upper case sets, lower case clears), then "Fn: " and
// the file's name.
class CJUXUpdaterFileAttrParser : public IJUXUpdaterVerInfoParser {
public:
    explicit CJUXUpdaterFileAttrParser(std::vector<JUXUpdaterFileAttributes>* list) : m_list(list) {}
    int Parse(JUXUpdaterOperation& op, const std::string& value) override;

private:
    std::vector<JUXUpdaterFileAttributes>* m_list;
};

// "Delete": a file of the application folder to delete.
class CJUXUpdaterDeleteParser : public IJUXUpdaterVerInfoParser {
public:
    explicit CJUXUpdaterDeleteParser(std::vector<std::string>* list) : m_list(list) {}
    int Parse(JUXUpdaterOperation& op, const std::string& value) override;

private:
    std::vector<std::string>* m_list;
};

struct JUXUpdaterKeyParser {
    const char* key;
    IJUXUpdaterVerInfoParser* parser;
};

// The signed version block of `document`, normalised (runs of CR and LF as one LF, ending in LF), when the
// four marker lines are present and the signature block verifies with SHA-256 against one of `anchors`
// (the program's own when null); else empty, with the reason logged at level 3.
std::string ReadVerifiedVersionInfo(const std::string& document, JUXUpdaterOperation& op);
std::string ReadVerifiedVersionInfoWith(const std::string& document, JUXUpdaterOperation& op,
                                        const char* const* anchors, size_t anchorCount);

// Runs each line's parser; false when a parser failed (the targets keep what was parsed before it).
bool ParseVersionInfo(JUXUpdaterOperation& op, const std::string& content, const JUXUpdaterKeyParser* table,
                      size_t count);

// The invalid-name text of a name that JUXUpdaterNameIsConfined refuses, logged at level 4.
inline constexpr char kJUXUpdaterInvalidNameText[] = "Version info has invalid file name.";
