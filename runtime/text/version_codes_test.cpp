/*
 * Checks the packed code word against tables of synthetic machines, then once against the system
 * the test runs on. Machine builds complete, extended records for the main table, while the record
 * form table feeds missing and basic records and also checks what the computation writes back into
 * them. Only the last test depends on global state, which it loads itself. Expected words are
 * written out in full, so a change to the numbering shows up as a failing row with its name.
 */
#include "runtime/text/version_codes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/system/version.h"
#include "runtime/system/system_api.h"

namespace {

// Builds the facts of one synthetic machine; the record is extended unless a test says otherwise.
struct Machine {
    // Starts zeroed with empty optionals, so a row shows only the facts that matter to it.
    JUXVersionFacts facts;

    // The extended size makes the computation take the product type and suites as given instead of
    // deriving them. Workstation is the default, so server rows have to say so with Type.
    Machine(DWORD platform, DWORD major, DWORD minor) {
        facts.record.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXW);
        facts.record.dwPlatformId = platform;
        facts.record.dwMajorVersion = major;
        facts.record.dwMinorVersion = minor;
        facts.record.wProductType = VER_NT_WORKSTATION;
    }
    // Like the other builders, changes a copy and returns it. Calls can therefore be chained in
    // any order, and the machine they start from stays as it was.
    Machine Type(BYTE productType) const {
        Machine m = *this;
        m.facts.record.wProductType = productType;
        return m;
    }
    // Replaces the whole mask, so several suites have to be joined with | in one call.
    Machine Suite(WORD mask) const {
        Machine m = *this;
        m.facts.record.wSuiteMask = mask;
        return m;
    }
    // Read only for pre-installation environments of 5.1 and 5.2; elsewhere the service pack
    // leaves the word unchanged.
    Machine ServicePack(WORD major) const {
        Machine m = *this;
        m.facts.record.wServicePackMajor = major;
        return m;
    }
    Machine Csd(const char16_t* text) const {
        Machine m = *this;
        // The terminator is not copied; the zeroed record supplies it. The text must be shorter
        // than szCSDVersion.
        std::char_traits<char16_t>::copy(m.facts.record.szCSDVersion, text, std::char_traits<char16_t>::length(text));
        return m;
    }
    // Rows without this call keep productInfo empty, which stands for a missing or failed
    // GetProductInfo and gives edition 0 on 6.x.
    Machine Product(DWORD type) const {
        Machine m = *this;
        m.facts.productInfo = type;
        return m;
    }
    Machine Value(const char* productTypeValue) const {
        Machine m = *this;
        // Keeps the pointer, not the text, so the argument has to outlive the machine. The string
        // literals in the tables do.
        m.facts.productTypeValue = productTypeValue;
        return m;
    }
    // Makes the edition 0 whatever product or suite the row also sets.
    Machine MiniNT() const {
        Machine m = *this;
        m.facts.miniNT = true;
        return m;
    }
    // Sets all four metrics at once, so a second call would overwrite the first. The R2 flag comes
    // last with a default because only the 5.2 rows need it.
    Machine Metrics(bool starter, bool mediaCenter, bool tabletPC, bool serverR2 = false) const {
        Machine m = *this;
        m.facts.starter = starter;
        m.facts.mediaCenter = mediaCenter;
        m.facts.tabletPC = tabletPC;
        m.facts.serverR2 = serverR2;
        return m;
    }
    // Affects bit 24 alone: the same 6.1 machine goes from 0x000A0B00 to 0x010A0B00.
    Machine Wow64() const {
        Machine m = *this;
        m.facts.wow64 = true;
        return m;
    }
};

Machine Nt(DWORD major, DWORD minor) { return Machine(VER_PLATFORM_WIN32_NT, major, minor); }
Machine NonNt(DWORD major, DWORD minor) { return Machine(VER_PLATFORM_WIN32_WINDOWS, major, minor); }

constexpr BYTE kWs = VER_NT_WORKSTATION;
// The 6.x OS codes treat this type as a server, while the NT 4 and 2000 edition rules give it 0;
// rows below cover both.
constexpr BYTE kDc = VER_NT_DOMAIN_CONTROLLER;
constexpr BYTE kServer = VER_NT_SERVER;

// In codeWord the last two hex digits are the pre-installation byte, the two before them the OS
// code, then the edition, with the WOW64 bit on top.
struct CodeCase {
    const char* name;
    Machine machine;
    DWORD codeWord;
};

