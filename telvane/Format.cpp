/*
 * Pure helpers that turn numbers into the strings and colours the screens show. The only shared
 * state is FormatBytes' unit table, which is built once.
 */
#include "Format.h"

#include <array>
#include <cmath>
#include <cstdio>

// A reading of 0 counts as no signal. For example, -80 dBm gives level 3, -71 gives 5 and -50
// gives 10.
int SignalLevel(int dbm) {
    if (dbm == 0) return 0;
    if (dbm < -92) return 1;
    if (dbm <= -86) return 2;
    if (dbm <= -79) return 3;
    if (dbm <= -72) return 4;
    if (dbm <= -70) return 5;
    if (dbm <= -68) return 6;
    if (dbm <= -66) return 7;
    if (dbm <= -64) return 8;
    if (dbm <= -62) return 9;
    return 10;
}

lv_color_t SignalLevelColor(int level) {
    lv_color_t c;
    // Levels 0, 1–2, 3–6 and 7–10 get four different colours.
    c.full = level == 0 ? 0x8452 : level < 3 ? 0xF1C7 : level <= 6 ? 0xE4C2 : 0x35EC;
    return c;
}

// Zero parts are left out: 90061 gives "1d 1h 1m 1s", and 3600 gives "1h 0s".
std::string FormatDuration(unsigned int seconds) {
    std::string text;
    const unsigned int days = seconds / 86400;
    if (days != 0) text += std::to_string(days) + "d ";
    unsigned int rest = seconds % 86400;
    const unsigned int hours = rest / 3600;
    if (hours != 0) text += std::to_string(hours) + "h ";
    rest -= hours * 3600;
    const unsigned int minutes = rest / 60;
    if (minutes != 0) text += std::to_string(minutes) + "m ";
    rest -= minutes * 60;
    text += std::to_string(rest) + "s";
    return text;
}

std::string FormatBytes(uint64_t bytes, bool wholeAsInteger) {
    struct Unit {
        const char* name;
        float divisor;
        float threshold;
    };
    // Unit i divides by 1024^(i+1), and its threshold is 1023.9·1024^i. The chosen unit is the
    // last one whose threshold the size exceeds.
    static const std::array<Unit, 6> units = [] {
        std::array<Unit, 6> u{};
        const char* names[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
        for (int i = 0; i < 6; ++i)
            u[i] = {names[i], std::pow(1024.0f, static_cast<float>(i + 1)), 1023.9f * std::pow(1024.0f, static_cast<float>(i))};
        return u;
    }();
    const float a = static_cast<float>(bytes);
    char number[6];
    // Below 1023.9 the size prints in bytes. For 1536, kB gives 1.5 and "1.5 kB"; for 1024, it
    // gives "1 kB" with wholeAsInteger and "1.0 kB" without. For 149504, r is 146, which goes to
    // the integer branch: "146 kB".
    if (a < units[0].threshold) {
        std::snprintf(number, sizeof number, "%u", static_cast<unsigned>(bytes));
        return std::string(number) + " B";
    }
    const Unit* unit = &units[0];
    for (const Unit& u : units)
        if (a > u.threshold) unit = &u;
    const float v = a / unit->divisor;
    const float r = std::round(v * 10) / 10;
    if (r < 100) {
        if (wholeAsInteger && std::fabs(r - std::round(r)) < 0.01f)
            std::snprintf(number, sizeof number, "%d", static_cast<int>(std::round(r)));
        else std::snprintf(number, sizeof number, "%.1f", static_cast<double>(r));
    } else {
        std::snprintf(number, sizeof number, "%d", static_cast<int>(v + 0.5f));
    }
    return std::string(number) + " " + unit->name;
}

std::string FormatFixed(double value, int precision) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", precision, value);
    return buf;
}

std::string FormatFloat(float value, int precision, bool trimZeros) {
    // A value that would print as a signed zero becomes 0: with precision 2, -0.004 prints "0.00"
    // instead of "-0.00".
    if (std::fabs(value) < 0.5 * std::pow(10.0, -precision)) value = 0.0f;
    std::string text = FormatFixed(value, precision);
    // Zeros are trimmed only after a decimal point: "1.50" becomes "1.5", "2.00" becomes "2", and
    // "100" is untouched.
    if (trimZeros && text.find('.') != std::string::npos) {
        while (!text.empty() && text.back() == '0') text.pop_back();
        if (!text.empty() && text.back() == '.') text.pop_back();
    }
    return text;
}

// 4999 MHz gives "2.4", 5000–5924 gives "5", and 5925 and above gives "6".
std::string WifiBandName(int mhz) {
    if (mhz < 5000) return "2.4";
    if (mhz < 5925) return "5";
    return "6";
}

lv_color_t ColorMix(lv_color_t from, lv_color_t to, float ratio) {
    // The ratio is clamped to 0..1, and each channel is truncated: from 0 to 255 at 0.5 gives 127.
    ratio = ratio < 0 ? 0 : (ratio > 1 ? 1 : ratio);
    const uint32_t a = lv_color_to32(from), b = lv_color_to32(to);
    auto channel = [&](int shift) {
        const int f = static_cast<int>((a >> shift) & 0xFF), t = static_cast<int>((b >> shift) & 0xFF);
        return static_cast<uint8_t>(static_cast<int>(static_cast<float>(f) + static_cast<float>(t - f) * ratio));
    };
    return lv_color_make(channel(16), channel(8), channel(0));
}

lv_color_t ColorFromRgb(int rgb) {
    return lv_color_make(static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8), static_cast<uint8_t>(rgb));
}
