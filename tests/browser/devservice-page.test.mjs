// The dev service's banner and settings endpoint as a program, then its page
// in a real browser: Debian's chromium driven by playwright-core, while the
// built scribelet dictates against the service.
//
//   SCRIBELET_BIN, SCRIBELET_DEVSERVICE  the two programs (required)
//   CHROMIUM                             the browser (default /usr/bin/chromium)
//   SCREENSHOT_DIR                       when set, the README's picture of the page goes
//                                        there (devservice-page.png)
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

const scribeletBin = process.env.SCRIBELET_BIN;
const devserviceBin = process.env.SCRIBELET_DEVSERVICE;
const chromiumBin = process.env.CHROMIUM || "/usr/bin/chromium";
const screenshotDir = process.env.SCREENSHOT_DIR;

// 16 kHz mono 16-bit PCM, no comment: a 440 Hz tone at half scale with a
// stretch in the middle driven into clipping.
function toneWav(seconds) {
  const rate = 16000,
    frames = Math.round(rate * seconds);
  const data = Buffer.alloc(frames * 2);
  for (let i = 0; i < frames; i++) {
    const t = i / rate;
    const loud = t > seconds * 0.45 && t < seconds * 0.55;
    const v = Math.sin(2 * Math.PI * 440 * t) * (loud ? 1.6 : 0.5);
    data.writeInt16LE(Math.max(-32768, Math.min(32767, Math.round(v * 32767))), i * 2);
  }
  const header = Buffer.alloc(44);
  header.write("RIFF", 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write("WAVEfmt ", 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write("data", 36);
  header.writeUInt32LE(data.length, 40);
  return Buffer.concat([header, data]);
}

async function startService(...flags) {
  const child = spawn(devserviceBin, ["--port", "0", ...flags], { stdio: ["ignore", "pipe", "inherit"] });
  const banner = [];
  const [, url] = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error("no banner from the service within 10 s")), 10_000);
    lines.on("line", (line) => {
      banner.push(line);
      if (banner.length === 4) {
        clearTimeout(timer);
        lines.close();
        resolve(banner[0].match(/^listening on (http:\/\/\S+)$/) ?? [null, null]);
      }
    });
  });
  child.stdout.resume();
  assert.ok(url, `a banner that starts with the address: ${banner[0]}`);
  return { child, url, banner };
}

test("the built service's banner and settings endpoint", async (t) => {
  const service = await startService("--transcript", "from the flag", "--fail-every", "3", "--latency-ms", "20");
  t.after(() => service.child.kill("SIGTERM"));
  assert.deepEqual(service.banner.slice(1), [
    `page: ${service.url}/`,
    'faults: latency 20 ms; every 3rd dictation fails with 500, stage "transcribe"',
    'transcript: "from the flag" for uploads without a comment',
  ]);
  const put = await fetch(service.url + "/_/settings", {
    method: "PUT",
    body: JSON.stringify({ fail_every: 0, transcript_for: "next" }),
  });
  assert.equal(put.status, 200);
  assert.deepEqual(await put.json(), {
    transcript: "from the flag",
    transcript_for: "next",
    latency_ms: 20,
    fail_every: 0,
    fail_status: 500,
    fail_stage: "transcribe",
    fail_message: "",
    hang_every: 0,
  });
  const refused = await fetch(service.url + "/_/settings", { method: "PUT", body: '{"latency":1}' });
  assert.equal(refused.status, 400);
  assert.deepEqual(await refused.json(), { error: 'unknown setting "latency"' });
  const state = await (await fetch(service.url + "/_/state")).json();
  assert.deepEqual(state.in_effect, { faults: "latency 20 ms", transcript: '"from the flag" for the next upload' });
});