// Many rows set more than one deciding fact on purpose, to pin which one wins: "2003 compute" also
// has the storage bit and must still give 7. Others pin the zero results for unknown products,
// minors and platforms. As a worked row, "7 home premium E" looks up product type 70 and finds
// edition 14, 0x0E; a 6.1 workstation is OS code 11, 0x0B; together they make 0x000E0B00.
const CodeCase kCases[] = {
    // Non-NT platform: OS code by minor, edition from the service-pack letter.
    {"95 OSR2 (C)", NonNt(4, 0).Csd(u" C"), 0x00010100},
    {"95 OSR2 (B)", NonNt(4, 0).Csd(u" B"), 0x00010100},
    {"95 (A)", NonNt(4, 0).Csd(u" A"), 0x00000100},
    {"98 SE", NonNt(4, 10).Csd(u" A"), 0x00010200},
    {"98", NonNt(4, 10), 0x00000200},
    {"Me", NonNt(4, 90).Csd(u" A"), 0x00000300},
    {"non-NT other minor", NonNt(4, 3).Csd(u" C"), 0x00000000},
    {"non-NT other major", NonNt(3, 0), 0x00000000},
    {"unknown platform", Machine(3, 6, 1), 0x00000000},
    // NT 3.x and 4.
    {"NT 3.51", Nt(3, 51), 0x00000000},
    {"NT4 workstation", Nt(4, 0), 0x00010400},
    {"NT4 server", Nt(4, 0).Type(kServer), 0x00020400},
    {"NT4 server enterprise", Nt(4, 0).Type(kServer).Suite(VER_SUITE_ENTERPRISE), 0x00030400},
    {"NT4 domain controller", Nt(4, 0).Type(kDc).Suite(VER_SUITE_ENTERPRISE), 0x00000400},
    // 5.0.
    {"2000 professional", Nt(5, 0), 0x00010500},
    {"2000 server", Nt(5, 0).Type(kServer), 0x00020500},
    {"2000 advanced server", Nt(5, 0).Type(kServer).Suite(VER_SUITE_ENTERPRISE), 0x00030500},
    {"2000 datacenter", Nt(5, 0).Type(kServer).Suite(VER_SUITE_DATACENTER | VER_SUITE_ENTERPRISE), 0x00040500},
    {"2000 domain controller", Nt(5, 0).Type(kDc), 0x00000500},
    // 5.1: metrics first, then the personal suite.
    {"XP starter", Nt(5, 1).Metrics(true, true, true), 0x00010600},
    {"XP media center", Nt(5, 1).Metrics(false, true, true), 0x00040600},
    {"XP tablet", Nt(5, 1).Metrics(false, false, true).Suite(VER_SUITE_PERSONAL), 0x00050600},
    {"XP home", Nt(5, 1).Suite(VER_SUITE_PERSONAL), 0x00020600},
    {"XP professional", Nt(5, 1), 0x00030600},
    {"5.3", Nt(5, 3), 0x00000000},
    // 5.2: the suite order decides.
    {"2003 compute", Nt(5, 2).Type(kServer).Suite(VER_SUITE_COMPUTE_SERVER | VER_SUITE_STORAGE_SERVER), 0x00070700},
    {"2003 storage", Nt(5, 2).Type(kServer).Suite(VER_SUITE_STORAGE_SERVER | VER_SUITE_BLADE), 0x00060700},
    {"2003 blade", Nt(5, 2).Type(kServer).Suite(VER_SUITE_BLADE | VER_SUITE_DATACENTER), 0x00050700},
    {"2003 datacenter", Nt(5, 2).Type(kServer).Suite(VER_SUITE_DATACENTER | VER_SUITE_ENTERPRISE), 0x00040700},
    {"2003 enterprise", Nt(5, 2).Type(kServer).Suite(VER_SUITE_ENTERPRISE | VER_SUITE_SMALLBUSINESS), 0x00030700},
    {"2003 small business", Nt(5, 2).Type(kServer).Suite(VER_SUITE_SMALLBUSINESS), 0x00020700},
    {"2003 standard", Nt(5, 2).Type(kServer), 0x00010700},
    {"2003 R2", Nt(5, 2).Type(kServer).Metrics(false, false, false, true), 0x00010800},
    {"5.2 value ServerNT stays 5.2", Nt(5, 2).Type(kServer).Value("ServerNT"), 0x00010700},
    {"XP x64 (WinNT)", Nt(5, 2).Value("WinNT"), 0x00030600},
    {"XP x64 (winnt, any case)", Nt(5, 2).Value("winnt").Suite(VER_SUITE_PERSONAL), 0x00020600},
    // 6.0.
    {"Vista ultimate", Nt(6, 0).Product(1), 0x000B0900},
    {"Vista business", Nt(6, 0).Product(6), 0x00070900},
    {"Vista home premium N", Nt(6, 0).Product(28), 0x000A0900},
    {"Vista unknown product", Nt(6, 0).Product(48), 0x00000900},
    {"Vista without product info", Nt(6, 0), 0x00000900},
    {"2008 standard", Nt(6, 0).Type(kServer).Product(7), 0x00030A00},
    {"2008 domain controller", Nt(6, 0).Type(kDc).Product(42), 0x001F0A00},
    {"2008 web", Nt(6, 0).Type(kServer).Product(17), 0x00100A00},
    // 6.1.
    {"7 professional", Nt(6, 1).Product(48), 0x000A0B00},
    {"7 ultimate", Nt(6, 1).Product(1), 0x00100B00},
    {"7 home premium E", Nt(6, 1).Product(70), 0x000E0B00},
    {"7 unknown product", Nt(6, 1).Product(50), 0x00000B00},
    {"2008 R2 standard", Nt(6, 1).Type(kServer).Product(7), 0x00030C00},
    {"2008 R2 foundation", Nt(6, 1).Type(kServer).Product(33), 0x00160C00},
    // 6.2.
    {"8 core", Nt(6, 2).Product(101), 0x00010D00},
    {"8 pro", Nt(6, 2).Product(48), 0x00050D00},
    {"8 enterprise", Nt(6, 2).Product(4), 0x00070D00},
    {"2012 foundation", Nt(6, 2).Type(kServer).Product(33), 0x00010E00},
    {"2012 datacenter", Nt(6, 2).Type(kServer).Product(8), 0x00040E00},
    {"2012 unknown product", Nt(6, 2).Type(kServer).Product(48), 0x00000E00},
    // Later systems: one code, no edition.
    {"8.1", Nt(6, 3).Product(48), 0x0000FF00},
    {"10 workstation", Nt(10, 0).Product(48), 0x0000FF00},
    {"10 server", Nt(10, 0).Type(kServer).Product(7), 0x0000FF00},
    {"7 under WOW64", Nt(6, 1).Product(48).Wow64(), 0x010A0B00},
    {"10 under WOW64", Nt(10, 0).Wow64(), 0x0100FF00},
    // Pre-installation environment: OS code by version and service pack, no edition.
    {"PE 5.1 SP0", Nt(5, 1).MiniNT().Suite(VER_SUITE_PERSONAL), 0x00000107},
    {"PE 5.1 SP1", Nt(5, 1).MiniNT().ServicePack(1), 0x00000207},
    {"PE 5.1 SP2", Nt(5, 1).MiniNT().ServicePack(2), 0x00000407},
    {"PE 5.1 SP3", Nt(5, 1).MiniNT().ServicePack(3), 0x00000407},
    {"PE 5.2 SP0", Nt(5, 2).Type(kServer).MiniNT(), 0x00000307},
    {"PE 5.2 SP2", Nt(5, 2).Type(kServer).MiniNT().ServicePack(2), 0x00000507},
    {"PE 5.2 WinNT SP1 counts as 5.1", Nt(5, 2).Value("WinNT").MiniNT().ServicePack(1), 0x00000207},
    {"PE 6.0 workstation", Nt(6, 0).MiniNT().Product(6), 0x00000607},
    {"PE 6.0 server", Nt(6, 0).Type(kServer).MiniNT(), 0x00000707},
    {"PE 6.1", Nt(6, 1).MiniNT().Product(48), 0x0000FF07},
    {"PE 10.0", Nt(10, 0).MiniNT(), 0x0000FF07},
    {"PE 5.0", Nt(5, 0).MiniNT(), 0x00000007},
    {"PE NT4 under WOW64", Nt(4, 0).MiniNT().Wow64(), 0x01000007},
};

