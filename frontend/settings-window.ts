// Settings window: form, scale controls, data directory and memory list. (being written)
export function openSettings(): void {}
export function closeSettings(): void {}
export function refreshSettingsForm(): void {}
export function refreshCharacterLabel(): void {}
export function refreshScaleControls(): void {}
export function setupSettingsFields(): void {}
export function setupDataDirControls(): void {}
export function setupScaleControls(): void {}
export async function loadDataDirInfo(): Promise<void> {}
export function refreshDataDirInput(): void {}
export function refreshDataDirVisibility(): void {}
export function isRemoteBackend(): boolean { return true; }
export async function renderMemoryList(): Promise<void> {}
