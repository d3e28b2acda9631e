export interface FakeOpenAiBehaviour {
  reply?: string;
  pieceDelayMs?: number;
  hang?: boolean;
  status?: number;
}
export interface FakeOpenAiMessage {
  role: string;
  content: unknown;
}
export interface FakeOpenAi {
  url: string;
  readonly requests: Array<{ method: string; path: string; headers: Record<string, unknown>; body: any }>;
  set(next: FakeOpenAiBehaviour): void;
  lastMessages(): FakeOpenAiMessage[];
  lastPrompt(): string;
  close(): Promise<void>;
}
export function startFakeOpenAi(behaviour?: FakeOpenAiBehaviour): Promise<FakeOpenAi>;
