/*
 * Runs database calls over the gateway's line-based text protocol. ExecuteDbCall checks the
 * destinations, renders the typed parameters as a request and lets DbCallChannel::SendAndWait send
 * it, list the record and block. Meanwhile ParseDbCallAnswer, running on another thread, reads the
 * answer, takes the record off the waiting list by its id, converts the values into the record's
 * slots and marks it done. The channel's mutex guards the list and the done flags; between
 * TakeCall and Finish the record belongs to the parser, which fills it without the lock.
 */
#include "transport/gateway/db_call.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/time/clock.h"
#include "platform/time/system_time.h"
#include "runtime/log/logger.h"
#include "runtime/text/date_time.h"
#include "runtime/text/encoding.h"
#include "transport/gateway/gateway.h"

namespace {

constexpr uint32_t kMaxValueCount = 9999;  // the count's four digits
constexpr uint32_t kShortTextMax = 36;
// Four bytes more than the longest stored text, so a full 36-character text is still followed by
// zeros.
constexpr uint32_t kShortTextSlot = 40;

std::atomic<uint32_t> g_nextCallId{0};

// Ids wrap around after 32 bits, and 0 is skipped because it means "no id": BuildRequest then
// writes no -ID line and OnLine looks for no call. After 4294967295 the next id is 1.
uint32_t NextCallId() {
    uint32_t id = g_nextCallId.fetch_add(1, std::memory_order_relaxed) + 1;
    while (id == 0) id = g_nextCallId.fetch_add(1, std::memory_order_relaxed) + 1;
    return id;
}

// Keeps slots aligned for 64-bit values and pointers: 8 stays 8 and 9 becomes 16. The sum is done
// in 64 bits so that adding 7 cannot wrap.
uint32_t RoundUp8(uint64_t n) { return static_cast<uint32_t>((n + 7) & ~uint64_t{7}); }

bool IsAnyLength(const DbColumnType& column) { return column.size < 0; }

// The owned object a -1 slot points at (null when none or given up).
template <class T>
T*& OwnedIn(uint8_t* slot) {
    // Returns a reference to the pointer inside the slot, so callers can both read it and replace
    // it. T must be the type that StoreValue puts there for the column, or the delete in ClearSlot
    // would use the wrong type.
    return *reinterpret_cast<T**>(slot);
}

// Deletes the object of a -1 slot and zeroes the slot; other slots are just zeroed.
void ClearSlot(const DbColumnType& column, uint8_t* slot) {
    if (IsAnyLength(column)) {
        switch (column.type) {
            case kDbText:
                delete OwnedIn<TJUXStringA>(slot);
                break;
            case kDbWideText:
                delete OwnedIn<TJUXStringW>(slot);
                break;
            case kDbBytes:
                delete OwnedIn<std::vector<uint8_t>>(slot);
                break;
            default:
                break;
        }
    }
    // Zeroing after the delete leaves a null pointer, so clearing the same slot again deletes
    // nothing.
    std::memset(slot, 0, DbSlotSize(column));
}

// Clears every slot of `count` rows laid out by `columns` from `base`.
void ClearSlots(std::span<const DbColumnType> columns, uint8_t* base, uint64_t rows, uint32_t rowSize) {
    for (uint64_t row = 0; row < rows; ++row) {
        uint8_t* slot = base + row * rowSize;
        for (const DbColumnType& column : columns) {
            ClearSlot(column, slot);
            slot += DbSlotSize(column);
        }
    }
}

// Gives the byte size of one row. It is a multiple of 8 because the slot sizes are, which lets
// rows live in vectors of 64-bit words.
uint32_t SlotsSize(std::span<const DbColumnType> columns) {
    uint64_t total = 0;
    for (const DbColumnType& column : columns) total += DbSlotSize(column);
    return static_cast<uint32_t>(total);
}

// ---- Request text ----

void AppendEscaped(std::string& out, const char* text, size_t length) {
    if (length == 0) return;
    // The first call, without a buffer, gives the size to reserve; the second writes, and its
    // result trims the string to what was really written.
    const int need = JUXEscapeA(nullptr, 0, text, static_cast<int>(length));
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(need));
    const int written = JUXEscapeA(out.data() + at, need, text, static_cast<int>(length));
    out.resize(at + static_cast<size_t>(written));
}

void AppendNumber(std::string& out, const char* format, long long value) {
    char number[32];
    // snprintf returns the full length even when it had to cut, so a format must stay short enough
    // for the array. The longest 64-bit value takes 20 characters, and the -ID line with its
    // largest id takes 15.
    const int n = std::snprintf(number, sizeof number, format, value);
    out.append(number, static_cast<size_t>(n));
}

void AppendDateTime(std::string& out, uint64_t fileTime) {
    const FILETIME time = vesku::platform::Uint64ToFileTime(fileTime);
    // Zeroed first because the result of the conversion is not checked: the fields printed below
    // have defined values even if it fails.
    SYSTEMTIME st{};
    FileTimeToSystemTime(&time, &st);
    char text[40];
    // The last field holds hundredths of a second, cut and not rounded: 987 milliseconds are
    // written as 98.
    const int n = std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u'%02u", unsigned{st.wYear},
                                unsigned{st.wMonth}, unsigned{st.wDay}, unsigned{st.wHour}, unsigned{st.wMinute},
                                unsigned{st.wSecond}, unsigned{st.wMilliseconds} / 10u);
    out.append(text, static_cast<size_t>(n));
}

