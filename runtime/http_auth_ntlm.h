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
#include <vector>

#include "platform/types.h"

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
