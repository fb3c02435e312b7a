// Floating-point text of the formatted output engine: our own digit generator and the %e/%f/%g forms.
//
// The digits come from repeated modf steps rather than from the C library, so the last digits of long
// expansions may differ from other printf implementations; what is fixed is the rounding rule (half-up
// on the generated digits) and the layout of each form.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "runtime/text/format.h"

namespace {

constexpr int kMaxDigits = 310;
constexpr int kMaxIntegerDigits = 320;  // the largest double has 309

// Appends to a fixed buffer, silently dropping what passes the 511-character cut.
class FieldText {
public:
    explicit FieldText(char (&buffer)[kJUXFieldSize]) : buffer_(buffer) {}
    void Put(char c) {
        if (length_ < kJUXFieldSize - 1) buffer_[length_++] = c;
    }
    void Put(const char* text, int n) {
        for (int i = 0; i < n; ++i) Put(text[i]);
    }
    void Repeat(char c, int n) {
        for (int i = 0; i < n; ++i) Put(c);
    }
    int Finish() {
        buffer_[length_] = 0;
        return length_;
    }

private:
    char (&buffer_)[kJUXFieldSize];
    int length_ = 0;
};

// Digits of a non-zero integral value, most significant first; returns their count.
int IntegerDigits(double integral, char* out) {
    char reversed[kMaxIntegerDigits];
    int count = 0;
    while (integral != 0 && count < kMaxIntegerDigits) {
        double fraction = std::modf(integral / 10, &integral);
        // The 0.03 absorbs the error of the division, so a digit of 0.7999... still reads as 8.
        int digit = static_cast<int>((fraction + 0.03) * 10);
        reversed[count++] = static_cast<char>('0' + std::min(digit, 9));
    }
    for (int i = 0; i < count; ++i) out[i] = reversed[count - 1 - i];
    return count;
}

// Adds 5 at `end` and lets the carry ripple left. Returns the new end (one more in the fixed form when
// the carry leaves the first digit, because one more digit then stands before the point).
int RoundAt(char* digits, int end, int* decimalPoint, bool fixed) {
    digits[end] = static_cast<char>(digits[end] + 5);
    int i = end;
    while (digits[i] > '9') {
        digits[i] = '0';
        if (i > 0) {
            ++digits[--i];
            continue;
        }
        // Every kept digit became 0, so the string reads 1000...; the fixed form keeps one digit more
        // (the 0 left at the old end, or the 1 itself when nothing was kept).
        digits[0] = '1';
        ++*decimalPoint;
        if (fixed) ++end;
        break;
    }
    return end;
}

}  // namespace

int JUXFormatDouble(char (&buffer)[kJUXDoubleDigitsSize], int digits, int* decimalPoint, bool fixed, double value,
                    bool* negative) {
    digits = std::clamp(digits, 0, kMaxDigits);
    *negative = value < 0;
    double integral = 0;
    double fraction = std::modf(std::fabs(value), &integral);
    int point = 0;
    int count = 0;
    if (integral != 0) {
        count = IntegerDigits(integral, buffer);
        point = count;
    } else if (fraction > 0) {
        while (fraction * 10 < 1) {
            fraction *= 10;
            --point;
        }
    }
    int end = fixed ? digits + point : digits;
    if (end < 0) {
        buffer[0] = 0;
        *decimalPoint = -digits;
        return 0;
    }
    while (count <= end) {
        double digit = 0;
        fraction = std::modf(fraction * 10, &digit);
        buffer[count++] = static_cast<char>('0' + static_cast<int>(digit));
    }
    end = RoundAt(buffer, end, &point, fixed);
    buffer[end] = 0;
    *decimalPoint = point;
    return end;
}

