// The organize panel: copy, move or send to the system trash the reviewed photos of the current
// view, sorted into folders by focus label. A dry run shows exactly what would happen (photos,
// files, bytes, every destination, notes); only the button naming the action carries it out,
// and the outcome lists every file step. Long plans show how many files and bytes are done.
import { api } from "./api.js";
import { $, el } from "./dom.js";
import { listFilter, loadPhotos } from "./grid.js";
import { notify, report } from "./notice.js";
import { browse } from "./picker.js";
import { refreshState } from "./state.js";
import { formatBytes, quantity } from "./words.js";

const ACTION_WORDS = { COPY: "Copy", MOVE: "Move", TRASH: "Trash" };
const STEP_WORDS = { copied: "copied to", original_in_trash: "original sent to the system trash" };
const PROGRESS_EVERY_MS = 500;

let plan = null;

function showAction() {
  const trash = $("organize-action").value === "TRASH";
  $("organize-destination-row").hidden = trash;
  dropPlan();
}

function dropPlan() {
  plan = null;
  $("organize-plan").replaceChildren();
}

function entryLine(entry) {
  const shared = entry.shared_photo_ids ? ` (shared by ${entry.shared_photo_ids.length} photos)` : "";
  return el("li", {}, el("span", { class: "file" }, entry.relative_path), " → ",
    el("span", { class: "path" }, entry.destination), shared);
}

async function dryRun() {
  dropPlan();
  $("organize-dry-run").disabled = true;
  try {
    plan = await api("/api/organize/plan", {
      filter: listFilter(),
      action: $("organize-action").value,
      destination: $("organize-destination").value,
    });
    const word = ACTION_WORDS[plan.action];
    const confirm = el("button", { id: "organize-confirm", type: "button", class: plan.action === "COPY" ? "" : "danger" },
      `${word} ${quantity(plan.files, "file")}`);
    confirm.addEventListener("click", execute);
    $("organize-plan").replaceChildren(...[
      el("p", { id: "organize-summary" },
        `${quantity(plan.photos, "photo")} · ${quantity(plan.files, "file")} · ${formatBytes(plan.bytes)} → ${plan.destination}`),
      plan.notes.length ? el("ul", { id: "organize-notes", class: "notes" }, ...plan.notes.map((note) => el("li", {}, note))) : null,
      el("details", {}, el("summary", {}, "Every file"),
        el("ol", { id: "organize-entries", class: "entries" }, ...plan.entries.map(entryLine))),
      el("div", { class: "row" }, confirm,
        el("button", { type: "button", class: "quiet", onclick: dropPlan }, "Cancel")),
    ].filter(Boolean));
  } catch (error) {
    report(error);
  } finally {
    $("organize-dry-run").disabled = false;
  }
}

async function showProgress() {
  try {
    const progress = await api("/api/organize/progress");
    if (!progress.running) return;
    $("organize-progress").hidden = false;
    $("organize-bar").style.width = `${progress.bytes ? (100 * progress.bytes_done) / progress.bytes : 0}%`;
    $("organize-progress-text").textContent =
      `${progress.files_done} of ${quantity(progress.files, "file step")} · ${formatBytes(progress.bytes_done)} of ${formatBytes(progress.bytes)}`;
  } catch {
    // The outcome will tell.
  }
}

async function execute() {
  if (!plan) return;
  const chosen = plan;
  $("organize-confirm").disabled = true;
  const timer = setInterval(showProgress, PROGRESS_EVERY_MS);
  try {
    const outcome = await api("/api/organize/execute", {
      id: chosen.id, digest: chosen.digest, confirmation: chosen.action,
    });
    dropPlan();
    $("organize-plan").replaceChildren(...[
      el("p", { id: "organize-outcome", class: outcome.status === "complete" ? "" : "error" },
        outcome.status === "complete"
          ? `Done: ${quantity(outcome.file_steps.length, "file step")}.`
          : `Stopped after ${quantity(outcome.file_steps.length, "file step")}: ${outcome.error}`),
      el("ol", { id: "organize-steps", class: "entries" }, ...outcome.file_steps.map((step) =>
        el("li", {}, el("span", { class: "path" }, step.source), ` ${STEP_WORDS[step.status] || step.status}`,
          step.status === "copied" ? el("span", { class: "path" }, ` ${step.destination}`) : null))),
    ]);
    if (outcome.status === "complete") notify(`${ACTION_WORDS[outcome.action]} finished.`, "info");
  } catch (error) {
    report(error);
    if ($("organize-confirm")) $("organize-confirm").disabled = false;
  } finally {
    clearInterval(timer);
    $("organize-progress").hidden = true;
  }
  refreshState();
  loadPhotos();
}

// Mounts the panel into the sidebar's extra panels.
export function setUpOrganize() {
  $("extra-panels").append(
    el("section", { class: "panel", id: "organize-panel", "aria-labelledby": "organize-title" },
      el("h2", { id: "organize-title" }, "Organize"),
      el("p", { class: "subtle" }, "Reviewed photos in this view, into folders by focus."),
      el("div", { class: "row" },
        el("label", { for: "organize-action", class: "subtle" }, "Action"),
        el("select", { id: "organize-action" },
          el("option", { value: "COPY" }, "Copy"),
          el("option", { value: "MOVE" }, "Move (originals to the system trash)"),
          el("option", { value: "TRASH" }, "Send to the system trash"))),
      el("div", { id: "organize-destination-row", class: "row" },
        el("input", { id: "organize-destination", type: "text", placeholder: "Destination folder", spellcheck: false, "aria-label": "Destination folder" }),
        el("button", { id: "organize-browse", type: "button", class: "quiet" }, "Browse…")),
      el("div", { class: "row" }, el("button", { id: "organize-dry-run", type: "button" }, "Dry run")),
      el("div", { id: "organize-progress", class: "scan", hidden: true },
        el("div", { class: "bar" }, el("div", { id: "organize-bar", class: "bar-fill" })),
        el("p", { id: "organize-progress-text", class: "subtle" })),
      el("div", { id: "organize-plan", "aria-live": "polite" })),
  );
  $("organize-action").addEventListener("change", showAction);
  $("organize-destination").addEventListener("input", dropPlan);
  $("organize-dry-run").addEventListener("click", dryRun);
  $("organize-browse").addEventListener("click", async () => {
    const path = await browse("folder", $("organize-destination"));
    if (path) {
      $("organize-destination").value = path;
      dropPlan();
    }
  });
}
