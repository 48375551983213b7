#!/usr/bin/python3
"""Draws the panel's artwork and writes it as LVGL image descriptors (C).

Usage: make_images.py <out.c>
Every picture is our own, drawn from simple shapes at the size and colour
format the screens expect. The QR picture is a placeholder pattern, not a
readable code.
"""
import math
import sys

SS = 3  # supersampling per axis


def rgb565(r, g, b):
    return ((int(r) & 0xF8) << 8) | ((int(g) & 0xFC) << 3) | (int(b) >> 3)


def clamp(v, lo=0.0, hi=1.0):
    return lo if v < lo else hi if v > hi else v


# ---- shape tests: each takes a point and answers inside or not ----
def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def ring(cx, cy, ro, ri, a0=None, a1=None):
    def f(x, y):
        d2 = (x - cx) ** 2 + (y - cy) ** 2
        if not (ri * ri <= d2 <= ro * ro):
            return False
        if a0 is None:
            return True
        a = math.degrees(math.atan2(y - cy, x - cx)) % 360
        span = (a1 - a0) % 360
        return (a - a0) % 360 <= span
    return f


def rect(x0, y0, x1, y1, r=0):
    def f(x, y):
        if not (x0 <= x <= x1 and y0 <= y <= y1):
            return False
        if r <= 0:
            return True
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return f


def capsule(x0, y0, x1, y1, w):
    dx, dy = x1 - x0, y1 - y0
    l2 = dx * dx + dy * dy or 1e-9

    def f(x, y):
        t = clamp(((x - x0) * dx + (y - y0) * dy) / l2)
        px, py = x0 + t * dx, y0 + t * dy
        return (x - px) ** 2 + (y - py) ** 2 <= (w / 2) ** 2
    return f


def triangle(p, q, r):
    def side(a, b, x, y):
        return (b[0] - a[0]) * (y - a[1]) - (b[1] - a[1]) * (x - a[0])

    def f(x, y):
        s1, s2, s3 = side(p, q, x, y), side(q, r, x, y), side(r, p, x, y)
        return (s1 >= 0 and s2 >= 0 and s3 >= 0) or (s1 <= 0 and s2 <= 0 and s3 <= 0)
    return f


def union(*fs):
    return lambda x, y: any(f(x, y) for f in fs)


def minus(a, b):
    return lambda x, y: a(x, y) and not b(x, y)


def coverage(shape, w, h):
    out = []
    for y in range(h):
        for x in range(w):
            n = 0
            for sy in range(SS):
                for sx in range(SS):
                    if shape(x + (sx + 0.5) / SS, y + (sy + 0.5) / SS):
                        n += 1
            out.append(n / (SS * SS))
    return out


# ---- images in the four colour formats ----
def alpha8(shape, w, h):
    return ("LV_IMG_CF_ALPHA_8BIT", w, h, bytes(int(round(c * 255)) for c in coverage(shape, w, h)))


def true_color_alpha(layers, w, h):
    """layers: list of (shape, (r, g, b)) painted in order."""
    covs = [(coverage(s, w, h), col) for s, col in layers]
    data = bytearray()
    for i in range(w * h):
        r = g = b = a = 0.0
        for cov, col in covs:
            c = cov[i]
            if c <= 0:
                continue
            r = col[0] * c + r * (1 - c)
            g = col[1] * c + g * (1 - c)
            b = col[2] * c + b * (1 - c)
            a = c + a * (1 - c)
        if a > 0:
            r, g, b = r / a if a < 1 else r, g / a if a < 1 else g, b / a if a < 1 else b
        v = rgb565(min(255, r), min(255, g), min(255, b))
        data += bytes((v & 0xFF, v >> 8, int(round(a * 255))))
    return ("LV_IMG_CF_TRUE_COLOR_ALPHA", w, h, bytes(data))


def background(w, h):
    data = bytearray()
    for y in range(h):
        t = y / (h - 1)
        for x in range(w):
            glow = max(0.0, 1 - math.hypot(x - w / 2, y - h * 0.35) / 150)
            r = 8 + 10 * t + 10 * glow
            g = 12 + 14 * t + 16 * glow
            b = 28 + 26 * t + 30 * glow
            v = rgb565(r, g, b)
            data += bytes((v & 0xFF, v >> 8))
    return ("LV_IMG_CF_TRUE_COLOR", w, h, bytes(data))


