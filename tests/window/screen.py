#!/usr/bin/env python3
# What the X server shows, read with libX11 through ctypes (no image tools needed):
#   screen.py grab X Y W H FILE   saves that rectangle of the screen as raw RGB bytes
#   screen.py diff FILE FILE      prints how far two grabs of one size differ: the
#                                 largest difference of a colour channel first, then
#                                 how many pixels differ by more than 8 levels
import ctypes
import sys


class XImage(ctypes.Structure):
    # The leading fields of Xlib's XImage, as far as the masks.
    _fields_ = [
        ('width', ctypes.c_int), ('height', ctypes.c_int), ('xoffset', ctypes.c_int), ('format', ctypes.c_int),
        ('data', ctypes.c_void_p), ('byte_order', ctypes.c_int), ('bitmap_unit', ctypes.c_int),
        ('bitmap_bit_order', ctypes.c_int), ('bitmap_pad', ctypes.c_int), ('depth', ctypes.c_int),
        ('bytes_per_line', ctypes.c_int), ('bits_per_pixel', ctypes.c_int),
        ('red_mask', ctypes.c_ulong), ('green_mask', ctypes.c_ulong), ('blue_mask', ctypes.c_ulong),
    ]


def grab(x, y, w, h):
    x11 = ctypes.CDLL('libX11.so.6')
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XGetImage.restype = ctypes.POINTER(XImage)
    x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                              ctypes.c_ulong, ctypes.c_int]
    display = x11.XOpenDisplay(None)
    if not display:
        sys.exit('screen.py: no X display')
    image = x11.XGetImage(display, x11.XDefaultRootWindow(display), x, y, w, h, 0xFFFFFFFF, 2)  # ZPixmap
    if not image:
        sys.exit('screen.py: XGetImage failed')
    img = image.contents
    if img.bits_per_pixel != 32 or img.byte_order != 0:
        sys.exit(f'screen.py: {img.bits_per_pixel} bits per pixel, byte order {img.byte_order}: only 32-bit LSB first')
    raw = ctypes.string_at(img.data, img.bytes_per_line * h)
    shifts = [(m & -m).bit_length() - 1 for m in (img.red_mask, img.green_mask, img.blue_mask)]
    out = bytearray()
    for row in range(h):
        line = raw[row * img.bytes_per_line:row * img.bytes_per_line + w * 4]
        for p in range(0, w * 4, 4):
            v = int.from_bytes(line[p:p + 4], 'little')
            out += bytes((v >> s) & 0xFF for s in shifts)
    return bytes(out)


def main():
    if len(sys.argv) == 7 and sys.argv[1] == 'grab':
        x, y, w, h = (int(v) for v in sys.argv[2:6])
        with open(sys.argv[6], 'wb') as f:
            f.write(grab(x, y, w, h))
    elif len(sys.argv) == 4 and sys.argv[1] == 'diff':
        a, b = (open(p, 'rb').read() for p in sys.argv[2:4])
        if len(a) != len(b) or not a:
            sys.exit('screen.py: the grabs differ in size')
        diffs = [abs(p - q) for p, q in zip(a, b)]
        over = sum(1 for i in range(0, len(diffs), 3) if max(diffs[i:i + 3]) > 8)
        print(f'{max(diffs)} levels at most, {over} of {len(a) // 3} pixels over 8')
    else:
        sys.exit('usage: screen.py grab X Y W H FILE | diff FILE FILE')


main()