// A cell or value in its input form, read from memory where tables keep it.
struct CellValue {
    int64_t number = 0;
    const void* pointer = nullptr;
    uint32_t count = 0;
};

// One "--" line of a value of `type`. False when the value cannot travel (a line break in a short text).
bool AppendValueLine(std::string& out, uint32_t type, const CellValue& value) {
    // On a false return this prefix, and perhaps more, is already in the text, so the caller must
    // drop the whole request.
    out += "--";
    switch (type) {
        case kDbUInt8:
        case kDbUInt16:
        case kDbInt32:
            // The three small types share the 32-bit input form, and the value is not narrowed to
            // the column's own width here: 300 for an 8-bit parameter is written as 300.
            AppendNumber(out, "%lld", static_cast<int32_t>(value.number));
            break;
        case kDbInt64:
            AppendNumber(out, "%lld", value.number);
            break;
        case kDbText: {
            const char* text = static_cast<const char*>(value.pointer);
            // A null text gives the bare line "--", just as an empty one does, so the two look the
            // same to the receiver.
            if (text != nullptr) AppendEscaped(out, text, std::strlen(text));
            break;
        }
        case kDbWideText: {
            const WCHAR* text = static_cast<const WCHAR*>(value.pointer);
            if (text == nullptr || text[0] == 0) break;
            const int need = JUXWideToUtf8(nullptr, 0, text, -1);
            std::string utf8(static_cast<size_t>(need), '\0');
            utf8.resize(static_cast<size_t>(JUXWideToUtf8(utf8.data(), need, text, -1)));
            AppendEscaped(out, utf8.data(), utf8.size());
            break;
        }
        case kDbDateTime:
            AppendDateTime(out, static_cast<uint64_t>(value.number));
            break;
        case kDbShortText: {
            // Written as it stands, so a line break would end the value's line and a blank line the whole
            // message: such a text cannot travel.
            const char* text = static_cast<const char*>(value.pointer);
            if (text == nullptr) break;
            const size_t length = std::strlen(text);
            if (std::memchr(text, '\n', length) != nullptr) return false;
            out.append(text, length);
            break;
        }
        case kDbBytes: {
            if (value.pointer == nullptr || value.count == 0) break;
            const BYTE* bytes = static_cast<const BYTE*>(value.pointer);
            const int count = static_cast<int>(value.count);
            const int need = JUXBase64Encode(nullptr, 0, bytes, count);
            const size_t at = out.size();
            out.resize(at + static_cast<size_t>(need));
            out.resize(at + static_cast<size_t>(JUXBase64Encode(out.data() + at, need, bytes, count)));
            break;
        }
        default:
            return false;
    }
    out += '\n';
    return true;
}

// Guards the casts made later from the untyped pointer: a wide text passed for a narrow parameter
// would otherwise be read as the wrong character type. Small integers must come as Int32, and
// dates travel as Int64 file times.
bool FormMatches(DbParam::Form form, uint32_t type) {
    switch (type) {
        case kDbUInt8:
        case kDbUInt16:
        case kDbInt32:
            return form == DbParam::Form::Int32;
        case kDbInt64:
        case kDbDateTime:
            return form == DbParam::Form::Int64;
        case kDbText:
        case kDbShortText:
        case kDbRawText:
            return form == DbParam::Form::Text;
        case kDbWideText:
            return form == DbParam::Form::Wide;
        case kDbBytes:
            return form == DbParam::Form::Bytes;
        case kDbTable:
            return form == DbParam::Form::Table;
        default:
            return false;
    }
}

