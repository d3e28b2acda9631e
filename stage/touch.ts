// placeholder until the module lands
export type TouchRegion = "face" | "chest" | "arms" | "belly" | "legs";
export function setupHitArea(): void {}
export function touchRegionAt(_x: number, _y: number, _w: number, _h: number): TouchRegion { return "legs"; }
