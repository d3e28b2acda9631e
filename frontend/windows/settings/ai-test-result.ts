// The result of a connection test as the AI page shows it: testing, success
// with the time to the first words and those words (or the speech sample,
// played), or the cause by kind with the backend's own text, what to try,
// and the offered fix of the address.
import { failureTextOf, type AiService, type AiTestResult } from "../../core/ai-services";
import { button, textElement } from "../../core/dom";

export const TESTING_TEXT = "正在测试连接…";
export const TEST_UNAVAILABLE_TEXT = "没能完成测试：连不上伙伴服务，请确认它在运行。";

/** A latency as people read it: "812 毫秒", "1.2 秒". */
export function latencyText(ms: number): string {
  return ms < 1000 ? `${Math.round(ms)} 毫秒` : `${(ms / 1000).toFixed(1)} 秒`;
}

/** The fix offered for an address without the path a service needs. */
export function suggestionText(url: string): string {
  return `改为 ${url}？`;
}

/** A speech sample the page may play: audio in a data URL, nothing else. */
export function playableSample(sample: string): string | null {
  return /^data:audio\/[a-z0-9.+-]+(;[a-z0-9=.+-]+)*;base64,/i.test(sample) ? sample : null;
}

function reset(el: HTMLElement, state: "busy" | "ok" | "error"): void {
  el.replaceChildren();
  el.classList.remove("busy", "ok", "error");
  el.classList.add(state);
  el.hidden = false;
}

export function showTesting(el: HTMLElement): void {
  reset(el, "busy");
  el.textContent = TESTING_TEXT;
}

/** The test could not be made (the backend did not answer). */
export function showTestUnavailable(el: HTMLElement): void {
  reset(el, "error");
  el.textContent = TEST_UNAVAILABLE_TEXT;
}

export function hideTestResult(el: HTMLElement): void {
  el.hidden = true;
  el.replaceChildren();
}

/**
 * Shows a test's result in `el`. A failure with a suggested address offers it
 * as a button that calls `onSuggest`; a speech sample is played (and can be
 * played again).
 */
export function showTestResult(el: HTMLElement, service: AiService, result: AiTestResult, onSuggest: (url: string) => void): void {
  if (result.ok) {
    reset(el, "ok");
    const took = result.latency_ms === null ? "" : `，${service === "llm" ? "首字用时" : "用时"} ${latencyText(result.latency_ms)}`;
    el.appendChild(textElement("div", "ai-test-title", `连接成功${took}`));
    if (service === "llm") {
      if (result.sample !== "") el.appendChild(textElement("div", "ai-test-detail", `回复：“${result.sample}”`));
    } else {
      const src = playableSample(result.sample);
      if (src) {
        const audio = document.createElement("audio");
        audio.controls = true;
        audio.src = src;
        el.appendChild(audio);
        audio.play()?.catch((error: unknown) => console.warn("The speech sample could not be played.", error));
      }
    }
    return;
  }
  reset(el, "error");
  const texts = failureTextOf(result.kind);
  el.appendChild(textElement("div", "ai-test-title", texts.title));
  if (result.detail !== "" && result.detail !== texts.title) el.appendChild(textElement("div", "ai-test-detail", result.detail));
  el.appendChild(textElement("div", "ai-test-hint", texts.hint));
  if (result.suggested_base_url) {
    const url = result.suggested_base_url;
    const fix = button("ai-suggest-btn", suggestionText(url), () => onSuggest(url));
    fix.title = url;
    el.appendChild(fix);
  }
}
