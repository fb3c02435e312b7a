// NTLM challenge messages as a server or proxy sends them (already Base64-decoded): parsed, and when
// they parse, answered with an authenticate message as the client would.
#include "platform/security/ntlm.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly the input's size, so a read past the message is a reported overflow.
    std::vector<BYTE> message(data, data + size);
    JUXNtlmChallenge challenge;
    if (!JUXNtlmParseChallenge(message.data(), message.size(), &challenge)) return 0;
    std::vector<BYTE> answer;
    (void)JUXNtlmAuthenticateMessage(challenge, u"user", u"DOMAIN", u"password", &answer);
    return 0;
}
