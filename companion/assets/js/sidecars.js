// The in-place sidecar panel: writes the saved verdicts of the reviewed photos in this view into
// the XMP files beside them, for editors that read sidecars in place. It changes files in the
// photo folder, so it asks for the word WRITE first, then lists what happened to every sidecar
// and where the backups of the old ones are.
import { api } from "./api.js";
import { $, el } from "./dom.js";
import { listFilter } from "./grid.js";
import { clearNoticeAbout, report } from "./notice.js";
import { fileName, quantity } from "./words.js";

// What a rescan took out of the sidecars of changed photos, as " Verdicts were taken out of 2
// sidecars beside changed photos.", with the first failure when some failed; "" when it touched
// none.
export function invalidatedText(outcomes = []) {
  const cleared = outcomes.filter((outcome) => outcome.wrote).length;
  const failed = outcomes.filter((outcome) => outcome.error);
  let text = cleared ? ` Verdicts were taken out of ${quantity(cleared, "sidecar")} beside changed photos.` : "";
  if (failed.length) {
    text += ` ${quantity(failed.length, "sidecar")} could not be cleared (${failed[0].relative_path}: ${failed[0].error}).`;
  }
  return text;
}

function outcomeLine(outcome) {
  const name = outcome.path ? fileName(outcome.path) : outcome.relative_path;
  let text;
  if (outcome.error) text = `${name}: not written. ${outcome.error}`;
  else if (outcome.wrote && outcome.backup_path) text = `${name}: updated, old version kept as ${fileName(outcome.backup_path)}`;
  else if (outcome.wrote) text = `${name}: created`;
  else text = `${name}: already up to date`;
  return el("li", { class: outcome.error ? "error" : "", title: outcome.path || outcome.relative_path }, text);
}

function showOutcomes(answer) {
  const written = answer.outcomes.filter((outcome) => outcome.wrote).length;
  const failed = answer.outcomes.filter((outcome) => outcome.error).length;
  $("sidecars-result").replaceChildren(
    el("p", { id: "sidecars-summary" },
      `${quantity(written, "sidecar")} written` + (failed ? `, ${failed} not written.` : ".")),
    el("ul", { id: "sidecars-outcomes", class: "files" }, ...answer.outcomes.map(outcomeLine)),
    el("p", { class: "subtle" }, "Backups of the sidecars that were changed are in:"),
    el("p", { id: "sidecars-backups", class: "subtle path" }, answer.backup_folder),
  );
}

async function writeSidecars(event) {
  event.preventDefault();
  $("sidecars-run").disabled = true;
  try {
    const answer = await api("/api/sidecars/write", {
      filter: listFilter(),
      profile: $("sidecars-profile").value,
      label_policy: $("sidecars-labels").value,
      confirmation: $("sidecars-confirmation").value,
    });
    $("sidecars-confirmation").value = "";
    clearNoticeAbout("sidecars");
    showOutcomes(answer);
  } catch (error) {
    report(error, "sidecars");
  } finally {
    $("sidecars-run").disabled = false;
  }
}

// Mounts the panel into the sidebar's extra panels.
export function setUpSidecars() {
  $("extra-panels").append(
    el("section", { class: "panel", id: "sidecars-panel", "aria-labelledby": "sidecars-title" },
      el("h2", { id: "sidecars-title" }, "Sidecars beside the photos"),
      el("form", { id: "sidecars-form", autocomplete: "off" },
        el("p", { class: "subtle" },
          "Writes the verdicts of the reviewed photos in this view into the .xmp files next to them. " +
          "Every sidecar that changes is backed up first in the companion's workspace."),
        el("div", { class: "row" },
          el("label", { for: "sidecars-profile", class: "subtle" }, "Sidecars for"),
          el("select", { id: "sidecars-profile" },
            el("option", { value: "standard" }, "Standard (Lightroom, darktable…)"),
            el("option", { value: "capture_one" }, "Capture One"))),
        el("div", { class: "row" },
          el("label", { for: "sidecars-labels", class: "subtle" }, "Existing colour labels"),
          el("select", { id: "sidecars-labels" },
            el("option", { value: "preserve" }, "Keep"),
            el("option", { value: "replace" }, "Replace"))),
        el("label", { for: "sidecars-confirmation", class: "subtle" }, "Type WRITE to confirm"),
        el("input", { id: "sidecars-confirmation", type: "text", spellcheck: false }),
        el("button", { id: "sidecars-run", type: "submit" }, "Write verdicts beside the photos"),
        el("div", { id: "sidecars-result", "aria-live": "polite" }))),
  );
  $("sidecars-form").addEventListener("submit", writeSidecars);
}
