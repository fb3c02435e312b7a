// The real browser: the "chromium" program as a child process, driven over its remote-debugging pipe.
//
// States: stopped (no child) -> starting (spawned; the handshake runs synchronously, bounded) -> running
// (the page target attached flat with Page, Network and Fetch) -> stopped again by Quit, by a protocol
// fault or by the child's end (both reported as navigate-error INET_E_RESOURCE_NOT_FOUND).
//
// Everything below runs on the owner's GUI thread: the channel's reader thread only wakes the event
// window, whose procedure drains the channel and turns the protocol's messages into the owner's events.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <json/value.h>
#include <png.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/base/diagnostics.h"
#include "platform/base/event.h"
#include "platform/files/file_handle.h"
#include "platform/gui/browser/browser_internal.h"
#include "platform/gui/browser/browser_window.h"
#include "platform/gui/browser/devtools_channel.h"
#include "platform/gui/browser/page_script.h"
#include "platform/gui/window/window.h"
#include "platform/gui/x11/x11_display.h"
#include "platform/process/process.h"
#include "platform/system/environment.h"
#include "platform/time/clock.h"

// Runs the browser child and translates between its protocol and the owner's IBrowserEvents. Start
// makes a throw-away profile, spawns the program on two pipes and leaves its DevToolsChannel in
// channel_, which is null while stopped. Commands go out through Send; answers and notices come
// back through the event window to Drain and Dispatch, which call the handler kept in answers_ or
// the owner. Document requests stay paused in held_ until AnswerBeforeNavigate is called with
// their id. Stop is the single way back to stopped and may run inside an owner's event, so code
// that calls the owner must expect its state to have changed.
extern char** environ;

namespace vesku::platform::gui::detail {

namespace {

constexpr DWORD kStartTimeoutMs = 30000;  // a cold start on a loaded machine; the usual is ~1 s
// Used twice by Stop(true): once for the answer to Browser.close and once more for the process to
// end, so a graceful stop can block the GUI thread for both waits in turn.
constexpr DWORD kCloseTimeoutMs = 5000;
// Bounds the wait after a forced end, and separately the loop that kills the helpers left on a
// profile.
constexpr DWORD kGoneTimeoutMs = 5000;
// The limit for one synchronous call outside the handshake's own deadline. AttachPage makes
// several calls in a row and each gets this limit anew.
constexpr DWORD kCallTimeoutMs = 10000;
// Both messages are numbered from WM_APP, the range left to applications, and go only to the event
// window, whose procedure is the one place that reads them.
constexpr UINT kWakeMessage = WM_APP + 0x3A1;
constexpr UINT kStartFailedMessage = WM_APP + 0x3A2;
// A picture the browser has not answered for this long is asked for again: an answer can be lost when the
// page's renderer changes while it is taken, and nothing else would ask for the next picture.
constexpr UINT_PTR kCaptureTimer = 1;
// The capture timer's period. CaptureSoon arms it with each picture asked for, and CaptureDone and
// Stop take it away.
constexpr UINT kCaptureAnswerMs = 5000;
const char16_t kEventWindowClass[] = u"VeskuBrowserEvents";
// The X case's first page: the window appears on it and it is never reported.
const char kEmptyAppPage[] = "data:text/html,";

// UTF-8 to UTF-16. The lead byte gives the length: E2 82 AC is three bytes and becomes (2 << 12) |
// (2 << 6) | 0x2C = 0x20AC. A byte that can't lead, or a sequence cut off by the end of the
// string, gives U+FFFD and moves on by one byte, so the loop makes progress on broken input.
std::u16string Wide(const std::string& utf8) {
    std::u16string out;
    for (size_t i = 0; i < utf8.size();) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        char32_t code = 0xFFFD;
        size_t length = 1;
        if (c < 0x80) {
            code = c;
        } else if ((c >> 5) == 6 && i + 1 < utf8.size()) {
            code = ((c & 0x1Fu) << 6) | (utf8[i + 1] & 0x3Fu);
            length = 2;
        } else if ((c >> 4) == 14 && i + 2 < utf8.size()) {
            code = ((c & 0x0Fu) << 12) | ((utf8[i + 1] & 0x3Fu) << 6) | (utf8[i + 2] & 0x3Fu);
            length = 3;
        } else if ((c >> 3) == 30 && i + 3 < utf8.size()) {
            code = ((c & 0x07u) << 18) | ((utf8[i + 1] & 0x3Fu) << 12) | ((utf8[i + 2] & 0x3Fu) << 6) |
                   (utf8[i + 3] & 0x3Fu);
            length = 4;
        }
        if (code >= 0x10000) {
            // Beyond the 16-bit range a surrogate pair is needed: U+1F600 leaves 0xF600, whose
            // upper ten bits give D83D and lower ten bits DE00.
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
        i += length;
    }
    return out;
}

// UTF-16 to UTF-8, the reverse of Wide. U+00E9, for example, takes the two-byte branch and becomes
// C3 A9. The result is valid UTF-8 even for broken input, because half a surrogate pair is
// replaced before it is encoded.
std::string Narrow(std::u16string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t code = text[i];
        if (code >= 0xD800 && code < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            // The low half was used up with the high one; without this step it would be met again
            // as a lone surrogate and add a U+FFFD.
            ++i;
        } else if (code >= 0xD800 && code < 0xE000) {
            // A surrogate without its partner has no UTF-8 form, so the replacement character goes
            // out as EF BF BD.
            code = 0xFFFD;
        }
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (code >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }
    return out;
}

// Overwrites a secret's bytes before its memory goes back.
template <typename String>
void Wipe(String* text) {
    // Volatile writes count as observable, so the compiler may not drop them although the string
    // is emptied right afterwards. They must come before clear(), since the loop takes its length
    // from size().
    volatile auto* bytes = reinterpret_cast<volatile unsigned char*>(text->data());
    for (size_t i = 0; i < text->size() * sizeof((*text)[0]); ++i) bytes[i] = 0;
    text->clear();
}

// Reading fields of the browser's messages: outside input, so a field of the wrong type reads as absent.
const Json::Value& Field(const Json::Value& object, const char* name) {
    // The shared null value lets lookups be chained, as in Field(Field(result, "result"),
    // "value"), without a check at each level. The reference returned points either here or into
    // the message, so it must not be kept longer than the message.
    static const Json::Value none;
    // JsonCpp's find reports an error when it is used on a string, number or array; this test
    // keeps it to objects.
    if (!object.isObject()) return none;
    const Json::Value* found = object.find(name, name + strlen(name));
    return found != nullptr ? *found : none;
}

std::string Text(const Json::Value& object, const char* name) {
    const Json::Value& value = Field(object, name);
    return value.isString() ? value.asString() : std::string();
}

// Zero stands both for a missing field and for a real 0, so a caller that must tell them apart
// asks Has first, as OnRequestPaused does. A fraction is cut off: 12.7 reads as 12.
int Int(const Json::Value& object, const char* name) {
    const Json::Value& value = Field(object, name);
    return value.isInt() ? value.asInt() : (value.isDouble() ? static_cast<int>(value.asDouble()) : 0);
}

// A field written as an explicit null counts as absent too, so "error": null in an answer still
// means success.
bool Has(const Json::Value& object, const char* name) { return !Field(object, name).isNull(); }

// Collects six bits per character and puts out a byte whenever eight are there. "TWFu" has the
// values 19, 22, 5 and 46: after the second there are 12 bits, the upper eight give 77, four stay
// behind, and the whole gives 77, 97, 110. Characters outside the alphabet, such as line breaks,
// are skipped, and '=' ends the text.
std::vector<unsigned char> Base64Decode(const std::string& text) {
    std::vector<unsigned char> out;
    out.reserve(text.size() / 4 * 3);
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        int value;
        if (c >= 'A' && c <= 'Z')
            value = c - 'A';
        else if (c >= 'a' && c <= 'z')
            value = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            value = c - '0' + 52;
        else if (c == '+')
            value = 62;
        else if (c == '/')
            value = 63;
        else if (c == '=')
            break;
        else
            continue;
        // Bits already put out are shifted up and finally out of the 32-bit value. Fewer than
        // eight are still waiting before a new character adds its six, so none that are needed get
        // lost.
        bits = (bits << 6) | static_cast<uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<unsigned char>((bits >> count) & 0xFF));
        }
    }
    return out;
}