// The sidecar, this test as its host: one request at a time, answered by
// its terminal message.
async function startSidecar(url) {
  const child = spawn(scribeletBin, [], {
    env: { ...process.env, DICTATION_API_URL: url },
    stdio: ["pipe", "pipe", "ignore"],
  });
  const waiting = [];
  const lines = createInterface({ input: child.stdout });
  lines.on("line", (line) => {
    const msg = JSON.parse(line);
    if (["ready", "result", "error"].includes(msg.type) && waiting.length) waiting.shift()(msg);
  });
  const next = () =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("no reply from scribelet within 15 s")), 15_000);
      waiting.push((msg) => {
        clearTimeout(timer);
        resolve(msg);
      });
    });
  const ready = await next();
  assert.equal(ready.healthy, true);
  let n = 0;
  return {
    child,
    dictate(wavPath, fields = {}) {
      const reply = next();
      child.stdin.write(
        JSON.stringify({
          type: "dictate",
          job_id: `job-${++n}`,
          wav_path: wavPath,
          source: "browser-test",
          ...fields,
        }) + "\n",
      );
      return reply;
    },
    stop() {
      child.stdin.end();
      return new Promise((resolve) => child.once("exit", resolve));
    },
  };
}

// Debian's chromium, headless, with a profile of its own.
function launchBrowser(profileDir) {
  return chromium.launchPersistentContext(profileDir, {
    executablePath: chromiumBin,
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    viewport: { width: 1280, height: 800 },
  });
}

// A scratch folder, a service and a browser, all gone after the test, and
// the sidecar too once the test starts one as fixture.sidecar.
async function pageFixture(t, name, ...serviceFlags) {
  const dir = mkdtempSync(join(tmpdir(), `scribelet-${name}-`));
  const fixture = { dir, service: await startService(...serviceFlags), browser: null, sidecar: null };
  t.after(async () => {
    await fixture.browser?.close();
    if (fixture.sidecar) await fixture.sidecar.stop();
    fixture.service.child.kill("SIGTERM");
    rmSync(dir, { recursive: true, force: true });
  });
  fixture.browser = await launchBrowser(join(dir, "profile"));
  return fixture;
}

async function firstPage(browser) {
  const page = browser.pages()[0] ?? (await browser.newPage());
  page.setDefaultTimeout(5_000);
  return page;
}

