// The chat window's status line: a short text for each companion state.
import { showStatesWith } from "../../core/companion-state";

/** Status line text of each state; `idle` and unknown values hide the line. */
export const STATUS_TEXTS: Readonly<Record<string, string>> = {
  listening: "在听你说",
  thinking: "想一下",
  reasoning: "思考中…",
  searching: "正在查询",
  composing: "整理回答",
  talking: "正在回复",
  sleeping: "安静休息中",
};

function refreshStatusLine(state: string): void {
  const line = document.getElementById("chat-status");
  const text = document.getElementById("chat-status-text");
  if (!line || !text) return;
  const shown = Object.prototype.hasOwnProperty.call(STATUS_TEXTS, state) ? STATUS_TEXTS[state] : undefined;
  if (shown === undefined) {
    line.classList.remove("visible");
    return;
  }
  text.textContent = shown;
  line.classList.add("visible");
}

/** Shows each state of this window in the status line; returns the removal. */
export function showStatesInStatusLine(): () => void {
  return showStatesWith(refreshStatusLine);
}
