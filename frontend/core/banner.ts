// The error banner at the top of the character and settings windows.

export function showBootstrapError(text: string): void {
  const banner = document.getElementById("bootstrap-error-banner");
  if (!banner) return;
  banner.textContent = text;
  banner.classList.remove("calm");
  banner.classList.add("visible");
}

/** The same place, for a calm notice (waiting for something that will come). */
export function showCalmNotice(text: string): void {
  showBootstrapError(text);
  document.getElementById("bootstrap-error-banner")?.classList.add("calm");
}

export function clearBootstrapError(): void {
  const banner = document.getElementById("bootstrap-error-banner");
  if (!banner) return;
  banner.textContent = "";
  banner.classList.remove("visible", "calm");
}
