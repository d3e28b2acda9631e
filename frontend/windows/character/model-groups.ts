// The motion groups that answer idling and touches. The packaged models follow their motion
// profiles; a model of the user's own is read for what it has: its idle groups, and the tap
// groups named after its hit areas ("TapBody" for the hit area "Body", also "Tap@Body").
import { appState } from "../../core/app-state";
import { currentMotionProfile, importedModelKeys } from "../../core/catalog";
import { stageState } from "../../stage/stage-state";

function ownGroups(): string[] {
  return [...(stageState.model?.settings?.motions.keys() ?? [])];
}

function showsOwnModel(): boolean {
  return importedModelKeys.has(appState.currentModelKey) && stageState.model?.settings !== undefined;
}

/** Idle groups of a model's own: every group whose name begins with "idle", in any case. */
export function idleGroupsOf(groups: readonly string[]): string[] {
  return groups.filter((g) => g.toLowerCase().startsWith("idle"));
}

/**
 * Tap groups for a touch on the given hit areas, best first: the groups named
 * for a touched area, then any other tap group of the model.
 */
export function tapGroupsFor(hitAreas: readonly string[], groups: readonly string[]): string[] {
  const byLower = new Map(groups.map((g) => [g.toLowerCase(), g]));
  const out: string[] = [];
  const add = (g: string | undefined) => {
    if (g !== undefined && !out.includes(g)) out.push(g);
  };
  for (const area of hitAreas) {
    const a = area.toLowerCase();
    for (const name of [`tap${a}`, `tap@${a}`, `tap_${a}`, `tap ${a}`]) add(byLower.get(name));
  }
  for (const g of groups) if (g.toLowerCase().startsWith("tap")) add(g);
  return out;
}

export function currentIdleGroups(): string[] {
  return showsOwnModel() ? idleGroupsOf(ownGroups()) : currentMotionProfile().idleGroups;
}

/** The tap groups of the model on the stage for a touch at a stage point; null for a packaged model. */
export function ownTapGroupsAt(x: number, y: number): string[] | null {
  if (!showsOwnModel()) return null;
  const hits = stageState.model?.hitTest?.(x, y) ?? [];
  return tapGroupsFor(hits, ownGroups());
}
