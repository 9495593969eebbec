// Scrolling the workbench's grid through a library of 5,000 photos in real Chromium against the
// real companion, from the first card to the last at a steady wheel pace, while thumbnails load.
// Reports the frames as the page drew them (intervals between animation frames) and Chromium's
// own long animation frames (frames whose work took over 50 ms).
//
// Run from the repository: `node bench/grid_scroll.mjs` with OMBRIEL_BIN naming the build's bin
// folder (default build/bin) and OMBRIEL_SHARED the shared folder; PHOTOS changes the count.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  cleanUp, firstPage, launchBrowser, shared, startProgram, WORKBENCH_ADDRESS,
} from "../tests/browser/programs.mjs";

const COUNT = Number(process.env.PHOTOS || 5000);
const WHEEL_STEP = 400;
const WHEEL_EVERY_MS = 16;

const temp = fs.mkdtempSync(path.join(os.tmpdir(), "ombriel-scroll-"));
let context;
try {
  const folder = path.join(temp, "Library");
  fs.mkdirSync(folder);
  const bytes = fs.readFileSync(path.join(shared, "fixtures", "photos", "hopper.jpg"));
  for (let index = 0; index < COUNT; index += 1) {
    const name = `IMG_${String(index + 1).padStart(5, "0")}.jpg`;
    fs.writeFileSync(path.join(folder, name), Buffer.concat([bytes, Buffer.from(String(index))]));
  }
  const { address } = await startProgram("ombriel",
    ["--port", "0", "--workspace", path.join(temp, "workspace"), "--no-browser"], WORKBENCH_ADDRESS,
    { DISPLAY: "", WAYLAND_DISPLAY: "" });
  context = await launchBrowser(path.join(temp, "chromium"));
  const page = await firstPage(context);
  await page.goto(address);
  await page.waitForFunction(() => document.getElementById("connection").textContent.startsWith("Library:"));
  await page.fill("#folder-path", folder);
  const scanStarted = Date.now();
  await page.press("#folder-path", "Enter");
  await page.waitForFunction((count) => document.getElementById("results-summary").textContent === `${count} photos`, COUNT,
    { timeout: 600000 });
  await page.waitForSelector("#grid .card .thumb img");
  const listed = Date.now();
  // Let the first screen's thumbnails and the preparation after the scan settle.
  await page.waitForFunction(() => document.getElementById("preparation").hidden, null, { timeout: 600000 });

  await page.evaluate(() => {
    window.frameLog = { intervals: [], long: [] };
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) {
        window.frameLog.long.push({
          duration: entry.duration,
          blocking: entry.blockingDuration,
          scripts: entry.scripts.map((script) => `${script.invoker} ${Math.round(script.duration)} ms`),
        });
      }
    }).observe({ type: "long-animation-frame", buffered: false });
    let last = performance.now();
    const tick = (now) => {
      window.frameLog.intervals.push(now - last);
      last = now;
      if (!window.frameLog.stop) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  const grid = await page.locator("#grid").boundingBox();
  await page.mouse.move(grid.x + grid.width / 2, grid.y + 200);
  const scrollStarted = Date.now();
  for (;;) {
    const end = await page.evaluate(() => {
      const content = document.querySelector(".content");
      return content.scrollTop + content.clientHeight >= content.scrollHeight - 2;
    });
    if (end) break;
    await page.mouse.wheel(0, WHEEL_STEP);
    await page.waitForTimeout(WHEEL_EVERY_MS);
  }
  const scrolled = Date.now() - scrollStarted;
  await page.waitForSelector(`#grid .card[data-index="${COUNT - 1}"][data-id]`);
  const log = await page.evaluate(() => {
    window.frameLog.stop = true;
    return window.frameLog;
  });
  const intervals = log.intervals.slice(1).sort((a, b) => a - b);
  const at = (q) => intervals[Math.min(intervals.length - 1, Math.floor(q * intervals.length))];
  const resident = await page.evaluate(() => ({
    cards: document.querySelectorAll("#grid .card").length,
    thumbnails: document.querySelectorAll("#grid .card .thumb img").length,
  }));
  console.log(JSON.stringify({
    photos: COUNT,
    scan_to_first_cards_ms: listed - scanStarted,
    scroll_ms: scrolled,
    frames: intervals.length,
    frame_ms: { median: at(0.5), p99: at(0.99), max: intervals.at(-1) },
    frames_over_50ms: intervals.filter((interval) => interval > 50).length,
    long_animation_frames: log.long,
    held_at_end: resident,
  }, null, 2));
} finally {
  await cleanUp(context, temp);
}
