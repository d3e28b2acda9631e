/* A plain X11 window that reports the button presses it receives, for tests that check where a
 * click lands. Prints "ready" once mapped, then "press X Y" (window coordinates) per press.
 * usage: x11-click-target X Y WIDTH HEIGHT */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s X Y WIDTH HEIGHT\n", argv[0]);
    return 2;
  }
  Display* display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "cannot open display\n");
    return 1;
  }
  const int screen = DefaultScreen(display);
  XSetWindowAttributes attributes = {0};
  attributes.background_pixel = WhitePixel(display, screen);
  attributes.override_redirect = False;
  attributes.event_mask = ButtonPressMask | StructureNotifyMask;
  Window window = XCreateWindow(display, RootWindow(display, screen), atoi(argv[1]), atoi(argv[2]),
                                (unsigned)atoi(argv[3]), (unsigned)atoi(argv[4]), 0, CopyFromParent, InputOutput,
                                CopyFromParent, CWBackPixel | CWEventMask, &attributes);
  XStoreName(display, window, "click-target");
  XSizeHints hints = {0};
  hints.flags = USPosition;
  hints.x = atoi(argv[1]);
  hints.y = atoi(argv[2]);
  XSetWMNormalHints(display, window, &hints);
  XMapWindow(display, window);
  setvbuf(stdout, NULL, _IONBF, 0);
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == MapNotify) printf("ready 0x%lx\n", (unsigned long)window);
    if (event.type == ButtonPress) printf("press %d %d\n", event.xbutton.x, event.xbutton.y);
  }
}
