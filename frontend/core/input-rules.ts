// Document-level input rules of every window, and dragging a panel window by
// its header.
import { hideContextMenu, showContextMenu } from "../windows/character/context-menu";
import { startDragging } from "./shell-client";
import { sendChatMessage } from "../windows/chat/chat";

const INSTALLED = Symbol.for("nuvolet.inputRules");
const INTERACTIVE = "button, input, textarea, select, option, label, a";

function outsideMenu(target: EventTarget | null): boolean {
  const menu = document.getElementById("context-menu");
  if (!menu) return false;
  return !(target instanceof Node && menu.contains(target));
}

/** Installs the context-menu, click, pointer-down and Enter-to-send rules. */
export function installInputRules(doc: Document = document): void {
  const marked = doc as Document & { [INSTALLED]?: boolean };
  if (marked[INSTALLED]) return;
  marked[INSTALLED] = true;
  doc.addEventListener("contextmenu", (event) => {
    event.preventDefault();
    showContextMenu(event.clientX, event.clientY);
  });
  doc.addEventListener("click", (event) => {
    if (outsideMenu(event.target)) hideContextMenu();
  });
  doc.addEventListener("pointerdown", (event) => {
    if (event.button === 0 && outsideMenu(event.target)) hideContextMenu();
  });
  // Enter also confirms an input method's candidate: that Enter must not send.
  let composing = false;
  doc.addEventListener("compositionstart", () => (composing = true), true);
  doc.addEventListener("compositionend", () => (composing = false), true);
  doc.addEventListener("keydown", (event) => {
    if (event.key !== "Enter" || event.shiftKey) return;
    if (composing || event.isComposing || event.keyCode === 229) return;
    const active = doc.activeElement;
    if (!active || active.id !== "chat-input") return;
    event.preventDefault();
    void sendChatMessage();
  });
}

/** Makes the first `handleSelector` inside the first `scopeSelector` drag the window. */
export function makeWindowDraggable(handleSelector: string, scopeSelector?: string): void {
  const scope: ParentNode | null = scopeSelector ? document.querySelector(scopeSelector) : document;
  const handle = scope?.querySelector<HTMLElement>(handleSelector);
  if (!handle) return;
  handle.addEventListener("pointerdown", (event) => {
    if (event.button !== 0) return;
    const target = event.target;
    if (target instanceof Element && target.closest(INTERACTIVE)) return;
    startDragging().catch((error) => console.warn("Window drag failed.", error));
  });
}
