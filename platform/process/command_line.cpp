/*
 * Turns the process's arguments into one wide command line and splits such a line back into an
 * argument array. The kernel's argument list is read as bytes, joined with quoting that the shared
 * splitter undoes, and widened once for the life of the process. The way back narrows the line to
 * UTF-8, splits it, and packs the widened words into a single block. Both directions fall back to
 * the path of the running program when there are no words.
 */
#include "platform/process/command_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "platform/base/last_error.h"
#include "platform/memory/local_memory.h"
#include "platform/process/process.h"
#include "platform/text/text.h"
#include "platform/text/wide_utf8.h"

namespace {

using vesku::platform::Utf8ToWide;
using vesku::platform::WideToUtf8;

// The process's argv as the kernel keeps it: NUL-separated elements.
std::vector<std::string> OwnArguments() {
    // Empty elements are kept: "a", NUL, NUL, "b", NUL gives "a", "" and "b". The result is empty
    // when the list cannot be opened, which the caller replaces with the program's path.
    std::vector<std::string> args;
    const int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return args;
    std::string bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        // A signal may interrupt the read before any byte arrives; that is no end of file, so it
        // is tried again.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        bytes.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    size_t start = 0;
    while (start < bytes.size()) {
        const size_t end = bytes.find('\0', start);
        const size_t stop = end == std::string::npos ? bytes.size() : end;
        args.push_back(bytes.substr(start, stop - start));
        start = stop + 1;
    }
    return args;
}

std::string OwnProgramPath() {
    char path[4096];
    // readlink writes no terminating NUL, so the string is built from the returned length. A
    // failure gives an empty string.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

}  // namespace

namespace vesku::platform {

std::string JoinCommandLine(const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& arg : args) {
        if (!line.empty()) line += ' ';
        // An empty element would vanish between two blanks without its quotes.
        const bool quote = arg.empty() || arg.find_first_of(" \t\"") != std::string::npos;
        // Backslashes closing a quoted element would escape its closing quote: they go after it.
        size_t body = arg.size();
        if (quote) {
            while (body > 0 && arg[body - 1] == '\\') --body;
        }
        if (quote) line += '"';
        for (size_t i = 0; i < body; ++i) {
            // Backslashes already in front of a quote need no doubling: a\"b is written as
            // "a\\"b", where the splitter takes the first backslash as ordinary and the second as
            // the escape.
            if (arg[i] == '"') line += '\\';
            line += arg[i];
        }
        if (quote) line += '"';
        line.append(arg, body, std::string::npos);
    }
    return line;
}

}  // namespace vesku::platform

LPWSTR GetCommandLineW() {
    // Initialised once even when threads race here, and never freed, so the pointer outlives
    // static destructors. Callers share this one writable buffer.
    static std::u16string* line = [] {
        std::vector<std::string> args = OwnArguments();
        if (args.empty()) args.push_back(OwnProgramPath());
        return new std::u16string(Utf8ToWide(vesku::platform::JoinCommandLine(args)));
    }();
    return reinterpret_cast<LPWSTR>(line->data());
}

LPWSTR* CommandLineToArgvW(LPCWSTR commandLine, int* numArgs) {
    if (numArgs == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::vector<std::string> words =
        vesku::platform::SplitCommandLine(commandLine != nullptr ? WideToUtf8(commandLine) : std::string());
    if (words.empty()) words.push_back(OwnProgramPath());
    std::vector<std::u16string> wide;
    size_t characters = 0;
    for (const std::string& word : words) {
        wide.push_back(Utf8ToWide(word));
        characters += wide.back().size() + 1;
    }
    // One block: the pointers, then the NUL-terminated texts they point into.
    const size_t pointers = (wide.size() + 1) * sizeof(LPWSTR);
    // For the words "a" and "bc" with 8-byte pointers: 3 pointers take 24 bytes, 2 + 3 characters
    // take 10, 34 in all. Pointers come first so that they are aligned.
    auto* block = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, pointers + characters * sizeof(WCHAR)));
    // LocalAlloc has already set the last error; *numArgs is left as it was.
    if (block == nullptr) return nullptr;
    auto** argv = reinterpret_cast<LPWSTR*>(block);
    auto* text = reinterpret_cast<WCHAR*>(block + pointers);
    for (size_t i = 0; i < wide.size(); ++i) {
        argv[i] = text;
        std::memcpy(text, wide[i].data(), wide[i].size() * sizeof(WCHAR));
        // The block was not zero-filled, so each terminator has to be written.
        text[wide[i].size()] = 0;
        text += wide[i].size() + 1;
    }
    argv[wide.size()] = nullptr;
    *numArgs = static_cast<int>(wide.size());
    return argv;
}
