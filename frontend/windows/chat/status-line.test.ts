import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setCompanionState } from "../../core/companion-state";
import { showStatesInStatusLine } from "./status-line";
import { loadWindow } from "../../../tests/support/window-fixture";

const statusLine = () => document.getElementById("chat-status")!;
const statusText = () => document.getElementById("chat-status-text")!.textContent;

let stopShowing: () => void;

beforeEach(() => {
  loadWindow({ label: "chat" });
  stopShowing = showStatesInStatusLine();
  vi.spyOn(console, "log").mockImplementation(() => undefined);
  setCompanionState("idle");
});

afterEach(() => {
  stopShowing();
  vi.restoreAllMocks();
});

describe("status line", () => {
  it.each([
    ["listening", "在听你说"],
    ["thinking", "想一下"],
    ["reasoning", "思考中…"],
    ["searching", "正在查询"],
    ["composing", "整理回答"],
    ["talking", "正在回复"],
    ["sleeping", "安静休息中"],
  ])("%s shows %s", (state, status) => {
    setCompanionState(state);
    expect(statusText()).toBe(status);
    expect(statusLine().classList.contains("visible")).toBe(true);
  });

  it.each(["idle", "dancing", "constructor"])("%s hides the line", (state) => {
    setCompanionState("thinking");
    setCompanionState(state);
    expect(statusLine().classList.contains("visible")).toBe(false);
  });
});
