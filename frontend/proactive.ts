// placeholder until the module lands
export type ProactiveTrigger = "care_followup" | "morning_greeting" | "night_greeting" | "long_work_session" | "meal_time" | "weather_update";
export let pendingChatSeed: string | null = null;
export function setPendingChatSeed(seed: string | null): void { pendingChatSeed = seed; }
export function markWindowStarted(now = Date.now()): void { void now; }
export function markUserActivity(): void {}
export function startProactiveScheduler(): void {}
export async function showProactiveMessage(_trigger: string, _text: string): Promise<void> {}
