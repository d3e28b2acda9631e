// The backend answers only requests that carry the user's secret, which the shell hands to each
// window at start (`appState.backendToken`). Requests for the backend's origin get it as
// "Authorization: Bearer <secret>"; requests anywhere else never do.
import { withSecret } from "./api-client";
import { appState } from "./app-state";

/** Whether `url` is served by the backend at `baseUrl` (same scheme, host and port). */
export function isBackendUrl(url: string, baseUrl: string = appState.backendBaseUrl): boolean {
  try {
    return new URL(url, globalThis.location?.href).origin === new URL(baseUrl).origin;
  } catch {
    return false;
  }
}

function urlOf(input: RequestInfo | URL): string {
  if (typeof input === "string") return input;
  return input instanceof URL ? input.href : input.url;
}

/** `fetch` that adds the secret to the backend's URLs: model files, preview pictures. */
export function backendFetch(input: RequestInfo | URL, init?: RequestInit): Promise<Response> {
  const url = urlOf(input);
  return globalThis.fetch(input, isBackendUrl(url) ? withSecret(init, appState.backendToken) : init);
}

/**
 * Shows the picture at `url` in `img`. The backend's pictures are fetched with the secret (an
 * image element cannot send it) and shown from a blob: URL; a failed fetch fires the element's
 * "error" event as a failed load would. Other pictures load as usual.
 */
export function showPicture(img: HTMLImageElement, url: string): void {
  if (!isBackendUrl(url)) {
    img.src = url;
    return;
  }
  backendFetch(url)
    .then(async (response) => {
      if (!response.ok) throw new Error(`${url}: HTTP ${response.status}`);
      const objectUrl = URL.createObjectURL(await response.blob());
      const release = () => URL.revokeObjectURL(objectUrl);
      img.addEventListener("load", release, { once: true });
      img.addEventListener("error", release, { once: true });
      img.src = objectUrl;
    })
    .catch(() => img.dispatchEvent(new Event("error")));
}
