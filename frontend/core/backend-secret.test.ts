import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { appState } from "./app-state";
import { backendFetch, isBackendUrl, showPicture } from "./backend-secret";

const BASE = "http://127.0.0.1:8080";
const SECRET = "s3cret-0123456789abcdef";

let fetchMock: ReturnType<typeof vi.fn>;
beforeEach(() => {
  appState.backendBaseUrl = BASE;
  appState.backendToken = SECRET;
  fetchMock = vi.fn(async () => new Response(new Blob([new Uint8Array([137, 80, 78, 71])]), { status: 200 }));
  vi.stubGlobal("fetch", fetchMock);
});
afterEach(() => {
  vi.unstubAllGlobals();
  appState.backendToken = "";
});

const authorizationOf = (call: unknown[]) => new Headers((call[1] as RequestInit | undefined)?.headers).get("Authorization");

describe("the secret goes to the backend and nowhere else", () => {
  it.each([
    [`${BASE}/live2d/imported/haru/Haru.model3.json`, true],
    [`${BASE}/model-previews/imported/3.png?v=1`, true],
    ["http://127.0.0.1:8081/live2d/x.json", false],
    ["http://localhost:8080/live2d/x.json", false],
    ["https://127.0.0.1:8080/x", false],
    ["https://example.test/live2d/x.json", false],
    ["/live2d/mao_pro_zh/runtime/mao_pro.model3.json", false],
  ])("%s: %s", async (url, carries) => {
    expect(isBackendUrl(url)).toBe(carries);
    await backendFetch(url);
    expect(authorizationOf(fetchMock.mock.calls[0]!)).toBe(carries ? `Bearer ${SECRET}` : null);
  });

  it("keeps the caller's own headers", async () => {
    await backendFetch(`${BASE}/x`, { headers: { Accept: "image/png" } });
    const headers = new Headers((fetchMock.mock.calls[0]![1] as RequestInit).headers);
    expect(headers.get("Accept")).toBe("image/png");
    expect(headers.get("Authorization")).toBe(`Bearer ${SECRET}`);
  });
});

describe("pictures", () => {
  it("a backend picture is fetched with the secret and shown from a blob URL", async () => {
    const img = document.createElement("img");
    URL.createObjectURL = vi.fn(() => "blob:picture");
    URL.revokeObjectURL = vi.fn();
    showPicture(img, `${BASE}/model-previews/builtin/haru.png`);
    await vi.waitFor(() => expect(img.getAttribute("src")).toBe("blob:picture"));
    expect(authorizationOf(fetchMock.mock.calls[0]!)).toBe(`Bearer ${SECRET}`);
  });

  it("a refused backend picture fails like a broken image, so the caller's fallback runs", async () => {
    fetchMock.mockResolvedValueOnce(new Response("{}", { status: 401 }));
    const img = document.createElement("img");
    const failed = new Promise<void>((resolve) => img.addEventListener("error", () => resolve(), { once: true }));
    showPicture(img, `${BASE}/model-previews/imported/3.png`);
    await failed;
    expect(img.getAttribute("src")).toBeNull();
  });

  it("a packaged picture of the document loads as usual, without a fetch", () => {
    const img = document.createElement("img");
    showPicture(img, "/model-previews/builtin/mao_pro_zh.png");
    expect(img.getAttribute("src")).toBe("/model-previews/builtin/mao_pro_zh.png");
    expect(fetchMock).not.toHaveBeenCalled();
  });
});
