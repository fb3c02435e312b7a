// Update-signature verification: whether a text was signed by our update signer. The updater calls it
// on the version information it downloads before it believes any of it.
//
// The signature is a detached PKCS#7 signed-data structure in PEM form. It must verify with one of the
// trust anchors' own public keys (tried in order; the certificates inside the signature are not
// consulted, nor are chains or dates) and its first signer must use SHA-256. Stateless; any thread.
#pragma once

#include <cstddef>

#include "runtime/log/updater_log.h"

// The program's anchors (PEM texts) in trial order.
const char* const* JUXUpdateAnchors(size_t* count);

// Verifies `signature` over the bytes of `data` (without its NUL) against the program's anchors. False
// after one Error line through JUXUpdaterLog with `log`: "Version signature failed to verify: <reason>."
// carrying the reason of the last anchor tried.
bool JUXVerifyDigitalSignature(const char* data, const char* signature, const JUXUpdaterLogFacility* log);

// The same against the given anchors (tests pass anchors made at test time).
bool JUXVerifyDigitalSignatureWith(const char* data, const char* signature, const JUXUpdaterLogFacility* log,
                                   const char* const* anchors, size_t anchorCount);
