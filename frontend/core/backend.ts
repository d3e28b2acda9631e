// This window's backend API client. It reads the resolved backend base URL and
// secret at every request, so it can be created before the URL is known.
import { CompanionApiClient } from "./api-client";
import { appState } from "./app-state";
import { configRecord, replyTimeoutMs } from "./config";
import { buildHistoryContext, buildMemoryContext, chatProfile, storedMemoriesForContext } from "./memory";

export const apiClient = new CompanionApiClient({
  baseUrl: () => appState.backendBaseUrl,
  token: () => appState.backendToken,
  memoryContextProvider: () => buildMemoryContext(),
  historyContextProvider: () => buildHistoryContext(),
  profileProvider: () => chatProfile(configRecord(), configRecord().companion_id ?? appState.bootstrapCompanion?.id ?? null),
  memoriesProvider: () => storedMemoriesForContext(),
  replyTimeoutMs: () => replyTimeoutMs(),
});
