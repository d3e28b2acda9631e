// Name matching and preview paths of the model picker: pure functions.

/** Folds the many spellings of a model's name onto one comparable name. */
export function normalizeModelName(name: string): string {
  const t = name.trim().toLowerCase();
  if (t === "mao" || t.includes("mao")) return "mao";
  if (t === "hiyori" || t === "hiyori cn" || t.includes("hiyori_pro_zh")) return "hiyori";
  if (t === "hiyori jp") return "hiyori-jp";
  if (t === "haru" || t.includes("haru greeter")) return "haru";
  for (const word of ["chino11", "epsilon", "changli", "wanderer", "witch"]) {
    if (t.includes(word)) return word;
  }
  return t.replace(/[^a-z0-9]+/g, " ").trim();
}

/** The first catalog key whose "/imported/{key}/" folder holds the path. */
export function catalogKeyInPath(path: string, keys: Iterable<string>): string | null {
  for (const key of keys) {
    if (path.includes(`/imported/${key}/`)) return key;
  }
  return null;
}

/**
 * The catalog key an imported model was installed from, when it is one of `keys`. The model's
 * `source` ("catalog:{key}" or "path") decides; a backend that does not send it leaves the
 * folder of the path to tell.
 */
export function catalogKeyOf(model: { model_path: string; source?: string }, keys: Iterable<string>): string | null {
  if (model.source === undefined) return catalogKeyInPath(model.model_path, keys);
  const key = model.source.startsWith("catalog:") ? model.source.slice("catalog:".length) : null;
  return key !== null && [...keys].includes(key) ? key : null;
}

/** Picture paths next to a model3.json: icon, preview, then the model's own base name, PNG before JPG. */
export function previewCandidatePaths(modelPath: string): string[] {
  const path = modelPath.replace(/\\/g, "/");
  const slash = path.lastIndexOf("/");
  const folder = slash >= 0 ? path.slice(0, slash) : path;
  const file = slash >= 0 ? path.slice(slash + 1) : path;
  const base = file.replace(/\.model3\.json$/i, "");
  return [
    `${folder}/icon.png`,
    `${folder}/icon.jpg`,
    `${folder}/preview.png`,
    `${folder}/preview.jpg`,
    `${folder}/${base}.png`,
    `${folder}/${base}.jpg`,
  ];
}