// Turns a PNG into 32-bit pixels of 0x00RRGGBB. The picture is written only when the whole image
// was read, so the caller's picture stays as it was on failure.
bool DecodePng(const std::vector<unsigned char>& png, BrowserPicture* picture) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return false;
    // The size comes from the PNG's header, before any pixel is read. The limit keeps the buffer
    // below at 16384 * 16384 * 4 bytes, 1 GiB, at the most.
    if (image.width == 0 || image.height == 0 || image.width > 16384 || image.height > 16384) {
        png_image_free(&image);
        return false;
    }
    image.format = PNG_FORMAT_BGRA;
    // The format has four bytes per pixel, so one uint32_t holds one pixel. The row stride of 0
    // passed to the read means rows packed without gaps, which is how this vector is laid out.
    std::vector<uint32_t> pixels(static_cast<size_t>(image.width) * image.height);
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return false;
    }
    for (uint32_t& pixel : pixels) pixel &= 0x00FFFFFFu;  // BGRA in memory is 0xAARRGGBB; the page is opaque
    picture->width = static_cast<int>(image.width);
    picture->height = static_cast<int>(image.height);
    picture->pixels = std::move(pixels);
    return true;
}

// The scheme, host and port of an absolute URL (the scheme's default port when none is written).
bool SplitOrigin(const std::string& url, std::string* scheme, std::string* host, int* port) {
    const size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos) return false;
    *scheme = url.substr(0, schemeEnd);
    const size_t start = schemeEnd + 3;
    // The authority ends at the first of these characters. With none of them find_first_of gives
    // npos, which min turns into the end of the URL.
    const size_t end = std::min(url.find_first_of("/?#", start), url.size());
    std::string authority = url.substr(start, end - start);
    // User information before the host is dropped. The last '@' is taken because what follows it
    // is the host.
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) authority.erase(0, at + 1);
    *port = *scheme == "https" ? 443 : (*scheme == "http" ? 80 : 0);
    // An IPv6 host has colons of its own inside brackets. In "[::1]:8080" the last colon comes
    // after the bracket and starts the port; in "[::1]" it comes before, so the default port
    // stays.
    const size_t bracket = authority.rfind(']');
    const size_t colon = authority.rfind(':');
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        const std::string digits = authority.substr(colon + 1);
        // Limiting the text to one to five digits keeps std::stoi from throwing, on empty text as
        // well as on a number too large for int.
        if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        *port = std::stoi(digits);
        authority.resize(colon);
    }
    *host = authority;
    return !host->empty();
}

// A main-frame network failure as the owner's status.
HRESULT StatusOfFailure(const std::string& errorText, bool proxyRefused) {
    // The certificate is looked at first, so such an error is reported as one even when the proxy
    // refused as well. 407 is HTTP's status for required proxy authentication; the owner gets it
    // as a plain number in the same field as the INET_E codes.
    if (errorText.find("ERR_CERT_") != std::string::npos || errorText.find("ERR_SSL_PINNED_KEY") != std::string::npos) {
        return INET_E_INVALID_CERTIFICATE;
    }
    if (proxyRefused || errorText.find("ERR_PROXY_AUTH") != std::string::npos) {
        return 407;
    }
    return INET_E_RESOURCE_NOT_FOUND;
}

// Returns the first match in PATH order, or an empty string. Relative and empty entries are passed
// over: with "/usr/bin:bin" only /usr/bin is searched, so the result doesn't depend on the current
// folder.
std::string FindOnPath(const std::string& program) {
    const std::string path = GetEnvironmentUtf8("PATH").value_or("");
    size_t start = 0;
    // The comparison includes the end, so a last entry without a colon after it is handled; after
    // that entry start is size + 1 and the loop ends.
    while (start <= path.size()) {
        const size_t end = std::min(path.find(':', start), path.size());
        const std::string folder = path.substr(start, end - start);
        if (!folder.empty() && folder[0] == '/') {
            const std::string candidate = folder + "/" + program;
            struct stat info {};
            // The regular-file test is needed because X_OK also succeeds for a folder that may be
            // entered.
            if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        start = end + 1;
    }
    return {};
}

// The folder of the browser profiles: one per running browser, named after our pid, private to us.
std::string ProfilesFolder() {
    const std::string data = GetUserFolder(UserFolder::kData);
    if (data.empty()) return {};
    std::error_code ignored;
    std::filesystem::create_directories(data, ignored);
    const std::string folder = data + "/browser-profiles";
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
    struct stat info {};
    // lstat doesn't follow a symbolic link, so a link in this place is refused, as is a folder of
    // another user. Only after both tests are the permissions changed.
    if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) return {};
    // mkdir's mode applies only to a folder it creates; one that was there already may have wider
    // permissions.
    chmod(folder.c_str(), 0700);
    return folder;
}

// Signal 0 delivers nothing and only tests whether the process exists. EPERM means that it does
// but belongs to somebody else, which counts as alive. The test for pid > 0 matters because kill
// gives 0 and negative numbers the meaning of process groups.
bool ProcessAlive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// Profiles left by a run that ended without removing its own (it crashed or was killed).
void RemoveStaleProfiles(const std::string& folder) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        // "p<pid>-XXXXXX"
        if (name.size() < 3 || name[0] != 'p') continue;
        // atol stops at the dash, so "p4321-Ab12Cd" gives 4321.
        const pid_t owner = static_cast<pid_t>(std::atol(name.c_str() + 1));
        // Our own pid is left alone because another browser object in this process may be using
        // its profile right now.
        if (owner == getpid() || ProcessAlive(owner)) continue;
        std::error_code ignored;
        std::filesystem::remove_all(entry.path(), ignored);
    }
}

// The processes started for one profile (the browser and its helpers), found by the profile's path on
// their command line.
std::vector<pid_t> ProcessesOfProfile(const std::string& profile) {
    std::vector<pid_t> found;
    // This must stay the same text as the switch written by BrowserArguments and
    // IsChildBrowserAvailable; if they differ, the helpers are not found and go on running after
    // Stop.
    const std::string marker = "--user-data-dir=" + profile;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return found;
    while (dirent* entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
        // Entries of /proc that are not processes, such as "self" or "meminfo", read as 0 and are
        // passed over.
        if (pid <= 0 || pid == getpid()) continue;
        const int fd = open(("/proc/" + std::string(entry->d_name) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
        // A process may end between the listing and this open, which simply leaves it out.
        if (fd < 0) continue;
        std::string cmdline;
        char buffer[4096];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0 && cmdline.size() < (1u << 20)) cmdline.append(buffer, n);
        close(fd);
        // The browser's helpers rewrite their command line as one string, the arguments joined by blanks:
        // the marker counts as a whole argument between separators, in either form.
        const auto separator = [](char c) { return c == '\0' || c == ' '; };
        // The search goes on after a match that is not a whole argument: a profile path that
        // merely begins with ours is followed by another character instead of a separator, so its
        // process is not taken for one of ours.
        for (size_t at = cmdline.find(marker); at != std::string::npos; at = cmdline.find(marker, at + 1)) {
            const size_t after = at + marker.size();
            if ((at == 0 || separator(cmdline[at - 1])) && (after == cmdline.size() || separator(cmdline[after]))) {
                found.push_back(pid);
                break;
            }
        }
    }
    closedir(proc);
    return found;
}

// The browser's environment: ours, with HOME as the platform sees it (its trust store lives there) and,
// under X, the display our windows are on.
std::vector<std::string> ChildEnvironment() {
    // The map gives each name one entry, so the values set below replace the inherited ones
    // instead of standing beside them as duplicates.
    std::map<std::string, std::string> variables;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const size_t equals = text.find('=');
        if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    if (const auto home = GetEnvironmentUtf8("HOME")) variables["HOME"] = *home;
    if (!IsHeadless() && !X11DisplayName().empty()) variables["DISPLAY"] = X11DisplayName();
    std::vector<std::string> environment;
    for (const auto& [name, value] : variables) environment.push_back(name + "=" + value);
    return environment;
}

}  // namespace

