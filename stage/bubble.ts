// placeholder until the module lands
export function showReactionBubble(_text: string): void {}
export function hideReactionBubble(): void {}
