/*
 * lv_drivers' Linux framebuffer driver, stand-in: the framebuffer is memory
 * (135 x 240, RGB565 by default) or, when the environment variable
 * LVSIM_FBDEV names a file, that file mapped shared, so that another process
 * can read the panel's pixels. LVSIM_FB_SIZE ("WxH") changes the size.
 */
#ifndef LVGL_SIM_FBDEV_H
#define LVGL_SIM_FBDEV_H

#include <stdint.h>

#include "lvgl.h"

#ifdef __cplusplus
extern "C" {
#endif

void fbdev_init(void);
void fbdev_exit(void);
void fbdev_flush(lv_disp_drv_t* drv, const lv_area_t* area, lv_color_t* color_p);
void fbdev_get_sizes(uint32_t* width, uint32_t* height);

#ifdef __cplusplus
}
#endif

#endif
