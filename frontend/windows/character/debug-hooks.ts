// Debug hooks published on the global object in every window.
import { showProactiveMessage } from "./proactive";
import { live2dDebugState, stopAnimations } from "./behaviour";
import { fitCurrentModelForPreview, getCurrentModelPreviewBounds } from "../../stage/stage";
import { stageState } from "../../stage/stage-state";

export interface NuvoletDebug {
  triggerProactiveBubble(trigger: string, text: string): Promise<void>;
  fitCurrentModelForPreview(): boolean | Promise<boolean>;
  getCurrentModelPreviewBounds(): { x: number; y: number; width: number; height: number } | null;
  /** A parameter of the shown model after its latest update, or null without a model or parameter. */
  modelParameter(id: string): number | null;
  /** Stops the idle loop and every motion, so pictures and traces show only what is asked for. */
  holdStill(): boolean;
}

declare global {
  interface Window {
    __live2dDebugState?: unknown;
    __nuvoletDebug?: NuvoletDebug;
  }
}

export function publishDebugHooks(target: Window = window): void {
  target.__live2dDebugState = live2dDebugState;
  target.__nuvoletDebug = {
    triggerProactiveBubble: async (trigger, text) => {
      await showProactiveMessage(trigger as Parameters<typeof showProactiveMessage>[0], text);
    },
    fitCurrentModelForPreview: () => fitCurrentModelForPreview(),
    getCurrentModelPreviewBounds: () => getCurrentModelPreviewBounds(),
    holdStill: () => {
      const model = stageState.model;
      if (!model) return false;
      stopAnimations();
      model.idleGroup = "";
      model.stopMotions?.();
      return true;
    },
    modelParameter: (id) => {
      const value = stageState.model?.parameterValue?.(id);
      return typeof value === "number" && Number.isFinite(value) ? value : null;
    },
  };
}
