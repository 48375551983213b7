// Every screen: one full-display container that is also an observer of the
// display model. Built by the screen table, deleted by the next switch.
#pragma once

#include <string>

#include "Data.h"
#include "Widgets/UBase.h"

// The built-in bitmap fonts by line height.
#define FONT_L13 (&lv_font_l13)
#define FONT_L15 (&lv_font_l15)
#define FONT_L16 (&lv_font_l16)
#define FONT_L19 (&lv_font_l19)
#define FONT_L22 (&lv_font_l22)
#define FONT_L27 (&lv_font_l27)
#define FONT_L33 (&lv_font_l33)

class ScreenBase : public Slots, public UObject {
public:
    // A container on the active screen, the size of the rotated display.
    ScreenBase();
    // The same under another widget (pages of a screen).
    explicit ScreenBase(UBase& parent);
    ~ScreenBase() override;

    const std::string& GetText() const { return m_text; }

private:
    void Setup();
    std::string m_text;
};
