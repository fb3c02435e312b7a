/*
 * Stores each autostart value as a desktop entry file and translates between a Windows command
 * line and the entry's Exec syntax. Writing splits the command into elements, quotes each one,
 * escapes the whole and renames a finished temporary file into place. Reading undoes this through
 * ParseExec and joins the elements again. The three public operations on a value derive the file
 * from its name through EntryPath, so they agree on it, and nothing is cached between calls.
 */
#include "platform/shell/autostart.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "platform/base/error_table.h"
#include "platform/base/last_error.h"
#include "platform/process/command_line.h"
#include "platform/process/process.h"
#include "platform/shell/shell_folders.h"
#include "platform/shell/shell_link.h"
#include "platform/text/text.h"

namespace vesku::platform {
namespace {

std::string Utf8(const std::u16string& text) {
    if (text.empty()) return std::string();
    // The first call only measures and the second fills. The explicit length keeps a terminator
    // out of the result, and a failed measurement gives an empty string.
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(std::max(size, 0)), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

std::u16string Wide(const std::string& text) {
    if (text.empty()) return std::u16string();
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::u16string out(static_cast<size_t>(std::max(size, 0)), u'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

// The entry's path for a value name; empty when the folder is unknown.
std::string EntryPath(const std::u16string& name, bool create) {
    WCHAR folder[MAX_PATH];
    // Only writing asks for the folder to be made; reading and deleting leave the disk as it is.
    if (SHGetFolderPathW(nullptr, CSIDL_STARTUP | (create ? CSIDL_FLAG_CREATE : 0), nullptr, 0, folder) != S_OK) {
        return std::string();
    }
    std::string file;
    for (char c : Utf8(name)) {
        // Slashes become '_' and a leading dot is replaced, so the name can neither leave the
        // folder nor make a hidden file: "../../evil/x" gives "_._.._evil_x". The cast is needed
        // because isalnum is undefined for negative char values.
        const bool plain =
            isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || (c == '.' && !file.empty());
        file += plain ? c : '_';
    }
    // An empty name would otherwise give the hidden file ".desktop".
    if (file.empty()) file = "_";
    return Utf8(std::u16string(folder)) + "/" + file + ".desktop";
}

// The value of a key in the [Desktop Entry] group; empty when absent.
std::string EntryValue(const std::vector<std::string>& lines, const std::string& key) {
    bool inGroup = false;
    for (const std::string& line : lines) {
        if (!line.empty() && line[0] == '[') {
            // Any other group header switches matching off, so an Exec in an action's group is not
            // taken for the entry's own.
            inGroup = line == "[Desktop Entry]";
            continue;
        }
        // This is only a prefix test. The '=' required after optional spaces below rejects longer
        // keys: looking for "Name" passes over "Name[de]=".
        if (!inGroup || line.rfind(key, 0) != 0) continue;
        size_t at = key.size();
        while (at < line.size() && line[at] == ' ') ++at;
        if (at < line.size() && line[at] == '=') {
            ++at;
            while (at < line.size() && line[at] == ' ') ++at;
            return line.substr(at);
        }
    }
    return std::string();
}

}  // namespace

// Undoes two layers in the reverse order of writing, string escapes first and argument quoting
// second. The file text "\\$HOME" in quotes becomes "\$HOME" after the first pass and the element
// $HOME after the second.
bool ParseExec(const std::string& value, std::vector<std::string>* elements) {
    // The string value's own escapes first.
    std::string text;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            const char next = value[++i];
            // An unknown escape yields the character itself, which also turns a double backslash
            // into one. A lone backslash at the end is kept by the other branch.
            text += next == 's' ? ' ' : next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
        } else {
            text += value[i];
        }
    }
    elements->clear();
    std::string current;
    // Tells an empty quoted argument from no argument: a "" b gives three elements, while extra
    // blanks give none.
    bool inElement = false;
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '\\' && i + 1 < text.size()) {
                current += text[++i];
            } else if (c == '"') {
                quoted = false;
            } else if (c == '%' && i + 1 < text.size() && text[i + 1] == '%') {
                // A doubled percent sign stands for one; a single one, as in a field code, is
                // copied unchanged.
                current += '%';
                ++i;
            } else {
                current += c;
            }
        } else if (c == '"') {
            // Quotes may open in the middle of an element, so a"b c"d is the single element ab cd.
            quoted = true;
            inElement = true;
        } else if (c == ' ' || c == '\t') {
            if (inElement) elements->push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is cleared before reuse.
            current.clear();
            inElement = false;
        } else if (c == '%' && i + 1 < text.size() && text[i + 1] == '%') {
            current += '%';
            inElement = true;
            ++i;
        } else {
            current += c;
            inElement = true;
        }
    }
    // On this failure elements may already hold the arguments found before the open quote.
    if (quoted) return false;
    if (inElement) elements->push_back(std::move(current));
    return true;
}