// Copies the bytes instead of dereferencing a cast pointer, because a table cell found by stride
// need not be aligned for T.
template <class T>
T ReadAt(const uint8_t* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// The cell of `row` in a table column of `type`.
CellValue TableCell(uint32_t type, const DbTableColumn& column, int32_t stride, uint64_t row) {
    const auto* first = static_cast<const uint8_t*>(column.first);
    CellValue cell;
    switch (type) {
        case kDbUInt8:
        case kDbUInt16:
        case kDbInt32:
            cell.number = ReadAt<int32_t>(first + row * (stride != 0 ? stride : 4));
            break;
        case kDbInt64:
        case kDbDateTime:
            cell.number = ReadAt<int64_t>(first + row * (stride != 0 ? stride : 8));
            break;
        case kDbText:
        case kDbWideText:
        case kDbShortText:
            cell.pointer = ReadAt<const void*>(first + row * (stride != 0 ? stride : sizeof(void*)));
            break;
        case kDbBytes: {
            cell.pointer = ReadAt<const void*>(first + row * (stride != 0 ? stride : sizeof(void*)));
            const auto* lengths = static_cast<const uint8_t*>(column.firstLength);
            // Lengths follow the same stride as the pointers, or lie packed at 4 bytes each.
            // Without a length array the cell counts as empty.
            cell.count = lengths == nullptr ? 0 : ReadAt<uint32_t>(lengths + row * (stride != 0 ? stride : 4));
            break;
        }
        default:
            break;
    }
    return cell;
}

// Builds the request text: 0, or the failure code (nothing to send then).
int32_t BuildRequest(const DbCallDescriptor& descriptor, uint32_t id, std::span<const DbParam> params,
                     std::string& text) {
    // The first pass checks the forms and layouts and counts values, so these errors show before
    // any text is built. The second pass can then index tables and columns without checking again.
    if (params.size() != descriptor.params.size()) return kDbCallInvalidParameter;
    uint64_t values = 0;
    size_t tableIndex = 0;
    for (size_t p = 0; p < params.size(); ++p) {
        const uint32_t type = descriptor.params[p].type;
        if (!FormMatches(params[p].form, type)) return kDbCallInvalidParameter;
        // Raw text is copied as it stands, without a -PARAMS header or value prefixes, so it
        // cannot share a request with other parameters.
        if (type == kDbRawText && params.size() != 1) return kDbCallInvalidParameter;
        if (type == kDbTable) {
            if (tableIndex >= descriptor.tables.size()) return kDbCallInvalidParameter;
            const std::span<const DbColumnType> layout = descriptor.tables[tableIndex++];
            if (params[p].columns.size() != layout.size()) return kDbCallInvalidParameter;
            for (const DbColumnType& column : layout) {
                // This compares type numbers, so it relies on the types a cell may have being
                // numbered no higher than kDbBytes.
                if (column.type > kDbBytes) return kDbCallInvalidParameter;
            }
            // A table counts one value for its header line and one per cell. A plain number next
            // to a table of 2 columns and 3 rows gives 1 + 1 + 6 = 8.
            values += 1 + static_cast<uint64_t>(params[p].number) * layout.size();
        } else {
            ++values;
        }
    }
    if (values > kMaxValueCount) return kDbCallTooLong;

    text = "DBCALL:";
    text += descriptor.name;
    text += '\n';
    if (id != 0) AppendNumber(text, "-ID:%lld\n", id);
    if (params.size() == 1 && descriptor.params[0].type == kDbRawText) {
        const char* raw = static_cast<const char*>(params[0].pointer);
        if (raw != nullptr) text += raw;
    } else if (!params.empty()) {
        text += "-PARAMS:";
        // An offset is remembered and not a pointer, because the string may move as it grows. Five
        // blanks are reserved and later overwritten by at most four digits, so a count of 8 leaves
        // four blanks before the line break.
        const size_t countAt = text.size();
        text += "     \n";
        // Table layouts are listed apart from the parameters, in the order in which table
        // parameters occur, so the second pass has to start counting them from zero again.
        tableIndex = 0;
        for (size_t p = 0; p < params.size(); ++p) {
            const DbParam& param = params[p];
            const uint32_t type = descriptor.params[p].type;
            if (type != kDbTable) {
                if (!AppendValueLine(text, type, {param.number, param.pointer, param.count}))
                    return kDbCallInvalidRequest;
            } else {
                const std::span<const DbColumnType> layout = descriptor.tables[tableIndex++];
                const uint64_t rows = static_cast<uint64_t>(param.number);
                char header[48];
                const int n = std::snprintf(header, sizeof header, "--%u;%u\n", static_cast<unsigned>(layout.size()),
                                            static_cast<unsigned>(rows));
                text.append(header, static_cast<size_t>(n));
                // Cells go out column by column: for columns a and b with two rows the order is
                // a1, a2, b1, b2. Answers come the other way, row by row, as OnValue counts them.
                for (size_t c = 0; c < layout.size(); ++c) {
                    for (uint64_t row = 0; row < rows; ++row) {
                        // Checked before each cell so that a large table stops growing soon after
                        // it passes the limit, instead of being rendered in full first.
                        if (text.size() > kDbCallMaxRequest) return kDbCallTooLong;
                        const CellValue cell =
                            TableCell(layout[c].type, param.columns[c], descriptor.params[p].size, row);
                        if (!AppendValueLine(text, layout[c].type, cell)) return kDbCallInvalidRequest;
                    }
                }
            }
            if (text.size() > kDbCallMaxRequest) return kDbCallTooLong;
        }
        char count[8];
        const int n = std::snprintf(count, sizeof count, "%u", static_cast<unsigned>(values));
        std::memcpy(text.data() + countAt, count, static_cast<size_t>(n));
    }
    // Value lines already end with a line break, so this adds the blank line that ends the
    // message. A raw text has to end its own last line to get the same effect.
    text += '\n';
    if (text.size() > kDbCallMaxRequest) return kDbCallTooLong;
    return 0;
}

// ---- Destinations ----

bool DestMatches(const DbColumnType& column, const DbDest& dest) {
    using F = DbDest::Form;
    // A null target is accepted just for the None form, so CopySlot can write through the target
    // without checking it.
    if (dest.form != F::None && dest.target == nullptr) return false;
    switch (column.type) {
        case kDbUInt8:
            return dest.form == F::U8;
        case kDbUInt16:
            return dest.form == F::U16;
        case kDbInt32:
            return dest.form == F::I32;
        case kDbInt64:
        case kDbDateTime:
            return dest.form == F::I64;
        case kDbText:
            return dest.form == (IsAnyLength(column) ? F::TextObject : F::TextBuffer);
        case kDbWideText:
            return dest.form == (IsAnyLength(column) ? F::WideObject : F::WideBuffer);
        case kDbShortText:
            return dest.form == F::TextBuffer;
        case kDbBytes:
            // A byte buffer needs the in-out capacity because it carries the room on the way in
            // and the copied length on the way out.
            return IsAnyLength(column) ? dest.form == F::ByteObject
                                       : dest.form == F::ByteBuffer && dest.capacityInOut != nullptr;
        default:
            return dest.form == F::None;
    }
}

template <class Char>
void CopyCut(Char* out, uint32_t capacity, const Char* text) {
    // With no room at all, not even the terminating zero is written, and the target stays as it
    // was.
    if (capacity == 0) return;
    uint32_t n = 0;
    while (n + 1 < capacity && text[n] != 0) ++n;
    // A character whose second half does not fit is left out whole.
    if constexpr (sizeof(Char) == 2) {
        // Reached when the text was cut for lack of room. With capacity 3 and a letter followed by
        // a surrogate pair, n stops at 2 with the first half last, so it drops to 1 and only the
        // letter is kept.
        if (n > 0 && n + 1 == capacity && text[n] != 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    }
    std::memcpy(out, text, n * sizeof(Char));
    out[n] = 0;
}

template <class T>
void MoveOrCopy(uint8_t* slot, void* target, bool take) {
    T*& owned = OwnedIn<T>(slot);
    T& out = *static_cast<T*>(target);
    // An empty slot resets the target, so a value that never came, or was taken earlier, reads as
    // empty instead of leaving old content in the target.
    if (owned == nullptr) {
        out = T();
    } else if (take) {
        // Moving hands over the content. The emptied object is then deleted and the slot set to
        // null, so that a later ClearSlot does not delete it a second time.
        out = std::move(*owned);
        delete owned;
        owned = nullptr;
    } else {
        out = *owned;
    }
}

// Reads back what StoreValue wrote. DestMatches must have accepted the pair before, since the
// casts here trust the destination's form. Integers are kept as 64 bits and narrowed now, so 300
// read into an 8-bit target becomes 44.
void CopySlot(const DbColumnType& column, uint8_t* slot, const DbDest& dest, bool take) {
    switch (column.type) {
        case kDbUInt8:
            *static_cast<uint8_t*>(dest.target) = static_cast<uint8_t>(ReadAt<int64_t>(slot));
            break;
        case kDbUInt16:
            *static_cast<uint16_t*>(dest.target) = static_cast<uint16_t>(ReadAt<int64_t>(slot));
            break;
        case kDbInt32:
            *static_cast<int32_t*>(dest.target) = static_cast<int32_t>(ReadAt<int64_t>(slot));
            break;
        case kDbInt64:
        case kDbDateTime:
            *static_cast<int64_t*>(dest.target) = ReadAt<int64_t>(slot);
            break;
        case kDbText:
            if (IsAnyLength(column)) {
                MoveOrCopy<TJUXStringA>(slot, dest.target, take);
            } else {
                CopyCut(static_cast<char*>(dest.target), dest.capacity, reinterpret_cast<const char*>(slot));
            }
            break;
        case kDbWideText:
            if (IsAnyLength(column)) {
                MoveOrCopy<TJUXStringW>(slot, dest.target, take);
            } else {
                CopyCut(static_cast<WCHAR*>(dest.target), dest.capacity, reinterpret_cast<const WCHAR*>(slot));
            }
            break;
        case kDbShortText:
            CopyCut(static_cast<char*>(dest.target), dest.capacity, reinterpret_cast<const char*>(slot));
            break;
        case kDbBytes:
            if (IsAnyLength(column)) {
                MoveOrCopy<std::vector<uint8_t>>(slot, dest.target, take);
            } else {
                const uint32_t length = ReadAt<uint32_t>(slot);
                // With 10 bytes stored and room for 6, six are copied and the capacity becomes 6;
                // with room for 16 it becomes 10. The caller is not told that bytes were cut.
                const uint32_t n = std::min(length, *dest.capacityInOut);
                std::memcpy(dest.target, slot + 4, n);
                *dest.capacityInOut = n;
            }
            break;
        default:
            break;
    }
}

// ---- Answer values ----

uint64_t ParseUnsigned(const char*& p, const char* end) {
    uint64_t value = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        value = value > (UINT64_MAX - 9) / 10 ? UINT64_MAX : value * 10 + static_cast<uint64_t>(*p - '0');
        ++p;
    }
    return value;
}

// The unescaped bytes of a text value.
std::string Unescape(const char* value, size_t length) {
    if (length == 0) return {};
    const int n = static_cast<int>(length);
    const int need = JUXUnescapeA(nullptr, 0, value, n);
    std::string out(static_cast<size_t>(need), '\0');
    out.resize(static_cast<size_t>(JUXUnescapeA(out.data(), need, value, n)));
    return out;
}

TJUXStringW WideOf(const std::string& utf8) {
    if (utf8.empty()) return TJUXStringW();
    const int need = JUXUtf8ToWide(nullptr, 0, utf8.data(), static_cast<int>(utf8.size()));
    TJUXStringW text;
    WCHAR* buffer = text.GetBuffer(need);
    if (buffer == nullptr) return TJUXStringW();
    text.ReleaseBuffer(JUXUtf8ToWide(buffer, need, utf8.data(), static_cast<int>(utf8.size())));
    return text;
}

// Converts one answer value into its slot (which is zero or holds the column's earlier object).
void StoreValue(const DbColumnType& column, uint8_t* slot, const char* value, size_t length) {
    // Frees an object left from an earlier value and zeroes the whole slot, so a shorter fixed
    // text leaves no tail of the previous one behind.
    ClearSlot(column, slot);
    // Values are parsed from a zero-terminated copy: the line's text ends at the value's end.
    switch (column.type) {
        case kDbUInt8:
        case kDbUInt16:
        case kDbInt32: {
            const int64_t number = JUXStrToIntA(value);
            // All integer types are stored with 64 bits, which is the width CopySlot reads back
            // before it narrows.
            std::memcpy(slot, &number, 8);
            break;
        }
        case kDbInt64: {
            const int64_t number = JUXStrToInt64DecA(value, nullptr);
            std::memcpy(slot, &number, 8);
            break;
        }
        case kDbText:
            if (IsAnyLength(column)) {
                const std::string text = Unescape(value, length);
                // An object is created even for an empty value, so a null slot means that no value
                // arrived. MoveOrCopy gives an empty result in both cases.
                OwnedIn<TJUXStringA>(slot) = new TJUXStringA(text.data(), static_cast<int64_t>(text.size()));
            } else if (column.size > 0 && length > 0) {
                JUXUnescapeA(reinterpret_cast<char*>(slot), column.size, value, static_cast<int>(length));
            }
            break;
        case kDbWideText:
            if (IsAnyLength(column)) {
                OwnedIn<TJUXStringW>(slot) = new TJUXStringW(WideOf(Unescape(value, length)));
            } else if (column.size > 0 && length > 0) {
                auto* out = reinterpret_cast<WCHAR*>(slot);
                if (std::memchr(value, '\\', length) == nullptr) {
                    // Most texts hold no escape: decoded straight from the line.
                    JUXUtf8ToWide(out, column.size, value, static_cast<int>(length));
                } else {
                    const std::string utf8 = Unescape(value, length);
                    JUXUtf8ToWide(out, column.size, utf8.data(), static_cast<int>(utf8.size()));
                }
            }
            break;
        case kDbDateTime: {
            // The parser's result is not checked, so the time starts from zero to have a defined
            // value.
            FILETIME time{};
            JUXParseDateTimeToFileTime(&time, value);
            const uint64_t number = vesku::platform::FileTimeToUint64(time);
            std::memcpy(slot, &number, 8);
            break;
        }
        case kDbShortText:
            std::memcpy(slot, value, std::min<size_t>(length, kShortTextMax));
            break;
        case kDbBytes: {
            const int n = static_cast<int>(length);
            if (IsAnyLength(column)) {
                // Base64 turns four characters into three bytes, and the extra three cover a group
                // without padding: 10 characters reserve 9 bytes and need at most 7. The resize
                // then cuts to the decoded length, with negative results taken as 0.
                auto* bytes = new std::vector<uint8_t>(length / 4 * 3 + 3);
                bytes->resize(static_cast<size_t>(
                    std::max(0, std::min(JUXBase64Decode(value, n, bytes->data(), static_cast<int>(bytes->size())),
                                         static_cast<int>(bytes->size())))));
                OwnedIn<std::vector<uint8_t>>(slot) = bytes;
            } else {
                // A fixed byte slot holds a 4-byte length followed by the data, which is why
                // DbSlotSize adds 4. The clamp keeps the stored length within the data area,
                // whatever the decoder returns.
                const int decoded = JUXBase64Decode(value, n, slot + 4, column.size);
                const uint32_t stored = static_cast<uint32_t>(std::clamp(decoded, 0, column.size));
                std::memcpy(slot, &stored, 4);
            }
            break;
        }
        default:
            break;
    }
}

bool StartsWith(std::string_view line, std::string_view prefix) { return line.substr(0, prefix.size()) == prefix; }

}  // namespace

