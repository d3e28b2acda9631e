// Types of the whole-application harness for the TypeScript tests that drive the real shell.
export declare const buildDir: string;
export declare const shellBinary: string;
export declare const backendBinary: string;
export declare const artifactsDir: string;
export declare function sleep(ms: number): Promise<void>;
export declare function waitFor<T>(what: string, probe: () => Promise<T> | T, options?: { timeout?: number; interval?: number }): Promise<T>;
export declare function requiredToolsMissing(): string[];
export declare function noonZone(now?: Date): string;
export declare function pngSize(buffer: Uint8Array): { width: number; height: number };
export { backendFetch, backendHeaders } from "../support/backend-secret.mjs";

export declare class Desktop {
  env: Record<string, string>;
  backend?: unknown;
  start(options?: { backend?: boolean | "later"; backendEnv?: Record<string, string>; screen?: string }): Promise<this>;
  stop(): Promise<void>;
  windows(): Promise<Array<{ id: string; title: string; width: number; height: number }>>;
  capture(id: string): Promise<{ width: number; height: number; rgb: Uint8Array }>;
  x(tool: string, args: string[]): Promise<string>;
}

export declare class Shell {
  constructor(desktop: Desktop, options?: { automation?: boolean; args?: string[]; env?: Record<string, string> });
  stderr: string;
  start(): Promise<this>;
  stop(): Promise<void>;
  execute(label: string, script: string, args?: unknown[]): Promise<unknown>;
  post(label: string, message: Record<string, unknown>): Promise<unknown>;
  invoke(label: string, cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  screenshot(label: string, file: string): Promise<void>;
}
