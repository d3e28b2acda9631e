// WebGL 2 renderer of models and filled circles into a transparent canvas.
// Drawables are drawn in render order with their texture, opacity, blend mode,
// multiply and screen colours and culling. Masks are drawn each frame into
// screen-sized textures, one channel per distinct set of mask drawables, so
// drawables clipped by the same masks share one channel.
import {
  BLEND_ADDITIVE,
  BLEND_MULTIPLICATIVE,
  DOUBLE_SIDED,
  INVERTED_MASK,
  IS_VISIBLE,
} from "./core";
import type { Live2DModel } from "./model";
import { DRAWABLE_FRAGMENT, DRAWABLE_VERTEX, MASK_FRAGMENT, SHAPE_FRAGMENT, SHAPE_VERTEX } from "./shaders";
import { SizedCanvas, type RendererOptions } from "./sized-canvas";

export interface Circle {
  kind: "circle";
  color: number;
  x: number;
  y: number;
  radius: number;
}

export type Drawable = Live2DModel | Circle;

interface Program {
  program: WebGLProgram;
  uniforms: Record<string, WebGLUniformLocation | null>;
}

interface ModelGpu {
  generation: number;
  textures: WebGLTexture[];
  vaos: WebGLVertexArrayObject[];
  positions: WebGLBuffer[];
  /** The vertex positions each position buffer holds: a drawable that did not move is not uploaded again. */
  uploaded: Float32Array[];
  buffers: WebGLBuffer[];
  /** Mask set key of each drawable ("" when unmasked). */
  maskKeys: string[];
  /** Distinct mask sets: their drawables, and the texture and channel they are drawn into. */
  maskSets: Map<string, { drawables: number[]; texture: number; channel: number }>;
  order: Int32Array;
}

interface MaskTarget {
  texture: WebGLTexture;
  framebuffer: WebGLFramebuffer;
}

const CHANNELS: Array<[boolean, boolean, boolean, boolean]> = [
  [true, false, false, false],
  [false, true, false, false],
  [false, false, true, false],
  [false, false, false, true],
];

function compile(gl: WebGL2RenderingContext, vertex: string, fragment: string, uniforms: string[]): Program {
  const program = gl.createProgram();
  for (const [type, source] of [
    [gl.VERTEX_SHADER, vertex],
    [gl.FRAGMENT_SHADER, fragment],
  ] as const) {
    const shader = gl.createShader(type);
    if (!shader) throw new Error("WebGL could not create a shader");
    gl.shaderSource(shader, source);
    gl.compileShader(shader);
    if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS) && !gl.isContextLost()) {
      throw new Error(`shader: ${gl.getShaderInfoLog(shader)}`);
    }
    gl.attachShader(program, shader);
  }
  gl.bindAttribLocation(program, 0, "a_position");
  gl.bindAttribLocation(program, 1, "a_uv");
  gl.linkProgram(program);
  if (!gl.getProgramParameter(program, gl.LINK_STATUS) && !gl.isContextLost()) {
    throw new Error(`program: ${gl.getProgramInfoLog(program)}`);
  }
  const u: Program["uniforms"] = {};
  for (const name of uniforms) u[name] = gl.getUniformLocation(program, name);
  return { program, uniforms: u };
}

export type { RendererOptions } from "./sized-canvas";

function sameValues(a: Float32Array, b: ArrayLike<number>): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

export class Live2DRenderer extends SizedCanvas {
  private gl: WebGL2RenderingContext;
  private drawProgram!: Program;
  private maskProgram!: Program;
  private shapeProgram!: Program;
  private shapeBuffer!: WebGLBuffer;
  private shapeVao!: WebGLVertexArrayObject;
  private generation = 0;
  private readonly gpu = new WeakMap<Live2DModel, ModelGpu>();
  private maskTargets: MaskTarget[] = [];
  private maskSize = [0, 0];
  private lost = false;
  /** Called after a lost context has been restored (the caller draws again). */
  onRestored: () => void = () => {};

