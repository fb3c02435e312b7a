#include "tools/catalogue_packer.h"

#include <lzf.h>

#include <map>

namespace vesku::tools {
namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
        unsigned char c = byte(i);
        size_t extra;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1, cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2, cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3, cp = c & 0x07;
        } else {
            return false;
        }
        // i + extra is the index of the sequence's last byte, so this refuses a sequence cut off
        // by the end of the text.
        if (i + extra >= s.size()) return false;
        for (size_t k = 1; k <= extra; ++k) {
            if ((byte(i + k) & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (byte(i + k) & 0x3F);
        }
        // E0 80 80 decodes to 0 and is refused as overlong; ED A0 80 gives 0xD800, a surrogate.
        // Two-byte forms need no check, since C0 and C1 were not accepted as lead bytes.
        if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

bool IsNameChar(char c, bool allowDot) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           (allowDot && c == '.');
}

// Accepts 1 to 32 ASCII characters. Variable names go without dots, while language names may have
// them.
bool IsName(std::string_view s, bool allowDot) {
    if (s.empty() || s.size() > 32) return false;
    for (char c : s) {
        if (!IsNameChar(c, allowDot)) return false;
    }
    return true;
}

// Decimal without sign or leading zeros; small enough that no catalogue reaches it.
bool ParseNumber(std::string_view s, uint32_t& value) {
    // Seven digits give at most 9999999, so the sum below cannot overflow. "0" passes and "07"
    // does not.
    if (s.empty() || s.size() > 7 || (s.size() > 1 && s[0] == '0')) return false;
    value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    return true;
}

// Reads the source in one pass, with column_ saying where a message goes. Default texts go
// straight to out_, while translations are collected in written_ until Finish spreads them over
// full columns. Use one object for one Run, because Run resets out_ but not the parser's own
// state.
class Parser {
public:
    Parser(CatalogueSource& out, PackError& error) : out_(out), error_(error) {}

    bool Run(std::string_view text) {
        out_ = CatalogueSource{};
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string_view::npos) end = text.size();
            std::string_view line = text.substr(start, end - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // saved with CR LF
            ++lineNumber_;
            if (!Line(line)) return false;
            // Without a final line feed this ends at size + 1, which also stops the loop. A final
            // line feed does not add an empty line.
            start = end + 1;
        }
        return Finish();
    }

private:
    // Returns false so that callers can return its result directly. A line of -1 stands for the
    // current line, 0 for the whole source.
    bool Fail(std::string message, int line = -1) {
        error_.line = line < 0 ? lineNumber_ : line;
        error_.message = std::move(message);
        return false;
    }

    bool Line(std::string_view line) {
        // Comes before the comment test, so comments must be valid UTF-8 too.
        if (!IsValidUtf8(line)) return Fail("invalid UTF-8");
        // PutColumn ends each text with a NUL, so one inside a text would split it in two.
        if (line.find('\0') != std::string_view::npos) return Fail("a NUL character cannot be held by a text");
        if (line.empty() || line[0] == '#') return true;
        if (line[0] == '@') return Directive(line);
        return Message(line);
    }

    bool Directive(std::string_view line) {
        size_t blank = line.find(' ');
        std::string_view word = line.substr(0, blank);
        std::string_view rest = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
        if (word == "@set") return Set(rest);
        if (word == "@column") return Column(rest);
        return Fail("unknown directive " + std::string(word));
    }

    bool Set(std::string_view rest) {
        size_t blank = rest.find(' ');
        std::string_view name = rest.substr(0, blank);
        if (!IsName(name, false) || blank == std::string_view::npos) return Fail("expected @set NAME value");
        std::string value;
        // The value is expanded now, so it can use variables set above it but none set below:
        // after @set A x, the line @set B $(A)y stores xy.
        if (!Expand(rest.substr(blank + 1), value)) return false;
        if (!variables_.emplace(std::string(name), value).second) return Fail("$(" + std::string(name) + ") set twice");
        return true;
    }

    // The default column has to come first and cannot be opened again, so the number of messages
    // is fixed once a language starts.
    bool Column(std::string_view name) {
        if (column_ < 0) {
            if (name != "default") return Fail("the first column must be @column default");
            column_ = 0;
            return true;
        }
        if (!IsName(name, true) || name == "default") return Fail("invalid language name '" + std::string(name) + "'");
        for (const auto& known : out_.languages) {
            if (known == name) return Fail("language " + std::string(name) + " given twice");
        }
        out_.languages.emplace_back(name);
        written_.emplace_back();
        // written_ grows together with out_.languages, so language number column_ has its texts at
        // index column_ - 1.
        column_ = static_cast<int>(out_.languages.size());
        return true;
    }

    bool Message(std::string_view line) {
        if (column_ < 0) return Fail("a message before @column default");
        size_t blank = line.find(' ');
        uint32_t number;
        if (!ParseNumber(line.substr(0, blank), number)) return Fail("expected a message number");
        std::string text;
        // A number with nothing after it is a message with an empty text.
        if (blank != std::string_view::npos && !Expand(line.substr(blank + 1), text)) return false;
        if (column_ == 0) {
            // Default messages must run 0, 1, 2 without gaps, so the next number allowed equals
            // the current size.
            if (number < out_.defaults.size()) return Fail("message " + std::to_string(number) + " given twice");
            if (number > out_.defaults.size())
                return Fail("gap: message " + std::to_string(out_.defaults.size()) + " is missing before " +
                            std::to_string(number));
            out_.defaults.push_back(std::move(text));
            return true;
        }
        auto& written = written_[static_cast<size_t>(column_ - 1)];
        // Translations may leave numbers out but must rise, so comparing with the last one is
        // enough to find duplicates.
        if (!written.empty() && number <= written.back().number) {
            return Fail("message " + std::to_string(number) + " given twice or out of order");
        }
        written.push_back({number, lineNumber_, std::move(text)});
        return true;
    }

    // Resolves \r \n \\ and $(NAME); anything else after a backslash is an error.
    bool Expand(std::string_view raw, std::string& text) {
        for (size_t i = 0; i < raw.size(); ++i) {
            char c = raw[i];
            if (c == '\\') {
                // The NUL marks the end of the text here; Line has already refused any real one.
                char next = i + 1 < raw.size() ? raw[i + 1] : '\0';
                if (next == 'r') {
                    text += '\r';
                } else if (next == 'n') {
                    text += '\n';
                } else if (next == '\\') {
                    text += '\\';
                } else {
                    return Fail(next ? std::string("unknown escape \\") + next : "a backslash ends the line");
                }
                ++i;
            } else if (c == '$' && i + 1 < raw.size() && raw[i + 1] == '(') {
                size_t close = raw.find(')', i);
                // For "$(A)!" at i = 0, close is 3 and the name has 3 - 0 - 2 = 1 character.
                // Without a closing bracket the name is empty, and the test below fails it.
                std::string name(raw.substr(i + 2, close == std::string_view::npos ? 0 : close - i - 2));
                auto found = variables_.find(name);
                if (close == std::string_view::npos || found == variables_.end()) {
                    return Fail("unknown variable $(" + name + ")");
                }
                text += found->second;
                // Goes on after the bracket. The inserted value is not scanned again, as Set has
                // already expanded it.
                i = close;
            } else {
                text += c;
            }
        }
        return true;
    }

    bool Finish() {
        if (column_ < 0 || out_.defaults.empty()) return Fail("no messages", 0);
        // The runtime refuses a catalogue without a language, which would leave every text empty.
        if (out_.languages.empty()) return Fail("no language column; the catalogue would be refused", 0);
        size_t n = out_.defaults.size();
        for (auto& written : written_) {
            // Starts with n empty texts, so a message without a translation stays empty. With 3
            // messages and only number 1 translated, the column is empty, text, empty.
            auto& column = out_.translations.emplace_back(n);
            for (auto& translation : written) {
                if (translation.number >= n) {
                    return Fail("translation numbered " + std::to_string(translation.number) + " beyond the " +
                                    std::to_string(n) + " messages",
                                translation.line);
                }
                column[translation.number] = std::move(translation.text);
            }
        }
        return true;
    }

    struct Translation {
        uint32_t number;
        // Kept because Finish reports a number out of range after the last line has been read.
        int line;
        std::string text;
    };

    CatalogueSource& out_;
    PackError& error_;
    int lineNumber_ = 0;
    int column_ = -1;  // -1 before @column default, 0 default, then 1 + language index
    std::map<std::string, std::string> variables_;
    std::vector<std::vector<Translation>> written_;  // per language, in ascending numbers
};

