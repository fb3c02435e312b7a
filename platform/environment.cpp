/*
 * Reads environment variables through a replaceable source and derives the user's configuration
 * and data folders from them. GetEnvironmentUtf8 is the common path: it asks the installed source,
 * or the process environment when none is set. GetEnvironmentVariableW wraps it for UTF-16
 * callers, converting the name on the way in and the value on the way out. Folder look-ups use the
 * same path, so a replaced source redirects them too.
 */
#include "platform/environment.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "platform/last_error.h"

namespace vesku::platform {
namespace {

// Not owned: an installed source must outlive its use by every reader. Constant initialization
// makes it usable from other static initializers.
constinit std::atomic<const EnvironmentSource*> g_source{nullptr};

constexpr char kProductFolder[] = "quorbel-vesku";
constexpr char16_t kReplacement = 0xFFFD;

// Variable names are ASCII in practice; anything else is carried through as UTF-8 so a lookup of an
// odd name simply misses instead of matching something else.
std::string NameToUtf8(const WCHAR* name) {
    std::string out;
    for (; *name != 0; ++name) {
        char32_t c = *name;
        // Reading name[1] stays in bounds because the current unit is not the terminator. The pair
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
        if (c >= 0xD800 && c <= 0xDBFF && name[1] >= 0xDC00 && name[1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (name[1] - 0xDC00);
            ++name;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = kReplacement;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | c >> 12);
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | c >> 18);
            out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Strict UTF-8 decoding: overlong forms, surrogates, values above U+10FFFF and cut sequences each
// give one U+FFFD, so a value never decodes into characters its bytes do not spell.
std::u16string ValueToUtf16(std::string_view in) {
    std::u16string out;
    size_t i = 0;
    while (i < in.size()) {
        unsigned char lead = static_cast<unsigned char>(in[i]);
        int extra = lead < 0x80             ? 0
                    : (lead & 0xE0) == 0xC0 ? 1
                    : (lead & 0xF0) == 0xE0 ? 2
                    : (lead & 0xF8) == 0xF0 ? 3
                                            : -1;
        char32_t c = extra == 0 ? lead : extra == 1 ? lead & 0x1F : extra == 2 ? lead & 0x0F : lead & 0x07;
        // Rejects a sequence that runs past the end before its bytes are read. At the last byte, 1
        // is left, so a lead that wants 1 more fails.
        bool valid = extra >= 0 && static_cast<size_t>(extra) < in.size() - i;
        for (int k = 1; valid && k <= extra; ++k) {
            unsigned char next = static_cast<unsigned char>(in[i + k]);
            if ((next & 0xC0) != 0x80) valid = false;
            c = c << 6 | (next & 0x3F);
        }
        static constexpr char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
        // The valid test comes first because extra is -1 for a bad lead byte and would index
        // before the table. C0 80 decodes to 0, below the minimum 0x80, and is refused.
        if (valid && (c < kMinimum[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) valid = false;
        if (!valid) {
            out += kReplacement;
            // Skips just one byte, so readable text after a cut sequence survives: E2 41 gives
            // U+FFFD and then "A".
            ++i;
            continue;
        }
        i += extra + 1;
        if (c >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

class ProcessEnvironmentSource : public EnvironmentSource {
public:
    std::optional<std::string> Get(std::string_view name) const override {
        // The name is copied because a string_view need not be terminated. The value is copied
        // because a later change of the environment may invalidate the pointer.
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    }
};

// Prefers HOME without its trailing slashes, though "/" alone is kept, and falls back to the user
// database when it is unset or empty. An empty result means neither gave a folder.
std::string HomeFolder() {
    std::optional<std::string> home = GetEnvironmentUtf8("HOME");
    if (home && !home->empty()) {
        while (home->size() > 1 && home->back() == '/') home->pop_back();
        return *home;
    }
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
        // Points into the local buffer, so it has to be copied into the returned string here.
        return found->pw_dir;
    }
    return {};
}

}  // namespace

const EnvironmentSource& ProcessEnvironment() {
    static const ProcessEnvironmentSource source;
    return source;
}

// Returns the previous source so that a caller can put it back; null restores the process
// environment.
const EnvironmentSource* SetEnvironmentSource(const EnvironmentSource* source) {
    return g_source.exchange(source, std::memory_order_acq_rel);
}

std::optional<std::string> GetEnvironmentUtf8(std::string_view name) {
    const EnvironmentSource* source = g_source.load(std::memory_order_acquire);
    return (source != nullptr ? *source : ProcessEnvironment()).Get(name);
}

std::string GetUserFolder(UserFolder folder) {
    const bool config = folder == UserFolder::kConfig;
    std::optional<std::string> xdg = GetEnvironmentUtf8(config ? "XDG_CONFIG_HOME" : "XDG_DATA_HOME");
    std::string base;
    // A relative XDG path is ignored, as the XDG base directory rules demand. With HOME=/home/u
    // and no XDG variable, the configuration folder is /home/u/.config/quorbel-vesku.
    if (xdg && !xdg->empty() && xdg->front() == '/') {
        base = *xdg;
    } else {
        std::string home = HomeFolder();
        if (home.empty()) return {};
        base = home + (config ? "/.config" : "/.local/share");
    }
    // The base cannot be empty here, so back() is valid.
    if (base.back() != '/') base += '/';
    return base + kProductFolder;
}

}  // namespace vesku::platform

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::optional<std::string> value = vesku::platform::GetEnvironmentUtf8(vesku::platform::NameToUtf8(name));
    if (!value) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    std::u16string wide = vesku::platform::ValueToUtf16(*value);
    // A short or null buffer is left untouched, and the result counts the terminator: "abc" with
    // size 3 returns 4, while size 4 writes it and returns 3.
    if (buffer == nullptr || wide.size() >= size) {
        return static_cast<DWORD>(wide.size() + 1);
    }
    wide.copy(buffer, wide.size());
    buffer[wide.size()] = 0;
    // An empty value also returns 0, so the cleared error is what tells it from a missing
    // variable.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(wide.size());
}
