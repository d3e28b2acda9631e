// A parameter store over plain arrays, for the unit tests of this folder.
import type { CoreModel } from "./core";
import { ParameterStore } from "./params";

export interface TestParam {
  id: string;
  min?: number;
  max?: number;
  value?: number;
}

export function testStore(params: TestParam[], parts: string[] = []): ParameterStore {
  const core = {
    parameters: {
      count: params.length,
      ids: params.map((p) => p.id),
      minimumValues: Float32Array.from(params, (p) => p.min ?? -30),
      maximumValues: Float32Array.from(params, (p) => p.max ?? 30),
      defaultValues: Float32Array.from(params, (p) => p.value ?? 0),
      values: Float32Array.from(params, (p) => p.value ?? 0),
    },
    parts: { count: parts.length, ids: parts, opacities: new Float32Array(parts.length).fill(1), parentIndices: new Int32Array(parts.length) },
  } as unknown as CoreModel;
  return new ParameterStore(core);
}
