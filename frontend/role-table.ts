// The role table: which start-up each window's role runs, and the input rules
// every window follows. The only module that knows every window.
import { installInputRules } from "./core/input-rules";
import type { RoleStarts } from "./core/roles";
import { hideContextMenu, showContextMenu } from "./windows/character/context-menu";
import { startCharacterWindow } from "./windows/character/start";
import { sendChatMessage } from "./windows/chat/chat";
import { startChatWindow } from "./windows/chat/start";
import { startModelWindow } from "./windows/model/start";
import { startSettingsWindow } from "./windows/settings/start";

/** The role table: the start-up of each role's window. */
export const ROLE_STARTS: RoleStarts = {
  main: startCharacterWindow,
  chat: startChatWindow,
  settings: startSettingsWindow,
  model: startModelWindow,
};

/** The rules every window follows: the context menu, and Enter sends in the chat input. */
export function installDocumentInputRules(doc: Document = document): void {
  installInputRules({ showMenu: showContextMenu, hideMenu: hideContextMenu, send: () => void sendChatMessage() }, doc);
}
