/*
 * Turns facts about the running system into one packed number. The version record is first brought
 * to its extended form, then platform, major and minor version pick an OS code, and that code
 * decides which edition rule or table applies, so the order record, OS code, edition is fixed. The
 * gathering function works on a local copy of the shared record in JUXRuntimeApi and writes the
 * copy back when the computation changed it. A zero OS code or edition means that nothing matched.
 */
#include "runtime/text/version_codes.h"

#include <strings.h>

#include <cstring>
#include <initializer_list>
#include <mutex>
#include <utility>

#include "platform/system/version_facts.h"
#include "runtime/system/system_api.h"

namespace {

using ProductTable = std::initializer_list<std::pair<DWORD, DWORD>>;

constexpr DWORD kMiniNTByte = 7;
// The largest value that fits the eight bits of the OS code; a bigger one would spill into the
// edition once it is shifted.
constexpr DWORD kOsCodeLater = 255;

// Product type (the system's PRODUCT_ numbers) -> edition code, per OS code.
const ProductTable kVista = {{1, 11}, {2, 3},  {3, 5},  {4, 9},  {5, 2},  {6, 7},
                             {11, 1}, {16, 6}, {26, 4}, {27, 8}, {28, 10}};
// Shared by OS codes 10 and 12, so a changed row changes the edition of both.
const ProductTable kServer2008 = {{7, 3},   {8, 8},   {9, 4},   {10, 10}, {12, 7},  {13, 2},  {14, 9},  {15, 11},
                                  {17, 16}, {18, 17}, {19, 1},  {20, 12}, {21, 13}, {22, 14}, {23, 15}, {24, 5},
                                  {25, 6},  {29, 18}, {30, 19}, {31, 20}, {32, 21}, {33, 22}, {34, 23}, {35, 24},
                                  {36, 25}, {37, 26}, {38, 27}, {39, 28}, {40, 29}, {41, 30}, {42, 31}};
// Editions are numbered per table: product type 1 is 16 here but 11 in kVista, so rows can't be
// moved between tables.
const ProductTable kSeven = {{1, 16}, {2, 4},   {3, 7},   {4, 13}, {5, 6},  {11, 1}, {26, 9},  {27, 15}, {28, 18},
                             {47, 3}, {48, 10}, {49, 12}, {66, 2}, {67, 5}, {68, 8}, {69, 11}, {70, 14}};
const ProductTable kEight = {{4, 7}, {27, 8}, {48, 5}, {49, 6}, {98, 2}, {99, 3}, {100, 4}, {101, 1}};
const ProductTable kServer2012 = {{7, 3}, {8, 4}, {30, 2}, {33, 1}};

// The first matching row wins. No row holds edition 0, which leaves 0 free to mean "not in the
// table".
DWORD Lookup(const ProductTable& table, DWORD productType) {
    for (const auto& [type, edition] : table) {
        if (type == productType) {
            return edition;
        }
    }
    return 0;
}

// Every other product type falls on the server side where this is used, so a 6.0 domain controller
// gets OS code 10, not 9.
bool IsWorkstation(const OSVERSIONINFOEXW& r) { return r.wProductType == VER_NT_WORKSTATION; }

// An absent value and a null pointer both count as unequal, which keeps null away from strcasecmp.
// Case is ignored, so "winnt" matches "WinNT".
bool ValueIs(const JUXVersionFacts& facts, const char* text) {
    return facts.productTypeValue.has_value() && *facts.productTypeValue != nullptr &&
           strcasecmp(*facts.productTypeValue, text) == 0;
}

// Brings the record to its extended form, as the steps before the tables expect it.
void CompleteRecord(JUXVersionFacts& facts) {
    OSVERSIONINFOEXW& r = facts.record;
    // An extended record keeps its own product type and suites, and only the 5.2 to 5.1 change can
    // apply. A second pass over a completed record therefore changes nothing.
    if (r.dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXW)) {
        if (r.dwMajorVersion == 5 && r.dwMinorVersion == 2 && ValueIs(facts, "WinNT")) {
            r.dwMinorVersion = 1;
        }
        return;
    }
    // Without a record the version is unpacked from the raw value: low byte major, next byte
    // minor, upper half build. 0x23F00206 gives 6, 2 and build 0x23F0, which is 9200.
    if (r.dwOSVersionInfoSize < sizeof(OSVERSIONINFOW)) {
        const DWORD raw = facts.rawVersion;
        // A set top bit marks the non-NT family. Its upper half is not taken as a build number, so
        // 0xC0000A04 becomes 4.10 with build 0.
        const bool nonNt = (raw & 0x80000000u) != 0;
        r.dwMajorVersion = raw & 0xFF;
        r.dwMinorVersion = (raw >> 8) & 0xFF;
        r.dwBuildNumber = nonNt ? 0 : raw >> 16;
        r.dwPlatformId = nonNt ? VER_PLATFORM_WIN32_WINDOWS : VER_PLATFORM_WIN32_NT;
    }
    if (ValueIs(facts, "ServerNT")) {
        r.wProductType = VER_NT_SERVER;
    } else if (ValueIs(facts, "LanmanNT")) {
        // Recorded as a plain server with the enterprise bit, since the NT 4 and 2000 rules give a
        // domain controller type edition 0. A 5.0 machine with this value gets edition 3.
        r.wProductType = VER_NT_SERVER;
        r.wSuiteMask |= VER_SUITE_ENTERPRISE;
    } else if (r.dwMajorVersion == 5 && r.dwMinorVersion == 2 && ValueIs(facts, "WinNT")) {
        // The product type stays as it was, because neither the OS code nor the edition of 5.1
        // depends on it.
        r.dwMinorVersion = 1;
    } else {
        r.wProductType = VER_NT_WORKSTATION;
    }
    r.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXW);
}

