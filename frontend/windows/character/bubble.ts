// The reaction bubble above the character: shown for 2400 ms per text. The
// document's style gives the shown and hidden looks to the class `visible`.
// A proactive line shown here is kept as the chat's seed until the chat opens.

export const BUBBLE_VISIBLE_MS = 2400;

/** The text of the last proactive message not yet handed to the chat. */
export let pendingChatSeed: string | null = null;

export function setPendingChatSeed(seed: string | null): void {
  pendingChatSeed = seed;
}

let hideTimer: ReturnType<typeof setTimeout> | undefined;

function elements(): { bubble: HTMLElement; text: HTMLElement } | null {
  const bubble = document.getElementById("reaction-bubble");
  const text = document.getElementById("reaction-bubble-text");
  return bubble && text ? { bubble, text } : null;
}

function setHidden(bubble: HTMLElement): void {
  bubble.classList.remove("visible");
}

export function showReactionBubble(text: string): void {
  const found = elements();
  if (!found) return;
  found.text.textContent = text;
  found.bubble.classList.add("visible");
  if (hideTimer !== undefined) clearTimeout(hideTimer);
  hideTimer = setTimeout(() => {
    hideTimer = undefined;
    setHidden(found.bubble);
  }, BUBBLE_VISIBLE_MS);
}

/** Hides the bubble at once and drops the pending chat seed. */
export function hideReactionBubble(): void {
  const found = elements();
  if (found) setHidden(found.bubble);
  if (hideTimer !== undefined) clearTimeout(hideTimer);
  hideTimer = undefined;
  setPendingChatSeed(null);
}
