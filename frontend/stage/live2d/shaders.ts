// GLSL of the renderer. Colours are premultiplied by alpha throughout.

export const DRAWABLE_VERTEX = `#version 300 es
in vec2 a_position;
in vec2 a_uv;
uniform mat3 u_toClip;
out vec2 v_uv;
void main() {
  vec3 p = u_toClip * vec3(a_position, 1.0);
  gl_Position = vec4(p.xy, 0.0, 1.0);
  v_uv = vec2(a_uv.x, 1.0 - a_uv.y);
}`;

export const DRAWABLE_FRAGMENT = `#version 300 es
precision mediump float;
in vec2 v_uv;
uniform sampler2D u_texture;
uniform sampler2D u_mask;
uniform vec4 u_maskChannel;
uniform float u_masked;
uniform float u_inverted;
uniform vec2 u_viewport;
uniform float u_opacity;
uniform vec3 u_multiply;
uniform vec3 u_screen;
out vec4 outColor;
void main() {
  vec4 t = texture(u_texture, v_uv);
  vec3 rgb = t.rgb * u_multiply;
  rgb = rgb + u_screen * t.a - rgb * u_screen;
  vec4 c = vec4(rgb, t.a) * u_opacity;
  if (u_masked > 0.5) {
    float m = dot(texture(u_mask, gl_FragCoord.xy / u_viewport), u_maskChannel);
    c *= mix(m, 1.0 - m, u_inverted);
  }
  outColor = c;
}`;

/** Mask pass: the drawable's alpha into every channel (the colour mask picks one). */
export const MASK_FRAGMENT = `#version 300 es
precision mediump float;
in vec2 v_uv;
uniform sampler2D u_texture;
out vec4 outColor;
void main() {
  float a = texture(u_texture, v_uv).a;
  outColor = vec4(a);
}`;

export const SHAPE_VERTEX = `#version 300 es
in vec2 a_position;
uniform mat3 u_toClip;
void main() {
  vec3 p = u_toClip * vec3(a_position, 1.0);
  gl_Position = vec4(p.xy, 0.0, 1.0);
}`;

export const SHAPE_FRAGMENT = `#version 300 es
precision mediump float;
uniform vec4 u_color;
out vec4 outColor;
void main() {
  outColor = u_color;
}`;
