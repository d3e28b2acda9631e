// Facts every window shares and that are written here only: the packaged
// models, the model shown when none is chosen, the backend address used when
// the shell names none, and the folder name of the program's data.

export interface PackagedModel {
  key: string;
  /** The name shown to the user. */
  name: string;
  /** The model3.json inside the document's assets. */
  path: string;
  /** A click on the character also plays the model's touch motion and opens its mouth. */
  touchMotion: boolean;
}

/** The models shipped with the program, in the order they are offered. */
export const PACKAGED_MODELS: readonly PackagedModel[] = [
  { key: "mao_pro_zh", name: "Mao", path: "/live2d/mao_pro_zh/runtime/mao_pro.model3.json", touchMotion: true },
  { key: "hiyori_pro_zh", name: "Hiyori", path: "/live2d/hiyori_pro_zh/runtime/hiyori_pro_t11.model3.json", touchMotion: false },
];

/** The model of a new record, and the one loaded when another model fails. */
export const DEFAULT_MODEL_KEY = "mao_pro_zh";

/** The backend's address when the shell names none (loopback, port 8080). */
export const DEFAULT_BACKEND_URL = "http://127.0.0.1:8080";

/** The folder under the XDG data home that holds the front-end files and the backend's data. */
export const DATA_FOLDER_NAME = "com.nuvolet.desktop";
