/*
 * Reads environment variables through a replaceable source and derives the per-user folders from
 * them. GetEnvironmentUtf8 picks the source held in g_source, or the process environment when that
 * is null; GetUserFolder and GetEnvironmentVariableW both read through it. The latter converts the
 * name to UTF-8 on the way in and the value to UTF-16 on the way out. g_source holds a bare
 * pointer, so an installed source must outlive the reads made through it.
 */
#include "platform/system/environment.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "platform/base/last_error.h"
#include "platform/text/text.h"

namespace vesku::platform {
namespace {

constinit std::atomic<const EnvironmentSource*> g_source{nullptr};

constexpr char kProductFolder[] = "quorbel-vesku";
// Names and values cross between UTF-16 and the environment's UTF-8 with the system conversions:
// invalid input becomes U+FFFD, so a name or value never turns into characters its units do not spell.
std::string NameToUtf8(const WCHAR* name) {
    int needed = WideCharToMultiByte(CP_UTF8, 0, name, -1, nullptr, 0, nullptr, nullptr);
    // A length of -1 makes the count include the terminator, so 1 means an empty name and 0 a
    // failed conversion; both give an empty string.
    if (needed <= 1) return {};
    std::string out(static_cast<size_t>(needed), '\0');
    WideCharToMultiByte(CP_UTF8, 0, name, -1, out.data(), needed, nullptr, nullptr);
    out.pop_back();  // the terminator
    return out;
}

std::u16string ValueToUtf16(const std::string& in) {
    if (in.empty()) return {};
    int needed = MultiByteToWideChar(CP_UTF8, 0, in.data(), static_cast<int>(in.size()), nullptr, 0);
    std::u16string out(static_cast<size_t>(needed), u'\0');
    MultiByteToWideChar(CP_UTF8, 0, in.data(), static_cast<int>(in.size()), out.data(), needed);
    return out;
}

class ProcessEnvironmentSource : public EnvironmentSource {
public:
    std::optional<std::string> Get(std::string_view name) const override {
        // A string_view need not end in NUL, which getenv requires, hence the copy.
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    }
};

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
        // pw_dir points into buffer, so it is copied into the result before buffer goes away.
        return found->pw_dir;
    }
    return {};
}

}  // namespace

const EnvironmentSource& ProcessEnvironment() {
    static const ProcessEnvironmentSource source;
    return source;
}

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
    if (xdg && !xdg->empty() && xdg->front() == '/') {
        base = *xdg;
    } else {
        std::string home = HomeFolder();
        if (home.empty()) return {};
        base = home + (config ? "/.config" : "/.local/share");
    }
    // base is never empty here. "/var/data/" keeps its slash and "/cfg" gains one, so both have
    // one slash before the product folder.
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
    // "abc" needs size 4: with 3 the call returns 4 and leaves buffer alone, with 4 it copies and
    // returns 3.
    if (buffer == nullptr || wide.size() >= size) {
        return static_cast<DWORD>(wide.size() + 1);
    }
    wide.copy(buffer, wide.size());
    buffer[wide.size()] = 0;
    // Cleared so a caller can tell an empty value from a missing variable, as both return 0.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(wide.size());
}