// Builds the command line from its parameters alone, without looking at the running system. The
// remote-debugging-pipe switch is what makes the browser speak the protocol on inherited
// descriptors, and the profile switch is also the mark by which ProcessesOfProfile finds the
// processes again.
std::vector<std::string> BrowserArguments(const std::string& program, const std::string& profile,
                                          const BrowserProxy& proxy, bool headless, bool root) {
    std::vector<std::string> args = {program,
                                     "--remote-debugging-pipe",
                                     "--user-data-dir=" + profile,
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--disable-extensions",
                                     "--disable-quic",
                                     "--disable-default-apps",
                                     "--password-store=basic"};
    if (root) {
        // The browser refuses to run as root inside its sandbox. Without the sandbox it puts a warning bar
        // over every page, which here would sit inside the dialog: the test-type switch keeps it away.
        args.push_back("--no-sandbox");
        args.push_back("--test-type");
    }
    switch (proxy.mode) {
        case BrowserProxyMode::kDirect:
            args.push_back("--no-proxy-server");
            break;
        case BrowserProxyMode::kExplicit:
            if (proxy.server.empty()) {
                args.push_back("--no-proxy-server");
            } else {
                args.push_back("--proxy-server=" + proxy.server);
                // The browser would go around the proxy for loopback addresses; the probe does not, and the
                // browser must go the probe's way.
                args.push_back("--proxy-bypass-list=<-loopback>");
            }
            break;
        case BrowserProxyMode::kAutomatic:
            // The order decides: a configuration script comes first, then a fixed server with its
            // bypass list, and with neither the browser connects directly. A server given along
            // with a script is not used.
            if (!proxy.pacUrl.empty()) {
                args.push_back("--proxy-pac-url=" + proxy.pacUrl);
            } else if (!proxy.server.empty()) {
                args.push_back("--proxy-server=" + proxy.server);
                if (!proxy.bypassList.empty()) args.push_back("--proxy-bypass-list=" + proxy.bypassList);
            } else {
                args.push_back("--no-proxy-server");
            }
            break;
    }
    if (headless) {
        args.push_back("--headless");
        args.push_back("--hide-scrollbars");
        args.push_back("about:blank");
    } else {
        args.push_back("--ozone-platform=x11");
        args.push_back("--class=VeskuBrowser");
        // The address must be kEmptyAppPage itself, because OnLoadFinished compares with that
        // constant to keep this first page from the owner.
        args.push_back(std::string("--app=") + kEmptyAppPage);
    }
    return args;
}

// Parameters for Fetch.enable. Each document request is paused twice, before it is sent and again
// when its response headers are there; OnRequestPaused tells the two apart. Images, scripts and
// other resources don't match the type and pass without a stop. With handleAuthRequests, login
// challenges arrive as Fetch.authRequired.
Json::Value InterceptionParams() {
    Json::Value patterns(Json::arrayValue);
    for (const char* stage : {"Request", "Response"}) {
        Json::Value pattern(Json::objectValue);
        pattern["urlPattern"] = "*";
        pattern["resourceType"] = "Document";
        pattern["requestStage"] = stage;
        patterns.append(pattern);
    }
    Json::Value fetch(Json::objectValue);
    fetch["patterns"] = patterns;
    fetch["handleAuthRequests"] = true;
    return fetch;
}

// Puts a preferences file that turns off password saving and automatic sign-in into the new
// profile. It has to be there before the browser starts, as the browser reads it at start-up. Any
// failure, a short write included, gives false, and Start then gives up.
bool WriteProfilePreferences(const std::string& profile) {
    static const char kPreferences[] =
        R"({"credentials_enable_service":false,"credentials_enable_autosignin":false,)"
        R"("profile":{"password_manager_enabled":false}})";
    const std::string folder = profile + "/Default";
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    const std::string path = folder + "/Preferences";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    // sizeof counts the terminating zero, which doesn't belong in the file.
    const size_t size = sizeof(kPreferences) - 1;
    const bool written = write(fd, kPreferences, size) == static_cast<ssize_t>(size);
    // close comes first in the expression so that the descriptor is closed even when the write
    // failed.
    return close(fd) == 0 && written;
}

namespace {

// One browser for one owner. An object can be started and stopped many times; the proxy,
// credentials, placement, last location and last picture outlast a stop, while what belongs to the
// child is cleared by Stop.
class ChildBrowser : public IBrowser {
public:
    ChildBrowser(IBrowserEvents* events, const BrowserOptions& options)
        : events_(events), proxy_(options.proxy), owner_(options.owner) {
        RegisterEventClass();
        // A message-only window: it is never shown and only receives posted messages and timers.
        // It belongs to the constructing thread, so that thread has to run a message loop for any
        // event to arrive. If it can't be made, window_ stays null and Start refuses.
        window_ = CreateWindowExW(0, kEventWindowClass, u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
        if (window_ != nullptr) SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }

    // alive_ is cleared before anything else: when the owner destroys this object from inside an
    // event, the Drain further up the stack still holds the shared flag, sees false and returns
    // without touching a member.
    ~ChildBrowser() override {
        *alive_ = false;
        Stop(true);
        if (window_ != nullptr) {
            // With the pointer gone, messages that DestroyWindow itself sends find no object in
            // EventProc and go to the default procedure.
            SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
            DestroyWindow(window_);
        }
        Wipe(&user_);
        Wipe(&password_);
    }

    bool Start() override;
    void Navigate(const std::u16string& url) override;
    void AnswerBeforeNavigate(uint64_t id, bool proceed) override;
    void Quit() override { Stop(true); }
    // Only stored here. The proxy is part of the command line, so a running browser keeps its old
    // one and the new one counts from the next Start.
    void SetProxy(const BrowserProxy& proxy) override { proxy_ = proxy; }
    // The old values are overwritten before the new ones are assigned. OnAuthRequired reads them
    // at each challenge, so unlike the proxy they take effect without a restart.
    void SetProxyCredentials(std::u16string_view user, std::u16string_view password) override {
        Wipe(&user_);
        Wipe(&password_);
        user_ = Narrow(user);
        password_ = Narrow(password);
    }
    std::u16string LocationUrl() const override { return Wide(location_); }
    std::u16string Title() const override { return Wide(title_); }
    void Place(const RECT& screenRect, bool visible) override;
    bool Picture(BrowserPicture* picture) const override {
        // Width 0 marks that no picture has been taken yet; the caller's picture is then left
        // alone.
        if (picture_.width == 0) return false;
        *picture = picture_;
        return true;
    }
    bool ForwardKey(UINT virtualKey, unsigned modifiers) override;
    bool ForwardText(std::u16string_view text) override;
    HWND ForeignWindow() const override { return window_ != nullptr && xWindow_ ? xWindow_->Foreign() : nullptr; }

private:
    // A paused document request that waits for the owner. fetchId is needed to continue or fail
    // it, and networkId to recognise the loadingFailed notice that follows when it is failed.
    struct HeldRequest {
        std::string fetchId;
        std::string networkId;
        bool mainFrame;
    };
    // The last response to the main document. It is reset with each request and hop, so a status
    // from an earlier page can't be reported for a new one.
    struct MainResponse {
        std::string url;
        int status = 0;
        bool verified = false;
    };

    static void RegisterEventClass() {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &ChildBrowser::EventProc;
        wc.lpszClassName = kEventWindowClass;
        RegisterClassExW(&wc);  // a second registration fails harmlessly
    }

    static LRESULT EventProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        auto* self = reinterpret_cast<ChildBrowser*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (self != nullptr && message == kWakeMessage) {
            // The flag is cleared before the drain. A message that arrives while draining then
            // posts a new wake-up; cleared afterwards, that wake-up could be swallowed and the
            // message would lie there until the next one.
            self->wakePosted_->store(false);
            self->Drain();
            return 0;
        }
        if (self != nullptr && message == WM_TIMER && wParam == kCaptureTimer) {
            self->CaptureLost();
            return 0;
        }
        if (self != nullptr && message == kStartFailedMessage) {
            self->events_->OnNavigateError(BrowserNavigateError{self->failedStartUrl_, INET_E_RESOURCE_NOT_FOUND});
            return 0;
        }
        return DefWindowProcW(window, message, wParam, lParam);
    }

    bool Headless() const { return IsHeadless(); }
    std::vector<std::string> Arguments(const std::string& program) const;
    bool Handshake();
    bool AttachPage(const std::string& targetId);
    void Stop(bool graceful);
    void ChildFailed(const std::string& reason);
    void Drain();
    void Dispatch(const Json::Value& message);
    void OnRequestPaused(const Json::Value& params);
    void OnAuthRequired(const Json::Value& params);
    void OnLoadFinished();
    void ReplacePage();
    // The call's id, 0 when it could not be sent.
    uint64_t Send(const std::string& method, const Json::Value& params,
                  std::function<void(bool ok, const Json::Value& result)> then = {});
    void CaptureSoon();
    void CaptureDone();
    void CaptureLost();
    void PlaceWindow();
    // A key's down and up as the page sees them: key is its name ("" for none; also its code when
    // keyIsCode), text what it types ("" for nothing).
    void SendKeyPress(UINT virtualKey, unsigned modifiers, const char* key, bool keyIsCode, const std::string& text);

