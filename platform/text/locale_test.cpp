/*
 * Checks how the short language name from GetLocaleInfoW follows LC_ALL, LC_MESSAGES and LANG.
 * Each test builds a set of values with Locale() and hands it to an EnvironmentGuard before it
 * queries, so the order of guard and call matters. Failures are read in two parts: a result of 0,
 * then the reason in the last error. The last test covers the size query, buffers that are too
 * short and requests that are refused.
 */
#include "platform/text/locale.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/base/error_table.h"
#include "platform/base/last_error.h"
#include "tests/support/environment_guard.h"

namespace {

using vesku::test::EnvironmentGuard;

// The three variables that decide the locale; nullopt leaves one unset.
EnvironmentGuard::Values Locale(std::optional<std::string> all, std::optional<std::string> messages,
                                std::optional<std::string> lang) {
    return {{"LC_ALL", all}, {"LC_MESSAGES", messages}, {"LANG", lang}};
}

// A failed call becomes the text "(failed)", which matches no expected abbreviation, so it shows
// up as an ordinary mismatch.
std::u16string Abbreviation() {
    WCHAR buffer[50] = {};
    int written = GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SABBREVLANGNAME, buffer, 50);
    return written > 0 ? std::u16string(buffer) : u"(failed)";
}

struct LocaleCase {
    std::optional<std::string> all, messages, lang;
    std::u16string expected;
};

TEST(UserLocale, AbbreviationFollowsTheMessagesLocale) {
    const LocaleCase cases[] = {
        {{}, {}, "en_GB.UTF-8", u"ENG"},
        {{}, {}, "pt_BR", u"PTB"},
        {{}, {}, "en_US", u"ENU"},
        {{}, {}, "hu_HU.UTF-8", u"HUN"},
        {{}, {}, "de_DE@euro", u"DEU"},
        {{}, {}, "de", u"DEU"},
        {{}, {}, "pt_PT.ISO-8859-1@modifier", u"PTG"},
        {{}, {}, "fr_FR.UTF-8", u"FRX"},
        {{}, {}, "En_gb", u"ENG"},
        {"hu_HU", "de_DE", "en_GB", u"HUN"},  // LC_ALL first
        {{}, "de_DE", "en_GB", u"DEU"},       // then LC_MESSAGES
        {"", "", "pt_BR", u"PTB"},            // empty values do not count
    };
    for (const auto& c : cases) {
        // The trace names LANG alone; rows that share a LANG value are told apart by the expected
        // text.
        SCOPED_TRACE(c.lang.value_or("(unset)"));
        EnvironmentGuard guard(Locale(c.all, c.messages, c.lang));
        EXPECT_EQ(c.expected, Abbreviation());
    }
}

TEST(UserLocale, NoLanguageFailsWithNotFound) {
    const std::optional<std::string> values[] = {std::nullopt, "", "C", "POSIX", "C.UTF-8", "fil_PH", "e", "1a_BC"};
    for (const auto& value : values) {
        SCOPED_TRACE(value.value_or("(unset)"));
        EnvironmentGuard guard(Locale({}, {}, value));
        WCHAR buffer[50] = {u'x'};
        // Cleared in each round, so that the ERROR_NOT_FOUND left by the previous value cannot
        // satisfy the check below.
        SetLastError(0);
        EXPECT_EQ(0, GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SABBREVLANGNAME, buffer, 50));
        EXPECT_EQ(ERROR_NOT_FOUND, GetLastError());
    }
    EXPECT_NE(nullptr, vesku::platform::ErrorMessageText(ERROR_NOT_FOUND));
    // A "C" in LC_ALL hides a language in LANG, as it does for every program.
    EnvironmentGuard guard(Locale("C", {}, "de_DE"));
    EXPECT_EQ(0, GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SABBREVLANGNAME, nullptr, 0));
}

TEST(UserLocale, BufferSizeProtocolAndRefusedRequests) {
    EnvironmentGuard guard(Locale({}, {}, "hu_HU.UTF-8"));
    // Three letters and the NUL make 4, so the buffer of 3 below is short by just the terminator.
    EXPECT_EQ(4, GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SABBREVLANGNAME, nullptr, 0)) << "size needed";

    WCHAR small[3] = {u'x', u'x', u'x'};
    SetLastError(0);
    EXPECT_EQ(0, GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SABBREVLANGNAME, small, 3));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());

    WCHAR exact[4] = {};
    EXPECT_EQ(4, GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SABBREVLANGNAME, exact, 4));
    EXPECT_EQ(u"HUN", std::u16string(exact));

    SetLastError(0);
    // The buffer of 4 is large enough here, so the refusal comes from the locale id and, in the
    // next call, from the information type.
    EXPECT_EQ(0, GetLocaleInfoW(0x0409, LOCALE_SABBREVLANGNAME, exact, 4));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    SetLastError(0);
    EXPECT_EQ(0, GetLocaleInfoW(LOCALE_USER_DEFAULT, 0x1001, exact, 4));
    EXPECT_EQ(ERROR_INVALID_FLAGS, GetLastError());
    SetLastError(0);
    // A null buffer is accepted with size 0, as a size query, but not with a size that promises
    // room.
    EXPECT_EQ(0, GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SABBREVLANGNAME, nullptr, 4));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

}  // namespace
