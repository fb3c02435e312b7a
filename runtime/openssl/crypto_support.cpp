/*
 * Passes log lines to a replaceable sink and draws random bytes from the platform; zero bytes
 * succeed without asking it.
 */
#include "runtime/openssl/crypto_support.h"

#include <atomic>

#include "platform/random.h"

namespace {
std::atomic<JUXCryptoLogSink> g_sink{nullptr};
}

void JUXCryptoLogLine(DWORD level, const char* tag, const char* subTag, const char* text) {
    // Loaded once, so the null check and the call use the same pointer.
    JUXCryptoLogSink sink = g_sink.load(std::memory_order_acquire);
    if (sink != nullptr) sink(level, tag, subTag, text);
}

JUXCryptoLogSink JUXSetCryptoLogSink(JUXCryptoLogSink sink) { return g_sink.exchange(sink); }

bool JUXCryptoRandomBytes(void* buffer, size_t length) {
    return length == 0 || vesku::platform::SystemRandomBytes(buffer, length);
}