    IBrowserEvents* events_;
    BrowserProxy proxy_;
    HWND owner_;
    HWND window_ = nullptr;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // Shared with the channel's callback, which runs on the reader thread. It holds at most one
    // wake-up in the window's queue, however many messages arrive.
    std::shared_ptr<std::atomic<bool>> wakePosted_ = std::make_shared<std::atomic<bool>>(false);
    std::u16string failedStartUrl_;

    // The child.
    std::shared_ptr<DevToolsChannel> channel_;
    HANDLE process_ = nullptr;
    DWORD pid_ = 0;
    std::string profile_;
    std::string targetId_;  // the page; its id is also its main frame's
    std::string session_;
    std::unique_ptr<BrowserWindow> xWindow_;

    // The page.
    std::map<uint64_t, std::function<void(bool, const Json::Value&)>> answers_;
    std::map<uint64_t, HeldRequest> held_;
    // Goes on counting across restarts, so an answer to a request from an earlier child doesn't
    // match a new one in held_.
    uint64_t nextHeldId_ = 1;
    std::set<std::string> cancelledNetworkIds_;    // failures we caused: not reported
    std::map<std::string, int> proxyAuthAnswers_;  // per interception: credentials given so far
    std::string mainRequestId_;
    std::string mainRequestUrl_;
    // Set when a main-frame proxy challenge is cancelled, and read when the load fails, to report
    // 407 instead of a general failure.
    bool mainProxyRefused_ = false;
    // Keeps a navigation to one error report and makes OnLoadFinished pass over the page that
    // loads after it.
    bool mainErrorReported_ = false;
    bool mainErrorPage_ = false;
    MainResponse mainResponse_;
    std::string location_;
    std::string title_;
    bool capturing_ = false;
    bool captureAgain_ = false;  // a capture was asked for while one was being taken
    uint64_t captures_ = 0;      // pictures asked for so far; the last is the one under way
    uint64_t pictureOf_ = 0;     // which of them the picture shown is

    // The owner's.
    std::string user_;
    std::string password_;
    RECT rect_{};
    bool visible_ = true;
    // False until the first Place. Without it the handshake would lay the window out with an empty
    // rectangle.
    bool placed_ = false;
    BrowserPicture picture_;
};

std::vector<std::string> ChildBrowser::Arguments(const std::string& program) const {
    return BrowserArguments(program, profile_, proxy_, Headless(), geteuid() == 0);
}

bool ChildBrowser::Start() {
    // Repeated calls are harmless: a running browser just gives true again.
    if (channel_ != nullptr) return true;
    if (window_ == nullptr) {
        ReportDiagnostic("browser: no event window on this thread");
        return false;
    }
    const std::string program = FindOnPath("chromium");
    if (program.empty()) {
        ReportDiagnostic("browser: \"chromium\" is not on PATH");
        return false;
    }
    const std::string folder = ProfilesFolder();
    if (folder.empty()) {
        ReportDiagnostic("browser: no private folder for the browser profile");
        return false;
    }
    RemoveStaleProfiles(folder);
    std::string pattern = folder + "/p" + std::to_string(getpid()) + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        ReportDiagnostic("browser: the profile folder could not be made");
        return false;
    }
    // From this assignment on, Stop knows the folder and removes it, which is why the failures
    // below go through Stop(false) while those above simply return.
    profile_ = pattern;
    if (!WriteProfilePreferences(profile_)) {
        ReportDiagnostic("browser: the profile's preferences could not be written");
        Stop(false);
        return false;
    }

    HANDLE commandRead = nullptr, commandWrite = nullptr, answerRead = nullptr, answerWrite = nullptr;
    if (!CreatePipe(&commandRead, &commandWrite, nullptr, 0) || !CreatePipe(&answerRead, &answerWrite, nullptr, 0)) {
        // When the second pipe fails the first may exist already, so its ends are closed here; a
        // handle that was never made is still null.
        for (HANDLE h : {commandRead, commandWrite}) {
            if (h != nullptr) CloseHandle(h);
        }
        Stop(false);
        return false;
    }
    const auto ourWrite = LookupHandleAs<files::FileObject>(commandWrite);
    const auto ourRead = LookupHandleAs<files::FileObject>(answerRead);
    // Our ends are duplicated because the handles are closed below. Close-on-exec keeps them out
    // of the child: if it held our write end too, it would never see its command pipe end. The
    // lower bound of 3 stays clear of the standard streams.
    const int writeFd = ourWrite ? fcntl(ourWrite->fd(), F_DUPFD_CLOEXEC, 3) : -1;
    const int readFd = ourRead ? fcntl(ourRead->fd(), F_DUPFD_CLOEXEC, 3) : -1;
    const std::vector<std::string> args = Arguments(program);
    if (geteuid() == 0) ReportDiagnostic("browser: running as root, so the browser runs without its sandbox");
    PROCESS_INFORMATION info{};
    const bool spawned =
        writeFd >= 0 && readFd >= 0 &&
        CreateProcessWithProtocolPipes(args, commandRead, answerWrite, &info, ChildEnvironment()) != FALSE;
    // The child has its own copies by now. Ours must go, above all answerWrite: while this process
    // held it open, reading the answers would not come to an end when the child dies.
    for (HANDLE h : {commandRead, commandWrite, answerRead, answerWrite}) CloseHandle(h);
    if (!spawned) {
        // No channel was made to take these descriptors over, so they are closed by hand.
        if (writeFd >= 0) close(writeFd);
        if (readFd >= 0) close(readFd);
        ReportDiagnostic("browser: \"" + program + "\" could not be started");
        Stop(false);
        return false;
    }
    CloseHandle(info.hThread);
    process_ = info.hProcess;
    pid_ = info.dwProcessId;
    const HWND window = window_;
    const auto wakePosted = wakePosted_;
    // The callback runs on the reader thread, so it captures the window handle and the shared flag
    // and not this object. exchange gives the old value, so only the first message after a drain
    // posts.
    channel_ = std::make_shared<DevToolsChannel>(writeFd, readFd, [window, wakePosted] {
        if (!wakePosted->exchange(true)) PostMessageW(window, kWakeMessage, 0, 0);
    });
    if (!Handshake()) {
        ReportDiagnostic("browser: start-up failed: " +
                         (channel_->Failed() ? channel_->FailureReason() : std::string("no answer in time")));
        Stop(false);
        return false;
    }
    // Messages that came during the handshake.
    if (!wakePosted_->exchange(true)) PostMessageW(window_, kWakeMessage, 0, 0);
    return true;
}

// Brings a fresh child to the running state, one blocking call after another. Notices that come in
// meanwhile stay in the channel and are dispatched after Start returns, when targetId_ and
// session_ are set and can be compared with.
bool ChildBrowser::Handshake() {
    const ULONGLONG deadline = GetTickCount64() + kStartTimeoutMs;
    auto left = [deadline] {
        const ULONGLONG now = GetTickCount64();
        // Gives at least 1 ms even after the deadline, so the time limit handed to a call is never
        // 0 and the subtraction of unsigned numbers can't wrap.
        return now >= deadline ? DWORD{1} : static_cast<DWORD>(deadline - now);
    };
    Json::Value result;
    // The first answer shows that the program is up and speaks the protocol, so a slow cold start
    // is spent waiting here.
    if (!channel_->Call("Browser.getVersion", Json::Value(), "", left(), &result)) return false;
    std::string target;
    // The browser can answer before its first page exists, so the list is asked for every 20 ms
    // until a page is in it or the time is up.
    while (target.empty()) {
        if (!channel_->Call("Target.getTargets", Json::Value(), "", left(), &result)) return false;
        const Json::Value& infos = Field(result, "targetInfos");
        for (Json::Value::ArrayIndex i = 0; infos.isArray() && i < infos.size(); ++i) {
            if (Text(infos[i], "type") == "page") {
                target = Text(infos[i], "targetId");
                break;
            }
        }
        if (target.empty()) {
            if (GetTickCount64() >= deadline) return false;
            Sleep(20);
        }
    }
    Json::Value discover(Json::objectValue);
    // Turns on the targetCreated, targetDestroyed and targetCrashed notices by which Dispatch
    // closes extra windows and replaces a page that has gone.
    discover["discover"] = true;
    if (!channel_->Call("Target.setDiscoverTargets", discover, "", left(), nullptr)) return false;
    Json::Value downloads(Json::objectValue);
    downloads["behavior"] = "deny";
    if (!channel_->Call("Browser.setDownloadBehavior", downloads, "", left(), nullptr)) return false;
    if (!AttachPage(target)) return false;
    if (!Headless()) {
        xWindow_ = CreateBrowserWindow(static_cast<DWORD>(pid_), owner_);
        Json::Value windowFor(Json::objectValue);
        windowFor["targetId"] = targetId_;
        // The window's number is what Browser.setWindowBounds needs later. Neither a missing
        // number nor a missing window ends the handshake; PlaceWindow just does nothing without
        // xWindow_.
        if (channel_->Call("Browser.getWindowForTarget", windowFor, "", left(), &result) && xWindow_) {
            xWindow_->SetBrowserWindowId(Int(result, "windowId"));
        }
        if (xWindow_) xWindow_->Find(left());
    }
    // The owner may have called Place before the browser ran; that placement was stored and is
    // applied now.
    if (placed_) PlaceWindow();
    return true;
}

