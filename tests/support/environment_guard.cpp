/*
 * Lays a set of set and unset names over the current environment source and hands that source back
 * at destruction, so nested guards must end in reverse order of creation.
 */
#include "tests/support/environment_guard.h"

namespace vesku::test {

EnvironmentGuard::EnvironmentGuard(const Values& values) : values_(values.begin(), values.end()) {
    previous_ = platform::SetEnvironmentSource(this);
}

EnvironmentGuard::~EnvironmentGuard() { platform::SetEnvironmentSource(previous_); }

EnvironmentGuard::Values EnvironmentGuard::HomeOnly(const std::string& home) {
    return {{"HOME", home}, {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}};
}

std::optional<std::string> EnvironmentGuard::Get(std::string_view name) const {
    auto it = values_.find(name);
    // An entry holding nullopt still counts as found, so an unset name does not fall through to
    // the previous source.
    if (it != values_.end()) return it->second;
    return (previous_ != nullptr ? *previous_ : platform::ProcessEnvironment()).Get(name);
}

void EnvironmentGuard::Set(const std::string& name, std::optional<std::string> value) {
    values_[name] = std::move(value);
}

}  // namespace vesku::test
