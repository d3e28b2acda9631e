// Chat window: transcript, message flow and history restore. (being written)
export let chatOpen = false;
export function setChatOpen(open: boolean): void { chatOpen = open; }
export function isChatOpen(): boolean { return chatOpen; }
export async function openChat(): Promise<void> {}
export function closeChat(): void {}
export async function sendChatMessage(): Promise<void> {}
export function appendChatMessage(_role: string, _text: string): HTMLElement | undefined { return undefined; }
export function appendLoadingBubble(): HTMLElement { return document.createElement("div"); }
export function scrollChatToBottom(): void {}
export async function restoreChatHistory(): Promise<void> {}
export function refreshChatTitle(): void {}
