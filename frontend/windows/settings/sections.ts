// The settings window's sections: each a page of its own, and the navigation
// made from them. A section is a `<section class="settings-section">` in the
// markup with `data-section` (its name), `data-label` and `data-icon`; adding
// one to the markup adds it to the navigation. What a section does when it is
// shown, its module registers with `onSectionShown`.
import { textElement } from "../../core/dom";
import { Listeners } from "../../core/listeners";

/** The section the window opens at. */
export const DEFAULT_SECTION = "companion";

const shown = new Listeners<[section: string]>();
let current = "";
const registrations: Array<() => void> = [];

function sections(): HTMLElement[] {
  return [...document.querySelectorAll<HTMLElement>(".settings-section[data-section]")];
}

/** The names of the sections, in their order. */
export function sectionNames(): string[] {
  return sections().map((s) => s.dataset.section!);
}

/** The section shown now ("" before the navigation is set up). */
export function currentSection(): string {
  return current;
}

/** Runs `run` each time `section` is shown; returns its removal. */
export function onSectionShown(section: string, run: () => void): () => void {
  const stop = shown.add((name) => {
    if (name === section) run();
  });
  registrations.push(stop);
  return stop;
}

/**
 * Shows one section and marks its navigation button; an unknown name changes
 * nothing and answers false. The page starts at its top.
 */
export function showSection(name: string): boolean {
  const list = sections();
  if (!list.some((s) => s.dataset.section === name)) return false;
  for (const s of list) s.classList.toggle("active", s.dataset.section === name);
  for (const b of document.querySelectorAll<HTMLElement>("#settings-nav .settings-nav-btn")) {
    const on = b.dataset.section === name;
    b.classList.toggle("active", on);
    if (on) b.setAttribute("aria-current", "page");
    else b.removeAttribute("aria-current");
  }
  const body = document.querySelector<HTMLElement>("#settings-panel .settings-body");
  if (body && current !== name) body.scrollTop = 0;
  current = name;
  shown.each((run) => {
    try {
      run(name);
    } catch (error) {
      console.warn(`Showing the section ${name} failed.`, error);
    }
  });
  return true;
}

/** Builds the navigation from the markup's sections and shows the first (or `DEFAULT_SECTION`). */
export function setupSections(): void {
  const nav = document.getElementById("settings-nav");
  if (!nav) return;
  nav.replaceChildren(
    ...sections().map((s) => {
      const b = textElement("button", "settings-nav-btn");
      b.type = "button";
      b.dataset.section = s.dataset.section!;
      if (s.dataset.icon) {
        const icon = textElement("span", "settings-nav-icon", s.dataset.icon);
        icon.setAttribute("aria-hidden", "true");
        b.appendChild(icon);
      }
      b.appendChild(textElement("span", "settings-nav-label", s.dataset.label ?? s.dataset.section!));
      b.addEventListener("click", () => showSection(s.dataset.section!));
      return b;
    }),
  );
  const names = sectionNames();
  showSection(names.includes(DEFAULT_SECTION) ? DEFAULT_SECTION : (names[0] ?? ""));
}

/** Test seam: forgets the section shown and every registration. */
export function resetSectionsForTests(): void {
  current = "";
  for (const stop of registrations.splice(0)) stop();
}
