// Native dialogs: the file-or-folder chooser and the message box behind the document's alert.
#pragma once

#include <functional>

#include <gtk/gtk.h>

#include "nuvolet/bridge.hpp"

namespace nuvolet::gtk {

// Shows a chooser over `parent` (may be null) and calls `reply` once the user has chosen:
// a path text, a list of path texts when `multiple`, or null when cancelled.
void show_open_dialog(GtkWindow* parent, const OpenDialogOptions& options, std::function<void(CommandOutcome)> reply);

// Shows a message box and returns at once; the box closes itself when answered.
void show_message_box(GtkWindow* parent, const MessageBoxOptions& options);

}  // namespace nuvolet::gtk
