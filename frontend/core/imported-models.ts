// The imported models this window knows: asked from the backend and
// registered as model keys (every window needs them to name and load models).
import type { ImportedModel } from "./api-client";
import { apiClient } from "./backend";
import { registerImportedModels } from "./catalog";

export async function refreshImportedModels(): Promise<ImportedModel[]> {
  const imported = await apiClient.loadImportedModels();
  registerImportedModels(imported);
  return imported;
}
