// The workbench's first screen after a scan, in real Chromium against the real companion: a shoot
// of 24-megapixel JPEGs is scanned, and the time is taken from the moment the grid lists it to
// the moment every card on screen shows its thumbnail (the companion prepares them after the
// scan; the grid asks for the ones it shows). The scan itself is reported apart.
//
// Run from the repository: `node bench/first_screen.mjs` with OMBRIEL_BIN naming the build's bin
// folder (default build/bin) and OMBRIEL_SHARED the shared folder; PHOTOS changes the count.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  cleanUp, firstPage, launchBrowser, shared, startProgram, WORKBENCH_ADDRESS,
} from "../tests/browser/programs.mjs";

const COUNT = Number(process.env.PHOTOS || 300);
const WIDTH = 6000;
const HEIGHT = 4000;

// A 24-megapixel JPEG drawn in a blank tab from a fixture photo, with fine noise so that it
// compresses like a camera frame. Resolves with its bytes.
async function cameraFrame(scratch) {
  const source = fs.readFileSync(path.join(shared, "fixtures", "orientation", "Landscape_1.jpg"));
  const base64 = await scratch.evaluate(async ([bytes, width, height]) => {
    const picture = await createImageBitmap(new Blob([Uint8Array.from(atob(bytes), (c) => c.charCodeAt(0))]));
    const canvas = new OffscreenCanvas(width, height);
    const context = canvas.getContext("2d");
    context.drawImage(picture, 0, 0, width, height);
    const data = context.getImageData(0, 0, width, height);
    let seed = 1;
    for (let i = 0; i < data.data.length; i += 1) {
      seed = (seed * 1103515245 + 12345) >>> 0;
      if ((i & 3) !== 3) data.data[i] = Math.max(0, Math.min(255, data.data[i] + ((seed >>> 24) % 15) - 7));
    }
    context.putImageData(data, 0, 0);
    const jpeg = new Uint8Array(await (await canvas.convertToBlob({ type: "image/jpeg", quality: 0.9 })).arrayBuffer());
    let text = "";
    for (let i = 0; i < jpeg.length; i += 0x8000) text += String.fromCharCode(...jpeg.subarray(i, i + 0x8000));
    return btoa(text);
  }, [source.toString("base64"), WIDTH, HEIGHT]);
  return Buffer.from(base64, "base64");
}

const temp = fs.mkdtempSync(path.join(os.tmpdir(), "ombriel-first-screen-"));
let context;
try {
  context = await launchBrowser(path.join(temp, "chromium"));
  const page = await firstPage(context);
  const scratch = await context.newPage();
  const frame = path.join(temp, "frame.jpg");
  fs.writeFileSync(frame, await cameraFrame(scratch));
  await scratch.close();
  const folder = path.join(temp, "Shoot");
  fs.mkdirSync(folder);
  // Links to one frame: each is a photo of its own to the companion, without gigabytes of disk.
  for (let index = 0; index < COUNT; index += 1) {
    fs.linkSync(frame, path.join(folder, `IMG_${String(index + 1).padStart(4, "0")}.jpg`));
  }
  const { address } = await startProgram("ombriel",
    ["--port", "0", "--workspace", path.join(temp, "workspace"), "--no-browser"], WORKBENCH_ADDRESS,
    { DISPLAY: "", WAYLAND_DISPLAY: "" });
  await page.goto(address);
  await page.waitForFunction(() => document.getElementById("connection").textContent.startsWith("Library:"));
  await page.fill("#folder-path", folder);
  const scanStarted = Date.now();
  await page.press("#folder-path", "Enter");
  await page.waitForFunction((count) => document.getElementById("results-summary").textContent === `${count} photos`,
    COUNT, { timeout: 600000, polling: 10 });
  const listed = Date.now();
  const screen = await page.waitForFunction(() => {
    const view = document.querySelector(".content").getBoundingClientRect();
    const shown = Array.from(document.querySelectorAll("#grid .card")).filter((card) => {
      const box = card.getBoundingClientRect();
      return box.bottom > view.top && box.top < view.bottom;
    });
    const painted = shown.every((card) => {
      const image = card.querySelector(".thumb img");
      return image && image.complete && image.naturalWidth > 0;
    });
    return shown.length && painted ? shown.length : 0;
  }, null, { timeout: 600000, polling: 10 });
  const painted = Date.now();
  console.log(JSON.stringify({
    photos: COUNT,
    frame_bytes: fs.statSync(frame).size,
    scan_ms: listed - scanStarted,
    cards_on_first_screen: await screen.jsonValue(),
    first_screen_ms: painted - listed,
    load_average: os.loadavg().map((value) => Number(value.toFixed(2))),
  }, null, 2));
} finally {
  await cleanUp(context, temp);
}
