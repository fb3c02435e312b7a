// The message catalogue packer: turns the catalogue source (resources/catalogue/) into the
// compressed resource the runtime loads (runtime/text/messages.h). Both formats:
// docs/formats/message-catalogue.md.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesku::tools {

// The runtime refuses a larger catalogue, so the packer refuses to make one.
inline constexpr uint32_t kMaxUnpackedCatalogue = 16u << 20;

// Where and why a source was refused. Line 0 means the source as a whole.
struct PackError {
    int line = 0;
    std::string message;
};

// A parsed source: the default column and each language's column, all of the same length N;
// an empty language text means untranslated.
struct CatalogueSource {
    std::vector<std::string> defaults;
    std::vector<std::string> languages;
    std::vector<std::vector<std::string>> translations;  // [language][message]
};

// Parses the source text. False with the first fault (and its line) in `error`.
bool ParseCatalogueSource(std::string_view text, CatalogueSource& out, PackError& error);

// The unpacked layout: L, the L names, then each column as {0, N} and N NUL-ended texts.
std::string UnpackedCatalogue(const CatalogueSource& source);

// Parses and compresses: the container is the u32 LE unpacked size, then the LZF data.
bool PackCatalogue(std::string_view text, std::string& container, PackError& error);

// The compressor's signature (lzf_compress's): 0 when the output does not fit or compression fails.
using CompressFunction = unsigned int (*)(const void* in, unsigned int inLength, void* out, unsigned int outLength);

// PackCatalogue with another compressor, so that its failure can be shown to fail the pack.
bool PackCatalogueWith(std::string_view text, std::string& container, PackError& error, CompressFunction compress);

}  // namespace vesku::tools
