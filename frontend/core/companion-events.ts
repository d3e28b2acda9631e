// Inter-window events of the conversation and of companion changes, beyond the
// six events every window pair relies on. Each is sent to one window by label;
// the payload is checked where it enters the receiving window.
//
//   "companion-state-changed"    chat -> main      {state}
//       The conversation's state in the chat window (listening, thinking,
//       searching, composing, talking, idle). The character window runs the
//       matching reaction on the character (stage/stage.ts listens).
//   "companion-talk-requested"   chat -> main      {text}
//       A reply is complete; the character window runs its talking animation
//       for that text (stage/stage.ts listens).
//   "companion-switched"         settings -> main, chat, model; main -> chat, model   {profile}
//       The active companion changed: switched in the settings window (and
//       confirmed by the backend) or created in the character window. The
//       character window applies the profile (name, model, mode) and reloads
//       its model; the chat window applies it and retitles itself; the model
//       window applies it, so its picker names the companion.
//   "companion-create-requested" settings -> main  null
//       "创建新伙伴" in the settings window: the character window opens its
//       first-run creator and shows itself.
//   "companion-created"          main -> settings  {profile}
//       The creator in the character window made and activated a companion;
//       the settings window applies it and refreshes its list.
//   "settings-open-requested"    main -> settings  null
//       The character window shows the settings window; the settings window
//       refreshes its form, scale, companion list and memory list.
import type { CompanionProfile } from "./api-client";

export const COMPANION_STATE_CHANGED = "companion-state-changed";
export const COMPANION_TALK_REQUESTED = "companion-talk-requested";
export const COMPANION_SWITCHED = "companion-switched";
export const COMPANION_CREATE_REQUESTED = "companion-create-requested";
export const COMPANION_CREATED = "companion-created";
export const SETTINGS_OPEN_REQUESTED = "settings-open-requested";

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** A companion profile from a payload's `profile` member, or null when it is not one. */
export function profileOf(payload: unknown): CompanionProfile | null {
  if (!isObject(payload) || !isObject(payload.profile)) return null;
  const p = payload.profile;
  const idOk = typeof p.id === "string" || (typeof p.id === "number" && Number.isFinite(p.id));
  if (!idOk || typeof p.name !== "string" || typeof p.character_type !== "string") return null;
  if (typeof p.interaction_mode !== "string") return null;
  const tags = Array.isArray(p.personality_tags) ? p.personality_tags.filter((t): t is string => typeof t === "string") : [];
  return {
    id: p.id as number | string,
    name: p.name,
    character_type: p.character_type,
    personality_tags: tags,
    interaction_mode: p.interaction_mode,
    is_active: p.is_active === true,
  };
}
