// The settings window's AI services page: the language model's and the speech
// engine's forms read from the backend, tested, their models fetched and
// saved; local services that answer are offered when the page is shown.
import { ApiRequestError } from "../../core/api-client";
import { detectedOfferElement, detectingElement } from "../../core/ai-offer";
import { failureTextOf, type AiService, type DetectedService } from "../../core/ai-services";
import { apiClient } from "../../core/backend";
import { AI_SECTION } from "../../core/open-settings";
import { AiServiceForm } from "./ai-form";
import { hideTestResult, showTestResult, showTestUnavailable, showTesting } from "./ai-test-result";
import { onSectionShown } from "./sections";

export const PAGE_TEXTS = {
  loadFailed: "没能读取当前的 AI 服务设置，请确认伙伴服务在运行。",
  saved: "已保存，从下一条消息起生效。",
  savedSpeech: "已保存，从下一句话起生效。",
  saveFailed: "保存失败",
  backendDown: "连不上伙伴服务",
  filled: "已填好，可以先测试连接，再保存。",
  fetching: "正在获取模型列表…",
  modelsNone: "这个服务没有列出模型，请直接填写模型名。",
  modelsFailed: "没能获取模型列表",
  modelsFreeText: "模型名也可以直接填写。",
} as const;

const forms = new Map<AiService, AiServiceForm>();
let loaded = false;

function formOf(service: AiService): AiServiceForm | undefined {
  return forms.get(service);
}

/** The forms of the page, made once from the markup. */
function makeForms(): void {
  for (const [service, id] of [
    ["llm", "ai-llm-form"],
    ["speech", "ai-speech-form"],
  ] as const) {
    const root = document.getElementById(id);
    if (root && !forms.has(service)) forms.set(service, new AiServiceForm(root, service));
  }
}

/** Reads the configuration into the forms; a form the user is editing keeps what they typed unless `force`. */
export async function loadAiConfig(force = false): Promise<void> {
  try {
    const config = await apiClient.loadAiConfig();
    for (const [service, form] of forms) {
      form.showError(null);
      if (force || !form.dirty || !loaded) form.fill(config[service]);
    }
    loaded = true;
  } catch (error) {
    console.warn("Failed to read the AI service settings.", error);
    for (const form of forms.values()) {
      if (!loaded) form.fill(form.saved ?? emptyConfig(form.service));
      form.showError(PAGE_TEXTS.loadFailed);
    }
  }
}

function emptyConfig(service: AiService) {
  return {
    provider: service === "llm" ? "" : "builtin",
    base_url: "",
    model: "",
    has_key: false,
    key_hint: "",
    from_env: false,
    key_store: "" as const,
    temperature: 0.8,
    max_tokens: 512,
    context_tokens: 8192,
    voice: "",
  };
}

/** Why a request to the backend failed, in Chinese: its own detail, else that it could not be reached. */
function causeOf(error: unknown): string {
  if (error instanceof ApiRequestError) return error.detail ?? (error.kind ? failureTextOf(error.kind).title : `${error.status}`);
  return PAGE_TEXTS.backendDown;
}

/** "保存": checked, then sent; the form shows what the backend kept (the key as its hint only). */
export async function saveService(service: AiService): Promise<void> {
  const form = formOf(service);
  if (!form) return;
  const problem = form.validate();
  form.showError(problem);
  form.showSaveStatus(null);
  if (problem) return;
  const save = form.root.querySelector<HTMLButtonElement>(".settings-actions .primary");
  if (save) save.disabled = true;
  try {
    const config = await apiClient.saveAiConfig({ [service]: form.saveBody() });
    form.fill(config[service]);
    form.showSaveStatus(service === "llm" ? PAGE_TEXTS.saved : PAGE_TEXTS.savedSpeech);
  } catch (error) {
    console.warn("Saving the AI service settings failed.", error);
    form.showSaveStatus(`${PAGE_TEXTS.saveFailed}：${causeOf(error)}`, true);
  } finally {
    if (save) save.disabled = form.saved?.from_env === true;
    form.root.querySelector(".ai-save-status")?.scrollIntoView?.({ block: "nearest" });
  }
}

function testResultElement(form: AiServiceForm): HTMLElement | null {
  return form.root.querySelector<HTMLElement>(".ai-test-result");
}

