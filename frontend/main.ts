// Entry of the user-interface document, loaded in every window.
import "./core/backend";
import { publishDebugHooks } from "./windows/character/debug-hooks";
import { installInputRules, runCommonStartup } from "./core/roles";
import { installAlertReplacement, installConsoleForwarding, installEventReceiver } from "./core/shell-client";

// Set-up at script load: the API client exists once ./backend is evaluated.
installConsoleForwarding();
installAlertReplacement();
installEventReceiver();
publishDebugHooks();
installInputRules();

function start(): void {
  runCommonStartup()
    .catch((error) => console.error("Window start-up failed.", error))
    .finally(() => performance.mark("nuvolet-startup-end"));
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start, { once: true });
else start();
