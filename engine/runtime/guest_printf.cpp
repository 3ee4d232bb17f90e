/*
 * Renders a guest printf call by parsing each conversion into flags, width, precision and length,
 * then building a new spec from those parts for the host's snprintf, which never sees the guest's
 * format itself. format_guest_printf reads the format and runs one Formatter over it. The methods
 * share a slot cursor and the output text, so arguments are taken in reading order: a star width,
 * a star precision, then the value. Strings take a separate path and are padded here, because they
 * may be longer than the buffer used for numbers.
 */
#include "runtime/guest_printf.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Longest format and widest field the formatter accepts; larger widths and
// precisions are clamped (the text is cut at max_len anyway).
constexpr size_t format_max = 4096;
constexpr int field_max = 1024;

// One object serves one call: the slot cursor only moves forward and the text only accumulates, so
// a second run would carry on from the state of the first.
class Formatter {
public:
    Formatter(const GuestArgs& args, size_t first_slot, size_t max_len)
        : args_(args), slot_(first_slot), max_len_(max_len) {}

    std::string run(const std::string& format) {
        // Stops as soon as the text reaches the limit, so conversions past the cut are not parsed
        // and their argument slots are not read.
        for (size_t i = 0; i < format.size() && out_.size() < max_len_;) {
            if (format[i] != '%') {
                out_.push_back(format[i++]);
                continue;
            }
            i = conversion(format, i);
        }
        // One conversion can overshoot the limit: with max_len 10 and 8 characters written, "%5d"
        // makes 13, which is cut back to 10.
        if (out_.size() > max_len_) out_.resize(max_len_);
        return out_;
    }

private:
    uint32_t next() { return args_.arg(slot_++); }

