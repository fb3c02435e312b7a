// The process environment and the per-user folders, read through one replaceable source so tests
// never depend on the machine's variables.
//
// Every environment read of the program goes through GetEnvironmentVariableW or
// vesku::platform::GetEnvironmentUtf8; the per-user folders come only from GetUserFolder. Tests put
// another source in place (tests/support/environment_guard.h). Readers may run on any thread;
// replace the source only while no other thread reads it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/types.h"

// Copies the variable's value, NUL-terminated, into buffer when size (characters, terminator
// included) is enough, and returns its length without the terminator. When it does not fit, or
// buffer is null, returns the size needed including the terminator. A missing variable gives 0 with
// last error ERROR_ENVVAR_NOT_FOUND; an empty one gives 0 with last error 0.
DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);

namespace vesku::platform {

// A source of environment variables (names and values as the bytes the process holds, UTF-8).
class EnvironmentSource {
public:
    virtual ~EnvironmentSource() = default;
    // The variable's value; nullopt when it is not set.
    virtual std::optional<std::string> Get(std::string_view name) const = 0;
};

// The process environment itself (getenv), whatever source is current.
const EnvironmentSource& ProcessEnvironment();

// Makes source current (null: the process environment) and returns the previous one (null when that
// was the process environment).
const EnvironmentSource* SetEnvironmentSource(const EnvironmentSource* source);

// The variable's value from the current source; nullopt when it is not set.
std::optional<std::string> GetEnvironmentUtf8(std::string_view name);

enum class UserFolder {
    kConfig,  // settings: $XDG_CONFIG_HOME/quorbel-vesku, else $HOME/.config/quorbel-vesku
    kData,    // data: $XDG_DATA_HOME/quorbel-vesku, else $HOME/.local/share/quorbel-vesku
};

// The per-user folder's path. An XDG variable counts only when it holds an absolute path (empty and
// relative values are ignored, as the XDG rules say). Without a usable HOME the account's home from
// the user database stands in; when none is known either, the result is empty. The folder is not
// created here.
std::string GetUserFolder(UserFolder folder);

}  // namespace vesku::platform
