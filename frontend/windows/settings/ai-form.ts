// One AI service's form on the settings window's AI page (the language model,
// or the speech engine): filled from the backend's configuration, a preset
// switch that fills in its address, the key shown only as its saved hint, the
// checks before saving, and the bodies sent to save and to test. The form's
// fields are found by their data-field inside the form's element.
import {
  AI_LIMITS,
  AI_PRESETS,
  keyStoreText,
  presetOf,
  type AiPreset,
  type AiService,
  type AiServiceConfig,
} from "../../core/ai-services";
import { button } from "../../core/dom";

/** The language model select's entry for no service: the offline companion answers. */
export const NO_SERVICE_LABEL = "不连接（离线陪伴）";

export const FORM_TEXTS = {
  baseUrlMissing: "请填写服务地址。",
  baseUrlScheme: "服务地址要以 http:// 或 https:// 开头。",
  modelMissing: "请填写模型名，或点“获取模型列表”选择。",
  keyMissing: "这个服务需要 API 密钥，请先填写。",
  temperature: `温度要在 ${AI_LIMITS.temperature.min} 到 ${AI_LIMITS.temperature.max} 之间。`,
  maxTokens: `最长回复要是 ${AI_LIMITS.max_tokens.min} 到 ${AI_LIMITS.max_tokens.max} 之间的整数。`,
  contextTokens: `上下文长度要是 ${AI_LIMITS.context_tokens.min} 到 ${AI_LIMITS.context_tokens.max} 之间的整数。`,
  noKeyNeeded: "（无需密钥）",
  keyNeeded: "（必填）",
  keyKeepPlaceholder: "留空则保留已保存的密钥",
  keyPlaceholder: "粘贴你的 API 密钥",
  noKeyPlaceholder: "无需密钥，可留空",
  envKeyPlaceholder: "由环境变量提供",
  clearKey: "清除",
  undoClear: "撤销",
  clearPending: "保存后会清除已保存的密钥。",
} as const;

type Field = "provider" | "base_url" | "api_key" | "model" | "voice" | "temperature" | "max_tokens" | "context_tokens";

export class AiServiceForm {
  /** The configuration last read or saved; null before the first. */
  saved: AiServiceConfig | null = null;
  /** "清除" was pressed: the next save removes the saved key. */
  clearKey = false;
  /** The user changed a field since the form was last filled. */
  dirty = false;

  constructor(
    readonly root: HTMLElement,
    readonly service: AiService,
  ) {
    const select = this.field("provider") as HTMLSelectElement | null;
    if (select) {
      const options = (service === "llm" ? [{ id: "", label: NO_SERVICE_LABEL }] : []).concat(
        AI_PRESETS[service].map((p) => ({ id: p.id, label: p.label })),
      );
      select.replaceChildren(
        ...options.map((o) => {
          const option = document.createElement("option");
          option.value = o.id;
          option.textContent = o.label;
          return option;
        }),
      );
      select.addEventListener("change", () => this.switchProvider(select.value));
    }
    root.addEventListener("input", () => (this.dirty = true));
    root.addEventListener("change", () => (this.dirty = true));
  }

  field(name: Field): HTMLInputElement | HTMLSelectElement | null {
    return this.root.querySelector<HTMLInputElement | HTMLSelectElement>(`[data-field="${name}"]`);
  }

  private value(name: Field): string {
    return (this.field(name)?.value ?? "").trim();
  }

  private set(name: Field, value: string | number): void {
    const el = this.field(name);
    if (el) el.value = String(value);
  }

  private part(selector: string): HTMLElement | null {
    return this.root.querySelector<HTMLElement>(selector);
  }

  /** The preset chosen now (undefined for the language model's "no service"). */
  preset(): AiPreset | undefined {
    return presetOf(this.service, this.value("provider"));
  }