// A numbering of its own: 6 is a 6.0 workstation here but 5.1 in NtOsCode. The 7 in the low byte
// of the word tells the two apart.
DWORD MiniNTOsCode(const OSVERSIONINFOEXW& r) {
    const DWORD major = r.dwMajorVersion;
    const DWORD minor = r.dwMinorVersion;
    const DWORD sp = r.wServicePackMajor;
    if (major == 5 && minor == 1) {
        // Service pack 2 and above share code 4, because 3 belongs to 5.2 without a service pack.
        return sp == 0 ? 1 : sp == 1 ? 2 : 4;
    }
    if (major == 5 && minor == 2) {
        return sp == 0 ? 3 : 5;
    }
    if (major == 6 && minor == 0) {
        return IsWorkstation(r) ? 6 : 7;
    }
    // 6.0 has returned above, so this takes 6.1 and everything later.
    if (major >= 6) {
        return kOsCodeLater;
    }
    return 0;
}

// Uses 1 to 3 while NtOsCode starts at 4, so the two families share no code but 0.
DWORD NonNtOsCode(const OSVERSIONINFOEXW& r) {
    if (r.dwMajorVersion != 4) {
        return 0;
    }
    switch (r.dwMinorVersion) {
        case 0:
            return 1;
        case 10:
            return 2;
        case 90:
            return 3;
        default:
            return 0;
    }
}

DWORD NtOsCode(const JUXVersionFacts& facts) {
    const OSVERSIONINFOEXW& r = facts.record;
    const DWORD major = r.dwMajorVersion;
    const DWORD minor = r.dwMinorVersion;
    const bool ws = IsWorkstation(r);
    if (major == 4) {
        return 4;
    }
    if (major == 5) {
        switch (minor) {
            case 0:
                return 5;
            case 1:
                return 6;
            case 2:
                // Both systems report 5.2, so the version alone can't separate them and the metric
                // decides.
                return facts.serverR2 ? 8 : 7;
            default:
                return 0;
        }
    }
    if (major == 6) {
        switch (minor) {
            case 0:
                return ws ? 9 : 10;
            case 1:
                return ws ? 11 : 12;
            case 2:
                return ws ? 13 : 14;
            default:
                // 6.3 and higher minors share the code of the major versions above 6.
                return kOsCodeLater;
        }
    }
    return major > 6 ? kOsCodeLater : 0;
}

