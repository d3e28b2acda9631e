// The first run's second step, after the companion is created: "连接 AI 服务
// （可稍后设置）". Local services that answer are offered (one click connects
// them), the settings window can be opened at its AI page, or the step is
// skipped. It is offered only while no service is connected.
import { detectedOfferElement, detectingElement } from "../../core/ai-offer";
import { presetOf, type DetectedService } from "../../core/ai-services";
import { apiClient } from "../../core/backend";
import { AI_SECTION, openSettingsWindow } from "../../core/open-settings";

export const STEP_TEXTS = {
  noneFound: "没有找到本机的 AI 服务。可以在设置里连接在线服务，或先跳过。",
  connectFailed: "没能连接，可以稍后在设置里再试。",
  done: "开始聊天",
} as const;

const byId = (id: string) => document.getElementById(id);

/**
 * Whether the step is worth showing: the backend answers and no language
 * model is connected (none saved, none from the environment).
 */
export async function aiStepWanted(): Promise<boolean> {
  try {
    const config = await apiClient.loadAiConfig();
    return config.llm.provider === "" && !config.llm.from_env;
  } catch (error) {
    console.debug("The AI service settings could not be read; the first run leaves that step out.", error);
    return false;
  }
}

function status(text: string | null, error = false): void {
  const el = byId("first-run-ai-status");
  if (!el) return;
  el.textContent = text ?? "";
  el.classList.toggle("error", error);
  el.hidden = text === null;
}

/** "使用": the detected service (its first model) is saved as the language model. */
async function connect(service: DetectedService, use: HTMLButtonElement): Promise<void> {
  use.disabled = true;
  try {
    const config = await apiClient.saveAiConfig({
      llm: { provider: service.provider, base_url: service.base_url, model: service.models[0] ?? "" },
    });
    const label = presetOf("llm", config.llm.provider)?.label ?? config.llm.provider;
    status(`已连接${label}${config.llm.model ? `（${config.llm.model}）` : ""}。`);
    const skip = byId("first-run-ai-skip-btn");
    if (skip) skip.textContent = STEP_TEXTS.done;
  } catch (error) {
    console.warn("Connecting the detected AI service failed.", error);
    status(STEP_TEXTS.connectFailed, true);
    use.disabled = false;
  }
}

/** Looks for local services and offers what answers. */
async function offerDetected(): Promise<void> {
  const box = byId("first-run-ai-detected");
  if (!box) return;
  box.replaceChildren(detectingElement());
  let found: DetectedService[] = [];
  try {
    found = await apiClient.detectAiServices();
  } catch (error) {
    console.debug("Looking for local AI services failed.", error);
  }
  box.replaceChildren(...found.map((service) => detectedOfferElement(service, (use) => void connect(service, use))));
  if (found.length === 0) status(STEP_TEXTS.noneFound);
}

/** The card shows the AI step instead of the creator. */
export function showAiStep(): void {
  const creator = byId("first-run-creator");
  const step = byId("first-run-ai-step");
  if (creator) creator.hidden = true;
  if (step) step.hidden = false;
  status(null);
  const skip = byId("first-run-ai-skip-btn");
  if (skip) skip.textContent = skipText;
  void offerDetected();
}

/** The card is back at the creator (for the next time it is shown). */
export function resetFirstRunCard(): void {
  const creator = byId("first-run-creator");
  const step = byId("first-run-ai-step");
  if (creator) creator.hidden = false;
  if (step) step.hidden = true;
}

let skipText = "";

/** Wires the step's buttons once; `close` puts the first-run panel away. */
export function setupAiStep(close: () => void): void {
  skipText = byId("first-run-ai-skip-btn")?.textContent ?? "";
  byId("first-run-ai-skip-btn")?.addEventListener("click", close);
  byId("first-run-ai-settings-btn")?.addEventListener("click", () => {
    openSettingsWindow(AI_SECTION);
    close();
  });
}
