// The error banner at the top of the character and settings windows.

export function showBootstrapError(text: string): void {
  const banner = document.getElementById("bootstrap-error-banner");
  if (!banner) return;
  banner.textContent = text;
  banner.classList.add("visible");
}

export function clearBootstrapError(): void {
  const banner = document.getElementById("bootstrap-error-banner");
  if (!banner) return;
  banner.textContent = "";
  banner.classList.remove("visible");
}
