// Per-frame figures of the character window, gathered inside the page and summed up in Node.
// FRAME_PROBE runs in the page before the model loads (or before a reload of it): it times every
// animation frame's callbacks, the runtime's updates inside them (the Cubism Core model's update),
// the part from the first WebGL call (or putImageData, or the frame sent to the shell that draws
// it) to the frame's end (drawing), and notes whether the frame drew and how far Mao's left eye
// was open, so that blinks can be found afterwards.
export const FRAME_PROBE = `(() => {
  if (window.__frameProbe) return;
  const probe = (window.__frameProbe = { frames: [], current: null, eye: -1, core: null });
  const now = () => performance.now();
  for (const proto of [window.WebGL2RenderingContext && WebGL2RenderingContext.prototype, window.WebGLRenderingContext && WebGLRenderingContext.prototype]) {
    if (!proto) continue;
    for (const name of ["drawElements", "drawArrays", "clear"]) {
      const original = proto[name];
      proto[name] = function (...args) {
        const f = probe.current;
        if (f && f.firstGl === 0) f.firstGl = now();
        if (f && name !== "clear") f.drew = true;
        return original.apply(this, args);
      };
    }
  }
  // The software renderer draws through putImageData of the changed region.
  if (window.CanvasRenderingContext2D) {
    const proto = CanvasRenderingContext2D.prototype;
    const original = proto.putImageData;
    proto.putImageData = function (...args) {
      const f = probe.current;
      if (f && f.firstGl === 0) f.firstGl = now();
      if (f) f.drew = true;
      return original.apply(this, args);
    };
  }
  // Where the shell draws the character, a frame is drawn when its numbers are sent to the shell.
  const stage = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.nuvoletStage;
  if (stage) {
    const post = stage.postMessage.bind(stage);
    const wrapped = (message) => {
      const f = probe.current;
      if (f && Array.isArray(message)) {
        if (f.firstGl === 0) f.firstGl = now();
        f.drew = true;
      }
      return post(message);
    };
    try { Object.defineProperty(stage, "postMessage", { value: wrapped, configurable: true }); } catch { stage.postMessage = wrapped; }
  }
  // Times one callback as a frame. At the rest rate the stage ticks from timers: a timer's callback
  // counts only when it updated the model or drew.
  const timed = (run, timer) => {
    const f = { start: now(), firstGl: 0, end: 0, core: 0, drew: false, eye: -1, timer };
    const outer = probe.current;
    probe.current = f;
    try { run(); } finally {
      f.end = now();
      probe.current = outer;
      if (!timer || f.core > 0 || f.drew) {
        if (probe.core) f.eye = probe.core.parameters.values[probe.eye];
        probe.frames.push(f);
        if (probe.frames.length > 20000) probe.frames.splice(0, 10000);
      }
    }
  };
  const timeout = window.setTimeout.bind(window);
  window.setTimeout = (callback, ms, ...rest) =>
    timeout(() => { if (typeof callback === "function") timed(() => callback(...rest), true); }, ms);
  const raf = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (callback) => raf((time) => timed(() => callback(time), false));
  const watch = setInterval(() => {
    const core = window.Live2DCubismCore;
    if (!core || !core.Model) return;
    clearInterval(watch);
    const create = core.Model.fromMoc;
    core.Model.fromMoc = function (moc) {
      const model = create.call(this, moc);
      if (!model) return model;
      const update = model.update;
      model.update = function () {
        const t = now();
        update.call(this);
        if (probe.current) probe.current.core += now() - t;
        probe.core = model;
        probe.eye = Array.prototype.indexOf.call(model.parameters.ids, "ParamEyeLOpen");
      };
      return model;
    };
  }, 1);
})();`;

/** The frames recorded since `since` (a page time in ms); read in the page with: window.__frameProbe.frames. */
export const READ_FRAMES = "return window.__frameProbe ? window.__frameProbe.frames.filter((f) => f.start >= arguments[0]) : []";

const round = (x, digits = 2) => Math.round(x * 10 ** digits) / 10 ** digits;

/**
 * Sums up the frames of one measuring window: ticks and drawn frames per second, the mean cost of a
 * frame's parts in ms, and the blinks (runs of frames with the eye less than 95% open): how many
 * frames each spanned, how many of them drew, and the drawn rate during blinks.
 */
export function summarize(frames, seconds) {
  // A tick is an animation frame in which the stage updated the model or drew.
  const ticks = frames.filter((f) => f.core > 0 || f.drew);
  const drawn = frames.filter((f) => f.drew);
  const mean = (list, pick) => (list.length ? round(list.reduce((s, f) => s + pick(f), 0) / list.length) : null);
  const blinks = [];
  let blink = null;
  for (const f of frames) {
    if (f.eye >= 0 && f.eye < 0.95) {
      if (!blink) blink = { start: f.start, end: f.start, frames: 0, drawn: 0 };
      blink.end = f.end;
      blink.frames++;
      if (f.drew) blink.drawn++;
    } else if (blink) {
      blinks.push(blink);
      blink = null;
    }
  }
  const blinkMs = blinks.reduce((s, b) => s + (b.end - b.start), 0);
  const blinkDrawn = blinks.reduce((s, b) => s + b.drawn, 0);
  return {
    animationFramesPerSecond: round(frames.filter((f) => !f.timer).length / seconds, 1),
    ticksPerSecond: round(ticks.length / seconds, 1),
    drawnPerSecond: round(drawn.length / seconds, 1),
    msPerFrame: {
      runtimeUpdate: mean(ticks, (f) => f.core),
      layerMotionsPhysics: mean(ticks, (f) => (f.firstGl ? f.firstGl : f.end) - f.start - f.core),
      drawingPerDrawnFrame: mean(drawn, (f) => (f.firstGl ? f.end - f.firstGl : 0)),
    },
    blinks: {
      count: blinks.length,
      allFramesDrawn: blinks.every((b) => b.drawn === b.frames),
      drawnPerSecondDuringBlinks: blinkMs > 0 ? round((blinkDrawn / blinkMs) * 1000, 1) : null,
      each: blinks.map((b) => ({ ms: Math.round(b.end - b.start), frames: b.frames, drawn: b.drawn })),
    },
  };
}
