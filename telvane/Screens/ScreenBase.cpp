/*
 * Both constructors end in Setup, which sizes the container to the display resolution and sets the
 * shared background image.
 */
#include "Screens/ScreenBase.h"

#include "Resources/Images.h"

ScreenBase::ScreenBase() : Slots(true), UObject(lv_scr_act()) { Setup(); }

ScreenBase::ScreenBase(UBase& parent) : Slots(true), UObject(parent) { Setup(); }

ScreenBase::~ScreenBase() = default;

void ScreenBase::Setup() {
    SetSize(lv_disp_get_hor_res(nullptr), lv_disp_get_ver_res(nullptr));
    lv_obj_set_style_bg_img_src(m_obj, &img_background, 0);
}
