// Parameter and part-opacity access by id, with the three ways of applying a
// value at a weight, and the saved copy that motions build on frame after frame.
import type { CoreModel } from "./core";

export class ParameterStore {
  readonly values: Float32Array;
  readonly minimums: Float32Array;
  readonly maximums: Float32Array;
  readonly defaults: Float32Array;
  readonly partOpacities: Float32Array;
  private readonly saved: Float32Array;
  private readonly index = new Map<string, number>();
  private readonly partIndex = new Map<string, number>();
  private readonly repeats: Uint8Array;
  /** Switch values of ids that are not parameters of the model (part switches of motions, read by the pose). */
  private readonly switches = new Map<string, number>();

  constructor(core: CoreModel) {
    const p = core.parameters;
    this.values = p.values;
    this.minimums = p.minimumValues;
    this.maximums = p.maximumValues;
    this.defaults = p.defaultValues;
    this.repeats = p.repeats ?? new Uint8Array(p.count);
    p.ids.forEach((id, i) => this.index.set(id, i));
    core.parts.ids.forEach((id, i) => this.partIndex.set(id, i));
    this.partOpacities = core.parts.opacities;
    this.saved = new Float32Array(this.values);
  }

  indexOf(id: string): number {
    return this.index.get(id) ?? -1;
  }

  partIndexOf(id: string): number {
    return this.partIndex.get(id) ?? -1;
  }

  get(i: number): number {
    return this.values[i];
  }

  private clamp(i: number, value: number): number {
    if (this.repeats[i]) return value;
    return Math.min(this.maximums[i], Math.max(this.minimums[i], value));
  }

  /** Moves the value toward `value` by `weight` (1 replaces it). */
  set(i: number, value: number, weight = 1): void {
    if (i < 0) return;
    const v = weight === 1 ? value : this.values[i] * (1 - weight) + value * weight;
    this.values[i] = this.clamp(i, v);
  }

  add(i: number, value: number, weight = 1): void {
    if (i < 0) return;
    this.set(i, this.values[i] + value * weight);
  }

  multiply(i: number, value: number, weight = 1): void {
    if (i < 0) return;
    this.set(i, this.values[i] * (1 + (value - 1) * weight));
  }

  setById(id: string, value: number, weight = 1): void {
    this.set(this.indexOf(id), value, weight);
  }

  addById(id: string, value: number, weight = 1): void {
    this.add(this.indexOf(id), value, weight);
  }

  /** A motion's part switch: the parameter of that id, or a value kept beside the parameters. */
  setSwitch(id: string, value: number): void {
    const i = this.indexOf(id);
    if (i >= 0) this.set(i, value);
    else this.switches.set(id, value);
  }

  switchValue(id: string): number {
    const i = this.indexOf(id);
    return i >= 0 ? this.values[i] : (this.switches.get(id) ?? 0);
  }

  /** Every parameter back to its default, as the base of the next frame too. */
  reset(): void {
    this.values.set(this.defaults);
    this.saved.set(this.defaults);
    this.switches.clear();
  }

  /** Keeps the current values as the base of the next frame. */
  save(): void {
    this.saved.set(this.values);
  }

  /** Returns to the values kept by the last `save`. */
  load(): void {
    this.values.set(this.saved);
  }
}