// Stores one less because NextCallId adds one before use: after setting 7 the next record gets 7.
// Setting 0 makes the counter wrap, and the next id is 1.
void SetNextDbCallIdForTesting(uint32_t id) { g_nextCallId.store(id - 1, std::memory_order_relaxed); }

// The one source of the memory layout: storing, clearing and copying all walk slots by these
// sizes, so a change here shifts them together. A -1 column takes 8 bytes for its pointer. A fixed
// wide text of 5 units needs 10 bytes and gets 16, and fixed bytes of size 10 need 14 and also get
// 16.
uint32_t DbSlotSize(const DbColumnType& column) {
    switch (column.type) {
        case kDbUInt8:
        case kDbUInt16:
        case kDbInt32:
        case kDbInt64:
        case kDbDateTime:
            return 8;
        case kDbText:
            return IsAnyLength(column) ? 8 : RoundUp8(static_cast<uint64_t>(column.size));
        case kDbWideText:
            return IsAnyLength(column) ? 8 : RoundUp8(2 * static_cast<uint64_t>(column.size));
        case kDbShortText:
            return kShortTextSlot;
        case kDbBytes:
            return IsAnyLength(column) ? 8 : RoundUp8(static_cast<uint64_t>(column.size) + 4);
        default:
            return 0;
    }
}

