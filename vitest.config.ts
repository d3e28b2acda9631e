import { defineConfig } from "vitest/config";

// Two projects: the document's unit tests run in happy-dom; the browser tests
// drive Debian's Chromium against the bundled document and run one file at a time.
export default defineConfig({
  test: {
    projects: [
      {
        test: {
          name: "unit",
          environment: "happy-dom",
          include: ["**/*.test.ts"],
          exclude: ["node_modules/**", "build/**", "build-*/**", "e2e-doc/**", "e2e-stage/**", "e2e-flows/**", "e2e/**"],
        },
      },
      {
        test: {
          name: "browser",
          environment: "node",
          include: ["e2e-doc/**/*.test.ts", "e2e-stage/**/*.test.ts", "e2e-flows/**/*.test.ts"],
          testTimeout: 60_000,
          hookTimeout: 120_000,
          fileParallelism: false,
          sequence: { concurrent: false },
        },
      },
    ],
  },
});
