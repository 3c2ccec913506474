/*
 * Converts numbers to and from text with a chosen decimal separator, without reading or changing
 * the process's C locale. FormatGeneral and ParseGeneral handle the general format. FormatQuality
 * and QualityNumber share ShortestDecimal, so the shown quality and the JSON number agree.
 * FormatDb and RoundTo shape levels and JSON figures.
 */
#include "core/base/NumberText.h"

#include <cctype>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <langinfo.h>
#include <locale.h>

char UserDecimalSeparator() {
    // A numeric locale built from the environment, freed before returning; a radix longer than one
    // byte, or no locale, falls back to '.'.
    locale_t loc = newlocale(LC_NUMERIC_MASK, "", nullptr);
    if (!loc) return '.';
    const char* radix = nl_langinfo_l(RADIXCHAR, loc);
    const char sep = (radix && radix[0] && !radix[1]) ? radix[0] : '.';
    freelocale(loc);
    return sep;
}

std::string FormatGeneral(double value, char separator) {
    if (value == 0 || std::isnan(value) || std::isinf(value)) {
        if (std::isnan(value)) return "NAN";
        if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
        return "0";
    }
    char buf[40];
    // One digit before the point and 14 after: 1234.5 gives "1.23450000000000e+03".
    std::snprintf(buf, sizeof buf, "%.14e", value);  // rounded to 15 significant digits
    std::string text(buf);
    const bool negative = text[0] == '-';
    if (negative) text.erase(0, 1);
    const size_t e = text.find('e');
    const int exponent = std::atoi(text.c_str() + e + 1);
    // The leading digit and the fraction, skipping index 1 whatever character the C locale put
    // there: "123450000000000", trimmed below to "12345", exponent 3.
    std::string digits = text.substr(0, 1) + text.substr(2, e - 2);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

    std::string out = negative ? "-" : "";
    // For example 1e-5 becomes "1E-5" and 2.5e15 becomes "2,5E15" with ','.
    if (exponent < -4 || exponent >= 15) {
        out += digits[0];
        if (digits.size() > 1) out += separator + digits.substr(1);
        out += 'E';
        out += std::to_string(exponent);
    } else if (exponent >= 0) {
        const size_t intDigits = static_cast<size_t>(exponent) + 1;
        // 1200 has digits "12" and intDigits 4, padded to "1200"; 1234.5 splits as "1234" and "5".
        if (digits.size() <= intDigits) {
            out += digits + std::string(intDigits - digits.size(), '0');
        } else {
            out += digits.substr(0, intDigits) + separator + digits.substr(intDigits);
        }
    } else {
        // 0.0123 has exponent -2, so one zero follows the separator: "0" + sep + "0" + "123".
        out += std::string("0") + separator + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    }
    return out;
}

bool ParseGeneral(const std::string& text, char separator, double& value) {
    // Cleared first, so every false return leaves 0.
    value = 0;
    size_t i = 0;
    const size_t n = text.size();
    auto blank = [&](size_t k) { return k < n && (text[k] == ' ' || text[k] == '\t'); };
    while (blank(i)) ++i;
    std::string plain;  // the number rewritten with '.' for strtod in the C locale
    if (i < n && (text[i] == '+' || text[i] == '-')) plain += text[i++];
    size_t digitCount = 0;
    bool seenSeparator = false;
    for (; i < n; ++i) {
        if (std::isdigit(static_cast<unsigned char>(text[i]))) {
            plain += text[i];
            ++digitCount;
        } else if (text[i] == separator && !seenSeparator) {
            plain += '.';
            seenSeparator = true;
        } else {
            break;
        }
    }
    // Rejects a lone sign or separator; ".5" and "5." pass.
    if (digitCount == 0) return false;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        plain += 'e';
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-')) plain += text[i++];
        size_t expDigits = 0;
        for (; i < n && std::isdigit(static_cast<unsigned char>(text[i])); ++i, ++expDigits) plain += text[i];
        // "1e" or "1e+" without exponent digits is rejected.
        if (expDigits == 0) return false;
    }
    while (blank(i)) ++i;
    if (i != n) return false;
    locale_t c = newlocale(LC_NUMERIC_MASK, "C", nullptr);
    // plain was checked above and uses '.', so the C locale reads all of it.
    const double v = strtod_l(plain.c_str(), nullptr, c);
    freelocale(c);
    value = v;
    return true;
}

namespace {

std::string WithSeparator(std::string text, char separator) {
    for (char& c : text)
        if (c == '.') c = separator;
    return text;
}

// The shortest fixed-notation decimal that reads back as `quality`.
std::string ShortestDecimal(float quality) {
    char buf[64];
    // Fixed notation without a precision gives the shortest text that reads back exactly: 3.3f
    // gives "3.3".
    const auto result = std::to_chars(buf, buf + sizeof buf, quality, std::chars_format::fixed);
    return result.ec == std::errc() ? std::string(buf, result.ptr) : std::string("0");
}

}  // namespace

std::string FormatQuality(float quality, char separator) {
    if (std::isnan(quality)) return "-";
    // Maps -0.0 to 0 so "-0" is never shown.
    return WithSeparator(ShortestDecimal(quality == 0 ? 0.0f : quality), separator);
}

double QualityNumber(float quality) {
    if (!std::isfinite(quality)) return 0;
    const std::string text = ShortestDecimal(quality);
    double value = 0;
    // Reads "3.3" as the double nearest 3.3, not the float's exact value; -0 becomes 0 below.
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value == 0 ? 0.0 : value;
}

std::string FormatDb(double db, char separator) {
    if (std::isnan(db)) return "-";
    if (std::isinf(db)) return db > 0 ? "exact" : "-inf dB";
    char buf[64];
    const auto result = std::to_chars(buf, buf + sizeof buf, db, std::chars_format::fixed, 1);
    if (result.ec != std::errc()) return "-";
    return WithSeparator(std::string(buf, result.ptr), separator) + " dB";
}

double RoundTo(double value, int decimals) {
    if (!std::isfinite(value)) return value;
    const double scale = std::pow(10.0, decimals);
    // 31.24 with one decimal: 312.4 rounds to 312, giving 31.2; a result of -0.0 becomes 0.
    const double rounded = std::round(value * scale) / scale;
    return rounded == 0 ? 0.0 : rounded;
}
