// vesku-proxy-eval: runs one proxy configuration script for one URL and exits.
//
// The parent (platform/internet/auto_proxy.cpp) starts it with pipes as its standard input and output and
// talks to it in the messages of platform/internet/proxy_eval_messages.h. A script is outside input, so it
// runs here rather than in the client: the address space is capped first thing, the script's heap
// is capped through the engine's allocator, lookups are asked of the parent (there is no network
// use here), and the parent kills the process when it runs too long.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "duktape.h"
#include "platform/internet/proxy_eval_messages.h"
#include "platform/programs/proxy_eval/script_functions.h"

namespace {

namespace messages = vesku::platform::proxy_eval;

// Room for the engine, the script's text and its data; the heap cap below stops a script first.
constexpr rlim_t kAddressSpaceLimit = 512ull << 20;
constexpr size_t kHeapLimit = 32u << 20;

// Exit codes: the parent logs them when no result message came.
constexpr int kExitProtocol = 2;
constexpr int kExitEngine = 3;

bool ReadExact(void* buffer, size_t size) {
    auto* out = static_cast<char*>(buffer);
    while (size > 0) {
        const ssize_t n = read(STDIN_FILENO, out, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool WriteAll(const std::string& bytes) {
    const char* from = bytes.data();
    size_t size = bytes.size();
    while (size > 0) {
        const ssize_t n = write(STDOUT_FILENO, from, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        from += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool Send(char type, const std::string& payload) { return WriteAll(messages::EncodeMessage(type, payload)); }

// The next message, which must be of the expected type.
bool Receive(char expected, std::string* payload) {
    unsigned char header[messages::kHeaderSize];
    if (!ReadExact(header, sizeof header) || static_cast<char>(header[0]) != expected) return false;
    const uint32_t size = messages::PayloadSize(header);
    if (size > messages::kMaxPayload) return false;
    payload->assign(size, '\0');
    return size == 0 || ReadExact(payload->data(), size);
}

// The sanitizers reserve terabytes of address space for their shadow memory, so under them only
// the heap cap holds.
void LimitAddressSpace() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    const rlimit limit{kAddressSpaceLimit, kAddressSpaceLimit};
    setrlimit(RLIMIT_AS, &limit);
#endif
}

// The script's heap: each block carries its size in front, so the total can be kept under the cap.
struct Heap {
    size_t used = 0;
};
constexpr size_t kBlockHeader = alignof(std::max_align_t);

void* HeapAlloc(void* data, duk_size_t size) {
    auto* heap = static_cast<Heap*>(data);
    if (size == 0) return nullptr;
    if (size > kHeapLimit - heap->used) return nullptr;
    auto* block = static_cast<char*>(std::malloc(size + kBlockHeader));
    if (block == nullptr) return nullptr;
    std::memcpy(block, &size, sizeof size);
    heap->used += size;
    return block + kBlockHeader;
}

void HeapFree(void* data, void* pointer) {
    if (pointer == nullptr) return;
    auto* block = static_cast<char*>(pointer) - kBlockHeader;
    size_t size;
    std::memcpy(&size, block, sizeof size);
    static_cast<Heap*>(data)->used -= size;
    std::free(block);
}

void* HeapRealloc(void* data, void* pointer, duk_size_t size) {
    if (pointer == nullptr) return HeapAlloc(data, size);
    if (size == 0) {
        HeapFree(data, pointer);
        return nullptr;
    }
    auto* heap = static_cast<Heap*>(data);
    auto* block = static_cast<char*>(pointer) - kBlockHeader;
    size_t old;
    std::memcpy(&old, block, sizeof old);
    if (size > old && size - old > kHeapLimit - heap->used) return nullptr;
    auto* grown = static_cast<char*>(std::realloc(block, size + kBlockHeader));
    if (grown == nullptr) return nullptr;
    std::memcpy(grown, &size, sizeof size);
    heap->used = heap->used - old + size;
    return grown + kBlockHeader;
}

// Errors the engine cannot throw into the script end the program; the parent sees the failure.
void Fatal(void*, const char* message) {
    Send(messages::kFailure, std::string("fatal: ") + (message != nullptr ? message : ""));
    _exit(kExitEngine);
}

// The wall time the parent passed in.
struct Clock {
    double utcMs = 0;
    double offsetSeconds = 0;
};
Clock g_clock;

// __veskuAsk(name, args...): one lookup asked of the parent; its answer text. The engine throws by
// a long jump, so no object with a destructor may be alive when it does.
duk_ret_t Ask(duk_context* ctx) {
    bool answered = false;
    {
        const duk_idx_t count = duk_get_top(ctx);
        std::string query;
        for (duk_idx_t i = 0; i < count; ++i) {
            if (i > 0) query += '\n';
            query += duk_safe_to_string(ctx, i);
        }
        std::string answer;
        answered = Send(messages::kQuery, query) && Receive(messages::kAnswer, &answer);
        if (answered) duk_push_lstring(ctx, answer.data(), answer.size());
    }
    if (!answered) return duk_error(ctx, DUK_ERR_ERROR, "the parent gave no answer");
    return 1;
}

duk_ret_t Now(duk_context* ctx) {
    duk_push_number(ctx, g_clock.utcMs);
    return 1;
}

duk_ret_t Offset(duk_context* ctx) {
    duk_push_number(ctx, g_clock.offsetSeconds);
    return 1;
}

void Define(duk_context* ctx, const char* name, duk_c_function function, duk_idx_t arguments) {
    duk_push_c_function(ctx, function, arguments);
    duk_put_global_string(ctx, name);
}

// Compiles and runs text; false with the error text on the stack's top replaced into *error.
bool Run(duk_context* ctx, const std::string& text, const char* name, std::string* error) {
    duk_push_string(ctx, name);
    if (duk_pcompile_lstring_filename(ctx, 0, text.data(), text.size()) != 0 || duk_pcall(ctx, 0) != 0) {
        *error = duk_safe_to_string(ctx, -1);
        duk_pop(ctx);
        return false;
    }
    duk_pop(ctx);
    return true;
}

// FindProxyForURL(url, host) as text; false with the error text.
bool Evaluate(duk_context* ctx, const std::string& script, const std::string& url, const std::string& host,
              std::string* answer) {
    Define(ctx, "__veskuAsk", Ask, DUK_VARARGS);
    Define(ctx, "__veskuNow", Now, 0);
    Define(ctx, "__veskuOffset", Offset, 0);
    if (!Run(ctx, vesku::proxy_eval::kScriptFunctions, "functions", answer)) return false;
    if (!Run(ctx, script, "script", answer)) return false;
    if (!duk_get_global_string(ctx, "FindProxyForURL") || !duk_is_function(ctx, -1)) {
        *answer = "the script defines no FindProxyForURL";
        return false;
    }
    duk_push_lstring(ctx, url.data(), url.size());
    duk_push_lstring(ctx, host.data(), host.size());
    const bool ok = duk_pcall(ctx, 2) == 0;
    *answer = duk_safe_to_string(ctx, -1);
    duk_pop(ctx);
    return ok;
}

bool ParseClock(const std::string& text) {
    char* end = nullptr;
    g_clock.utcMs = std::strtod(text.c_str(), &end);
    if (end == text.c_str()) return false;
    const char* rest = end;
    g_clock.offsetSeconds = std::strtod(rest, &end);
    return end != rest;
}

}  // namespace

int main() {
    LimitAddressSpace();
    std::string time, script, url, host;
    if (!Receive(messages::kTime, &time) || !ParseClock(time) || !Receive(messages::kScript, &script) ||
        !Receive(messages::kUrl, &url) || !Receive(messages::kHost, &host)) {
        return kExitProtocol;
    }
    Heap heap;
    duk_context* ctx = duk_create_heap(HeapAlloc, HeapRealloc, HeapFree, &heap, Fatal);
    if (ctx == nullptr) {
        Send(messages::kFailure, "no heap for the script engine");
        return kExitEngine;
    }
    std::string answer;
    const bool ok = Evaluate(ctx, script, url, host, &answer);
    duk_destroy_heap(ctx);
    return Send(ok ? messages::kResult : messages::kFailure, answer) ? 0 : kExitProtocol;
}
