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
          exclude: ["node_modules/**", "build/**", "build-*/**", "tests/browser/**", "tests/app/**"],
        },
      },
      {
        test: {
          name: "browser",
          environment: "node",
          include: ["tests/browser/**/*.test.ts"],
          testTimeout: 60_000,
          hookTimeout: 120_000,
          fileParallelism: false,
          sequence: { concurrent: false },
        },
      },
    ],
  },
});