int JUXFormatExponent(char* buffer, int exponent, int size) {
    char text[16];
    int length = 0;
    text[length++] = exponent < 0 ? '-' : '+';
    unsigned magnitude = exponent < 0 ? 0u - static_cast<unsigned>(exponent) : static_cast<unsigned>(exponent);
    char reversed[12];
    int digits = 0;
    do {
        reversed[digits++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0 || digits < 3);
    while (digits > 0) text[length++] = reversed[--digits];
    if (buffer == nullptr || size <= length) {
        if (buffer != nullptr && size > 0) {
            int fit = size - 1;
            std::memcpy(buffer, text, fit);
            buffer[fit] = 0;
        }
        return length + 1;
    }
    std::memcpy(buffer, text, length);
    buffer[length] = 0;
    return length;
}

namespace {

struct Digits {
    char text[kJUXDoubleDigitsSize];
    int length;
    int point;
    bool negative;
    bool zero;

    char At(int i) const { return i < length ? text[i] : '0'; }
};

void PutExponentForm(const Digits& d, int fractionDigits, bool dot, bool upperCase, FieldText& out) {
    out.Put(d.At(0));
    if (dot) out.Put('.');
    for (int i = 1; i <= fractionDigits; ++i) out.Put(d.At(i));
    out.Put(upperCase ? 'E' : 'e');
    char exponent[16];
    int n = JUXFormatExponent(exponent, d.zero ? 0 : d.point - 1, sizeof exponent);
    out.Put(exponent, n);
}

// Fixed form: `fractionDigits` digits after the point (the point itself when `dot`).
void PutFixedForm(const Digits& d, int fractionDigits, bool dot, FieldText& out) {
    if (d.point > 0) {
        for (int i = 0; i < d.point; ++i) out.Put(d.At(i));
        if (dot) out.Put('.');
        for (int i = 0; i < fractionDigits; ++i) out.Put(d.At(d.point + i));
        return;
    }
    out.Put('0');
    if (dot) out.Put('.');
    int zeros = std::min(-d.point, fractionDigits);
    out.Repeat('0', zeros);
    for (int i = 0; i < fractionDigits - zeros; ++i) out.Put(d.At(i));
}

void PutShortestForm(Digits& d, int precision, bool alternate, bool upperCase, FieldText& out) {
    while (d.length > 0 && d.text[d.length - 1] == '0') --d.length;  // also in the alternate form
    if (d.point < -3 || d.point > precision) {
        int fraction = std::max(d.length - 1, 0);
        PutExponentForm(d, fraction, fraction > 0 || alternate, upperCase, out);
        return;
    }
    int fraction = d.point > 0 ? std::max(d.length - d.point, 0) : (d.length > 0 ? d.length - d.point : 0);
    PutFixedForm(d, fraction, fraction > 0 || alternate, out);
}

}  // namespace

int JUXFormatDoubleCore(int precision, bool shortest, bool exponentForm, bool upperCase, bool alternate, double value,
                        char (&buffer)[kJUXFieldSize]) {
    FieldText out(buffer);
    if (std::isnan(value)) {
        out.Put(upperCase ? "NAN" : "nan", 3);
        return out.Finish();
    }
    if (std::isinf(value)) {
        if (value < 0) out.Put('-');
        out.Put(upperCase ? "INF" : "inf", 3);
        return out.Finish();
    }
    if (precision < 0) precision = 6;
    if (shortest && precision == 0) precision = 1;
    precision = std::min(precision, kMaxDigits);

    Digits d;
    const bool fixed = !shortest && !exponentForm;
    const int asked = exponentForm ? precision + 1 : precision;
    d.length = JUXFormatDouble(d.text, asked, &d.point, fixed, value, &d.negative);
    d.zero = value == 0;
    if (d.negative) out.Put('-');
    if (shortest) {
        PutShortestForm(d, precision, alternate, upperCase, out);
    } else if (exponentForm) {
        PutExponentForm(d, precision, precision > 0 || alternate, upperCase, out);
    } else {
        PutFixedForm(d, precision, precision > 0 || alternate, out);
    }
    return out.Finish();
}
