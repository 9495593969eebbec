// A review in real Chromium against the real companion and the local review service: connect,
// select photos for review with click and shift-click, get the exact credit total, start, pause
// while the service is slow, resume, and see every verdict reach the grid.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  bin, cleanUp, firstPage, launchBrowser, results, shared, skipUnless, startProgram, SERVICE_ADDRESS, WORKBENCH_ADDRESS,
} from "./programs.mjs";

const photos = path.join(shared, "fixtures", "photos");
const PHOTOS = ["astronaut.png", "basketball1.png", "camera.png", "hopper.jpg"];

const skip = skipUnless(
  [path.join(bin, "ombriel-service"), `no ombriel-service in ${bin}`],
  [path.join(photos, "hopper.jpg"), `no fixture photos in ${photos} (set OMBRIEL_SHARED)`],
);

let temp;
let service;
let page;
let context;

async function servicePost(target, body, type = "application/json") {
  const response = await fetch(`${service}${target}`, { method: "POST", headers: { "Content-Type": type }, body });
  assert.equal(response.status, 200, `${target}: ${await response.text()}`);
}

// The cards' focus badges, in grid order ("" for a photo without a verdict).
function verdicts() {
  return page.evaluate(() =>
    Array.from(document.querySelectorAll("#grid .card"), (card) => {
      const badge = card.querySelector(".badge");
      return badge.classList.contains("status") ? "" : badge.textContent;
    }),
  );
}

before(async () => {
  if (skip) return;
  fs.mkdirSync(results, { recursive: true });
  temp = fs.mkdtempSync(path.join(os.tmpdir(), "ombriel-review-"));
  fs.mkdirSync(path.join(temp, "Shoot"));
  for (const name of PHOTOS) fs.copyFileSync(path.join(photos, name), path.join(temp, "Shoot", name));
  // Four and a half credits: enough for the four photos, not for a fifth.
  fs.writeFileSync(path.join(temp, "service.json"), JSON.stringify({
    accounts: [{ email: "photographer@localhost", plan: "local", plan_name: "Local reference", balance_credit_units: 9 }],
  }));
  ({ address: service } = await startProgram("ombriel-service",
    ["--port", "0", "--state", path.join(temp, "service.json"), "--test-control"], SERVICE_ADDRESS));
  const { address } = await startProgram("ombriel",
    ["--port", "0", "--workspace", path.join(temp, "workspace"), "--no-browser", "--service", service],
    WORKBENCH_ADDRESS);
  context = await launchBrowser(path.join(temp, "chromium"));
  page = await firstPage(context);
  await page.goto(address);
});

after(() => cleanUp(context, temp));

test("the workbench quotes photos selected for review, reviews them, pauses and resumes", { skip }, async () => {
  await page.fill("#folder-path", path.join(temp, "Shoot"));
  await page.click("#folder-add");
  await page.waitForFunction((count) => document.querySelectorAll("#grid .card").length === count, PHOTOS.length);
  assert.equal(await page.isDisabled("#review-quote"), true, "quoting waits for an account");

  // Connect, confirming the code the way the service's page would.
  await page.click("#account-connect");
  const code = (await page.textContent("#account-code")).trim();
  await servicePost("/connect", `user_code=${code}&email=photographer%40localhost`,
    "application/x-www-form-urlencoded");
  await page.waitForSelector("#account-email", { timeout: 20000 });
  await page.waitForFunction(() => !document.getElementById("review-quote").disabled);

  // Shift-click the first card, then shift-click the third: the three cards between are selected
  // for review.
  const cards = page.locator("#grid .card");
  await cards.nth(0).click({ modifiers: ["Shift"] });
  await cards.nth(2).click({ modifiers: ["Shift"] });
  assert.equal(await page.textContent("#review-scope"), "3 photos selected for review");
  assert.equal(await page.locator("#grid .card.for-review").count(), 3);
  assert.equal(await page.isHidden("#detail"), true, "selecting does not open a photo");

  // Standard costs 1 credit a photo: the exact total of the three.
  await page.click("#review-quote");
  await page.waitForSelector("#review-total");
  assert.equal(await page.textContent("#review-total"), "3 credits");
  await page.screenshot({ path: path.join(results, "review-01-quote.png") });

  // The service answers slowly, so the pause lands while two workers hold the first two photos:
  // their current step finishes and the third waits.
  await servicePost("/test/faults", JSON.stringify({ path: "/api/companion/review", delay: 1.5, times: 3 }));
  await page.click("#review-start");
  await page.click("#review-pause");
  await page.waitForFunction(() => document.getElementById("notice-text").textContent.includes("the queue will pause"));
  await page.waitForSelector("#review-resume", { timeout: 60000 });
  assert.match(await page.textContent("#review-status"), /^Paused · [1-3] waiting/);
  assert.doesNotMatch(await page.textContent("#review-queue"), /null|undefined/);
  assert.equal(await page.textContent("#review-scope"), "All photos in this view (shift-click to select for review)");
  await page.screenshot({ path: path.join(results, "review-02-paused.png") });

  // Resumed, the verdicts reach the grid as the photos complete; the fourth photo was never sent.
  await page.click("#review-resume");
  await page.waitForFunction(
    () => Array.from(document.querySelectorAll("#grid .card .badge")).filter((badge) => !badge.classList.contains("status")).length === 3,
    null,
    { timeout: 120000 },
  );
  assert.deepEqual((await verdicts()).map((verdict) => verdict !== ""), [true, true, true, false]);
  await page.waitForFunction(() => document.getElementById("review-status").textContent === "The queue is empty.");

  // The rest of the view: the photos already reviewed are skipped, one credit for the last one.
  await page.click("#review-quote");
  await page.waitForSelector("#review-total");
  assert.equal(await page.textContent("#review-total"), "1 credit");
  await page.click("#review-start");
  await page.waitForFunction(
    () => document.querySelectorAll("#grid .card .badge.status").length === 0,
    null,
    { timeout: 120000 },
  );
  await page.waitForFunction(() => document.getElementById("review-status").textContent === "The queue is empty.");
  await page.screenshot({ path: path.join(results, "review-03-done.png") });

  // A fifth photo costs more than the half credit left: the offer says so and cannot start.
  fs.copyFileSync(path.join(photos, "basketball2.png"), path.join(temp, "Shoot", "basketball2.png"));
  await page.fill("#folder-path", path.join(temp, "Shoot"));
  await page.click("#folder-add");
  await page.waitForFunction((count) => document.querySelectorAll("#grid .card").length === count, PHOTOS.length + 1);
  await page.click("#review-quote");
  await page.waitForSelector("#review-short");
  assert.equal(await page.textContent("#review-total"), "1 credit");
  assert.equal(await page.isDisabled("#review-start"), true);
  assert.match(await page.textContent("#review-short"), /needs 1 credit and the balance is 0\.5 credits/);
});
