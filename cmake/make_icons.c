// Makes the desktop icons from the one stored 512 px image: OUTDIR/NxN/apps/NAME.png
// for each size N, laid out as the hicolor icon theme has them.
// Usage: make_icons SOURCE OUTDIR NAME SIZE...
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib/gstdio.h>

enum { kSourceSize = 512 };

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: make_icons SOURCE OUTDIR NAME SIZE...\n");
    return 2;
  }
  const char* source = argv[1];
  const char* outdir = argv[2];
  const char* name = argv[3];
  GError* error = NULL;
  GdkPixbuf* image = gdk_pixbuf_new_from_file(source, &error);
  if (image == NULL) {
    fprintf(stderr, "make_icons: cannot read the icon source %s: %s\n", source, error->message);
    return 1;
  }
  const int width = gdk_pixbuf_get_width(image), height = gdk_pixbuf_get_height(image);
  if (width != kSourceSize || height != kSourceSize || !gdk_pixbuf_get_has_alpha(image)) {
    fprintf(stderr, "make_icons: the icon source %s is %d x %d%s; it must be a %d x %d image with transparency\n",
            source, width, height, gdk_pixbuf_get_has_alpha(image) ? "" : " without transparency", kSourceSize,
            kSourceSize);
    return 1;
  }
  for (int i = 4; i < argc; ++i) {
    char* end = NULL;
    long size = strtol(argv[i], &end, 10);
    if (*end != '\0' || size < 16 || size > kSourceSize) {
      fprintf(stderr, "make_icons: %s is no icon size (16 to %d)\n", argv[i], kSourceSize);
      return 2;
    }
    char* dir = g_strdup_printf("%s/%ldx%ld/apps", outdir, size, size);
    char* path = g_strdup_printf("%s/%s.png", dir, name);
    char* part = g_strdup_printf("%s.part", path);
    if (g_mkdir_with_parents(dir, 0755) != 0) {
      fprintf(stderr, "make_icons: cannot create %s: %s\n", dir, strerror(errno));
      return 1;
    }
    // Hyper sampling averages every source pixel under each target pixel, which a
    // reduction to 16 px from 512 needs to stay smooth.
    GdkPixbuf* icon = size == kSourceSize ? g_object_ref(image)
                                          : gdk_pixbuf_scale_simple(image, (int)size, (int)size, GDK_INTERP_HYPER);
    // Written beside and renamed, so a failed step leaves no icon a later build would take as made.
    if (icon == NULL || !gdk_pixbuf_save(icon, part, "png", &error, NULL) || g_rename(part, path) != 0) {
      fprintf(stderr, "make_icons: cannot write %s: %s\n", path, error ? error->message : strerror(errno));
      g_unlink(part);
      return 1;
    }
    g_object_unref(icon);
    g_free(part);
    g_free(path);
    g_free(dir);
  }
  g_object_unref(image);
  return 0;
}
