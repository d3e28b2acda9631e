// A filled circle on a 2D canvas: what the stage shows where it has no model (both 2D renderers).
import type { Circle } from "./renderer";

export function paintCircle(context: CanvasRenderingContext2D, circle: Circle, resolution: number): void {
  const r = resolution;
  context.fillStyle = `#${circle.color.toString(16).padStart(6, "0")}`;
  context.beginPath();
  context.arc(circle.x * r, circle.y * r, circle.radius * r, 0, Math.PI * 2);
  context.fill();
}
