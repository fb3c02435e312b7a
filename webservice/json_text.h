// The JSON text of request and answer bodies, on the one JSON library with settings pinned here so
// that a library default never changes what goes on the wire.
//
// Writing: compact (no spaces, no line breaks inside the document), members in ascending byte order
// of their names, UTF-8 kept as is, and one "\n" after the document; a null value is "null\n".
// Reading: the library's default grammar (comments allowed, trailing text ignored) with its nesting
// bound; anything the reader refuses, including a document nested past the bound, is a failed parse
// and never an exception. Both are stateless and safe on any thread.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <string>

#include "runtime/text/ref_string.h"

// The body text of a value, "\n" included.
TJUXStringA WriteJsonBody(const Json::Value& value);

// The text a request record writes in place of its one secret member, so that the secret never
// enters a JSON value or the library's own strings (see WriteJsonBodyWithSecret).
inline constexpr char kFSJsonSecretPlaceholder[] = "\x01secret\x01";

// The body text of a value whose one string member is kFSJsonSecretPlaceholder, with `secret`
// written there as a JSON string: built in wiped memory, the secret copied straight from its secure
// string. False (body empty) when the placeholder is not there exactly once or memory is short.
bool WriteJsonBodyWithSecret(const Json::Value& value, const TJUXSecureStringA& secret, TJUXSecureStringA& body);

// Parses `length` bytes of text into `out`; false (out null) when they are not one JSON document.
bool ParseJsonText(const char* text, size_t length, Json::Value& out);

// Replaces, at any depth, the value of every object member named AuthCode, DataKey, Password or
// password by the text "{...}": the form in which request and answer values may be logged. The
// replaced texts are wiped first.
void MaskSecretMembers(Json::Value& value);

// Overwrites with zeros, at any depth, the bytes of every string the value holds (member names
// stay): an answer's secrets do not outlive the parsed document on the heap. The strings keep their
// lengths.
void WipeJsonStrings(Json::Value& value);
