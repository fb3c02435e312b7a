/*
 * Handles a signed update document in two stages. ReadVerifiedVersionInfoWith cuts out the version
 * block and the signature block, normalises the version block, and returns it only when the
 * signature verifies; an empty string means refusal. ParseVersionInfo then splits that text into
 * key-value lines and hands each value to the parser its table names for the key. It checks no
 * signature itself, so its input must be the verified text. The parsers keep no results of their
 * own: they write through the pointers they were given and steer the loop by returning continue,
 * stop or fail.
 */
#include "setup/updater/version_info.h"

#include "platform/files/files.h"
#include "runtime/openssl/update_signature.h"

namespace {

// The searches below use sizeof on these arrays, which counts the terminating NUL; hence the "- 1"
// wherever a marker's length is needed.
constexpr char kBeginVersion[] = "-----BEGIN VERSION INFO-----";
constexpr char kEndVersion[] = "-----END VERSION INFO-----";
constexpr char kBeginSignature[] = "-----BEGIN PKCS7-----";
constexpr char kEndSignature[] = "-----END PKCS7-----";

// The range from tab to CR also covers LF, vertical tab and form feed, and does not depend on the
// locale.
bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The caller must have checked c with IsHexDigit; whatever is not 0-9 or a-f is computed as if it
// were A-F.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// For text that is all blanks, begin reaches end, the second loop does not run, and the result is
// empty.
std::string Trim(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && IsBlank(text[begin])) ++begin;
    while (end > begin && IsBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// The decimal number at the start of text after leading blanks, up to the first non-digit; saturates
// rather than wrapping, so a huge number never reads as a small one.
uint32_t LeadingNumber(const std::string& text, size_t from) {
    // Text without digits here, or from at the end of text, gives 0. The open range "10000-"
    // depends on that.
    size_t i = from;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        // Clamping at each step also keeps the 64-bit product from overflowing on long digit runs:
        // 4294967296 becomes 4294967295, and further digits clamp to it again.
        if (value > 0xFFFFFFFFu) value = 0xFFFFFFFFu;
    }
    return static_cast<uint32_t>(value);
}

// Runs of CR and LF become one LF; the text ends with an LF.
std::string Normalise(const std::string& block) {
    std::string out;
    out.reserve(block.size() + 1);
    for (size_t i = 0; i < block.size(); ++i) {
        char c = block[i];
        if (c == '\r' || c == '\n') {
            // Looking at the last character written, not the last one read, merges mixed runs:
            // "a\r\n\r\nb" becomes "a\nb\n".
            if (out.empty() || out.back() != '\n') out += '\n';
            continue;
        }
        out += c;
    }
    if (out.empty() || out.back() != '\n') out += '\n';
    return out;
}

int InvalidName(JUXUpdaterOperation& op) {
    JUXUpdaterLogLine(op.log, 4, kJUXUpdaterInvalidNameText);
    return kJUXParseFail;
}

}  // namespace

// The redefinition test looks at the target, not at value, so an empty first definition leaves
// room for a later one, while anything after a non-empty one fails.
int CJUXUpdaterStringParser::Parse(JUXUpdaterOperation& op, const std::string& value) {
    if (!m_target->empty()) {
        JUXUpdaterLog(op.log, 3, "Version info value redefinition: %s.", value.c_str());
        return kJUXParseFail;
    }
    // An empty value skips the name check and leaves the target empty.
    if (m_fileName && !value.empty() && !JUXUpdaterNameIsConfined(value)) return InvalidName(op);
    *m_target = value;
    return kJUXParseContinue;
}

// The separator goes in only before a later value, so "a" then "b" gives "a\nb" with no LF at the
// end.
int CJUXUpdaterStringListParser::Parse(JUXUpdaterOperation&, const std::string& value) {
    if (!m_target->empty()) *m_target += '\n';
    *m_target += value;
    return kJUXParseContinue;
}

// The accepted flag must be false before the parse starts, because a true flag is taken to mean
// that a version line was already accepted.
int CJUXUpdaterVersionParser::Parse(JUXUpdaterOperation& op, const std::string& value) {
    if (*m_accepted) {
        JUXUpdaterLog(op.log, 3, "More than one version number: \"%s\".", value.c_str());
        return kJUXParseFail;
    }
    // Two dots are required, so "2.0" fails. What follows the digits of a part is ignored:
    // "1.0.10965 beta" has build 10965.
    size_t first = value.find('.');
    size_t second = first == std::string::npos ? std::string::npos : value.find('.', first + 1);
    if (second == std::string::npos) {
        JUXUpdaterLog(op.log, 3, "Invalid version number format: \"%s\".", value.c_str());
        return kJUXParseFail;
    }
    uint32_t update[3] = {LeadingNumber(value, 0), LeadingNumber(value, first + 1), LeadingNumber(value, second + 1)};
    const uint32_t current[3] = {kJUXUpdaterVersionMajor, kJUXUpdaterVersionMinor, kJUXUpdaterVersionBuild};
    int order = 0;
    // The first part that differs decides: 1.1.0 is newer than 1.0.10964 although its build is
    // lower.
    for (int i = 0; i < 3 && order == 0; ++i) {
        if (update[i] != current[i]) order = update[i] > current[i] ? 1 : -1;
    }
    JUXUpdaterLog(op.log, 6, "Current version: %u.%u.%u.", current[0], current[1], current[2]);
    JUXUpdaterLog(op.log, 6, "Update version: %u.%u.%u (%s).", update[0], update[1], update[2],
                  order > 0   ? "newer than current"
                  : order < 0 ? "older than current"
                              : "matching");
    // A refused version returns stop, not fail, so the lines after it are not read but the parse
    // still counts as successful.
    bool matching = order == 0;
    *m_accepted = m_requireEquality ? matching : order >= 0;
    *m_equal = matching;
    return *m_accepted ? kJUXParseContinue : kJUXParseStop;
}

