/*
 * Turns the environment's locale setting into a three-letter language abbreviation. GetLocaleInfoW
 * checks its arguments, takes the deciding variable from MessagesLocale, has Abbreviation
 * translate it, and copies the result out. Nothing is cached, so each valid query reads the
 * environment again.
 */
#include "platform/text/locale.h"

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/last_error.h"
#include "platform/system/environment.h"

namespace {

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The locale value that decides the messages' language, as POSIX orders the variables.
std::optional<std::string> MessagesLocale() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        std::optional<std::string> value = vesku::platform::GetEnvironmentUtf8(name);
        // An empty variable counts as unset. A value such as "C" does not: LC_ALL=C ends the
        // search even when LANG names a language, and the query then fails with ERROR_NOT_FOUND.
        if (value && !value->empty()) return value;
    }
    return std::nullopt;
}

// The abbreviation of a locale value ll[_CC][.codeset][@modifier]; empty when it names no
// language ("C", "POSIX", "C.UTF-8", a 3-letter language the 2-letter answer cannot express).
std::string Abbreviation(std::string_view locale) {
    // Drops codeset and modifier: "pt_BR.UTF-8" becomes "pt_BR". With neither present the whole
    // value stays.
    locale = locale.substr(0, locale.find_first_of(".@"));
    std::string_view language = locale.substr(0, locale.find('_'));
    std::string_view region = language.size() < locale.size() ? locale.substr(language.size() + 1) : "";
    if (language.size() != 2 || !IsAsciiLetter(language[0]) || !IsAsciiLetter(language[1])) return "";

    // The underscore is added even without a region, so "de" gives "DE_" and matches the table's
    // entry for the bare language.
    std::string key{Upper(language[0]), Upper(language[1]), '_'};
    for (char c : region) key += Upper(c);
    // The regional variants the program tells apart, and each language's main region.
    static constexpr std::pair<std::string_view, std::string_view> kKnown[] = {
        {"EN_GB", "ENG"}, {"EN_US", "ENU"}, {"EN_", "ENU"}, {"PT_BR", "PTB"}, {"PT_PT", "PTG"},
        {"PT_", "PTG"},   {"HU_HU", "HUN"}, {"HU_", "HUN"}, {"DE_DE", "DEU"}, {"DE_", "DEU"},
    };
    for (const auto& [name, abbreviation] : kKnown) {
        // Whole keys are compared, so "DE_AT" does not match "DE_" and falls through to "DEX".
        if (key == name) return std::string(abbreviation);
    }
    return key.substr(0, 2) + "X";
}

}  // namespace

int GetLocaleInfoW(LCID locale, LCTYPE type, LPWSTR data, int size) {
    // A null buffer is accepted only with size 0, the form that asks for the length.
    if (locale != LOCALE_USER_DEFAULT || size < 0 || (data == nullptr && size != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (type != LOCALE_SABBREVLANGNAME) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    std::optional<std::string> value = MessagesLocale();
    std::string abbreviation = value ? Abbreviation(*value) : "";
    if (abbreviation.empty()) {
        SetLastError(ERROR_NOT_FOUND);
        return 0;
    }
    // Counts the terminator: three letters need 4.
    int needed = static_cast<int>(abbreviation.size()) + 1;
    if (size == 0) return needed;
    if (size < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // Plain widening is enough because the abbreviation holds only ASCII capitals.
    for (size_t i = 0; i < abbreviation.size(); ++i) data[i] = static_cast<WCHAR>(abbreviation[i]);
    data[abbreviation.size()] = 0;
    return needed;
}
