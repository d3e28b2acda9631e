// The settings window's desktop options: "开机自动启动" (the XDG autostart entry, whose truth the
// shell reads each time the window is shown) and "点击穿透透明区域" (a field of the settings record
// that the character window follows).
import { config, saveConfig } from "../../core/config";
import { autostartEnabled, setAutostartEnabled } from "../../core/desktop";

const autostartBox = () => document.getElementById("autostart-toggle") as HTMLInputElement | null;
const clickThroughBox = () => document.getElementById("click-through-toggle") as HTMLInputElement | null;

/** Shows the truth: the autostart entry as it is on disk, the record's click-through field. */
export async function refreshDesktopOptions(): Promise<void> {
  const clickThrough = clickThroughBox();
  if (clickThrough) clickThrough.checked = config.click_through === true;
  const autostart = autostartBox();
  if (!autostart) return;
  try {
    autostart.checked = (await autostartEnabled()) === true;
  } catch (error) {
    console.warn("Failed to read the autostart entry.", error);
  }
}

export function setupDesktopOptions(): void {
  autostartBox()?.addEventListener("change", () => {
    const box = autostartBox();
    if (!box) return;
    const wanted = box.checked;
    box.disabled = true;
    setAutostartEnabled(wanted)
      .then((now) => {
        box.checked = now === true;
      })
      .catch((error: unknown) => {
        console.warn("Failed to change the autostart entry.", error);
        box.checked = !wanted;
      })
      .finally(() => {
        box.disabled = false;
      });
  });
  clickThroughBox()?.addEventListener("change", () => {
    config.click_through = clickThroughBox()?.checked === true;
    void saveConfig();
  });
}
