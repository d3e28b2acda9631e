// placeholder until the module lands
export let currentScale = 1;
export function stageSizeFor(scale: number): { width: number; height: number } {
  return { width: Math.floor(480 * scale + 0.5), height: Math.floor(720 * scale + 0.5) };
}
export async function setScale(_scale: number, _persist = true): Promise<void> {}
export function layoutModel(): void {}
export function resizeStage(): void {}
export function computeFitFactor(): number { return 1; }
