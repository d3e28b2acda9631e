// The character scales of the settings record: one per model key.
import { config } from "./config";
import type { ModelKey } from "./catalog";

/** The stored scale of a model, or 1 when it has none; the stored value is taken unchanged. */
export function storedScaleFor(key: ModelKey): number {
  const scales = config.character_scales as Record<string, unknown> | null | undefined;
  const value = scales && typeof scales === "object" ? scales[key] : undefined;
  return value === undefined || value === null ? 1 : (value as number);
}

export function storeScale(key: ModelKey, scale: number): void {
  if (!config.character_scales || typeof config.character_scales !== "object") config.character_scales = {};
  config.character_scales[key] = scale;
}