// Makes the given page the one shown, both at start-up and when ReplacePage needs a new one. All
// the notices Dispatch handles under a session depend on the domains enabled here, and the calls
// are synchronous, so interception is in force before a Navigate that follows is sent.
bool ChildBrowser::AttachPage(const std::string& targetId) {
    Json::Value attach(Json::objectValue);
    attach["targetId"] = targetId;
    // In flat mode the page's messages use the same pipe and carry a sessionId, which Send adds
    // and Dispatch checks.
    attach["flatten"] = true;
    Json::Value result;
    if (!channel_->Call("Target.attachToTarget", attach, "", kCallTimeoutMs, &result)) return false;
    targetId_ = targetId;
    session_ = Text(result, "sessionId");
    if (session_.empty()) return false;
    const Json::Value fetch = InterceptionParams();
    Json::Value script(Json::objectValue);
    script["source"] = kPageScript;
    Json::Value lifecycle(Json::objectValue);
    // Headless, no window ever has the focus: the page is told it has, so forwarded keys reach it.
    Json::Value focus(Json::objectValue);
    focus["enabled"] = true;
    if (Headless() && !channel_->Call("Emulation.setFocusEmulationEnabled", focus, session_, kCallTimeoutMs, nullptr)) {
        return false;
    }
    // The chain stops at the first call that fails. The script applies to documents created from
    // now on, not to the one already in the page.
    return channel_->Call("Page.enable", Json::Value(), session_, kCallTimeoutMs, nullptr) &&
           channel_->Call("Network.enable", Json::Value(), session_, kCallTimeoutMs, nullptr) &&
           channel_->Call("Fetch.enable", fetch, session_, kCallTimeoutMs, nullptr) &&
           channel_->Call("Page.addScriptToEvaluateOnNewDocument", script, session_, kCallTimeoutMs, nullptr);
}

// Takes everything about the child down, from any state: each step checks whether its part exists,
// so it also serves a half-finished Start and a second call. The order is browser, process,
// helpers, profile folder. graceful asks the browser to close and gives it time; otherwise a child
// still running is ended at once.
void ChildBrowser::Stop(bool graceful) {
    // channel_ is emptied before anything that can wait. Methods called from now on see a stopped
    // browser, and a Drain on the stack notices that its channel is no longer the current one.
    const std::shared_ptr<DevToolsChannel> channel = std::move(channel_);
    channel_.reset();
    if (channel != nullptr && graceful && !channel->Failed()) {
        channel->Call("Browser.close", Json::Value(), "", kCloseTimeoutMs, nullptr);
    }
    xWindow_.reset();
    if (process_ != nullptr) {
        // With a time limit of 0 this only asks whether the child has ended already. The second
        // wait, after TerminateProcess, lets it really be gone before its files are removed.
        if (WaitForSingleObject(process_, graceful ? kCloseTimeoutMs : 0) != WAIT_OBJECT_0) {
            TerminateProcess(process_, 1);
            WaitForSingleObject(process_, kGoneTimeoutMs);
        }
        CloseHandle(process_);
        process_ = nullptr;
    }
    // The channel goes after the child (its reader may still be blocked on the pipe until then).
    // A drain on the stack keeps its own reference.
    (void)channel;
    if (!profile_.empty()) {
        // Helpers the browser left behind (they end with it, but not at once).
        const ULONGLONG deadline = GetTickCount64() + kGoneTimeoutMs;
        // The list is read anew in each round, since a killed process needs a moment to vanish and
        // others may have been started meanwhile. The folder is removed only after the loop
        // because a living helper could still write into it.
        for (std::vector<pid_t> left = ProcessesOfProfile(profile_); !left.empty();
             left = ProcessesOfProfile(profile_)) {
            for (pid_t pid : left) kill(pid, SIGKILL);
            if (GetTickCount64() >= deadline) {
                ReportDiagnostic("browser: helper processes did not end");
                break;
            }
            Sleep(10);
        }
        std::error_code ignored;
        std::filesystem::remove_all(profile_, ignored);
        profile_.clear();
    }
    pid_ = 0;
    targetId_.clear();
    session_.clear();
    // Waiting handlers are dropped without being called, so code that passes one to Send can't
    // count on it running. It also means that handlers capturing this object don't outlive the
    // child.
    answers_.clear();
    held_.clear();
    cancelledNetworkIds_.clear();
    proxyAuthAnswers_.clear();
    mainRequestId_.clear();
    if (window_ != nullptr) KillTimer(window_, kCaptureTimer);
    capturing_ = false;
    captureAgain_ = false;
}

// The one place where a running child's failure is reported. Everything is stopped before the
// event goes out, so the owner can call Navigate from inside it and get a new browser; nothing of
// this object is touched afterwards.
void ChildBrowser::ChildFailed(const std::string& reason) {
    ReportDiagnostic("browser: " + reason);
    // The address of the last main request, or the last page shown when there was no request yet.
    // Stop leaves both as they are.
    const std::string url = !mainRequestUrl_.empty() ? mainRequestUrl_ : location_;
    Stop(false);
    events_->OnNavigateError(BrowserNavigateError{Wide(url), INET_E_RESOURCE_NOT_FOUND});
}

void ChildBrowser::Navigate(const std::u16string& url) {
    // Starts the browser on demand, which blocks this thread for the length of the handshake.
    if (channel_ == nullptr && !Start()) {
        // Reported like any other failure: from the event loop, never inside this call.
        failedStartUrl_ = url;
        if (window_ != nullptr) PostMessageW(window_, kStartFailedMessage, 0, 0);
        return;
    }
    Json::Value params(Json::objectValue);
    params["url"] = Narrow(url);
    // No handler is given: how the navigation went is learnt from the notices, and Dispatch
    // ignores an answer nobody waits for.
    Send("Page.navigate", params);
}

// Lets a request announced by OnBeforeNavigate go on, or aborts it. An id that is unknown,
// answered already or from a child that has been stopped is ignored.
void ChildBrowser::AnswerBeforeNavigate(uint64_t id, bool proceed) {
    const auto found = held_.find(id);
    if (found == held_.end() || channel_ == nullptr) return;
    // Copied because the entry is erased next. Erasing it first makes each request answerable
    // once.
    const HeldRequest request = found->second;
    held_.erase(found);
    Json::Value params(Json::objectValue);
    params["requestId"] = request.fetchId;
    if (proceed) {
        Send("Fetch.continueRequest", params);
    } else {
        // Noted before the abort is sent, so that the loadingFailed notice it causes is recognised
        // as our own doing and not reported as an error.
        if (!request.networkId.empty()) cancelledNetworkIds_.insert(request.networkId);
        params["errorReason"] = "Aborted";
        Send("Fetch.failRequest", params);
    }
}

uint64_t ChildBrowser::Send(const std::string& method, const Json::Value& params,
                            std::function<void(bool, const Json::Value&)> then) {
    if (channel_ == nullptr) return 0;
    // Target and Browser commands are meant for the browser itself and go without a session; the
    // others, like Page.navigate, are addressed to the attached page.
    const bool browserLevel = method.rfind("Target.", 0) == 0 || method.rfind("Browser.", 0) == 0;
    const uint64_t id = channel_->Send(method, params, browserLevel ? std::string() : session_);
    // Storing the handler after sending is early enough: answers are handed out by Dispatch on
    // this same thread, so none can be looked up before this line has run.
    if (id != 0 && then) answers_[id] = std::move(then);
    return id;
}

