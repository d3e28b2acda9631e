// The character window's right-click menu: placement, hiding and its items.
import { appState } from "../../core/app-state";
import { takeOnce } from "../../core/config";
import { invoke, message } from "../../core/shell-client";
import { openModelPicker, openSettings } from "./open-windows";

const MARGIN = 8;

/** Said once, the first time the character is hidden: how to bring it back. */
export const HIDE_HINT_TEXT = "伙伴已经隐藏起来了。想让它回来时，点一下托盘里的 Nuvolet 图标，或者再次启动 Nuvolet。";

function menu(): HTMLElement | null {
  return document.getElementById("context-menu");
}

/** Shows the menu at client coordinates, kept 8 px inside the window. */
export function showContextMenu(x: number, y: number): void {
  const el = menu();
  if (!el) return;
  el.classList.add("visible");
  const rect = el.getBoundingClientRect();
  const w = rect.width || el.offsetWidth;
  const h = rect.height || el.offsetHeight;
  const maxLeft = Math.max(MARGIN, window.innerWidth - w - MARGIN);
  const maxTop = Math.max(MARGIN, window.innerHeight - h - MARGIN);
  const left = Math.min(Math.max(x, MARGIN), maxLeft);
  const top = Math.min(Math.max(y, MARGIN), maxTop);
  el.style.left = `${left}px`;
  el.style.top = `${top}px`;
}

export function hideContextMenu(): void {
  menu()?.classList.remove("visible");
}

/** The hide item reads "🙈 隐藏" until the window was hidden once, then "👁 显示". */
export function refreshHideMenuLabel(): void {
  const item = menu()?.querySelector<HTMLElement>('[data-action="hide"]');
  if (item) item.textContent = appState.mainHidden ? "👁 显示" : "🙈 隐藏";
}

function logFailure(what: string) {
  return (error: unknown) => console.warn(`${what} failed.`, error);
}

/** Wires the menu items' actions. */
export function setupContextMenu(): void {
  const el = menu();
  if (!el) return;
  const on = (action: string, run: () => void) => {
    el.querySelector<HTMLElement>(`[data-action="${action}"]`)?.addEventListener("click", run);
  };
  on("model-picker", () => {
    hideContextMenu();
    openModelPicker();
  });
  on("hide", () => {
    hideContextMenu();
    appState.mainHidden = true;
    refreshHideMenuLabel();
    invoke("hide_main_window").catch(logFailure("Hiding the character window"));
    if (takeOnce("hide_hint_shown")) message(HIDE_HINT_TEXT, { title: "Nuvolet" }).catch(logFailure("Showing the hint"));
  });
  on("settings", () => {
    console.log("⚙️ 打开设置");
    hideContextMenu();
    openSettings();
  });
  on("quit", () => {
    console.log("❌ 退出应用");
    hideContextMenu();
    invoke("quit_app").catch(logFailure("Quitting"));
  });
}
