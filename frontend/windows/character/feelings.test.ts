import { describe, expect, it } from "vitest";
import { FEELINGS } from "../../core/events";
import { PACKAGED_FEELINGS, feelingLook, showFeeling } from "./feelings";
import { createFakeModel } from "../../../tests/support/fake-model";

const model = (expressions: string[], motions: string[]) => ({ expressionNames: () => expressions, motionGroupNames: () => motions });

describe("the look of a feeling", () => {
  it("is chosen by hand for every feeling of each packaged model", () => {
    for (const key of Object.keys(PACKAGED_FEELINGS)) {
      for (const feeling of FEELINGS) expect(feelingLook(key, feeling, model([], [])), `${key} ${feeling}`).toBeDefined();
    }
    expect(feelingLook("mao_pro_zh", "joy", model(["Smile"], []))).toEqual({ expression: "exp_02" });
  });

  it.each<[string, string[], string[], string, unknown]>([
    ["an expression named for it, in any case", ["F01", "Happy_Smile", "Sad"], ["Idle"], "joy", { expression: "Happy_Smile" }],
    ["a Chinese name", ["生气"], [], "angry", { expression: "生气" }],
    ["a motion group when no expression fits", ["exp1"], ["Idle", "Surprised"], "surprised", { motion: "Surprised" }],
    ["a head movement when nothing is named for it", ["exp1"], ["Idle", "TapBody"], "shy", { offsets: expect.arrayContaining([expect.objectContaining({ id: "ParamAngleZ" })]) }],
    ["nothing but fading out for neutral", ["Normal"], [], "neutral", { none: true }],
  ])("an imported model shows %s", (_name, expressions, motions, feeling, look) => {
    expect(feelingLook("imported:7", feeling as "joy", model(expressions, motions))).toEqual(look);
  });

  it("shows a named expression's offsets with the feeling's own fade times, and fades out for neutral", async () => {
    const shown: unknown[] = [];
    let fades = 0;
    const m = Object.assign(createFakeModel("m"), {
      expressionNames: () => ["joyful"],
      motionGroupNames: () => [],
      expressionData: async () => ({ fadeIn: 1, fadeOut: 1, parameters: [{ id: "ParamCheek", value: 1, blend: "Add" as const }] }),
      showExpression: (key: string, data: unknown) => void shown.push([key, data]),
      fadeOutExpressions: () => void fades++,
    });
    expect(await showFeeling("imported:7", "joy", m)).toBe(true);
    expect(shown).toEqual([["feeling:joy", { fadeIn: 0.3, fadeOut: 0.8, parameters: [{ id: "ParamCheek", value: 1, blend: "Add" }] }]]);
    expect(await showFeeling("imported:7", "neutral", m)).toBe(true);
    expect(fades).toBe(1);
  });
});
