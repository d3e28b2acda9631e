// The models this window knows: the two packaged models, the imported models
// registered by the last model-list refresh, their display names and motion
// profiles. The current model key itself lives in the window's app state.
import { backendUrl } from "./api-client";
import { appState } from "./app-state";
import { DEFAULT_MODEL_KEY, PACKAGED_MODELS } from "./defaults";

export type ModelKey = string;

export interface ImportedModelRecord {
  id: unknown;
  name: string;
  model_path: string;
}

export interface MotionProfile {
  idleGroups: string[];
  tapGroups: string[];
  greetGroups: string[];
  talkGroups: string[];
  supportsRandomExpression: boolean;
  /** A click on the character plays the model's touch motion and opens its mouth. */
  touchMotion: boolean;
}

export const packagedModelKeys: ReadonlySet<ModelKey> = new Set(PACKAGED_MODELS.map((m) => m.key));

const packagedPaths: ReadonlyArray<[ModelKey, string]> = PACKAGED_MODELS.map((m) => [m.key, m.path]);

// Names of the packaged models, and of catalog models known before they are installed.
const fixedDisplayNames: ReadonlyArray<[ModelKey, string]> = [
  ...PACKAGED_MODELS.map((m): [ModelKey, string] => [m.key, m.name]),
  ["chitose", "Chitose"],
  ["hiyori", "Hiyori JP"],
  ["shizuku", "Shizuku"],
];

/** Model key to model3.json path: packaged rows first, then imported rows in registration order. */
export const modelPaths: Map<ModelKey, string> = new Map(packagedPaths);

/** Model key to the name shown to the user. */
export const modelDisplayNames: Map<ModelKey, string> = new Map(fixedDisplayNames);

/** Imported keys registered by the last `registerImportedModels`. */
export const importedModelKeys: Set<ModelKey> = new Set();

function packagedProfile(touchMotion: boolean): MotionProfile {
  return {
    idleGroups: ["Idle"],
    tapGroups: ["Tap", "Tap@Body"],
    greetGroups: ["Flick", "Flick@Body"],
    talkGroups: ["Idle", "FlickUp", "FlickDown"],
    supportsRandomExpression: false,
    touchMotion,
  };
}

export const motionProfiles: ReadonlyMap<ModelKey, MotionProfile> = new Map(
  PACKAGED_MODELS.map((m) => [m.key, packagedProfile(m.touchMotion)]),
);

export function getCurrentModelKey(): ModelKey {
  return appState.currentModelKey;
}

export function setCurrentModelKey(key: ModelKey): void {
  appState.currentModelKey = key;
}

/** A key is known (can become current) when it has a model path. */
export function isModelKeyKnown(key: unknown): key is ModelKey {
  return typeof key === "string" && modelPaths.has(key);
}

export function displayName(key: ModelKey): string {
  return modelDisplayNames.get(key) ?? key;
}

export function importedModelKey(model: Pick<ImportedModelRecord, "id">): ModelKey {
  return `imported:${String(model.id)}`;
}

export function currentMotionProfile(): MotionProfile {
  return motionProfiles.get(appState.currentModelKey) ?? (motionProfiles.get(DEFAULT_MODEL_KEY) as MotionProfile);
}

/** Replaces the imported rows of the tables by the given list. */
export function registerImportedModels(models: readonly ImportedModelRecord[]): void {
  for (const key of importedModelKeys) {
    modelPaths.delete(key);
    modelDisplayNames.delete(key);
  }
  importedModelKeys.clear();
  for (const model of models) {
    const key = importedModelKey(model);
    importedModelKeys.add(key);
    modelPaths.set(key, model.model_path);
    modelDisplayNames.set(key, model.name);
  }
}

/** The last path segment of a builtin preview path, less its picture ending, read as a model key. */
function builtinPreviewKey(path: string): string {
  const segment = path.slice(path.lastIndexOf("/") + 1);
  return segment.replace(/\.(png|jpg)$/i, "");
}

/**
 * Where a model or preview path is loaded from: http(s) URLs as they are,
 * backend paths (imported models, previews of models that do not ship with
 * the program) from the backend, everything else from the document's origin.
 */
export function resolveAssetUrl(path: string): string {
  if (/^https?:\/\//i.test(path)) return path;
  if (path.startsWith("/model-previews/builtin/")) {
    return packagedModelKeys.has(builtinPreviewKey(path)) ? path : backendUrl(appState.backendBaseUrl, path);
  }
  if (path.startsWith("/live2d/imported/") || path.startsWith("/model-previews/imported/")) {
    return backendUrl(appState.backendBaseUrl, path);
  }
  return path;
}
