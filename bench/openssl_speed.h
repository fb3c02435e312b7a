// The reference rows of the cipher benchmarks measure: what `openssl speed` reports for a cipher.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace vesku::bench {

// Bytes per second that `openssl speed -evp <algorithm> -bytes 16384` reports for `arguments` (such as
// "-evp aes-256-cbc"); 0 when the tool fails. Measured once per process and arguments, as a benchmark
// itself runs several times. Arguments are the program's own texts, never outside input.
inline double OpensslSpeed(const std::string& arguments) {
    static std::map<std::string, double> measured;
    auto found = measured.find(arguments);
    if (found != measured.end()) return found->second;
    const std::string command = "openssl speed -mr -seconds 2 -bytes 16384 " + arguments + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return 0;
    double rate = 0;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        // Machine-readable result lines: "+F:<index>:<name>:<bytes per second>".
        if (line[0] == '+' && line[1] == 'F') {
            const char* last = std::strrchr(line, ':');
            if (last != nullptr) rate = std::strtod(last + 1, nullptr);
        }
    }
    pclose(pipe);
    measured[arguments] = rate;
    return rate;
}

}  // namespace vesku::bench
