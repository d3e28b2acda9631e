import { describe, expect, it } from "vitest";
import { parseModelSettings } from "./settings";

describe("model settings", () => {
  const url = "http://host/models/a/a.model3.json";

  it("resolves file references against the settings file and reads groups, hit areas and layout", () => {
    const s = parseModelSettings(
      {
        FileReferences: {
          Moc: "a.moc3",
          Textures: ["a.2048/texture_00.png"],
          Physics: "a.physics3.json",
          Pose: "",
          Expressions: [{ Name: "smile", File: "exp/smile.exp3.json" }, { Name: "broken" }],
          Motions: {
            Idle: [{ File: "m/idle.motion3.json", FadeInTime: 0.5 }, { File: "m/idle2.motion3.json", FadeInTime: -1 }],
            "": [{ File: "m/none.motion3.json" }],
          },
        },
        Groups: [{ Target: "Parameter", Name: "LipSync", Ids: ["ParamMouthOpenY"] }],
        HitAreas: [{ Id: "HitAreaHead", Name: "Head" }],
        Layout: { CenterX: 0, Width: 2, Bad: "x" },
      },
      url,
    );
    expect(s.moc).toBe("http://host/models/a/a.moc3");
    expect(s.textures).toEqual(["http://host/models/a/a.2048/texture_00.png"]);
    expect(s.physics).toBe("http://host/models/a/a.physics3.json");
    expect(s.pose).toBeUndefined();
    expect(s.expressions).toEqual([{ name: "smile", file: "http://host/models/a/exp/smile.exp3.json" }]);
    expect(s.motions.get("Idle")).toEqual([
      { file: "http://host/models/a/m/idle.motion3.json", fadeIn: 0.5, fadeOut: undefined },
      { file: "http://host/models/a/m/idle2.motion3.json", fadeIn: undefined, fadeOut: undefined },
    ]);
    expect(s.motions.get("")).toHaveLength(1);
    expect(s.groups.get("LipSync")).toEqual(["ParamMouthOpenY"]);
    expect(s.hitAreas).toEqual([{ id: "HitAreaHead", name: "Head" }]);
    expect(s.layout).toEqual({ CenterX: 0, Width: 2 });
  });

  it.each([
    ["not an object", null],
    ["no moc", { FileReferences: { Textures: [] } }],
  ])("rejects a settings file with %s", (_name, json) => {
    expect(() => parseModelSettings(json, url)).toThrow();
  });
});
