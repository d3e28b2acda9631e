// Debug hooks published on the global object in every window.
import { showProactiveMessage } from "./proactive";
import { live2dDebugState } from "./behaviour";
import { fitCurrentModelForPreview, getCurrentModelPreviewBounds } from "../../stage/stage";

export interface NuvoletDebug {
  triggerProactiveBubble(trigger: string, text: string): Promise<void>;
  fitCurrentModelForPreview(): boolean | Promise<boolean>;
  getCurrentModelPreviewBounds(): { x: number; y: number; width: number; height: number } | null;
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
  };
}
