// Companion profiles the document's tests share.
import type { CompanionProfile } from "../../frontend/core/api-client";

/** The default companion on the packaged Mao model. */
export const MAO: CompanionProfile = {
  id: 1,
  name: "小艾",
  character_type: "mao_pro_zh",
  personality_tags: ["温柔"],
  interaction_mode: "work",
  is_active: false,
};

/** A second companion on Hiyori, without tags. */
export const HINA: CompanionProfile = {
  id: 2,
  name: "Hina",
  character_type: "hiyori_pro_zh",
  personality_tags: [],
  interaction_mode: "daily",
  is_active: false,
};

/** Hina as another window announces her after a switch: active, with a tag. */
export const SWITCHED_HINA: CompanionProfile = { ...HINA, personality_tags: ["元气"], is_active: true };
