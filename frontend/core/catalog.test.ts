import { afterEach, describe, expect, it } from "vitest";
import { appState } from "./app-state";
import {
  currentMotionProfile,
  displayName,
  importedModelKeys,
  modelDisplayNames,
  modelPaths,
  registerImportedModels,
  resolveAssetUrl,
} from "./catalog";
import { catalogKeyInPath, normalizeModelName, previewCandidatePaths } from "./model-names";

afterEach(() => {
  registerImportedModels([]);
  appState.currentModelKey = "mao_pro_zh";
});

describe("resolveAssetUrl", () => {
  const B = "http://127.0.0.1:9000";
  const P = "http://host/companion/";
  it.each([
    [B, "https://cdn.example/x.png", "https://cdn.example/x.png"],
    [B, "HTTP://cdn.example/x.png", "HTTP://cdn.example/x.png"],
    [B, "/model-previews/builtin/chitose.png", `${B}/model-previews/builtin/chitose.png`],
    [B, "/model-previews/builtin/mao_pro_zh.png", "/model-previews/builtin/mao_pro_zh.png"],
    [B, "/model-previews/builtin/hiyori_pro_zh.JPG", "/model-previews/builtin/hiyori_pro_zh.JPG"],
    [B, "/live2d/imported/haru/haru.model3.json", `${B}/live2d/imported/haru/haru.model3.json`],
    [B, "/model-previews/imported/3.png", `${B}/model-previews/imported/3.png`],
    [B, "/live2d/mao_pro_zh/runtime/mao_pro.model3.json", "/live2d/mao_pro_zh/runtime/mao_pro.model3.json"],
    [B, "ftp://x/y", "ftp://x/y"],
    // A base behind a path prefix keeps it, with or without a trailing slash.
    ["http://host/companion", "/live2d/imported/haru/haru.model3.json", `${P}live2d/imported/haru/haru.model3.json`],
    [P, "/model-previews/imported/3.png", `${P}model-previews/imported/3.png`],
    [P, "/model-previews/builtin/mao_pro_zh.png", "/model-previews/builtin/mao_pro_zh.png"],
  ])("under %s: %s -> %s", (base, path, url) => {
    const saved = appState.backendBaseUrl;
    appState.backendBaseUrl = base;
    try {
      expect(resolveAssetUrl(path)).toBe(url);
    } finally {
      appState.backendBaseUrl = saved;
    }
  });
});

describe("registerImportedModels", () => {
  it("replaces the imported rows and keeps the fixed ones", () => {
    registerImportedModels([
      { id: 1, name: "One", model_path: "/a/one.model3.json" },
      { id: "x", name: "Ex", model_path: "/b/x.model3.json" },
    ]);
    expect([...modelPaths.keys()]).toEqual(["mao_pro_zh", "hiyori_pro_zh", "imported:1", "imported:x"]);
    expect(displayName("imported:x")).toBe("Ex");
    registerImportedModels([{ id: 2, name: "Two", model_path: "/c/two.model3.json" }]);
    expect([...importedModelKeys]).toEqual(["imported:2"]);
    expect(modelPaths.has("imported:1")).toBe(false);
    expect(modelDisplayNames.has("imported:1")).toBe(false);
    expect(displayName("chitose")).toBe("Chitose");
    expect(displayName("nobody")).toBe("nobody");
  });

  it("gives imported models the mao_pro_zh motion profile", () => {
    registerImportedModels([{ id: 1, name: "One", model_path: "/a/one.model3.json" }]);
    appState.currentModelKey = "imported:1";
    expect(currentMotionProfile().greetGroups).toEqual(["Flick", "Flick@Body"]);
    expect(currentMotionProfile().supportsRandomExpression).toBe(false);
  });
});

describe("normalizeModelName", () => {
  it.each([
    ["Mao", "mao"],
    ["  mao_pro_zh ", "mao"],
    ["Shimao Model", "mao"],
    ["Hiyori", "hiyori"],
    ["hiyori CN", "hiyori"],
    ["my hiyori_pro_zh copy", "hiyori"],
    ["Hiyori JP", "hiyori-jp"],
    ["Haru", "haru"],
    ["The Haru Greeter", "haru"],
    ["Chino11 v2", "chino11"],
    ["EPSILON", "epsilon"],
    ["Changli!", "changli"],
    ["wanderer", "wanderer"],
    ["Little Witch", "witch"],
    ["  Natori--Pro__2 ", "natori pro 2"],
    ["猫", ""],
  ])("%j -> %j", (name, normalized) => {
    expect(normalizeModelName(name)).toBe(normalized);
  });
});

describe("catalogKeyInPath and preview candidates", () => {
  it("finds the first key whose imported folder holds the path", () => {
    expect(catalogKeyInPath("/live2d/imported/haru/runtime/haru.model3.json", ["rice", "haru"])).toBe("haru");
    expect(catalogKeyInPath("/live2d/imported/harux/haru.model3.json", ["haru"])).toBeNull();
  });

  it("lists pictures next to a model3.json, backslashes turned", () => {
    expect(previewCandidatePaths("C:\\models\\Foo\\foo.Model3.JSON")).toEqual([
      "C:/models/Foo/icon.png",
      "C:/models/Foo/icon.jpg",
      "C:/models/Foo/preview.png",
      "C:/models/Foo/preview.jpg",
      "C:/models/Foo/foo.png",
      "C:/models/Foo/foo.jpg",
    ]);
    expect(previewCandidatePaths("plain.model3.json")[0]).toBe("plain.model3.json/icon.png");
  });
});
