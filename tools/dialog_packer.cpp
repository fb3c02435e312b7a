// Dialog descriptions to extended dialog templates (docs/formats/dialog-template.md).
#include "tools/dialog_packer.h"

#include <charconv>
#include <limits>
#include <map>
#include <optional>

namespace vesku::tools {
namespace {

// One name a description may use in a list of flags, with the bits it stands for.
struct Flag {
    std::string_view name;
    uint32_t value;
};

// One list serves the styles and extended styles of both the dialog and its controls. Values may
// repeat, since a bit's meaning depends on where it is used: WS_GROUP and WS_MINIMIZEBOX are both
// 0x00020000. Some names combine others, as WS_CAPTION is WS_BORDER with WS_DLGFRAME. Names worth
// 0 are listed so that a description can spell them out.
constexpr Flag kFlags[] = {
    {"WS_OVERLAPPED", 0},
    {"WS_POPUP", 0x80000000},
    {"WS_CHILD", 0x40000000},
    {"WS_MINIMIZE", 0x20000000},
    {"WS_VISIBLE", 0x10000000},
    {"WS_DISABLED", 0x08000000},
    {"WS_CLIPSIBLINGS", 0x04000000},
    {"WS_CLIPCHILDREN", 0x02000000},
    {"WS_MAXIMIZE", 0x01000000},
    {"WS_CAPTION", 0x00C00000},
    {"WS_BORDER", 0x00800000},
    {"WS_DLGFRAME", 0x00400000},
    {"WS_VSCROLL", 0x00200000},
    {"WS_HSCROLL", 0x00100000},
    {"WS_SYSMENU", 0x00080000},
    {"WS_THICKFRAME", 0x00040000},
    {"WS_GROUP", 0x00020000},
    {"WS_TABSTOP", 0x00010000},
    {"WS_MINIMIZEBOX", 0x00020000},
    {"WS_MAXIMIZEBOX", 0x00010000},
    {"DS_3DLOOK", 0x4},
    {"DS_FIXEDSYS", 0x8},
    {"DS_SETFONT", 0x40},
    {"DS_MODALFRAME", 0x80},
    {"DS_SETFOREGROUND", 0x200},
    {"DS_CONTROL", 0x400},
    {"DS_CENTER", 0x800},
    {"DS_SHELLFONT", 0x48},
    {"WS_EX_DLGMODALFRAME", 0x1},
    {"WS_EX_NOPARENTNOTIFY", 0x4},
    {"WS_EX_TOPMOST", 0x8},
    {"WS_EX_TRANSPARENT", 0x20},
    {"WS_EX_TOOLWINDOW", 0x80},
    {"WS_EX_WINDOWEDGE", 0x100},
    {"WS_EX_CLIENTEDGE", 0x200},
    {"WS_EX_CONTROLPARENT", 0x10000},
    {"WS_EX_APPWINDOW", 0x40000},
    {"WS_EX_LAYERED", 0x80000},
    {"WS_EX_NOACTIVATE", 0x08000000},
    {"BS_PUSHBUTTON", 0x0},
    {"BS_DEFPUSHBUTTON", 0x1},
    {"BS_AUTOCHECKBOX", 0x3},
    {"BS_GROUPBOX", 0x7},
    {"BS_AUTORADIOBUTTON", 0x9},
    {"SS_LEFT", 0x0},
    {"SS_CENTER", 0x1},
    {"SS_RIGHT", 0x2},
    {"SS_NOTIFY", 0x100},
    {"ES_LEFT", 0x0},
    {"ES_MULTILINE", 0x4},
    {"ES_PASSWORD", 0x20},
    {"ES_AUTOHSCROLL", 0x80},
    {"ES_READONLY", 0x800},
};
// The DS_SETFONT bit, which decides whether the template has font fields. DS_SHELLFONT (0x48)
// contains it, so that name calls for a font line too.
constexpr uint32_t kSetFont = 0x40;

// Thrown by the parsing helpers, which don't know the line they work on. PackDialog catches it and
// adds the line number, so helpers that throw it must be called inside its try block.
struct Fault {
    std::string message;
};

// Also strips '\r', which lets PackDialog cut lines at '\n' alone and still read CRLF sources. The
// result is a view into the caller's text.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// A decimal or 0x-hexadecimal number within [low, high].
int64_t Number(std::string_view token, int64_t low, int64_t high, std::string_view what) {
    int base = 10;
    std::string_view digits = token;
    bool negative = false;
    // The sign is taken off before the 0x prefix is looked for, so "-0x10" is read as -16. A
    // second minus is refused, because from_chars takes no sign for an unsigned type.
    if (!digits.empty() && digits.front() == '-') {
        negative = true;
        digits.remove_prefix(1);
    }
    // A bare "0x" stays decimal; from_chars then stops at the 'x' and the token is refused as not
    // a number.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
    }
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    // from_chars stops at the first character that is no digit, so the end must be compared to
    // refuse "12ab". The cap of 2^40 keeps the negation below within int64_t, yet leaves room
    // above 32 bits: 0x100000000 gets past here and is reported as out of range instead.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value > (1ull << 40)) {
        throw Fault{std::string(what) + ": '" + std::string(token) + "' is not a number"};
    }
    const int64_t signedValue = negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
    if (signedValue < low || signedValue > high) {
        throw Fault{std::string(what) + ": " + std::string(token) + " is out of range"};
    }
    return signedValue;
}

