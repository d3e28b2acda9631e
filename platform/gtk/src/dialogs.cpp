/*
 * Builds GTK dialogs that are presented without blocking and answered later through their response
 * signal. A chooser's reply callback travels in a heap record tied to that signal; the handler
 * turns the response into JSON, disposes of the record and the dialog, and calls back last. A
 * message box has no answer to pass on, so its response just destroys it.
 */
#include "dialogs.hpp"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nuvolet/desktop_paths.hpp"

namespace nuvolet::gtk {
namespace {

// The answer of the folder button: the folder the chooser shows.
constexpr gint kResponseFolder = 1;

// Made by show_open_dialog and deleted by on_chooser_response. Closing the window also emits a
// response, so that path frees the record and replies too.
struct PendingChoice {
  bool multiple = false;
  std::function<void(CommandOutcome)> reply;
};

void on_chooser_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<PendingChoice*>(data);
  nlohmann::json value = nullptr;
  std::vector<std::string> chosen;
  if (response == kResponseFolder) {
    // GTK answers null when the place shown has no local path; nothing is chosen then.
    gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
    if (folder) chosen.emplace_back(folder);
    g_free(folder);
  } else if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f; f = f->next) chosen.emplace_back(static_cast<const char*>(f->data));
    // The caller owns both the list and the names in it.
    g_slist_free_full(files, g_free);
  }
  chosen = paths_for_document(std::move(chosen), "the file chooser");
  // With `multiple`, an accepted answer is a list whatever its length: one file gives ["/a"], none
  // gives []. Without it the first path is answered as plain text, "/a". Cancelling or closing
  // leaves null in both cases.
  if (pending->multiple && (response == kResponseFolder || response == GTK_RESPONSE_ACCEPT)) {
    value = chosen;
  } else if (!chosen.empty()) {
    value = chosen.front();
  }
  // The callback is moved out before its record is deleted, and runs once the dialog is gone, so
  // it may open another one.
  auto reply = std::move(pending->reply);
  delete pending;
  gtk_widget_destroy(GTK_WIDGET(dialog));
  reply(CommandOutcome::success(value.dump()));
}

}  // namespace

void show_open_dialog(GtkWindow* parent, const OpenDialogOptions& options, std::function<void(CommandOutcome)> reply) {
  const bool directory = options.directory;
  const std::string title = options.title.value_or(directory ? "Select Folder" : "Open File");
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      title.c_str(), parent, directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // A folder chooser needs no such button, as its accept button already answers with a folder.
  if (options.folder_button && !directory) gtk_dialog_add_button(GTK_DIALOG(dialog), options.folder_button->c_str(), kResponseFolder);
  for (const auto& f : options.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& pattern : f.patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // the chooser owns it
  }
  gtk_file_chooser_set_select_multiple(chooser, options.multiple);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (options.default_path && !options.default_path->empty()) {
    const std::string& path = *options.default_path;
    // An existing folder is opened; any other path is taken as a file's, so the chooser goes to
    // the folder holding it and selects it.
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, path.c_str());
    else gtk_file_chooser_set_filename(chooser, path.c_str());
  }
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_modal(GTK_WINDOW(dialog), parent != nullptr);
  auto* pending = new PendingChoice{options.multiple, std::move(reply)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), pending);
  gtk_window_present(GTK_WINDOW(dialog));
}

void show_message_box(GtkWindow* parent, const MessageBoxOptions& options) {
  GtkMessageType type = GTK_MESSAGE_INFO;
  if (options.kind == MessageKind::warning) type = GTK_MESSAGE_WARNING;
  if (options.kind == MessageKind::error) type = GTK_MESSAGE_ERROR;
  // The message is passed as an argument, not as the format, so a percent sign in it is shown as
  // it is.
  GtkWidget* box = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_OK, "%s",
                                          options.message.c_str());
  gtk_window_set_title(GTK_WINDOW(box), options.title.value_or("nuvolet").c_str());
  gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
  // The signal's first argument is the dialog itself, which lets gtk_widget_destroy serve directly
  // as the handler.
  g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_window_present(GTK_WINDOW(box));
}

}  // namespace nuvolet::gtk
