// Watches the X screen as a screen grabber would while it runs a command, and
// prints, in ms after the exec, the first frame in which:
//   window   anything is drawn at the window's place (Xvfb's root is black)
//   page     the probe at the window's top left shows #F2F2F7
//   overlay  a saturated pixel (the boot loader, or the bare page's square) lies
//            in the 200 x 200 px around the window's centre
//   app      the probe inside the sidebar differs from #F2F2F7 (the frame shows)
// plus the colour of the first window frame. Without a window manager the window
// sits at the screen's top left. With --no-app (the floor, which has no app frame) it
// stops at the overlay instead of waiting out the timeout.
// Usage: first_frames TIMEOUT_MS [--no-app] CMD [ARGS...]
// Build: cc -O2 first_frames.c -lX11 -o first_frames   (bench/first_paint.sh does)
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static unsigned long pixel(Display* d, Window root, int x, int y) {
  XImage* im = XGetImage(d, root, x, y, 1, 1, AllPlanes, ZPixmap);
  unsigned long p = XGetPixel(im, 0, 0);
  XDestroyImage(im);
  return p & 0xffffff;
}

static int saturated(unsigned long p) {
  int r = (p >> 16) & 255, g = (p >> 8) & 255, b = p & 255;
  int hi = r > g ? (r > b ? r : b) : (g > b ? g : b);
  int lo = r < g ? (r < b ? r : b) : (g < b ? g : b);
  return hi - lo > 90;
}

static int differs(unsigned long p, unsigned long q) {
  int dr = (int)((p >> 16) & 255) - (int)((q >> 16) & 255);
  int dg = (int)((p >> 8) & 255) - (int)((q >> 8) & 255);
  int db = (int)(p & 255) - (int)(q & 255);
  return abs(dr) + abs(dg) + abs(db) > 6;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: first_frames TIMEOUT_MS CMD [ARGS...]\n");
    return 2;
  }
  double timeout = atof(argv[1]);
  int cmd = 2, no_app = 0;
  if (strcmp(argv[2], "--no-app") == 0) {
    no_app = 1;
    cmd = 3;
    if (argc < 4) return 2;
  }
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "no X display\n");
    return 2;
  }
  Window root = DefaultRootWindow(d);
  const unsigned long page_bg = 0xf2f2f7;
  double t0 = now_ms();
  pid_t child = fork();
  if (child == 0) {
    execvp(argv[cmd], argv + cmd);
    _exit(127);
  }
  double window = -1, page = -1, overlay = -1, app = -1;
  unsigned long first_colour = 0;
  while (now_ms() - t0 < timeout && (window < 0 || page < 0 || overlay < 0 || (app < 0 && !no_app))) {
    double t = now_ms() - t0;
    unsigned long corner = pixel(d, root, 400, 12);
    if (window < 0 && corner != 0) {
      window = t;
      first_colour = corner;
    }
    if (page < 0 && corner == page_bg) page = t;
    if (overlay < 0 && window >= 0) {
      XImage* im = XGetImage(d, root, 540, 310, 200, 200, AllPlanes, ZPixmap);
      for (int y = 0; y < 200 && overlay < 0; y += 4)
        for (int x = 0; x < 200; x += 4)
          if (saturated(XGetPixel(im, x, y))) {
            overlay = t;
            break;
          }
      XDestroyImage(im);
    }
    if (app < 0 && overlay >= 0) {
      unsigned long side = pixel(d, root, 30, 600);
      if (side != 0 && differs(side, page_bg)) app = t;
    }
    usleep(2000);
  }
  printf("window %.0f colour #%06lx page %.0f overlay %.0f app %.0f\n", window, first_colour, page, overlay, app);
  kill(child, SIGTERM);
  waitpid(child, NULL, 0);
  XCloseDisplay(d);
  return 0;
}
