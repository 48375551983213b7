// The LVGL stand-in on its own: drawing, images in the four colour formats,
// rotation, timers, the framebuffer file and the PNG hooks.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "lv_drivers/display/fbdev.h"
#include "lvgl.h"
#include "lvgl_sim/hooks.h"

namespace {

// The driver, draw buffer and pixels live at namespace scope because lv_disp_drv_register keeps
// the driver pointer after Start returns.
lv_disp_drv_t g_driver;
lv_disp_draw_buf_t g_buffer;
// Room for two 40-line stripes of up to 240 pixels each.
std::vector<lv_color_t> g_pixels(2 * 40 * 240);

class LvglSim : public ::testing::Test {
protected:
    // LVSIM_FBDEV is set before fbdev_init when a file is given. The draw buffer is split into two
    // halves of 40 rows by the screen width: with w=135 the second starts at pixel 5400, and both
    // fit in g_pixels.
    static void Start(const char* fbdevFile = nullptr) {
        if (fbdevFile) setenv("LVSIM_FBDEV", fbdevFile, 1);
        lv_init();
        fbdev_init();
        uint32_t w, h;
        fbdev_get_sizes(&w, &h);
        lv_disp_draw_buf_init(&g_buffer, g_pixels.data(), g_pixels.data() + 40 * w, 40 * w);
        lv_disp_drv_init(&g_driver);
        g_driver.draw_buf = &g_buffer;
        g_driver.flush_cb = fbdev_flush;
        g_driver.hor_res = static_cast<lv_coord_t>(w);
        g_driver.ver_res = static_cast<lv_coord_t>(h);
        // Software rotation is enabled so lv_disp_set_rotation in the rotation test turns the
        // output.
        g_driver.sw_rotate = 1;
        lv_disp_drv_register(&g_driver);
    }
    // remove_style_all drops the default styles, so only the opaque background of the given raw
    // colour value is drawn.
    static lv_obj_t* Box(lv_coord_t x, lv_coord_t y, lv_coord_t w, lv_coord_t h, uint16_t color) {
        lv_obj_t* o = lv_obj_create(lv_scr_act());
        lv_obj_remove_style_all(o);
        lv_obj_set_pos(o, x, y);
        lv_obj_set_size(o, w, h);
        lv_color_t c;
        c.full = color;
        lv_obj_set_style_bg_color(o, c, 0);
        lv_obj_set_style_bg_opa(o, 255, 0);
        return o;
    }
};

// The box covers x 10..39 and y 20..59. The first refresh flushes 240/40 = 6 stripes. The second,
// with nothing changed, flushes none.
TEST_F(LvglSim, draws_in_stripes_of_the_draw_buffer_and_only_when_something_changed) {
    Start();
    Box(10, 20, 30, 40, 0xF800);
    const uint64_t flushes = lvsim::FlushCount();
    lv_refr_now(nullptr);
    EXPECT_EQ(flushes + 6, lvsim::FlushCount());  // 240 lines in stripes of 40
    lv_refr_now(nullptr);
    EXPECT_EQ(flushes + 6, lvsim::FlushCount());
    const auto fb = lvsim::ReadFramebuffer();
    ASSERT_EQ(135u, fb.width);
    // Both inclusive corners are inside. One pixel right of the box or left of it is still black.
    EXPECT_EQ(0xF800, fb.At(10, 20));
    EXPECT_EQ(0xF800, fb.At(39, 59));
    EXPECT_EQ(0x0000, fb.At(40, 59));
    EXPECT_EQ(0x0000, fb.At(9, 20));
}

// Each image sits on row i*2 so the four do not overlap. Its first and second pixels are compared
// with the expectations below, and only the LV_IMG_CF_ALPHA_8BIT image gets a recolor.
TEST_F(LvglSim, images_in_four_colour_formats) {
    Start();
    // 2 x 1 pictures: an opaque red pixel and a half-transparent or empty one.
    static const uint8_t trueColor[] = {0x00, 0xF8, 0xE0, 0x07};
    static const uint8_t withAlpha[] = {0x00, 0xF8, 0xFF, 0xE0, 0x07, 0x00};
    static const uint8_t alpha[] = {0xFF, 0x00};
    static const uint8_t rgb565a8[] = {0x00, 0xF8, 0xE0, 0x07, 0xFF, 0x00};
    const lv_img_dsc_t images[] = {
        {{LV_IMG_CF_TRUE_COLOR, 0, 0, 2, 1}, sizeof trueColor, trueColor},
        {{LV_IMG_CF_TRUE_COLOR_ALPHA, 0, 0, 2, 1}, sizeof withAlpha, withAlpha},
        {{LV_IMG_CF_ALPHA_8BIT, 0, 0, 2, 1}, sizeof alpha, alpha},
        {{LV_IMG_CF_RGB565A8, 0, 0, 2, 1}, sizeof rgb565a8, rgb565a8},
    };
    const uint16_t second[] = {0x07E0, 0x0000, 0x0000, 0x0000};
    for (int i = 0; i < 4; ++i) {
        lv_obj_t* img = lv_img_create(lv_scr_act());
        lv_img_set_src(img, &images[i]);
        lv_obj_set_pos(img, 0, static_cast<lv_coord_t>(i * 2));
        if (i == 2) {
            lv_obj_set_style_img_recolor(img, lv_color_hex(0xFF0000), 0);
        }
    }
    lv_refr_now(nullptr);
    const auto fb = lvsim::ReadFramebuffer();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(0xF800, fb.At(0, i * 2)) << i;
        EXPECT_EQ(second[i], fb.At(1, i * 2)) << i;
    }
    // The object at y=2 is the second image, the one with LV_IMG_CF_TRUE_COLOR_ALPHA.
    EXPECT_NE(std::string::npos, lvsim::DumpTree().find("img x=0 y=2 w=2 h=1 hidden=0 state=0x0 img=2x1 cf=5"));
}

