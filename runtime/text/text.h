// Text primitives: free functions over NUL-terminated and counted texts, narrow (UTF-8, the ANSI
// code page here) and wide (UTF-16): lengths, ordinal and case-insensitive comparison, prefix and
// suffix tests, search, wildcard matching, bounded copy and in-buffer editing, tokenising,
// trimming, POSIX path joining with normalisation, and reading one attribute out of markup.
//
// Stateless, allocation-free, callable from any thread. A text is a pointer plus, where the
// function takes one, a length in characters; -1 measures up to the NUL; a null pointer reads as
// the empty text. Producers follow the return convention of runtime/text/encoding.h (result below the
// size: success and length; otherwise the size needed; always terminated). Case-insensitive
// comparison is the platform's (CompareStringA/W with NORM_IGNORECASE, lstrcmpiA/W): ordinal over
// simple case folding, the same under every locale.
#pragma once

#include "platform/base/types.h"

// --- Lengths, equality and comparison ----------------------------------------------------------

int JUXStrLenA(const char* text);
int JUXStrLenW(const WCHAR* text);
// Ordinal equality; null equals the empty text.
bool JUXStrEqualA(const char* a, const char* b);
bool JUXStrEqualW(const WCHAR* a, const WCHAR* b);
// Equality ignoring case (lstrcmpiA).
bool JUXStrEqualIA(const char* a, const char* b);
// -1, 0 or 1 comparing text1 with text2 ignoring case. Runs between NULs are compared as wholes;
// where only one text has a NUL, the other is the greater; when one text is a prefix of the
// other, the shorter is the smaller.
int JUXStrNCmpIA(const char* text1, int length1, const char* text2, int length2);
int JUXStrNCmpIW(const WCHAR* text1, int length1, const WCHAR* text2, int length2);
// Both texts have at least n characters and their first n compare equal ignoring case.
bool JUXStrNEqualIA(const char* text1, const char* text2, int n);
bool JUXStrNEqualIW(const WCHAR* text1, const WCHAR* text2, int n);
// The text begins with the first n characters of the prefix (-1: all of it).
bool JUXStrHasPrefixA(const char* prefix, int n, const char* text);
bool JUXStrHasPrefixW(const WCHAR* prefix, int n, const WCHAR* text);
bool JUXStrHasPrefixIW(const WCHAR* prefix, int n, const WCHAR* text);
// The text (length or -1) is at least as long as the suffix (n or -1) and ends with it.
bool JUXStrHasSuffixW(const WCHAR* suffix, int n, const WCHAR* text, int length);
bool JUXStrHasSuffixIA(const char* suffix, int n, const char* text, int length);
bool JUXStrHasSuffixIW(const WCHAR* suffix, int n, const WCHAR* text, int length);

// --- Search ------------------------------------------------------------------------------------

// Index of the first occurrence of the character; -1 when absent or the text is null.
int JUXStrChrA(const char* text, char character);
// Index of the first character of the text that is in the set; -1 when none or either is null.
int JUXStrFindAnyA(const char* set, const char* text);
int JUXStrFindAnyW(const WCHAR* set, const WCHAR* text);
// Index of the last character of the text in the set; -1 when none, for an empty set or text.
int JUXStrFindLastAnyA(const char* text, const char* set);
// Index of the first occurrence of the counted pattern in the counted text; 0 for an empty
// pattern; -1 when the text is shorter or has none.
int JUXStrFindA(const char* pattern, int patternLength, const char* text, int textLength);
int JUXStrFindW(const WCHAR* pattern, int patternLength, const WCHAR* text, int textLength);
// Whether the whole text matches the pattern: "*" any run (also across dots), "?" exactly one
// character (narrow: one whole UTF-8 character). Case is ignored unless caseSensitive.
bool JUXWildcardMatchA(const char* text, int length, const char* pattern, int patternLength, bool caseSensitive);
bool JUXWildcardMatchW(const WCHAR* text, int length, const WCHAR* pattern, int patternLength, bool caseSensitive);

// --- Copying and editing in buffers --------------------------------------------------------------

// Copies at most size - 1 characters and terminates (size >= 1; 0 or a null buffer copies nothing
// and gives false). True when the whole source was copied; a null source gives "" and true.
bool JUXStrCopyA(const char* source, char* buffer, int size);
bool JUXStrCopyW(const WCHAR* source, WCHAR* buffer, int size);
// Appends to the NUL-terminated content within size, always terminated; true when all of it fit.
// When the content already fills the buffer it is left unchanged and the result is false.
bool JUXStrCatA(char* buffer, int size, const char* text);
// The text with the insert at the position (clamped). The buffer may be the text itself.
int JUXStrInsertA(const char* text, int length, int position, const char* insert, int insertLength, char* buffer,
                  int size);
// The text without count characters at the position (both clamped). The buffer may be the text.
int JUXStrDeleteA(const char* text, int length, int position, int count, char* buffer, int size);
int JUXStrDeleteW(const WCHAR* text, int length, int position, int count, WCHAR* buffer, int size);
// The text with every occurrence of find replaced, left to right without overlaps. An empty find
// replaces nothing. The buffer may be the text itself when the replacement is not longer than find.
int JUXStrReplaceA(const char* text, int length, const char* find, int findLength, const char* replacement,
                   int replacementLength, char* buffer, int size);
int JUXStrReplaceW(const WCHAR* text, int length, const WCHAR* find, int findLength, const WCHAR* replacement,
                   int replacementLength, WCHAR* buffer, int size);
// Tokenising walk: start with *text at the text and *length = -1. Each true result leaves the
// token at *text with *length characters; delimiters next to each other give empty tokens; a text
// ending in a delimiter gives a last empty token. False when the walk is over.
bool JUXStrTokenA(const char* delimiters, const char** text, int* length);
bool JUXStrTokenW(const WCHAR* delimiters, const WCHAR** text, int* length);
// Removes leading blanks (space, 9 to 13) in place; returns how many. With a length other than
// -1 only that many characters are looked at and moved.
int JUXTrimLeftA(int length, char* text);
int JUXTrimLeftW(int length, WCHAR* text);
// The number of trailing blanks; with length -1 the text is also cut after its last non-blank.
int JUXTrimRightA(char* text, int length);
int JUXTrimRightW(WCHAR* text, int length);

// --- Paths and markup ------------------------------------------------------------------------------

// Joins a relative path onto a base and normalises the result (POSIX paths):
// - an empty base or relative text is absent; a leading "file://" is removed from either;
// - a relative text starting with '/' is absolute and the base is dropped;
// - '/' is the only separator ('\' is an ordinary character); doubled '/' collapse; "." goes;
//   ".." removes the previous component but never climbs above "/" or a relative base's start;
// - a trailing '/' is kept.
// Return convention, except that a buffer shorter than length(base) + length(relative) + 2
// (after removing "file://") gets that bound as the result, with "" written.
int JUXPathJoin(const WCHAR* base, WCHAR* buffer, int size, const WCHAR* relative);
// The double-quoted value of the attribute `name` in the markup: the name must follow a blank or
// "<", then optional blanks, "=", optional blanks and a double quote; the value runs to the next
// double quote (none: empty value). Return convention; 0 (and "") when absent or unquoted.
int JUXFindMarkupAttributeA(const char* markup, char* buffer, int size, const char* name);

// Whether the narrow character is a blank (space, 9 to 13).
bool JUXIsSpaceA(char character);
