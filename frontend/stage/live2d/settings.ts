// model3.json: the files of a model, relative to the settings file, its
// motion groups, expressions, parameter groups, hit areas and layout.

export interface MotionRef {
  file: string;
  fadeIn?: number;
  fadeOut?: number;
}

export interface ModelSettings {
  url: string;
  moc: string;
  textures: string[];
  physics?: string;
  pose?: string;
  userData?: string;
  displayInfo?: string;
  expressions: Array<{ name: string; file: string }>;
  motions: Map<string, MotionRef[]>;
  groups: Map<string, string[]>;
  hitAreas: Array<{ id: string; name: string }>;
  layout: Record<string, number>;
}

function str(v: unknown): string | undefined {
  return typeof v === "string" && v !== "" ? v : undefined;
}

function fade(v: unknown): number | undefined {
  return typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : undefined;
}

/** Reads a model3.json; file names become URLs relative to `url`. */
export function parseModelSettings(json: unknown, url: string): ModelSettings {
  if (!json || typeof json !== "object") throw new Error("model3.json is not an object");
  const root = json as Record<string, unknown>;
  const refs = (root.FileReferences ?? {}) as Record<string, unknown>;
  const resolve = (file: string) => new URL(file, url).toString();
  const moc = str(refs.Moc);
  if (!moc) throw new Error("model3.json names no moc3 file");
  const textures = (Array.isArray(refs.Textures) ? refs.Textures : []).filter((t): t is string => typeof t === "string");
  const opt = (v: unknown) => {
    const s = str(v);
    return s ? resolve(s) : undefined;
  };
  const expressions: ModelSettings["expressions"] = [];
  for (const e of Array.isArray(refs.Expressions) ? refs.Expressions : []) {
    if (e && typeof e.Name === "string" && typeof e.File === "string") expressions.push({ name: e.Name, file: resolve(e.File) });
  }
  const motions = new Map<string, MotionRef[]>();
  const groupsJson = refs.Motions && typeof refs.Motions === "object" ? (refs.Motions as Record<string, unknown>) : {};
  for (const [group, list] of Object.entries(groupsJson)) {
    if (!Array.isArray(list)) continue;
    const refsOfGroup: MotionRef[] = [];
    for (const m of list) {
      if (!m || typeof m.File !== "string") continue;
      refsOfGroup.push({ file: resolve(m.File), fadeIn: fade(m.FadeInTime), fadeOut: fade(m.FadeOutTime) });
    }
    motions.set(group, refsOfGroup);
  }
  const groups = new Map<string, string[]>();
  for (const g of Array.isArray(root.Groups) ? root.Groups : []) {
    if (g && typeof g.Name === "string" && Array.isArray(g.Ids)) {
      groups.set(g.Name, g.Ids.filter((id: unknown): id is string => typeof id === "string"));
    }
  }
  const hitAreas: ModelSettings["hitAreas"] = [];
  for (const h of Array.isArray(root.HitAreas) ? root.HitAreas : []) {
    if (h && typeof h.Id === "string") hitAreas.push({ id: h.Id, name: typeof h.Name === "string" ? h.Name : h.Id });
  }
  const layout: Record<string, number> = {};
  if (root.Layout && typeof root.Layout === "object") {
    for (const [k, v] of Object.entries(root.Layout as Record<string, unknown>)) if (typeof v === "number") layout[k] = v;
  }
  return {
    url,
    moc: resolve(moc),
    textures: textures.map(resolve),
    physics: opt(refs.Physics),
    pose: opt(refs.Pose),
    userData: opt(refs.UserData),
    displayInfo: opt(refs.DisplayInfo),
    expressions,
    motions,
    groups,
    hitAreas,
    layout,
  };
}