// Handles whatever the channel has received, in order, and reports its failure only when nothing
// is left, so events that came before the child's end still reach the owner.
void ChildBrowser::Drain() {
    const std::shared_ptr<DevToolsChannel> channel = channel_;
    if (channel == nullptr) return;
    // Both copies are needed because an event may end in Stop or in the destructor: the channel
    // stays valid for the loop, and the flag can be read after the object has gone.
    const std::shared_ptr<bool> alive = alive_;
    Json::Value message;
    while (channel->Take(&message)) {
        try {
            Dispatch(message);
        } catch (const Json::Exception&) {
            if (!*alive) return;
            if (channel_ == channel) channel->Fail("the browser sent a message of an unexpected shape");
        }
        // The owner may have quit, restarted or destroyed us from an event.
        if (!*alive || channel_ != channel) return;
    }
    if (channel->Failed()) ChildFailed(channel->FailureReason());
}

// Answers, known by their id, go to the handler stored by Send; the rest are notices, told apart
// by method name. Target notices belong to the browser and carry no page session, so they must be
// tested before the session check that the page's notices have to pass.
void ChildBrowser::Dispatch(const Json::Value& message) {
    if (Has(message, "id")) {
        const auto found = answers_.find(Field(message, "id").asUInt64());
        if (found == answers_.end()) return;
        // Taken out of the map before it is called, because a handler may change the map itself:
        // the capture handler sends the next request from inside its own call.
        auto then = std::move(found->second);
        answers_.erase(found);
        then(!Has(message, "error"), Field(message, "result"));
        return;
    }
    const std::string method = Text(message, "method");
    const Json::Value& params = Field(message, "params");
    const std::string session = Text(message, "sessionId");
    if (method == "Target.targetCreated") {
        const Json::Value& info = Field(params, "targetInfo");
        const std::string id = Text(info, "targetId");
        // Discovery also announces our own page, which must not be closed. A page made by
        // ReplacePage is spared too, because targetId_ already names it when its notice is
        // drained.
        if (Text(info, "type") == "page" && id != targetId_) {
            // A window the page opened (window.open, Ctrl+N): one page is all the dialog shows.
            Json::Value close(Json::objectValue);
            close["targetId"] = id;
            Send("Target.closeTarget", close);
            events_->OnNewTargetClosed(Wide(Text(info, "url")));
        }
    } else if (method == "Target.targetDestroyed") {
        if (Text(params, "targetId") == targetId_) ReplacePage();
    } else if (method == "Target.targetCrashed") {
        // Only marks the channel; Drain then ends the child and tells the owner. The same goes for
        // the failures in ReplacePage.
        if (Text(params, "targetId") == targetId_) channel_->Fail("the page crashed");
    } else if (session != session_ || session.empty()) {
        return;  // a session we closed, or the browser's own notices
    } else if (method == "Fetch.requestPaused") {
        OnRequestPaused(params);
    } else if (method == "Fetch.authRequired") {
        OnAuthRequired(params);
    } else if (method == "Page.frameStartedLoading") {
        if (Text(params, "frameId") == targetId_) events_->OnNavigateBegin();
    } else if (method == "Page.frameNavigated") {
        const Json::Value& frame = Field(params, "frame");
        // A frame with a parent is embedded in the page and doesn't change the page's address.
        if (Has(frame, "parentId")) return;
        // The browser sets this field when it shows its own error page. The address that failed is
        // then kept as the location, not that of the error page.
        mainErrorPage_ = Has(frame, "unreachableUrl");
        // The frame's address comes without its fragment, which is part of what the page shows.
        location_ = mainErrorPage_ ? Text(frame, "unreachableUrl") : Text(frame, "url") + Text(frame, "urlFragment");
    } else if (method == "Network.requestWillBeSent") {
        // The document request of a navigation has the same id as its loader; that and the frame
        // test leave out embedded frames and ordinary resources.
        if (Text(params, "type") != "Document" || Text(params, "frameId") != targetId_ ||
            Text(params, "requestId") != Text(params, "loaderId")) {
            return;
        }
        // A redirect keeps its request id, so what was noted about the proxy and about reporting
        // lasts over all hops and is reset only for a new navigation.
        if (Text(params, "requestId") != mainRequestId_) {
            mainProxyRefused_ = false;
            mainErrorReported_ = false;
        }
        mainRequestId_ = Text(params, "requestId");
        mainRequestUrl_ = Text(Field(params, "request"), "url");
        mainResponse_ = MainResponse{};
    } else if (method == "Network.responseReceived") {
        if (Text(params, "requestId") != mainRequestId_ || Text(params, "type") != "Document") return;
        const Json::Value& response = Field(params, "response");
        mainResponse_.url = Text(response, "url");
        mainResponse_.status = Int(response, "status");
        // A certificate that did not verify ends the load, so a TLS answer that arrived was verified;
        // the security state says so explicitly.
        mainResponse_.verified = mainResponse_.url.rfind("https://", 0) == 0 && Has(response, "securityDetails") &&
                                 Text(response, "securityState") == "secure";
    } else if (method == "Network.loadingFailed") {
        const std::string requestId = Text(params, "requestId");
        if (requestId != mainRequestId_) return;
        // erase both asks and forgets: a count above 0 means that we aborted this request
        // ourselves. The other test covers a status already reported by OnRequestPaused.
        if (cancelledNetworkIds_.erase(requestId) > 0 || mainErrorReported_) return;
        // The browser cancels a load itself, for instance when another navigation takes its place;
        // that isn't an error for the owner.
        if (Field(params, "canceled").isBool() && Field(params, "canceled").asBool()) return;
        mainErrorReported_ = true;
        events_->OnNavigateError(
            BrowserNavigateError{Wide(mainRequestUrl_), StatusOfFailure(Text(params, "errorText"), mainProxyRefused_)});
    } else if (method == "Page.loadEventFired") {
        OnLoadFinished();
    } else if (method == "Page.javascriptDialogOpening") {
        // Nobody sees the page's alert boxes; they would stop the page.
        Json::Value dismiss(Json::objectValue);
        dismiss["accept"] = false;
        Send("Page.handleJavaScriptDialog", dismiss);
    }
}

// Called for both stages of a document request, in the page and in its frames. At the request
// stage the owner decides and the request is held; at the response stage the decision is made here
// from the status. In either case the load stands still until a command answers this pause.
void ChildBrowser::OnRequestPaused(const Json::Value& params) {
    const std::string fetchId = Text(params, "requestId");
    const bool mainFrame = Text(params, "frameId") == targetId_;
    Json::Value go(Json::objectValue);
    go["requestId"] = fetchId;
    // At the request stage there is neither a status nor an error yet, so either field marks the
    // response stage.
    const bool responseStage = Has(params, "responseStatusCode") || Has(params, "responseErrorReason");
    if (responseStage) {
        const int status = Int(params, "responseStatusCode");
        // Only the page's own document is judged. A 404 is aborted and reported with its number, a
        // 302 goes on to the next hop, and a frame's 404 passes. A response with an error reason
        // has no status and is continued, so that its failure arrives as Network.loadingFailed.
        if (mainFrame && Has(params, "responseStatusCode") && status != 200 && status != 301 && status != 302) {
            // The page's error document is not shown; the owner shows its own.
            const std::string networkId = Text(params, "networkId");
            if (!networkId.empty()) cancelledNetworkIds_.insert(networkId);
            go["errorReason"] = "Aborted";
            Send("Fetch.failRequest", go);
            mainErrorReported_ = true;
            events_->OnNavigateError(BrowserNavigateError{Wide(Text(Field(params, "request"), "url")), status});
            return;
        }
        Send("Fetch.continueRequest", go);
        return;
    }
    BrowserBeforeNavigate request;
    request.id = nextHeldId_++;
    request.url = Wide(Text(Field(params, "request"), "url"));
    request.redirect = Has(params, "redirectedRequestId");
    request.mainFrame = mainFrame;
    // Stored before the event, so the owner can call AnswerBeforeNavigate from inside
    // OnBeforeNavigate or at any later time.
    held_[request.id] = HeldRequest{fetchId, Text(params, "networkId"), mainFrame};
    events_->OnBeforeNavigate(request);
}

