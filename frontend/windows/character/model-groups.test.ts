import { describe, expect, it } from "vitest";
import { idleGroupsOf, tapGroupsFor } from "./model-groups";

describe("the motion groups of a model of the user's own", () => {
  it.each([
    { case: "sample layout, body touched", hits: ["Body"], groups: ["Idle", "TapBody"], want: ["TapBody"] },
    { case: "head touched first, then any tap group", hits: ["Head", "Body"], groups: ["Idle", "TapBody", "TapHead"], want: ["TapHead", "TapBody"] },
    { case: "@-named and lower-case groups", hits: ["body"], groups: ["tap@Body", "Tap_Head"], want: ["tap@Body", "Tap_Head"] },
    { case: "no hit area under the pointer", hits: [], groups: ["Idle", "TapBody"], want: ["TapBody"] },
    { case: "no tap group at all", hits: ["Body"], groups: ["Idle"], want: [] },
  ])("tap groups: $case", ({ hits, groups, want }) => {
    expect(tapGroupsFor(hits, groups)).toEqual(want);
  });

  it("idles with every group named for idling, in any case", () => {
    expect(idleGroupsOf(["Idle", "TapBody", "idle_02", "Special"])).toEqual(["Idle", "idle_02"]);
    expect(idleGroupsOf(["TapBody"])).toEqual([]);
  });
});