// Names and numbers joined by '|'.
uint32_t Flags(std::string_view text, std::string_view what) {
    uint32_t value = 0;
    if (Trim(text).empty()) throw Fault{std::string(what) + ": no flags"};
    while (true) {
        const size_t bar = text.find('|');
        // Without a further bar, find gives npos and substr takes all that is left. A trailing
        // bar, as in "WS_CHILD|", leaves an empty token, which is refused below as an unknown
        // flag.
        const std::string_view token = Trim(text.substr(0, bar));
        // Kept apart from the value because names such as WS_OVERLAPPED add no bits.
        bool known = false;
        for (const Flag& flag : kFlags) {
            if (flag.name == token) {
                value |= flag.value;
                known = true;
            }
        }
        if (!known) {
            // Only a token that starts with a digit is tried as a number, so a misspelt name is
            // reported as an unknown flag and not as a bad number.
            if (token.empty() || !(token[0] >= '0' && token[0] <= '9')) {
                throw Fault{std::string(what) + ": unknown flag '" + std::string(token) + "'"};
            }
            value |= static_cast<uint32_t>(Number(token, 0, 0xFFFFFFFF, what));
        }
        if (bar == std::string_view::npos) return value;
        text.remove_prefix(bar + 1);
    }
}

// Appends the text as UTF-16 code units. The lead byte gives the length of each sequence; an
// impossible lead byte, a sequence cut off by the end of the text or a byte that is no
// continuation throws a Fault.
void AppendUtf16(std::u16string& out, std::string_view utf8) {
    for (size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        const size_t length = lead < 0x80           ? 1
                              : (lead >> 5) == 0x6  ? 2
                              : (lead >> 4) == 0xE  ? 3
                              : (lead >> 3) == 0x1E ? 4
                                                    : 0;
        if (length == 0 || i + length > utf8.size()) throw Fault{"text is not UTF-8"};
        // The mask drops the length marker from the lead byte: a two-byte sequence keeps 5 bits,
        // three bytes 4, four bytes 3. C3 A9 gives 3, and then (3 << 6) | 0x29 = 0xE9.
        uint32_t code = length == 1 ? lead : lead & (0xFF >> (length + 1));
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(utf8[i + k]);
            if ((next & 0xC0) != 0x80) throw Fault{"text is not UTF-8"};
            code = (code << 6) | (next & 0x3F);
        }
        // Code points past 0xFFFF take a surrogate pair. For U+1F600 the rest is 0xF600, which is
        // split into D83D and DE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
        i += length;
    }
}

