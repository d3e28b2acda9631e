// Whole-application test of the service secret against another program on the backend's default
// port: a stand-in that answers GET /health exactly like a llama.cpp server ({"status":"ok"}) holds
// 127.0.0.1:8080. The application must take it for what it is, start its own backend on another
// loopback port, let the document use that one, and never send the secret to the stand-in. The
// secrets the shell was started with stay out of WebKit's processes and of the backend child's
// environment. It runs in a network namespace of its own (in-own-network.sh), so 8080 is the
// stand-in's whatever else runs on this machine.
// Run: NUVOLET_BUILD_DIR=<build> sh tests/app/in-own-network.sh node --test tests/app/backend-port.e2e.mjs
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import http from "node:http";
import { after, before, describe, test } from "node:test";

import { Desktop, Shell, descendants, waitFor } from "./harness.mjs";
import { commandName } from "./figures-support.mjs";
import { appSkipReason } from "./flows.mjs";
import { TEST_BACKEND_TOKEN } from "../support/backend-secret.mjs";

const skip = process.env.NUVOLET_OWN_NETWORK !== "1"
  ? "needs a network namespace of its own (run through in-own-network.sh)"
  : appSkipReason();

const LLM_KEY = "sk-test-llm-key-0123456789";

const environOf = (pid) => readFileSync(`/proc/${pid}/environ`, "utf8").split("\0");

describe("another program answers health checks on the backend's default port", { skip, timeout: 600_000 }, () => {
  const desktop = new Desktop();
  const seen = [];  // every request the stand-in gets, whole
  let standIn;
  let shell;

  before(async () => {
    await desktop.start({ backend: false });
    assert.equal(desktop.env.NUVOLET_BACKEND_URL, undefined, "the shell uses its default address");
    standIn = http.createServer((req, res) => {
      let body = "";
      req.on("data", (chunk) => (body += chunk));
      req.on("end", () => {
        seen.push({ method: req.method, url: req.url, headers: req.headers, body });
        // What llama.cpp's server answers.
        if (req.url.split("?")[0] === "/health") {
          res.writeHead(200, { "Content-Type": "application/json" });
          res.end('{"status":"ok"}');
        } else {
          res.writeHead(404, { "Content-Type": "application/json" });
          res.end('{"error":{"code":404,"message":"File Not Found","type":"not_found_error"}}');
        }
      });
    });
    await new Promise((resolve, reject) => standIn.listen(8080, "127.0.0.1", resolve).on("error", reject));
    shell = new Shell(desktop, { env: { NUVOLET_LLM_API_KEY: LLM_KEY } });
    await shell.start();
  }, { timeout: 240_000 });

  after(async () => {
    await shell?.stop();
    standIn?.close();
    await desktop.stop();
  });

  test("the shell starts its own backend elsewhere and the document uses that one", async () => {
    const status = await waitFor("the backend to be started", async () => {
      const answer = await shell.invoke("main", "get_backend_status");
      return answer.ok && answer.value.state !== "starting" ? answer.value : null;
    }, { timeout: 60_000 });
    assert.equal(status.state, "started", shell.stderr);
    assert.match(status.url, /^http:\/\/127\.0\.0\.1:\d+$/);
    assert.notEqual(status.url, "http://127.0.0.1:8080");
    assert.match(shell.stderr, /port 8080 is in use by a program that is not the Nuvolet backend .*started at http:\/\/127\.0\.0\.1:\d+ instead/);

    // Every window learns the new address with the secret (backend-ready), and its requests work.
    for (const label of ["main", "chat"]) {
      assert.deepEqual(await shell.invoke(label, "get_backend_base_url"), { ok: true, value: status.url });
    }
    // The character window asked its backend (with the secret and the address it was given once
    // the backend had proved itself) and found no companion yet: the first-run panel.
    await waitFor("the first-run panel", async () =>
      (await shell.execute("main", "return document.getElementById('first-run-panel').classList.contains('visible')")) === true,
    { timeout: 60_000 });
    // The secret the page is given, with the address it is given, reaches the backend.
    const reached = await waitFor("the document to reach its backend", async () => {
      const token = await shell.invoke("main", "get_backend_token");
      if (!token.ok) return null;
      await shell.in("main");
      const code = await shell.command("POST", "/execute/async", {
        script: "const [url, token, done] = arguments;" +
          "fetch(url + '/companions', { headers: { Authorization: 'Bearer ' + token } })" +
          ".then((r) => done(r.status), (e) => done(String(e)));",
        args: [status.url, token.value],
      });
      return code === 200 ? code : null;
    }, { timeout: 30_000 });
    assert.equal(reached, 200);
  });

  test("the stand-in was asked for its health and never given the secret", () => {
    assert.ok(seen.some((r) => r.url.startsWith("/health?nonce=")), `the shell asked the stand-in: ${JSON.stringify(seen)}`);
    const everything = JSON.stringify(seen);
    assert.ok(!everything.includes(TEST_BACKEND_TOKEN), "the secret reached the stand-in");
    assert.ok(!seen.some((r) => r.headers.authorization), `a request carried credentials: ${everything}`);
  });

  test("the secrets stay out of WebKit's processes and the backend child's environment", () => {
    const children = descendants(shell.process.pid);
    const web = children.filter((pid) => commandName(pid).startsWith("WebKit"));
    assert.ok(web.length > 0, "WebKit's processes run");
    for (const pid of [shell.process.pid, ...web]) {
      const env = environOf(pid).join("\n");
      // The shell's own /proc environ is the one it was started with; what matters is what it handed on.
      if (pid === shell.process.pid) continue;
      assert.ok(!env.includes(TEST_BACKEND_TOKEN), `the secret is in ${commandName(pid)}'s environment`);
      assert.ok(!env.includes(LLM_KEY), `the language model's key is in ${commandName(pid)}'s environment`);
    }
    const backend = children.find((pid) => commandName(pid).startsWith("nuvolet-backend"));
    assert.ok(backend, "the backend child runs");
    const env = environOf(backend);
    assert.ok(!env.some((v) => v.startsWith("NUVOLET_BACKEND_TOKEN=")), "the backend's secret came on its pipe");
    assert.ok(env.includes(`NUVOLET_LLM_API_KEY=${LLM_KEY}`), "the backend child has the key it needs");
  });
});