test("the dev service's page shows uploads and sets the next replies", async (t) => {
  assert.ok(scribeletBin && devserviceBin, "SCRIBELET_BIN and SCRIBELET_DEVSERVICE must name the built programs");
  const fixture = await pageFixture(t, "page");
  const { dir, service } = fixture;
  const wavPath = join(dir, "tone.wav");
  const wav = toneWav(1.5);
  writeFileSync(wavPath, wav);
  const page = await firstPage(fixture.browser);
  await page.goto(service.url + "/");
  await page.locator("#connection.live").waitFor();
  const changeSettings = page.getByRole("button", { name: "Change" });

  const sidecar = (fixture.sidecar = await startSidecar(service.url));
  const newest = page.locator("#requests > li").first();

  await t.test("an upload appears within a second with its format", async () => {
    const result = await sidecar.dictate(wavPath);
    assert.equal(result.type, "result");
    assert.equal(result.raw_text, "(1.5 s of 16 kHz mono audio)");
    // Listed as it arrives, with its status once the answer is out.
    await newest.locator(".status", { hasText: "200" }).waitFor({ timeout: 1_000 });
    assert.equal(await newest.locator(".target").textContent(), "POST /dictate");
    assert.match(
      await newest.locator(".format").textContent(),
      /^16 kHz · mono · 16-bit PCM · 1\.50 s · 48,044 bytes$/,
    );
    // The reply, under a name that assistive technology is given.
    const reply = newest.getByRole("figure", { name: /^reply to request \d+$/ });
    assert.match(await reply.textContent(), /"raw_text": "\(1\.5 s of 16 kHz mono audio\)"/);
    // The sidecar's start-up probe went into the counter, not the list.
    await page.locator("#health", { hasText: /^1$/ }).waitFor();
    assert.equal(await page.locator("#requests > li").count(), 1);
  });

  await t.test("the audio element plays the exact bytes sent", async () => {
    const audio = newest.getByLabel(/^recording of upload \d+$/);
    const digest = await audio.evaluate(async (a) => {
      const bytes = await (await fetch(a.src)).arrayBuffer();
      return [...new Uint8Array(await crypto.subtle.digest("SHA-256", bytes))]
        .map((b) => b.toString(16).padStart(2, "0"))
        .join("");
    });
    assert.equal(digest, createHash("sha256").update(wav).digest("hex"));
  });

  await t.test("the waveform is drawn, with its peak and the clipping", async () => {
    const wave = newest.locator("svg.wave");
    const d = await wave.locator("path.body").getAttribute("d");
    assert.ok(d.split("L").length > 200, `a path of many points, not ${d.slice(0, 80)}`);
    const box = await wave.boundingBox();
    assert.ok(box.width > 300 && box.height > 40, `drawn at a visible size: ${JSON.stringify(box)}`);
    assert.ok((await wave.locator("rect.clipmark").count()) > 0);
    assert.match(
      await newest.locator(".levels").textContent(),
      /^peak 0\.0 dBFS · clipping: [\d,]+ samples at full scale$/,
    );
  });

  await t.test("the settings take one line until asked to change them", async () => {
    const box = await page.locator("section.settings").boundingBox();
    assert.ok(box.height < 80, `the settings take ${box.height} px at 1280×800`);
    assert.equal(await page.getByLabel("Failure status").isVisible(), false);
    await changeSettings.click();
    assert.equal(await changeSettings.getAttribute("aria-expanded"), "true");
    await page.getByLabel("Failure status").waitFor();
  });

  await t.test("the counters are no live region", async () => {
    // A screen reader would read every health probe out.
    const spoken = await page
      .locator("#health")
      .evaluate(
        (n) => n.closest('[aria-live], [role="status"], [role="log"], [role="alert"], [role="timer"]') !== null,
      );
    assert.equal(spoken, false);
  });

  await t.test("a failure set on the page fails the next dictation with its stage and status", async () => {
    await page.getByLabel("Fail every N dictations (0: never)").fill("1");
    await page.getByLabel("Failure status").fill("503");
    await page.getByLabel("Failure stage").fill("transcribe");
    await page.getByLabel("Failure message").fill("set from the page");
    await page.getByRole("button", { name: "Set faults" }).click();
    await page.locator("#feedback", { hasText: "Faults set" }).waitFor();
    assert.match(
      await page.locator("#faults-in-effect").textContent(),
      /^every dictation fails with 503, stage "transcribe"/,
    );

    const failed = await sidecar.dictate(wavPath);
    assert.equal(failed.type, "error");
    assert.equal(failed.stage, "transcribe");
    assert.equal(failed.error, "transcribe: API returned 503: set from the page");
    await newest.locator(".status", { hasText: "503" }).waitFor({ timeout: 1_000 });

    await page.getByRole("button", { name: "No faults" }).click();
    await page.locator("#faults-in-effect", { hasText: /^none$/ }).waitFor();
  });

  await t.test("a transcript set on the page answers the next dictation", async () => {
    await page.getByLabel("Transcript text").fill("hello from the page");
    await page.getByLabel("Use it for").selectOption("next");
    await page.getByRole("button", { name: "Set transcript" }).click();
    await page.locator("#transcript-in-effect", { hasText: '"hello from the page" for the next upload' }).waitFor();

    const result = await sidecar.dictate(wavPath);
    assert.equal(result.type, "result");
    assert.equal(result.raw_text, "hello from the page");
    assert.equal(result.cleaned_text, "Hello from the page.");
    // Used once: the next upload is described again.
    await page.locator("#transcript-in-effect", { hasText: "a description of the audio" }).waitFor();
    const after = await sidecar.dictate(wavPath);
    assert.equal(after.raw_text, "(1.5 s of 16 kHz mono audio)");
    await page.locator("#requests > li").nth(3).waitFor();
    assert.equal(await page.locator("#dictations").textContent(), "4");
  });

  await t.test("a body that is not a WAV gets no player, but its bytes", async () => {
    const textPath = join(dir, "notes.txt");
    writeFileSync(textPath, "not a recording\n");
    const refused = await sidecar.dictate(textPath);
    assert.equal(refused.type, "error");
    await newest.locator(".status", { hasText: "422" }).waitFor({ timeout: 1_000 });
    assert.equal(await newest.locator("audio").count(), 0);
    const download = newest.getByRole("link", { name: "download the bytes received" });
    const bytes = await download.evaluate(async (a) => (await fetch(a.href)).text());
    assert.equal(bytes, "not a recording\n");
  });

  await t.test("a narrow window needs no sideways scrolling", async () => {
    await page.setViewportSize({ width: 400, height: 800 });
    const [scrollWidth, width] = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
    assert.ok(scrollWidth <= width, `page ${scrollWidth} px wide in a ${width} px window`);
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  if (screenshotDir) {
    // The README's picture: a spoken recording on top, with the form fields
    // a host may send.
    const sample = new URL("../../testdata/sample.wav", import.meta.url).pathname;
    await sidecar.dictate(sample, {
      dictation_options: JSON.stringify({ output_type: "note", language: "en" }),
      cleanup: true,
    });
    await page.locator("#requests > li").nth(5).waitFor();
    if ((await changeSettings.getAttribute("aria-expanded")) === "true") await changeSettings.click();
    await page.locator("#feedback").evaluate((p) => {
      p.textContent = "";
    });
    await page.evaluate(() => document.activeElement?.blur());
    await page.screenshot({ path: join(screenshotDir, "devservice-page.png") });
  }
});

test("eight tabs of the page stay live, and their controls answer within a second", async (t) => {
  // A browser opens at most six connections to one host: a page that held
  // one open would leave the seventh tab without any.
  const fixture = await pageFixture(t, "tabs");
  const { dir, service, browser } = fixture;
  const wavPath = join(dir, "tone.wav");
  writeFileSync(wavPath, toneWav(0.5));
  const tabs = [await firstPage(browser)];
  while (tabs.length < 8) tabs.push(await browser.newPage());
  for (const tab of tabs) {
    tab.setDefaultTimeout(5_000);
    await tab.goto(service.url + "/");
  }
  for (const tab of tabs) await tab.locator("#connection.live").waitFor();

  for (const [i, tab] of tabs.entries()) {
    await tab.bringToFront(); // as a person switches to it
    await tab.getByRole("button", { name: "Change" }).click();
    await tab.getByLabel("Latency in ms").fill(String(i + 1));
    await tab.getByRole("button", { name: "Set faults" }).click();
    await tab.locator("#feedback", { hasText: "Faults set" }).waitFor({ timeout: 1_000 });
  }
  // Each sees what the last one set, and each upload.
  for (const tab of tabs) await tab.locator("#faults-in-effect", { hasText: /^latency 8 ms$/ }).waitFor();
  const sidecar = (fixture.sidecar = await startSidecar(service.url));
  assert.equal((await sidecar.dictate(wavPath)).type, "result");
  for (const tab of tabs) await tab.locator("#requests > li .status", { hasText: "200" }).waitFor();
});

test("what a person types in the settings stays while updates arrive", async (t) => {
  const { service, browser } = await pageFixture(t, "typing", "--fail-every", "5");
  const page = await firstPage(browser);
  // The page's first look at the service comes late, as under load: the
  // typing starts before it.
  let first = true;
  await page.route("**/_/state*", async (route) => {
    if (first) {
      first = false;
      await new Promise((resolve) => setTimeout(resolve, 1_000));
    }
    await route.continue();
  });
  await page.goto(service.url + "/");
  await page.getByRole("button", { name: "Change" }).click();
  await page.getByLabel("Fail every N dictations (0: never)").fill("3");
  await page.getByLabel("Failure message").fill("typed while it loaded");
  await page.locator("#connection.live").waitFor();

  // Updates keep coming: health probes, and settings changed elsewhere.
  for (let i = 0; i < 3; i++) await fetch(service.url + "/health");
  await fetch(service.url + "/_/settings", {
    method: "PUT",
    body: JSON.stringify({ latency_ms: 7, fail_status: 502 }),
  });
  await page.locator("#faults-in-effect", { hasText: "latency 7 ms" }).waitFor();
  await page.locator("#health", { hasText: /^3$/ }).waitFor();
  assert.equal(await page.getByLabel("Fail every N dictations (0: never)").inputValue(), "3");
  assert.equal(await page.getByLabel("Failure message").inputValue(), "typed while it loaded");
  // The fields nobody touched show the change made elsewhere.
  assert.equal(await page.getByLabel("Latency in ms").inputValue(), "7");
  assert.equal(await page.getByLabel("Failure status").inputValue(), "502");

  await page.getByRole("button", { name: "Set faults" }).click();
  await page.locator("#feedback", { hasText: "Faults set" }).waitFor();
  const settings = await (await fetch(service.url + "/_/settings")).json();
  assert.equal(settings.fail_every, 3);
  assert.equal(settings.fail_message, "typed while it loaded");
  assert.equal(settings.latency_ms, 7);
  assert.equal(settings.fail_status, 502);
});