void ChildBrowser::OnAuthRequired(const Json::Value& params) {
    const std::string fetchId = Text(params, "requestId");
    const Json::Value& challenge = Field(params, "authChallenge");
    Json::Value answer(Json::objectValue);
    answer["requestId"] = fetchId;
    Json::Value response(Json::objectValue);
    const bool proxy = Text(challenge, "source") == "Proxy";
    // One try per request: a proxy that refuses the owner's credentials gets no second guess.
    if (proxy && !user_.empty() && proxyAuthAnswers_[fetchId]++ == 0) {
        response["response"] = "ProvideCredentials";
        response["username"] = user_;
        response["password"] = password_;
    } else {
        response["response"] = "CancelAuth";
        if (proxy && Text(params, "frameId") == targetId_) mainProxyRefused_ = true;
    }
    answer["authChallengeResponse"] = response;
    Send("Fetch.continueWithAuth", answer);
    if (response.isMember("password")) {
        std::string copy = response["password"].asString();
        Wipe(&copy);
    }
}

// Reports a finished page to the owner, reads its title and asks for a picture. A page that failed
// has been reported as an error and gets no completion.
void ChildBrowser::OnLoadFinished() {
    if (mainErrorPage_ || mainErrorReported_) return;  // the browser's own error page is never a page of ours
    // The window's own first page may finish loading only after we attached and asked for another:
    // it is nobody's answer.
    if (location_ == kEmptyAppPage) return;
    BrowserNavigateComplete complete;
    complete.url = Wide(location_);
    // The stored response is used only if it belongs to the address now shown. For a page without
    // a network response, such as about:blank, the status keeps its default and the origin stays
    // empty.
    if (!mainResponse_.url.empty() && mainResponse_.url == location_) {
        complete.status = mainResponse_.status;
        std::string scheme, host;
        int port = 0;
        // Scheme, host and port are filled in only for a verified https response, so the owner can
        // take a host that is set as a confirmed one.
        if (mainResponse_.verified && SplitOrigin(mainResponse_.url, &scheme, &host, &port)) {
            complete.scheme = Wide(scheme);
            complete.host = Wide(host);
            complete.port = port;
        }
    }
    // The title as the document has it now (the target's own notice may lag behind or never come).
    Json::Value title(Json::objectValue);
    title["expression"] = "document.title";
    title["returnByValue"] = true;
    const std::string loaded = location_;
    Send("Runtime.evaluate", title, [this, loaded](bool ok, const Json::Value& result) {
        const Json::Value& value = Field(Field(result, "result"), "value");
        // By the time the answer comes the page may have moved on; comparing addresses keeps a
        // late title from being put on another page.
        if (ok && value.isString() && location_ == loaded) title_ = value.asString();
    });
    events_->OnNavigateComplete(complete);
    CaptureSoon();
}

// Runs inside Dispatch and blocks until the new page is attached, so notices queued meanwhile are
// handled with the new targetId_ and session_ in place.
void ChildBrowser::ReplacePage() {
    // The page closed itself; the dialog keeps a browser area, so a blank page takes its place.
    const std::shared_ptr<DevToolsChannel> channel = channel_;
    Json::Value create(Json::objectValue);
    create["url"] = "about:blank";
    Json::Value result;
    if (!channel->Call("Target.createTarget", create, "", kCallTimeoutMs, &result) ||
        !AttachPage(Text(result, "targetId"))) {
        channel->Fail("the page closed and no other could be opened");
        return;
    }
    // These requests belonged to the closed page and can't be answered any more; the owner's late
    // answers then find no entry and do nothing.
    held_.clear();
    mainRequestId_.clear();
    location_ = "about:blank";
    if (xWindow_) {
        // The new page may sit in another browser window, so the window number used for the bounds
        // is asked for again.
        Json::Value windowFor(Json::objectValue);
        windowFor["targetId"] = targetId_;
        if (channel->Call("Browser.getWindowForTarget", windowFor, "", kCallTimeoutMs, &result)) {
            xWindow_->SetBrowserWindowId(Int(result, "windowId"));
        }
    }
    if (placed_) PlaceWindow();
    events_->OnPageClosedItself();
}

// Asks for a new picture of a headless page; with a window on the screen it does nothing. At most
// one picture is being taken, and any number of requests in the meantime are merged into one that
// follows it.
void ChildBrowser::CaptureSoon() {
    if (!Headless() || channel_ == nullptr) return;
    // A change while a picture is being taken may not be in it (a page that loads meanwhile): one more
    // picture follows.
    if (capturing_) {
        captureAgain_ = true;
        return;
    }
    Json::Value params(Json::objectValue);
    params["format"] = "png";
    // The number tells answers apart. Say 3 got no answer and 4 was asked for: if 3 still comes
    // first it is shown, being newer than 2, and 4 stays under way; if 4 came first, 3 is dropped
    // because 3 > 4 is false.
    const uint64_t capture = ++captures_;
    const auto answered = [this, capture](bool ok, const Json::Value& result) {
        // A late answer to a picture given up on still shows, unless a newer one came first; the picture
        // under way goes on.
        BrowserPicture next;
        if (capture > pictureOf_ && ok && DecodePng(Base64Decode(Text(result, "data")), &next)) {
            picture_ = std::move(next);
            pictureOf_ = capture;
            events_->OnPicture();
        }
        // Only the answer to the latest request ends the wait. A late answer to an older one must
        // not stop the timer that watches over the current one.
        if (capture == captures_) CaptureDone();
    };
    // When the command couldn't be sent no answer will come, so capturing_ must stay false, or
    // later requests would just wait for it.
    if (Send("Page.captureScreenshot", params, answered) == 0) return;
    capturing_ = true;
    SetTimer(window_, kCaptureTimer, kCaptureAnswerMs, nullptr);
}

void ChildBrowser::CaptureDone() {
    KillTimer(window_, kCaptureTimer);
    capturing_ = false;
    if (captureAgain_) {
        // Cleared before asking again, because CaptureSoon may set it anew and this would wipe
        // that out.
        captureAgain_ = false;
        CaptureSoon();
    }
}

void ChildBrowser::CaptureLost() {
    // A timer message may already be in the queue when the timer is removed, so one can arrive
    // with no picture under way.
    if (!capturing_) {
        KillTimer(window_, kCaptureTimer);
        return;
    }
    ReportDiagnostic("browser: the page's picture had no answer in time; asking again");
    // Makes CaptureDone ask at once. The old handler stays in answers_, so an answer that comes
    // after all can still be shown.
    captureAgain_ = true;
    CaptureDone();
}

// Remembers where the browser area is and passes it on only when something changed. While stopped
// it just stores the values, which the handshake applies later.
void ChildBrowser::Place(const RECT& screenRect, bool visible) {
    const bool resized = rect_.right - rect_.left != screenRect.right - screenRect.left ||
                         rect_.bottom - rect_.top != screenRect.bottom - screenRect.top;
    const bool changed =
        !placed_ || resized || rect_.left != screenRect.left || rect_.top != screenRect.top || visible_ != visible;
    rect_ = screenRect;
    visible_ = visible;
    placed_ = true;
    if (changed && channel_ != nullptr) PlaceWindow();
}

// Applies the stored rectangle to the running browser. Headless that means the size of the page
// alone, followed by a new picture once the browser has answered; under X it means the position,
// size and visibility of the real window.
void ChildBrowser::PlaceWindow() {
    // An area that is empty or collapsed would give a width or height of 0 or less; the page gets
    // at least one pixel each way.
    const int width = std::max<int>(1, rect_.right - rect_.left);
    const int height = std::max<int>(1, rect_.bottom - rect_.top);
    if (Headless()) {
        Json::Value metrics(Json::objectValue);
        metrics["width"] = width;
        metrics["height"] = height;
        metrics["deviceScaleFactor"] = 1;
        metrics["mobile"] = false;
        Send("Emulation.setDeviceMetricsOverride", metrics, [this](bool, const Json::Value&) { CaptureSoon(); });
        return;
    }
    if (xWindow_) {
        // A hidden page's window is withdrawn (xWindow_ below), never minimised through the browser: a
        // window manager restores a minimised window in its own time, and bounds sent meanwhile would reach
        // a window still minimised.
        if (visible_) {
            Json::Value bounds(Json::objectValue);
            bounds["windowId"] = xWindow_->BrowserWindowId();
            Json::Value state(Json::objectValue);
            state["windowState"] = "normal";
            bounds["bounds"] = state;
            Send("Browser.setWindowBounds", bounds);
            // Bounds apply only to a normal window: a second call once it is.
            Json::Value place(Json::objectValue);
            place["windowId"] = xWindow_->BrowserWindowId();
            Json::Value box(Json::objectValue);
            box["left"] = static_cast<int>(rect_.left);
            box["top"] = static_cast<int>(rect_.top);
            box["width"] = width;
            box["height"] = height;
            place["bounds"] = box;
            Send("Browser.setWindowBounds", place);
        }
        // Called for a hidden page as well, since withdrawing the window is done here and not by
        // the commands above.
        xWindow_->Follow(rect_, visible_);
    }
}