/** "测试连接" / "试听": the form's unsaved values are tried; saving does not wait for it. */
export async function testService(service: AiService): Promise<void> {
  const form = formOf(service);
  const result = form ? testResultElement(form) : null;
  if (!form || !result) return;
  const problem = form.canTest() ? form.validate() : null;
  form.showError(problem);
  if (problem || !form.canTest()) {
    hideTestResult(result);
    return;
  }
  const trigger = form.root.querySelector<HTMLButtonElement>(".settings-actions button:not(.primary)");
  if (trigger) trigger.disabled = true;
  showTesting(result);
  try {
    const answer = await apiClient.testAiService(service, form.saved?.from_env ? {} : form.testConfig());
    showTestResult(result, service, answer, (url) => {
      form.setBaseUrl(url);
      void testService(service);
    });
  } catch (error) {
    console.warn("The connection test could not be made.", error);
    showTestUnavailable(result);
  } finally {
    if (trigger) trigger.disabled = !form.canTest();
    result.scrollIntoView?.({ block: "nearest" });
  }
}

/** "获取模型列表": the names go to the model field's list; where that fails the field stays free text and says why. */
export async function fetchModels(): Promise<void> {
  const form = formOf("llm");
  if (!form) return;
  const note = form.root.querySelector<HTMLElement>(".ai-models-note");
  const trigger = document.getElementById("ai-fetch-models-btn") as HTMLButtonElement | null;
  const say = (text: string, error = false) => {
    if (!note) return;
    note.textContent = text;
    note.classList.toggle("error", error);
    note.hidden = false;
  };
  if (trigger) trigger.disabled = true;
  say(PAGE_TEXTS.fetching);
  try {
    const models = await apiClient.loadAiModels(form.saved?.from_env ? undefined : form.testConfig());
    form.offerModels(models);
    say(models.length > 0 ? `找到 ${models.length} 个模型，可以在“模型”一栏中选择。` : PAGE_TEXTS.modelsNone);
  } catch (error) {
    console.warn("Fetching the model list failed.", error);
    say(`${PAGE_TEXTS.modelsFailed}：${causeOf(error).replace(/[。.]$/, "")}。${PAGE_TEXTS.modelsFreeText}`, true);
  } finally {
    if (trigger) trigger.disabled = false;
  }
}

/** Offers the local services that answered: "检测到本机 Ollama：qwen2.5:7b …" with a button that fills the form. */
export function showDetected(services: readonly DetectedService[]): void {
  const box = document.getElementById("ai-detected");
  const form = formOf("llm");
  if (!box) return;
  box.replaceChildren();
  const offers = form?.saved?.from_env ? [] : services;
  for (const service of offers) {
    box.appendChild(
      detectedOfferElement(service, () => {
        form?.useDetected(service.provider, service.base_url, service.models);
        form?.showError(null);
        form?.showSaveStatus(PAGE_TEXTS.filled);
      }),
    );
  }
  box.hidden = offers.length === 0;
}

let detection: Promise<void> | null = null;

/** Looks for local services (once at a time) and offers what answers. */
export function detectLocalServices(): Promise<void> {
  if (detection) return detection;
  const box = document.getElementById("ai-detected");
  if (box && box.childElementCount === 0) {
    box.replaceChildren(detectingElement());
    box.hidden = false;
  }
  detection = apiClient
    .detectAiServices()
    .then(showDetected, (error: unknown) => {
      console.warn("Looking for local AI services failed.", error);
      showDetected([]);
    })
    .finally(() => {
      detection = null;
    });
  return detection;
}

/** Wires the page once: its forms, buttons, and what happens each time it is shown. */
export function setupAiPage(): void {
  makeForms();
  const on = (id: string, run: () => void) => document.getElementById(id)?.addEventListener("click", run);
  on("ai-save-btn", () => void saveService("llm"));
  on("ai-test-btn", () => void testService("llm"));
  on("ai-fetch-models-btn", () => void fetchModels());
  on("ai-speech-save-btn", () => void saveService("speech"));
  on("ai-speech-test-btn", () => void testService("speech"));
  onSectionShown(AI_SECTION, () => {
    void loadAiConfig().then(() => detectLocalServices());
  });
}

/** Test seam: forgets the forms and what was read. */
export function resetAiPageForTests(): void {
  forms.clear();
  loaded = false;
  detection = null;
}