def boot_background(w, h):
    colors = bytearray()
    alpha = bytearray()
    for y in range(h):
        for x in range(w):
            d = math.hypot(x - w / 2, y - h / 2) / 120
            v = rgb565(20 + 30 * (1 - clamp(d)), 40 + 60 * (1 - clamp(d)), 90 + 80 * (1 - clamp(d)))
            colors += bytes((v & 0xFF, v >> 8))
            alpha.append(int(255 * clamp(1.1 - d)))
    return ("LV_IMG_CF_RGB565A8", w, h, bytes(colors + alpha))


WHITE = (255, 255, 255)
GREEN = (53, 189, 96)
AMBER = (228, 152, 16)
TEAL = (64, 190, 230)
RED = (238, 64, 56)
GREY = (150, 160, 176)
BLUE = (52, 140, 250)


def globe(cx, cy, r):
    return union(ring(cx, cy, r, r - 3),
                 capsule(cx - r + 2, cy, cx + r - 2, cy, 2.5),
                 minus(ring(cx, cy, r, 0), union(lambda x, y: ((x - cx) / (r * 0.45)) ** 2 + ((y - cy) / r) ** 2 > 1,
                                                 lambda x, y: ((x - cx) / (r * 0.45 - 2.5)) ** 2 + ((y - cy) / (r - 2.5)) ** 2 < 1)))


def shield(cx, top, w, h):
    return union(rect(cx - w / 2, top, cx + w / 2, top + h * 0.5, 3),
                 triangle((cx - w / 2, top + h * 0.45), (cx + w / 2, top + h * 0.45), (cx, top + h)))


def cloud(w, h):
    return union(circle(w * 0.35, h * 0.58, h * 0.28), circle(w * 0.58, h * 0.45, h * 0.34),
                 circle(w * 0.78, h * 0.62, h * 0.22), rect(w * 0.18, h * 0.6, w * 0.85, h * 0.84, 4))


def qr_placeholder(w, h):
    cell = 72 / 24.0
    seed = 0x2545F491

    def rnd(i, j):
        v = (i * 73856093) ^ (j * 19349663) ^ seed
        v = (v ^ (v >> 13)) * 0x5bd1e995 & 0xFFFFFFFF
        return (v >> 7) & 1

    def finder(ox, oy):
        return union(minus(rect(ox, oy, ox + 7 * cell, oy + 7 * cell), rect(ox + cell, oy + cell, ox + 6 * cell, oy + 6 * cell)),
                     rect(ox + 2 * cell, oy + 2 * cell, ox + 5 * cell, oy + 5 * cell))

    def modules(x, y):
        i, j = int(x / cell), int(y / cell)
        in_finder = (i < 8 and j < 8) or (i > 15 and j < 8) or (i < 8 and j > 15)
        return not in_finder and rnd(i, j) == 1

    dark = union(finder(0, 0), finder(17 * cell, 0), finder(0, 17 * cell), modules)
    return true_color_alpha([(rect(0, 0, w, h, 4), WHITE), (dark, (10, 10, 10))], w, h)


