/*
 * Builds a freedesktop entry from the values set on a COM object and puts it on disk.
 * CoCreateInstance hands out the object; its setters keep UTF-8 text in the fields and touch no
 * file. Save settles the file name, has Compose turn the fields into text and passes that text to
 * Write. Exec text goes through two layers, argument quoting first and entry escaping second, and
 * the order matters. Compose refuses bad input before Write opens its temp file, so a refusal
 * leaves the disk as it was.
 */
#include "platform/shell/shell_link.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string_view>

#include "platform/base/error_table.h"
#include "platform/process/process.h"
#include "platform/system/environment.h"
#include "platform/text/text.h"
#include "platform/text/wide_utf8.h"

namespace vesku::platform {
namespace {

// Packs a Win32 error code into the low 16 bits of a failure HRESULT, so code 5 becomes
// 0x80070005.
HRESULT FromErrno(int error) { return static_cast<HRESULT>(0x80070000u | (ErrnoToError(error) & 0xFFFFu)); }

std::string PercentEncodePath(const std::string& path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: a plain char may be negative for bytes above 0x7F, which isalnum
    // and the kHex index cannot take. A space (0x20) becomes "%20".
    for (unsigned char c : path) {
        if (isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

class ShellLink final : public IShellLinkW, public IPersistFile {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        // Both bases derive from IUnknown, so one must be picked; answering IID_IUnknown with the
        // same base each time keeps the pointer usable as the object's identity.
        if (iid == IID_IUnknown || iid == IID_IShellLinkW) {
            *object = static_cast<IShellLinkW*>(this);
        } else if (iid == IID_IPersistFile) {
            *object = static_cast<IPersistFile*>(this);
        } else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++m_references; }
    ULONG Release() override {
        const ULONG left = --m_references;
        // The object owns itself through its count, so no member may be touched after this; `left`
        // is a local copy for that reason.
        if (left == 0) delete this;
        return left;
    }

    HRESULT SetPath(LPCWSTR path) override { return Set(path, &m_target); }
    HRESULT SetArguments(LPCWSTR arguments) override { return Set(arguments, &m_arguments); }
    HRESULT SetDescription(LPCWSTR description) override { return Set(description, &m_description); }
    HRESULT SetWorkingDirectory(LPCWSTR folder) override { return Set(folder, &m_folder); }
    // The icon path is ignored and only the index is kept; a negative index leaves the Icon line
    // out.
    HRESULT SetIconLocation(LPCWSTR, int index) override {
        m_iconIndex = index;
        return S_OK;
    }

    HRESULT Save(LPCWSTR fileName, BOOL) override {
        std::string path = WideToUtf8(fileName);
        if (path.empty() || m_target.empty()) return E_INVALIDARG;
        // "Vesku.lnk" and "Vesku.LNK" lose their ending and then gain ".desktop", while a path
        // that already ends in ".desktop" keeps it once.
        if (path.size() >= 4 && strcasecmp(path.c_str() + path.size() - 4, ".lnk") == 0) path.resize(path.size() - 4);
        if (path.size() < 8 || path.compare(path.size() - 8, 8, ".desktop") != 0) path += ".desktop";
        std::string entry;
        if (!Compose(path, &entry)) return E_INVALIDARG;
        return Write(path, entry);
    }

private:
    HRESULT Set(LPCWSTR text, std::string* field) {
        *field = WideToUtf8(text);
        return S_OK;
    }

    bool Compose(const std::string& path, std::string* entry) const {
        const size_t slash = path.rfind('/');
        std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
        // Save has made sure that the path ends in ".desktop", so there are always eight
        // characters to drop.
        name.resize(name.size() - 8);
        if (m_target.find_first_of("\n\r") != std::string::npos) return false;
        struct stat info {};
        // stat follows links, so a link to a folder counts as a folder. A target that cannot be
        // read or does not exist is written as a program.
        const bool folder = stat(m_target.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
        *entry = "[Desktop Entry]\n";
        *entry += folder ? "Type=Link\n" : "Type=Application\n";
        *entry += "Name=" + EscapeEntryValue(name) + "\n";
        if (!m_description.empty()) *entry += "Comment=" + EscapeEntryValue(m_description) + "\n";
        if (folder) {
            *entry += "URL=file://" + PercentEncodePath(m_target) + "\n";
        } else {
            std::string exec = QuoteExecArgument(m_target);
            for (const std::string& argument : SplitCommandLine(m_arguments)) {
                if (argument.find_first_of("\n\r") != std::string::npos) return false;
                // With the escaping below, the argument $HOME first becomes "\$HOME" in double
                // quotes and then "\\$HOME" in the file.
                exec += " " + QuoteExecArgument(argument);
            }
            *entry += "Exec=" + EscapeEntryValue(exec) + "\n";
            if (!m_folder.empty()) *entry += "Path=" + EscapeEntryValue(m_folder) + "\n";
        }
        if (m_iconIndex >= 0) {
            const std::string data = GetUserFolder(UserFolder::kData);
            if (!data.empty()) {
                *entry +=
                    "Icon=" + EscapeEntryValue(data + "/icons/vesku-" + std::to_string(m_iconIndex) + ".png") + "\n";
            }
        }
        return true;
    }

    static HRESULT Write(const std::string& path, const std::string& entry) {
        // The temp file sits beside the final one because rename cannot cross file systems.
        const std::string temp = path + ".tmp-" + std::to_string(getpid());
        // O_EXCL makes the open fail if the temp name exists, so a file or link already there is
        // not written through.
        const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return FromErrno(errno);
        size_t done = 0;
        int error = 0;
        while (done < entry.size()) {
            const ssize_t wrote = write(fd, entry.data() + done, entry.size() - done);
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) {
                error = errno != 0 ? errno : EIO;
                break;
            }
            done += static_cast<size_t>(wrote);
        }
        // fchmod is not subject to the umask, so the finished entry gets exactly 0755.
        if (error == 0 && fchmod(fd, 0755) != 0) error = errno;
        // The data is flushed before the rename, so the final name does not come to stand for
        // unwritten content.
        if (error == 0 && fsync(fd) != 0) error = errno;
        // The descriptor is closed on the error path too, but a close failure does not replace an
        // earlier error.
        if (close(fd) != 0 && error == 0) error = errno;
        if (error == 0 && rename(temp.c_str(), path.c_str()) != 0) error = errno;
        if (error != 0) {
            unlink(temp.c_str());
            return FromErrno(error);
        }
        return S_OK;
    }

    std::atomic<ULONG> m_references{1};
    std::string m_target;
    std::string m_arguments;
    std::string m_description;
    std::string m_folder;
    // 0 is a valid icon index, so -1 marks that none was set.
    int m_iconIndex = -1;
};

}  // namespace

std::string QuoteExecArgument(const std::string& argument) {
    constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
    // An empty argument must be quoted as well, or it would vanish from the Exec line.
    if (!argument.empty() && argument.find_first_of(kReserved) == std::string::npos &&
        argument.find('%') == std::string::npos && argument.find('=') == std::string::npos) {
        return argument;
    }
    std::string out = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        if (c == '%') out += '%';  // a lone '%' would be a field code
        out += c;
    }
    return out + "\"";
}

std::string EscapeEntryValue(const std::string& value) {
    std::string out;
    for (char c : value) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace vesku::platform

// These calls keep no state, so CoCreateInstance below does not depend on them.
HRESULT CoInitialize(void*) { return S_OK; }
HRESULT CoInitializeEx(void*, DWORD) { return S_OK; }
void CoUninitialize() {}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown*, DWORD, REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (!(clsid == CLSID_ShellLink)) return REGDB_E_CLASSNOTREG;
    auto* link = new vesku::platform::ShellLink;
    const HRESULT result = link->QueryInterface(iid, object);
    // The new object starts with one reference and QueryInterface adds the caller's, so this drops
    // the count from 2 to 1. For an unknown interface nothing was added, and the same call deletes
    // the object.
    link->Release();
    return result;
}
