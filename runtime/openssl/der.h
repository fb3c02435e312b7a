// A small DER reader and writer: just what the host certificate and the PKCS#1 private-key structure need.
//
// Reading never trusts a length: every element's content is checked to lie inside the data before it is
// used. Writing produces definite lengths in the shortest of three forms (below 128: one byte; below 256:
// 0x81 and one byte; below 65536: 0x82 and two bytes big-endian); longer elements are refused.
// The functions keep no state; buffers belong to their callers.
#pragma once

#include <cstddef>

#include "platform/base/types.h"
#include "runtime/containers/buffer.h"

inline constexpr BYTE kJUXDerInteger = 0x02;
inline constexpr BYTE kJUXDerBitString = 0x03;
inline constexpr BYTE kJUXDerOctetString = 0x04;
inline constexpr BYTE kJUXDerSequence = 0x30;
inline constexpr BYTE kJUXDerSet = 0x31;
inline constexpr size_t kJUXDerMaxContent = 0xFFFF;

// A run of bytes inside some data.
struct JUXDerSpan {
    const BYTE* data = nullptr;
    size_t length = 0;
};

// Reads the header at *p (short form or one or two length bytes) whose tag must be `tag`. On success *p is
// the content's start, *contentLength its length, and the result true: the whole content lies before `end`.
// False (with *p unchanged) on another tag, a malformed length or content that runs past `end`.
bool JUXDerReadHeader(const BYTE** p, const BYTE* end, BYTE tag, size_t* contentLength);

// Reads an INTEGER at *p: *value receives its content with leading zero bytes skipped while more than one
// remain; *p moves past it. False as JUXDerReadHeader, or for an empty INTEGER.
bool JUXDerReadInteger(const BYTE** p, const BYTE* end, JUXDerSpan* value);

// The size of a whole element (header and content) of a content length; 0 above kJUXDerMaxContent.
size_t JUXDerElementSize(size_t contentLength);

// Appends a header. False (nothing appended) above kJUXDerMaxContent or when the buffer cannot grow.
bool JUXDerAppendHeader(TJUXByteBuffer* out, BYTE tag, size_t contentLength);

// Appends one byte; false when the buffer cannot grow.
bool JUXDerAppendByte(TJUXByteBuffer* out, BYTE value);

// The element size of an INTEGER of a non-negative magnitude (big-endian, or little-endian when the flag is
// set). Leading zero bytes of the magnitude are not written (at least one byte is), and a 0x00 goes in front
// when the first written byte has its top bit set. 0 for an empty magnitude or one too long.
size_t JUXDerIntegerSize(const BYTE* magnitude, size_t length, bool littleEndian);

// Appends the INTEGER that JUXDerIntegerSize measures; false (nothing appended) when it cannot.
bool JUXDerAppendInteger(TJUXByteBuffer* out, const BYTE* magnitude, size_t length, bool littleEndian);

// The eight INTEGERs of a PKCS#1 RSAPrivateKey, in order: modulus, public exponent, private exponent,
// prime 1, prime 2, exponent 1, exponent 2, coefficient.
inline constexpr int kJUXRsaPrivateKeyParts = 8;

// Walks an RSAPrivateKey: a SEQUENCE of version 0 and the eight INTEGERs, which must end exactly where the
// SEQUENCE ends. Fills parts[] with their magnitudes (pointers into `der`). False on any deviation.
bool JUXDerReadRsaPrivateKey(const BYTE* der, size_t length, JUXDerSpan parts[kJUXRsaPrivateKeyParts]);

// Appends an RSAPrivateKey built from eight magnitudes given little-endian. False (nothing appended) when an
// element would be too long or the buffer cannot grow.
bool JUXDerAppendRsaPrivateKey(TJUXByteBuffer* out, const JUXDerSpan littleEndianParts[kJUXRsaPrivateKeyParts]);
