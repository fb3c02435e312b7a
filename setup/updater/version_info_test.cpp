/*
 * Tests the version document in two parts. The fixture signs documents with a test signer and
 * verifies them against that signer's anchors, covering normalisation and refusal. The remaining
 * tests skip signatures and feed plain lines to a ParsedVersionInfo, then look at its ok flag and
 * the parsed values. The expected results rest on the program's own version being 1.0.10964, so
 * the tables need new numbers when that version changes.
 */
#include "setup/updater/version_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/files/files.h"
#include "setup/updater/testdata/parsed_version_info.h"
#include "setup/updater/testdata/update_signer.h"
#include "tests/support/capture_log.h"

namespace {

using ::testing::HasSubstr;

// As long as a SHA-256 in hex, so a File line built with it gets past the hash check and the name
// decides the result.
const std::string kDigest(64, 'a');

// Matches part of a line, because some expected texts are only the start of a message whose ending
// varies.
bool AnyLineHas(const vesku::test::CaptureLog& log, const std::string& text) {
    for (const std::string& line : log.Messages()) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

class VersionDocumentTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
        // working signer.
        ASSERT_TRUE(m_signer.ok()) << "the test PKI is missing";
        m_facility.name = TJUXStringW(u"Test");
        // The operation only points at the facility, so both are members and live equally long.
        m_op.log = &m_facility;
    }

    // Passes the test signer's anchors; with a null pointer the program's own would be used
    // instead.
    std::string Verify(const std::string& document) {
        return ReadVerifiedVersionInfoWith(document, m_op, m_signer.anchors(), 1);
    }

    vesku::test::UpdateSigner m_signer;
    JUXUpdaterLogFacility m_facility;
    JUXUpdaterOperation m_op;
};

TEST_F(VersionDocumentTest, CrLfAndBlankLinesVerifyWithTheSignatureOfTheLfForm) {
    // Already in normalised form, so the signature made over it must also fit each variant that
    // normalises to the same bytes.
    const std::string lf =
        "-----BEGIN VERSION INFO-----\nVersion: 1.0.10965\nApplier: vesku.exe\n-----END VERSION INFO-----\n";
    const std::string signature = m_signer.Sign(lf);
    // Differs from the LF form by leading junk, CR LF breaks, blank lines and no break after the
    // end marker.
    const std::string crlf =
        "junk before\r\n-----BEGIN VERSION INFO-----\r\nVersion: 1.0.10965\r\n\r\n\r\nApplier: vesku.exe\r\n"
        "-----END VERSION INFO-----";
    EXPECT_EQ(Verify(lf + signature), lf);
    EXPECT_EQ(Verify(crlf + "\r\n" + signature + "trailing text"), lf);
    // The same document without its final line break still normalises to the signed bytes.
    EXPECT_EQ(Verify(crlf + signature), lf);
}

