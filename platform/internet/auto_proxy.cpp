#include "platform/internet/auto_proxy.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/handle.h"
#include "platform/base/last_error.h"
#include "platform/crash/crash_report.h"
#include "platform/files/files.h"
#include "platform/internet/proxy_eval_messages.h"
#include "platform/memory/local_memory.h"
#include "platform/process/module_path.h"
#include "platform/process/process.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace {

namespace messages = vesku::platform::proxy_eval;

constexpr size_t kScriptLimit = 1u << 20;
// Room for any address text a callback gives (IPv4 needs 16; the Ex forms may list several).
constexpr DWORD kAnswerRoom = 1024;

// The script the calling thread initialised, and whom to ask for lookups.
struct ThreadScript {
    bool ready = false;
    std::string text;
    const AutoProxyHelperVtbl* callbacks = nullptr;
};
thread_local ThreadScript t_script;

std::u16string Utf8ToWide(const std::string& text) {
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (size <= 0) return std::u16string();
    std::u16string out(static_cast<size_t>(size), u'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), size);
    out.resize(static_cast<size_t>(size - 1));
    return out;
}

std::string WideToUtf8(const std::u16string& text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return std::string();
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), size, nullptr, nullptr);
    out.resize(static_cast<size_t>(size - 1));
    return out;
}

// The script file's text; false with the last error set.
bool ReadScriptFile(const char* path, std::string* text) {
    const std::u16string wide = Utf8ToWide(path);
    HANDLE file = CreateFileW(reinterpret_cast<LPCWSTR>(wide.c_str()), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    // One byte more than allowed tells a script at the limit from one above it.
    text->assign(kScriptLimit + 1, '\0');
    DWORD got = 0;
    const BOOL read = ReadFile(file, text->data(), static_cast<DWORD>(text->size()), &got, nullptr);
    const DWORD error = GetLastError();
    CloseHandle(file);
    if (!read) {
        SetLastError(error);
        return false;
    }
    if (got > kScriptLimit) {
        SetLastError(ERROR_FILE_TOO_LARGE);
        return false;
    }
    text->resize(got);
    return true;
}

// The evaluator's path: beside the running executable.
std::string EvaluatorPath() {
    std::vector<WCHAR> buffer(4096);
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0 || length >= buffer.size()) return std::string();
    std::string path = WideToUtf8(std::u16string(buffer.data(), length));
    const size_t slash = path.rfind('/');
    path = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    return path + vesku::platform::kProxyEvaluatorName;
}

// One message from the evaluator; type 0 marks the end of its output (it ended, or broke the rules).
struct Message {
    char type = 0;
    std::string payload;
};

// Collects the evaluator's messages on a thread of its own, so the waiting thread can watch the
// clock while the script runs.
class MessageReader {
public:
    explicit MessageReader(HANDLE pipe)
        : pipe_(pipe), thread_([this] {
              vesku::platform::AlternateSignalStack alternate;
              Run();
          }) {}
    ~MessageReader() { thread_.join(); }  // ends once the evaluator's output is closed

    // The next message, or false when the clock reached deadline first.
    bool Next(uint64_t deadline, Message* message) {
        std::unique_lock lock(mutex_);
        if (!vesku::platform::ClockWaitUntil(lock, cv_, deadline, [this] { return !queue_.empty(); })) return false;
        *message = std::move(queue_.front());
        queue_.pop_front();
        return true;
    }

private:
    void Run() {
        for (;;) {
            Message message;
            if (!ReadMessage(&message)) message = Message{};
            const bool end = message.type == 0;
            {
                std::lock_guard lock(mutex_);
                queue_.push_back(std::move(message));
            }
            cv_.notify_all();
            if (end) return;
        }
    }

    // A pipe hands over what has arrived so far: a message larger than what the pipe holds at once
    // comes in several reads, so each part is read until its stated length or the end of the output.
    bool ReadFull(void* buffer, DWORD size) {
        auto* at = static_cast<unsigned char*>(buffer);
        while (size > 0) {
            DWORD got = 0;
            if (!ReadFile(pipe_, at, size, &got, nullptr) || got == 0) return false;
            at += got;
            size -= got;
        }
        return true;
    }

