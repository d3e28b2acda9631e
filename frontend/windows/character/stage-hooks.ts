// What the character window does around the stage's work: the conversation
// and the idle state when the stage starts, the settings record (re-read before
// the first model, the scale of each model, the model it fell back to), the
// animations of each model.
import { currentMotionProfile } from "../../core/catalog";
import { setCompanionState } from "../../core/companion-state";
import { config, loadConfig } from "../../core/config";
import type { StageHooks } from "../../stage/stage";
import { live2dDebugState, playRandomMotion, startIdleLoop, stopAnimations } from "./behaviour";
import { listenForConversation } from "./conversation";
import { restoreScale } from "./scale";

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
  },
  scaleFor(key) {
    return restoreScale(key);
  },
  loaded(key) {
    live2dDebugState.currentCharacter = key;
    void playRandomMotion(currentMotionProfile().greetGroups);
    startIdleLoop();
  },
  fellBack(key) {
    config.character_type = key;
  },
};