TEST_F(VersionDocumentTest, RefusesChangedUnsignedForeignAndSha1Documents) {
    // Signs the same block correctly but with another identity, so only the choice of anchors can
    // refuse it.
    vesku::test::UpdateSigner foreign("selfsigned");
    ASSERT_TRUE(foreign.ok());
    const std::string block = "-----BEGIN VERSION INFO-----\nVersion: 1.0.10965\n-----END VERSION INFO-----\n";
    // The log text shows which stage refused: the marker search or the verification. The
    // changed-byte row carries build 10966 under a signature made for 10965. The NUL is added as a
    // one-character string, because a literal appended as a C string would end at it. The NUL
    // message starts like a failed signature, so that row proves the refusal and not which of the
    // two checks made it.
    struct Case {
        const char* what;
        std::string document;
        const char* logText;
    } cases[] = {
        {"a changed byte",
         "-----BEGIN VERSION INFO-----\nVersion: 1.0.10966\n-----END VERSION INFO-----\n" + m_signer.Sign(block),
         "Version signature failed to verify: "},
        {"no signature block", block, "Version info/signature block headers were not found."},
        {"no version block", m_signer.Sign(block), "Version info/signature block headers were not found."},
        {"an unknown signer", block + foreign.Sign(block), "Version signature failed to verify: "},
        {"a SHA-1 signature", block + m_signer.Sign(block, EVP_sha1()), "Version signature failed to verify: "},
        {"a NUL in the block",
         "-----BEGIN VERSION INFO-----\nVersion: 1.0.10965\n" + std::string(1, '\0') +
             "File: x\n-----END VERSION INFO-----\n" + m_signer.Sign(block),
         "Version signature failed to verify: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each case, so the search below looks at the messages of this document.
        vesku::test::CaptureLog log(9);
        EXPECT_EQ(Verify(c.document), "");
        EXPECT_TRUE(AnyLineHas(log, c.logText)) << ::testing::PrintToString(log.Messages());
    }
}

using Parsed = vesku::test::ParsedVersionInfo;

TEST(VersionInfoParseTest, ValuesParseAsTheDocumentFormatSays) {
    // A null check means that only ok matters. Against build 10964, "10965-11000" misses because
    // its low end is above the build, while "10000-" and "10900-0" have no upper end. The File row
    // that ends in a blank has no name left after trimming, so it already fails at the size, which
    // must be followed by a space.
    struct Case {
        const char* lines;
        bool ok;
        std::function<void(const Parsed&)> check;
    } cases[] = {
        {"Version: 2.0\n", false, nullptr},
        {"Version: 1.0.10965 beta\n", true, [](const Parsed& p) { EXPECT_TRUE(p.accepted && !p.equal); }},
        {"Version: 1.0.10964\n", true, [](const Parsed& p) { EXPECT_TRUE(p.accepted && p.equal); }},
        // An older version stops the parse with success: what follows is never read.
        {"Version: 1.0.10963\nApplier: a\nApplier: b\n", true,
         [](const Parsed& p) { EXPECT_TRUE(!p.accepted && p.applier.empty()); }},
        {"Version: 1.0.10965\nVersion: 1.0.10966\n", false, nullptr},
        {"Critical: 10000-\n", true, [](const Parsed& p) { EXPECT_TRUE(p.critical); }},
        {"Critical: 10964\n", true, [](const Parsed& p) { EXPECT_TRUE(p.critical); }},
        {"Critical: 10965-11000\n", true, [](const Parsed& p) { EXPECT_FALSE(p.critical); }},
        {"Forced: 1-2, 10900-0\n", true, [](const Parsed& p) { EXPECT_TRUE(p.forced); }},
        {"Forced: 10963,10965\n", true, [](const Parsed& p) { EXPECT_FALSE(p.forced); }},
        {"File: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa 10 x\n", false, nullptr},
        {"File: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa 123456789 x\n", false, nullptr},
        {"File: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa 10 \n", false, nullptr},
        {"File: 00112233445566778899aabbccddeeffAABBCCDDEEFF00112233445566778899 \t 1a0 sub__lib.dll\n", true,
         [](const Parsed& p) {
             // ASSERT rather than EXPECT, since the lines below index the vector and must not run
             // when it is empty.
             ASSERT_EQ(p.files.size(), 1u);
             // Hex 1a0 is 1 * 256 + 10 * 16 = 416.
             EXPECT_EQ(p.files[0].size, 416u);
             EXPECT_EQ(p.files[0].name, "sub__lib.dll");
             // The record keeps the name as written; the double underscore becomes a folder
             // separator only in JUXUpdaterLocalPath.
             EXPECT_EQ(JUXUpdaterLocalPath(p.files[0].name), "sub/lib.dll");
             EXPECT_EQ(p.files[0].digest[0], 0x00);
             EXPECT_EQ(p.files[0].digest[1], 0x11);
             // Byte 16 comes from hex digits 32 and 33, the first in upper case, so both letter
             // cases are covered.
             EXPECT_EQ(p.files[0].digest[16], 0xAA);
             EXPECT_EQ(p.files[0].digest[31], 0x99);
         }},
        {"Applier: vesku.exe\nApplier: other.exe\n", false, nullptr},
        {"Applier: \nApplier: vesku.exe\n", true, [](const Parsed& p) { EXPECT_EQ(p.applier, "vesku.exe"); }},
        {"Formats: cabinets, patch10964.cab\nFormats: more\n", true,
         [](const Parsed& p) { EXPECT_EQ(p.formats, "cabinets, patch10964.cab\nmore"); }},
        {"File-attributes: rh Fn: vesku.exe\n", true,
         [](const Parsed& p) {
             ASSERT_EQ(p.attributes.size(), 1u);
             EXPECT_EQ(p.attributes[0].name, "vesku.exe");
             ASSERT_EQ(p.attributes[0].changes.size(), 2u);
             EXPECT_EQ(p.attributes[0].changes[0].attribute, FILE_ATTRIBUTE_READONLY);
             // Lower case letters clear, so the change is recorded with set false and is not left
             // out.
             EXPECT_FALSE(p.attributes[0].changes[0].set);
             EXPECT_EQ(p.attributes[0].changes[1].attribute, FILE_ATTRIBUTE_HIDDEN);
         }},
        {"File-attributes: RHSA Fn: x\n", true,
         [](const Parsed& p) {
             ASSERT_EQ(p.attributes.size(), 1u);
             // Four letters give three changes: only the first three characters are read, so the A
             // has no effect.
             ASSERT_EQ(p.attributes[0].changes.size(), 3u);
             EXPECT_EQ(p.attributes[0].changes[2].attribute, FILE_ATTRIBUTE_SYSTEM);
             EXPECT_TRUE(p.attributes[0].changes[2].set);
         }},
        {"File-attributes: RH x\n", false, nullptr},
        // Unknown keys, lines without a key and the marker lines never fail.
        {"-----BEGIN VERSION INFO-----\n:x\nUnknown: 1\nno colon\nDelete: old.dll\n", true,
         [](const Parsed& p) { EXPECT_EQ(p.deletes, std::vector<std::string>{"old.dll"}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        // A new object for each row, because values left from an earlier row would count as
        // redefinitions.
        Parsed parsed;
        parsed.Parse(c.lines);
        EXPECT_EQ(parsed.ok, c.ok);
        if (c.check) c.check(parsed);
    }
}

TEST(VersionInfoParseTest, TheApplierAcceptsOnlyItsOwnVersion) {
    Parsed newer;
    newer.Parse("Version: 1.0.10965\n", true);
    EXPECT_TRUE(newer.ok);
    // The parse succeeds and yet the version is refused, so a caller has to look at accepted as
    // well as ok.
    EXPECT_FALSE(newer.accepted);
    Parsed same;
    same.Parse("Version: 1.0.10964\n", true);
    EXPECT_TRUE(same.ok && same.accepted && same.equal);
}

TEST(VersionInfoParseTest, NamesThatLeaveTheirFolderFailEveryKeyThatNamesAFile) {
    const std::string hash = kDigest + " 10 ";
    // A double underscore stands for a separator, so "a__..__b" climbs like "a/../b", "a____b" has
    // an empty middle part, and "__x" and "x__" begin or end with a separator. The explicit length
    // 3 keeps the NUL inside its name, and the last entry is not valid UTF-8.
    const std::string names[] = {"../x", "/x",     "a/../b", "a__..__b", std::string("a\0b", 3),
                                 "..",   "a____b", "__x",    "x__",      "\xff\xfe"};
    for (const std::string& name : names) {
        // The same name goes through each of the four keys, since each parser makes its own call
        // to the name check.
        for (const std::string& line :
             {"File: " + hash + name, "File-attributes: R Fn: " + name, "Delete: " + name, "Applier: " + name}) {
            SCOPED_TRACE(::testing::PrintToString(line));
            vesku::test::CaptureLog log(9);
            Parsed parsed;
            parsed.Parse(line + "\n");
            EXPECT_FALSE(parsed.ok);
            // The parsers check the name before they store anything, so a refused line must leave
            // no trace in the targets.
            EXPECT_TRUE(parsed.files.empty() && parsed.attributes.empty() && parsed.deletes.empty() &&
                        parsed.applier.empty());
            EXPECT_TRUE(AnyLineHas(log, "Version info has invalid file name."));
        }
    }
    // The counterpart: separators between non-empty parts are fine, and the dots in "x..y" are
    // part of a name, not a step to the parent folder.
    for (const char* name : {"vesku.exe", "sub__lib.dll", "a__b__c.txt", "x..y"}) {
        Parsed parsed;
        parsed.Parse("File: " + hash + name + "\nDelete: " + name + "\nApplier: " + std::string(name) + "\n");
        EXPECT_TRUE(parsed.ok) << name;
    }
}

}  // namespace