// A "..." text with \" and \\ escapes starting at text[pos]; pos ends behind the closing quote.
std::u16string Quoted(std::string_view text, size_t& pos) {
    if (pos >= text.size() || text[pos] != '"') throw Fault{"expected a quoted text"};
    // Collects UTF-8 and converts it only at the closing quote, so multi-byte characters are whole
    // by then. Looking at single bytes is enough to find quotes and backslashes, as the bytes of a
    // multi-byte character are all 0x80 or above.
    std::string raw;
    for (++pos; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (c == '"') {
            ++pos;
            std::u16string out;
            AppendUtf16(out, raw);
            return out;
        }
        if (c == '\\') {
            // Steps on to the escaped character, which is then added as it stands; this is how \"
            // gets into the text without ending it.
            if (++pos >= text.size() || (text[pos] != '"' && text[pos] != '\\')) {
                throw Fault{"only \\\" and \\\\ are escapes"};
            }
        }
        raw.push_back(text[pos]);
    }
    throw Fault{"unterminated text"};
}

// For lines on which the quoted text must come last, the title and the font's face. ParseControl
// calls Quoted itself, because more keys may follow there.
std::u16string OnlyQuoted(std::string_view text) {
    size_t pos = 0;
    std::u16string value = Quoted(text, pos);
    if (!Trim(text.substr(pos)).empty()) throw Fault{"text after the closing quote"};
    return value;
}

// Returns trimmed views into the text, at least one even for an empty text. Empty parts are kept,
// so "7,,50,14" still counts four values and the empty one is refused by Number.
std::vector<std::string_view> Split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (true) {
        const size_t at = text.find(separator);
        parts.push_back(Trim(text.substr(0, at)));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// Cuts at blanks and tabs and drops the empty parts, so a run of them separates like a single one.
std::vector<std::string_view> Words(std::string_view text) {
    std::vector<std::string_view> words;
    for (std::string_view part : Split(text, ' ')) {
        for (std::string_view word : Split(part, '\t')) {
            if (!word.empty()) words.push_back(word);
        }
    }
    return words;
}

struct Extent {
    int16_t x = 0, y = 0, cx = 0, cy = 0;
};

// Takes values already split, at commas for a control and at blanks for the dialog's own rect
// line. Positions may be negative but sizes may not, and the ranges given to Number make sure the
// casts to 16 bits lose nothing.
Extent ParseExtent(const std::vector<std::string_view>& values, std::string_view what) {
    if (values.size() != 4) throw Fault{std::string(what) + ": expected x y cx cy"};
    Extent e;
    e.x = static_cast<int16_t>(Number(values[0], -32768, 32767, what));
    e.y = static_cast<int16_t>(Number(values[1], -32768, 32767, what));
    e.cx = static_cast<int16_t>(Number(values[2], 0, 32767, what));
    e.cy = static_cast<int16_t>(Number(values[3], 0, 32767, what));
    return e;
}

// One parsed control line. If the ordinal is set it stands for the class and className stays
// empty; otherwise className holds the name.
struct Control {
    std::optional<uint16_t> ordinal;
    std::u16string className;
    uint32_t id = 0;
    Extent extent;
    uint32_t style = 0;
    uint32_t exStyle = 0;
    std::u16string text;
};

// Walks the key=value pairs with a single position, in whatever order they come. Only the text
// value is quoted; the others end at the next blank or tab, so a flag list here must be written
// without spaces: style=WS_CHILD|WS_VISIBLE.
Control ParseControl(std::string_view rest) {
    Control control;
    std::map<std::string, bool> seen;
    size_t pos = 0;
    while (true) {
        while (pos < rest.size() && (rest[pos] == ' ' || rest[pos] == '\t')) ++pos;
        if (pos >= rest.size()) break;
        // Everything up to the next '=' counts as the key, so a stray word ends up in it: "foo
        // id=1" is refused for the unknown key "foo id".
        const size_t equals = rest.find('=', pos);
        if (equals == std::string_view::npos) throw Fault{"control: expected key=value"};
        const std::string key(Trim(rest.substr(pos, equals - pos)));
        // The lookup adds a missing key as false, so the first use passes and a second one is
        // caught.
        if (seen[key]) throw Fault{"control: " + key + " given twice"};
        seen[key] = true;
        pos = equals + 1;
        if (key == "text") {
            // Quoted moves pos behind the closing quote, so blanks and '=' inside the text are not
            // taken for separators.
            control.text = Quoted(rest, pos);
            continue;
        }
        size_t end = pos;
        while (end < rest.size() && rest[end] != ' ' && rest[end] != '\t') ++end;
        const std::string_view value = rest.substr(pos, end - pos);
        pos = end;
        if (key == "class") {
            if (!value.empty() && value[0] >= '0' && value[0] <= '9') {
                // The limit is 0xFFFE because 0xFFFF is the word that announces an ordinal in the
                // template.
                control.ordinal = static_cast<uint16_t>(Number(value, 0, 0xFFFE, "class"));
            } else if (value.empty()) {
                throw Fault{"class: empty name"};
            } else {
                AppendUtf16(control.className, value);
            }
        } else if (key == "id") {
            control.id = static_cast<uint32_t>(Number(value, 0, 0xFFFFFFFF, "id"));
        } else if (key == "rect") {
            control.extent = ParseExtent(Split(value, ','), "rect");
        } else if (key == "style") {
            control.style = Flags(value, "style");
        } else if (key == "exstyle") {
            control.exStyle = Flags(value, "exstyle");
        } else {
            throw Fault{"control: unknown key '" + key + "'"};
        }
    }
    // The text and exstyle keys may be left out; they stay empty and 0.
    for (const char* required : {"class", "id", "rect", "style"}) {
        if (!seen[required]) throw Fault{std::string("control: no ") + required};
    }
    return control;
}

// Appends little-endian values to a vector it refers to but doesn't own, so the vector must
// outlive it.
class Writer {
public:
    explicit Writer(std::vector<uint8_t>& out) : out_(out) {}
    void Word(uint32_t v) {
        out_.push_back(static_cast<uint8_t>(v));
        out_.push_back(static_cast<uint8_t>(v >> 8));
    }
    // The low word goes first: 0x80C800C8 becomes C8 00 C8 80.
    void Dword(uint32_t v) {
        Word(v & 0xFFFF);
        Word(v >> 16);
    }
    void Byte(uint32_t v) { out_.push_back(static_cast<uint8_t>(v)); }
    // UTF-16 units and a zero word; an empty text is the zero word alone.
    void String(const std::u16string& s) {
        for (char16_t c : s) Word(c);
        Word(0);
    }
    // Negative positions keep their two's complement form, so -5 is written as 0xFFFB.
    void WriteExtent(const Extent& e) {
        Word(static_cast<uint16_t>(e.x));
        Word(static_cast<uint16_t>(e.y));
        Word(static_cast<uint16_t>(e.cx));
        Word(static_cast<uint16_t>(e.cy));
    }
    // Pads to a multiple of 4 counted from the start of the vector, which is right only while the
    // template begins at its first byte.
    void Align() {
        while (out_.size() % 4 != 0) out_.push_back(0);
    }

private:
    std::vector<uint8_t>& out_;
};

}  // namespace

