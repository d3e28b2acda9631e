import { afterEach, describe, expect, it, vi } from "vitest";
import { setClock } from "../../core/clock";
import { pickReactionLine, reactionLineFor, reactionLines, resetReactionMemory, touchRegionAt, dragTarget } from "./touch";

describe("touchRegionAt", () => {
  // Offsets given as fractions of the hit area (a 1 by 1 area keeps them exact).
  it.each([
    [0.5, 0.1, "face"],
    [0.5, 0.24, "chest"],
    [0.5, 0.5, "belly"],
    [0.8, 0.3, "arms"],
    [0.5, 0.64, "legs"],
    [0.1, 0.1, "legs"],
    [0.3, 0.3, "legs"],
    [0.72, 0.1, "face"],
    [0.28, 0.1, "face"],
    [0.27, 0.1, "legs"],
    [0.34, 0.43, "chest"],
    [0.66, 0.44, "belly"],
    [0.1, 0.67, "arms"],
    [0.1, 0.68, "legs"],
    [0.5, 0.9, "legs"],
  ])("(%s, %s) is %s", (nx, ny, region) => {
    expect(touchRegionAt(nx, ny, 1, 1)).toBe(region);
  });

  it("scales with the hit area's size", () => {
    expect(touchRegionAt(240, 72, 480, 720)).toBe("face");
    expect(touchRegionAt(480, 216, 960, 1440)).toBe("face");
    expect(touchRegionAt(384, 216, 480, 720)).toBe("arms");
  });
});

describe("reaction lines", () => {
  afterEach(() => {
    setClock(null);
    resetReactionMemory();
  });

  it("never repeats the last line within a group", () => {
    let i = 0;
    const seq = [0, 0, 0, 0.99, 0.5, 0];
    setClock({ random: () => seq[i++ % seq.length] as number });
    let previous = "";
    for (let n = 0; n < 12; n++) {
      const line = reactionLineFor("face");
      expect(reactionLines.gentle).toContain(line);
      expect(line).not.toBe(previous);
      previous = line;
    }
  });

  it("offers all five lines of a group after a line of another group", () => {
    setClock({ random: () => 0 });
    expect(pickReactionLine(reactionLines.gentle)).toBe("我在呢。");
    expect(pickReactionLine(reactionLines.calm)).toBe("我会在这儿待着的。");
    expect(pickReactionLine(reactionLines.gentle)).toBe("我在呢。");
  });

  it("maps regions to their groups", () => {
    setClock({ random: () => 0 });
    expect(reactionLines.cheerful).toContain(reactionLineFor("arms"));
    expect(reactionLines.shy).toContain(reactionLineFor("chest"));
    expect(reactionLines.shy).toContain(reactionLineFor("belly"));
    expect(reactionLines.calm).toContain(reactionLineFor("legs"));
  });
});

describe("dragTarget", () => {
  it("follows the pointer one to one in physical pixels", () => {
    expect(dragTarget({ x: 100, y: 200 }, 10, -4, 1)).toEqual({ x: 110, y: 196 });
    expect(dragTarget({ x: 100, y: 200 }, 10.4, -4.3, 2)).toEqual({ x: 121, y: 191 });
  });
});

describe("hit area", () => {
  it("plays a touch reaction after a click and none after a drag", async () => {
    vi.resetModules();
    const moves: Array<{ x: number; y: number }> = [];
    vi.doMock("../../core/shell-client", async (orig) => ({
      ...(await orig<typeof import("../../core/shell-client")>()),
      outerPosition: async () => ({ x: 50, y: 60 }),
      scaleFactor: async () => 1,
      setWindowPosition: async (x: number, y: number) => {
        moves.push({ x, y });
        return null;
      },
    }));
    vi.useFakeTimers();
    try {
      document.body.innerHTML = `<div id="character-container"><div id="character-hit-area" style="width:480px;height:720px"></div>
        <div id="reaction-bubble"><span id="reaction-bubble-text"></span></div></div>`;
      const touch = await import("./touch");
      touch.setupHitArea();
      const hit = document.getElementById("character-hit-area") as HTMLElement;
      Object.defineProperty(hit, "clientWidth", { value: 480 });
      Object.defineProperty(hit, "clientHeight", { value: 720 });
      const pointer = (type: string, x: number, y: number) => {
        const event = new PointerEvent(type, { button: 0, clientX: x, clientY: y, screenX: x, screenY: y, bubbles: true });
        (type === "pointerdown" ? hit : window).dispatchEvent(event);
      };
      // A press moved by 5 px is a click.
      pointer("pointerdown", 240, 72);
      await vi.advanceTimersByTimeAsync(0);
      pointer("pointermove", 243, 76);
      pointer("pointerup", 243, 76);
      hit.dispatchEvent(new MouseEvent("click", { bubbles: true }));
      await vi.advanceTimersByTimeAsync(220 + 180 + 10);
      expect(document.getElementById("reaction-bubble")?.classList.contains("visible")).toBe(true);
      expect(reactionLines.gentle).toContain(document.getElementById("reaction-bubble-text")?.textContent);
      expect(moves).toEqual([]);
      // A press moved by 6 px drags the window.
      await vi.advanceTimersByTimeAsync(3000);
      pointer("pointerdown", 240, 500);
      await vi.advanceTimersByTimeAsync(0);
      pointer("pointermove", 246, 500);
      pointer("pointermove", 260, 520);
      pointer("pointerup", 260, 520);
      hit.dispatchEvent(new MouseEvent("click", { bubbles: true }));
      await vi.advanceTimersByTimeAsync(600);
      expect(moves).toEqual([
        { x: 56, y: 60 },
        { x: 70, y: 80 },
      ]);
      expect(document.getElementById("reaction-bubble")?.classList.contains("visible")).toBe(false);
    } finally {
      vi.useRealTimers();
      vi.doUnmock("../frontend/shell-client");
    }
  });
});