    bool ReadMessage(Message* message) {
        unsigned char header[messages::kHeaderSize];
        if (!ReadFull(header, sizeof header)) return false;
        const uint32_t size = messages::PayloadSize(header);
        if (size > messages::kMaxReply) return false;
        message->type = static_cast<char>(header[0]);
        message->payload.assign(size, '\0');
        return ReadFull(message->payload.data(), size);
    }

    HANDLE pipe_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Message> queue_;
    std::thread thread_;
};

// A callback's text answer: the buffer when it answered 0, else nothing.
template <class Call>
std::string TextAnswer(Call call) {
    char buffer[kAnswerRoom] = {};
    DWORD size = sizeof buffer;
    if (call(buffer, &size) != 0) return std::string();
    buffer[sizeof buffer - 1] = 0;
    return buffer;
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('\n', start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

// Answers one lookup with the thread's callbacks. Unknown functions and missing callbacks answer
// nothing, as a lookup that failed.
std::string AnswerQuery(const std::string& query) {
    std::vector<std::string> args = SplitLines(query);
    const AutoProxyHelperVtbl* f = t_script.callbacks;
    const std::string name = args[0];
    args.resize(4);  // absent arguments read as empty texts
    char* a1 = args[1].data();
    char* a2 = args[2].data();
    char* a3 = args[3].data();
    auto yesNo = [](bool value) { return std::string(value ? "1" : "0"); };
    if (f == nullptr) return std::string();
    if (name == "dnsResolve" && f->ResolveHostName) {
        return TextAnswer([&](char* b, DWORD* s) { return f->ResolveHostName(a1, b, s); });
    }
    if (name == "isResolvable" && f->IsResolvable) return yesNo(f->IsResolvable(a1));
    if (name == "myIpAddress" && f->GetIPAddress) return TextAnswer(f->GetIPAddress);
    if (name == "isInNet" && f->IsInNet) return yesNo(f->IsInNet(a1, a2, a3));
    if (name == "dnsResolveEx" && f->ResolveHostNameEx) {
        return TextAnswer([&](char* b, DWORD* s) { return f->ResolveHostNameEx(a1, b, s); });
    }
    if (name == "isResolvableEx" && f->IsResolvableEx) return yesNo(f->IsResolvableEx(a1));
    if (name == "myIpAddressEx" && f->GetIPAddressEx) return TextAnswer(f->GetIPAddressEx);
    if (name == "isInNetEx" && f->IsInNetEx) return yesNo(f->IsInNetEx(a1, a2));
    if (name == "sortIpAddressList" && f->SortIpList) {
        return TextAnswer([&](char* b, DWORD* s) { return f->SortIpList(a1, b, s); });
    }
    return std::string();
}

bool Send(HANDLE pipe, char type, const std::string& payload) {
    const std::string bytes = messages::EncodeMessage(type, payload);
    DWORD written = 0;
    return WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
}

// "<UTC ms> <offset s>" from the platform clock, so tests fix the date the script sees.
std::string TimeText() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const uint64_t ticks = vesku::platform::FileTimeToUint64(now);
    const int64_t ms =
        static_cast<int64_t>(ticks / 10000) - static_cast<int64_t>(vesku::platform::kFileTimeUnixEpoch / 10000);
    return std::to_string(ms) + " " + std::to_string(vesku::platform::GetUtcOffsetSeconds());
}

// The running evaluator: its process and our ends of its pipes.
class Evaluator {
public:
    ~Evaluator() {
        if (info_.hProcess != nullptr) {
            // Whatever happened, it must not outlive the evaluation.
            TerminateProcess(info_.hProcess, 1);
            WaitForSingleObject(info_.hProcess, INFINITE);
        }
        for (HANDLE h : {toChild_, info_.hThread, info_.hProcess}) {
            if (h != nullptr) CloseHandle(h);
        }
        reader_.reset();  // its pipe end is closed below, after the thread has ended
        if (fromChild_ != nullptr) CloseHandle(fromChild_);
    }

    bool Start() {
        std::string path = EvaluatorPath();
        if (path.empty()) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return false;
        }
        HANDLE inRead = nullptr, outWrite = nullptr;
        if (!CreatePipe(&inRead, &toChild_, nullptr, 0)) return false;
        if (!CreatePipe(&fromChild_, &outWrite, nullptr, 0)) {
            CloseHandle(inRead);
            return false;
        }
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = inRead;
        startup.hStdOutput = outWrite;
        std::u16string line = Utf8ToWide("\"" + path + "\"");
        const BOOL started = CreateProcessW(nullptr, reinterpret_cast<LPWSTR>(line.data()), nullptr, nullptr, FALSE, 0,
                                            nullptr, nullptr, &startup, &info_);
        const DWORD error = GetLastError();
        // The child holds its own copies; ours would keep its input open and our reads from ending.
        CloseHandle(inRead);
        CloseHandle(outWrite);
        if (!started) {
            info_ = PROCESS_INFORMATION{};
            SetLastError(error);
            return false;
        }
        reader_ = std::make_unique<MessageReader>(fromChild_);
        return true;
    }

    // Sends the request and serves lookups until the answer comes; false with the last error set.
    bool Run(const std::string& url, const std::string& host, std::string* answer) {
        const uint64_t deadline = vesku::platform::DeadlineAfter(vesku::platform::kProxyScriptTimeLimitMs);
        if (!Send(toChild_, messages::kTime, TimeText()) || !Send(toChild_, messages::kScript, t_script.text) ||
            !Send(toChild_, messages::kUrl, url) || !Send(toChild_, messages::kHost, host)) {
            SetLastError(ERROR_INTERNET_BAD_AUTO_PROXY_SCRIPT);
            return false;
        }
        for (;;) {
            Message message;
            if (!reader_->Next(deadline, &message)) {
                SetLastError(ERROR_TIMEOUT);
                return false;
            }
            if (message.type == messages::kQuery) {
                if (!Send(toChild_, messages::kAnswer, AnswerQuery(message.payload))) break;
            } else if (message.type == messages::kResult) {
                *answer = std::move(message.payload);
                return true;
            } else {
                break;  // its failure, its end, or a message it may not send
            }
        }
        SetLastError(ERROR_INTERNET_BAD_AUTO_PROXY_SCRIPT);
        return false;
    }

private:
    PROCESS_INFORMATION info_{};
    HANDLE toChild_ = nullptr;
    HANDLE fromChild_ = nullptr;
    std::unique_ptr<MessageReader> reader_;
};

}  // namespace

