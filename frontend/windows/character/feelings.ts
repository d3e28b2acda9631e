// How the character shows each feeling of a reply. The packaged models have
// a look per feeling chosen by hand (a named expression of the model, or
// parameter offsets of our own where the model has no fitting expression).
// An imported model shows the expression whose name speaks of the feeling,
// else a motion group so named, else a gentle head movement. A look fades in
// over FEELING_FADE_IN_S and out over FEELING_FADE_OUT_S.
import type { Feeling } from "../../core/events";
import type { ExpressionLook, Live2DModelLike } from "../../stage/live2d-runtime";

export const FEELING_FADE_IN_S = 0.3;
export const FEELING_FADE_OUT_S = 0.8;

type Offsets = ExpressionLook["parameters"];

/** What a model shows for a feeling; `none` fades whatever shows out. */
export type FeelingLook = { expression: string } | { offsets: Offsets } | { motion: string } | { none: true };

type Offset = Offsets[number];
const add = (id: string, value: number): Offset => ({ id, value, blend: "Add" });
const times = (id: string, value: number): Offset => ({ id, value, blend: "Multiply" });
const both = (left: string, right: string, value: number, f: (id: string, value: number) => Offset = add): Offset[] => [
  f(left, value),
  f(right, value),
];

/**
 * The packaged models, looked at feeling by feeling. Mao's expressions:
 * exp_01 plain, exp_02 closed-eye smile, exp_03 eyes closed, exp_04 sparkling
 * eyes, exp_05 troubled brows and a falling mouth, exp_06 blush with soft
 * brows, exp_07 wide eyes with small pupils, exp_08 narrowed eyes with a pout
 * (a brow angle of -1 is the troubled brow on both models). Hiyori has no
 * expressions (her motions move the whole body and face), so her looks are offsets.
 */
export const PACKAGED_FEELINGS: Readonly<Record<string, Readonly<Record<Feeling, FeelingLook>>>> = {
  mao_pro_zh: {
    joy: { expression: "exp_02" },
    sad: { expression: "exp_05" },
    surprised: { expression: "exp_07" },
    angry: { expression: "exp_08" },
    shy: { expression: "exp_06" },
    thinking: {
      offsets: [add("ParamEyeBallX", 0.6), add("ParamEyeBallY", 0.7), ...both("ParamBrowLY", "ParamBrowRY", 0.6), add("ParamAngleZ", -8)],
    },
    neutral: { none: true },
  },
  hiyori_pro_zh: {
    joy: {
      offsets: [
        ...both("ParamEyeLOpen", "ParamEyeROpen", 0, times),
        ...both("ParamEyeLSmile", "ParamEyeRSmile", 1),
        add("ParamMouthForm", 1),
        add("ParamCheek", 0.3),
        ...both("ParamBrowLY", "ParamBrowRY", 0.3),
      ],
    },
    sad: {
      offsets: [
        ...both("ParamBrowLForm", "ParamBrowRForm", -1),
        ...both("ParamBrowLAngle", "ParamBrowRAngle", -1),
        add("ParamMouthForm", -1),
        ...both("ParamEyeLOpen", "ParamEyeROpen", 0.75, times),
        add("ParamAngleY", -8),
      ],
    },
    surprised: {
      offsets: [...both("ParamBrowLY", "ParamBrowRY", 1), add("ParamMouthForm", -0.5), add("ParamAngleY", 6)],
    },
    angry: {
      offsets: [
        ...both("ParamBrowLAngle", "ParamBrowRAngle", 1),
        ...both("ParamBrowLY", "ParamBrowRY", -0.6),
        ...both("ParamBrowLForm", "ParamBrowRForm", -1),
        add("ParamMouthForm", -1),
        ...both("ParamEyeLOpen", "ParamEyeROpen", 0.8, times),
      ],
    },
    shy: {
      offsets: [add("ParamCheek", 1), add("ParamEyeBallY", -0.6), add("ParamMouthForm", 0.4), add("ParamAngleY", -10), add("ParamAngleZ", 8)],
    },
    thinking: {
      offsets: [add("ParamEyeBallX", 0.6), add("ParamEyeBallY", 0.7), ...both("ParamBrowLY", "ParamBrowRY", 0.4), add("ParamMouthForm", -0.4), add("ParamAngleZ", -8)],
    },
    neutral: { none: true },
  },
};

/** Words in an imported model's expression or motion names that speak of a feeling. */
const FEELING_WORDS: Readonly<Record<Feeling, readonly string[]>> = {
  joy: ["joy", "happy", "smile", "laugh", "glad", "fun", "笑", "喜", "开心", "高兴"],
  sad: ["sad", "cry", "tear", "sorrow", "哭", "悲", "伤心", "难过", "泣"],
  surprised: ["surprise", "shock", "amaze", "惊", "吃惊", "驚"],
  angry: ["angry", "anger", "mad", "rage", "怒", "生气"],
  shy: ["shy", "blush", "embarrass", "害羞", "羞", "照"],
  thinking: ["think", "ponder", "wonder", "confus", "思", "想", "疑"],
  neutral: ["neutral", "normal", "default", "calm", "平常", "普通"],
};

/** The head movement of a feeling on a model that has nothing named for it. */
const HEAD_MOVES: Readonly<Record<Feeling, Offsets>> = {
  joy: [add("ParamAngleZ", 6), add("ParamAngleY", 4)],
  sad: [add("ParamAngleY", -10), add("ParamAngleZ", -3)],
  surprised: [add("ParamAngleY", 8), add("ParamBodyAngleX", -3)],
  angry: [add("ParamAngleY", -4), add("ParamAngleX", 6)],
  shy: [add("ParamAngleY", -8), add("ParamAngleZ", 8)],
  thinking: [add("ParamAngleZ", -8), add("ParamAngleX", -6)],
  neutral: [],
};

function named(names: readonly string[], feeling: Feeling): string | undefined {
  const words = FEELING_WORDS[feeling];
  return names.find((n) => words.some((w) => n.toLowerCase().includes(w)));
}

/** The look of a feeling on the model of `key`. */
export function feelingLook(key: string, feeling: Feeling, model: Pick<Live2DModelLike, "expressionNames" | "motionGroupNames">): FeelingLook {
  const packaged = PACKAGED_FEELINGS[key];
  if (packaged) return packaged[feeling];
  if (feeling === "neutral") return { none: true };
  const expression = named(model.expressionNames?.() ?? [], feeling);
  if (expression !== undefined) return { expression };
  const motion = named(model.motionGroupNames?.() ?? [], feeling);
  if (motion !== undefined) return { motion };
  return { offsets: HEAD_MOVES[feeling] };
}

/**
 * Shows a feeling on a model: its look fades in (others fade out); "neutral"
 * fades every look out. Answers whether anything was shown or faded.
 */
export async function showFeeling(key: string, feeling: Feeling, model: Live2DModelLike): Promise<boolean> {
  const look = feelingLook(key, feeling, model);
  if ("none" in look) {
    model.fadeOutExpressions?.();
    return true;
  }
  if ("motion" in look) return model.motion(look.motion);
  let parameters: Offsets | null = null;
  if ("offsets" in look) parameters = look.offsets;
  else parameters = (await model.expressionData?.(look.expression))?.parameters ?? null;
  if (!parameters || !model.showExpression) return false;
  model.showExpression(`feeling:${feeling}`, { fadeIn: FEELING_FADE_IN_S, fadeOut: FEELING_FADE_OUT_S, parameters });
  return true;
}

/** Fades the shown feeling out. */
export function releaseFeeling(model: Live2DModelLike): void {
  model.fadeOutExpressions?.();
}