// The letter is expected after a leading space, as in " C", hence index 1. An empty text in a
// zeroed record has 0 there and matches no letter.
DWORD NonNtEdition(const OSVERSIONINFOEXW& r) {
    const WCHAR second = r.szCSDVersion[1];
    switch (r.dwMinorVersion) {
        case 0:
            return second == u'B' || second == u'C' ? 1 : 0;
        case 10:
            return second == u'A' ? 1 : 0;
        default:
            return 0;
    }
}

DWORD Nt4Edition(const OSVERSIONINFOEXW& r) {
    if (r.wProductType == VER_NT_WORKSTATION) {
        return 1;
    }
    if (r.wProductType == VER_NT_SERVER) {
        return (r.wSuiteMask & VER_SUITE_ENTERPRISE) != 0 ? 3 : 2;
    }
    return 0;
}

DWORD Win2000Edition(const OSVERSIONINFOEXW& r) {
    if (r.wProductType == VER_NT_WORKSTATION) {
        return 1;
    }
    if (r.wProductType == VER_NT_SERVER) {
        // Tested before the enterprise bit because both can be set; such a machine is 4, not 3.
        if ((r.wSuiteMask & VER_SUITE_DATACENTER) != 0) {
            return 4;
        }
        return (r.wSuiteMask & VER_SUITE_ENTERPRISE) != 0 ? 3 : 2;
    }
    return 0;
}

// The first fact that holds wins, and the metrics outrank the suite: a tablet with the personal
// bit is 5, not 2.
DWORD XpEdition(const JUXVersionFacts& facts) {
    if (facts.starter) {
        return 1;
    }
    if (facts.mediaCenter) {
        return 4;
    }
    if (facts.tabletPC) {
        return 5;
    }
    return (facts.record.wSuiteMask & VER_SUITE_PERSONAL) != 0 ? 2 : 3;
}

// The row order is the priority when several suite bits are set: compute and storage together give
// 7. Sorting the rows would change results. With none of these bits the edition is 1.
DWORD Server2003Edition(const OSVERSIONINFOEXW& r) {
    static constexpr std::pair<WORD, DWORD> kSuites[] = {
        {VER_SUITE_COMPUTE_SERVER, 7}, {VER_SUITE_STORAGE_SERVER, 6}, {VER_SUITE_BLADE, 5},
        {VER_SUITE_DATACENTER, 4},     {VER_SUITE_ENTERPRISE, 3},     {VER_SUITE_SMALLBUSINESS, 2},
    };
    for (const auto& [suite, edition] : kSuites) {
        if ((r.wSuiteMask & suite) != 0) {
            return edition;
        }
    }
    return 1;
}

DWORD Vista7And8Edition(const JUXVersionFacts& facts, DWORD osCode) {
    if (!facts.productInfo.has_value()) {
        return 0;
    }
    const DWORD type = *facts.productInfo;
    switch (osCode) {
        case 9:
            return Lookup(kVista, type);
        case 10:
        case 12:
            return Lookup(kServer2008, type);
        case 11:
            return Lookup(kSeven, type);
        case 13:
            return Lookup(kEight, type);
        case 14:
            return Lookup(kServer2012, type);
        default:
            // OS codes 0 and 255 end here, so later systems have no edition even when product info
            // is known.
            return 0;
    }
}