// Works in two phases: the whole text is parsed into local values, and only when nothing was
// refused is the template written. That is why a faulty description leaves `bytes` alone. It also
// lets the lines come in any order, although the template's fields have a fixed one.
bool PackDialog(std::string_view text, std::vector<uint8_t>& bytes, DialogPackError& error) {
    // The line on which each keyword last stood; serves the checks for repeated and missing lines
    // and gives the font fault its line.
    std::map<std::string, int> seen;
    std::u16string title;
    uint32_t style = 0, exStyle = 0;
    Extent extent;
    struct {
        uint16_t points = 0, weight = 0;
        uint8_t italic = 0, charSet = 0;
        std::u16string face;
    } font;
    std::vector<Control> controls;
    // Declared outside the try block so that the handler can still read it.
    int line = 0;
    try {
        for (std::string_view rest = text; !rest.empty();) {
            // Counted before blank lines and comments are skipped, so the number matches the one
            // an editor shows.
            ++line;
            const size_t newline = rest.find('\n');
            const std::string_view raw = Trim(rest.substr(0, newline));
            rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
            if (raw.empty() || raw.front() == '#') continue;
            const size_t blank = raw.find_first_of(" \t");
            const std::string keyword(raw.substr(0, blank));
            const std::string_view args =
                blank == std::string_view::npos ? std::string_view{} : Trim(raw.substr(blank));
            // Only control lines may repeat; each adds one control, and their order becomes the
            // order in the template.
            if (keyword != "control" && seen.count(keyword) != 0) throw Fault{keyword + " given twice"};
            seen[keyword] = line;
            if (keyword == "title") {
                title = OnlyQuoted(args);
            } else if (keyword == "style") {
                style = Flags(args, "style");
            } else if (keyword == "exstyle") {
                exStyle = Flags(args, "exstyle");
            } else if (keyword == "rect") {
                extent = ParseExtent(Words(args), "rect");
            } else if (keyword == "font") {
                const size_t quote = args.find('"');
                const std::vector<std::string_view> numbers = Words(args.substr(0, quote));
                // A missing quote leaves `quote` at npos. This must be tested before the substr
                // for the face below, which would throw std::out_of_range, an exception the
                // handler doesn't catch.
                if (numbers.size() != 4 || quote == std::string_view::npos) {
                    throw Fault{"font: expected points weight italic charset \"face\""};
                }
                font.points = static_cast<uint16_t>(Number(numbers[0], 1, 0xFFFF, "font"));
                font.weight = static_cast<uint16_t>(Number(numbers[1], 0, 1000, "font"));
                font.italic = static_cast<uint8_t>(Number(numbers[2], 0, 1, "font"));
                font.charSet = static_cast<uint8_t>(Number(numbers[3], 0, 255, "font"));
                font.face = OnlyQuoted(args.substr(quote));
                if (font.face.empty()) throw Fault{"font: empty face"};
            } else if (keyword == "control") {
                controls.push_back(ParseControl(args));
                // The template stores the count in 16 bits.
                if (controls.size() > 0xFFFF) throw Fault{"too many controls"};
            } else {
                throw Fault{"unknown keyword '" + keyword + "'"};
            }
        }
        line = 0;
        for (const char* required : {"style", "rect"}) {
            if (seen.count(required) == 0) throw Fault{std::string("no ") + required + " line"};
        }
        // The style bit and the font line must agree: a reader of the template takes the bit as
        // the sign that font fields follow the title, and would misread all that comes after if
        // they were absent.
        if ((style & kSetFont) != 0 && seen.count("font") == 0) throw Fault{"DS_SETFONT without a font line"};
        if ((style & kSetFont) == 0 && seen.count("font") != 0) {
            line = seen["font"];
            throw Fault{"a font line needs DS_SETFONT in the style"};
        }
    } catch (const Fault& fault) {
        error = {line, fault.message};
        return false;
    }

    // Nothing is refused from here on, so the old content can go.
    bytes.clear();
    Writer out(bytes);
    // The version and the 0xFFFF mark by which an extended template is told from a plain one,
    // followed by a help ID of 0. The extended style comes before the style, here and in each
    // control.
    out.Word(1);
    out.Word(0xFFFF);
    out.Dword(0);
    out.Dword(exStyle);
    out.Dword(style);
    out.Word(static_cast<uint32_t>(controls.size()));
    out.WriteExtent(extent);
    out.Word(0);  // no menu
    out.Word(0);  // the system's dialog class
    out.String(title);
    if (style & kSetFont) {
        out.Word(font.points);
        out.Word(font.weight);
        out.Byte(font.italic);
        out.Byte(font.charSet);
        out.String(font.face);
    }
    for (const Control& control : controls) {
        // Each control must start on a 4-byte boundary. Padding before it and not after leaves no
        // filler behind the last one.
        out.Align();
        out.Dword(0);
        out.Dword(control.exStyle);
        out.Dword(control.style);
        out.WriteExtent(control.extent);
        out.Dword(control.id);
        // 0xFFFF can't begin a class name, so it tells the reader that an ordinal follows in place
        // of a text.
        if (control.ordinal) {
            out.Word(0xFFFF);
            out.Word(*control.ordinal);
        } else {
            out.String(control.className);
        }
        out.String(control.text);
        out.Word(0);  // no creation data
    }
    return true;
}

}  // namespace vesku::tools
