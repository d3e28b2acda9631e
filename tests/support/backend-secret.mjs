// The secret every backend that the tests start asks of its requests, in one place: backends and
// shells started by the test helpers get it through NUVOLET_BACKEND_TOKEN (their environment),
// documents through the fake shell's `get_backend_token`, and a test's own HTTP calls through
// `backendHeaders` or `backendFetch`. One random secret per test process, unless the environment
// names one.
const bytes = globalThis.crypto.getRandomValues(new Uint8Array(32));
if (!process.env.NUVOLET_BACKEND_TOKEN) {
  process.env.NUVOLET_BACKEND_TOKEN = Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

export const TEST_BACKEND_TOKEN = process.env.NUVOLET_BACKEND_TOKEN;

/** `extra` headers with the secret's "Authorization: Bearer" added. */
export function backendHeaders(extra = {}) {
  const headers = new Headers(extra);
  headers.set("Authorization", `Bearer ${TEST_BACKEND_TOKEN}`);
  return Object.fromEntries(headers.entries());
}

/** fetch with the secret: for a test's own requests to a backend it started. */
export function backendFetch(url, init = {}) {
  return fetch(url, { ...init, headers: backendHeaders(init.headers ?? {}) });
}

/** The environment for a backend or shell child: this process's, the secret and `extra`. */
export function backendEnv(extra = {}) {
  return { ...process.env, NUVOLET_BACKEND_TOKEN: TEST_BACKEND_TOKEN, ...extra };
}