  constructor(options: RendererOptions) {
    super(options);
    const gl = this.view.getContext("webgl2", {
      alpha: true,
      premultipliedAlpha: true,
      // Edges are soft in the textures' alpha already; multisampling would cost
      // most of a frame where WebGL is drawn in software, for no visible gain.
      antialias: false,
      depth: false,
      stencil: false,
      preserveDrawingBuffer: false,
    });
    if (!gl) throw new Error("WebGL 2 is not available");
    this.gl = gl;
    this.view.addEventListener("webglcontextlost", (e) => {
      e.preventDefault();
      this.lost = true;
    });
    this.view.addEventListener("webglcontextrestored", () => {
      this.lost = false;
      this.setUp();
      this.onRestored();
    });
    this.setUp();
  }

  get contextLost(): boolean {
    return this.lost;
  }

  private setUp(): void {
    const gl = this.gl;
    this.generation++;
    this.maskTargets = [];
    this.maskSize = [0, 0];
    const drawUniforms = [
      "u_toClip", "u_texture", "u_mask", "u_maskChannel", "u_masked", "u_inverted", "u_viewport", "u_opacity", "u_multiply", "u_screen",
    ];
    this.drawProgram = compile(gl, DRAWABLE_VERTEX, DRAWABLE_FRAGMENT, drawUniforms);
    this.maskProgram = compile(gl, DRAWABLE_VERTEX, MASK_FRAGMENT, ["u_toClip", "u_texture"]);
    this.shapeProgram = compile(gl, SHAPE_VERTEX, SHAPE_FRAGMENT, ["u_toClip", "u_color"]);
    this.shapeBuffer = gl.createBuffer();
    this.shapeVao = gl.createVertexArray();
    gl.bindVertexArray(this.shapeVao);
    gl.bindBuffer(gl.ARRAY_BUFFER, this.shapeBuffer);
    gl.enableVertexAttribArray(0);
    gl.vertexAttribPointer(0, 2, gl.FLOAT, false, 0, 0);
    gl.bindVertexArray(null);
  }

