// Replaces the process environment, as the platform layer reads it, for the guard's lifetime. Names
// the guard sets or unsets read as given; every other name reads from the previous source. The real
// process environment is never touched, so threads and child processes of other tests see nothing.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/system/environment.h"

namespace vesku::test {

class EnvironmentGuard : public platform::EnvironmentSource {
public:
    using Value = std::pair<std::string, std::optional<std::string>>;
    using Values = std::vector<Value>;

    // Each pair sets a name to a value, or unsets it (nullopt).
    explicit EnvironmentGuard(const Values& values);
    EnvironmentGuard(std::initializer_list<Value> values) : EnvironmentGuard(Values(values)) {}
    ~EnvironmentGuard() override;
    EnvironmentGuard(const EnvironmentGuard&) = delete;
    EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;

    // A user whose home is home and whose XDG folders are unset: the per-user folders derive from home.
    static Values HomeOnly(const std::string& home);

    std::optional<std::string> Get(std::string_view name) const override;

    // Sets (or, with nullopt, unsets) one more name. Call only while no other thread reads.
    void Set(const std::string& name, std::optional<std::string> value);

private:
    std::map<std::string, std::optional<std::string>, std::less<>> values_;
    const platform::EnvironmentSource* previous_;
};

}  // namespace vesku::test