DWORD QueryAutostart(const std::u16string& name, std::u16string* command) {
    const std::string path = EntryPath(name, false);
    if (path.empty()) return ERROR_FILE_NOT_FOUND;
    std::ifstream in(path);
    if (!in) return ERROR_FILE_NOT_FOUND;
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Switched off by the user in the desktop's settings: as if absent.
    if (strcasecmp(EntryValue(lines, "Hidden").c_str(), "true") == 0 ||
        strcasecmp(EntryValue(lines, "X-GNOME-Autostart-enabled").c_str(), "false") == 0) {
        return ERROR_FILE_NOT_FOUND;
    }
    std::vector<std::string> elements;
    // An Exec that is malformed or empty counts as no entry, and command is left unchanged.
    if (!ParseExec(EntryValue(lines, "Exec"), &elements) || elements.empty()) return ERROR_FILE_NOT_FOUND;
    *command = Wide(JoinCommandLine(elements));
    return 0;
}

DWORD SetAutostart(const std::u16string& name, const std::u16string& command) {
    const std::string path = EntryPath(name, true);
    if (path.empty()) return ERROR_PATH_NOT_FOUND;
    const std::vector<std::string> elements = SplitCommandLine(Utf8(command));
    if (elements.empty()) return ERROR_INVALID_PARAMETER;
    std::string exec;
    for (const std::string& element : elements) {
        // Checked for each element before any file is opened, so a refused command leaves an
        // existing entry as it was.
        if (element.find_first_of("\n\r") != std::string::npos) return ERROR_INVALID_PARAMETER;
        // Quoting works on one element, escaping below on the whole line; ParseExec relies on this
        // order.
        exec += (exec.empty() ? "" : " ") + QuoteExecArgument(element);
    }
    const std::string entry = "[Desktop Entry]\nType=Application\nName=" + EscapeEntryValue(Utf8(name)) +
                              "\nExec=" + EscapeEntryValue(exec) + "\n";
    // In the same folder as the target, so the rename stays within one file system and replaces
    // the old entry in one step. The process id keeps two processes from sharing a temporary file.
    const std::string temp = path + ".tmp-" + std::to_string(getpid());
    // O_EXCL makes an existing file of that name an error instead of overwriting it.
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return ErrnoToError(errno);
    int error = 0;
    // A short write counts as a failure; EIO is used when errno is 0.
    if (write(fd, entry.data(), entry.size()) != static_cast<ssize_t>(entry.size())) error = errno != 0 ? errno : EIO;
    // Flushed before the rename, so that after a crash the final name does not refer to data that
    // never reached the disk.
    if (error == 0 && fsync(fd) != 0) error = errno;
    // The descriptor is closed on failure too, but an earlier error is the one reported.
    if (close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && rename(temp.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
        unlink(temp.c_str());
        return ErrnoToError(error);
    }
    return 0;
}

DWORD DeleteAutostart(const std::u16string& name) {
    const std::string path = EntryPath(name, false);
    if (path.empty()) return ERROR_FILE_NOT_FOUND;
    // The content is not read, so an entry that was switched off, which QueryAutostart reports as
    // absent, is still removed.
    if (unlink(path.c_str()) != 0) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ErrnoToError(errno);
    return 0;
}

}  // namespace vesku::platform
