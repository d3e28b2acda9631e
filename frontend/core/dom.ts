// Building elements whose text comes from outside: the text is always set as
// plain text, never read as markup.

/** A new element with a class name and, when given, its text. */
export function textElement<K extends keyof HTMLElementTagNameMap>(tag: K, className: string, text?: string): HTMLElementTagNameMap[K] {
  const el = document.createElement(tag);
  el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}

/** A plain button (type "button") with a class name, its text and a click handler. */
export function button(className: string, text: string, onClick: () => void): HTMLButtonElement {
  const el = textElement("button", className, text);
  el.type = "button";
  el.addEventListener("click", onClick);
  return el;
}