// ---- Records ----

DbCallResult::DbCallResult(const DbCallDescriptor& descriptor)
    : m_descriptor(&descriptor), m_id(NextCallId()), m_rowSize(SlotsSize(descriptor.resultColumns)) {
    // The out slots exist, zeroed, from the start, so they can be copied even if the answer brings
    // none. Rows are added as they arrive. The record keeps a pointer to the descriptor, which
    // must therefore outlive it.
    m_outs.assign(SlotsSize(descriptor.outParams) / 8, 0);
}

DbCallResult::~DbCallResult() { FreeDbCallResult(*this); }

// Deletes the objects held by -1 slots before the buffers go, since the vectors see just plain
// numbers. It may run twice: the second time both buffers are empty.
void FreeDbCallResult(DbCallResult& record) {
    const DbCallDescriptor& descriptor = *record.m_descriptor;
    if (!record.m_rows.empty())
        ClearSlots(descriptor.resultColumns, reinterpret_cast<uint8_t*>(record.m_rows.data()), record.m_rowCount,
                   record.m_rowSize);
    if (!record.m_outs.empty())
        ClearSlots(descriptor.outParams, reinterpret_cast<uint8_t*>(record.m_outs.data()), 1, 0);
    // Swapping with an empty vector gives the memory back at once, which clear() would not do.
    std::vector<uint64_t>().swap(record.m_rows);
    std::vector<uint64_t>().swap(record.m_outs);
    record.m_rowCount = 0;
}

