export declare const FRAME_PROBE: string;
export declare const READ_FRAMES: string;
export interface ProbeFrame {
  start: number;
  firstGl: number;
  end: number;
  core: number;
  drew: boolean;
  eye: number;
}
export declare function summarize(frames: ProbeFrame[], seconds: number): Record<string, unknown>;
