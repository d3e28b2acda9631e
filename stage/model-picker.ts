// placeholder until the module lands
export async function refreshModelList(): Promise<void> {}
export function openModelPicker(): void {}
export function closeModelPicker(): void {}
export async function requestModelSwitch(_key: string): Promise<void> {}
export async function startModelWindow(): Promise<void> {}
export async function listenForModelSwitchRequests(): Promise<void> {}
export async function importModelFromPath(): Promise<void> {}
