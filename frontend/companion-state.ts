// Companion state, action indicator and chat status line. (being written)
export type CompanionState = "idle" | "listening" | "thinking" | "searching" | "composing" | "talking" | "sleeping";
export function setCompanionState(_state: string): void {}
export function isSleepTime(_now: Date): boolean { return false; }
export function refreshIdleOrSleeping(): void {}
export function showActionIndicator(_text: string): void {}
export function hideActionIndicator(): void {}