  /** Fills every field from the configuration; the key field is emptied (the key never comes back). */
  fill(config: AiServiceConfig): void {
    this.saved = config;
    this.clearKey = false;
    const known = config.provider === "" || presetOf(this.service, config.provider) !== undefined;
    this.set("provider", known ? config.provider : "custom");
    this.set("base_url", config.base_url);
    this.set("api_key", "");
    this.set("model", config.model);
    this.set("voice", config.voice);
    this.set("temperature", config.temperature);
    this.set("max_tokens", config.max_tokens);
    this.set("context_tokens", config.context_tokens);
    for (const el of this.root.querySelectorAll<HTMLInputElement | HTMLSelectElement | HTMLButtonElement>("input, select, [data-env-locked]")) {
      el.disabled = config.from_env;
    }
    const save = this.root.querySelector<HTMLButtonElement>(".settings-actions .primary");
    if (save) save.disabled = config.from_env;
    const envNote = this.part(".ai-env-note");
    if (envNote) envNote.hidden = !config.from_env;
    this.showPresetParts();
    this.showKeyState();
    this.dirty = false;
  }

  /**
   * A provider chosen in the select: its address filled in (a custom one keeps
   * what is there), its suggested model and voice, and whether it needs a key.
   */
  switchProvider(id: string): void {
    this.set("provider", id);
    const preset = presetOf(this.service, id);
    if (preset && preset.id !== "custom") this.set("base_url", preset.base_url);
    if (!preset) this.set("base_url", "");
    this.set("model", preset?.model_hint ?? "");
    this.set("voice", preset?.voice_hint ?? "");
    const list = this.root.querySelector("datalist");
    list?.replaceChildren();
    this.showPresetParts();
    this.showKeyState();
    this.dirty = true;
  }

  /** Whether there is a service to test: not the language model's "no service". */
  canTest(): boolean {
    return !(this.service === "llm" && this.value("provider") === "");
  }

  /** Shows the remote fields only for a service that has them, and the built-in engine's note only for it. */
  private showPresetParts(): void {
    const id = this.value("provider");
    const test = this.root.querySelector<HTMLButtonElement>(".settings-actions button:not(.primary)");
    if (test) test.disabled = !this.canTest();
    const remote = this.part(".ai-remote");
    if (remote) remote.hidden = id === "" || id === "builtin";
    const builtin = this.part(".ai-builtin-note");
    if (builtin) builtin.hidden = id !== "builtin";
    const need = this.part(".ai-key-need");
    if (need) need.textContent = this.preset()?.needs_key ? FORM_TEXTS.keyNeeded : FORM_TEXTS.noKeyNeeded;
  }

  /** Whether a key is kept now: saved, for the service being edited, and not about to be cleared. */
  private keptKey(): boolean {
    return this.saved?.has_key === true && !this.clearKey;
  }

  /** The key field's hint and the note under it: the saved key's hint and where it is kept, or that none is needed. */
  showKeyState(): void {
    const key = this.field("api_key") as HTMLInputElement | null;
    const note = this.part(".ai-key-note");
    const saved = this.saved;
    if (key) {
      key.placeholder = saved?.from_env
        ? saved.has_key
          ? FORM_TEXTS.envKeyPlaceholder
          : ""
        : this.keptKey()
          ? `${saved!.key_hint} · ${FORM_TEXTS.keyKeepPlaceholder}`
          : this.preset()?.needs_key
            ? FORM_TEXTS.keyPlaceholder
            : FORM_TEXTS.noKeyPlaceholder;
    }
    if (!note) return;
    note.replaceChildren();
    if (!saved || saved.from_env) return;
    if (this.clearKey) {
      note.append(FORM_TEXTS.clearPending, button("", FORM_TEXTS.undoClear, () => this.setClearKey(false)));
    } else if (saved.has_key) {
      note.append(`已保存密钥 ${saved.key_hint}。${keyStoreText(saved.key_store)}`, button("", FORM_TEXTS.clearKey, () => this.setClearKey(true)));
    }
  }

  private setClearKey(on: boolean): void {
    this.clearKey = on;
    this.dirty = true;
    this.showKeyState();
  }

