// Keeps a transparent web view's picture true where a part of its page turns transparent.
//
// Composited without acceleration, WebKit (2.50, drawing with Skia) lays each update from the web
// process over the picture it keeps in this process instead of replacing those pixels: where a
// part of the page turns transparent (a menu closed, a bubble or a panel hidden), the part stays
// on screen. A view given a new size starts a new picture, which the web process paints whole.
// So once the page has changed and come to rest, the view is narrowed by a pixel and given its
// width back: two whole pictures of the page, only after the page changed. Each step waits for
// the page to have taken the new size (at most half a second).
//
// The page says when it changed through a script of ours (a mutation observer, and the ends of
// transitions and animations), posted on the channel "nuvoletRenew" 150 ms after the last change
// (at least every 500 ms while changes go on); the same script posts "resized" on it when the
// page has taken a new size.
// A page at rest changes nothing and costs nothing.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace nuvolet::gtk {

class PictureRenewal {
 public:
  // `view` lies in a container that gives it the container's whole allocation (a GtkOverlay's
  // overlay): its end margin narrows it without changing the window's size.
  PictureRenewal(WebKitWebView* view, WebKitUserContentManager* content);
  ~PictureRenewal();
  PictureRenewal(const PictureRenewal&) = delete;
  PictureRenewal& operator=(const PictureRenewal&) = delete;

  // Paints the view's picture anew (again once the renewal under way has ended, if one is).
  void renew();

 private:
  enum class Step { idle, narrowed, widened };
  void take_step(Step step);
  void step_done();
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static gboolean on_step_timeout(gpointer self);

  WebKitWebView* view_;
  WebKitUserContentManager* content_;
  Step step_ = Step::idle;
  bool again_ = false;
  guint step_timer_ = 0;
};

}  // namespace nuvolet::gtk
