// Document-level input rules of every window, and dragging a panel window by
// its header.
import { startDragging } from "./shell-client";

/** What the rules do: the entry passes the context menu's and the chat's operations. */
export interface InputActions {
  showMenu(x: number, y: number): void;
  hideMenu(): void;
  /** Enter (without Shift) in the chat input. */
  send(): void;
}

const INSTALLED = Symbol.for("nuvolet.inputRules");
const INTERACTIVE = "button, input, textarea, select, option, label, a";

function outsideMenu(target: EventTarget | null): boolean {
  const menu = document.getElementById("context-menu");
  if (!menu) return false;
  return !(target instanceof Node && menu.contains(target));
}

/** Installs the context-menu, click, pointer-down and Enter-to-send rules. */
export function installInputRules(actions: InputActions, doc: Document = document): void {
  const marked = doc as Document & { [INSTALLED]?: boolean };
  if (marked[INSTALLED]) return;
  marked[INSTALLED] = true;
  doc.addEventListener("contextmenu", (event) => {
    event.preventDefault();
    actions.showMenu(event.clientX, event.clientY);
  });
  doc.addEventListener("click", (event) => {
    if (outsideMenu(event.target)) actions.hideMenu();
  });
  doc.addEventListener("pointerdown", (event) => {
    if (event.button === 0 && outsideMenu(event.target)) actions.hideMenu();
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
    actions.send();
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