TEST(WindowsVersionCodes, EveryTableRow) {
    for (const CodeCase& c : kCases) {
        // A copy is needed because the computation writes into the record and the table is const.
        JUXVersionFacts facts = c.machine.facts;
        // The message runs the computation again only when the check fails. The record is
        // completed by then, and a second pass yields the same word.
        EXPECT_EQ(c.codeWord, JUXComputeWindowsVersionCodes(facts))
            << c.name << ": 0x" << std::hex << JUXComputeWindowsVersionCodes(facts);
    }
}

TEST(WindowsVersionCodes, WinNTValueRecordsAFiveOneSystem) {
    JUXVersionFacts facts = Nt(5, 2).Value("WinNT").facts;
    JUXComputeWindowsVersionCodes(facts);
    EXPECT_EQ(1u, facts.record.dwMinorVersion);
    EXPECT_EQ(sizeof(OSVERSIONINFOEXW), facts.record.dwOSVersionInfoSize);
}

// One row holds the input facts first and the fields expected in the completed record after them.
struct RecordFormCase {
    const char* name;
    DWORD recordSize;  // 0: no record
    // Used only when there is no record. The basic rows set it to 0, which shows that their
    // version does not come from it.
    DWORD rawVersion;
    DWORD major, minor;  // of a basic record
    std::optional<const char*> productTypeValue;
    // Given directly, so a 6.x edition can be tested even where the version itself comes from the
    // raw value.
    std::optional<DWORD> productInfo;
    DWORD codeWord;
    // The completed record.
    DWORD platform, wantMajor, wantMinor, wantBuild;
    // 0 means the field was left untouched, as happens when "WinNT" turns 5.2 into 5.1.
    BYTE productType;
    // Nonzero only for "LanmanNT", which adds the enterprise bit.
    WORD suite;
};