  private modelGpu(model: Live2DModel): ModelGpu {
    const existing = this.gpu.get(model);
    if (existing && existing.generation === this.generation) return existing;
    const gl = this.gl;
    const d = model.core.drawables;
    const textures = model.textures.map((bitmap) => {
      const t = gl.createTexture();
      gl.bindTexture(gl.TEXTURE_2D, t);
      gl.pixelStorei(gl.UNPACK_FLIP_Y_WEBGL, false);
      gl.pixelStorei(gl.UNPACK_PREMULTIPLY_ALPHA_WEBGL, false);
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, bitmap);
      gl.generateMipmap(gl.TEXTURE_2D);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR_MIPMAP_LINEAR);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
      return t;
    });
    const vaos: WebGLVertexArrayObject[] = [];
    const positions: WebGLBuffer[] = [];
    const buffers: WebGLBuffer[] = [];
    const maskKeys: string[] = [];
    const maskSets: ModelGpu["maskSets"] = new Map();
    for (let i = 0; i < d.count; i++) {
      const vao = gl.createVertexArray();
      gl.bindVertexArray(vao);
      const pos = gl.createBuffer();
      gl.bindBuffer(gl.ARRAY_BUFFER, pos);
      gl.bufferData(gl.ARRAY_BUFFER, d.vertexPositions[i], gl.DYNAMIC_DRAW);
      gl.enableVertexAttribArray(0);
      gl.vertexAttribPointer(0, 2, gl.FLOAT, false, 0, 0);
      const uv = gl.createBuffer();
      gl.bindBuffer(gl.ARRAY_BUFFER, uv);
      gl.bufferData(gl.ARRAY_BUFFER, d.vertexUvs[i], gl.STATIC_DRAW);
      gl.enableVertexAttribArray(1);
      gl.vertexAttribPointer(1, 2, gl.FLOAT, false, 0, 0);
      const index = gl.createBuffer();
      gl.bindBuffer(gl.ELEMENT_ARRAY_BUFFER, index);
      gl.bufferData(gl.ELEMENT_ARRAY_BUFFER, d.indices[i], gl.STATIC_DRAW);
      gl.bindVertexArray(null);
      vaos.push(vao);
      positions.push(pos);
      buffers.push(pos, uv, index);
      const masks = Array.from(d.masks[i] ?? []).filter((m) => m >= 0);
      const key = masks.length > 0 ? [...masks].sort((a, b) => a - b).join(",") : "";
      maskKeys.push(key);
      if (key && !maskSets.has(key)) {
        const n = maskSets.size;
        maskSets.set(key, { drawables: masks, texture: n >> 2, channel: n & 3 });
      }
    }
    const gpu: ModelGpu = {
      generation: this.generation,
      textures,
      vaos,
      positions,
      uploaded: Array.from({ length: d.count }, (_, i) => Float32Array.from(d.vertexPositions[i])),
      buffers,
      maskKeys,
      maskSets,
      order: new Int32Array(d.count),
    };
    this.gpu.set(model, gpu);
    return gpu;
  }

  /** Frees the GPU copies of a model that is no longer drawn. */
  release(model: Live2DModel): void {
    const gpu = this.gpu.get(model);
    this.gpu.delete(model);
    if (!gpu || gpu.generation !== this.generation) return;
    const gl = this.gl;
    gpu.textures.forEach((t) => gl.deleteTexture(t));
    gpu.vaos.forEach((v) => gl.deleteVertexArray(v));
    gpu.buffers.forEach((b) => gl.deleteBuffer(b));
  }

  private ensureMaskTargets(count: number): void {
    const gl = this.gl;
    const w = gl.drawingBufferWidth;
    const h = gl.drawingBufferHeight;
    if (this.maskSize[0] !== w || this.maskSize[1] !== h) {
      for (const t of this.maskTargets) {
        gl.deleteTexture(t.texture);
        gl.deleteFramebuffer(t.framebuffer);
      }
      this.maskTargets = [];
      this.maskSize = [w, h];
    }
    while (this.maskTargets.length < count) {
      const texture = gl.createTexture();
      gl.bindTexture(gl.TEXTURE_2D, texture);
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, w, h, 0, gl.RGBA, gl.UNSIGNED_BYTE, null);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.NEAREST);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.NEAREST);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
      const framebuffer = gl.createFramebuffer();
      gl.bindFramebuffer(gl.FRAMEBUFFER, framebuffer);
      gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, texture, 0);
      this.maskTargets.push({ texture, framebuffer });
    }
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
  }

  /** Model units to clip space, column-major for a mat3 uniform. */
  private toClip(model: Live2DModel): Float32Array {
    const [a, b, c, d, tx, ty] = model.unitToStage();
    const sx = 2 / this.width;
    const sy = -2 / this.height;
    return new Float32Array([a * sx, b * sy, 0, c * sx, d * sy, 0, tx * sx - 1, ty * sy + 1, 1]);
  }

  private setCulling(flags: number): void {
    const gl = this.gl;
    if (flags & DOUBLE_SIDED) gl.disable(gl.CULL_FACE);
    else gl.enable(gl.CULL_FACE);
  }

  /** Draws everything in order into a cleared, transparent canvas. */
  render(items: readonly Drawable[]): void {
    if (this.lost) return;
    const gl = this.gl;
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    gl.viewport(0, 0, gl.drawingBufferWidth, gl.drawingBufferHeight);
    gl.colorMask(true, true, true, true);
    gl.clearColor(0, 0, 0, 0);
    gl.clear(gl.COLOR_BUFFER_BIT);
    for (const item of items) {
      if ("kind" in item) this.drawCircle(item);
      else this.drawModel(item);
    }
  }

  private drawCircle(circle: Circle): void {
    const gl = this.gl;
    const segments = 96;
    const v = new Float32Array((segments + 2) * 2);
    v[0] = circle.x;
    v[1] = circle.y;
    for (let k = 0; k <= segments; k++) {
      const a = (k / segments) * Math.PI * 2;
      v[2 + 2 * k] = circle.x + circle.radius * Math.cos(a);
      v[3 + 2 * k] = circle.y + circle.radius * Math.sin(a);
    }
    const p = this.shapeProgram;
    gl.useProgram(p.program);
    const sx = 2 / this.width;
    const sy = -2 / this.height;
    gl.uniformMatrix3fv(p.uniforms.u_toClip, false, [sx, 0, 0, 0, sy, 0, -1, 1, 1]);
    const r = ((circle.color >> 16) & 255) / 255;
    const g = ((circle.color >> 8) & 255) / 255;
    const b = (circle.color & 255) / 255;
    gl.uniform4f(p.uniforms.u_color, r, g, b, 1);
    gl.bindVertexArray(this.shapeVao);
    gl.bindBuffer(gl.ARRAY_BUFFER, this.shapeBuffer);
    gl.bufferData(gl.ARRAY_BUFFER, v, gl.STREAM_DRAW);
    gl.disable(gl.CULL_FACE);
    gl.enable(gl.BLEND);
    gl.blendFunc(gl.ONE, gl.ONE_MINUS_SRC_ALPHA);
    gl.drawArrays(gl.TRIANGLE_FAN, 0, segments + 2);
    gl.bindVertexArray(null);
  }

  private drawModel(model: Live2DModel): void {
    const gl = this.gl;
    const gpu = this.modelGpu(model);
    const d = model.core.drawables;
    const dynamic = d.dynamicFlags;
    const opacities = d.opacities;
    const positions = d.vertexPositions;
    const shown = (i: number) => (dynamic[i] & IS_VISIBLE) !== 0 && opacities[i] * model.opacity > 0;
    // Masks of the drawables that show this frame.
    const needed = new Set<string>();
    for (let i = 0; i < d.count; i++) {
      if (gpu.maskKeys[i] && shown(i)) needed.add(gpu.maskKeys[i]);
    }
    // Vertex positions go to the GPU only for what this frame draws, and only when they moved.
    const upload = (i: number) => {
      if (sameValues(gpu.uploaded[i], positions[i])) return;
      gpu.uploaded[i].set(positions[i]);
      gl.bindBuffer(gl.ARRAY_BUFFER, gpu.positions[i]);
      gl.bufferSubData(gl.ARRAY_BUFFER, 0, positions[i]);
    };
    for (let i = 0; i < d.count; i++) if (shown(i)) upload(i);
    for (const key of needed) for (const j of gpu.maskSets.get(key)?.drawables ?? []) upload(j);
    const toClip = this.toClip(model);
    gl.frontFace(gl.CCW);
    gl.cullFace(gl.BACK);

    if (needed.size > 0) {
      this.ensureMaskTargets(Math.ceil(gpu.maskSets.size / 4));
      const m = this.maskProgram;
      gl.useProgram(m.program);
      gl.uniformMatrix3fv(m.uniforms.u_toClip, false, toClip);
      gl.uniform1i(m.uniforms.u_texture, 0);
      gl.enable(gl.BLEND);
      gl.blendFunc(gl.ONE, gl.ONE_MINUS_SRC_ALPHA);
      gl.clearColor(0, 0, 0, 0);
      gl.viewport(0, 0, this.maskSize[0], this.maskSize[1]);
      // Each mask texture is cleared once, all four channels at a time: clearing
      // is what costs where WebGL is drawn in software.
      const cleared = new Set<number>();
      for (const key of needed) {
        const set = gpu.maskSets.get(key);
        if (!set) continue;
        gl.bindFramebuffer(gl.FRAMEBUFFER, this.maskTargets[set.texture].framebuffer);
        if (!cleared.has(set.texture)) {
          cleared.add(set.texture);
          gl.colorMask(true, true, true, true);
          gl.clear(gl.COLOR_BUFFER_BIT);
        }
        gl.colorMask(...CHANNELS[set.channel]);
        for (const j of set.drawables) {
          this.setCulling(d.constantFlags[j]);
          gl.activeTexture(gl.TEXTURE0);
          gl.bindTexture(gl.TEXTURE_2D, gpu.textures[d.textureIndices[j]] ?? null);
          gl.bindVertexArray(gpu.vaos[j]);
          gl.drawElements(gl.TRIANGLES, d.indexCounts[j], gl.UNSIGNED_SHORT, 0);
        }
      }
      gl.bindFramebuffer(gl.FRAMEBUFFER, null);
      gl.viewport(0, 0, gl.drawingBufferWidth, gl.drawingBufferHeight);
      gl.colorMask(true, true, true, true);
    }

    const p = this.drawProgram;
    const u = p.uniforms;
    gl.useProgram(p.program);
    gl.uniformMatrix3fv(u.u_toClip, false, toClip);
    gl.uniform1i(u.u_texture, 0);
    gl.uniform1i(u.u_mask, 1);
    gl.uniform2f(u.u_viewport, gl.drawingBufferWidth, gl.drawingBufferHeight);
    gl.enable(gl.BLEND);
    const order = gpu.order;
    const renderOrders = d.renderOrders;
    for (let i = 0; i < d.count; i++) order[renderOrders[i]] = i;
    const multiply = d.multiplyColors;
    const screen = d.screenColors;
    // Blend mode and culling are set only when they change from one drawable to the next.
    let blend = -1;
    let culled = -1;
    for (let k = 0; k < d.count; k++) {
      const i = order[k];
      if (!shown(i)) continue;
      const opacity = opacities[i] * model.opacity;
      const flags = d.constantFlags[i];
      const cull = flags & DOUBLE_SIDED ? 0 : 1;
      if (cull !== culled) {
        this.setCulling(flags);
        culled = cull;
      }
      const mode = flags & BLEND_ADDITIVE ? 1 : flags & BLEND_MULTIPLICATIVE ? 2 : 0;
      if (mode !== blend) {
        if (mode === 1) gl.blendFuncSeparate(gl.ONE, gl.ONE, gl.ZERO, gl.ONE);
        else if (mode === 2) gl.blendFuncSeparate(gl.DST_COLOR, gl.ONE_MINUS_SRC_ALPHA, gl.ZERO, gl.ONE);
        else gl.blendFuncSeparate(gl.ONE, gl.ONE_MINUS_SRC_ALPHA, gl.ONE, gl.ONE_MINUS_SRC_ALPHA);
        blend = mode;
      }
      gl.uniform1f(u.u_opacity, opacity);
      gl.uniform3f(u.u_multiply, multiply[4 * i], multiply[4 * i + 1], multiply[4 * i + 2]);
      gl.uniform3f(u.u_screen, screen[4 * i], screen[4 * i + 1], screen[4 * i + 2]);
      const key = gpu.maskKeys[i];
      const set = key ? gpu.maskSets.get(key) : undefined;
      if (set) {
        gl.uniform1f(u.u_masked, 1);
        gl.uniform1f(u.u_inverted, flags & INVERTED_MASK ? 1 : 0);
        const ch = CHANNELS[set.channel];
        gl.uniform4f(u.u_maskChannel, +ch[0], +ch[1], +ch[2], +ch[3]);
        gl.activeTexture(gl.TEXTURE1);
        gl.bindTexture(gl.TEXTURE_2D, this.maskTargets[set.texture].texture);
      } else {
        gl.uniform1f(u.u_masked, 0);
      }
      gl.activeTexture(gl.TEXTURE0);
      gl.bindTexture(gl.TEXTURE_2D, gpu.textures[d.textureIndices[i]] ?? null);
      gl.bindVertexArray(gpu.vaos[i]);
      gl.drawElements(gl.TRIANGLES, d.indexCounts[i], gl.UNSIGNED_SHORT, 0);
    }
    gl.bindVertexArray(null);
    gl.activeTexture(gl.TEXTURE1);
    gl.bindTexture(gl.TEXTURE_2D, null);
    gl.activeTexture(gl.TEXTURE0);
  }
}
