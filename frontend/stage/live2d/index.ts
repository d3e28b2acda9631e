// Our Live2D display layer: models from model3.json files on the moc3
// runtime, animated by motions, expressions, physics, pose and automatic
// behaviours, drawn by a WebGL 2 renderer or by the runtime's software painter.
// No other library is needed.
export { Live2DModel, Point, type Bounds, type LoadOptions } from "./model";
export { Live2DRenderer, type Circle, type Drawable, type RendererOptions } from "./renderer";
export { SoftwareRenderer } from "./software-renderer";
export { NativeRenderer, type StageChannel } from "./native-renderer";
export { Priority } from "./motion";
export type { CoreModel } from "./core";