DWORD Edition(const JUXVersionFacts& facts, DWORD osCode) {
    const OSVERSIONINFOEXW& r = facts.record;
    if (r.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS) {
        // NonNtEdition looks only at the minor version, so without this check a 3.10 system with "
        // A" would get an edition beside OS code 0.
        return osCode == 0 ? 0 : NonNtEdition(r);
    }
    switch (osCode) {
        case 4:
            return Nt4Edition(r);
        case 5:
            return Win2000Edition(r);
        case 6:
            return XpEdition(facts);
        case 7:
        case 8:
            return Server2003Edition(r);
        default:
            return Vista7And8Edition(facts, osCode);
    }
}

}  // namespace

DWORD JUXComputeWindowsVersionCodes(JUXVersionFacts& facts) {
    // Has to run first, because the platform, product type and suites read below may be filled in
    // only here.
    CompleteRecord(facts);
    const OSVERSIONINFOEXW& r = facts.record;
    DWORD osCode = 0;
    DWORD edition = 0;
    DWORD miniNT = 0;
    if (facts.miniNT) {
        // A pre-installation environment has no edition worth telling apart.
        miniNT = kMiniNTByte;
        // On a platform other than NT the OS code is 0, yet the low byte still reads 7.
        osCode = r.dwPlatformId == VER_PLATFORM_WIN32_NT ? MiniNTOsCode(r) : 0;
    } else if (r.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS) {
        osCode = NonNtOsCode(r);
        edition = Edition(facts, osCode);
    } else if (r.dwPlatformId == VER_PLATFORM_WIN32_NT) {
        osCode = NtOsCode(facts);
        edition = Edition(facts, osCode);
    }
    // Edition 10 with OS code 11 gives 0x000A0B00.
    DWORD word = edition << 16 | osCode << 8 | miniNT;
    if (facts.wow64) {
        // Editions go no higher than 31, so bit 24 is still clear and adding sets just that bit.
        word += 0x1000000;
    }
    return word;
}

bool JUXGetWindowsVersionCodes(DWORD* rawVersion, DWORD* codeWord) {
    JUXVersionFacts facts;
    facts.rawVersion = GetVersion();
    facts.record = JUXRuntimeApi.osVersion;
    facts.miniNT = vesku::platform::HasMiniNTKey();
    facts.productTypeValue = vesku::platform::ProductTypeValue();
    DWORD productType = 0;
    // The function pointer may be null. When it is, or when the call fails, productInfo stays
    // empty and the edition becomes 0.
    if (facts.record.dwMajorVersion == 6 && JUXRuntimeApi.GetProductInfo != nullptr &&
        JUXRuntimeApi.GetProductInfo(6, facts.record.dwMinorVersion, 0, 0, &productType)) {
        facts.productInfo = productType;
    }
    facts.serverR2 = GetSystemMetrics(SM_SERVERR2) != 0;
    facts.starter = GetSystemMetrics(SM_STARTER) != 0;
    facts.mediaCenter = GetSystemMetrics(SM_MEDIACENTER) != 0;
    facts.tabletPC = GetSystemMetrics(SM_TABLETPC) != 0;
    BOOL wow64 = FALSE;
    // Both the call's result and its output must be true; a failed call counts as not running
    // under WOW64.
    facts.wow64 =
        JUXRuntimeApi.IsWow64Process != nullptr && JUXRuntimeApi.IsWow64Process(GetCurrentProcess(), &wow64) && wow64;

    const DWORD word = JUXComputeWindowsVersionCodes(facts);
    // The completed record is kept, so later readers see the extended form. Other threads read
    // the record without a lock; it only changes on a system whose record was incomplete, which
    // the start-up already completed before threads exist.
    if (memcmp(&facts.record, &JUXRuntimeApi.osVersion, sizeof facts.record) != 0) {
        static std::mutex writing;
        // Serialises the writers among themselves; a static local is one mutex for all callers.
        std::lock_guard lock(writing);
        JUXRuntimeApi.osVersion = facts.record;
    }
    // Either pointer may be null when the caller wants only the other value.
    if (rawVersion != nullptr) {
        *rawVersion = facts.rawVersion;
    }
    if (codeWord != nullptr) {
        *codeWord = word;
    }
    return true;
}
