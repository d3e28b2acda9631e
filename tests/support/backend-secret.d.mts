export const TEST_BACKEND_TOKEN: string;
export function backendHeaders(extra?: HeadersInit): Record<string, string>;
export function backendFetch(url: string, init?: RequestInit): Promise<Response>;
export function backendEnv(extra?: Record<string, string | undefined>): Record<string, string | undefined>;
