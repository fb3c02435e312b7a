// NTLMv2 computations for HTTP authentication: the one-way function of the password and the NTLMv2
// and LMv2 responses over a server's challenge, time stamp and target information. LM and NTLMv1 are
// never computed.
//
// Model: MD5 and HMAC-MD5 come from OpenSSL's default provider; MD4 from its legacy provider, loaded
// once into a private library context so the process's default context stays untouched. When the
// legacy provider cannot be loaded, JUXNtlmAvailable() is false and NTLM is not offered (Basic still
// works).
//
// Threads: the private context is made once (thread-safe); the functions keep no other state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/types.h"

// Whether MD4 can be computed (the legacy provider loaded into the private context).
bool JUXNtlmAvailable();

// NTOWFv2: HMAC-MD5 keyed with MD4(UTF-16LE password) over UTF-16LE (upper-cased user + domain). The
// texts are UTF-16; false when MD4 or HMAC fails.
bool JUXNtlmOwfV2(const char16_t* user, const char16_t* domain, const char16_t* password, BYTE key[16]);

// The NTLMv2 response (NTProofStr followed by the client blob: 1, 1, 6 zero bytes, time stamp,
// client challenge, 4 zero bytes, target information, 4 zero bytes) and the 24-byte LMv2 response
// (HMAC over server and client challenge, then the client challenge).
bool JUXNtlmV2Responses(const BYTE key[16], const BYTE serverChallenge[8], const BYTE clientChallenge[8],
                        uint64_t timestamp, const std::vector<BYTE>& targetInfo, std::vector<BYTE>* ntResponse,
                        std::vector<BYTE>* lmResponse);

// The largest token the NTLM exchange accepts from a peer.
inline constexpr size_t kJUXNtlmMaxToken = 2888;

// What a peer's challenge message carries.
struct JUXNtlmChallenge {
    BYTE serverChallenge[8] = {};
    uint32_t flags = 0;
    std::vector<BYTE> targetInfo;
    bool hasTimestamp = false;
    uint64_t timestamp = 0;
};

// The first message of the exchange (Unicode, NTLM, extended session security, target requested).
std::vector<BYTE> JUXNtlmNegotiateMessage();

// Parses a challenge message; false when it is malformed (wrong signature or type, fields outside it).
bool JUXNtlmParseChallenge(const BYTE* data, size_t size, JUXNtlmChallenge* challenge);

// The authenticate message: NTLMv2 and LMv2 responses with a client challenge from the system's random
// source and the challenge's time stamp (the clock's when it has none). False when a computation fails.
bool JUXNtlmAuthenticateMessage(const JUXNtlmChallenge& challenge, const std::u16string& user,
                                const std::u16string& domain, const std::u16string& password,
                                std::vector<BYTE>* message);

// "domain\user" and "user@domain" into user and domain; otherwise all of it is the user.
void JUXNtlmSplitUser(const std::u16string& text, std::u16string* user, std::u16string* domain);
