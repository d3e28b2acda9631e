// placeholder until the module lands
export async function startStage(): Promise<void> {}
export async function loadCurrentModel(): Promise<void> {}
export function switchModel(_key: string): void {}
export function showPlaceholder(): void {}
export function fitCurrentModelForPreview(): boolean { return false; }
export function getCurrentModelPreviewBounds(): { x: number; y: number; width: number; height: number } | null { return null; }
export function listenForScaleChanges(): Promise<void> { return Promise.resolve(); }
export function listenForConversation(): Promise<void> { return Promise.resolve(); }