// Lowest byte first, whatever the machine's own order: 0x0102 is written as 02 01 00 00.
void PutU32(std::string& out, uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// Writes a zero word, the count, then each text with its NUL. The texts "a" and "" take 4 + 4 + 2
// + 1 = 11 bytes.
void PutColumn(std::string& out, const std::vector<std::string>& texts) {
    PutU32(out, 0);
    PutU32(out, static_cast<uint32_t>(texts.size()));
    for (const auto& text : texts) {
        out += text;
        out += '\0';
    }
}

}  // namespace

// After a failure, out may hold the part that was read before the error.
bool ParseCatalogueSource(std::string_view text, CatalogueSource& out, PackError& error) {
    return Parser(out, error).Run(text);
}

// Writes the language count and names, then the default column, then one column per language in
// the order of the names. Each column has as many texts as the default one, because Finish sized
// it so.
std::string UnpackedCatalogue(const CatalogueSource& source) {
    std::string out;
    PutU32(out, static_cast<uint32_t>(source.languages.size()));
    for (const auto& name : source.languages) {
        out += name;
        out += '\0';
    }
    PutColumn(out, source.defaults);
    for (const auto& column : source.translations) PutColumn(out, column);
    return out;
}

bool PackCatalogue(std::string_view text, std::string& container, PackError& error) {
    return PackCatalogueWith(text, container, error, &lzf_compress);
}

bool PackCatalogueWith(std::string_view text, std::string& container, PackError& error, CompressFunction compress) {
    CatalogueSource source;
    if (!ParseCatalogueSource(text, source, error)) return false;
    std::string unpacked = UnpackedCatalogue(source);
    // Checked before the size is narrowed to the unsigned int that the compressor takes.
    if (unpacked.size() > kMaxUnpackedCatalogue) {
        error = {0, "the catalogue unpacks to more than 16 MiB"};
        return false;
    }
    // LZF output stays under 104% of its input; the margin covers tiny inputs too.
    std::string packed(unpacked.size() + unpacked.size() / 16 + 64, '\0');
    // For 1000 bytes of input, packed holds 1000 + 62 + 64 = 1126. A result of 0 is the
    // compressor's sign of failure.
    unsigned int size = compress(unpacked.data(), static_cast<unsigned int>(unpacked.size()), packed.data(),
                                 static_cast<unsigned int>(packed.size()));
    if (size == 0) {
        error = {0, "compression failed"};
        return false;
    }
    // The caller's container is left untouched until compression has succeeded.
    container.clear();
    // The unpacked size stands uncompressed in the first four bytes, since the LZF data does not
    // carry it.
    PutU32(container, static_cast<uint32_t>(unpacked.size()));
    container.append(packed.data(), size);
    return true;
}

}  // namespace vesku::tools
