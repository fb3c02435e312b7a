// The return convention of the runtime's text producers, in one place (see runtime/text/encoding.h).
// Internal to the runtime: producers append pieces, then Finish() terminates and gives the result.
#pragma once

#include <climits>
#include <cstddef>

namespace vesku::runtime {

template <class Char>
class TextSink {
public:
    TextSink(Char* buffer, int size)
        : buffer_(size > 0 ? buffer : nullptr), capacity_(buffer_ != nullptr ? static_cast<size_t>(size) - 1 : 0) {}

    // Appends a piece that is written whole or not at all. Once a piece did not fit, nothing more
    // is written (a later, shorter piece would leave a gap in the text); everything is still counted.
    void Put(const Char* piece, size_t n) {
        if (!stopped_ && length_ + n <= capacity_) {
            for (size_t i = 0; i < n; ++i) buffer_[length_ + i] = piece[i];
            written_ = length_ + n;
        } else {
            stopped_ = true;
        }
        length_ += n;
    }
    void Put(Char c) { Put(&c, 1); }

    bool Stopped() const { return stopped_ || buffer_ == nullptr; }
    size_t Length() const { return length_; }

    // Terminates what was written; the length when everything fit, else the size needed.
    int Finish() {
        if (buffer_ != nullptr) buffer_[written_] = 0;
        size_t result = (buffer_ != nullptr && !stopped_) ? length_ : length_ + 1;
        return result > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(result);
    }

private:
    Char* buffer_;
    size_t capacity_;
    size_t length_ = 0;
    size_t written_ = 0;
    bool stopped_ = false;
};

// Length of a source text given as pointer and length (-1: up to the NUL; null: empty).
template <class Char>
size_t SourceLength(const Char* text, int length) {
    if (text == nullptr) return 0;
    if (length >= 0) return static_cast<size_t>(length);
    size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

}  // namespace vesku::runtime
