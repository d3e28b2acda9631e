// The shell's static configuration: identity, the four windows, the tray and the document origin.
#pragma once

#include <array>
#include <string_view>

#include "nuvolet/common/data_folder.hpp"

namespace nuvolet {

struct AppIdentity {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;  // also names the per-user data folder
  std::string_view description;
};

inline constexpr AppIdentity kIdentity{
    .product_name = "nuvolet",
    .version = "0.1.0",
    .identifier = common::kDataFolderName,
    .description = "Nuvolet with Live2D",
};

// One top-level window. Sizes are inner sizes in logical pixels. No position is given:
// the window manager's default placement applies and the document moves windows itself.
// The defaults are those of the three panel windows (chat, settings, model).
struct WindowSpec {
  std::string_view label;
  std::string_view title;
  int width = 0;
  int height = 0;
  bool visible = false;        // shown at start
  bool transparent = false;    // window and web view background
  bool skip_taskbar = false;
  bool always_on_top = true;
  bool decorations = false;    // system frame and title bar
  bool resizable = false;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focus = true;           // asks for focus when created (effective only when visible)
  bool keeps_feet = false;     // a new size keeps the middle of the bottom edge (CharacterAnchor)
};

// Created in this order at start.
inline constexpr std::array<WindowSpec, 4> kWindows{{
    {.label = "main",
     .title = "Nuvolet",
     .width = 400,
     .height = 600,
     .visible = true,
     .transparent = true,
     .skip_taskbar = true,
     .keeps_feet = true},
    {.label = "chat", .title = "Nuvolet Chat", .width = 380, .height = 500},
    {.label = "settings", .title = "Nuvolet Settings", .width = 360, .height = 760},
    {.label = "model", .title = "Nuvolet Models", .width = 380, .height = 760},
}};

// The spec of the window with this label, or nullptr when no such window is declared.
constexpr const WindowSpec* find_window_spec(std::string_view label) {
  for (const auto& w : kWindows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

constexpr bool is_window_label(std::string_view label) { return find_window_spec(label) != nullptr; }

struct TrayMenuItemSpec {
  std::string_view id;
  std::string_view label;
  bool enabled;
};

struct TraySpec {
  std::string_view id;
  std::array<TrayMenuItemSpec, 2> items;  // in menu order
};

inline constexpr TraySpec kTray{
    .id = "main-tray",
    .items = {{{"show", "显示", true}, {"quit", "退出", true}}},
};

// What the tray asks the shell to do.
enum class TrayAction { none, show_main, quit };

// Menu handler: "show" shows and focuses `main`, "quit" exits with code 0, other ids do nothing.
constexpr TrayAction tray_menu_action(std::string_view item_id) {
  if (item_id == "show") return TrayAction::show_main;
  if (item_id == "quit") return TrayAction::quit;
  return TrayAction::none;
}

// Icon handler: only the primary activation (a left click, released) shows `main`;
// every other pointer event does nothing here (the platform opens the menu on a right click).
enum class TrayPointerEvent { activate, secondary_activate, context_menu, scroll, other };

constexpr TrayAction tray_pointer_action(TrayPointerEvent event) {
  return event == TrayPointerEvent::activate ? TrayAction::show_main : TrayAction::none;
}

// The document is served from the built-in asset table under this scheme and origin.
inline constexpr std::string_view kDocumentScheme = "nuvolet";
inline constexpr std::string_view kDocumentOrigin = "nuvolet://localhost";
inline constexpr std::string_view kStartUrl = "nuvolet://localhost/index.html";

inline constexpr int kExitQuit = 0;
inline constexpr int kExitFatalStartup = 101;

}  // namespace nuvolet
