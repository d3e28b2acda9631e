// What the character window does around the stage's work: the conversation
// and the idle state when the stage starts, the settings record (re-read before
// the first model, the scale of each model), the notice while the default
// model stands in for one that cannot be loaded, the animations of each model.
import { clearBootstrapError, showCalmNotice } from "../../core/banner";
import { currentMotionProfile, displayName } from "../../core/catalog";
import { setCompanionState } from "../../core/companion-state";
import { loadConfig } from "../../core/config";
import { announceCharacterReady } from "../../core/desktop";
import type { StageHooks } from "../../stage/stage";
import { live2dDebugState, playRandomMotion, startIdleLoop, stopAnimations } from "./behaviour";
import { listenForConversation } from "./conversation";
import { forgetSpeechModel } from "./speech-player";
import { restoreScale } from "./scale";

/** Whether the banner now says that the default model stands in for the chosen one. */
let fallbackShown = false;

export const fallbackNotice = (name: string) => `暂时加载不了「${name}」，先用默认形象陪你，连上后会自动换回来。`;

export const characterStageHooks: StageHooks = {
  starting() {
    listenForConversation();
    setCompanionState("idle");
  },
  rendererReady() {
    return loadConfig({ preserveBootstrapCompanion: true });
  },
  beforeLoad() {
    stopAnimations();
    forgetSpeechModel();
  },
  scaleFor(key) {
    return restoreScale(key);
  },
  loaded(key) {
    live2dDebugState.currentCharacter = key;
    void playRandomMotion(currentMotionProfile().greetGroups);
    startIdleLoop();
  },
  firstFrame() {
    announceCharacterReady();
  },
  // The record keeps the chosen model: the default only stands in while it cannot be loaded.
  fellBack(key) {
    if (key !== null) {
      showCalmNotice(fallbackNotice(displayName(key)));
      fallbackShown = true;
    } else if (fallbackShown) {
      clearBootstrapError();
      fallbackShown = false;
    }
  },
};
