import type { CompanionProfile } from "../../frontend/core/api-client";
import type { ConfigWindow } from "../../frontend/core/config";

/** A window's model key, scale and known keys, as the stage keeps them. */
export function fakeConfigWindow(known: string[] = ["mao_pro_zh", "hiyori_pro_zh"]) {
  const state = { key: "mao_pro_zh", scale: 1, bootstrap: null as CompanionProfile | null };
  const win: ConfigWindow = {
    currentModelKey: () => state.key,
    setCurrentModelKey: (k) => {
      state.key = k;
    },
    currentScale: () => state.scale,
    isKnownModelKey: (k) => known.includes(k),
    bootstrapCompanion: () => state.bootstrap,
  };
  return { state, win };
}

