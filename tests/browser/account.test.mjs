// The account connection in real Chromium: the workbench shows a code and a link, the user
// confirms it on the local review service's own page, the workbench sees the account and its
// credits, then disconnects.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { bin, cleanUp, firstPage, launchBrowser, skipUnless, startProgram, SERVICE_ADDRESS, WORKBENCH_ADDRESS } from "./programs.mjs";

const skip = skipUnless([path.join(bin, "ombriel-service"), `no ombriel-service in ${bin}`]);

let temp;
let context;

before(async () => {
  if (skip) return;
  temp = fs.mkdtempSync(path.join(os.tmpdir(), "ombriel-account-"));
  const { address: service } = await startProgram("ombriel-service",
    ["--port", "0", "--state", path.join(temp, "service.json")], SERVICE_ADDRESS);
  const { address } = await startProgram("ombriel",
    ["--port", "0", "--workspace", path.join(temp, "workspace"), "--no-browser", "--service", service],
    WORKBENCH_ADDRESS);
  context = await launchBrowser(path.join(temp, "chromium"));
  const page = await firstPage(context);
  await page.goto(address);
});

after(() => cleanUp(context, temp));

test("the workbench connects an account through the service's page and disconnects", { skip }, async () => {
  const page = context.pages()[0];
  await page.click("#account-connect");
  const code = (await page.textContent("#account-code")).trim();
  assert.match(code, /^[A-Z]{4}-[A-Z]{4}$/);

  // The user follows the link, sees the same code on the service's page and confirms it.
  const [confirmPage] = await Promise.all([context.waitForEvent("page"), page.click("#account-link")]);
  await confirmPage.waitForLoadState();
  assert.ok((await confirmPage.textContent("body")).includes(code));
  await Promise.all([confirmPage.waitForNavigation(), confirmPage.click("button[type=submit]")]);
  assert.ok((await confirmPage.textContent("h1")).includes("Connected"));
  await confirmPage.close();

  // The workbench polls at the service's interval and then shows the account.
  await page.waitForSelector("#account-email", { timeout: 20000 });
  assert.equal(await page.textContent("#account-email"), "photographer@localhost");
  assert.match(await page.textContent("#account-credits"), /^100 credits/);

  await page.click("#account-disconnect");
  await page.waitForSelector("#account-connect");
});
