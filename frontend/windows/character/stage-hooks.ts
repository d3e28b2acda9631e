// What the character window does around the stage's work: the conversation
// and the idle state when the stage starts, the animations of each model.
import { currentMotionProfile } from "../../core/catalog";
import { setCompanionState } from "../../core/companion-state";
import type { StageHooks } from "../../stage/stage";
import { live2dDebugState, playRandomMotion, startIdleLoop, stopAnimations } from "./behaviour";
import { listenForConversation } from "./conversation";
import { forgetSpeechModel } from "./speech-player";

export const characterStageHooks: StageHooks = {
  starting() {
    listenForConversation();
    setCompanionState("idle");
  },
  beforeLoad() {
    stopAnimations();
    forgetSpeechModel();
  },
  loaded(key) {
    live2dDebugState.currentCharacter = key;
    void playRandomMotion(currentMotionProfile().greetGroups);
    startIdleLoop();
  },
};