// In the first row 0x23F00206 yields 6.2 build 9200, and "ServerNT" makes it a server, so OS code
// 14. Product type 7 is edition 3 in that table, hence 0x00030E00. In the third, 0x0ECE0205 yields
// 5.2 build 3790, and "WinNT" turns it into 5.1 with OS code 6 and edition 3.
const RecordFormCase kRecordForms[] = {
    {"no record, NT 6.2 server", 0, 0x23F00206, 0, 0, "ServerNT", 7, 0x00030E00, VER_PLATFORM_WIN32_NT, 6, 2, 9200,
     kServer, 0},
    {"no record, non-NT 98", 0, 0xC0000A04, 0, 0, std::nullopt, std::nullopt, 0x00000200, VER_PLATFORM_WIN32_WINDOWS, 4,
     10, 0, kWs, 0},
    {"no record, 5.2 WinNT", 0, 0x0ECE0205, 0, 0, "WinNT", std::nullopt, 0x00030600, VER_PLATFORM_WIN32_NT, 5, 1, 3790,
     0, 0},
    {"basic record, 5.0 LanmanNT", sizeof(OSVERSIONINFOW), 0, 5, 0, "LanmanNT", std::nullopt, 0x00030500,
     VER_PLATFORM_WIN32_NT, 5, 0, 0, kServer, VER_SUITE_ENTERPRISE},
    {"basic record, 6.1 without value", sizeof(OSVERSIONINFOW), 0, 6, 1, std::nullopt, 48, 0x000A0B00,
     VER_PLATFORM_WIN32_NT, 6, 1, 0, kWs, 0},
    {"basic record, 6.1 other value", sizeof(OSVERSIONINFOW), 0, 6, 1, "Terminal", 48, 0x000A0B00,
     VER_PLATFORM_WIN32_NT, 6, 1, 0, kWs, 0},
};

TEST(WindowsVersionCodes, IncompleteRecordsAreCompletedFirst) {
    for (const RecordFormCase& c : kRecordForms) {
        SCOPED_TRACE(c.name);
        JUXVersionFacts facts;
        facts.rawVersion = c.rawVersion;
        facts.record.dwOSVersionInfoSize = c.recordSize;
        // Without a record these fields stay 0, so the platform and version checked below can come
        // only from the raw value.
        if (c.recordSize != 0) {
            facts.record.dwPlatformId = VER_PLATFORM_WIN32_NT;
            facts.record.dwMajorVersion = c.major;
            facts.record.dwMinorVersion = c.minor;
        }
        facts.productTypeValue = c.productTypeValue;
        facts.productInfo = c.productInfo;
        // Has to precede the checks below, since this call completes the record they read.
        EXPECT_EQ(c.codeWord, JUXComputeWindowsVersionCodes(facts));
        const OSVERSIONINFOEXW& r = facts.record;
        EXPECT_EQ(sizeof(OSVERSIONINFOEXW), r.dwOSVersionInfoSize);
        EXPECT_EQ(c.platform, r.dwPlatformId);
        EXPECT_EQ(c.wantMajor, r.dwMajorVersion);
        EXPECT_EQ(c.wantMinor, r.dwMinorVersion);
        // A basic record keeps its own build number, which is 0 here because the setup never fills
        // it.
        EXPECT_EQ(c.wantBuild, r.dwBuildNumber);
        EXPECT_EQ(c.productType, r.wProductType);
        EXPECT_EQ(c.suite, r.wSuiteMask);
    }
}

TEST(WindowsVersionCodes, EmulatedSystemIsALaterNativeWorkstation) {
    // The function reads the version record and optional calls from JUXRuntimeApi, so loading
    // comes first and a failure ends the test.
    ASSERT_TRUE(JUXLoadRuntimeApi());
    DWORD raw = 0;
    // Starts at a value other than the expected one, so an output that was never written fails the
    // check.
    DWORD code = 1;
    EXPECT_TRUE(JUXGetWindowsVersionCodes(&raw, &code));
    EXPECT_EQ(GetVersion(), raw);
    EXPECT_EQ(10u, raw & 0xFF);
    EXPECT_EQ(0u, (raw >> 8) & 0xFF);
    EXPECT_EQ(0u, raw & 0x80000000u);  // the NT family
    // Version 10.0 takes the later code 255, shifted by 8. The zeros around it mean no edition, no
    // pre-installation environment and no WOW64.
    EXPECT_EQ(0x0000FF00u, code);
}

}  // namespace