int32_t CopyDbValues(uint64_t* buffer, std::span<const DbColumnType> types, bool takeOwnership,
                     std::span<const DbDest> dests) {
    if (dests.size() != types.size()) return kDbCallInvalidParameter;
    for (size_t i = 0; i < types.size(); ++i) {
        // The whole list is checked before anything is copied, so a mismatch leaves the
        // destinations untouched and takes no object out of the buffer.
        if (!DestMatches(types[i], dests[i])) return kDbCallInvalidParameter;
    }
    auto* slot = reinterpret_cast<uint8_t*>(buffer);
    for (size_t i = 0; i < types.size(); ++i) {
        // With a null buffer nothing is written and the call still reports 0.
        if (slot != nullptr) CopySlot(types[i], slot, dests[i], takeOwnership);
        if (slot != nullptr) slot += DbSlotSize(types[i]);
    }
    return 0;
}

// Taking ownership changes the record: the -1 objects of that row move to the caller, and a second
// read of the row gives empty ones. Numbers and fixed-size values can be read again.
int32_t GetDbCallResultRow(DbCallResult& record, uint32_t row, bool takeOwnership, std::span<const DbDest> dests) {
    if (row >= record.m_rowCount) return kDbCallInvalidParameter;
    uint64_t* at = record.m_rows.data() + static_cast<size_t>(row) * (record.m_rowSize / 8);
    return CopyDbValues(at, record.m_descriptor->resultColumns, takeOwnership, dests);
}

// ---- The answer ----

void DbAnswerReader::Read() {
    TJUXStringA line;
    for (;;) {
        if (!ReadLine(line)) {
            // Cut short: the call cannot be complete.
            if (m_call != nullptr) {
                m_call->m_result = kDbCallOffline;
                Complete();
            }
            return;
        }
        if (line.IsEmpty()) {
            if (m_call != nullptr) Complete();
            return;
        }
        OnLine(line.CStr(), static_cast<size_t>(line.GetLength()));
    }
}

// An expected row count of zero is what sends the next lines to OnKeyword again, so this also ends
// a block of values.
void DbAnswerReader::ClearValueState() {
    m_expectedRows = 0;
    m_columns = 0;
    m_row = 0;
    m_column = 0;
    m_types = {};
    m_target = Target::Drop;
}

void DbAnswerReader::Complete() {
    if (m_call->m_rowsOverflow) m_call->m_result = kDbCallFailed;
    DbCallResult* call = m_call;
    // Cleared before Finish, because the waiting caller may destroy the record as soon as it is
    // marked done.
    m_call = nullptr;
    ClearValueState();
    Finish(call);
}

void DbAnswerReader::OnLine(const char* text, size_t length) {
    const std::string_view line(text, length);
    if (StartsWith(line, "-ID:")) {
        // One id per answer; a second one ends the first call with what it has.
        if (m_call != nullptr) Complete();
        const char* p = text + 4;
        const uint64_t id = ParseUnsigned(p, text + length);
        // An id that is zero, out of range or no longer waited for leaves no current call, and the
        // lines up to the next -ID are then skipped.
        m_call = id == 0 || id > UINT32_MAX ? nullptr : TakeCall(static_cast<uint32_t>(id));
        return;
    }
    if (m_call == nullptr) return;
    // Inside a value block other lines are ignored, keywords included. Only -ID, tested above, and
    // the end of the message break in.
    if (m_expectedRows > 0) {
        if (StartsWith(line, "--")) {
            OnValue(text + 2, length - 2);
        } else if (StartsWith(line, "+")) {
            // In the "+" form the value follows the first colon, and a line without a colon counts
            // as an empty value.
            const size_t colon = line.find(':');
            OnValue(colon == std::string_view::npos ? text + length : text + colon + 1,
                    colon == std::string_view::npos ? 0 : length - colon - 1);
        }
        return;
    }
    OnKeyword(text, length);
}

