// Test doubles of the runtime's model and of the stage renderer.
import type { Bounds, Live2DModelLike } from "../../frontend/stage/live2d-runtime";
import type { StageRenderer, StageRendererOptions } from "../../frontend/stage/renderer";

function point(x = 0, y = 0) {
  return {
    x,
    y,
    set(nx: number, ny?: number) {
      this.x = nx;
      this.y = ny ?? nx;
    },
  };
}

export interface FakeModel extends Live2DModelLike {
  url: string;
  motions: string[];
  focuses: Array<[number, number]>;
  parameters: Map<string, number>;
  groups: Set<string>;
}

/** A model of the given natural size whose motion groups are `groups`. */
export function createFakeModel(url: string, size = { width: 1000, height: 2000 }, groups: string[] = ["Idle", ""]): FakeModel {
  const model: FakeModel = {
    url,
    motions: [],
    focuses: [],
    parameters: new Map(),
    groups: new Set(groups),
    x: 0,
    y: 0,
    rotation: 0,
    scale: point(1, 1),
    skew: point(0, 0),
    get width() {
      return size.width * this.scale.x;
    },
    get height() {
      return size.height * this.scale.y;
    },
    getBounds(): Bounds {
      return { x: this.x, y: this.y, width: this.width, height: this.height };
    },
    async motion(group: string) {
      model.motions.push(group);
      return model.groups.has(group);
    },
    async expression() {
      return false;
    },
    focus(x: number, y: number) {
      model.focuses.push([x, y]);
    },
    internalModel: {
      coreModel: {
        setParameterValueById(id: string, value: number) {
          model.parameters.set(id, value);
        },
      },
      settings: { getLipSyncParameters: () => ["ParamA"] },
      idParamAngleY: "ParamAngleY",
      idParamBodyAngleX: "ParamBodyAngleX",
    },
  };
  return model;
}

export interface FakeRenderer extends StageRenderer {
  children: unknown[];
  discarded: unknown[];
  circles: Array<{ color: number; x: number; y: number; radius: number }>;
  fps: number;
  running: boolean;
  /** The stage's draw gate, to ask as a frame would (null until the stage sets it). */
  gate: ((now: number) => boolean) | null;
}

export function createFakeRenderer(options: StageRendererOptions): FakeRenderer {
  let width = options.width;
  let height = options.height;
  const renderer: FakeRenderer = {
    view: document.createElement("canvas"),
    children: [],
    discarded: [],
    circles: [],
    fps: 0,
    running: true,
    gate: null,
    get width() {
      return width;
    },
    get height() {
      return height;
    },
    resize(w, h) {
      width = w;
      height = h;
    },
    replaceWithModel(model) {
      renderer.children = [model];
    },
    discardModel(model) {
      renderer.discarded.push(model);
    },
    addCircle(color, x, y, radius) {
      renderer.circles.push({ color, x, y, radius });
      renderer.children.push({ circle: true });
    },
    setMaxFps(fps) {
      renderer.fps = fps;
    },
    setRunning(running) {
      renderer.running = running;
    },
    onFrame() {},
    setDrawGate(gate) {
      renderer.gate = gate;
    },
    setDrawStep() {},
  };
  return renderer;
}
