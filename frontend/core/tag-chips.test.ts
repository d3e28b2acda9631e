// The personality chips the first-run card and the settings window share.
import { describe, expect, it } from "vitest";
import { chosenTags, mountTagChips, normalizeTags, showTags } from "./tag-chips";

function mounted(tags: unknown[]) {
  const group = document.createElement("div");
  const changes: string[][] = [];
  mountTagChips(group, tags, (t) => changes.push(t));
  const chip = (tag: string) => group.querySelector<HTMLButtonElement>(`button[data-tag="${tag}"]`)!;
  const pressed = () => [...group.querySelectorAll("button[aria-pressed=true]")].map((b) => b.textContent);
  return { group, changes, chip, pressed };
}

describe("normalizeTags", () => {
  it.each([
    [["元气", "温柔"], ["温柔", "元气"]],
    [["温柔", "温柔"], ["温柔"]],
    [["温柔", "安静", "元气", "理性"], ["温柔", "安静", "元气"]],
    [["傲娇", 3, null], ["温柔"]],
    [[], ["温柔"]],
  ])("%j gives %j", (given, expected) => {
    expect(normalizeTags(given)).toEqual(expected);
  });
});

describe("tag chips", () => {
  it("show several tags pressed at once, as a record holds them", () => {
    const { group, pressed } = mounted(["温柔", "元气"]);
    expect(pressed()).toEqual(["温柔", "元气"]);
    expect(chosenTags(group)).toEqual(["温柔", "元气"]);
  });

  it("toggle with a click and report the choice", () => {
    const { group, chip, changes, pressed } = mounted(["温柔"]);
    chip("元气").click();
    chip("温柔").click();
    expect(pressed()).toEqual(["元气"]);
    expect(changes).toEqual([["温柔", "元气"], ["元气"]]);
    expect(chosenTags(group)).toEqual(["元气"]);
  });

  it("keep the last pressed chip pressed", () => {
    const { chip, changes, pressed } = mounted(["安静"]);
    chip("安静").click();
    expect(pressed()).toEqual(["安静"]);
    expect(changes).toEqual([]);
  });

  it("take no fourth tag: at the limit the other chips cannot be pressed", () => {
    const { group, chip, pressed } = mounted(["温柔", "安静"]);
    chip("理性").click();
    expect(pressed()).toEqual(["温柔", "安静", "理性"]);
    expect(chip("治愈").disabled).toBe(true);
    expect(chip("温柔").disabled).toBe(false);
    chip("安静").click();
    expect(chip("治愈").disabled).toBe(false);
    showTags(group, ["治愈"]);
    expect(pressed()).toEqual(["治愈"]);
  });
});