// The box starts at the logical origin. After each rotation the screen is invalidated so the whole
// picture is drawn again. On the 135 x 240 panel the origin moves, for example to (134, 0) at 90
// degrees, and quarter turns swap the horizontal resolution to 240.
TEST_F(LvglSim, software_rotation_turns_the_picture) {
    Start();
    Box(0, 0, 10, 5, 0x001F);
    lv_refr_now(nullptr);
    const struct {
        lv_disp_rot_t rotation;
        uint32_t x, y;  // the physical pixel where the logical (0, 0) lands
    } cases[] = {{LV_DISP_ROT_NONE, 0, 0}, {LV_DISP_ROT_90, 134, 0}, {LV_DISP_ROT_180, 134, 239}, {LV_DISP_ROT_270, 0, 239}};
    for (const auto& c : cases) {
        lv_disp_set_rotation(nullptr, c.rotation);
        lv_obj_t* screen = lv_scr_act();
        lv_obj_invalidate(screen);
        lv_refr_now(nullptr);
        const auto fb = lvsim::ReadFramebuffer();
        EXPECT_EQ(0x001F, fb.At(c.x, c.y)) << c.rotation;
        const bool quarter = c.rotation == LV_DISP_ROT_90 || c.rotation == LV_DISP_ROT_270;
        EXPECT_EQ(quarter ? 240 : 135, lv_disp_get_hor_res(nullptr));
    }
}

// The first timer deletes itself from its own callback and creates a one-shot 50 ms timer. Thirty
// steps of 10 ms reach 300 ms: the first runs at 100 ms and the second once about 50 ms later,
// then it is removed by its repeat count.
TEST_F(LvglSim, timers_may_delete_and_create_timers_from_their_callback) {
    Start();
    static int runs = 0;
    static lv_timer_t* self = nullptr;
    self = lv_timer_create([](lv_timer_t* t) {
        ++runs;
        lv_timer_del(t);
        self = lv_timer_create([](lv_timer_t*) { ++runs; }, 50, nullptr);
        lv_timer_set_repeat_count(self, 1);
    }, 100, nullptr);
    const size_t before = lvsim::TimerCount();
    for (int i = 0; i < 30; ++i) {
        lv_tick_inc(10);
        lv_timer_handler();
    }
    EXPECT_EQ(2, runs);
    // before counts the first timer, and both timers are gone at the end, hence one fewer.
    EXPECT_EQ(before - 1, lvsim::TimerCount());
}

TEST_F(LvglSim, framebuffer_file_is_shared_and_pngs_round_trip) {
    char path[] = "/tmp/lvsim-fb-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    Start(path);
    Box(0, 0, 135, 240, 0x07E0);
    lv_refr_now(nullptr);
    std::ifstream file(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Two bytes per pixel for the full 135 x 240 screen. The first pixel 0x07E0 is stored low byte
    // first.
    ASSERT_EQ(135u * 240 * 2, bytes.size());
    EXPECT_EQ(static_cast<char>(0xE0), bytes[0]);
    EXPECT_EQ(static_cast<char>(0x07), bytes[1]);

    const std::string png = std::string(path) + ".png";
    ASSERT_TRUE(lvsim::WritePng(png));
    lvsim::Framebuffer back;
    std::string error;
    ASSERT_TRUE(lvsim::ReadPng(png, &back, &error)) << error;
    EXPECT_EQ(lvsim::ReadFramebuffer().pixels, back.pixels);
    // A missing file must fail and leave a non-empty message.
    EXPECT_FALSE(lvsim::ReadPng("/nonexistent.png", &back, &error));
    EXPECT_NE("", error);
    std::remove(png.c_str());
    // The framebuffer is released before its file is removed.
    fbdev_exit();
    std::remove(path);
}

// Each font's line height equals the number in its name. The measurement is of "Ag" with no width
// limit.
TEST_F(LvglSim, text_wraps_at_spaces_and_fonts_have_their_line_heights) {
    const lv_font_t* fonts[] = {&lv_font_l13, &lv_font_l15, &lv_font_l16, &lv_font_l19, &lv_font_l22, &lv_font_l27, &lv_font_l33};
    const int heights[] = {13, 15, 16, 19, 22, 27, 33};
    for (int i = 0; i < 7; ++i) {
        lv_point_t size;
        lv_txt_get_size(&size, "Ag", fonts[i], 0, 0, LV_COORD_MAX, 0);
        EXPECT_EQ(heights[i], size.y);
        EXPECT_GT(size.x, 0);
    }
    const char* text = "one two three";
    const lv_coord_t two = lv_txt_get_width("one two", 7, &lv_font_l16, 0, 0);
    // The width of "one two" as the limit breaks after "one two ", so the first line is 8 bytes
    // including the space.
    EXPECT_EQ(8u, _lv_txt_get_next_line(text, &lv_font_l16, 0, two, nullptr, 0));
    // The first line is "ab\n": 3 bytes including the newline, and 3 + 1 = 4.
    EXPECT_EQ(4u, _lv_txt_get_next_line("ab\ncd", &lv_font_l16, 0, 500, nullptr, 0) + 1);
    // Data that is not a font yields nullptr.
    lv_font_t* ttf = lv_tiny_ttf_create_data("not a font", 10, 17);
    EXPECT_EQ(nullptr, ttf);
}

}  // namespace