def images():
    yield "img_background", background(135, 240)
    yield "img_boot_background", boot_background(135, 240)
    yield "img_logo", alpha8(union(ring(24.5, 24.5, 24, 18.5), circle(24.5, 24.5, 8),
                                   capsule(30, 30, 40, 40, 6)), 49, 49)
    yield "img_no_uplink", true_color_alpha([
        (capsule(24, 0, 24, 46, 6), GREY),
        (rect(11, 44, 37, 70, 5), WHITE),
        (capsule(18, 68, 18, 83, 4), GREY),
        (capsule(30, 68, 30, 83, 4), GREY)], 48, 84)
    yield "img_captive_portal", true_color_alpha([(globe(24, 24, 22), TEAL)], 48, 48)
    yield "img_establishing", true_color_alpha([
        (ring(58, 110, 100, 90, 225, 315), GREEN),
        (ring(58, 110, 75, 65, 225, 315), GREEN),
        (ring(58, 110, 50, 40, 225, 315), GREEN),
        (circle(58, 108, 9), WHITE)], 116, 118)
    yield "img_no_internet", true_color_alpha([(globe(24, 24, 22), GREY), (capsule(6, 6, 42, 42, 5), RED)], 48, 48)
    yield "img_shutdown", alpha8(union(ring(15, 19, 14, 10.5, 300, 240), capsule(15, 2, 15, 16, 4)), 30, 34)
    yield "img_restart", alpha8(union(ring(19, 19, 16, 12, 330, 270), triangle((19, 0), (30, 6), (19, 12))), 38, 36)
    yield "img_reset", alpha8(union(ring(17.5, 18, 15.5, 11.5, 270, 210), triangle((17.5, 0), (6, 6.5), (17.5, 12)),
                                    circle(17.5, 18, 4)), 35, 34)
    yield "img_pin", alpha8(union(ring(16, 14, 11, 7, 180, 360), rect(5, 14, 9, 18), rect(23, 14, 27, 18),
                                  minus(rect(2, 17, 30, 38, 4), capsule(16, 24, 16, 30, 4))), 32, 38)
    # ready screen
    yield "img_mesh_connected", true_color_alpha([(rect(0, 0, 83, 24, 12), GREEN), (circle(13, 12, 5), WHITE),
                                                  (capsule(24, 12, 72, 12, 4), WHITE)], 83, 24)
    yield "img_mesh_other", true_color_alpha([(rect(0, 0, 89, 24, 12), AMBER), (circle(13, 12, 5), WHITE),
                                              (capsule(24, 12, 78, 12, 4), WHITE)], 89, 24)
    yield "img_divider", ("LV_IMG_CF_ALPHA_8BIT", 116, 1,
                          bytes(int(255 * clamp(min(x, 115 - x) / 20.0)) for x in range(116)))
    yield "img_clients", alpha8(union(circle(7, 5, 4), rect(0, 10, 14, 18, 5), circle(16, 5, 3.5),
                                      rect(15, 10.5, 22, 18, 4)), 22, 18)
    yield "img_usb", alpha8(union(minus(rect(0, 2, 26, 14, 3), rect(3, 5, 23, 11, 1)), rect(26, 4, 36, 12, 1),
                                  rect(7, 6.5, 12, 9.5), rect(15, 6.5, 20, 9.5)), 36, 16)
    yield "img_ethernet", alpha8(minus(rect(0, 2, 30, 28, 4), union(rect(5, 7, 25, 23), rect(11, 23, 19, 28))), 30, 30)
    yield "img_vpn_idle", alpha8(minus(shield(14, 0, 28, 30), shield(14, 3, 21, 23)), 28, 30)
    yield "img_vpn_active", alpha8(minus(shield(14, 0, 28, 30), capsule(8, 13, 13, 18, 3)), 28, 30)
    yield "img_zemlink_idle", alpha8(minus(cloud(34, 28), union(circle(34 * 0.35, 28 * 0.58, 28 * 0.28 - 3),
                                                             circle(34 * 0.58, 28 * 0.45, 28 * 0.34 - 3),
                                                             rect(34 * 0.28, 28 * 0.6, 34 * 0.78, 28 * 0.74))), 34, 28)
    yield "img_zemlink_active", alpha8(cloud(34, 28), 34, 28)
    # setup screens
    yield "img_setup_illustration", true_color_alpha([
        (rect(6, 0, 58, 104, 8), GREY), (rect(10, 10, 54, 90, 2), (20, 30, 50)),
        (circle(32, 97, 3.5), WHITE), (ring(32, 50, 14, 10), BLUE), (capsule(32, 40, 32, 60, 3), WHITE),
        (capsule(27, 45, 37, 55, 3), WHITE), (capsule(27, 55, 37, 45, 3), WHITE)], 64, 112)
    yield "img_device", true_color_alpha([
        (rect(4, 28, 60, 56, 6), WHITE), (capsule(14, 6, 14, 30, 4), GREY), (capsule(50, 6, 50, 30, 4), GREY),
        (circle(16, 42, 3), GREEN), (circle(26, 42, 3), GREEN), (circle(36, 42, 3), AMBER)], 64, 64)
    yield "img_qr", qr_placeholder(72, 72)
    yield "img_complete", true_color_alpha([(circle(36, 36, 35), GREEN), (capsule(20, 37, 31, 48, 7), WHITE),
                                            (capsule(31, 48, 53, 24, 7), WHITE)], 72, 72)


def main():
    out = ["/* Generated by make_images.py: the panel's artwork. */", '#include "lvgl.h"', ""]
    for name, (cf, w, h, data) in images():
        out.append("static const uint8_t %s_map[] = {" % name)
        for i in range(0, len(data), 24):
            out.append("    " + ",".join("0x%02x" % b for b in data[i:i + 24]) + ",")
        out.append("};")
        out.append("const lv_img_dsc_t %s = {{%s, 0, 0, %d, %d}, sizeof(%s_map), %s_map};" % (name, cf, w, h, name, name))
        out.append("")
    with open(sys.argv[1], "w") as f:
        f.write("\n".join(out))


if __name__ == "__main__":
    main()
