// Entry of the user-interface document, loaded in every window: the set-up at
// script load, then the common start-up and the start-up of this window's role.
import { installDocumentInputRules, ROLE_STARTS } from "./role-table";
import { runCommonStartup } from "./core/roles";
import { installAlertReplacement, installConsoleForwarding, installEventReceiver } from "./core/shell-client";
import { publishDebugHooks } from "./windows/character/debug-hooks";

installConsoleForwarding();
installAlertReplacement();
installEventReceiver();
publishDebugHooks();
installDocumentInputRules();

function start(): void {
  runCommonStartup(ROLE_STARTS)
    .catch((error) => console.error("Window start-up failed.", error))
    .finally(() => performance.mark("nuvolet-startup-end"));
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start, { once: true });
else start();