void DbAnswerReader::OnKeyword(const char* text, size_t length) {
    const std::string_view line(text, length);
    const char* end = text + length;
    if (StartsWith(line, "-OUTPARAMS:")) {
        const char* p = text + 11;
        ClearValueState();
        // The column count comes from the gateway but the types come from the descriptor. The two
        // may differ, and OnValue copes with that.
        m_columns = ParseUnsigned(p, end);
        m_expectedRows = m_columns > 0 ? 1 : 0;
        m_types = m_call->m_descriptor->outParams;
        m_target = Target::Outs;
        if (!m_call->m_outs.empty()) ClearSlots(m_types, reinterpret_cast<uint8_t*>(m_call->m_outs.data()), 1, 0);
    } else if (StartsWith(line, "-RESULTSET:")) {
        const char* p = text + 11;
        // "-RESULTSET:0,3,2" means set 0 with 3 columns and 2 rows, so six value lines follow.
        // Missing numbers stay 0, and with no rows no values are expected.
        const uint64_t set = ParseUnsigned(p, end);
        uint64_t columns = 0;
        uint64_t rows = 0;
        if (p < end && *p == ',') {
            ++p;
            columns = ParseUnsigned(p, end);
            if (p < end && *p == ',') {
                ++p;
                rows = ParseUnsigned(p, end);
            }
        }
        ClearValueState();
        m_columns = columns;
        m_expectedRows = rows;
        // Only set 0 is kept. The other sets stay on the Drop target, yet their lines are still
        // counted, so the reader knows where the next keyword begins.
        if (set == 0) {
            // The rows buffer grows with the rows that arrive, not with what the gateway announces.
            DbCallResult& call = *m_call;
            if (!call.m_rows.empty())
                ClearSlots(call.m_descriptor->resultColumns, reinterpret_cast<uint8_t*>(call.m_rows.data()),
                           call.m_rowCount, call.m_rowSize);
            call.m_rows.clear();
            call.m_rowCount = 0;
            call.m_rowsOverflow = false;
            m_types = call.m_descriptor->resultColumns;
            m_target = Target::Rows;
        }
    } else if (StartsWith(line, "-ERROR:")) {
        // This code becomes the result that SendAndWait returns to the caller.
        m_call->m_result = JUXStrToIntA(std::string(line.substr(7)).c_str());
    } else if (StartsWith(line, "-RETVAL:")) {
        m_call->m_returnValue = JUXStrToIntA(std::string(line.substr(8)).c_str());
    }
}

void DbAnswerReader::OnValue(const char* value, size_t length) {
    DbCallResult& call = *m_call;
    // Columns beyond those the descriptor knows are counted but not stored. If fewer arrive, the
    // remaining slots stay zero.
    if (m_column < m_types.size() && m_target != Target::Drop) {
        uint8_t* base = nullptr;
        if (m_target == Target::Outs) {
            base = reinterpret_cast<uint8_t*>(call.m_outs.data());
        } else if (!call.m_rowsOverflow && call.m_rowSize > 0) {
            if (m_row >= call.m_rowCount) {
                // The size is worked out in 64 bits and compared with the limit before the buffer
                // grows. After an overflow the remaining values are skipped, and Complete turns
                // the call into a failure.
                const uint64_t bytes = (m_row + 1) * call.m_rowSize;
                if (bytes > kDbCallMaxRowBytes) {
                    call.m_rowsOverflow = true;
                } else {
                    // New slots must start as zeros: StoreValue clears a slot before writing, and
                    // for a -1 column that deletes whatever pointer it finds there.
                    call.m_rows.resize(static_cast<size_t>(bytes / 8), 0);
                    call.m_rowCount = static_cast<uint32_t>(m_row + 1);
                }
            }
            if (!call.m_rowsOverflow) base = reinterpret_cast<uint8_t*>(call.m_rows.data()) + m_row * call.m_rowSize;
        }
        if (base != nullptr) {
            uint32_t offset = 0;
            // Adds up the slots to the left. After a number and a fixed text of size 10, the third
            // column starts at 8 + 16 = 24.
            for (uint64_t c = 0; c < m_column; ++c) offset += DbSlotSize(m_types[c]);
            // The line is zero-terminated right after the value.
            StoreValue(m_types[m_column], base + offset, value, length);
        }
    }
    ++m_column;
    // With 3 columns, values 0 to 2 fill row 0 and the next one opens row 1. After the last
    // announced row the reader goes back to keywords.
    if (m_column == m_columns) {
        m_column = 0;
        ++m_row;
        if (m_row == m_expectedRows) ClearValueState();
    }
}

// ---- The channel ----

class ChannelAnswerReader : public DbAnswerReader {
public:
    ChannelAnswerReader(DbCallChannel& channel, IClientSocket* transport)
        : m_channel(channel), m_transport(transport) {}

protected:
    // A missing transport reads like a connection that was cut, so Read simply ends.
    bool ReadLine(TJUXStringA& line) override { return m_transport != nullptr && m_transport->ReadResultLine(line); }
    DbCallResult* TakeCall(uint32_t id) override { return m_channel.TakeCall(id); }
    void Finish(DbCallResult* call) override { m_channel.Finish(call); }

private:
    DbCallChannel& m_channel;
    IClientSocket* m_transport;
};

DbCallChannel::~DbCallChannel() {
    std::unique_lock lock(m_mutex);
    // Makes a SendAndWait that gets the mutex after this fail at once instead of joining the list.
    m_closing = true;
    m_transport = nullptr;
    FailWaiting(kDbCallOffline);
    // A caller woken above still needs the mutex to leave; the channel goes only after the last one.
    m_changed.wait(lock, [this] { return m_callers == 0; });
}

void DbCallChannel::SetTransport(IClientSocket* transport) {
    std::lock_guard lock(m_mutex);
    m_transport = transport;
    // Without a transport no answer can come, so waiting callers are released now rather than at
    // their deadline. Switching to another transport leaves them waiting.
    if (transport == nullptr) FailWaiting(kDbCallOffline);
}