  /** The first thing that keeps the form from being saved, in Chinese; null when it can be saved. */
  validate(): string | null {
    const provider = this.value("provider");
    if (this.service === "llm" && provider === "") return null;
    if (provider !== "builtin") {
      const base = this.value("base_url");
      if (base === "") return FORM_TEXTS.baseUrlMissing;
      let scheme = "";
      try {
        scheme = new URL(base).protocol;
      } catch {
        scheme = "";
      }
      if (scheme !== "http:" && scheme !== "https:") return FORM_TEXTS.baseUrlScheme;
      if (this.preset()?.needs_key && !this.keptKey() && this.value("api_key") === "") return FORM_TEXTS.keyMissing;
    }
    if (this.service === "llm") {
      if (this.value("model") === "") return FORM_TEXTS.modelMissing;
      const t = Number(this.value("temperature"));
      if (this.value("temperature") === "" || !(t >= AI_LIMITS.temperature.min && t <= AI_LIMITS.temperature.max)) return FORM_TEXTS.temperature;
      const inRange = (v: string, l: { min: number; max: number }) => v !== "" && Number.isInteger(Number(v)) && Number(v) >= l.min && Number(v) <= l.max;
      if (!inRange(this.value("max_tokens"), AI_LIMITS.max_tokens)) return FORM_TEXTS.maxTokens;
      if (!inRange(this.value("context_tokens"), AI_LIMITS.context_tokens)) return FORM_TEXTS.contextTokens;
    }
    return null;
  }

  /** The service's members as the form holds them (without the key). */
  members(): Record<string, unknown> {
    const provider = this.value("provider");
    const out: Record<string, unknown> = { provider, base_url: provider === "builtin" ? "" : this.value("base_url"), model: this.value("model") };
    if (this.service === "speech") out.voice = this.value("voice");
    else {
      out.temperature = Number(this.value("temperature"));
      out.max_tokens = Number(this.value("max_tokens"));
      out.context_tokens = Number(this.value("context_tokens"));
    }
    return out;
  }

  /** What `PUT ai/config` gets for this service: its members, and `api_key` only when typed ("" when the key is to be cleared). */
  saveBody(): Record<string, unknown> {
    const body = this.members();
    const typed = this.value("api_key");
    if (typed !== "") body.api_key = typed;
    else if (this.clearKey) body.api_key = "";
    return body;
  }

  /** What `POST ai/test` and `POST ai/models` get: the form's unsaved members, with a typed key. */
  testConfig(): Record<string, unknown> {
    const body = this.members();
    const typed = this.value("api_key");
    if (typed !== "") body.api_key = typed;
    return body;
  }

  /** Puts a detected local service into the form (not saved): its preset, address and first model; its models to pick from. */
  useDetected(provider: string, baseUrl: string, models: readonly string[]): void {
    this.switchProvider(provider);
    this.set("base_url", baseUrl);
    this.set("model", models[0] ?? "");
    this.offerModels(models);
  }

  /** The names the model field offers. */
  offerModels(models: readonly string[]): void {
    const list = this.root.querySelector("datalist");
    list?.replaceChildren(
      ...models.map((m) => {
        const option = document.createElement("option");
        option.value = m;
        return option;
      }),
    );
  }

  /** Sets the address field (the offered fix of a test). */
  setBaseUrl(url: string): void {
    this.set("base_url", url);
    this.dirty = true;
  }

  /** Shows the form's own message (a check that failed, a save that did not go through); null hides it. */
  showError(text: string | null): void {
    const el = this.part(".ai-form-error");
    if (!el) return;
    el.textContent = text ?? "";
    el.hidden = text === null;
  }

  /** The line under the buttons after a save; null hides it. */
  showSaveStatus(text: string | null, error = false): void {
    const el = this.part(".ai-save-status");
    if (!el) return;
    el.textContent = text ?? "";
    el.classList.toggle("error", error);
    el.hidden = text === null;
  }
}
