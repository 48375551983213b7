// Values turned into the texts and colours the screens show.
#pragma once

#include <cstdint>
#include <string>

#include "lvgl.h"

// Signal level 0 (no signal) to 10 from a signal in dBm.
int SignalLevel(int dbm);
lv_color_t SignalLevelColor(int level);
// "1d 2h 3m 4s"; the seconds are always there ("0s").
std::string FormatDuration(unsigned int seconds);
// "512 B", "1.5 kB", "146 kB" (1024-based units).
std::string FormatBytes(uint64_t bytes, bool wholeAsInteger);
std::string FormatFixed(double value, int precision);
std::string FormatFloat(float value, int precision, bool trimZeros);
// "2.4", "5" or "6" GHz band of a frequency in MHz.
std::string WifiBandName(int mhz);
// `from` moved towards `to` by `ratio` (0 to 1) per 8-bit channel.
lv_color_t ColorMix(lv_color_t from, lv_color_t to, float ratio);
// 0xRRGGBB to RGB565, keeping the top bits of each channel.
lv_color_t ColorFromRgb(int rgb);