// The page's name of a key that types nothing. Without it the page sees only a key code, and the
// browser's own handling that goes by the name (Tab moving to the next field) does not happen.
const char* NamedKey(UINT virtualKey) {
    switch (virtualKey) {
        case VK_BACK: return "Backspace";
        case VK_TAB: return "Tab";
        case VK_RETURN: return "Enter";
        case VK_ESCAPE: return "Escape";
        case VK_END: return "End";
        case VK_HOME: return "Home";
        case VK_LEFT: return "ArrowLeft";
        case VK_UP: return "ArrowUp";
        case VK_RIGHT: return "ArrowRight";
        case VK_DOWN: return "ArrowDown";
        case VK_DELETE: return "Delete";
        default: return nullptr;
    }
}

// Passes a key press on, with the text it types where that is known. False means that no browser
// is running and the key was not taken. With Ctrl or Alt held no text is added, so Ctrl+A reaches
// the page as a key code with modifiers and doesn't type an "a".
bool ChildBrowser::ForwardKey(UINT virtualKey, unsigned modifiers) {
    if (channel_ == nullptr) return false;
    const char* named = NamedKey(virtualKey);
    std::string text;
    const bool plain = (modifiers & (kBrowserKeyCtrl | kBrowserKeyAlt)) == 0;
    if (plain && virtualKey >= 'A' && virtualKey <= 'Z') {
        // The virtual key codes of letters are their capital ASCII codes, and the small ones lie
        // 32 higher: 0x41 is 'A', 0x61 is 'a'.
        text = std::string(1, static_cast<char>((modifiers & kBrowserKeyShift) ? virtualKey : virtualKey + 32));
    } else if (plain && ((virtualKey >= '0' && virtualKey <= '9') || virtualKey == ' ')) {
        text = std::string(1, static_cast<char>(virtualKey));
    } else if (plain && virtualKey == 0x0D) {
        // Enter has a name and a text: the carriage return is sent as the typed character along
        // with the name "Enter".
        text = "\r";
    }
    SendKeyPress(virtualKey, modifiers, named != nullptr ? named : text.c_str(), named != nullptr, text);
    return true;
}

bool ChildBrowser::ForwardText(std::u16string_view text) {
    if (channel_ == nullptr) return false;
    // One press per character, so the page's key listeners see each one as typed. A character is one
    // code point: a surrogate pair stays together.
    for (size_t i = 0; i < text.size();) {
        size_t units = 1;
        if (text[i] >= 0xD800 && text[i] < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000) {
            // A surrogate without its partner stays a single unit, and Narrow turns it into
            // U+FFFD.
            units = 2;
        }
        const std::string character = Narrow(text.substr(i, units));
        // Key code 0, as the text doesn't say which key made it; the page gets the character as
        // both key name and text.
        SendKeyPress(0, 0, character.c_str(), false, character);
        i += units;
    }
    return true;
}

void ChildBrowser::SendKeyPress(UINT virtualKey, unsigned modifiers, const char* key, bool keyIsCode,
                                const std::string& text) {
    for (const char* type : {"down", "keyUp"}) {
        const bool down = std::string(type) == "down";
        Json::Value event(Json::objectValue);
        // A press that types something is a keyDown with text; one that types nothing is a
        // rawKeyDown. The loop's "down" is only a local word and is not sent.
        event["type"] = down ? (text.empty() ? "rawKeyDown" : "keyDown") : "keyUp";
        event["windowsVirtualKeyCode"] = static_cast<int>(virtualKey);
        event["nativeVirtualKeyCode"] = static_cast<int>(virtualKey);
        event["modifiers"] = static_cast<int>(modifiers);
        if (key[0] != '\0') {
            event["key"] = key;
            // For the names in NamedKey, such as "Tab" or "ArrowLeft", the key and the code of the
            // web's keyboard events are the same word. For a typed character they differ ("a" and
            // "KeyA"), so no code is sent.
            if (keyIsCode) event["code"] = key;
        }
        if (!text.empty() && down) {
            event["text"] = text;
            event["unmodifiedText"] = text;
        }
        Send("Input.dispatchKeyEvent", event);
    }
    // Typing can change the page without any notice that Dispatch would act on, so each press asks
    // for a picture itself.
    CaptureSoon();
}

}  // namespace

std::unique_ptr<IBrowser> CreateChildBrowser(IBrowserEvents* events, const BrowserOptions& options) {
    return std::make_unique<ChildBrowser>(events, options);
}

// Finds out by trying: it starts a headless browser on a throw-away profile and asks for its
// version. That costs a real start, and a browser that doesn't answer blocks the caller for the
// whole start time limit. The process, its helpers and the profile are cleared away on either
// result.
bool IsChildBrowserAvailable() {
    const std::string program = FindOnPath("chromium");
    if (program.empty()) return false;
    // The version query needs no page and no profile of ours beyond a throw-away one.
    const std::string folder = ProfilesFolder();
    if (folder.empty()) return false;
    std::string pattern = folder + "/p" + std::to_string(getpid()) + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return false;
    bool answered = false;
    HANDLE commandRead = nullptr, commandWrite = nullptr, answerRead = nullptr, answerWrite = nullptr;
    if (CreatePipe(&commandRead, &commandWrite, nullptr, 0) && CreatePipe(&answerRead, &answerWrite, nullptr, 0)) {
        const auto ourWrite = LookupHandleAs<files::FileObject>(commandWrite);
        const auto ourRead = LookupHandleAs<files::FileObject>(answerRead);
        const int writeFd = fcntl(ourWrite->fd(), F_DUPFD_CLOEXEC, 3);
        const int readFd = fcntl(ourRead->fd(), F_DUPFD_CLOEXEC, 3);
        std::vector<std::string> args = {program,
                                         "--remote-debugging-pipe",
                                         "--user-data-dir=" + pattern,
                                         "--no-first-run",
                                         "--headless",
                                         "--disable-background-networking",
                                         "--disable-component-update",
                                         "--disable-sync",
                                         "--disable-extensions"};
        if (geteuid() == 0) args.push_back("--no-sandbox");
        args.push_back("about:blank");
        PROCESS_INFORMATION info{};
        const bool spawned =
            CreateProcessWithProtocolPipes(args, commandRead, answerWrite, &info, ChildEnvironment()) != FALSE;
        CloseHandle(commandRead);
        CloseHandle(answerWrite);
        CloseHandle(commandWrite);
        CloseHandle(answerRead);
        if (spawned) {
            CloseHandle(info.hThread);
            {
                // The wake-up callback is empty because no event window is involved: Call waits
                // for its answer itself. The inner block makes the channel end after the child has
                // been waited for, the same order as in Stop.
                DevToolsChannel channel(writeFd, readFd, {});
                answered = channel.Call("Browser.getVersion", Json::Value(), "", kStartTimeoutMs, nullptr);
                if (answered) channel.Call("Browser.close", Json::Value(), "", kCloseTimeoutMs, nullptr);
                // Without an answer no close was sent, so this wait usually runs out and the child
                // is ended by force.
                if (WaitForSingleObject(info.hProcess, kCloseTimeoutMs) != WAIT_OBJECT_0) {
                    TerminateProcess(info.hProcess, 1);
                    WaitForSingleObject(info.hProcess, kGoneTimeoutMs);
                }
            }
            CloseHandle(info.hProcess);
        } else {
            close(writeFd);
            close(readFd);
        }
    }
    const ULONGLONG deadline = GetTickCount64() + kGoneTimeoutMs;
    // As in Stop, the helpers have to be gone before their profile is deleted; the deadline keeps
    // a process that won't end from holding up the caller for good.
    for (std::vector<pid_t> left = ProcessesOfProfile(pattern); !left.empty() && GetTickCount64() < deadline;
         left = ProcessesOfProfile(pattern)) {
        for (pid_t pid : left) kill(pid, SIGKILL);
        Sleep(10);
    }
    std::error_code ignored;
    std::filesystem::remove_all(pattern, ignored);
    return answered;
}

}  // namespace vesku::platform::gui::detail
