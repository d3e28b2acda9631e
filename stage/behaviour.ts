// placeholder until the module lands
export const live2dDebugState = {
  currentCharacter: "mao_pro_zh",
  idleActive: false,
  talkingActive: false,
  hiyoriActions: { nod: "点头", shake: "摇头", chinRest: "托腮", wave: "摆手", reject: "抗议", crouch: "蹲下" },
};
export function lookAt(_x: number, _y: number, _holdMs = 1400): void {}
export async function playRandomMotion(_groups: string[]): Promise<boolean> { return false; }
export async function playFirstMotion(_groups: string[]): Promise<boolean> { return false; }
export async function playRandomExpression(): Promise<boolean> { return false; }
export function startTalking(_replyText: string): void {}
export function nod(): void {}
export function sway(_rotation: number, _offsetX: number, _durationMs = 520): void {}
export async function playTapGreeting(): Promise<void> {}
export function startIdleLoop(): void {}
export function stopAnimations(): void {}
export function stageHasModel(): boolean { return false; }
export function stageSize(): { width: number; height: number } { return { width: 480, height: 720 }; }
