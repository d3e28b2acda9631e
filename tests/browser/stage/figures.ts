// Figures of the character window in Chromium: CPU time of the browser's
// processes over a window of time with the character at rest, while it talks,
// and with the stage held at full frame rate (an uncapped 60 fps loop of the
// same model), the ticks and frames drawn per second in each case, the cost of
// a frame split into the runtime's update, the display layer's motions and
// physics, drawing and the rest (compositing), how every blink was drawn, the
// time from the stage's start to its first frame of Mao, and the memory of the page.
// Run with: node tests/browser/stage/run-figures.mjs [seconds]   (prints JSON)
import { readFileSync, readdirSync } from "node:fs";
import type { Page } from "playwright-core";
import { FRAME_PROBE, READ_FRAMES, summarize, type ProbeFrame } from "./frame-probe.mjs";
import { launchChromium, missingBuild, missingLive2D, openWindow, startStageServer } from "./harness";

const CLOCK_TICKS = 100; // USER_HZ on Linux

function processTree(root: number): number[] {
  const parents = new Map<number, number>();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      parents.set(Number(entry), Number(fields[1]));
    } catch {
      // the process ended meanwhile
    }
  }
  const tree = [root];
  for (let i = 0; i < tree.length; i++) {
    for (const [pid, ppid] of parents) if (ppid === tree[i]) tree.push(pid);
  }
  return tree;
}

function cpuSeconds(pids: number[]): number {
  let ticks = 0;
  for (const pid of pids) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      ticks += Number(fields[11]) + Number(fields[12]);
    } catch {
      // gone
    }
  }
  return ticks / CLOCK_TICKS;
}

function rssMiB(pids: number[]): number {
  let kib = 0;
  for (const pid of pids) {
    try {
      const match = /VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"));
      if (match) kib += Number(match[1]);
    } catch {
      // gone
    }
  }
  return Math.round(kib / 1024);
}

async function pageNow(page: Page): Promise<number> {
  return page.evaluate(() => performance.now());
}

async function measure(page: Page, root: number, seconds: number) {
  const pids = processTree(root);
  const cpu0 = cpuSeconds(pids);
  const since = await pageNow(page);
  const t0 = Date.now();
  await page.waitForTimeout(seconds * 1000);
  const elapsed = (Date.now() - t0) / 1000;
  const cpu = cpuSeconds(processTree(root)) - cpu0;
  const frames = (await page.evaluate(new Function(READ_FRAMES) as (since: number) => ProbeFrame[], since)) ?? [];
  const perFrame = summarize(frames, elapsed);
  const drawn = frames.filter((f) => f.drew).length;
  return {
    seconds: Math.round(elapsed * 10) / 10,
    cpuSeconds: Math.round(cpu * 100) / 100,
    cpuPercentOfOneCore: Math.round((cpu / elapsed) * 1000) / 10,
    ...perFrame,
    cpuMsPerDrawnFrame: drawn > 0 ? Math.round((cpu / drawn) * 10000) / 10 : null,
    rssMiB: rssMiB(processTree(root)),
  };
}

export async function runFigures(seconds: number): Promise<Record<string, unknown>> {
  const missing = missingBuild() ?? missingLive2D();
  if (missing) return { skipped: missing };
  const server = await startStageServer();
  const browser = await launchChromium();
  try {
    const root = (browser as unknown as { process?: () => { pid?: number } }).process?.()?.pid;
    const { page } = await openWindow(browser, server, "main");
    await page.addInitScript(FRAME_PROBE);
    await page.reload();
    await page.waitForFunction(() => performance.getEntriesByName("nuvolet-first-model-frame").length > 0, null, {
      timeout: 60_000,
    });
    const firstFrameMs = await page.evaluate(() => {
      const start = performance.getEntriesByName("nuvolet-stage-start")[0];
      const frame = performance.getEntriesByName("nuvolet-first-model-frame")[0];
      return start && frame ? Math.round(frame.startTime - start.startTime) : null;
    });
    const pid = typeof root === "number" ? root : process.pid;
    // Let the start-up greeting and its raised frame rate pass.
    await page.waitForTimeout(6000);
    const rest = await measure(page, pid, seconds);

    await page.evaluate(() => {
      const talk = () =>
        (window as unknown as { __fakeShell: { deliver(e: string, p: unknown, s: string): void } }).__fakeShell.deliver(
          "companion-talk-requested",
          { text: "好的，我来帮你整理一下今天的安排，先把最重要的事情放在上午完成，下午再慢慢处理剩下的小事情吧。" },
          "chat",
        );
      talk();
      (window as unknown as { __talkTimer?: number }).__talkTimer = window.setInterval(talk, 4800);
    });
    const talking = await measure(page, pid, seconds);
    await page.evaluate(() => clearInterval((window as unknown as { __talkTimer?: number }).__talkTimer));
    await page.waitForTimeout(6000);

    // A press held on the character keeps the stage at full rate: the uncapped 60 fps loop.
    await page.mouse.move(240, 600);
    await page.mouse.down();
    const full = await measure(page, pid, seconds);
    await page.mouse.up();

    return {
      model: "mao_pro_zh",
      stageStartToFirstMaoFrameMs: firstFrameMs,
      rest,
      talking,
      uncapped60fps: full,
      restCpuShareOfUncapped: full.cpuSeconds > 0 ? Math.round((rest.cpuSeconds / full.cpuSeconds) * 100) / 100 : null,
    };
  } finally {
    await browser.close();
    await server.close();
  }
}