int CJUXUpdaterVersionListParser::Parse(JUXUpdaterOperation&, const std::string& value) {
    // A match is kept: later lines for the same flag can set it but not clear it.
    if (*m_match || value.empty()) return kJUXParseContinue;
    size_t start = 0;
    // The <= admits one last empty item after a trailing comma; substr accepts a start equal to
    // the size, and the item reads as 0.
    while (start <= value.size()) {
        size_t comma = value.find(',', start);
        std::string item = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        size_t dash = item.find('-');
        bool match = false;
        if (dash == std::string::npos) {
            match = LeadingNumber(item, 0) == kJUXUpdaterVersionBuild;
        } else {
            // For build 10964, "1-2, 10900-0" misses on the first item, since 2 is below the
            // build, and matches on the second, where high 0 means no upper limit. LeadingNumber
            // skips the blank after the comma.
            uint32_t low = LeadingNumber(item, 0);
            uint32_t high = LeadingNumber(item, dash + 1);
            match = low <= kJUXUpdaterVersionBuild && (high == 0 || kJUXUpdaterVersionBuild <= high);
        }
        if (match) {
            *m_match = true;
            break;
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return kJUXParseContinue;
}

// The record is built locally and appended only after all checks, so a bad line adds nothing to
// the list.
int CJUXUpdaterFileInfoParser::Parse(JUXUpdaterOperation& op, const std::string& value) {
    JUXUpdaterFileRecord record;
    size_t i = 0;
    for (; i < 64 && i < value.size() && IsHexDigit(value[i]); ++i) {
    }
    // The character after the 64th digit must be a space, which refuses longer hashes as well as
    // shorter ones.
    if (i != 64 || i >= value.size() || value[i] != ' ') {
        JUXUpdaterLogLine(op.log, 4, "Version info has invalid file hash code.");
        return kJUXParseFail;
    }
    for (size_t k = 0; k < 32; ++k) {
        record.digest[k] = static_cast<BYTE>(HexValue(value[2 * k]) * 16 + HexValue(value[2 * k + 1]));
    }
    while (i < value.size() && IsBlank(value[i])) ++i;
    size_t sizeStart = i;
    uint32_t size = 0;
    // A ninth digit is read only so that the count below can refuse it; eight digits are the most
    // that fit in 32 bits. "1a0" runs through 1, 26 and 416.
    for (; i < value.size() && IsHexDigit(value[i]) && i - sizeStart < 9; ++i) {
        size = size * 16 + static_cast<uint32_t>(HexValue(value[i]));
    }
    size_t digits = i - sizeStart;
    if (digits < 1 || digits > 8 || i >= value.size() || value[i] != ' ') {
        JUXUpdaterLogLine(op.log, 4, "Version info has invalid file size.");
        return kJUXParseFail;
    }
    while (i < value.size() && IsBlank(value[i])) ++i;
    if (i >= value.size()) {
        JUXUpdaterLogLine(op.log, 4, "Version info has invalid file name.");
        return kJUXParseFail;
    }
    // The name is the whole rest of the value, inner blanks included.
    record.name = value.substr(i);
    if (!JUXUpdaterNameIsConfined(record.name)) return InvalidName(op);
    record.size = size;
    m_records->push_back(record);
    return kJUXParseContinue;
}

int CJUXUpdaterFileAttrParser::Parse(JUXUpdaterOperation& op, const std::string& value) {
    size_t marker = value.find("Fn: ");
    if (value.empty() || marker == std::string::npos) return kJUXParseFail;
    JUXUpdaterFileAttributes entry;
    // For "rh Fn: vesku.exe" the marker is at 3 and the name starts at 7, past the four characters
    // of "Fn: ".
    entry.name = value.substr(marker + 4);
    if (!JUXUpdaterNameIsConfined(entry.name)) return InvalidName(op);
    // This counts characters, not letters, so a blank uses up one of the three places and falls to
    // the default case. In "RHSA" the A is not reached.
    for (size_t i = 0; i < marker && i < 3; ++i) {
        switch (value[i]) {
            case 'R':
                entry.changes.push_back({FILE_ATTRIBUTE_READONLY, true});
                break;
            case 'r':
                entry.changes.push_back({FILE_ATTRIBUTE_READONLY, false});
                break;
            case 'H':
                entry.changes.push_back({FILE_ATTRIBUTE_HIDDEN, true});
                break;
            case 'h':
                entry.changes.push_back({FILE_ATTRIBUTE_HIDDEN, false});
                break;
            case 'S':
                entry.changes.push_back({FILE_ATTRIBUTE_SYSTEM, true});
                break;
            case 's':
                entry.changes.push_back({FILE_ATTRIBUTE_SYSTEM, false});
                break;
            case 'A':
                entry.changes.push_back({FILE_ATTRIBUTE_ARCHIVE, true});
                break;
            case 'a':
                entry.changes.push_back({FILE_ATTRIBUTE_ARCHIVE, false});
                break;
            default:
                break;
        }
    }
    m_list->push_back(entry);
    return kJUXParseContinue;
}

int CJUXUpdaterDeleteParser::Parse(JUXUpdaterOperation& op, const std::string& value) {
    // Unlike the applier name, an empty value is not exempt from the name check here.
    if (!JUXUpdaterNameIsConfined(value)) return InvalidName(op);
    m_list->push_back(value);
    return kJUXParseContinue;
}

std::string ReadVerifiedVersionInfo(const std::string& document, JUXUpdaterOperation& op) {
    return ReadVerifiedVersionInfoWith(document, op, nullptr, 0);
}

std::string ReadVerifiedVersionInfoWith(const std::string& document, JUXUpdaterOperation& op,
                                        const char* const* anchors, size_t anchorCount) {
    // Each search starts behind the marker found before it, and a miss carries npos through to
    // signEnd, so one test covers all four. The version block must come first; text before,
    // between and after the blocks is ignored.
    size_t begin = document.find(kBeginVersion);
    size_t end = begin == std::string::npos ? begin : document.find(kEndVersion, begin + sizeof kBeginVersion - 1);
    size_t signBegin = end == std::string::npos ? end : document.find(kBeginSignature, end + sizeof kEndVersion - 1);
    size_t signEnd = signBegin == std::string::npos
                         ? signBegin
                         : document.find(kEndSignature, signBegin + sizeof kBeginSignature - 1);
    if (signEnd == std::string::npos) {
        JUXUpdaterLogLine(op.log, 3, "Version info/signature block headers were not found.");
        return std::string();
    }
    // Both marker lines belong to the signed text, so they stay in. Normalise supplies the final
    // LF even when the document has none after the end marker.
    std::string content = Normalise(document.substr(begin, end + sizeof kEndVersion - 1 - begin));
    std::string signature = document.substr(signBegin, signEnd + sizeof kEndSignature - 1 - signBegin);
    // The check reads both as C texts: a NUL would let the signature cover less than is parsed.
    if (content.find('\0') != std::string::npos || signature.find('\0') != std::string::npos) {
        JUXUpdaterLogLine(op.log, 3, "Version signature failed to verify: the document holds a NUL character.");
        return std::string();
    }
    bool verified = anchors == nullptr ? JUXVerifyDigitalSignature(content.c_str(), signature.c_str(), op.log)
                                       : JUXVerifyDigitalSignatureWith(content.c_str(), signature.c_str(), op.log,
                                                                       anchors, anchorCount);
    if (!verified) return std::string();
    // This is the very string that was verified, so the parser reads the signed bytes and not the
    // raw document.
    return content;
}

bool ParseVersionInfo(JUXUpdaterOperation& op, const std::string& content, const JUXUpdaterKeyParser* table,
                      size_t count) {
    int code = kJUXParseContinue;
    size_t start = 0;
    while (start < content.size()) {
        size_t lf = content.find('\n', start);
        std::string line = content.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
        start = lf == std::string::npos ? content.size() : lf + 1;
        if (line.size() < 2) continue;
        // Only the first colon splits the line, so a value may hold more of them, as
        // "File-attributes: R Fn: x" does.
        size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) continue;
        std::string key = Trim(line.substr(0, colon));
        std::string value = Trim(line.substr(colon + 1));
        IJUXUpdaterVerInfoParser* parser = nullptr;
        for (size_t i = 0; i < count; ++i) {
            // Keys compare exactly, including case, and the first matching table entry wins.
            if (key == table[i].key) {
                parser = table[i].parser;
                break;
            }
        }
        // Unknown keys are skipped, so a document may carry keys that this table does not list.
        if (parser == nullptr) continue;
        code = parser->Parse(op, value);
        // Stop and fail both end the loop; the return value below tells them apart.
        if (code != kJUXParseContinue) break;
    }
    return code != kJUXParseFail;
}
