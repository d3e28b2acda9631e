// Every line the character and the windows say in Chinese uses full-width punctuation ("欸？",
// never "欸?"): the document's texts, the markup, and the mode table shared with the backend.
import { readdirSync, readFileSync, statSync } from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";

const root = path.resolve(__dirname, "..");
const HAN = "[\\u4e00-\\u9fff]";
// A half-width mark right after Chinese text, or right before it; "..." after Chinese text.
const HALF_WIDTH = new RegExp(`${HAN}\\s*[?!,:;]|[?!,;]\\s*${HAN}|${HAN}\\s*\\.\\.\\.|${HAN}\\s*\\(|\\)\\s*${HAN}`);

function sourceFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const file = path.join(dir, name);
    if (statSync(file).isDirectory()) return sourceFiles(file);
    return /\.ts$/.test(name) && !/\.test\.ts$/.test(name) ? [file] : [];
  });
}

/** The Chinese string literals of a source file, without log lines (developers' text). */
function chineseLiterals(text: string): string[] {
  const found: string[] = [];
  for (const line of text.split("\n")) {
    if (/^\s*(\/\/|\*|\/\*)/.test(line) || /console\.\w+\(/.test(line)) continue;
    for (const m of line.matchAll(/"(?:[^"\\]|\\.)*"|`(?:[^`\\]|\\.)*`|'(?:[^'\\]|\\.)*'/g)) {
      if (new RegExp(HAN).test(m[0])) found.push(m[0]);
    }
  }
  return found;
}

/** The texts of a JSON value, deep. */
function jsonTexts(value: unknown): string[] {
  if (typeof value === "string") return [value];
  if (Array.isArray(value)) return value.flatMap(jsonTexts);
  if (value && typeof value === "object") return Object.values(value).flatMap(jsonTexts);
  return [];
}

describe("Chinese texts use full-width punctuation", () => {
  it("catches what it is for", () => {
    expect(["欸?", "好的, 谢谢", "输入消息... (Shift+Enter 换行)", "嗯!"].filter((t) => HALF_WIDTH.test(t))).toHaveLength(4);
    expect(["欸？", "选择 model3.json、模型文件夹或 .zip 压缩包", "输入消息…（Shift+Enter 换行）"].filter((t) => HALF_WIDTH.test(t))).toEqual([]);
  });

  it("in the document's sources", () => {
    const bad = sourceFiles(path.join(root, "frontend")).flatMap((file) =>
      chineseLiterals(readFileSync(file, "utf8"))
        .filter((t) => HALF_WIDTH.test(t))
        .map((t) => `${path.relative(root, file)}: ${t}`),
    );
    expect(bad).toEqual([]);
  });

  it("in the markup", () => {
    const html = readFileSync(path.join(root, "index.html"), "utf8");
    const body = html.slice(html.indexOf("<body"));
    const texts = [...body.matchAll(/>([^<]+)</g), ...body.matchAll(/(?:placeholder|aria-label|title)="([^"]*)"/g)].map((m) => m[1]!.trim());
    expect(texts.filter((t) => new RegExp(HAN).test(t) && HALF_WIDTH.test(t))).toEqual([]);
  });

  it("in the companion modes shared with the backend", () => {
    const modes = JSON.parse(readFileSync(path.join(root, "common", "companion-modes.json"), "utf8")) as unknown;
    expect(jsonTexts(modes).filter((t) => HALF_WIDTH.test(t))).toEqual([]);
  });
});
