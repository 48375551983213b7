// The formatting functions, as tables of examples.
#include <gtest/gtest.h>

#include "Format.h"

// Each pair marks the first dBm value of a level, so neighbouring entries pin both sides of each
// boundary: -93 gives 1 but -92 gives 2. 0 gives level 0, while a positive 12 is still level 10.
TEST(Format, signal_levels_and_colours) {
    const std::pair<int, int> levels[] = {{0, 0},   {-93, 1}, {-92, 2}, {-86, 2}, {-85, 3}, {-79, 3}, {-78, 4},
                                          {-72, 4}, {-71, 5}, {-70, 5}, {-69, 6}, {-68, 6}, {-67, 7}, {-66, 7},
                                          {-65, 8}, {-64, 8}, {-63, 9}, {-62, 9}, {-61, 10}, {12, 10}};
    for (auto [dbm, level] : levels) EXPECT_EQ(level, SignalLevel(dbm)) << dbm;
    // Colours are checked as raw 16-bit values through `.full`. Adjacent rows (1 and 2, 3 and 6, 7
    // and 10) show that each colour covers a whole range of levels.
    const std::pair<int, uint16_t> colours[] = {{0, 0x8452}, {1, 0xF1C7}, {2, 0xF1C7}, {3, 0xE4C2},
                                                {6, 0xE4C2}, {7, 0x35EC}, {10, 0x35EC}};
    for (auto [level, colour] : colours) EXPECT_EQ(colour, SignalLevelColor(level).full) << level;
}

TEST(Format, durations) {
    // A zero unit in the middle or at the end is dropped, but seconds always show: 3600 gives "1h
    // 0s", not "1h". 90061 = 86400 + 3600 + 60 + 1 gives every unit.
    const std::pair<unsigned, const char*> cases[] = {{0, "0s"},        {59, "59s"},          {60, "1m 0s"},
                                                      {3600, "1h 0s"},  {3661, "1h 1m 1s"},   {86400, "1d 0s"},
                                                      {90061, "1d 1h 1m 1s"}};
    for (auto [seconds, text] : cases) EXPECT_EQ(text, FormatDuration(seconds)) << seconds;
}

TEST(Format, byte_sizes) {
    struct Case {
        uint64_t bytes;
        bool whole;
        const char* text;
    };
    // Sizes use a 1024 base: 1536/1024 = 1.5 kB. 150000/1024 = 146.48 prints with no decimal, and
    // `whole` drops it too (2048 gives "2 kB" against "2.0 kB"). 1023*1024+500 is about 1023.49 kB
    // and stays in kB.
    const Case cases[] = {{512, false, "512 B"},     {1023, false, "1023 B"},   {1536, false, "1.5 kB"},
                          {2048, true, "2 kB"},      {2048, false, "2.0 kB"},   {150000, false, "146 kB"},
                          {1048576, true, "1 MB"},   {1023 * 1024 + 500, false, "1023 kB"}};
    for (const Case& c : cases) EXPECT_EQ(c.text, FormatBytes(c.bytes, c.whole)) << c.bytes;
}

TEST(Format, numbers_bands_and_colour_mixes) {
    // Trailing zeros are trimmed when the third argument is true: 2.50 gives "2.5" and 3.0 gives
    // "3". -0.004 rounds to "0.00" with no minus sign.
    EXPECT_EQ("2.5", FormatFloat(2.50f, 2, true));
    EXPECT_EQ("3", FormatFloat(3.0f, 1, true));
    EXPECT_EQ("0.00", FormatFloat(-0.004f, 2, false));
    EXPECT_EQ("1.250", FormatFixed(1.25, 3));
    // Band limits in MHz: below 5000 is 2.4, 5000 to 5924 is 5, and 5925 up is 6.
    EXPECT_EQ("2.4", WifiBandName(4999));
    EXPECT_EQ("5", WifiBandName(5000));
    EXPECT_EQ("5", WifiBandName(5924));
    EXPECT_EQ("6", WifiBandName(5925));
    const lv_color_t from = lv_color_hex(0x102030), to = lv_color_hex(0xF0E0D0);
    // The mix ratio is clamped, so 1.5 yields `to` and -1 yields `from`.
    EXPECT_EQ(to.full, ColorMix(from, to, 1.5f).full);
    EXPECT_EQ(from.full, ColorMix(from, to, -1.0f).full);
    EXPECT_EQ(0xF800, ColorFromRgb(0xFF0000).full);
    // Consistent with keeping the top 5, 6 and 5 bits: 0x12>>3=2, 0x34>>2=13 and 0x56>>3=10 pack
    // to (2<<11)|(13<<5)|10 = 0x11AA.
    EXPECT_EQ(0x11AA, ColorFromRgb(0x123456).full);
}
