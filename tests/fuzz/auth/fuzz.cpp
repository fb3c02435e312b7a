// Authentication challenges of a server or proxy: the header block of a 401 or 407 answer, read for the
// offered schemes as the authentication step does, then the NTLM token of the second leg decoded and
// parsed as the challenge message it should be.
#include <vector>

#include "platform/security/ntlm.h"
#include "runtime/net/http_auth.h"
#include "runtime/text/encoding.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = vesku::fuzz::Text(data, size);
    const TJUXStringA headers(text.c_str());
    for (const char* name : {"WWW-Authenticate", "Proxy-Authenticate"}) {
        JUXAuthChallenge challenge;
        JUXParseAuthChallenges(headers, name, &challenge);
        (void)JUXChooseAuthScheme(challenge, true);
        if (challenge.ntlmToken.IsEmpty()) continue;
        const int length = challenge.ntlmToken.GetLength();
        std::vector<BYTE> token(static_cast<size_t>(length) / 4 * 3 + 3);
        const int decoded =
            JUXBase64Decode(challenge.ntlmToken.CStr(), length, token.data(), static_cast<int>(token.size()));
        if (decoded <= 0 || static_cast<size_t>(decoded) > token.size()) continue;
        JUXNtlmChallenge parsed;
        (void)JUXNtlmParseChallenge(token.data(), static_cast<size_t>(decoded), &parsed);
    }
    return 0;
}
