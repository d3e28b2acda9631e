// Companion profiles: bootstrap, first-run creator and the companion list. (being written)
export let firstRunNeeded = false;
export async function bootstrapActiveCompanion(): Promise<void> {}
export function showBootstrapError(_text: string): void {}
export function clearBootstrapError(): void {}
export function showFirstRunPanel(): void {}
export function hideFirstRunPanel(): void {}
export function setupFirstRunPanel(): void {}
export function normalizePersonalitySelection(): string[] { return ["温柔"]; }
export function renderCompanionList(_list: unknown[]): void {}
export async function refreshCompanionList(): Promise<void> {}
export async function switchCompanion(_id: unknown): Promise<void> {}