BOOL InternetInitializeAutoProxyDll(DWORD version, LPSTR downloadedTempFile, LPSTR, AutoProxyHelperFunctions* callbacks,
                                    AUTO_PROXY_SCRIPT_BUFFER* scriptBuffer) {
    t_script = ThreadScript{};
    std::string text;
    if (version != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (scriptBuffer != nullptr && scriptBuffer->lpszScriptBuffer != nullptr) {
        const char* start = scriptBuffer->lpszScriptBuffer;
        const void* nul = std::memchr(start, 0, scriptBuffer->dwScriptBufferSize);
        text.assign(start, nul != nullptr ? static_cast<const char*>(nul) - start : scriptBuffer->dwScriptBufferSize);
        if (text.size() > kScriptLimit) {
            SetLastError(ERROR_FILE_TOO_LARGE);
            return FALSE;
        }
    } else if (downloadedTempFile != nullptr) {
        if (!ReadScriptFile(downloadedTempFile, &text)) return FALSE;
    } else {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    t_script.text = std::move(text);
    t_script.callbacks = callbacks != nullptr ? callbacks->lpVtbl : nullptr;
    t_script.ready = true;
    return TRUE;
}

BOOL InternetGetProxyInfo(LPCSTR url, DWORD urlLength, LPSTR hostName, DWORD hostNameLength, LPSTR* proxyHostName,
                          DWORD* proxyHostNameLength) {
    if (!t_script.ready || url == nullptr || hostName == nullptr || proxyHostName == nullptr ||
        proxyHostNameLength == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::string urlText(url, strnlen(url, urlLength));
    const std::string hostText(hostName, strnlen(hostName, hostNameLength));
    Evaluator evaluator;
    std::string answer;
    if (!evaluator.Start() || !evaluator.Run(urlText, hostText, &answer)) return FALSE;
    auto* copy = static_cast<char*>(LocalAlloc(LMEM_FIXED, answer.size() + 1));
    if (copy == nullptr) return FALSE;
    std::memcpy(copy, answer.c_str(), answer.size() + 1);
    *proxyHostName = copy;
    *proxyHostNameLength = static_cast<DWORD>(answer.size() + 1);
    return TRUE;
}

BOOL InternetDeInitializeAutoProxyDll(LPSTR, DWORD) {
    t_script = ThreadScript{};
    return TRUE;
}
