// This window's backend API client. It reads the resolved backend base URL at
// every request, so it can be created before the URL is known.
import { CompanionApiClient } from "./api-client";
import { appState, DEFAULT_BACKEND_BASE_URL } from "./app-state";
import { replyTimeoutMs } from "./config";
import { buildHistoryContext, buildMemoryContext } from "./memory";

/** The chat endpoint of a base URL: the base followed by "/chat". */
export function chatEndpointFor(baseUrl: string): string {
  return `${baseUrl || DEFAULT_BACKEND_BASE_URL}/chat`;
}

export const apiClient = new CompanionApiClient({
  apiEndpoint: () => chatEndpointFor(appState.backendBaseUrl),
  memoryContextProvider: () => buildMemoryContext(),
  historyContextProvider: () => buildHistoryContext(),
  replyTimeoutMs: () => replyTimeoutMs(),
});
