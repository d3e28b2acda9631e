// Personality tags as toggle chips: one button per tag, pressed or not (aria-pressed), several
// at once up to a limit. The first-run card and the settings window pick tags with the same
// chips, so both show the same choice.
import { DEFAULT_PERSONALITY, PERSONALITY_VALUES } from "./config";

/** The most tags a companion takes. */
export const PERSONALITY_LIMIT = 3;

const chipsOf = (group: HTMLElement) => Array.from(group.querySelectorAll<HTMLButtonElement>("button.tag-chip"));

/** The tags a list holds that are chips, each once, in the chips' order, at most the limit; else the default. */
export function normalizeTags(tags: readonly unknown[]): string[] {
  const known = PERSONALITY_VALUES.filter((value) => tags.includes(value)).slice(0, PERSONALITY_LIMIT);
  return known.length > 0 ? known : [...DEFAULT_PERSONALITY];
}

/** The pressed chips' tags, in the chips' order (the default when none is pressed). */
export function chosenTags(group: HTMLElement): string[] {
  return normalizeTags(chipsOf(group).filter((chip) => chip.getAttribute("aria-pressed") === "true").map((chip) => chip.dataset.tag));
}

/** Presses the chips of `tags` (normalized) and no other; at the limit the others cannot be pressed. */
export function showTags(group: HTMLElement, tags: readonly unknown[]): void {
  const chosen = normalizeTags(tags);
  const full = chosen.length >= PERSONALITY_LIMIT;
  for (const chip of chipsOf(group)) {
    const on = chosen.includes(chip.dataset.tag ?? "");
    chip.setAttribute("aria-pressed", String(on));
    chip.disabled = full && !on;
  }
}

/**
 * Fills `group` with one chip per personality tag, pressed for `tags`. A click toggles its chip;
 * the last pressed chip stays pressed (a companion has at least one tag). `changed` gets the new
 * choice after each toggle.
 */
export function mountTagChips(group: HTMLElement, tags: readonly unknown[], changed?: (tags: string[]) => void): void {
  group.replaceChildren(
    ...PERSONALITY_VALUES.map((tag) => {
      const chip = document.createElement("button");
      chip.type = "button";
      chip.className = "tag-chip";
      chip.dataset.tag = tag;
      chip.textContent = tag;
      chip.addEventListener("click", () => {
        const now = chosenTags(group);
        const next = now.includes(tag) ? now.filter((t) => t !== tag) : [...now, tag];
        if (next.length === 0) return;
        showTags(group, next);
        changed?.(chosenTags(group));
      });
      return chip;
    }),
  );
  group.setAttribute("role", "group");
  showTags(group, tags);
}
