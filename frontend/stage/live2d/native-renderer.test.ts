import { describe, expect, it, vi } from "vitest";
import type { Live2DModel, ModelFiles } from "./model";
import { FRAME_HEADER, NativeRenderer, base64 } from "./native-renderer";

/** What the renderer reads of a model, with files as the loader keeps them. */
function fakeModel(files: ModelFiles | null, values = [0.5, -2], parts = [1, 0.25, 0]) {
  const model = {
    core: { parameters: { values: new Float32Array(values) }, parts: { opacities: new Float32Array(parts) } },
    opacity: 0.75,
    files,
    unitToStage: () => [2, 0, 0, -2, 10, 20],
    takeFiles() {
      const f = model.files;
      model.files = null;
      return f;
    },
  };
  return model as unknown as Live2DModel & { files: ModelFiles | null };
}

function files(mocUrl: string, textureUrl: string): ModelFiles {
  return {
    moc: { url: mocUrl, bytes: new Uint8Array([1, 2, 3]).buffer },
    textures: [{ url: textureUrl, bytes: async () => new Uint8Array([137, 80, 78, 71]).buffer }],
    halvings: [1],
  };
}

function setUp(resolution = 2) {
  const sent: unknown[] = [];
  const renderer = new NativeRenderer({ width: 100, height: 150, resolution }, { postMessage: (m) => sent.push(m) });
  return { sent, renderer };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("NativeRenderer", () => {
  it("hands the model's files over once, the program's own by path and others as base64, then sends frames", async () => {
    const { sent, renderer } = setUp();
    const here = new URL(globalThis.location.href);
    const model = fakeModel(files(`${here.origin}/live2d/m%20x/m.moc3`, "http://127.0.0.1:9/models/t.png"));
    renderer.setStep(1.5);
    renderer.render([model]);
    renderer.render([model]);
    await settle();
    const [message, frame, ...rest] = sent;
    expect(message).toEqual({
      type: "model",
      moc: { file: "/live2d/m x/m.moc3" },
      textures: [{ source: { base64: base64(new Uint8Array([137, 80, 78, 71])) }, halvings: 1 }],
    });
    // No frame before the model reached the shell; then one at once.
    expect(rest).toEqual([]);
    expect(frame).toEqual([
      0, 0, 200, 300, 2, 4, 0, 0, -4, 20, 40, 0.75, 3,
      2, 0.5, -2,
      3, 1, 0.25, 0,
    ]);
    expect((frame as number[]).length).toBe(FRAME_HEADER + 1 + 2 + 1 + 3);
    expect(model.files).toBeNull();

    renderer.render([model]);
    expect(sent).toHaveLength(3);
    expect(sent[2]).toEqual(frame);
  });

  it("releases the shell's replica with the model, and sends the next model anew", async () => {
    const { sent, renderer } = setUp(1);
    const first = fakeModel(files("/a.moc3", "/a.png"));
    // A model is shown only once the shell holds it (the page says its character is ready then).
    renderer.render([first]);
    expect(renderer.shows(first)).toBe(false);
    await settle();
    expect(renderer.shows(first)).toBe(true);
    renderer.release(first);
    expect(renderer.shows(first)).toBe(false);
    expect(sent.at(-1)).toEqual({ type: "release" });
    renderer.release(first);
    expect(sent.filter((m) => (m as { type?: string }).type === "release")).toHaveLength(1);

    const second = fakeModel(files("/b.moc3", "/b.png"));
    renderer.render([second]);
    await settle();
    expect(sent.filter((m) => (m as { type?: string }).type === "model")).toHaveLength(2);
  });

  it("draws nothing for a model loaded without its files, and says so once", () => {
    const { sent, renderer } = setUp();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const model = fakeModel(null);
    renderer.render([model]);
    renderer.render([model]);
    expect(sent).toEqual([]);
    expect(warn).toHaveBeenCalledTimes(1);
    warn.mockRestore();
  });
});

describe("base64", () => {
  it.each([
    [[], ""],
    [[0, 255, 128], "AP+A"],
    [Array.from({ length: 70000 }, (_, i) => i % 256), null],
  ])("encodes %#", (bytes, expected) => {
    const text = base64(new Uint8Array(bytes));
    if (expected !== null) expect(text).toBe(expected);
    expect(Array.from(atob(text), (c) => c.charCodeAt(0))).toEqual(bytes);
  });
});