size_t DbCallChannel::WaitingCount() {
    std::lock_guard lock(m_mutex);
    return m_waiting.size();
}

// Must be called with the mutex held. A call the parser has already taken is not in the list, so
// it is left alone and ends through Finish.
void DbCallChannel::FailWaiting(int32_t result) {
    for (DbCallResult* call : m_waiting) {
        call->m_result = result;
        call->m_listed = false;
        call->m_done = true;
    }
    m_waiting.clear();
    m_changed.notify_all();
}

DbCallResult* DbCallChannel::TakeCall(uint32_t id) {
    std::lock_guard lock(m_mutex);
    auto found = std::find_if(m_waiting.begin(), m_waiting.end(), [id](DbCallResult* c) { return c->m_id == id; });
    if (found == m_waiting.end()) {
        JUXLogA(JUXMainLogger.load(std::memory_order_acquire), JUX_LOG_DEBUG, "NetLib", "DbCallChannel",
                "Answer for DB call %u dropped: nobody waits for it.", id);
        return nullptr;
    }
    DbCallResult* call = *found;
    // Leaving the list passes the record to the parser. With m_listed false, neither a timeout nor
    // FailWaiting will touch it until Finish.
    m_waiting.erase(found);
    call->m_listed = false;
    return call;
}

void DbCallChannel::Finish(DbCallResult* call) {
    std::lock_guard lock(m_mutex);
    // Set under the mutex so that the waiter cannot miss the wake-up between testing the flag and
    // going to sleep.
    call->m_done = true;
    m_changed.notify_all();
}

int32_t DbCallChannel::SendAndWait(const char* text, uint32_t length, DbCallResult* record) {
    // The mutex stays held from the send until the record is listed. Otherwise a quick answer
    // could reach TakeCall first, find nobody and be dropped.
    std::unique_lock lock(m_mutex);
    if (m_closing || m_transport == nullptr || m_transport->SendToGateway(text, length) == 0) return kDbCallOffline;
    // Without a record the call is finished once it is sent, and nobody waits for an answer.
    if (record == nullptr) return 0;
    record->m_result = 0;
    record->m_done = false;
    record->m_listed = true;
    m_waiting.push_back(record);
    ++m_callers;
    const uint64_t deadline = GetTickCount64() + kDbCallTimeoutMs;
    if (!vesku::platform::ClockWaitUntil(lock, m_changed, deadline, [record] { return record->m_done; })) {
        // Still listed at the deadline means that no answer has claimed the record, so it can be
        // withdrawn safely under the mutex.
        if (record->m_listed) {
            // Out of the list under the mutex: an answer arriving later finds nobody and is dropped.
            m_waiting.erase(std::find(m_waiting.begin(), m_waiting.end(), record));
            record->m_listed = false;
            record->m_result = kDbCallTimedOut;
            record->m_done = true;
            JUXLogA(JUXMainLogger.load(std::memory_order_acquire), JUX_LOG_WARNING, "NetLib", "DbCallChannel",
                    "DB call %u (%s) timed out.", record->m_id, record->m_descriptor->name);
        } else {
            // The parser holds the call and is reading an answer already received: it ends soon.
            m_changed.wait(lock, [record] { return record->m_done; });
        }
    }
    // The destructor waits for this count to reach zero, so the notify has to follow the
    // decrement.
    --m_callers;
    m_changed.notify_all();
    return record->m_result;
}

int32_t ExecuteDbCall(DbCallChannel* channel, const DbCallDescriptor& descriptor, std::unique_ptr<DbCallResult>* record,
                      bool takeOwnership, std::span<const DbParam> params, std::span<const DbDest> outs) {
    // Emptied first, so a failing call leaves no record from an earlier one. It is set again just
    // on success, and after an error the caller has the code alone.
    if (record != nullptr) record->reset();
    if (channel == nullptr) return kDbCallOffline;
    if (!outs.empty()) {
        if (outs.size() != descriptor.outParams.size()) return kDbCallInvalidParameter;
        for (size_t i = 0; i < outs.size(); ++i) {
            // Destinations are checked before sending, so a mismatch is reported before the
            // gateway has run anything.
            if (!DestMatches(descriptor.outParams[i], outs[i])) return kDbCallInvalidParameter;
        }
    }
    std::unique_ptr<DbCallResult> call;
    if (record != nullptr) call = std::make_unique<DbCallResult>(descriptor);
    std::string text;
    // Without a record the id is 0, the request has no -ID line, and any out destinations stay
    // unwritten.
    int32_t result = BuildRequest(descriptor, call != nullptr ? call->m_id : 0, params, text);
    if (result == 0) result = channel->SendAndWait(text.data(), static_cast<uint32_t>(text.size()), call.get());
    if (result == 0 && call != nullptr && !outs.empty())
        result = CopyDbValues(call->m_outs.data(), descriptor.outParams, takeOwnership, outs);
    if (result == 0 && record != nullptr) *record = std::move(call);
    return result;
}

void ParseDbCallAnswer(DbCallChannel* channel) {
    if (channel == nullptr) return;
    IClientSocket* transport;
    {
        // The lock covers just the copy of the pointer. Holding it while reading would deadlock,
        // since TakeCall and Finish lock the same mutex, and it would block new calls for as long
        // as the answer takes.
        std::lock_guard lock(channel->m_mutex);
        transport = channel->m_transport;
    }
    ChannelAnswerReader reader(*channel, transport);
    reader.Read();
}
