#!/usr/bin/env python3
# The X server through libX11 and ctypes (no image or window-manager tools needed):
#   screen.py grab X Y W H FILE   saves that rectangle of the screen as raw RGB bytes
#   screen.py diff FILE FILE      prints how far two grabs of one size differ: the
#                                 largest difference of a colour channel first, then
#                                 how many pixels differ by more than 8 levels
#   screen.py delete WINDOW       asks the window to close as a window manager does for
#                                 Alt+F4 or its close button (WM_DELETE_WINDOW)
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


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [
        ('type', ctypes.c_int), ('serial', ctypes.c_ulong), ('send_event', ctypes.c_int), ('display', ctypes.c_void_p),
        ('window', ctypes.c_ulong), ('message_type', ctypes.c_ulong), ('format', ctypes.c_int), ('l', ctypes.c_long * 5),
    ]


class XEvent(ctypes.Union):
    _fields_ = [('xclient', XClientMessageEvent), ('pad', ctypes.c_long * 24)]


def open_display():
    x11 = ctypes.CDLL('libX11.so.6')
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    display = x11.XOpenDisplay(None)
    if not display:
        sys.exit('screen.py: no X display')
    return x11, display


def delete_window(window):
    x11, display = open_display()
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(XEvent)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    event = XEvent()
    m = event.xclient  # a view into the event
    m.type = 33  # ClientMessage
    m.window = window
    m.message_type = x11.XInternAtom(display, b'WM_PROTOCOLS', 0)
    m.format = 32
    m.l[0] = x11.XInternAtom(display, b'WM_DELETE_WINDOW', 0)
    m.l[1] = 0  # CurrentTime
    if not x11.XSendEvent(display, window, 0, 0, ctypes.byref(event)):
        sys.exit('screen.py: XSendEvent failed')
    x11.XFlush(display)
    x11.XCloseDisplay(display)


def grab(x, y, w, h):
    x11, display = open_display()
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XGetImage.restype = ctypes.POINTER(XImage)
    x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                              ctypes.c_ulong, ctypes.c_int]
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
    elif len(sys.argv) == 3 and sys.argv[1] == 'delete':
        delete_window(int(sys.argv[2], 0))
    elif len(sys.argv) == 4 and sys.argv[1] == 'diff':
        a, b = (open(p, 'rb').read() for p in sys.argv[2:4])
        if len(a) != len(b) or not a:
            sys.exit('screen.py: the grabs differ in size')
        diffs = [abs(p - q) for p, q in zip(a, b)]
        over = sum(1 for i in range(0, len(diffs), 3) if max(diffs[i:i + 3]) > 8)
        print(f'{max(diffs)} levels at most, {over} of {len(a) // 3} pixels over 8')
    else:
        sys.exit('usage: screen.py grab X Y W H FILE | diff FILE FILE | delete WINDOW')


main()