    // Reads a width or precision at i and moves i past it. A star value is returned raw and may be
    // negative, which the caller must handle; without star or digits the result is 0 and given is
    // false.
    int number_or_star(const std::string& f, size_t& i, bool& given) {
        given = false;
        if (i < f.size() && f[i] == '*') {
            ++i;
            given = true;
            return static_cast<int32_t>(next());
        }
        int v = 0;
        while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
            given = true;
            // Clamping at every digit keeps the product from overflowing: "99999" goes 9, 99, 999,
            // 1024, 1024.
            v = std::min(v * 10 + (f[i] - '0'), field_max);
            ++i;
        }
        return v;
    }

    // The conversion at the end of spec must match T, since snprintf cannot check it: "lld" needs
    // long long, for example.
    template <typename T>
    void emit(const std::string& spec, T value) {
        char buf[field_max + 64];
        const int n = std::snprintf(buf, sizeof buf, spec.c_str(), value);
        // snprintf returns the length it wanted, not what it stored. "%.1024f" of 1e308 reports
        // 1334 while the buffer holds 1087 characters, hence the min. Using the count also keeps a
        // zero byte printed by "%c".
        if (n > 0) out_.append(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
    }

    // Formats the conversion starting at the '%' at i; returns the index after it.
    size_t conversion(const std::string& f, size_t i) {
        const size_t start = i++;
        std::string flags;
        while (i < f.size() && std::strchr("-+ #0", f[i]) != nullptr) flags.push_back(f[i++]);
        bool has_width = false, has_precision = false;
        int width = number_or_star(f, i, has_width);
        // As in C, a negative star width means left-justify: -8 becomes the '-' flag with width 8.
        if (width < 0) {
            flags.push_back('-');
            width = -width;
        }
        width = std::min(width, field_max);
        int precision = 0;
        if (i < f.size() && f[i] == '.') {
            ++i;
            precision = number_or_star(f, i, has_precision);
            // A lone '.' counts as precision 0, while a negative star value counts as no precision
            // at all.
            has_precision = precision >= 0;
            precision = std::clamp(precision, 0, field_max);
            if (!has_precision) precision = 0;
        }
        // A single 'l' stays at one slot because long has 32 bits on i386; "ll" reaches 2 and
        // takes two slots.
        int longs = 0;  // 2: a 64-bit integer argument
        bool half = false, half_half = false;
        while (i < f.size()) {
            if (f[i] == 'l') {
                ++longs;
                ++i;
            } else if (f[i] == 'h') {
                half_half = half;
                half = true;
                ++i;
            } else if (f[i] == 'L' || f[i] == 'q') {
                longs = 2;
                ++i;
            } else if (f.compare(i, 3, "I64") == 0) {
                longs = 2;
                i += 3;
            } else if (f.compare(i, 3, "I32") == 0) {
                i += 3;
            } else if (f[i] == 'z' || f[i] == 't' || f[i] == 'j') {
                ++i;
            } else
                break;
        }
        // The format ended inside a conversion, so its text is copied as it stands: "50%" prints
        // "50%".
        if (i >= f.size()) {
            out_.append(f, start, std::string::npos);
            return f.size();
        }
        const char conv = f[i++];
        std::string spec = "%" + flags;
        if (has_width) spec += std::to_string(width);
        if (has_precision) spec += "." + std::to_string(precision);
        switch (conv) {
            case 'd':
            case 'i': {
                int64_t v = longs >= 2
                                ? static_cast<int64_t>(next() | static_cast<uint64_t>(next()) << 32)
                                : static_cast<int32_t>(next());
                // The value is narrowed after the slot is read: 0xFFFF under "%hd" becomes -1.
                if (half_half)
                    v = static_cast<int8_t>(v);
                else if (half)
                    v = static_cast<int16_t>(v);
                emit(spec + "lld", static_cast<long long>(v));
                break;
            }
            case 'u':
            case 'x':
            case 'X':
            case 'o': {
                // A single slot is zero-extended, so 0xFFFFFFFF under "%x" prints eight digits
                // even though the spec always asks for 64 bits.
                uint64_t v = longs >= 2 ? (next() | static_cast<uint64_t>(next()) << 32) : next();
                if (half_half)
                    v = static_cast<uint8_t>(v);
                else if (half)
                    v = static_cast<uint16_t>(v);
                emit(spec + "ll" + conv, static_cast<unsigned long long>(v));
                break;
            }
            case 'c':
                emit(spec + "c", static_cast<int>(static_cast<unsigned char>(next())));
                break;
            case 's': {
                const uint32_t addr = next();
                const size_t limit = has_precision ? static_cast<size_t>(precision) : max_len_;
                std::string text =
                    addr == 0 ? std::string("(null)") : args_.cpu().read_cstring(addr, limit);
                if (has_width && static_cast<int>(text.size()) < width) {
                    const std::string pad(static_cast<size_t>(width) - text.size(), ' ');
                    text = flags.find('-') != std::string::npos ? text + pad : pad + text;
                }
                out_ += text;
                break;
            }
            case 'p':
                // Any precision is dropped here; 0x1A2B prints as "1A2B".
                emit("%" + flags + (has_width ? std::to_string(width) : "") + "X",
                     static_cast<unsigned>(next()));
                break;
            case 'e':
            case 'E':
            case 'f':
            case 'F':
            case 'g':
            case 'G':
            case 'a':
            case 'A': {
                const uint64_t bits = next() | static_cast<uint64_t>(next()) << 32;
                double d;
                std::memcpy(&d, &bits, sizeof d);
                emit(spec + conv, d);
                break;
            }
            case 'n':
                next();
                break;
            case '%':
                out_.push_back('%');
                break;
            default:
                // An unknown conversion is copied from its '%' through its letter and takes no
                // value slot.
                out_.append(f, start, i - start);
                break;
        }
        return i;
    }

    const GuestArgs& args_;
    size_t slot_;
    size_t max_len_;
    std::string out_;
};

}  // namespace

std::string format_guest_printf(const GuestArgs& args, size_t format_slot, size_t max_len) {
    const std::string format = args.cpu().read_cstring(args.arg(format_slot), format_max);
    return Formatter(args, format_slot + 1, max_len).run(format);
}
