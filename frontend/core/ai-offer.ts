// A local AI service that answered the detection, offered as the settings
// window's AI page and the first run show it: its line and a button.
import { detectedOfferText, type DetectedService } from "./ai-services";
import { button, textElement } from "./dom";

export const OFFER_USE_TEXT = "使用";
export const DETECTING_TEXT = "正在查找本机的 AI 服务…";

/** "检测到本机 Ollama：qwen2.5:7b …" with "使用", which calls `onUse`. */
export function detectedOfferElement(service: DetectedService, onUse: (button: HTMLButtonElement) => void): HTMLElement {
  const offer = textElement("div", "ai-offer");
  offer.dataset.provider = service.provider;
  const use: HTMLButtonElement = button("ai-offer-use-btn", OFFER_USE_TEXT, () => onUse(use));
  offer.append(textElement("span", "ai-offer-text", detectedOfferText(service)), use);
  return offer;
}

/** The line shown while the detection runs. */
export function detectingElement(): HTMLElement {
  return textElement("div", "ai-detecting", DETECTING_TEXT);
}
