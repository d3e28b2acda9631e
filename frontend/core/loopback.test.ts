import { readFileSync } from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";
import { isLoopbackHost, isLoopbackUrl } from "./loopback";

// The same table the shell's and the backend's rule is checked against.
const table = JSON.parse(
  readFileSync(path.join(__dirname, "..", "..", "common", "tests", "loopback-hosts.json"), "utf8"),
) as { hosts: [string, boolean][] };

describe("the loopback rule", () => {
  it.each(table.hosts)("%j is loopback: %s", (host, loopback) => {
    expect(isLoopbackHost(host)).toBe(loopback);
  });

  it.each([
    ["http://127.0.0.1:8080", true],
    ["http://localhost:9000/api", true],
    ["http://[::1]:8080", true],
    ["http://127.1:8080", true], // the URL parser writes it 127.0.0.1
    ["http://192.168.1.20:8080", false],
    ["https://companion.example.com", false],
    ["not a url", false],
  ])("%s is on this machine: %s", (url, loopback) => {
    expect(isLoopbackUrl(url)).toBe(loopback);
  });
});
